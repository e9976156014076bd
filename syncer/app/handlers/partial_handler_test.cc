// The partial handler against the loopback server, over real HTTP, with the
// test clock: page-by-page fetches that several waiters share, the waits'
// deadline, the metrics, and Stop with updates in flight and racing new ones.
#include "syncer/app/handlers/partial_handler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/preferences.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"
#include "testing/host_calls.h"
#include "testing/log_capture.h"
#include "testing/save_payloads_echo.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::HostCalls;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kStatus = proto::handlers::UpdateInbox_Status_STATUS_1;

class PartialHandlerTest : public syncer::testing::ServerHandlersFixture {
 protected:
  PartialHandler* partial() { return partial_handler(); }

  // A page of the update: one folder, and whether more follow.
  static Answer Page(const std::string& tail, bool more) {
    proto::api::SyncerResponse reply;
    const std::string id = ServerId(proto::id::FOLDER, tail);
    ServerCopy(reply.mutable_payloads()->add_folders(), id, id);
    reply.set_more_data(more);
    return Reply(reply);
  }
  static Answer Held(Answer answer) {
    answer.hang = true;
    return answer;
  }
  std::vector<std::string> Metrics() { return TakeMetrics(application_->metrics()); }

  // Await on a thread of its own, as the host's pool runs it; owned by the
  // fixture, whose TearDown answers it if the test has not.
  std::future<bool>& AwaitAsync(const std::string& id, double timeout) {
    return calls_.Add([this, id, timeout] { return partial()->Await(true, id, kStatus, timeout, 0); });
  }
  static bool Ready(std::future<bool>& future) { return HostCalls::Ready(future); }

  void TearDown() override {
    calls_.End();
    ServerHandlersFixture::TearDown();
  }

 private:
  // As the engine stops: a send in flight ends, a held reply goes, and every
  // waiter is answered.
  HostCalls calls_{[this] {
    api_.StopAcceptingRequests();
    server_.Release();
    partial()->Stop();
  }};
};

TEST_F(PartialHandlerTest, WaitersOfOneActionShareOneUpdateFetchedPageByPage) {
  server_.ScriptChain("/2/zero-partial", {Held(Page("page01", true)), Page("page02", true), Page("page03", false)});
  std::future<bool>& first = AwaitAsync("action1", 60);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::future<bool>& second = AwaitAsync("action1", 60);
  ASSERT_TRUE(clock_.AwaitWaiters(3));  // both waiters and the worker's exchange
  EXPECT_EQ(server_.request_count(), 1u);
  server_.Release();
  ASSERT_TRUE(Ready(first) && Ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(AwaitUpdates(3));
  partial()->Stop();

  // One series of sends, numbered from the second on, all with the id.
  const auto sent = Sent<proto::api::PartialRequest>("/2/zero-partial");
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].user_action_id(), "action1");
    EXPECT_TRUE(sent[i].user_initiated());
    EXPECT_EQ(sent[i].has_user_action_sequence(), i > 0);
    EXPECT_EQ(sent[i].user_action_sequence(), i);
  }
  EXPECT_EQ(CountRequests("/2/partial"), 0u);
  for (const auto& update : TakeUpdates()) EXPECT_EQ(update.source, Source::ZERO_PARTIAL);
  EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, "page03")).id(), ServerId(proto::id::FOLDER, "page03"));
  EXPECT_EQ(database_->preferences()->Get("update_inbox_first_response_complete"), "1");
  EXPECT_THAT(Metrics(), ElementsAre("partial_v1 user_action_id=action1,user_action_sequence=0",
                                     "partial_v1 user_action_id=action1,user_action_sequence=1",
                                     "partial_v1 user_action_id=action1,user_action_sequence=2",
                                     "partial_v1_complete user_action_id=action1,user_action_sequence=2"));
}

TEST_F(PartialHandlerTest, AFirstPageThatIsTheLastCompletesWithoutThePreference) {
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "1234"));
  server_.Script("/2/partial", Page("only01", false));
  EXPECT_TRUE(partial()->Await(false, "action2", kStatus, 60, 0));
  const auto sent = Sent<proto::api::PartialRequest>("/2/partial");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].min_updated_usec(), 1234);
  EXPECT_FALSE(sent[0].user_initiated());
  ASSERT_TRUE(AwaitUpdates(1));
  EXPECT_EQ(TakeUpdates()[0].source, Source::PARTIAL);
  EXPECT_EQ(database_->preferences()->Get("update_inbox_first_response_complete"), "");
  EXPECT_THAT(Metrics(), ElementsAre("partial_v1 user_action_id=action2,user_action_sequence=0",
                                     "partial_v1_complete user_action_id=action2,user_action_sequence=0"));
}

TEST_F(PartialHandlerTest, TheWaitEndsAtTheDeadlineAndTheWorkerGoesOn) {
  server_.Script("/2/zero-partial", Held(Page("late01", false)));
  const int64_t start = clock_.Now();
  std::future<bool>& waiter = AwaitAsync("action3", 60);
  ASSERT_TRUE(server_.AwaitHeld(1));
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  clock_.Set(start + 60 * kSecond - 1);
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // still asleep a microsecond short
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.Set(start + 60 * kSecond);
  ASSERT_TRUE(Ready(waiter));
  EXPECT_FALSE(waiter.get());
  // Given up on, the update still lands.
  server_.Release();
  ASSERT_TRUE(AwaitUpdates(1));
  partial()->Stop();
  EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, "late01")).id(), ServerId(proto::id::FOLDER, "late01"));
  EXPECT_THAT(Metrics(), Contains("partial_v1_timeout user_action_id=action3"));
}

TEST_F(PartialHandlerTest, ATimeOutOfZeroAnswersAtOnce) {
  server_.Script("/2/zero-partial", Held(Page("late02", false)));
  EXPECT_FALSE(partial()->Await(true, "action4", kStatus, 0, 0));
  EXPECT_THAT(Metrics(), Contains("partial_v1_timeout user_action_id=action4"));
  server_.Release();
}

TEST_F(PartialHandlerTest, AFailedSendFailsTheWaiter) {
  server_.Script("/2/zero-partial", {500, "down"});
  EXPECT_FALSE(partial()->Await(true, "action5", kStatus, 60, 0));
  EXPECT_THAT(Metrics(), ElementsAre("partial_v1 user_action_id=action5,user_action_sequence=0",
                                     "partial_v1_failure user_action_id=action5,user_action_sequence=0",
                                     "partial_v1_timeout user_action_id=action5"));
}

TEST_F(PartialHandlerTest, StoppedItRefusesUntilStartedAgain) {
  partial()->Stop();
  LogCapture capture;
  EXPECT_FALSE(partial()->Await(true, "action6", kStatus, 60, 0));
  EXPECT_THAT(capture.messages(), ElementsAre("Skipping partial because PartialHandler is stopped."));
  EXPECT_EQ(server_.request_count(), 0u);
  partial()->Start();
  server_.Script("/2/zero-partial", Page("again1", false));
  EXPECT_TRUE(partial()->Await(true, "action6", kStatus, 60, 0));
}

TEST_F(PartialHandlerTest, UpdateInboxAnswersWhatTheEngineAnswers) {
  server_.ScriptChain("/2/zero-partial", {Page("inbox1", false), {500, "down"}});
  proto::handlers::UpdateInbox_Request request;
  request.set_user_initiated(true);
  proto::handlers::UpdateInbox_Response response;
  Changes changes(Changes::LOCAL);
  EXPECT_TRUE(Call(proto::handlers::UPDATE_INBOX, request, &response, &changes));
  EXPECT_TRUE(changes.empty_ignoring_presence());
  EXPECT_FALSE(Call(proto::handlers::UPDATE_INBOX, request, &response));
  const auto sent = Sent<proto::api::PartialRequest>("/2/zero-partial");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].user_action_id().size(), 32u);
  EXPECT_NE(sent[0].user_action_id(), sent[1].user_action_id());
}

TEST_F(PartialHandlerTest, StopEndsEveryWaiterWithUpdatesInFlight) {
  server_.Script("/2/zero-partial", Held(Page("never1", false)));
  std::vector<std::future<bool>*> waiters;
  waiters.push_back(&AwaitAsync("a", 60));
  ASSERT_TRUE(server_.AwaitHeld(1));
  // The others join the update that runs rather than fetch beside it.
  for (const char* id : {"b", "c", "a"}) waiters.push_back(&AwaitAsync(id, 60));
  ASSERT_TRUE(clock_.AwaitWaiters(5));  // four waiters, one exchange
  EXPECT_EQ(server_.request_count(), 1u);
  // As the engine stops: its client first, then the handler.
  api_.StopAcceptingRequests();
  partial()->Stop();
  for (std::future<bool>* waiter : waiters) {
    ASSERT_TRUE(Ready(*waiter));
    EXPECT_FALSE(waiter->get());
  }
  // No reply was written, and none will be.
  server_.Release();
  EXPECT_TRUE(TakeUpdates().empty());
  EXPECT_FALSE(partial()->Await(true, "d", kStatus, 60, 0));
}

// An inbox update asked for while another runs starts no fetch of its own:
// it joins the running one, which, its last page having come before the
// call, fetches once more for it from the stored checkpoint.
TEST_F(PartialHandlerTest, ALaterCallerJoinsTheRunningUpdateAndIsAnsweredByARequestSentAfterIt) {
  server_.ScriptChain("/2/zero-partial", {Held(Page("first1", false)), Page("second", false)});
  std::future<bool>& first = AwaitAsync("x1", 60);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::future<bool>& second = AwaitAsync("x2", 60);
  ASSERT_TRUE(clock_.AwaitWaiters(3));  // both waiters and the one exchange
  server_.Release();
  ASSERT_TRUE(Ready(first) && Ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  partial()->Stop();
  const auto sent = Sent<proto::api::PartialRequest>("/2/zero-partial");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& request : sent) EXPECT_EQ(request.user_action_id(), "x1");
  EXPECT_FALSE(sent[1].has_user_action_sequence());
  EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, "second")).id(), ServerId(proto::id::FOLDER, "second"));
}

// Each caller's answer is its own: a caller who gave up before the first
// reply does not fail a later one of another action, who joins the update
// and whose reply is written.
TEST_F(PartialHandlerTest, ACallerWhoGaveUpDoesNotFailTheAnswerOfOneWhoseReplyIsWritten) {
  server_.ScriptChain("/2/zero-partial", {Held(Page("slow01", false)), Page("after1", false)});
  std::future<bool>& impatient = AwaitAsync("y1", 5);
  ASSERT_TRUE(server_.AwaitHeld(1));
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the caller and the exchange
  clock_.Advance(5 * kSecond);
  ASSERT_TRUE(Ready(impatient));
  EXPECT_FALSE(impatient.get());
  EXPECT_THAT(Metrics(), Contains("partial_v1_timeout user_action_id=y1"));
  std::future<bool>& later = AwaitAsync("y2", 60);
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // that caller and the exchange
  EXPECT_EQ(server_.request_count(), 1u);
  server_.Release();
  ASSERT_TRUE(Ready(later));
  EXPECT_TRUE(later.get());
  EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, "after1")).id(), ServerId(proto::id::FOLDER, "after1"));
}

// A page that is not stored (a failed write) ends the update there, failed:
// the page after it would move the checkpoint past it. The next update asks
// from the checkpoint before it and gets it.
TEST_F(PartialHandlerTest, AnUpdateStopsAtAPageThatIsNotStoredAndTheNextAsksFromThere) {
  const struct {
    const char* tail;
    int64_t checkpoint;
    bool more;
  } pages[] = {{"page01", 100, true}, {"page02", 200, true}, {"page03", 300, false}};
  std::mutex mutex;
  size_t next = 0;          // guarded by mutex
  bool fail_second = true;  // guarded by mutex
  const auto serve = [&](const syncer::testing::RecordedRequest&) {
    std::lock_guard<std::mutex> hold(mutex);
    const auto& page = pages[std::min(next++, std::size(pages) - 1)];
    // The second page's write fails, once; the third's goes in.
    if (page.checkpoint == 200) {
      env_.set_fail_log_writes(fail_second);
      fail_second = false;
    }
    if (page.checkpoint == 300) env_.set_fail_log_writes(false);
    proto::api::SyncerResponse reply;
    const std::string id = ServerId(proto::id::FOLDER, page.tail);
    ServerCopy(reply.mutable_payloads()->add_folders(), id, id);
    reply.mutable_payloads()->set_min_updated_usec(page.checkpoint);
    reply.set_more_data(page.more);
    return Reply(reply);
  };
  server_.Respond("/2/zero-partial", serve);
  server_.Respond("/2/partial", serve);

  LogCapture log;
  EXPECT_TRUE(partial()->Await(true, "action7", kStatus, 60, 0));
  // The worker ends on its own there, before any stop could cut it short.
  ASSERT_TRUE(log.AwaitCount("page 2 was not written; the update ends there", 1));
  ASSERT_TRUE(AwaitUpdates(2));
  partial()->Stop();
  env_.set_fail_log_writes(false);
  EXPECT_EQ(server_.request_count(), 2u);
  const std::vector<syncer::testing::NetworkUpdate> updates = TakeUpdates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_TRUE(updates[0].applied);
  EXPECT_FALSE(updates[1].applied);
  EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, "page03")).id(), "");
  EXPECT_EQ(Preference("min_updated_usec"), "100");
  EXPECT_THAT(Metrics(), Contains("partial_v1_failure user_action_id=action7,user_action_sequence=1"));

  partial()->Start();
  {
    std::lock_guard<std::mutex> hold(mutex);
    next = 1;
  }
  EXPECT_TRUE(partial()->Await(true, "action8", kStatus, 60, 0));
  ASSERT_TRUE(AwaitUpdates(2));
  partial()->Stop();
  const auto sent = Sent<proto::api::PartialRequest>("/2/partial");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].user_action_id(), "action8");
  EXPECT_EQ(sent[0].min_updated_usec(), 100);
  EXPECT_FALSE(sent[0].has_user_action_sequence());
  for (const char* tail : {"page01", "page02", "page03"}) {
    EXPECT_EQ(Stored<Folder>(ServerId(proto::id::FOLDER, tail)).id(), ServerId(proto::id::FOLDER, tail));
  }
  EXPECT_EQ(Preference("min_updated_usec"), "300");
  // The server's threads are done with the pages before they go.
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(next, 3u);
}

// A server that says more data follows on every page: a pass ends at the
// page bound with a log line and the update goes on from its checkpoint a
// minute later, so each simulated minute holds one pass of 100 pages. The
// host's later inbox updates join it and start no fetch of their own; one
// who comes while the worker waits out the minute has one page fetched for
// it at once, sent after its call, and the minute goes on. A handler call
// and an upload go on meanwhile. Stop ends it whether the worker is fetching
// or waiting out the minute.
TEST_F(PartialHandlerTest, PagesWithoutEndTakeOnePassAMinuteAndACallerMeanwhileOnePage) {
  std::atomic<int64_t> served{0};
  const auto endless = [&](const syncer::testing::RecordedRequest&) {
    const int64_t n = ++served;
    proto::api::SyncerResponse reply;
    const std::string id = ServerId(proto::id::FOLDER, "endls" + std::to_string(n % 10));
    ServerCopy(reply.mutable_payloads()->add_folders(), id, id);
    reply.mutable_payloads()->set_min_updated_usec(n);
    reply.set_more_data(true);
    return Reply(reply);
  };
  server_.Respond("/2/zero-partial", endless);
  server_.Respond("/2/partial", endless);
  server_.Respond("/2/save-payloads", [](const syncer::testing::RecordedRequest& request) {
    return Answer{200, syncer::testing::EchoSavePayloads(request.body)};
  });
  const auto partial_requests = [&] { return CountRequests("/2/zero-partial") + CountRequests("/2/partial"); };
  LogCapture log;
  const std::string cut = "still has more after 100 pages";
  EXPECT_TRUE(partial()->Await(true, "host00", kStatus, 60, 0));
  Loop* uploads = loop("SavePayloadsLoop");
  StartNow(uploads);
  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_TRUE(log.AwaitCount(cut, minute));
    // The worker waits out the minute, and the upload loop sleeps until its
    // next look.
    ASSERT_TRUE(clock_.AwaitWaiters(2));
    const size_t at_cut = partial_requests();
    // The pass, and the page of each earlier minute's two callers.
    EXPECT_EQ(at_cut, 100u * minute + 2u * (minute - 1));
    // The host asks again, just after the cut and 10 s later: each is
    // answered at once, by a request sent after its call, from the stored
    // checkpoint.
    for (const char* which : {"a", "b"}) {
      const size_t before = partial_requests();
      std::future<bool>& asked = AwaitAsync("host" + std::to_string(minute) + which, 60);
      ASSERT_TRUE(Ready(asked));
      EXPECT_TRUE(asked.get());
      EXPECT_EQ(partial_requests(), before + 1);
      EXPECT_FALSE(Sent<proto::api::PartialRequest>("/2/partial").back().has_user_action_sequence());
      ASSERT_TRUE(clock_.AwaitWaiters(2));
      clock_.Advance(10 * kSecond);
    }
    // A handler call that writes, and its upload, go on meanwhile. The
    // upload may be answered before the call returns: counted before it.
    const std::string folder = ServerId(proto::id::FOLDER, "endls" + std::to_string(minute));
    proto::handlers::DeleteFolder_Request request;
    request.set_folder_id(folder);
    proto::handlers::DeleteFolder_Response response;
    const size_t uploaded = CountRequests("/2/save-payloads");
    EXPECT_TRUE(Call(proto::handlers::DELETE_FOLDER, request, &response));
    EXPECT_TRUE(syncer::testing::Eventually([&] { return CountRequests("/2/save-payloads") > uploaded; }));
    // The minute holds: nothing more until it ends.
    clock_.Advance(39 * kSecond);
    ASSERT_TRUE(clock_.AwaitWaiters(2));
    EXPECT_EQ(partial_requests(), at_cut + 2);
    clock_.Advance(kSecond);
  }
  // One update did all the fetching: every request carries its action.
  std::set<std::string> actions;
  for (const auto& sent : Sent<proto::api::PartialRequest>("/2/partial")) actions.insert(sent.user_action_id());
  EXPECT_THAT(actions, ElementsAre("host00"));

  // Stopped while it fetches, then while it waits out the minute: timed in
  // real time against a generous bound, not the 50 ms it is meant to take,
  // so that a loaded machine cannot fail it by chance.
  auto begun = std::chrono::steady_clock::now();
  partial()->Stop();
  const auto mid_pass = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(mid_pass, std::chrono::seconds(5));
  partial()->Start();
  size_t cuts = 0;
  for (const std::string& message : log.messages()) cuts += message.find(cut) != std::string::npos;
  EXPECT_TRUE(partial()->Await(true, "host99", kStatus, 60, 0));
  ASSERT_TRUE(log.AwaitCount(cut, cuts + 1));
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  begun = std::chrono::steady_clock::now();
  partial()->Stop();
  const auto asleep = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(asleep, std::chrono::seconds(5));
  EXPECT_EQ(static_cast<size_t>(served.load()), partial_requests());
  std::cout << "Stop took " << std::chrono::duration<double, std::milli>(mid_pass).count() << " ms mid-pass and "
            << std::chrono::duration<double, std::milli>(asleep).count() << " ms between passes\n";
}

TEST_F(PartialHandlerTest, StopRacingNewWaitsLeavesNothingBehind) {
  server_.Script("/2/zero-partial", Page("race01", false));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    partial()->Start();
    std::latch started(4);
    std::atomic<bool> refused{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; !refused.load(); ++i) {
          // Some share an id, most do not.
          partial()->Await(i % 2 == 0, std::to_string(t) + "-" + std::to_string(i % 5), kStatus, 0, 0);
          if (i == 1) started.count_down();
        }
      });
    }
    // Stop lands while the callers are still coming in.
    started.wait();
    partial()->Stop();
    // Every later call is refused; stop the callers and join them.
    EXPECT_FALSE(partial()->Await(true, "after", kStatus, 60, 0));
    refused = true;
    for (std::thread& caller : callers) caller.join();
  }
}

}  // namespace
}  // namespace syncer
