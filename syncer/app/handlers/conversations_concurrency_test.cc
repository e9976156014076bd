// Conversation handlers called on one thread from several threads at once,
// as the host's pool runs them: every edit lands, and the messaging presence
// read beside the sends stays whole. Run under ThreadSanitizer too.
#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "testing/conversation_fixture.h"

namespace syncer {
namespace {

using syncer::testing::ServerId;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The tests race handler calls against each other on one stored group chat. A std::barrier lines
// the workers up with the test's own thread, each call goes through CallFromPool, and failed calls
// are counted in an atomic instead of ending a loop early. What the calls left is then read back
// from the store: the field values, and the thread's dirty list, where a lost edit shows as a
// missing mark. SetUp stores the user, the chat and the user's membership before any worker
// starts.
class ConversationsConcurrencyTest : public syncer::testing::ConversationFixture {
 protected:
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");

  void SetUp() override {
    ConversationFixture::SetUp();
    Payload payload;
    StoreSelf(&payload);
    Thread* thread = AddThread(&payload, thread_);
    thread->set_inbox_position(1);
    thread->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    AddMember(&payload, ServerId(proto::id::THREAD_MEMBER, "memslf"), thread_, kUserId);
    // A fatal failure here makes gtest skip the test body, so no worker is started over a store
    // without the chat.
    ASSERT_TRUE(Apply(payload));
  }
};

TEST_F(ConversationsConcurrencyTest, TwoSettingsOfOneThreadMadeAtOnceAreBothStored) {
  constexpr int kRounds = 100;
  // Each side arrives twice a round: once to start the calls together, once when its calls have
  // returned. Between the second arrival and the next round's first, the other thread can only
  // build its request, so the checks of round 3 read "title 3" and never "title 4".
  std::barrier start(2);
  std::atomic<int> failures{0};
  std::thread titles([&] {
    for (int i = 0; i < kRounds; ++i) {
      proto::handlers::UpdateThread_Request request;
      request.set_thread_id(thread_);
      request.set_title("title " + std::to_string(i));
      start.arrive_and_wait();
      // A failed call is counted and the round goes on: leaving the loop would leave the other
      // side waiting at the barrier for good.
      if (!CallFromPool(proto::handlers::UPDATE_THREAD, request)) ++failures;
      start.arrive_and_wait();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread_);
    request.mutable_avatar()->set_icon("icon " + std::to_string(i));
    proto::handlers::UpdateThread_Request level;
    level.set_thread_id(thread_);
    // The level runs through 0 to 4, so it differs from the round before: in round 7 it is 2, and
    // a lost write would show round 6's 1.
    level.set_notification_level(proto::users::NotificationLevel::Level(i % 5));
    start.arrive_and_wait();
    if (!CallFromPool(proto::handlers::UPDATE_THREAD, request)) ++failures;
    if (!CallFromPool(proto::handlers::UPDATE_THREAD, level)) ++failures;
    start.arrive_and_wait();
    // Both calls of the round are in the thread, whichever ran first.
    const Thread thread = Stored<Thread>(thread_);
    // EXPECT, not ASSERT: a return from here would destroy `titles` while it is still joinable,
    // which ends the process.
    EXPECT_EQ(thread.title(), "title " + std::to_string(i));
    EXPECT_EQ(thread.avatar().icon(), "icon " + std::to_string(i));
    EXPECT_EQ(thread.notification_level(), i % 5);
  }
  titles.join();
  EXPECT_EQ(failures.load(), 0);
  // And every dirty mark of every call: title 6, avatar 95 and level 12.
  const Thread thread = Stored<Thread>(thread_);
  // The list holds a field number once for each call that marked it, so a multiset counts them
  // where a set would fold 100 title marks into one. The count also catches a mark lost in a round
  // whose values came out right.
  std::multiset<int> marks(thread.dirty().begin(), thread.dirty().end());
  EXPECT_EQ(marks.count(Thread::kTitleFieldNumber), static_cast<size_t>(kRounds));
  EXPECT_EQ(marks.count(Thread::kAvatarFieldNumber), static_cast<size_t>(kRounds));
  EXPECT_EQ(marks.count(Thread::kNotificationLevelFieldNumber), static_cast<size_t>(kRounds));
}

TEST_F(ConversationsConcurrencyTest, SendsFromTwoThreadsAllLandBesideThePresenceQueries) {
  constexpr int kSends = 50;
  std::barrier start(3);
  std::atomic<int> failures{0};
  // Each sender appends to its own vector, and both are read after the joins, so they need no
  // lock.
  std::vector<std::string> sent[2];
  auto sender = [&](int who) {
    start.arrive_and_wait();
    for (int i = 0; i < kSends; ++i) {
      proto::handlers::SendMessage_Request request;
      request.mutable_message()->set_thread_id(thread_);
      request.mutable_message()->set_text("from " + std::to_string(who) + " #" + std::to_string(i));
      std::string response;
      if (!CallFromPool(proto::handlers::SEND_MESSAGE, request, &response)) {
        ++failures;
        continue;
      }
      proto::handlers::SendMessage_Response parsed;
      if (!parsed.ParseFromString(response)) ++failures;
      sent[who].push_back(parsed.message_id());
    }
  };
  std::thread first(sender, 0);
  std::thread second(sender, 1);
  std::vector<std::string> presence;
  start.arrive_and_wait();
  for (int i = 0; i < kSends; ++i) {
    proto::handlers::GetMessagingPresence_Request request;
    request.set_thread_id(ServerId(proto::id::THREAD, "other1"));
    request.set_refresh(true);
    std::string response;
    if (!CallFromPool(proto::handlers::GET_MESSAGING_PRESENCE, request, &response)) ++failures;
    proto::handlers::GetMessagingPresence_Response parsed;
    parsed.ParseFromString(response);
    presence.push_back(parsed.messaging());
  }
  first.join();
  second.join();

  EXPECT_EQ(failures.load(), 0);
  // Each answer is the empty list or the one thread's whole item.
  for (const std::string& messaging : presence) {
    if (!messaging.empty()) EXPECT_EQ(messaging, thread_ + "-0");
  }
  std::set<std::string> expected(sent[0].begin(), sent[0].end());
  expected.insert(sent[1].begin(), sent[1].end());
  // Were one id handed to both senders, the set would hold fewer than 100.
  ASSERT_THAT(expected, SizeIs(2 * kSends));
  const std::vector<std::string> listed = Listed("Message/" + thread_);
  // Compared as sets, since the order of the sends depends on how the two senders interleaved.
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
  // Every send marked the thread, none of the marks lost.
  const Thread thread = Stored<Thread>(thread_);
  std::multiset<int> marks(thread.dirty().begin(), thread.dirty().end());
  EXPECT_EQ(marks.count(Thread::kSendingMessagesFieldNumber), static_cast<size_t>(2 * kSends));
  // Which send ran last is not fixed, so the snippet may be any one of the sent messages.
  EXPECT_THAT(expected, Contains(thread.inbox_record().snippet_message().id()));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

}  // namespace
}  // namespace syncer
