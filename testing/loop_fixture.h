// The fixture of the sync loops' tests: an account's database in a folder of
// its own (DatabaseFixture), the test clock, the loopback server, a recording
// host and the real API client pointed at the server (its CDN too). A test
// builds its loop on these, drives time with the clock and knows where the
// loop thread is through LoopPeer; nothing sleeps.
//
// The database is open once the fixture is built, so a test fixture may
// declare its loops as members; members go in reverse, so such a loop goes
// before the client, the server and the database it uses.
#ifndef TESTING_LOOP_FIXTURE_H_
#define TESTING_LOOP_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "syncer/app/loops/loop.h"
#include "testing/database_fixture.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/recording_delegate.h"
#include "testing/test_server.h"

namespace syncer::testing {

class LoopFixture : public DatabaseFixture {
 public:
  static constexpr int64_t kStart = 1700000000000000;
  static constexpr int64_t kSecond = 1000000;
  static constexpr char kToken[] = "t0ken";

  // A reply of 200 carrying `message`.
  template <typename Message>
  static Answer Reply(const Message& message) {
    return {200, message.SerializeAsString()};
  }

  // The bodies of the requests made to `path`, parsed, in order.
  template <typename Message>
  std::vector<Message> Sent(const std::string& path) {
    std::vector<Message> sent;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.path != path) continue;
      sent.emplace_back();
      EXPECT_TRUE(sent.back().ParseFromString(request.body)) << path;
    }
    return sent;
  }
  size_t CountRequests(const std::string& path) {
    size_t count = 0;
    for (const RecordedRequest& request : server_.requests()) count += request.path == path;
    return count;
  }

  // Until the loop sleeps with its next pass `seconds` after kStart (0: none
  // stored).
  ::testing::AssertionResult AwaitAsleepAt(Loop* loop, double seconds) {
    const int64_t at = seconds == 0 ? 0 : kStart + static_cast<int64_t>(seconds * kSecond);
    if (LoopPeer::AwaitAsleepUntil(loop, at)) return ::testing::AssertionSuccess();
    const int64_t stored = LoopPeer::ScheduledTime(loop);
    return ::testing::AssertionFailure() << loop->Name() << " sleeps with its next pass "
                                         << (stored == 0 ? std::string("unset")
                                                         : std::to_string(double(stored - kStart) / kSecond) + " s")
                                         << ", not at " << seconds << " s";
  }
  // Sets the clock to `at` seconds after kStart, which runs the pass due
  // then, and waits until the loop sleeps again with its next pass at `next`
  // (0: none).
  ::testing::AssertionResult RunPassAt(Loop* loop, double at, double next) {
    clock_.Set(kStart + static_cast<int64_t>(at * kSecond));
    return AwaitAsleepAt(loop, next);
  }
  // Starts the loop and runs its first pass at once, as the application does.
  void StartNow(Loop* loop) {
    loop->Start();
    ASSERT_TRUE(loop->ScheduleNow());
  }

 protected:
  // Once per process, before the first call.
  static void DescribeDevice() {
    static const bool described = [] {
      DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
      return true;
    }();
    (void)described;
  }

  // The database opens here rather than in SetUp, so that the loops a test
  // fixture declares as members are built on the open one.
  LoopFixture() {
    DescribeDevice();
    opened_ = Open();
  }
  void SetUp() override { ASSERT_TRUE(opened_) << "the database did not open"; }

  bool opened_ = false;

  ManualClock clock_{kStart};
  TestServer server_;
  RecordingDelegate host_;
  WindowsAPI api_{&host_, server_.base_url(), kToken, server_.base_url(), "engine/1.0", kUserId};
};

}  // namespace syncer::testing

#endif  // TESTING_LOOP_FIXTURE_H_
