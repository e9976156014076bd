#include "syncer/app/loops/backlog_loop.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "testing/loop_fixture.h"

namespace syncer {
namespace {

using syncer::testing::Answer;

constexpr char kPath[] = "/2/backlog";

proto::api::SyncerResponse Answered(std::optional<int> next_backlog_ms, std::optional<int64_t> position = {}) {
  proto::api::SyncerResponse response;
  Payload* payload = response.mutable_payloads();
  if (next_backlog_ms) payload->set_next_backlog_ms(*next_backlog_ms);
  if (position) payload->set_backlog_updated_usec(*position);
  return response;
}

class BacklogLoopTest : public testing::LoopFixture {
 protected:
  BacklogLoop loop_{&api_, database_.get(), &host_};
};

TEST_F(BacklogLoopTest, TheBacklogPositionGoesOutAndEveryAppliedAnswerMovesIt) {
  proto::api::SyncerResponse first = Answered(5000, 1234);
  Thread* thread = first.mutable_payloads()->add_threads();
  thread->set_id("abcAAAthr01");
  thread->set_root_id("abcAAAthr01");
  thread->set_sequence(1);
  thread->set_title("from the backlog");
  server_.ScriptChain(kPath, {Reply(first), {500, "down"}, Reply(Answered(5000))});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 5));
  EXPECT_EQ(Stored<Thread>("abcAAAthr01").title(), "from the backlog");
  ASSERT_EQ(host_.applied().size(), 1u);
  EXPECT_EQ(host_.applied()[0].data.data().threads(0).title(), "from the backlog");

  // A failed call leaves the position where it was.
  ASSERT_TRUE(RunPassAt(&loop_, 5, 65));
  EXPECT_EQ(Preference("backlog_updated_usec"), "1234");
  ASSERT_TRUE(RunPassAt(&loop_, 65, 70));

  const std::vector<proto::api::BacklogRequest> sent = Sent<proto::api::BacklogRequest>(kPath);
  ASSERT_EQ(sent.size(), 3u);
  // A fresh database has no position to send.
  EXPECT_FALSE(sent[0].has_backlog_updated_usec());
  EXPECT_TRUE(sent[0].use_element_index());
  EXPECT_FALSE(sent[0].has_listen_cursor());
  EXPECT_FALSE(sent[0].has_object_id());
  EXPECT_EQ(sent[1].backlog_updated_usec(), 1234);
  EXPECT_EQ(sent[2].backlog_updated_usec(), 1234);
  EXPECT_TRUE(sent[2].use_element_index());
}

// The wait is the answer's next_backlog_ms in whole seconds, held at the
// floor of a server's delay: no answer makes the loop call again at once.
TEST_F(BacklogLoopTest, TheNextCallComesWhenTheServerAsksButNeverAtOnce) {
  struct Case {
    const char* name;
    Answer answer;
    double wait;
  };
  const std::vector<Case> cases = {
      {"no time named", Reply(Answered(std::nullopt)), 60},
      {"5,000 ms", Reply(Answered(5000)), 5},
      {"1,999 ms, the remainder dropped", Reply(Answered(1999)), 1},
      {"999 ms", Reply(Answered(999)), 1},
      {"0 ms", Reply(Answered(0)), 1},
      {"-5,000 ms", Reply(Answered(-5000)), 1},
      {"a failed call", {503, "busy"}, 60},
  };
  server_.Script(kPath, Reply(Answered(1000000)));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 1000));
  double now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script(kPath, c.answer);
    // Short of the floor, so that the pass due then does not start first.
    now += 0.5;
    clock_.Set(kStart + static_cast<int64_t>(now * kSecond));
    ASSERT_TRUE(loop_.ScheduleNow());
    ASSERT_TRUE(AwaitAsleepAt(&loop_, now + c.wait));
  }
}

}  // namespace
}  // namespace syncer
