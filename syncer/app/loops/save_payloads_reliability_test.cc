// What uploads of local edits leave on a server that fails, drops and delays
// them at random, from a writer that is killed at a random point: after a
// restart against a quiet server, every acknowledged edit is on the server,
// exactly once in content. For each edited thread title and spreadsheet cell
// the server ends with the text of the last acknowledged edit of it (or of
// the edit in flight when the writer died), the texts it took on came in the
// order of the edits, never going back to an older one, no request reached it
// twice under one client sequence, and the local copy agrees with the
// server's and has nothing left to send.
//
// The writer is a second process (testing/upload_writer.cc) with a test clock
// of its own; the kill point is drawn from the seed as a count of
// acknowledged edits, and the server's fault for each request from the seed
// and the request's place. Where the kill lands between two reports, and how
// the uploads interleave with the edits, is up to the scheduler, and every
// place must pass.
//
// The first test's server keeps what it is sent: the text of each target,
// the history of texts it took on and the last client sequence it applied,
// built here on the loopback test server, so that an edit applied twice out
// of its turn or a client sequence used twice shows. The second runs the same
// writer against the reference sync server (testing/reference_server), whose
// fault plan draws the faults, and checks where each target ends.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer.pb.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "testing/crash_child.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/recording_delegate.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "testing/test_server.h"
#include "testing/upload_workload.h"

namespace syncer {
namespace {

using testing::Answer;
using testing::RecordedRequest;
using testing::UploadStep;
using testing::UploadWorkload;

constexpr int kEdits = 30;
// A wait on the writer; long, for sanitizer builds on a busy machine. Only a
// writer that hangs reaches it.
constexpr int kDeadlineMs = 60000;
constexpr int64_t kSecond = 1000000;

// The keeping server of "save-payloads". Each request's fault is drawn in
// the order the requests arrive.
class KeepingServer {
 public:
  enum Fault { kNone, kFailBefore, kDropAfter, kDelayAfter, kDelayThenFail };

  explicit KeepingServer(uint64_t seed) : random_(seed ^ 0x5eed5eed) {
    for (int k = 0; k < UploadWorkload::kTargets; ++k) texts_[UploadWorkload::TargetId(k)] = UploadWorkload::Title(0);
    server_.Respond("/2/save-payloads", [this](const RecordedRequest& request) { return Answer(request); });
    server_.Respond("/2/metrics", [this](const RecordedRequest& request) {
      proto::api::RecordMetricsRequest words;
      words.ParseFromString(request.body);
      for (const proto::metrics::Metric& word : words.metrics()) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (word.name() == testing::kUploadSettle) holding_ = false;
        if (word.name() == testing::kUploadResume) holding_ = true;
      }
      // What was held back goes now; nothing is held while the writer waits.
      server_.Release();
      return testing::Answer{200, proto::api::GenericResponse().SerializeAsString()};
    });
  }

  testing::TestServer* server() { return &server_; }

  // From now on every request is applied and answered at once.
  void Quiet() {
    std::lock_guard<std::mutex> hold(mutex_);
    quiet_ = true;
  }

  // The text of each target, by id.
  std::map<std::string, std::string> texts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return texts_;
  }
  std::map<std::string, std::vector<std::string>> histories() {
    std::lock_guard<std::mutex> hold(mutex_);
    return histories_;
  }
  int stale_requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return stale_;
  }
  std::map<Fault, int> faults() {
    std::lock_guard<std::mutex> hold(mutex_);
    return faults_;
  }

 private:
  testing::Answer Answer(const RecordedRequest& request) {
    proto::api::SavePayloadsRequest sent;
    if (request.header("Authorization") != std::string("Bearer ") + testing::kUploadToken ||
        !sent.ParseFromString(request.body)) {
      return {400, "bad request"};
    }
    std::lock_guard<std::mutex> hold(mutex_);
    Fault fault = kNone;
    if (!quiet_) {
      const uint64_t draw = random_() % 100;
      fault = draw < 40   ? kNone
              : draw < 55 ? kFailBefore
              : draw < 70 ? kDropAfter
              : draw < 85 ? kDelayAfter
                          : kDelayThenFail;
      // While the writer waits for its loop, a reply comes at once.
      if (!holding_ && fault == kDelayAfter) fault = kNone;
      if (!holding_ && fault == kDelayThenFail) fault = kFailBefore;
    }
    ++faults_[fault];
    if (fault == kFailBefore) return {500, "failed"};
    if (fault == kDelayThenFail) {
      testing::Answer answer{503, "gave up"};
      answer.hang = true;
      return answer;
    }
    // A sequence at or below one applied before would be a request sent
    // twice, or an older one overtaking a newer: not applied.
    int64_t& last = last_sequence_[sent.client_sequence_id()];
    const bool stale = sent.client_sequence() <= last;
    if (stale) {
      ++stale_;
    } else {
      last = sent.client_sequence();
    }
    proto::api::SyncerResponse response;
    for (const Thread& thread : sent.payloads().threads()) {
      Take(thread.id(), thread.title(), Changed(thread, Thread::kTitleFieldNumber), stale);
      Thread* answered = response.mutable_payloads()->add_threads();
      answered->set_id(thread.id());
      answered->set_root_id(thread.id());
      answered->set_sequence(++version_);
      answered->set_title(texts_[thread.id()]);
    }
    for (const Payload_DocumentCellSections& entry : sent.payloads().document_cell_sections()) {
      Payload_DocumentCellSections* answered_entry = response.mutable_payloads()->add_document_cell_sections();
      answered_entry->set_document_id(entry.document_id());
      answered_entry->set_thread_id(entry.thread_id());
      for (const Section& cell : entry.cell_sections()) {
        Take(cell.id(), cell.alt_rtml(), Changed(cell, Section::kAltRtmlFieldNumber), stale);
        Section* answered = answered_entry->add_cell_sections();
        answered->set_id(cell.id());
        *answered->mutable_parents() = cell.parents();
        answered->set_sequence(++version_);
        answered->set_alt_rtml(texts_[cell.id()]);
      }
    }
    testing::Answer answer{200, response.SerializeAsString()};
    answer.drop = fault == kDropAfter;
    answer.hang = fault == kDelayAfter;
    return answer;
  }

  // Whether the object says the field changed: in its dirty or its pending
  // list.
  template <typename Object>
  static bool Changed(const Object& object, int number) {
    return std::count(object.dirty().begin(), object.dirty().end(), number) +
               std::count(object.pending().begin(), object.pending().end(), number) >
           0;
  }
  // The target's text, unless the request is stale or says it did not
  // change it. With mutex_ held.
  void Take(const std::string& id, const std::string& text, bool changed, bool stale) {
    if (stale || !changed || !texts_.count(id)) return;
    texts_[id] = text;
    histories_[id].push_back(text);
  }

  std::mutex mutex_;
  std::mt19937_64 random_;                                     // guarded by mutex_
  bool quiet_ = false;                                         // guarded by mutex_
  bool holding_ = true;                                        // guarded by mutex_
  std::map<std::string, std::string> texts_;                   // guarded by mutex_
  std::map<std::string, std::vector<std::string>> histories_;  // guarded by mutex_
  std::map<std::string, int64_t> last_sequence_;               // guarded by mutex_
  int64_t version_ = 1;                                        // guarded by mutex_
  int stale_ = 0;                                              // guarded by mutex_
  std::map<Fault, int> faults_;                                // guarded by mutex_
  // Last: it goes first, its threads joined, before what they use.
  testing::TestServer server_;
};

struct Outcome {
  std::vector<std::string> failures;
  bool killed = false;
  // Requests of phase one by fault, and of the restart.
  std::map<KeepingServer::Fault, int> faults;
  int delivered = 0;
  // Faults the reference server's plan dealt.
  int64_t injected = 0;
  bool ok() const { return failures.empty(); }
};

// Reopens the writer's database and lets a save-payloads loop run against the
// quiet server until nothing is left to send.
void Deliver(const std::string& folder, const std::string& url, Outcome* outcome,
             std::map<std::string, std::string>* local_texts) {
  testing::ManualClock clock(testing::kUploadStartUsec);
  Database database;
  if (!database.Open(testing::kUploadUserId, folder, testing::kUploadServer, false, false, false, nullptr, nullptr)) {
    outcome->failures.push_back("the database did not open again");
    return;
  }
  testing::RecordingDelegate host;
  WindowsAPI api(&host, url, testing::kUploadToken, url, "reliability test", testing::kUploadUserId);
  Metrics metrics;
  SavePayloadsLoop loop(&api, &database, &host, &metrics);
  loop.Start();
  loop.ScheduleNow();
  // Every upload succeeds now: one pass sends everything, the next finds
  // nothing and looks again in a minute.
  if (!LoopPeer::AwaitAsleepUntil(&loop, testing::kUploadStartUsec + 60 * kSecond)) {
    outcome->failures.push_back("the restarted loop did not settle");
  }
  loop.Stop();
  if (database.IsDirty()) outcome->failures.push_back("edits are still waiting to be sent");
  for (int k = 0; k < UploadWorkload::kTargets; ++k) {
    const std::string id = UploadWorkload::TargetId(k);
    Thread thread;
    Section cell;
    if (UploadWorkload::IsCell(k) ? !database.LoadCellSection(id, &cell)
                                  : !database.storage()->Read(id, &thread, true)) {
      outcome->failures.push_back(id + " is gone");
      continue;
    }
    (*local_texts)[id] = UploadWorkload::IsCell(k) ? cell.alt_rtml() : thread.title();
  }
}

// Checks the texts the server ended with (and the history of the texts it
// took on, when it keeps one) against the edits of the seed, `acknowledged`
// of them acknowledged, and against the local copies after the restart.
void CheckTexts(uint64_t seed, int acknowledged, const std::map<std::string, std::string>& texts,
                const std::map<std::string, std::vector<std::string>>* histories,
                const std::map<std::string, std::string>& local, Outcome* outcome) {
  const std::vector<UploadStep> edits = UploadWorkload(seed, kEdits).edits();
  for (int k = 0; k < UploadWorkload::kTargets && outcome->ok(); ++k) {
    const std::string id = UploadWorkload::TargetId(k);
    // The last acknowledged edit of the target, and the edit in flight when
    // it is of the target: it may or may not have been saved.
    int last = 0;
    for (int e = 1; e <= acknowledged; ++e) {
      if (edits[e - 1].target == k) last = e;
    }
    const int in_flight = acknowledged < kEdits && edits[acknowledged].target == k ? acknowledged + 1 : -1;
    const auto found = texts.find(id);
    const std::string text = found == texts.end() ? "<missing>" : found->second;
    if (text != UploadWorkload::Title(last) && !(in_flight > 0 && UploadWorkload::EditOf(text) == in_flight)) {
      outcome->failures.push_back(id + " ends as \"" + text + "\" on the server, not \"" + UploadWorkload::Title(last) +
                                  "\"");
    }
    if (local.count(id) && local.at(id) != text) {
      outcome->failures.push_back(id + " is \"" + local.at(id) + "\" here and \"" + text + "\" on the server");
    }
    if (!histories) continue;
    // Texts re-sent whole are the same content again; one that goes back to
    // an older edit is an edit applied twice, out of its turn.
    int previous = 0;
    for (const std::string& taken : histories->count(id) ? histories->at(id) : std::vector<std::string>()) {
      const int edit = UploadWorkload::EditOf(taken);
      if (edit < previous) {
        outcome->failures.push_back(id + " went back from edit " + std::to_string(previous) + " to " + taken);
      }
      previous = std::max(previous, edit);
    }
  }
}

// Runs the writer of the seed against the server at `url` until it is
// killed, then the restart; `on_acknowledged` runs at each acknowledged edit,
// `quiet` once the writer is gone: it returns the base URL the restart talks
// to, or an empty one when the server could not be made quiet. What is left to
// check is the server's.
int RunWriter(uint64_t seed, const std::string& folder, const std::string& url,
              const std::function<void()>& on_acknowledged, const std::function<std::string()>& quiet,
              std::map<std::string, std::string>* local, Outcome* outcome) {
  std::mt19937_64 draw(seed);
  const int kill_after = static_cast<int>(draw() % (kEdits + 1));
  const testing::WriterRun run =
      testing::RunAndKillWriter(SYNCER_UPLOAD_WRITER, {folder, url, std::to_string(seed), std::to_string(kEdits)},
                                kEdits, kill_after, kDeadlineMs, folder + ".log", [&](int) { on_acknowledged(); });
  if (!run.error.empty()) {
    outcome->failures.push_back("the writer: " + run.error);
  } else if (run.acknowledged < kill_after) {
    outcome->failures.push_back("killed after " + std::to_string(run.acknowledged) + " edits, not " +
                                std::to_string(kill_after));
  }
  outcome->killed = !run.finished;
  const std::string restart_url = quiet();
  if (restart_url.empty()) outcome->failures.push_back("the server could not be made quiet");
  if (outcome->ok()) Deliver(folder, restart_url, outcome, local);
  return run.acknowledged;
}

void Clean(const std::string& folder, Outcome* outcome) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // The writer's log stays for a run that failed.
  if (outcome->ok()) {
    std::filesystem::remove(folder + ".log", ignored);
  } else {
    outcome->failures.push_back("the writer's log: " + folder + ".log");
  }
}

Outcome RunSeed(uint64_t seed) {
  Outcome outcome;
  const std::string folder = testing::NewTestPath();
  std::filesystem::create_directories(folder);
  KeepingServer keeper(seed);
  testing::TestServer& server = *keeper.server();
  std::map<std::string, std::string> local;
  // A reply held back goes out once the writer has made its next edit.
  const int acknowledged = RunWriter(
      seed, folder, server.base_url(), [&] { server.Release(); },
      [&] {
        server.Release();
        outcome.faults = keeper.faults();
        keeper.Quiet();
        return server.base_url();
      },
      &local, &outcome);
  server.Release();
  const std::map<std::string, std::vector<std::string>> histories = keeper.histories();
  if (outcome.ok()) CheckTexts(seed, acknowledged, keeper.texts(), &histories, local, &outcome);
  outcome.delivered = keeper.faults()[KeepingServer::kNone] - outcome.faults[KeepingServer::kNone];
  if (keeper.stale_requests() != 0) {
    outcome.failures.push_back(std::to_string(keeper.stale_requests()) +
                               " requests came with a client sequence already used");
  }
  Clean(folder, &outcome);
  return outcome;
}

// The same against the team's reference sync server, its faults drawn by its
// own plan: statuses and broken-off replies before and after handling, and
// replies that come late. It keeps no history of what it took on, so only
// where each target ends is checked.
Outcome RunSeedOnReferenceServer(uint64_t seed) {
  Outcome outcome;
  const std::string folder = testing::NewTestPath();
  std::filesystem::create_directories(folder);
  testing::ReferenceServer server;
  std::string error;
  if (!server.Start(&error) || !server.AddAccount(testing::kUploadUserId, &error) ||
      !server.AddToken(testing::kUploadUserId, testing::kUploadToken, &error)) {
    outcome.failures.push_back("the reference server: " + error);
    return outcome;
  }
  // The objects first, then the cells, which need their row and columns.
  Payload objects = UploadWorkload::InitialPayload();
  Payload cells;
  objects.mutable_document_cell_sections()->Swap(cells.mutable_document_cell_sections());
  if (!server.Seed(testing::kUploadUserId, objects, &error) || !server.Seed(testing::kUploadUserId, cells, &error)) {
    outcome.failures.push_back("seeding the reference server: " + error);
    return outcome;
  }
  testing::RandomFaults random;
  random.seed = seed;
  random.probability = 0.6;
  random.endpoints = {"save-payloads"};
  for (bool after : {false, true}) {
    for (testing::Fault fault :
         {testing::Fault::Status(500), testing::Fault::Drop(), testing::Fault::Delay(std::chrono::milliseconds(20))}) {
      random.faults.push_back(after ? fault.After() : fault);
    }
  }
  server.faults()->SetRandom(random);

  std::map<std::string, std::string> local;
  const int acknowledged = RunWriter(
      seed, folder, server.base_url(), [] {},
      [&] {
        outcome.injected = server.faults()->applied();
        server.faults()->Clear();
        // A request of the dead writer may still be inside the server, held
        // by a delay that comes before handling, or not yet read: handled
        // after the restart's upload, it would put back an older text. A
        // restart of the server (the same store, a new port) lets every
        // request it has read finish, breaks off the delayed ones unhandled
        // and the ones not yet accepted, so that the restart meets a server
        // where nothing of the writer is still to land.
        server.Stop();
        std::string failed;
        if (!server.Start(&failed)) {
          outcome.failures.push_back("the reference server did not start again: " + failed);
          return std::string();
        }
        return server.base_url();
      },
      &local, &outcome);
  std::map<std::string, std::string> texts;
  for (int k = 0; k < UploadWorkload::kTargets; ++k) {
    const std::string id = UploadWorkload::TargetId(k);
    Thread thread;
    Section cell;
    if (UploadWorkload::IsCell(k) ? server.ReadObject(testing::kUploadUserId, id, &cell)
                                  : server.ReadObject(testing::kUploadUserId, id, &thread)) {
      texts[id] = UploadWorkload::IsCell(k) ? cell.alt_rtml() : thread.title();
    }
  }
  if (outcome.ok()) CheckTexts(seed, acknowledged, texts, nullptr, local, &outcome);
  server.Stop();
  Clean(folder, &outcome);
  return outcome;
}

std::vector<uint64_t> Seeds() {
  std::vector<uint64_t> seeds;
  if (const char* seed = std::getenv("SYNCER_UPLOAD_SEED")) {
    seeds.push_back(std::strtoull(seed, nullptr, 10));
  } else {
    const char* runs = std::getenv("SYNCER_UPLOAD_RUNS");
    const uint64_t count = runs ? std::strtoull(runs, nullptr, 10) : 40;
    for (uint64_t seed = 1; seed <= count; ++seed) seeds.push_back(seed);
  }
  return seeds;
}

std::string Details(const Outcome& outcome) {
  std::string details;
  for (const std::string& line : outcome.failures) details += "\n  " + line;
  return details;
}

class SavePayloadsReliabilityTest : public ::testing::Test {
 protected:
  // Another suite of the same binary may have described the device already
  // (the description is set once a process); these runs need one, not which.
  static void SetUpTestSuite() {
    if (DeviceVersion::Instance() == nullptr) DeviceVersion::Init("1.0", 1, "Linux", "reliability test");
  }
};

// SYNCER_UPLOAD_SEED=<n> runs that seed alone; SYNCER_UPLOAD_RUNS=<n> runs
// seeds 1 to n (40 when unset). Both tests read them.
TEST_F(SavePayloadsReliabilityTest, EveryAcknowledgedEditReachesTheServerOnceWhateverFailsAndWhereverTheWriterDies) {
  int killed = 0;
  int restart_uploads = 0;
  std::map<KeepingServer::Fault, int> faults;
  const std::vector<uint64_t> seeds = Seeds();
  for (uint64_t seed : seeds) {
    const Outcome outcome = RunSeed(seed);
    EXPECT_TRUE(outcome.ok()) << "seed " << seed << " (rerun with SYNCER_UPLOAD_SEED=" << seed
                              << "):" << Details(outcome);
    killed += outcome.killed;
    restart_uploads += outcome.delivered;
    for (const auto& [fault, count] : outcome.faults) faults[fault] += count;
  }
  std::cout << seeds.size() << " runs, " << killed
            << " killed before the last edit; uploads before the restarts: " << faults[KeepingServer::kNone]
            << " answered, " << faults[KeepingServer::kFailBefore] << " failed unapplied, "
            << faults[KeepingServer::kDropAfter] << " applied and broken off, " << faults[KeepingServer::kDelayAfter]
            << " applied and held, " << faults[KeepingServer::kDelayThenFail] << " held and failed; " << restart_uploads
            << " uploads after the restarts" << std::endl;
}

TEST_F(SavePayloadsReliabilityTest, OnTheReferenceServerEveryAcknowledgedEditEndsOnTheServer) {
  int killed = 0;
  int64_t injected = 0;
  const std::vector<uint64_t> seeds = Seeds();
  for (uint64_t seed : seeds) {
    const Outcome outcome = RunSeedOnReferenceServer(seed);
    EXPECT_TRUE(outcome.ok()) << "seed " << seed << " (rerun with SYNCER_UPLOAD_SEED=" << seed
                              << "):" << Details(outcome);
    killed += outcome.killed;
    injected += outcome.injected;
  }
  std::cout << seeds.size() << " runs on the reference server, " << killed << " killed before the last edit, "
            << injected << " faults dealt before the restarts" << std::endl;
}

}  // namespace
}  // namespace syncer
