#include "syncer/app/updater.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/metrics.h"
#include "syncer/app/updater_impl.h"
#include "testing/application_testing.h"
#include "testing/host_calls.h"
#include "testing/log_capture.h"
#include "testing/reference_server/reference_server.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kZeroUpdate[] = "/2/zero-update";
constexpr float kTimeout = 15.0f;

proto::api::SyncerResponse ThreadReply(const std::string& id, bool more_data) {
  proto::api::SyncerResponse response;
  Thread* thread = response.mutable_payloads()->add_threads();
  thread->set_id(id);
  thread->set_root_id(id);
  thread->set_sequence(1);
  thread->set_title(id);
  response.set_more_data(more_data);
  return response;
}

class UpdaterTest : public testing::ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    MakeApplication(true);
    updater_ = ApplicationPeer::updater(application_.get());
  }
  Answer Held(const proto::api::SyncerResponse& response) {
    Answer answer = Reply(response);
    answer.hang = true;
    return answer;
  }
  // The metrics recorded since the last call, by name.
  std::vector<std::string> TakeMetrics() {
    std::vector<std::string> names;
    proto::api::RecordMetricsRequest request;
    if (application_->metrics()->TakePending(&request)) {
      for (const auto& metric : request.metrics()) names.push_back(metric.name());
    }
    return names;
  }
  // An Update on a thread of its own, as the host calls it; owned by the
  // fixture, whose TearDown answers it if the test has not.
  std::future<bool>& UpdateAsync(float timeout = kTimeout) {
    return calls_.Add([this, timeout] { return updater_->Update({}, timeout); });
  }
  static bool Ready(std::future<bool>& future) { return testing::HostCalls::Ready(future); }
  void TearDown() override {
    calls_.End();
    ApplicationFixture::TearDown();
  }

  UpdaterImpl* updater_ = nullptr;
  // As the engine stops: a call in flight ends, a held reply goes, and the
  // pause answers every caller.
  testing::HostCalls calls_{[this] {
    api_.StopAcceptingRequests();
    server_.Release();
    if (updater_) updater_->Pause();
  }};
};

TEST_F(UpdaterTest, CallsMadeWhileAFetchRunsShareTheNextOne) {
  server_.ScriptChain(kZeroUpdate, {Held(ThreadReply("abcAAAthr01", false)), Reply(ThreadReply("abcAAAthr02", false))});
  std::future<bool>& first = UpdateAsync();
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::future<bool>& second = UpdateAsync();
  std::future<bool>& third = UpdateAsync();
  // The three callers and the first fetch's call: no second thread waits.
  ASSERT_TRUE(clock_.AwaitWaiters(4));
  EXPECT_EQ(updater_->ThreadsForTesting(), 1u);
  server_.Release();
  ASSERT_TRUE(Ready(first) && Ready(second) && Ready(third));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(CountRequests(kZeroUpdate), 2u);
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "abcAAAthr02");
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete", "update_complete"));
}

// A call made while a fetch runs starts no fetch beside it, however long the
// running one takes: the same thread fetches again once it has ended.
TEST_F(UpdaterTest, ACallWhileAFetchRunsIsServedByTheNextFetchOfTheSameThread) {
  server_.ScriptChain(kZeroUpdate, {Held(ThreadReply("abcAAAthr01", false)), Reply(ThreadReply("abcAAAthr02", false))});
  std::future<bool>& first = UpdateAsync();
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::future<bool>& second = UpdateAsync();
  // Both callers and the first fetch's call.
  ASSERT_TRUE(clock_.AwaitWaiters(3));
  clock_.Advance(5 * kSecond);
  ASSERT_TRUE(clock_.AwaitWaiters(3));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(updater_->ThreadsForTesting(), 1u);
  server_.Release();
  ASSERT_TRUE(Ready(first) && Ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(CountRequests(kZeroUpdate), 2u);
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "abcAAAthr02");
}

// A page that is not stored (a failed write) ends the fetch there: the page
// after it would move the checkpoint past it. The server has gone on past
// it, so the next fetch writes the page it kept before it asks, from that
// page's checkpoint, for what follows.
TEST_F(UpdaterTest, AFetchStopsAtAPageThatIsNotStoredAndTheNextWritesItFirst) {
  const struct {
    const char* id;
    int64_t checkpoint;
    bool more;
  } pages[] = {{"abcAAApage1", 100, true}, {"abcAAApage2", 200, true}, {"abcAAApage3", 300, false}};
  std::mutex mutex;
  size_t next = 0;          // guarded by mutex
  bool fail_second = true;  // guarded by mutex
  const auto serve = [&](const testing::RecordedRequest&) {
    std::lock_guard<std::mutex> hold(mutex);
    const auto& page = pages[std::min(next++, std::size(pages) - 1)];
    // The second page's write fails, once; the third's goes in.
    if (page.checkpoint == 200) {
      env_.set_fail_log_writes(fail_second);
      fail_second = false;
    }
    if (page.checkpoint == 300) env_.set_fail_log_writes(false);
    proto::api::SyncerResponse response = ThreadReply(page.id, page.more);
    response.mutable_payloads()->set_update_checkpoint_usec(page.checkpoint);
    return Reply(response);
  };
  server_.Respond(kZeroUpdate, serve);
  server_.Respond("/2/update", serve);
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(Stored<Thread>("abcAAApage1").id(), "abcAAApage1");
  EXPECT_EQ(Stored<Thread>("abcAAApage2").id(), "");
  EXPECT_EQ(Stored<Thread>("abcAAApage3").id(), "");
  EXPECT_EQ(Preference("update_checkpoint_usec"), "100");
  EXPECT_THAT(TakeMetrics(), ElementsAre("leveldb_write_error", "update_failure"));

  EXPECT_TRUE(updater_->Update({}, kTimeout));
  const std::vector<proto::api::UpdateRequest> sent = Sent<proto::api::UpdateRequest>("/2/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].checkpoint_usec(), 200);
  for (const char* id : {"abcAAApage1", "abcAAApage2", "abcAAApage3"}) EXPECT_EQ(Stored<Thread>(id).id(), id);
  EXPECT_EQ(Preference("update_checkpoint_usec"), "300");
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete"));
  // The server's threads are done with the pages before they go.
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(next, 3u);
}

// A server that says more data follows on every page: a fetch ends its pass
// at the page bound with a log line and goes on from its checkpoint a
// minute later, so each simulated minute holds one pass of 100 pages; the
// host's calls meanwhile start no thread and no fetch. A pause ends it
// whether the thread is fetching or waiting out the minute.
TEST_F(UpdaterTest, PagesWithoutEndTakeOnePassAMinuteOnOneThreadAndAPauseEndsThem) {
  std::atomic<int64_t> served{0};
  const auto endless = [&](const testing::RecordedRequest&) {
    const int64_t n = ++served;
    proto::api::SyncerResponse response = ThreadReply("abcAAAendl" + std::to_string(n % 10), true);
    response.mutable_payloads()->set_update_checkpoint_usec(n);
    return Reply(response);
  };
  server_.Respond(kZeroUpdate, endless);
  server_.Respond("/2/update", endless);
  syncer::testing::LogCapture log;
  const std::string cut = "still has more after 100 pages";
  // As the host asks: at once, not waiting for the outcome.
  EXPECT_FALSE(updater_->Update({}, 0.0f));
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_TRUE(log.AwaitCount(cut, minute));
    // The thread waits out the minute.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    const size_t at_cut = server_.request_count();
    EXPECT_EQ(at_cut, 100u * minute);
    for (int ask = 0; ask < 20; ++ask) EXPECT_FALSE(updater_->Update({}, 0.0f));
    EXPECT_EQ(updater_->ThreadsForTesting(), 1u);
    clock_.Advance(59 * kSecond);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_EQ(server_.request_count(), at_cut);
    // The pass after the minute asks from the stored checkpoint.
    clock_.Advance(kSecond);
  }
  // Stopped while it fetches: the pause waits only for the page in flight.
  // Timed in real time against a generous bound, not the 50 ms it is meant
  // to take, so that a loaded machine cannot fail it by chance.
  auto begun = std::chrono::steady_clock::now();
  updater_->Pause();
  const auto mid_pass = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(mid_pass, std::chrono::seconds(5));
  EXPECT_EQ(updater_->ThreadsForTesting(), 0u);
  const std::vector<proto::api::UpdateRequest> sent = Sent<proto::api::UpdateRequest>("/2/update");
  EXPECT_EQ(CountRequests(kZeroUpdate), 100u);
  ASSERT_GE(sent.size(), 200u);
  EXPECT_EQ(sent[0].checkpoint_usec(), 100);
  EXPECT_EQ(sent[100].checkpoint_usec(), 200);

  // Stopped while it waits out the minute.
  updater_->Resume();
  size_t cuts = 0;
  for (const std::string& message : log.messages()) cuts += message.find(cut) != std::string::npos;
  EXPECT_FALSE(updater_->Update({}, 0.0f));
  ASSERT_TRUE(log.AwaitCount(cut, cuts + 1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  begun = std::chrono::steady_clock::now();
  updater_->Pause();
  const auto asleep = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(asleep, std::chrono::seconds(5));
  EXPECT_EQ(updater_->ThreadsForTesting(), 0u);
  EXPECT_EQ(static_cast<size_t>(served.load()), CountRequests(kZeroUpdate) + CountRequests("/2/update"));
  std::cout << "Pause took " << std::chrono::duration<double, std::milli>(mid_pass).count() << " ms mid-pass and "
            << std::chrono::duration<double, std::milli>(asleep).count() << " ms between passes\n";
}

TEST_F(UpdaterTest, TheFetchAsksAgainWhileTheServerSaysMoreDataFollows) {
  server_.ScriptChain(kZeroUpdate, {Reply(ThreadReply("abcAAAthr01", true)), Reply(ThreadReply("abcAAAthr02", true)),
                                    Reply(ThreadReply("abcAAAthr03", false))});
  EXPECT_TRUE(updater_->Update({}, kTimeout));
  const std::vector<proto::api::UpdateRequest> sent = Sent<proto::api::UpdateRequest>(kZeroUpdate);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].SerializeAsString(), sent[0].SerializeAsString());
  EXPECT_EQ(sent[2].SerializeAsString(), sent[0].SerializeAsString());
  for (const char* id : {"abcAAAthr01", "abcAAAthr02", "abcAAAthr03"}) EXPECT_EQ(Stored<Thread>(id).title(), id);
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete"));
  EXPECT_THAT(host_.applied(), ::testing::SizeIs(3));
}

// "zero-update" until the database holds an update checkpoint, "update"
// with it after; a failed call is false and counted.
TEST_F(UpdaterTest, TheEndpointFollowsTheStoredCheckpointAndAFailureIsCounted) {
  proto::api::SyncerResponse first = ThreadReply("abcAAAthr01", false);
  first.mutable_payloads()->set_update_checkpoint_usec(777);
  server_.Script(kZeroUpdate, Reply(first));
  EXPECT_TRUE(updater_->Update({}, kTimeout));
  server_.Script("/2/update", Answer{500, "down"});
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  const std::vector<proto::api::UpdateRequest> sent = Sent<proto::api::UpdateRequest>("/2/update");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].checkpoint_usec(), 777);
  EXPECT_EQ(CountRequests(kZeroUpdate), 1u);
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete", "update_failure"));
}

// A caller whose time-out passes gets false; the fetch goes on, and what it
// finds for that caller is not kept.
TEST_F(UpdaterTest, ACallerThatTimesOutGetsFalseAndLeavesNoResultBehind) {
  server_.ScriptChain(kZeroUpdate, {Held(ThreadReply("abcAAAthr01", false)), Reply(ThreadReply("abcAAAthr02", false))});
  std::future<bool>& waited = UpdateAsync();
  ASSERT_TRUE(server_.AwaitHeld(1));
  // The caller and the fetch's call.
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  clock_.Advance(static_cast<int64_t>(kTimeout * kSecond) - 1);
  clock_.Advance(1);
  ASSERT_TRUE(Ready(waited));
  EXPECT_FALSE(waited.get());
  // A time-out of 0 returns at once; the fetch it asked for follows the one
  // that runs.
  EXPECT_FALSE(updater_->Update({}, 0.0f));
  server_.Release();
  ASSERT_TRUE(Eventually([&] { return Stored<Thread>("abcAAAthr02").id() == "abcAAAthr02"; }));
  updater_->Pause();
  EXPECT_EQ(updater_->ThreadsForTesting(), 0u);
  EXPECT_EQ(updater_->KeptResultsForTesting(), 0u);
  // Both fetches ended as they would have: applied and counted.
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").id(), "abcAAAthr01");
  EXPECT_EQ(CountRequests(kZeroUpdate), 2u);
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete", "update_complete"));
}

TEST_F(UpdaterTest, APausedUpdaterRefusesAtOnceAndAPauseWaitsForTheFetch) {
  updater_->Pause();
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  EXPECT_EQ(server_.request_count(), 0u);
  updater_->Pause();  // already paused: returns
  updater_->Resume();
  updater_->Resume();  // running: nothing to do

  // A reply that arrives while a pause waits is not applied.
  server_.Script(kZeroUpdate, Held(ThreadReply("abcAAAthr01", false)));
  std::future<bool>& result = UpdateAsync();
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::future<void>& pauser = calls_.Add([this] { updater_->Pause(); });
  ASSERT_TRUE(Eventually([&] { return updater_->PausingForTesting(); }));
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  server_.Release();
  pauser.get();
  ASSERT_TRUE(Ready(result));
  EXPECT_FALSE(result.get());
  EXPECT_EQ(updater_->ThreadsForTesting(), 0u);
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").id(), "");
  EXPECT_THAT(TakeMetrics(), IsEmpty());
  EXPECT_EQ(CountRequests(kZeroUpdate), 1u);

  updater_->Resume();
  server_.Script(kZeroUpdate, Reply(ThreadReply("abcAAAthr01", false)));
  EXPECT_TRUE(updater_->Update({}, kTimeout));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "abcAAAthr01");
}

// The application's inbox update through the updater, and the updater's
// place in the start and stop sequences.
TEST_F(UpdaterTest, TheApplicationResumesAndPausesItsUpdater) {
  server_.Script(kZeroUpdate, Reply(ThreadReply("abcAAAthr01", false)));
  application_->StopUpdating(false, false);
  EXPECT_FALSE(application_->UpdateInbox(false));
  EXPECT_EQ(CountRequests(kZeroUpdate), 0u);
  application_->StartUpdating(true);
  EXPECT_EQ(CountRequests(kZeroUpdate), 1u);
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "abcAAAthr01");
  EXPECT_TRUE(application_->UpdateInbox(true));
  EXPECT_EQ(CountRequests(kZeroUpdate), 2u);
}

// Against the reference server, which keeps a continuation per request and
// answers an identical request with the page after the last it sent: an
// application whose inbox updates go through the updater, on a client of
// that server. `reference` is started with the account, the fixture's token
// and `seed`.
class UpdaterOnReferenceServerTest : public testing::ApplicationFixture {
 protected:
  void Start(const Payload& seed) {
    std::string error;
    ASSERT_TRUE(reference_.Start(&error)) << error;
    ASSERT_TRUE(reference_.AddAccount(kUserId, &error)) << error;
    ASSERT_TRUE(reference_.AddToken(kUserId, kToken, &error)) << error;
    ASSERT_TRUE(reference_.Seed(kUserId, seed, &error)) << error;
    api_ = std::make_unique<WindowsAPI>(&host_, reference_.base_url(), kToken, reference_.base_url(), "engine/1.0",
                                        kUserId);
    engine_ = std::make_unique<Application>(api_.get(), database_.get(), &host_, data_ + "/resources", true);
    updater_ = ApplicationPeer::updater(engine_.get());
  }
  // Threads the server holds, by id.
  static Payload Threads(int count) {
    Payload seed;
    for (int i = 0; i < count; ++i) *seed.add_threads() = ThreadReply(Id(i), false).payloads().threads(0);
    return seed;
  }
  static std::string Id(int i) { return "abcAAAp" + std::to_string(1000 + i); }
  int Held(int count) {
    int held = 0;
    for (int i = 0; i < count; ++i) held += Stored<Thread>(Id(i)).id() == Id(i);
    return held;
  }
  std::future<bool>& UpdateAsync() {
    return calls_.Add([this] { return updater_->Update({}, kTimeout); });
  }
  void TearDown() override {
    calls_.End();
    engine_.reset();
    reference_.Stop();
  }

  testing::ReferenceServer reference_{[] {
    testing::ReferenceServer::Options options;
    options.page_size = 2;
    options.bulk_threshold_bytes = -1;
    return options;
  }()};
  std::unique_ptr<WindowsAPI> api_;
  std::unique_ptr<Application> engine_;
  UpdaterImpl* updater_ = nullptr;
  testing::HostCalls calls_{[this] {
    if (api_) api_->StopAcceptingRequests();
    if (updater_) updater_->Pause();
  }};
};

// The first page's write fails: the fetch ends there, and the server has
// gone on past that page, which it sent whole. The next fetch writes it
// before it asks further, so that its objects are stored.
TEST_F(UpdaterOnReferenceServerTest, APageWhoseWriteFailedIsStoredByTheNextFetch) {
  Start(Threads(5));
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(reference_.request_count("zero-update"), 1);
  EXPECT_EQ(Held(5), 0);
  EXPECT_EQ(Preference("update_checkpoint_usec"), "");

  EXPECT_TRUE(updater_->Update({}, kTimeout));
  EXPECT_EQ(Held(5), 5);
  EXPECT_NE(Preference("update_checkpoint_usec"), "");
}

// A catch-up of more than one pass of pages from a server that keeps
// latency: the first pass ends at the page bound and the thread waits out a
// minute of the engine clock, which does not move here. A call made then
// starts the rest at once, and both callers are answered true once the
// server's last page is in.
TEST_F(UpdaterOnReferenceServerTest, ACallDuringThePauseAfterACutPassIsAnsweredWithinItsDeadline) {
  Start(Threads(230));
  for (const char* endpoint : {"update", "zero-update"}) {
    reference_.faults()->Add(endpoint, testing::Fault::Delay(std::chrono::milliseconds(2)),
                             testing::FaultPlan::kForever);
  }
  testing::LogCapture log;
  std::future<bool>& first = UpdateAsync();
  ASSERT_TRUE(log.AwaitCount("still has more after 100 pages", 1));
  // The first caller and the thread, waiting out the minute.
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  EXPECT_EQ(reference_.request_count("zero-update"), 100);
  std::future<bool>& second = UpdateAsync();
  ASSERT_TRUE(testing::HostCalls::Ready(second));
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(testing::HostCalls::Ready(first));
  EXPECT_TRUE(first.get());
  EXPECT_EQ(Held(230), 230);
  // The pass after the cut asked from the stored checkpoint.
  EXPECT_GE(reference_.request_count("update"), 15);
  EXPECT_EQ(clock_.Now(), kStart);
}

}  // namespace
}  // namespace syncer
