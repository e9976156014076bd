// libFuzzer target for the page's handler calls: any bytes may arrive as the
// request of any handler value, in the binary or the PbLite form, and
// Handlers::Call must neither crash nor reach a CHECK. Each input runs on a
// fresh copy of one small seeded store (seed_store.h), kept in memory, so
// that calls find real ids and every input starts from the same state.
//
// An input is two bytes of handler value (little-endian, taken modulo one
// past the largest value, so that values without a handler are tried too),
// one byte whose lowest bit asks for the PbLite form, and the request.
//
// After each call it asserts what the store promises whatever the page sent:
// - a call that returned false changed no stored object, unless the method
//   succeeded and only its answer could not be written (logged as such);
// - the store opens again, and its index entries, dirty markers and checksum
//   records agree with its objects (testing/index_check.h).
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

#include "handlers_enum.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "testing/fuzz/handler_calls/seed_store.h"
#include "testing/index_check.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace {

using syncer::Database;

constexpr char kDataFolder[] = "/handler-calls-fuzz";
// The conversation tests' moment: a whole second.
constexpr int64_t kNow = 1700000000000000;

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

// Every key of the store with its value.
std::map<std::string, std::string> StoredKeys(Database* database) {
  std::map<std::string, std::string> keys;
  syncer::db::SnapshotScan scan(database->storage()->db());
  for (scan.Seek(""); scan.Valid(); scan.Next()) keys.emplace(scan.key().ToString(), scan.value().ToString());
  return keys;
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

// The seeded store every input starts from, made once.
leveldb::Env* SeededEnv() {
  static leveldb::Env* const seeded = [] {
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
  if (size < 3) return 0;
  const int value = (data[0] | (data[1] << 8)) % (proto::handlers::Handler_MAX + 2);
  const bool pblite = (data[2] & 1) != 0;
  const std::string request(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
  if (!CopyFiles(SeededEnv(), env.get())) Fail("the seed store could not be copied");
  {
    std::unique_ptr<Database> database = OpenIn(env.get());
    if (!database) Fail("the seed store copy does not open");
    const std::map<std::string, std::string> before = StoredKeys(database.get());

    bool ok;
    bool unwritten;
    {
      // Also what keeps the run quiet: once a capture has lived, the log
      // writes to no terminal, and a handler logs every request it refuses.
      syncer::testing::LogCapture log;
      syncer::Handlers handlers(database.get(), nullptr);
      syncer::Changes changes(syncer::Changes::LOCAL);
      std::string response;
      ok = handlers.Call(static_cast<proto::handlers::Handler>(value), request, &response, &changes, pblite);
      if (!ok && !response.empty()) Fail("a failed call wrote a response");
      unwritten = !ok && log.Contains("Could not write the ");
    }
    const std::map<std::string, std::string> after = StoredKeys(database.get());
    if (!ok && !unwritten) {
      const std::vector<std::string> changed = ObjectDifferences(before, after);
      if (!changed.empty()) Fail("a call that returned false changed objects", changed);
    }
    // A call that wrote nothing left the seeded store, which is checked once;
    // opening the engine's database costs most of an input's time.
    if (after == before) return 0;
  }
  std::unique_ptr<Database> reopened = OpenIn(env.get());
  if (!reopened) Fail("the store does not open after the call");
  const std::vector<std::string> differences = StoreDifferences(reopened.get());
  if (!differences.empty()) Fail("the store disagrees with its objects after the call", differences);
  return 0;
}
