// libFuzzer target for the page's handler calls: any bytes may arrive as the
// request of any handler value, in the binary or the PbLite form, and
// Handlers::Call must neither crash nor reach a CHECK. An input is a
// sequence of up to eight calls (sequence.h) on a fresh copy of one small
// seeded store (seed_store.h), kept in memory, so that calls find real ids,
// later calls may name what earlier ones made, and every input starts from
// the same state. The engine's random source is seeded for each input, so
// that a replay makes the same temporary ids.
//
// After each call it asserts what the store promises whatever the page sent:
// - a call that returned false changed no stored object, unless the method
//   succeeded and only its answer could not be written (logged as such);
// - the store opens again, and its index entries, dirty markers and checksum
//   records agree with its objects (testing/index_check.h); the next call
//   runs on the store so opened.
// After the last call, an upload's claim reads every object that is marked
// dirty, and the markers it leaves still agree with the objects.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>

#include "api.pb.h"
#include "handlers_enum.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "testing/fuzz/handler_calls/seed_store.h"
#include "testing/fuzz/handler_calls/sequence.h"
#include "testing/index_check.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace {

using syncer::Database;

constexpr char kDataFolder[] = "/handler-calls-fuzz";
// The conversation tests' moment: a whole second.
constexpr int64_t kNow = 1700000000000000;
// The random source's seed for every input.
constexpr uint32_t kRandomSeed = 1;

[[noreturn]] void Fail(const std::string& what, const std::vector<std::string>& lines = {}) {
  std::fprintf(stderr, "handler_calls_fuzzer: %s\n", what.c_str());
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
  std::abort();
}

std::unique_ptr<Database> OpenIn(leveldb::Env* env) {
  auto database = std::make_unique<Database>();
  database->set_env(env);
  if (!database->Open(syncer::fuzz::kSelf, kDataFolder, syncer::fuzz::kServer, false, true, false, nullptr, nullptr))
    return nullptr;
  return database;
}

// Every file of the data folder, copied from one memory env to another.
bool CopyFiles(leveldb::Env* from, leveldb::Env* to) {
  std::vector<std::string> names;
  if (!from->GetChildren(kDataFolder, &names).ok()) return false;
  for (const std::string& name : names) {
    const std::string path = std::string(kDataFolder) + "/" + name;
    std::string contents;
    if (!leveldb::ReadFileToString(from, path, &contents).ok()) return false;
    if (!leveldb::WriteStringToFile(to, contents, path).ok()) return false;
  }
  return true;
}

// The objects and what the store keeps of their state beside them: their
// message chunks, dirty markers and temporary ids.
bool IsObjectKey(const std::string& key) {
  for (const char* prefix : {syncer::kObjectPrefix, syncer::kChunkPrefix, syncer::kDirtyChunkPrefix,
                             syncer::kDirtyPrefix, syncer::kTempIdPrefix}) {
    if (key.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::vector<std::string> ObjectDifferences(const std::map<std::string, std::string>& before,
                                           const std::map<std::string, std::string>& after) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : before) {
    if (!IsObjectKey(key)) continue;
    auto found = after.find(key);
    if (found == after.end()) {
      lines.push_back("removed " + key);
    } else if (found->second != value) {
      lines.push_back("changed " + key);
    }
  }
  for (const auto& [key, value] : after) {
    if (IsObjectKey(key) && !before.count(key)) lines.push_back("added " + key);
  }
  return lines;
}

std::vector<std::string> StoreDifferences(Database* database) {
  std::vector<std::string> lines = syncer::testing::IndexDifferences(database->storage(), syncer::fuzz::kSelf);
  for (std::string& line : syncer::testing::DirtyMarkerDifferences(database->storage())) lines.push_back(line);
  for (std::string& line : syncer::testing::ChecksumDifferences(database->storage())) lines.push_back(line);
  return lines;
}

// The upload's claim: it must read every object and chunk marked dirty (a
// claimed object goes into the request under its id), and leave markers
// that agree with the objects.
void CheckClaim(Database* database) {
  std::vector<std::string> dirty;
  database->storage()->ForEachDirtyObject(nullptr, [&](const leveldb::Slice& id) { dirty.push_back(id.ToString()); });
  database->storage()->ForEachDirtyChunk(nullptr, [&](const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
    dirty.push_back(row_id.ToString());
    (void)thread_id;
  });
  proto::api::SavePayloadsRequest request;
  syncer::Changes claim(syncer::Changes::LOCAL);
  bool read_failed = false;
  database->GetSavePayloadsRequest(&request, &claim, &read_failed);
  if (read_failed) Fail("the upload's claim could not read the edits");
  const std::string sent = request.SerializeAsString();
  std::vector<std::string> lines;
  for (const std::string& id : dirty) {
    if (sent.find(id) == std::string::npos) lines.push_back("not claimed: " + id);
  }
  for (std::string& line : syncer::testing::DirtyMarkerDifferences(database->storage())) lines.push_back(line);
  if (!lines.empty()) Fail("the upload's claim missed edits", lines);
}

// The seeded store every input starts from, made once.
leveldb::Env* SeededEnv() {
  static leveldb::Env* const seeded = [] {
    // What the open and the seeding draw is the same in every process too.
    syncer::SeedRandomForTesting(kRandomSeed);
    leveldb::Env* env = leveldb::NewMemEnv(leveldb::Env::Default());
    std::unique_ptr<Database> database = OpenIn(env);
    if (!database) Fail("the seed store does not open");
    if (!syncer::fuzz::SeedStore(database.get())) Fail("the seed store could not be written");
    // Opened once more, so that its log is already turned into a table and
    // each input's open has nothing to recover.
    database.reset();
    database = OpenIn(env);
    if (!database) Fail("the seed store does not open again");
    const std::vector<std::string> differences = StoreDifferences(database.get());
    if (!differences.empty()) Fail("the seed store disagrees with itself", differences);
    // Checked on a copy: the claim writes.
    std::unique_ptr<leveldb::Env> copy(leveldb::NewMemEnv(leveldb::Env::Default()));
    database.reset();
    if (!CopyFiles(env, copy.get())) Fail("the seed store could not be copied");
    database = OpenIn(copy.get());
    if (!database) Fail("the seed store copy does not open");
    CheckClaim(database.get());
    database.reset();  // before the env it runs on
    return env;
  }();
  return seeded;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The engine's clock stands still for the whole run, so that a time a
  // handler stores is the same for every run of an input.
  static syncer::testing::ManualClock* const clock = new syncer::testing::ManualClock(kNow);
  (void)clock;
  SeededEnv();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<syncer::fuzz::Step> steps =
      syncer::fuzz::SplitSteps(std::string_view(reinterpret_cast<const char*>(data), size));
  if (steps.empty()) return 0;
  syncer::SeedRandomForTesting(kRandomSeed);

  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!CopyFiles(SeededEnv(), env.get())) Fail("the seed store could not be copied");
  std::unique_ptr<Database> database = OpenIn(env.get());
  if (!database) Fail("the seed store copy does not open");
  syncer::fuzz::MadeIds made;
  // A store no call wrote is the seeded one, which is checked once; opening
  // the engine's database costs most of a call's time.
  bool written = false;
  for (size_t s = 0; s < steps.size(); ++s) {
    const syncer::fuzz::Step& step = steps[s];
    const std::map<std::string, std::string> before = syncer::fuzz::StoredKeys(database.get());
    const std::string request = made.Substitute(step.request, step.pblite);
    bool ok;
    bool unwritten;
    std::string response;
    {
      // Also what keeps the run quiet: once a capture has lived, the log
      // writes to no terminal, and a handler logs every request it refuses.
      syncer::testing::LogCapture log;
      syncer::Handlers handlers(database.get(), nullptr);
      syncer::Changes changes(syncer::Changes::LOCAL);
      ok =
          handlers.Call(static_cast<proto::handlers::Handler>(step.handler), request, &response, &changes, step.pblite);
      if (!ok && !response.empty()) Fail("a failed call wrote a response (step " + std::to_string(s + 1) + ")");
      unwritten = !ok && log.Contains("Could not write the ");
    }
    const std::map<std::string, std::string> after = syncer::fuzz::StoredKeys(database.get());
    if (!ok && !unwritten) {
      const std::vector<std::string> changed = ObjectDifferences(before, after);
      if (!changed.empty()) {
        Fail("a call that returned false changed objects (step " + std::to_string(s + 1) + ")", changed);
      }
    }
    made.Record(response, before, after);
    if (after == before) continue;
    written = true;
    database.reset();
    database = OpenIn(env.get());
    if (!database) Fail("the store does not open after step " + std::to_string(s + 1));
    const std::vector<std::string> differences = StoreDifferences(database.get());
    if (!differences.empty()) {
      Fail("the store disagrees with its objects after step " + std::to_string(s + 1), differences);
    }
  }
  if (written) CheckClaim(database.get());
  return 0;
}
