// Objects fetched from the loopback server over real HTTP: DOWNLOAD_OBJECT
// and its read-back, and the object loader behind LOAD_OBJECT with the test
// clock: its stages, its one retry, its metrics, the waits' deadline, and
// Start and Stop with loads in flight and racing new ones.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/object_loader.h"
#include "syncer/core/store/preferences.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"
#include "testing/host_calls.h"
#include "testing/log_capture.h"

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
using ::testing::Not;

// Fixture for calls through the handlers against the loopback server. Tests script a reply on
// server_, make the call, then check three sides of it: the page's response and change record, the
// updates handed to the engine, and the requests the server received.
class ServerObjectsTest : public syncer::testing::ServerHandlersFixture {
 protected:
  // Takes the answer by value and returns the marked copy. The server keeps a held reply back
  // until Release(), so a test can look at a load while its exchange is under way.
  static Answer Held(Answer answer) {
    answer.hang = true;
    return answer;
  }
  // The ids of the threads and folders a record holds.
  static std::vector<std::string> Recorded(const Changes& changes) {
    // Serialized first because the ids are read from the protobuf form. Threads come before
    // folders whatever order they were added in, which matters to tests that compare with
    // ElementsAre.
    ChangesData data;
    changes.Serialize(&data, false);
    std::vector<std::string> ids;
    for (const Thread& thread : data.data().threads()) ids.push_back(thread.id());
    for (const Folder& folder : data.data().folders()) ids.push_back(folder.id());
    return ids;
  }
  std::vector<std::string> Metrics() { return TakeMetrics(application_->metrics()); }

  // Two different ids, so that a download asking for one and answered with the other takes the
  // handler's second read-back.
  const std::string kAsked = ServerId(proto::id::THREAD, "asked1");
  const std::string kAnswered = ServerId(proto::id::THREAD, "answr1");
};

// ---- DOWNLOAD_OBJECT

proto::api::ObjectResponse Answering(const std::string& id, bool with_object) {
  // Without the object the reply still names an id and a type but carries nothing to store, so a
  // read-back finds only what was stored before.
  proto::api::ObjectResponse reply;
  reply.set_id(id);
  reply.set_id_type(proto::id::THREAD);
  if (with_object) ServerCopy(reply.mutable_syncer_response()->mutable_payloads()->add_threads(), id, id);
  return reply;
}

TEST_F(ServerObjectsTest, ADownloadReadsBackTheAnsweredAndTheAskedObject) {
  // The asked thread has to be stored beforehand: the reply carries only the answered one, and the
  // handler reads back from the store, not from the reply.
  Payload stored;
  ServerCopy(stored.add_threads(), kAsked, kAsked);
  ASSERT_TRUE(Apply(stored));
  server_.Script("/2/get-object", Reply(Answering(kAnswered, true)));
  proto::handlers::DownloadObject_Request request;
  request.set_id(kAsked);
  request.set_user_action_id("ua1");
  Changes changes(Changes::LOCAL);
  proto::handlers::DownloadObject_Response response;
  ASSERT_TRUE(Call(proto::handlers::DOWNLOAD_OBJECT, request, &response, &changes));
  EXPECT_EQ(response.id(), kAnswered);
  EXPECT_FALSE(response.has_error_message());
  // The handler reads back the answered object first and the asked one second.
  EXPECT_THAT(Recorded(changes), ElementsAre(kAnswered, kAsked));
  // Applied as a download of the answered object, which is now safe to open.
  const auto updates = TakeUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].source, Source::GET_OBJECT);
  EXPECT_EQ(updates[0].object_id, kAnswered);
  EXPECT_TRUE(database_->IsRootIdSafeToOpen(kAnswered));
  const auto sent = Sent<proto::api::ObjectRequest>("/2/get-object");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id(), kAsked);
  // The page never set user_initiated, yet the field is present: the handler copies it without a
  // presence check, so an explicit false goes out. The secret path is copied only when the page
  // sent one.
  EXPECT_TRUE(sent[0].has_user_initiated());
  EXPECT_FALSE(sent[0].user_initiated());
  EXPECT_EQ(sent[0].user_action_id(), "ua1");
  EXPECT_FALSE(sent[0].has_secret_path());
}

TEST_F(ServerObjectsTest, DownloadAnswersByTheReply) {
  struct Row {
    const char* name;
    proto::api::ObjectResponse reply;
    bool ok;
    const char* response;  // the fields set, "id=.. error=.. access=.."
    size_t recorded;
  };
  // The answered id equals the asked one, so the handler skips the second read-back and the record
  // holds one thread, not two.
  proto::api::ObjectResponse same = Answering(kAsked, true);
  proto::api::ObjectResponse error_without_message = Answering(kAsked, true);
  // Touching the submessage makes it present with no message in it. The handler goes by
  // has_error(), so the page gets an error_message that is set but empty.
  error_without_message.mutable_error();
  proto::api::ObjectResponse access;
  // With no id in the reply, the handler leaves the response's id unset instead of setting an
  // empty one.
  access.set_request_access(true);
  proto::api::ObjectResponse no_access = Answering(kAsked, true);
  // The handler tests whether request_access is present, not its value, so a false also ends the
  // call before the read-back.
  no_access.set_request_access(false);
  proto::api::ObjectResponse unknown_type = Answering(kAsked, false);
  // The type has no class of stored objects, so AddStoredObject returns false and the call fails
  // before the asked id is looked up.
  unknown_type.set_id_type(proto::id::HEARTBEAT);
  const Row rows[] = {
      {"the same id: added once", same, true, "id=1 error=0 access=0", 1},
      {"an error without a message", error_without_message, true, "id=0 error=1 access=0", 0},
      {"request access without an id", access, true, "id=0 error=0 access=1", 0},
      {"request access present and false", no_access, true, "id=1 error=0 access=1", 0},
      {"a type this build has no objects of", unknown_type, false, "", 0},
  };
  // The rows share one database, and the first stores the asked thread. The zero counts after it
  // therefore come from the handler returning early, not from an object that is absent.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Script("/2/get-object", Reply(row.reply));
    proto::handlers::DownloadObject_Request request;
    request.set_id(kAsked);
    Changes changes(Changes::LOCAL);
    proto::handlers::DownloadObject_Response response;
    EXPECT_EQ(Call(proto::handlers::DOWNLOAD_OBJECT, request, &response, &changes), row.ok);
    // A refused reply's response is not compared: the handler sets the id before it finds that the
    // type has no objects.
    if (row.ok) {
      EXPECT_EQ("id=" + std::to_string(response.has_id()) + " error=" + std::to_string(response.has_error_message()) +
                    " access=" + std::to_string(response.has_request_access()),
                row.response);
    }
    EXPECT_EQ(Recorded(changes).size(), row.recorded);
    // Empties the list of updates, so that the check after the failed call below sees that call's
    // updates alone.
    TakeUpdates();
  }
  // An HTTP failure makes CallServer return false, and the handler leaves before
  // UpdateFromNetwork. That is why no update is expected, unlike for an error carried inside a
  // reply.
  server_.Script("/2/get-object", {500, "down"});
  proto::handlers::DownloadObject_Request request;
  proto::handlers::DownloadObject_Response response;
  EXPECT_FALSE(Call(proto::handlers::DOWNLOAD_OBJECT, request, &response));
  EXPECT_TRUE(TakeUpdates().empty());
  // Without an id the request carries none.
  EXPECT_FALSE(Sent<proto::api::ObjectRequest>("/2/get-object").back().has_id());
}

// ---- LOAD_OBJECT and the object loader

// A page of a load: the object, and whether more follow.
Answer LoadPage(const std::string& id, bool more, bool request_access = false) {
  // request_access is set even when false, so it is present on each page made here. more_data is
  // what tells the loader whether to ask for another page.
  proto::api::ObjectResponse reply = Answering(id, true);
  reply.mutable_syncer_response()->set_more_data(more);
  reply.set_request_access(request_access);
  reply.add_challenge_ids(id);
  return {200, reply.SerializeAsString()};
}
// The error travels in the body of a 200 reply: the call itself succeeds, and the loader has to
// read from the reply whether to retry.
Answer ErrorPage(bool retry, const std::string& message) {
  proto::api::ObjectResponse reply;
  reply.mutable_error()->set_should_retry(retry);
  reply.mutable_error()->set_message(message);
  return {200, reply.SerializeAsString()};
}

// Adds the calls that wait on the object loader. The loader already runs when a test begins; a
// test that stops it must start it again before the next load.
class ObjectLoaderTest : public ServerObjectsTest {
 protected:
  // Sends a fixed user action id and secret path, which tests look for in the server's requests
  // and in the metrics. Blocks until the stage is reached, the load fails or the deadline passes
  // on the test clock.
  bool Load(const std::string& id, proto::handlers::LoadObject_Stage stage,
            proto::handlers::LoadObject_Response* response, Changes* changes = nullptr) {
    proto::handlers::LoadObject_Request request;
    request.set_id(id);
    request.set_user_action_id("ua7");
    request.set_secret_path("sesame");
    request.set_stage(stage);
    return Call(proto::handlers::LOAD_OBJECT, request, response, changes);
  }
  // A load on a thread of its own, as the host's pool runs it; owned by the
  // fixture, whose TearDown answers it if the test has not.
  std::future<bool>& LoadAsync(const std::string& id, proto::handlers::LoadObject_Stage stage) {
    // The id and stage are captured by value because the lambda may run after this function has
    // returned. The response is local to the lambda, so only the call's result reaches the test.
    return calls_.Add([this, id, stage] {
      proto::handlers::LoadObject_Response response;
      return Load(id, stage, &response);
    });
  }
  static bool Ready(std::future<bool>& future) { return HostCalls::Ready(future); }
  void TearDown() override {
    // The waiting calls must end before the base fixture goes down, since they still use the
    // handlers, the server and the clock.
    calls_.End();
    ServerObjectsTest::TearDown();
  }

  // As the engine stops: a send in flight ends, a held reply goes, and every
  // waiter is answered.
  HostCalls calls_{[this] {
    api_.StopAcceptingRequests();
    server_.Release();
    handlers_->StopObjectLoader();
  }};
};

TEST_F(ObjectLoaderTest, StageOneAnswersAtOnceWhileTheLoadGoesOn) {
  // The reply is held, so an answer to the call below cannot have come from the server.
  server_.Script("/2/load-object", Held(LoadPage(kAsked, false)));
  proto::handlers::LoadObject_Response response;
  ASSERT_TRUE(Load(kAsked, proto::handlers::LoadObject_Stage_LOAD_STARTED, &response));
  EXPECT_FALSE(response.has_id());
  ASSERT_TRUE(server_.AwaitHeld(1));
  server_.Release();
  ASSERT_TRUE(AwaitUpdates(1));
  // The update can be seen before the worker has finished with the load; stopping the loader first
  // lets the store and the metrics be read after its work is done.
  handlers_->StopObjectLoader();
  EXPECT_EQ(Stored<Thread>(kAsked).id(), kAsked);
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id(), kAsked);
  EXPECT_EQ(sent[0].user_action_id(), "ua7");
  EXPECT_EQ(sent[0].secret_path(), "sesame");
  EXPECT_TRUE(sent[0].use_receipt());
  EXPECT_TRUE(sent[0].eliminate_checksums());
  // No stored checkpoints: no metrics block, and -1 for the times.
  EXPECT_FALSE(sent[0].has_metrics());
  const std::vector<std::string> metrics = Metrics();
  // Guards the indexing below; further metrics may follow these three.
  ASSERT_GE(metrics.size(), 3u);
  EXPECT_EQ(metrics[0], "load_object id=" + kAsked +
                            ",ms_since_install=-1,ms_since_zero_partial=-1,user_action_id=ua7,user_action_sequence=0");
  // A thread's first answer is timed once.
  EXPECT_EQ(metrics[1], "initial_load_object initial_load_latency=0");
  EXPECT_EQ(metrics[2], "load_object_complete initial_load_latency=0");
}

TEST_F(ObjectLoaderTest, StageTwoAnswersWithTheFirstPageWhileTheRestFollows) {
  // The first page says more follows and the second is held, so a call that waited for the whole
  // load could not return here.
  server_.ScriptChain("/2/load-object", {LoadPage(kAsked, true, true), Held(LoadPage(kAnswered, false))});
  proto::handlers::LoadObject_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Load(kAsked, proto::handlers::LoadObject_Stage_PARTIALLY_LOADED, &response, &changes));
  EXPECT_EQ(response.id(), kAsked);
  EXPECT_TRUE(response.has_request_access());
  EXPECT_TRUE(response.request_access());
  EXPECT_THAT(Recorded(changes), ElementsAre(kAsked));
  ASSERT_TRUE(server_.AwaitHeld(1));
  // The next exchange continues the load.
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 2u);
  // The sequence counts the exchanges of one pass from 0, so the second page is asked for with 1.
  EXPECT_EQ(sent[1].user_action_sequence(), 1);
  EXPECT_FALSE(sent[1].has_receipt());
  server_.Release();
  ASSERT_TRUE(AwaitUpdates(2));
  handlers_->StopObjectLoader();
  for (const auto& update : TakeUpdates()) EXPECT_EQ(update.source, Source::LOAD_OBJECT);
  EXPECT_EQ(Stored<Thread>(kAnswered).id(), kAnswered);
}

TEST_F(ObjectLoaderTest, ARetryableErrorIsRetriedOnceAtOnce) {
  server_.ScriptChain("/2/load-object", {ErrorPage(true, "busy"), LoadPage(kAsked, false)});
  proto::handlers::LoadObject_Response response;
  ASSERT_TRUE(Load(kAsked, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
  EXPECT_EQ(response.id(), kAsked);
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 2u);
  // An unset field would read as 0 too, hence the presence check. The retry starts the sequence
  // over at 0; a following page would have carried 1.
  EXPECT_TRUE(sent[1].has_user_action_sequence());
  EXPECT_EQ(sent[1].user_action_sequence(), 0);
  std::vector<std::string> names;
  // Keeps the metric's name, the part before the first space, and drops its values.
  for (const std::string& metric : Metrics()) names.push_back(metric.substr(0, metric.find(' ')));
  // The first answer is timed although it was an error, and the page that answers the retry is not
  // timed again: initial_load_object appears once, ahead of the retry.
  EXPECT_THAT(names, ElementsAre("load_object", "initial_load_object", "load_object_retry", "load_object",
                                 "load_object_complete"));
}

TEST_F(ObjectLoaderTest, ASecondRetryableErrorOrAFinalOneEndsTheLoad) {
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  server_.ScriptChain("/2/load-object", {ErrorPage(true, "busy"), ErrorPage(true, "busy again")});
  proto::handlers::LoadObject_Response response;
  EXPECT_FALSE(Load(folder, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
  EXPECT_EQ(CountRequests("/2/load-object"), 2u);
  std::vector<std::string> metrics = Metrics();
  // A retryable error that comes back after the retry is reported as a timeout; the final error
  // further down is reported as load_object_failure with its message.
  EXPECT_THAT(metrics, Contains("load_object_timeout id=" + folder + ",user_action_id=ua7"));
  // Not a thread: never timed.
  for (const std::string& metric : metrics) EXPECT_EQ(metric.find("initial_load_object"), std::string::npos);

  // A new load of the same id, once the ended one is gone.
  handlers_->StopObjectLoader();
  handlers_->StartObjectLoader();
  server_.Script("/2/load-object", ErrorPage(false, "no such object"));
  EXPECT_FALSE(Load(folder, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
  // The fields of a metric are in alphabetical order, so error_message comes ahead of id.
  EXPECT_THAT(Metrics(), Contains("load_object_failure error_message=no such object,id=" + folder +
                                  ",ms_since_install=-1,ms_since_zero_partial=-1,user_action_id=ua7,"
                                  "user_action_sequence=0"));
}

TEST_F(ObjectLoaderTest, StoredCheckpointsGoIntoTheRequestAndTheMetric) {
  // Checkpoints are stored as decimal text in microseconds, and the metric gives their age in
  // milliseconds: 5000 * 1000 microseconds before now gives 5000, and 2000 before now gives 2.
  ASSERT_TRUE(database_->preferences()->Set("installed_usec", std::to_string(kStart - 5000 * 1000)));
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", std::to_string(kStart - 2000)));
  // A value that does not parse counts as absent: it is left out of the request, and the metric
  // shows -1 for it.
  ASSERT_TRUE(database_->preferences()->Set("zero_partial_usec", "not a number"));
  const std::string folder = ServerId(proto::id::FOLDER, "fold02");
  server_.Script("/2/load-object", LoadPage(folder, false));
  proto::handlers::LoadObject_Response response;
  ASSERT_TRUE(Load(folder, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metrics().installed_usec(), kStart - 5000 * 1000);
  EXPECT_EQ(sent[0].metrics().min_updated_usec(), kStart - 2000);
  EXPECT_FALSE(sent[0].metrics().has_zero_partial_usec());
  EXPECT_EQ(Metrics()[0], "load_object id=" + folder +
                              ",ms_since_install=5000,ms_since_min_updated=2,ms_since_zero_partial=-1,"
                              "user_action_id=ua7,user_action_sequence=0");
}

TEST_F(ObjectLoaderTest, AWaitForTheLastStageEndsAtItsDeadlineThoughWokenOnTheWay) {
  server_.ScriptChain("/2/load-object", {Held(LoadPage(kAsked, true)), Held(LoadPage(kAsked, false))});
  const int64_t start = clock_.Now();
  std::future<bool>& waiter = LoadAsync(kAsked, proto::handlers::LoadObject_Stage_FULLY_LOADED);
  ASSERT_TRUE(server_.AwaitHeld(1));
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the waiter and the exchange
  // Half way, the first page arrives: stage 2 wakes the waiter, which must
  // sleep only the 30 s left.
  clock_.Set(start + 30 * kSecond);
  server_.Release();
  // The second request shows that the first page has been taken in, which is the step that wakes
  // the waiter half way.
  ASSERT_TRUE(server_.AwaitRequests(2));
  ASSERT_TRUE(server_.AwaitHeld(1));
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  // The wait began at 0 s with 60 s to run. After the wake at 30 s it must end at 60 s; a waiter
  // that began a full wait again would sleep until 90 s and not be ready here.
  clock_.Set(start + 60 * kSecond);
  ASSERT_TRUE(Ready(waiter));
  // False although one page arrived, because the caller asked for the last stage.
  EXPECT_FALSE(waiter.get());
  EXPECT_THAT(Metrics(), Contains("load_object_timeout id=" + kAsked + ",user_action_id=ua7"));
  // The worker goes on and writes the rest.
  server_.Release();
  ASSERT_TRUE(AwaitUpdates(2));
}

TEST_F(ObjectLoaderTest, CallersOfOneIdShareOneLoad) {
  server_.ScriptChain("/2/load-object", {Held(LoadPage(kAsked, false))});
  std::future<bool>& first = LoadAsync(kAsked, proto::handlers::LoadObject_Stage_FULLY_LOADED);
  ASSERT_TRUE(server_.AwaitHeld(1));
  // Written out instead of using LoadAsync, because this caller needs a user action id of its own
  // to tell the two apart in the request.
  std::future<bool>& second = calls_.Add([this] {
    proto::handlers::LoadObject_Request request;
    request.set_id(kAsked);
    request.set_user_action_id("other");
    request.set_stage(proto::handlers::LoadObject_Stage_FULLY_LOADED);
    proto::handlers::LoadObject_Response response;
    return Call(proto::handlers::LOAD_OBJECT, request, &response);
  });
  // Three sleepers on the clock: both callers and the one exchange they share. Releasing earlier
  // could let the load end before the second caller had joined it.
  ASSERT_TRUE(clock_.AwaitWaiters(3));
  server_.Release();
  ASSERT_TRUE(Ready(first) && Ready(second));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 1u);
  // The request belongs to the caller that began the load; the id of the one that joined is not
  // sent.
  EXPECT_EQ(sent[0].user_action_id(), "ua7");
}

TEST_F(ObjectLoaderTest, StoppedItRefusesAndSendsNothingUntilStarted) {
  handlers_->StopObjectLoader();
  proto::handlers::LoadObject_Response response;
  // Even the first stage, which otherwise answers without waiting for the server, is refused while
  // the loader is stopped.
  EXPECT_FALSE(Load(kAsked, proto::handlers::LoadObject_Stage_LOAD_STARTED, &response));
  EXPECT_EQ(server_.request_count(), 0u);
  handlers_->StartObjectLoader();
  server_.Script("/2/load-object", LoadPage(kAsked, false));
  EXPECT_TRUE(Load(kAsked, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
}

TEST_F(ObjectLoaderTest, StopEndsEveryWaiterWithLoadsInFlight) {
  server_.Script("/2/load-object", Held(LoadPage(kAsked, false)));
  std::vector<std::future<bool>*> waiters;
  // One id appears twice, so three callers wait on two loads.
  for (const char* tail : {"stop01", "stop02", "stop01"}) {
    waiters.push_back(&LoadAsync(ServerId(proto::id::THREAD, tail), proto::handlers::LoadObject_Stage_FULLY_LOADED));
  }
  ASSERT_TRUE(server_.AwaitHeld(2));
  // Three callers and two exchanges make five sleepers.
  ASSERT_TRUE(clock_.AwaitWaiters(5));
  // The replies are still held, so the sends in flight are ended first; the loader is then stopped
  // without the server having answered.
  api_.StopAcceptingRequests();
  handlers_->StopObjectLoader();
  for (std::future<bool>* waiter : waiters) {
    ASSERT_TRUE(Ready(*waiter));
    EXPECT_FALSE(waiter->get());
  }
  // Letting the replies go after the stop shows that a late one is not written.
  server_.Release();
  EXPECT_TRUE(TakeUpdates().empty());
}

TEST_F(ObjectLoaderTest, StopRacingNewLoadsLeavesNothingBehind) {
  server_.Script("/2/load-object", LoadPage(kAsked, false));
  // Each round starts the loader again after the last round's stop. In the first round Start is
  // called on a loader that is already running.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    handlers_->StartObjectLoader();
    // Each thread counts down once, on its second call, so the stop below comes when all four are
    // in the middle of calling.
    std::latch started(4);
    std::atomic<bool> refused{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; !refused.load(); ++i) {
          proto::handlers::LoadObject_Request request;
          // The threads walk the same four ids from different offsets: thread 1 asks for race01,
          // race02, race03, then race00. Calls may thus begin a load or meet one already there.
          request.set_id(ServerId(proto::id::THREAD, "race0" + std::to_string((t + i) % 4)));
          request.set_stage(proto::handlers::LoadObject_Stage_LOAD_STARTED);
          Changes changes(Changes::LOCAL);
          std::string response;
          // The result is not checked: it depends on whether the call came before or after the
          // stop.
          handlers_->Call(proto::handlers::LOAD_OBJECT, request.SerializeAsString(), &response, &changes, false);
          if (i == 1) started.count_down();
        }
      });
    }
    started.wait();
    handlers_->StopObjectLoader();
    proto::handlers::LoadObject_Response response;
    // Checked while the four callers are still calling, so their calls must not have brought the
    // loader back to life.
    EXPECT_FALSE(Load(kAsked, proto::handlers::LoadObject_Stage_LOAD_STARTED, &response));
    // Has to come before the joins, since the flag is what ends the callers' loops. The joins in
    // turn must come before the round ends, because the threads hold references to its locals.
    refused = true;
    for (std::thread& caller : callers) caller.join();
  }
}

// A page of a load that is not stored (a failed write) ends the load there,
// failed: the page after it would move the checkpoint past it.
TEST_F(ObjectLoaderTest, ALoadStopsAtAPageThatIsNotStored) {
  static constexpr const char* kTails[] = {"page01", "page02", "page03"};
  // The responder runs on the server's threads, so the count it shares with the test is locked.
  std::mutex mutex;
  int served = 0;  // guarded by mutex
  server_.Respond("/2/load-object", [&](const syncer::testing::RecordedRequest&) {
    std::lock_guard<std::mutex> hold(mutex);
    const int n = served++;
    // The second page's write fails; the third's would go in.
    env_.set_fail_log_writes(n == 1);
    // Each page carries a thread of its own, so the store shows which pages were written. The
    // bound keeps the index inside the three tails if more requests come than expected.
    const std::string id = ServerId(proto::id::THREAD, kTails[std::min(n, 2)]);
    proto::api::ObjectResponse reply = Answering(kAsked, false);
    ServerCopy(reply.mutable_syncer_response()->mutable_payloads()->add_threads(), id, id);
    // The pages carry checkpoints 100, 200 and 300, so the stored preference tells the last page
    // that was written.
    reply.mutable_syncer_response()->mutable_payloads()->set_min_updated_usec(100 * (n + 1));
    reply.mutable_syncer_response()->set_more_data(n < 2);
    return Reply(reply);
  });
  proto::handlers::LoadObject_Response response;
  EXPECT_FALSE(Load(kAsked, proto::handlers::LoadObject_Stage_FULLY_LOADED, &response));
  // The page whose write fails is counted as an update too, so two are awaited though only one is
  // stored.
  ASSERT_TRUE(AwaitUpdates(2));
  handlers_->StopObjectLoader();
  env_.set_fail_log_writes(false);
  EXPECT_EQ(CountRequests("/2/load-object"), 2u);
  EXPECT_EQ(Stored<Thread>(ServerId(proto::id::THREAD, "page01")).id(), ServerId(proto::id::THREAD, "page01"));
  // A thread that is not stored reads as an empty message, with an empty id.
  EXPECT_EQ(Stored<Thread>(ServerId(proto::id::THREAD, "page03")).id(), "");
  EXPECT_EQ(Preference("min_updated_usec"), "100");
  EXPECT_THAT(Metrics(), Contains(::testing::StartsWith("load_object_failure ")));
  // The server's threads are done with the test's state before it goes.
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(served, 2);
}

// A server that says more follows on every page of a load: a pass ends at
// the page bound with a log line and the load goes on from the stored
// receipt a minute later, so each simulated minute holds one pass of 100
// pages. Stop ends it while it waits out the minute.
TEST_F(ObjectLoaderTest, PagesWithoutEndTakeOnePassAMinute) {
  std::atomic<int> served{0};
  server_.Respond("/2/load-object", [&](const syncer::testing::RecordedRequest&) {
    const int n = ++served;
    // The count starts at 1 and the ids repeat every ten pages, endl00 to endl09, so the 300 pages
    // write only ten threads.
    const std::string id = ServerId(proto::id::THREAD, "endl0" + std::to_string(n % 10));
    proto::api::ObjectResponse reply = Answering(kAsked, false);
    ServerCopy(reply.mutable_syncer_response()->mutable_payloads()->add_threads(), id, id);
    reply.mutable_syncer_response()->set_more_data(true);
    return Reply(reply);
  });
  LogCapture log;
  const std::string cut = "Load of " + kAsked + ": the server still has more after 100 pages";
  proto::handlers::LoadObject_Response response;
  // This stage is reached with the first page. The last stage never comes here, and its deadline
  // would not pass either, as only the test moves the clock.
  ASSERT_TRUE(Load(kAsked, proto::handlers::LoadObject_Stage_PARTIALLY_LOADED, &response));
  for (int minute = 1; minute <= 2; ++minute) {
    SCOPED_TRACE(minute);
    ASSERT_TRUE(log.AwaitCount(cut, minute));
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // the worker, waiting out the minute
    EXPECT_EQ(CountRequests("/2/load-object"), 100u * minute);
    // The minute is split into 59 s and 1 s to show that no request goes out before it is over.
    // The worker must be asleep on the clock before each step, or its wait would be measured from
    // a later time.
    clock_.Advance(59 * kSecond);
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    EXPECT_EQ(CountRequests("/2/load-object"), 100u * minute);
    clock_.Advance(kSecond);
  }
  // The loop let two minutes pass, so a third pass has run: 3 times 100 requests.
  ASSERT_TRUE(log.AwaitCount(cut, 3));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The pass after the minute starts over from the stored receipt.
  const auto sent = Sent<proto::api::ObjectRequest>("/2/load-object");
  ASSERT_EQ(sent.size(), 300u);
  // Requests 0 to 99 are the first pass, so its last carries 99, and request 100 opens the second
  // pass at 0.
  EXPECT_EQ(sent[99].user_action_sequence(), 99);
  EXPECT_TRUE(sent[100].has_user_action_sequence());
  EXPECT_EQ(sent[100].user_action_sequence(), 0);
  // Measured in real time because the test clock no longer moves: the worker is asleep for a
  // simulated minute, and only a stop that wakes it can return.
  const auto begun = std::chrono::steady_clock::now();
  handlers_->StopObjectLoader();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(CountRequests("/2/load-object"), 300u);
}

}  // namespace
}  // namespace syncer
