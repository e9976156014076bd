// Handler calls from eight threads at once on one database, beside a writer
// applying server updates, as the host's pool and the engine's loops run them.
// Run under ThreadSanitizer too (label concurrency).
#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "affinity.pb.h"
#include "api.pb.h"
#include "handlers.pb.h"
#include "sidebar.pb.h"
#include "syncer.pb.h"
#include "syncer/app/metrics.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"

namespace syncer {
namespace {

using syncer::testing::ServerCopy;
using syncer::testing::ServerId;

// Multiplied out with kRounds, 8 × 40 gives 320 rounds in all, the total that the checks at the
// end rest on. Both values must stay at or below 100, because Two() can write only two digits of a
// caller or round number.
constexpr int kCallers = 8;
constexpr int kRounds = 40;
constexpr int64_t kBaseUsec = 1700000000000000;

// Seeds one thread with a document, 20 sections, and a user whose sidebar folder exists, so that
// concurrent calls have known data to read. CallExpecting reports through its return value rather
// than asserting, which lets worker threads tally failures and leaves the assertions to the main
// thread.
class HandlersConcurrencyTest : public syncer::testing::HandlersFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp hides the base version from the test framework, so it has to be called
    // explicitly before database_ and Apply are used.
    HandlersFixture::SetUp();
    Payload payload;
    Thread* thread = ServerCopy(payload.add_threads(), kThread, kThread);
    thread->set_document_id(kDocument);
    thread->set_inbox_position(kBaseUsec);
    ServerCopy(payload.add_documents(), kDocument, kThread)->set_thread_id(kThread);
    for (int i = 0; i < 20; ++i) {
      Section* section = ServerCopy(payload.add_sections(), ServerId(proto::id::SECTION, "sect" + Two(i)), kThread);
      section->set_thread_id(kThread);
      section->set_document_id(kDocument);
      // Paths run from "100" to "119". Equal width keeps their text order the same as their
      // numeric order.
      section->set_position_path(std::to_string(100 + i));
    }
    ServerCopy(payload.add_users(), kUserId, kUserId)->set_sidebar_folder_id(kSidebar);
    ServerCopy(payload.add_folders(), kSidebar, kSidebar);
    // A fatal failure here keeps the test body from running against a half-seeded database.
    ASSERT_TRUE(Apply(payload));
    ASSERT_TRUE(database_->MarkRootIdSafeToOpen(kThread));
  }

  // Valid for 0 to 99 only: 7 gives "07" and 39 gives "39". The fixed width keeps joined numbers
  // unambiguous, so caller 1, round 11 ("0111") cannot collide with caller 11, round 1 ("1101").
  static std::string Two(int n) {
    return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  }

  // One call as the bridge makes it; true when it returned `expected`.
  bool CallExpecting(proto::handlers::Handler handler, const google::protobuf::MessageLite& request, bool expected,
                     std::string* response = nullptr) {
    // A fresh Changes for each call means that callers share only handlers_ and what lies behind
    // it.
    Changes changes(Changes::LOCAL);
    changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    std::string serialized;
    const bool ok = handlers_->Call(handler, request.SerializeAsString(), &serialized, &changes, false);
    // Copied whether or not the call succeeded, so the caller must look at the return value as
    // well.
    if (response) *response = serialized;
    return ok == expected;
  }

  static constexpr char kThread[] = "abcAAthrd01";
  static constexpr char kDocument[] = "abcABdocu01";
  static constexpr char kSidebar[] = "abcAOsideb1";
};

TEST_F(HandlersConcurrencyTest, EightThreadsCallAtOnceBesideAWriter) {
  // Eight callers plus the writer. The count must equal the number of threads that arrive, or they
  // all wait forever.
  std::latch start(kCallers + 1);
  // Shared by the callers and the writer, hence atomic; one total covers unexpected handler
  // results and failed updates.
  std::atomic<int> wrong{0};
  std::atomic<int> loads_with_sections{0};
  std::atomic<bool> callers_done{false};
  std::vector<std::thread> threads;
  for (int caller = 0; caller < kCallers; ++caller) {
    // The caller number is captured by value because the loop variable changes while the thread
    // runs. Everything else is captured by reference and outlives the threads, which are joined
    // below.
    threads.emplace_back([&, caller] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        proto::handlers::LoadData_Request load;
        LoadData_Request_BulkLoad* bulk = load.mutable_load_data_request()->add_bulk_loads();
        bulk->set_type(LoadData_Request_BulkLoad::THREAD);
        bulk->set_arg0(kThread);
        std::string loaded;
        if (!CallExpecting(proto::handlers::LOAD_DATA, load, true, &loaded)) ++wrong;
        proto::handlers::LoadData_Response response;
        // The 20 matches the sections made in SetUp. The writer adds only messages, so the count
        // must hold in every round, however the updates interleave.
        if (response.ParseFromString(loaded) && response.load_data_response().objects().sections_size() == 20) {
          ++loads_with_sections;
        }

        proto::handlers::IsSafeToOpen_Request safe;
        safe.set_object_id(kThread);
        if (!CallExpecting(proto::handlers::IS_SAFE_TO_OPEN, safe, true)) ++wrong;

        proto::handlers::MarkRootIdsSafeToOpen_Request mark;
        // Caller 3 in round 12 marks "mk0312". No two calls share an id, so a lost mark shows up
        // as one missing entry in the final check.
        mark.add_root_ids(ServerId(proto::id::FOLDER, "mk" + Two(caller) + Two(round)));
        if (!CallExpecting(proto::handlers::MARK_ROOT_IDS_CHECKSUMMED, mark, true)) ++wrong;

        proto::handlers::RecordMetrics_Request metrics;
        metrics.add_metrics()->set_name("page_metric");
        if (!CallExpecting(proto::handlers::RECORD_METRICS, metrics, true)) ++wrong;

        proto::handlers::RecordObjectVisit_Request visit;
        // Each visit names a different thread, so a repeated sidebar item cannot be explained by a
        // repeated visit.
        visit.set_object_id(ServerId(proto::id::THREAD, "vt" + Two(caller) + Two(round)));
        if (!CallExpecting(proto::handlers::RECORD_OBJECT_VISIT, visit, true)) ++wrong;

        proto::handlers::GetEditorDiagnosticReport_Request report;
        report.set_thread_id(kThread);
        if (!CallExpecting(proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT, report, true)) ++wrong;

        if (!CallExpecting(proto::handlers::DATABASE_IS_DIRTY, proto::handlers::DatabaseIsDirty_Request(), true)) {
          ++wrong;
        }
        proto::handlers::LoadLogMessages_Request log;
        log.set_max_messages(5);
        if (!CallExpecting(proto::handlers::LOAD_LOG_MESSAGES, log, true)) ++wrong;
        // Refused ones: a value without a method and a request that does not
        // parse.
        if (!CallExpecting(static_cast<proto::handlers::Handler>(4), safe, false)) ++wrong;
        Changes changes(Changes::LOCAL);
        std::string ignored;
        // Calls the handler directly, since CallExpecting can send only properly serialized
        // messages. The lone byte 0xff announces a continuation byte that never comes, so parsing
        // fails.
        if (handlers_->Call(proto::handlers::IS_SAFE_TO_OPEN, "\xff", &ignored, &changes, false)) ++wrong;
      }
    });
  }
  // The writer: new messages in the thread, as pushed updates arrive.
  std::thread writer([&] {
    start.arrive_and_wait();
    // Writes for as long as callers are running, and at least ten times even if they finish first.
    for (int i = 0; !callers_done.load() || i < 10; ++i) {
      Payload payload;
      Message* message = ServerCopy(payload.add_messages(),
                                    ServerId(proto::id::MESSAGE, "ms" + std::to_string(1000 + i % 9000)), kThread);
      message->set_thread_id(kThread);
      message->set_created_usec(kBaseUsec + i);
      if (!Apply(payload)) ++wrong;
    }
  });
  // The order matters: callers are joined first, then the flag is set, then the writer is joined.
  // Joining the writer before setting the flag would never return.
  for (std::thread& thread : threads) thread.join();
  callers_done = true;
  writer.join();

  EXPECT_EQ(wrong.load(), 0);
  // Requires 320 complete loads, so a single response with a missing section fails the test.
  EXPECT_EQ(loads_with_sections.load(), kCallers * kRounds);
  for (int caller = 0; caller < kCallers; ++caller) {
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_TRUE(database_->IsRootIdSafeToOpen(ServerId(proto::id::FOLDER, "mk" + Two(caller) + Two(round))));
    }
  }
  // Every metric arrived: two safe-to-open answers a round and the page's own.
  proto::api::RecordMetricsRequest queued;
  // Taken after all threads have been joined, so no call can still be adding metrics.
  ASSERT_TRUE(handlers_->metrics()->TakePending(&queued));
  int safe = 0, page = 0;
  for (const proto::metrics::Metric& metric : queued.metrics()) {
    if (metric.name() == "available_offline") ++safe;
    if (metric.name() == "page_metric") ++page;
  }
  // With 8 callers and 40 rounds this is 640, and the page metric below is 320. Exact equality
  // catches duplicates as well as losses.
  EXPECT_EQ(safe, 2 * kCallers * kRounds);
  EXPECT_EQ(page, kCallers * kRounds);
  // The sidebar holds visits only, each once.
  const Folder sidebar = Stored<Folder>(kSidebar);
  // Without this, an empty list would pass the loop below unchecked. The number of items is
  // otherwise left open, not tied to the 320 visits.
  ASSERT_GT(sidebar.generated_sidebar().recent_items_size(), 0);
  std::set<std::string> seen;
  for (const auto& item : sidebar.generated_sidebar().recent_items()) {
    EXPECT_EQ(item.object_type(), proto::affinity::THREAD);
    // insert() returns false in its second field when the id is already in the set, which exposes
    // a duplicate and prints its id.
    EXPECT_TRUE(seen.insert(item.object_id()).second) << item.object_id();
  }
}

}  // namespace
}  // namespace syncer
