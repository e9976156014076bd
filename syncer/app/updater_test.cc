#include "syncer/app/updater.h"

#include <atomic>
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
  // An Update on a thread of its own; the result lands in `*result`.
  std::thread UpdateOnThread(std::atomic<int>* result, float timeout = kTimeout) {
    return std::thread([this, result, timeout] { *result = updater_->Update({}, timeout) ? 1 : 0; });
  }

  UpdaterImpl* updater_ = nullptr;
};

TEST_F(UpdaterTest, CallsMadeWhileAFetchRunsShareTheNextOne) {
  server_.ScriptChain(kZeroUpdate, {Held(ThreadReply("abcAAAthr01", false)), Reply(ThreadReply("abcAAAthr02", false))});
  std::atomic<int> first{-1}, second{-1}, third{-1};
  std::thread a = UpdateOnThread(&first);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::thread b = UpdateOnThread(&second);
  std::thread c = UpdateOnThread(&third);
  // The three callers, the first fetch's call, and the second fetch's thread
  // waiting for the first.
  clock_.AwaitWaiters(5);
  server_.Release();
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);
  EXPECT_EQ(CountRequests(kZeroUpdate), 2u);
  EXPECT_EQ(Stored<Thread>("abcAAAthr02").title(), "abcAAAthr02");
  EXPECT_THAT(TakeMetrics(), ElementsAre("update_complete", "update_complete"));
}

TEST_F(UpdaterTest, ANewFetchStartsOneSecondAfterTheRunningOneStarted) {
  server_.Script(kZeroUpdate, Held(ThreadReply("abcAAAthr01", false)));
  std::atomic<int> first{-1}, second{-1};
  std::thread a = UpdateOnThread(&first);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::thread b = UpdateOnThread(&second);
  // Both callers, the first fetch's call and the second fetch's thread.
  clock_.AwaitWaiters(4);
  clock_.Advance(999999);
  EXPECT_EQ(server_.held_count(), 1u);
  clock_.Advance(1);
  // The second fetch runs beside the first.
  ASSERT_TRUE(server_.AwaitHeld(2));
  server_.Release();
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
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
  std::atomic<int> waited{-1};
  std::thread a = UpdateOnThread(&waited);
  ASSERT_TRUE(server_.AwaitHeld(1));
  // The caller and the fetch's call.
  clock_.AwaitWaiters(2);
  clock_.Advance(static_cast<int64_t>(kTimeout * kSecond) - 1);
  clock_.Advance(1);
  a.join();
  EXPECT_EQ(waited, 0);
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
  std::atomic<int> result{-1};
  std::thread a = UpdateOnThread(&result);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::thread pauser([this] { updater_->Pause(); });
  ASSERT_TRUE(Eventually([&] { return updater_->PausingForTesting(); }));
  EXPECT_FALSE(updater_->Update({}, kTimeout));
  server_.Release();
  pauser.join();
  a.join();
  EXPECT_EQ(result, 0);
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

}  // namespace
}  // namespace syncer
