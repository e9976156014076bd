#include "syncer/app/loops/metrics_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer/app/delegate.h"
#include "syncer/app/metrics.h"
#include "syncer/core/runtime/log.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/test_server.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::ManualClock;
using syncer::testing::RecordedRequest;
using syncer::testing::TestServer;
using ::testing::ElementsAre;

constexpr int64_t kStart = 1700000000000000;
constexpr int64_t kSecond = 1000000;
constexpr char kPath[] = "/2/metrics";

class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override { DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro"); }
};
const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new DescribedDevice);

// A host that overrides only the two operations it must: the other three
// have no effect.
class SignOutDelegate : public Delegate {
 public:
  void ApplyChanges(Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sign_outs_.push_back(user_id);
  }
  std::vector<std::string> sign_outs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return sign_outs_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> sign_outs_;  // guarded by mutex_
};
static_assert(std::is_abstract_v<Delegate>);
static_assert(!std::is_abstract_v<SignOutDelegate>);

// Holds the thread that logs a line containing `fragment`, once armed, until
// the test opens it. Channels stay registered for the process's life, so one
// gate serves the whole binary. The log's lock is held while the thread
// waits here: nothing may log until the gate opens.
class LogGate : public Log::Channel {
 public:
  static LogGate* Get() {
    static LogGate* const gate = [] {
      auto channel = std::make_shared<LogGate>();
      Log::instance().AddChannel(channel);
      return channel.get();
    }();
    return gate;
  }

  void Arm(const std::string& fragment) {
    std::lock_guard<std::mutex> hold(mutex_);
    fragment_ = fragment;
    arrived_ = false;
    open_ = false;
  }
  bool AwaitArrival() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return arrived_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
      fragment_.clear();
    }
    changed_.notify_all();
  }

  void AddMessage(const LogMessage& record) override {
    std::unique_lock<std::mutex> hold(mutex_);
    if (fragment_.empty() || record.message().find(fragment_) == std::string::npos) return;
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string fragment_;  // guarded by mutex_; empty: disarmed
  bool arrived_ = false;  // guarded by mutex_
  bool open_ = false;     // guarded by mutex_
};

std::vector<proto::api::RecordMetricsRequest> Batches(const std::vector<RecordedRequest>& requests) {
  std::vector<proto::api::RecordMetricsRequest> batches;
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, kPath);
    batches.emplace_back();
    EXPECT_TRUE(batches.back().ParseFromString(request.body));
  }
  return batches;
}

// The metrics' names and stamps, relative to kStart.
std::vector<std::pair<std::string, int64_t>> Entries(const proto::api::RecordMetricsRequest& batch) {
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const proto::metrics::Metric& metric : batch.metrics()) {
    entries.emplace_back(metric.name(), metric.client_usec() - kStart);
  }
  return entries;
}

Answer Ok() { return {200, proto::api::GenericResponse().SerializeAsString()}; }

class MetricsLoopTest : public ::testing::Test {
 protected:
  // Starts the loop and runs its first pass, as the application does.
  void StartAndRunAtOnce(Loop* loop) {
    loop->Start();
    ASSERT_TRUE(loop->ScheduleNow());
  }

  // Sets the clock to `at` seconds after kStart and waits until the loop
  // sleeps again, its next pass due at `next` seconds after kStart.
  ::testing::AssertionResult RunPassAt(int64_t at, int64_t next) {
    clock_.Set(kStart + at * kSecond);
    if (!LoopPeer::AwaitAsleepUntil(&loop_, kStart + next * kSecond)) {
      return ::testing::AssertionFailure()
             << "the loop's next pass is at " << LoopPeer::ScheduledTime(&loop_) - kStart << " us";
    }
    return ::testing::AssertionSuccess();
  }

  // Destroyed in reverse: the loop stops before what it uses goes.
  ManualClock clock_{kStart};
  TestServer server_;
  SignOutDelegate delegate_;
  WindowsAPI api_{&delegate_, server_.base_url(), "t0ken", server_.base_url(), "engine/1.0", "user-1"};
  Metrics metrics_;
  MetricsLoop loop_{&api_, &metrics_};
};

TEST_F(MetricsLoopTest, SendsWhatQueuedUpInOneBatchEveryTenSeconds) {
  server_.Script(kPath, Ok());
  StartAndRunAtOnce(&loop_);
  // The first pass found nothing: no call, and a look again in 10 seconds.
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop_, kStart + 10 * kSecond));
  EXPECT_EQ(server_.request_count(), 0u);

  metrics_.Record("opened", {{"kind", "document"}});
  clock_.Advance(3 * kSecond);
  metrics_.Record("closed");
  proto::metrics::ClientperfMetric perf;
  perf.set_active_object_id("A9Bcdefghij");
  perf.set_time(12.5);
  metrics_.AddClientperfMetric(perf);
  ASSERT_TRUE(RunPassAt(10, 20));

  std::vector<proto::api::RecordMetricsRequest> batches = Batches(server_.requests());
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_THAT(Entries(batches[0]), ElementsAre(std::pair<std::string, int64_t>("opened", 0),
                                               std::pair<std::string, int64_t>("closed", 3 * kSecond)));
  ASSERT_EQ(batches[0].metrics(0).arguments_size(), 1);
  EXPECT_EQ(batches[0].metrics(0).arguments(0).value(), "document");
  ASSERT_EQ(batches[0].clientperf_metrics_size(), 1);
  EXPECT_EQ(batches[0].clientperf_metrics(0).SerializeAsString(), perf.SerializeAsString());
  // The client filled in the device description.
  EXPECT_EQ(batches[0].device_version().version(), "9.8.7");
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer t0ken");

  // A batch sent leaves nothing behind; the next pass makes no call.
  ASSERT_TRUE(RunPassAt(20, 30));
  EXPECT_EQ(server_.request_count(), 1u);

  metrics_.Record("later");
  ASSERT_TRUE(RunPassAt(30, 40));
  batches = Batches(server_.requests());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(Entries(batches[1]), ElementsAre(std::pair<std::string, int64_t>("later", 20 * kSecond)));
  EXPECT_TRUE(delegate_.sign_outs().empty());
}

TEST_F(MetricsLoopTest, AFailedBatchIsKeptBehindNewEntriesAndRetriedEveryTwentySeconds) {
  // The first send is held open while another metric comes in.
  Answer failing{500, "overloaded"};
  Answer held = failing;
  held.hang = true;
  server_.Script(kPath, held);
  metrics_.Record("first");
  metrics_.Record("second");
  StartAndRunAtOnce(&loop_);
  ASSERT_TRUE(server_.AwaitRequests(1));
  clock_.Advance(1 * kSecond);
  metrics_.Record("meanwhile");
  clock_.Advance(1 * kSecond);
  server_.Script(kPath, failing);
  server_.Release();
  // Put back at 2 s, the retry 20 seconds later.
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop_, kStart + 22 * kSecond));

  ASSERT_TRUE(RunPassAt(22, 42));
  ASSERT_TRUE(RunPassAt(42, 62));
  server_.Script(kPath, Ok());
  ASSERT_TRUE(RunPassAt(62, 72));
  ASSERT_TRUE(RunPassAt(72, 82));

  using Entry = std::pair<std::string, int64_t>;
  const std::vector<proto::api::RecordMetricsRequest> batches = Batches(server_.requests());
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_THAT(Entries(batches[0]), ElementsAre(Entry("first", 0), Entry("second", 0)));
  // Each failure put every entry back, stamped when it was put back.
  EXPECT_THAT(Entries(batches[1]),
              ElementsAre(Entry("meanwhile", 1 * kSecond), Entry("first", 2 * kSecond), Entry("second", 2 * kSecond)));
  EXPECT_THAT(Entries(batches[2]), ElementsAre(Entry("meanwhile", 22 * kSecond), Entry("first", 22 * kSecond),
                                               Entry("second", 22 * kSecond)));
  EXPECT_THAT(Entries(batches[3]), ElementsAre(Entry("meanwhile", 42 * kSecond), Entry("first", 42 * kSecond),
                                               Entry("second", 42 * kSecond)));
  // Sent at last, so the pass at 72 s had nothing to send.
  proto::api::RecordMetricsRequest left;
  EXPECT_FALSE(metrics_.TakePending(&left));
}

TEST_F(MetricsLoopTest, ARefusedTokenAsksTheHostToSignOutAndKeepsTheBatch) {
  server_.Script(kPath, Answer::InvalidToken());
  metrics_.Record("first");
  StartAndRunAtOnce(&loop_);
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop_, kStart + 20 * kSecond));
  EXPECT_THAT(delegate_.sign_outs(), ElementsAre("user-1"));
  loop_.Stop();
  proto::api::RecordMetricsRequest left;
  ASSERT_TRUE(metrics_.TakePending(&left));
  EXPECT_THAT(Entries(left), ElementsAre(std::pair<std::string, int64_t>("first", 0)));
}

// As the application stops updating: the shared client's calls are cancelled,
// then the loop is stopped. The cut batch is kept and goes out when the loop
// is started and woken again.
TEST_F(MetricsLoopTest, ABatchCutByAStopIsKeptAndSentAfterTheNextStart) {
  Answer held = Ok();
  held.hang = true;
  server_.Script(kPath, held);
  metrics_.Record("first");
  StartAndRunAtOnce(&loop_);
  ASSERT_TRUE(server_.AwaitRequests(1));
  api_.StopAcceptingRequests();
  loop_.Stop();
  api_.ResumeAcceptingRequests();
  server_.Script(kPath, Ok());
  server_.Release();

  clock_.Advance(5 * kSecond);
  StartAndRunAtOnce(&loop_);
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop_, kStart + 15 * kSecond));
  const std::vector<proto::api::RecordMetricsRequest> batches = Batches(server_.requests());
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(Entries(batches[1]), ElementsAre(std::pair<std::string, int64_t>("first", 0)));
}

// A stop that comes after the pass took the queue and before it sent puts the
// batch back unsent and schedules nothing. The pass is held between the two by
// the drop line its taking logs.
TEST_F(MetricsLoopTest, AStopBetweenTakingAndSendingPutsTheBatchBackUnsent) {
  server_.Script(kPath, Ok());
  Metrics metrics(1);
  MetricsLoop loop(&api_, &metrics);
  metrics.Record("dropped");
  metrics.Record("kept");
  LogGate::Get()->Arm("METRICS Dropped 1 metrics");
  StartAndRunAtOnce(&loop);
  ASSERT_TRUE(LogGate::Get()->AwaitArrival());
  std::thread stopper([&] { loop.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop));
  LogGate::Get()->Open();
  stopper.join();

  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);
  proto::api::RecordMetricsRequest left;
  ASSERT_TRUE(metrics.TakePending(&left));
  EXPECT_THAT(Entries(left), ElementsAre(std::pair<std::string, int64_t>("kept", 0)));
}

}  // namespace
}  // namespace syncer
