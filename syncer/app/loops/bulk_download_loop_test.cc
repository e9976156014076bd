#include "syncer/app/loops/bulk_download_loop.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "testing/log_capture.h"
#include "testing/loop_fixture.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kFilterPath[] = "/2/checksum-filter";

// A bulk payload of one thread whose title names the payload.
std::string PayloadBytes(const std::string& thread_id, const std::string& title) {
  Payload payload;
  Thread* thread = payload.add_threads();
  thread->set_id(thread_id);
  thread->set_root_id(thread_id);
  thread->set_sequence(1);
  thread->set_title(title);
  return payload.SerializeAsString();
}

class BulkDownloadLoopTest : public testing::LoopFixture {
 protected:
  std::string Url(const std::string& name) { return server_.base_url() + "/bulk/" + name; }
  void Serve(const std::string& name, const std::string& thread_id) {
    server_.ServeBulkPayload("/bulk/" + name, PayloadBytes(thread_id, name), kToken);
  }
  // The paths of the bulk downloads, in the order they were made.
  std::vector<std::string> Downloads() {
    std::vector<std::string> paths;
    for (const testing::RecordedRequest& request : server_.requests()) {
      if (request.path.rfind("/bulk/", 0) == 0) paths.push_back(request.path.substr(6));
    }
    return paths;
  }
  // The checksum loop has been started and woken: it ran a pass, whose filter
  // call found no script and retries 20 seconds later.
  ::testing::AssertionResult ChecksumLoopRan(size_t passes) {
    if (!AwaitAsleepAt(&checksum_loop_, 20)) return ::testing::AssertionFailure() << "the checksum loop did not run";
    if (CountRequests(kFilterPath) != passes) {
      return ::testing::AssertionFailure() << CountRequests(kFilterPath) << " checksum passes";
    }
    return ::testing::AssertionSuccess();
  }

  ChecksumLoop checksum_loop_{&api_, database_.get(), &host_};
  BulkDownloadLoop loop_{&api_, database_.get(), &host_, &checksum_loop_};
};

TEST_F(BulkDownloadLoopTest, AnnouncedPayloadsAreDownloadedOnceEachInOrderThenTheChecksumLoopRuns) {
  Serve("one", "abcAAAthr01");
  Serve("two", "abcAAAthr02");
  loop_.AddUrl(Url("one"));
  loop_.AddUrl(Url("two"));
  loop_.AddUrl(Url("one"));
  EXPECT_EQ(loop_.QueuedUrls(), 2u);
  EXPECT_EQ(loop_.AddedUrls(), 2u);
  StartNow(&loop_);
  // One after the other, then the pass that finds the queue empty.
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  ASSERT_TRUE(ChecksumLoopRan(1));
  EXPECT_EQ(loop_.QueuedUrls(), 0u);
  EXPECT_EQ(loop_.AddedUrls(), 2u);
  EXPECT_THAT(Downloads(), ElementsAre("one", "two"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "two");
  ASSERT_EQ(host_.applied().size(), 2u);
  EXPECT_EQ(host_.applied()[0].data.data().threads(0).title(), "one");
  // The download carried the account's token: the URL is the API's origin.
  EXPECT_EQ(server_.requests()[0].header("Authorization"), std::string("Bearer ") + kToken);

  // Announced again once it has been processed, it is fetched again.
  loop_.AddUrl(Url("one"));
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "two", "one"));
  EXPECT_EQ(loop_.AddedUrls(), 3u);
}

TEST_F(BulkDownloadLoopTest, PayloadsAnnouncedToAnEarlierRunAreFetchedByTheNextLoopAndThenForgotten) {
  Serve("one", "abcAAAthr01");
  Serve("two", "abcAAAthr02");
  // An earlier run applied the response that announced them, which moved
  // the checkpoints past what they hold, and ended before it fetched them.
  proto::api::SyncerResponse announcing;
  announcing.mutable_payloads()->set_min_updated_usec(77);
  for (const char* name : {"one", "two"}) {
    proto::api::SyncerResource* resource = announcing.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(Url(name));
  }
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySyncerResponse(announcing, &changes, Source::ZERO_PARTIAL));

  BulkDownloadLoop next(&api_, database_.get(), &host_, &checksum_loop_);
  EXPECT_EQ(next.QueuedUrls(), 2u);
  EXPECT_EQ(next.AddedUrls(), 2u);
  StartNow(&next);
  ASSERT_TRUE(AwaitAsleepAt(&next, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "two"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "two");
  std::vector<std::string> pending;
  ASSERT_TRUE(database_->ReadPendingBulkPayloads(&pending));
  EXPECT_THAT(pending, IsEmpty());
  next.Stop();
  // Done with, they are not fetched again by the loop after.
  BulkDownloadLoop after(&api_, database_.get(), &host_, &checksum_loop_);
  EXPECT_EQ(after.QueuedUrls(), 0u);
}

TEST_F(BulkDownloadLoopTest, APayloadGivenUpHasTheNextUpdateAskForEverythingAgain) {
  Serve("one", "abcAAAthr01");
  server_.Script("/bulk/broken", {500, "broken"});
  proto::api::SyncerResponse announcing;
  announcing.mutable_payloads()->set_min_updated_usec(77);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySyncerResponse(announcing, &changes, Source::ZERO_PARTIAL));
  const auto partial = [&] {
    proto::api::PartialRequest request;
    EXPECT_TRUE(database_->FillPartialRequest(&request));
    return request.has_min_updated_usec() ? request.min_updated_usec() : 0;
  };
  StartNow(&loop_);
  // Applied, a payload leaves the checkpoint as it was.
  loop_.AddUrl(Url("one"));
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_EQ(partial(), 77);
  // Given up, it has the next partial fetch start over: the checkpoint
  // moved past what it held.
  loop_.AddUrl(Url("broken"));
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "broken", "broken"));
  EXPECT_EQ(partial(), 0);
}

TEST_F(BulkDownloadLoopTest, AFailedDownloadIsTriedOnceMoreAndThenSkipped) {
  LogCapture log;
  server_.ScriptChain("/bulk/flaky", {{500, "busy"}, {200, PayloadBytes("abcAAAthr01", "flaky")}});
  server_.Script("/bulk/broken", {500, "broken"});
  Serve("after", "abcAAAthr02");
  loop_.AddUrl(Url("flaky"));
  loop_.AddUrl(Url("broken") + "?signature=secret");
  loop_.AddUrl(Url("after"));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  ASSERT_TRUE(ChecksumLoopRan(1));
  EXPECT_THAT(Downloads(), ElementsAre("flaky", "flaky", "broken", "broken", "after"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "flaky");
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "after");
  // The skipped URL is logged without its query.
  EXPECT_TRUE(log.Contains("BULK Skipping after two attempts: " + Url("broken")));
  EXPECT_FALSE(log.Contains("secret"));
}

TEST_F(BulkDownloadLoopTest, ThePayloadsComeInWithTheChecksumLoopStopped) {
  checksum_loop_.Start();
  Answer held{200, PayloadBytes("abcAAAthr01", "one")};
  held.hang = true;
  server_.Script("/bulk/one", held);
  loop_.AddUrl(Url("one"));
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  // Stopped: a wake-up takes no effect.
  EXPECT_FALSE(checksum_loop_.ScheduleNow());
  EXPECT_EQ(CountRequests(kFilterPath), 0u);
  server_.Release();
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  ASSERT_TRUE(ChecksumLoopRan(1));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
}

// As the application stops updating: the shared client's calls are cut,
// then the loops are stopped, this one after others. A pass that sees its
// attempts refused in between keeps the URL, which is fetched whole after the
// next start.
TEST_F(BulkDownloadLoopTest, AURLCutByAStopStaysQueuedForTheNextStart) {
  Answer held{200, PayloadBytes("abcAAAthr01", "one")};
  held.hang = true;
  server_.Script("/bulk/one", held);
  loop_.AddUrl(Url("one"));
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  api_.StopAcceptingRequests();
  // Both attempts failed before the stop came: not the URL's fault.
  ASSERT_TRUE(AwaitAsleepAt(&loop_, BulkDownloadLoop::kRefusedRetrySeconds));
  loop_.Stop();
  api_.ResumeAcceptingRequests();
  server_.Release();
  EXPECT_THAT(Downloads(), ElementsAre("one"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").id(), "");
  // Nor did the pass take the queue for empty.
  EXPECT_EQ(CountRequests(kFilterPath), 0u);

  Serve("one", "abcAAAthr01");
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "one"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
}

// The owner cuts the client's calls and accepts calls again at once, letting
// the loop run on: the cut attempt and a retry that reaches the server after
// the resume and fails there are still not the URL's fault.
TEST_F(BulkDownloadLoopTest, AStopLiftedAtOnceStillKeepsTheURL) {
  Answer held{200, PayloadBytes("abcAAAthr01", "one")};
  held.hang = true;
  server_.ScriptChain("/bulk/one", {held, Answer{500, ""}});
  loop_.AddUrl(Url("one"));
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  api_.StopAcceptingRequests();
  api_.ResumeAcceptingRequests();
  ASSERT_TRUE(AwaitAsleepAt(&loop_, BulkDownloadLoop::kRefusedRetrySeconds));
  server_.Release();
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").id(), "");
  EXPECT_EQ(CountRequests(kFilterPath), 0u);

  Serve("one", "abcAAAthr01");
  ASSERT_TRUE(RunPassAt(&loop_, BulkDownloadLoop::kRefusedRetrySeconds, 0));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
}

// The stop comes first and waits for the download in flight; the URL stays.
TEST_F(BulkDownloadLoopTest, AStopDuringADownloadKeepsItsURL) {
  Answer held{200, PayloadBytes("abcAAAthr01", "one")};
  held.hang = true;
  server_.Script("/bulk/one", held);
  loop_.AddUrl(Url("one"));
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::thread stopper([&] { loop_.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop_));
  api_.StopAcceptingRequests();
  stopper.join();
  api_.ResumeAcceptingRequests();
  server_.Release();
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop_), 0);

  Serve("one", "abcAAAthr01");
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "one"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
}

// A host that takes the first payload's changes only once the server has
// been asked for `path` too (or its wait has ended): whether the loop fetched
// the next payload while it applied the first.
class HostAwaitingRequest : public testing::RecordingDelegate {
 public:
  HostAwaitingRequest(testing::TestServer* server, std::string path) : server_(server), path_(std::move(path)) {}
  void ApplyChanges(Changes* changes) override {
    if (!waited_) {
      waited_ = true;
      // The first payload's own request, then the next one's.
      server_->AwaitRequests(2);
      for (const testing::RecordedRequest& request : server_->requests()) {
        fetched_while_applying_ = fetched_while_applying_ || request.path == path_;
      }
    }
    RecordingDelegate::ApplyChanges(changes);
  }
  // Read once the loop has stopped or sleeps.
  bool fetched_while_applying() const { return fetched_while_applying_; }

 private:
  testing::TestServer* const server_;
  const std::string path_;
  bool waited_ = false;  // the loop thread's
  bool fetched_while_applying_ = false;
};

TEST_F(BulkDownloadLoopTest, TheNextPayloadIsFetchedWhileOneIsApplied) {
  Serve("one", "abcAAAthr01");
  Serve("two", "abcAAAthr02");
  HostAwaitingRequest host(&server_, "/bulk/two");
  BulkDownloadLoop loop(&api_, database_.get(), &host, &checksum_loop_);
  loop.AddUrl(Url("one"));
  loop.AddUrl(Url("two"));
  StartNow(&loop);
  ASSERT_TRUE(AwaitAsleepAt(&loop, 0));
  ASSERT_TRUE(host.AwaitApplied(2));
  EXPECT_TRUE(host.fetched_while_applying());
  // Each was downloaded once and both are stored.
  EXPECT_THAT(Downloads(), ElementsAre("one", "two"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "two");
  loop.Stop();
}

// The stop comes while the next payload is fetched: the pass waits for it
// and drops it, and its URL is downloaded anew after the next start.
TEST_F(BulkDownloadLoopTest, AStopWhileTheNextPayloadIsFetchedKeepsItsURL) {
  Serve("one", "abcAAAthr01");
  Answer held{200, PayloadBytes("abcAAAthr02", "two")};
  held.hang = true;
  server_.Script("/bulk/two", held);
  loop_.AddUrl(Url("one"));
  loop_.AddUrl(Url("two"));
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  ASSERT_TRUE(host_.AwaitApplied(1));
  std::thread stopper([&] { loop_.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop_));
  api_.StopAcceptingRequests();
  stopper.join();
  api_.ResumeAcceptingRequests();
  server_.Release();
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "one");
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").id(), "");
  EXPECT_EQ(loop_.QueuedUrls(), 1u);

  Serve("two", "abcAAAthr02");
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_THAT(Downloads(), ElementsAre("one", "two", "two"));
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "two");
}

// A server may announce more payloads than the queue holds: the queue stays
// bounded and refuses what it would hold twice, and the payloads left out
// wait in the database's record, from which the loop queues them once its
// queue has run dry, so that every one announced is fetched and none is
// dropped while the checkpoints have passed it.
TEST_F(BulkDownloadLoopTest, PayloadsBeyondTheQueuesBoundWaitInTheRecordAndAreAllFetched) {
  const size_t announced = BulkDownloadLoop::kMaxQueuedUrls + 5;
  const auto thread_id = [](size_t i) { return "abcAAAb" + std::to_string(1000 + i); };
  proto::api::SyncerResponse announcing;
  announcing.mutable_payloads()->set_min_updated_usec(77);
  for (size_t i = 0; i < announced; ++i) {
    Serve(std::to_string(i), thread_id(i));
    proto::api::SyncerResource* resource = announcing.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(Url(std::to_string(i)));
  }
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySyncerResponse(announcing, &changes, Source::ZERO_PARTIAL));
  LogCapture log;
  // As the application hands them on, once the response is applied.
  for (const proto::api::SyncerResource& resource : announcing.resources()) loop_.AddUrl(resource.url());
  loop_.AddUrl(Url("0"));
  EXPECT_TRUE(log.Contains("BULK Not queueing an announced payload yet: 1000 are queued already"));
  // Neither the repeat nor those left out are queued; the count says more
  // are to come.
  EXPECT_EQ(loop_.AddedUrls(), BulkDownloadLoop::kMaxQueuedUrls);
  EXPECT_GT(loop_.QueuedUrls(), BulkDownloadLoop::kMaxQueuedUrls);

  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  EXPECT_EQ(loop_.QueuedUrls(), 0u);
  EXPECT_EQ(loop_.AddedUrls(), announced);
  EXPECT_EQ(Downloads().size(), announced);
  for (size_t i = 0; i < announced; ++i) EXPECT_EQ(Stored<Thread>(thread_id(i)).title(), std::to_string(i));
  std::vector<std::string> pending;
  ASSERT_TRUE(database_->ReadPendingBulkPayloads(&pending));
  EXPECT_THAT(pending, IsEmpty());
  // Nothing was given up: the next update asks from the checkpoint.
  proto::api::PartialRequest request;
  ASSERT_TRUE(database_->FillPartialRequest(&request));
  EXPECT_EQ(request.min_updated_usec(), 77);
}

// Announces the payloads at `urls` as a full fetch's answer does, so that
// the database records them until each is done with.
void Announce(Database* database, const std::vector<std::string>& urls) {
  proto::api::SyncerResponse announcing;
  announcing.mutable_payloads()->set_min_updated_usec(77);
  for (const std::string& url : urls) {
    proto::api::SyncerResource* resource = announcing.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(url);
  }
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database->ApplySyncerResponse(announcing, &changes, Source::ZERO_PARTIAL));
}

// The disk's sync of one payload's objects stands no longer between two
// payloads' writes: the next payload is written while it runs. The first
// one's checkpoints (here its URL's leaving the record) and its changes
// wait until the sync has ended.
TEST_F(BulkDownloadLoopTest, APayloadIsWrittenWhileTheOneBeforeIsMadeDurableWhoseCheckpointsWaitForIt) {
  const std::vector<std::string> names = {"one", "two", "three"};
  std::vector<std::string> urls;
  for (size_t i = 0; i < names.size(); ++i) {
    Serve(names[i], "abcAAAthr0" + std::to_string(i + 1));
    urls.push_back(Url(names[i]));
  }
  Announce(database_.get(), urls);
  env_.set_keep_log_contents(true);
  env_.set_hold_data_syncs(true);
  for (const std::string& url : urls) loop_.AddUrl(url);
  StartNow(&loop_);
  // The sync of the first payload's objects is held; the second payload's
  // objects are written all the same.
  const bool held = env_.AwaitHeldDataSync();
  const bool written_meanwhile = held && env_.AwaitLogRecordWith("abcAAAthr02");
  std::vector<std::string> pending;
  const bool read = database_->ReadPendingBulkPayloads(&pending);
  const size_t applied_meanwhile = host_.applied().size();
  // Released before any check can end the test: a loop held in its sync
  // would never stop.
  env_.set_hold_data_syncs(false);
  ASSERT_TRUE(held);
  EXPECT_TRUE(written_meanwhile) << "the second payload waited for the first one's sync";
  ASSERT_TRUE(read);
  EXPECT_EQ(pending, urls);
  EXPECT_EQ(applied_meanwhile, 0u);

  ASSERT_TRUE(AwaitAsleepAt(&loop_, 0));
  ASSERT_TRUE(database_->ReadPendingBulkPayloads(&pending));
  EXPECT_THAT(pending, IsEmpty());
  ASSERT_EQ(host_.applied().size(), 3u);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(host_.applied()[i].data.data().threads(0).title(), names[i]);
    EXPECT_EQ(Stored<Thread>("abcAAAthr0" + std::to_string(i + 1)).title(), names[i]);
  }
}

// A disk that loses its power at each of a run's disk events in turn, SQLite's
// way, while the loop writes payloads of more than a log block each, every
// one carrying a checkpoint: after the cut, a payload whose URL left the
// record, or one that a surviving checkpoint passed, must be stored whole,
// and the store consistent.
TEST_F(BulkDownloadLoopTest, NoPayloadLeavesTheRecordOrPassesItsCheckpointBeforeItsObjectsReachTheDisk) {
  constexpr int kPayloads = 4;
  // Two threads of 40 KiB titles a payload: more than the 32 KiB log block
  // of which an unsynced tail keeps its last.
  const auto title = [](int payload, int thread) {
    return std::string(40 << 10, static_cast<char>('a' + payload)) + std::to_string(thread);
  };
  const auto thread_id = [](int payload, int thread) {
    return "abcAAAt" + std::to_string(payload) + "x0" + std::to_string(thread);
  };
  std::vector<std::string> urls;
  for (int n = 1; n <= kPayloads; ++n) {
    Payload payload;
    for (int t = 1; t <= 2; ++t) {
      Thread* thread = payload.add_threads();
      thread->set_id(thread_id(n, t));
      thread->set_root_id(thread->id());
      thread->set_sequence(1);
      thread->set_title(title(n, t));
    }
    payload.set_backlog_updated_usec(n);
    const std::string name = "p" + std::to_string(n);
    server_.ServeBulkPayload("/bulk/" + name, payload.SerializeAsString(), kToken);
    urls.push_back(Url(name));
  }
  bool cut_during_the_run = true;
  int runs = 0;
  for (int cut = 0; cut_during_the_run; ++cut, ++runs) {
    SCOPED_TRACE("power cut at disk event " + std::to_string(cut));
    database_.reset();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    ASSERT_TRUE(Open());
    Announce(database_.get(), urls);
    // No compaction ends during the run: the logs are what keeps the data.
    env_.set_hold_table_files(true);
    env_.CutPowerAfter(cut);
    {
      ChecksumLoop checksum_loop(&api_, database_.get(), &host_);
      BulkDownloadLoop loop(&api_, database_.get(), &host_, &checksum_loop);
      StartNow(&loop);
      ASSERT_TRUE(AwaitAsleepAt(&loop, 0));
      loop.Stop();
      checksum_loop.Stop();
    }
    cut_during_the_run = env_.power_cut();
    if (!cut_during_the_run) env_.CutPower();
    SCOPED_TRACE(cut_during_the_run ? "the cut fell on the " + env_.power_cut_at() : "the cut came after the run");
    env_.set_hold_table_files(false);
    database_.reset();
    ASSERT_TRUE(env_.RestoreAfterPowerCut().ok());

    ASSERT_TRUE(Open()) << "the replica does not open after the cut";
    std::vector<std::string> pending;
    ASSERT_TRUE(database_->ReadPendingBulkPayloads(&pending));
    const std::string checkpoint = Preference("backlog_updated_usec");
    for (int n = 1; n <= kPayloads; ++n) {
      const bool forgotten = std::find(pending.begin(), pending.end(), urls[n - 1]) == pending.end();
      const bool passed = !checkpoint.empty() && std::stoi(checkpoint) >= n;
      if (!forgotten && !passed) continue;
      for (int t = 1; t <= 2; ++t) {
        EXPECT_EQ(Stored<Thread>(thread_id(n, t)).title(), title(n, t))
            << "payload " << n << (forgotten ? " left the record" : " was passed by the checkpoint " + checkpoint)
            << " without its objects";
      }
    }
    EXPECT_THAT(Inconsistencies(), IsEmpty());
  }
  // Each payload's sync is a disk event of its own: a run without them would
  // prove nothing.
  EXPECT_GT(runs, kPayloads);
}

}  // namespace
}  // namespace syncer
