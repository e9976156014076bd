// The read-state handlers through Call, over threads and signals stored as
// the server sent them: which threads all-read marks, what each mark
// changes, and the unread lists and counts of the local indexes after each
// write.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::ListedIds;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// In microseconds, like the usec fields it is compared with. The manual clock starts here, so a
// time stamped by a handler can be checked to the microsecond.
constexpr int64_t kNow = 1700000000000000;

// Keeps order and repeats, so ElementsAre checks the sequence in which a handler added its marks,
// not just which fields it marked.
std::vector<int> Marks(const google::protobuf::RepeatedField<int32_t>& dirty) { return {dirty.begin(), dirty.end()}; }

// Serializing leaves the Changes as it was, so a test may ask again after further checks, as the
// all-read test does for the ids and then for the unread flag.
ChangesData Recorded(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data, false);
  return data;
}

// An unread group chat shown in the inbox: three unread messages up to the
// snippet message of sequence 9, seen up to 6.
void UnreadChat(Thread* thread) {
  thread->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  // Without a position the chat counts as hidden from the inbox, which is what the "noinbx" case
  // relies on.
  thread->set_inbox_position(100);
  thread->set_unread_count(3);
  thread->set_seen_message_sequence(6);
  // Must be above the seen sequence for all-read to mark the thread: 9 against 6 qualifies, 9
  // against 9 does not.
  thread->mutable_inbox_record()->mutable_snippet_message()->set_sequence(9);
  // Set so that the test can see all-read clear it; it plays no part in choosing the thread.
  thread->mutable_inbox_record()->set_deprecated_read_state(Thread::UNREAD);
}

// Handlers are reached through Call and their effects read back from the store, the local indexes
// and the Changes passed in. Objects arrive through Apply as server copies without dirty marks, so
// a mark found later comes from the handler under test.
class ReadStateTest : public syncer::testing::HandlersFixture {
 protected:
  void SetUp() override {
    HandlersFixture::SetUp();
    Payload payload;
    // Earlier than the signals of these tests, which are timed kNow - 10, so they are newer than
    // the user's read time.
    ServerCopy(payload.add_users(), kUserId, kUserId)->set_read_signals_usec(kNow - 1000);
    ASSERT_TRUE(Apply(payload));
  }

  bool MarkAll(bool inbox_only, Changes* changes = nullptr) {
    proto::handlers::MarkAllThreadsRead_Request request;
    request.set_inbox_only(inbox_only);
    proto::handlers::MarkAllThreadsRead_Response response;
    return Call(proto::handlers::MARK_ALL_THREADS_READ, request, &response, changes);
  }

  // Signals as the server sent them, unseen and unread since `usec`.
  void StoreSignals(const std::vector<std::string>& ids, int64_t usec) {
    Payload payload;
    for (const std::string& id : ids) {
      Signal* signal = ServerCopy(payload.add_signals(), id, kUserId);
      signal->set_display_usec(usec);
      signal->set_unseen_usec(usec);
      signal->set_unread_usec(usec);
      signal->set_read(false);
    }
    ASSERT_TRUE(Apply(payload));
  }

  // A member, so it is in place before SetUp runs. It moves only when a test advances it, which
  // makes the unread time set by SET_SIGNALS_READ predictable.
  ManualClock clock_{kNow};
};

// Each thread: how it differs from an unread inbox chat, and whether all-read
// marks it with the inbox switch off and on.
TEST_F(ReadStateTest, MarkAllThreadsReadChoosesByUnreadStateAndTheInbox) {
  struct Case {
    // Ends the thread's id, so it has to differ between cases: two equal tails would name one
    // thread.
    const char* tail;
    // Applied on top of UnreadChat. Null leaves the chat as it is, and has to be tested for before
    // the call, since calling an empty std::function throws.
    std::function<void(Thread*)> change;
    bool marked_all;
    bool marked_inbox;
  };
  const std::vector<Case> cases = {
      {"unread", nullptr, true, true},
      {"noinbx", [](Thread* t) { t->clear_inbox_position(); }, true, false},
      {"hidden", [](Thread* t) { t->set_notification_level(proto::users::NotificationLevel::HIDDEN); }, true, false},
      {"delete", [](Thread* t) { t->set_deleted(true); }, true, false},
      {"guest0", [](Thread* t) { t->set_is_guest(true); }, true, false},
      {"noshow", [](Thread* t) { t->mutable_notification_settings()->set_show_in_inbox(false); }, true, false},
      {"seen00", [](Thread* t) { t->set_seen_message_sequence(9); }, false, false},
      {"count0", [](Thread* t) { t->clear_unread_count(); }, false, false},
      {"nosnip", [](Thread* t) { t->mutable_inbox_record()->clear_snippet_message(); }, false, false},
  };
  // The two rounds expect different sets from the same cases: with the switch on just "unread" is
  // marked, with it off also the five threads the inbox does not show.
  for (bool inbox_only : {true, false}) {
    SCOPED_TRACE(inbox_only);
    Payload payload;
    std::vector<std::string> expected;
    std::vector<std::string> left;
    for (const Case& c : cases) {
      const std::string id = ServerId(proto::id::THREAD, c.tail);
      Thread* thread = ServerCopy(payload.add_threads(), id, id, inbox_only ? 1 : 2);
      UnreadChat(thread);
      if (c.change) c.change(thread);
      ((inbox_only ? c.marked_inbox : c.marked_all) ? expected : left).push_back(id);
    }
    ASSERT_TRUE(Apply(payload));
    // Unread and shown: the chats with an unread count, whatever they saw.
    const std::string unread = ServerId(proto::id::THREAD, "unread");
    const std::string seen = ServerId(proto::id::THREAD, "seen00");
    const std::string no_snippet = ServerId(proto::id::THREAD, "nosnip");
    // Of the nine chats five are not shown in the inbox and "count0" has no unread count, which
    // leaves three. "seen00" and "nosnip" are among them although all-read will pass them over.
    ASSERT_EQ(database_->local_indexes()->UnreadChatCount(), 3);
    ASSERT_THAT(ListedIds(database_.get(), "Thread/unread"), UnorderedElementsAre(unread, seen, no_snippet));

    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(MarkAll(inbox_only, &changes));
    // Taking the metrics also empties them, which is why the second call below again finds a
    // single entry.
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("mark_all_threads_read"));
    // Compared without order, because the handler saves threads in the order its scan finds them,
    // not in the order of the cases.
    EXPECT_THAT(Recorded(changes).ids(), UnorderedElementsAreArray(expected));
    for (const std::string& id : expected) {
      SCOPED_TRACE(id);
      const Thread thread = Stored<Thread>(id);
      // The count is cleared rather than set to zero, so the field must be absent.
      EXPECT_FALSE(thread.has_unread_count());
      EXPECT_EQ(thread.seen_message_sequence(), 9);
      EXPECT_TRUE(thread.from_mark_all_as_read());
      EXPECT_FALSE(thread.inbox_record().has_deprecated_read_state());
      // Seen sequence, unread count, then the all-read flag: the order in which the handler adds
      // them.
      EXPECT_THAT(Marks(thread.dirty()), ElementsAre(16, 13, 29));
    }
    // With the inbox switch on, this covers the hidden but unread threads too: they must not be
    // written at all.
    for (const std::string& id : left) {
      SCOPED_TRACE(id);
      EXPECT_THAT(Stored<Thread>(id).dirty(), IsEmpty());
    }
    // The inbox chat is read now: off the unread list and out of the count.
    EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 2);
    // The same in both rounds: the hidden threads marked with the switch off were never on this
    // list, so only "unread" leaves it.
    EXPECT_THAT(ListedIds(database_.get(), "Thread/unread"), UnorderedElementsAre(seen, no_snippet));
    EXPECT_TRUE(Recorded(changes).unread_count_changed());
    EXPECT_THAT(Inconsistencies(), IsEmpty());

    // Nothing more to mark: nothing written, the metric all the same.
    Changes again(Changes::LOCAL);
    // The marked threads have no unread count any more, so the scan finds no candidate and the
    // handler returns true before it takes the edit scope. The metric is recorded ahead of that
    // return.
    ASSERT_TRUE(MarkAll(inbox_only, &again));
    EXPECT_THAT(Recorded(again).ids(), IsEmpty());
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("mark_all_threads_read"));
    // The next round starts from the server's copies again.
    handlers_.reset();
    // The handlers work through the database and so go before it, and the database is closed
    // before its files are wiped.
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
  }
}

TEST_F(ReadStateTest, MarkSignalsAsSeenClearsBothTimesAndSkipsWhatIsNotStored) {
  const std::string first = ServerId(proto::id::SIGNAL, "sig001");
  const std::string second = ServerId(proto::id::SIGNAL, "sig002");
  StoreSignals({first, second}, kNow - 10);
  ASSERT_THAT(ListedIds(database_.get(), kUnreadSignalsList), UnorderedElementsAre(first, second));
  ASSERT_EQ(database_->local_indexes()->SignalsNumUnseen(), 2);

  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(first);
  // A well-formed signal id passes the id check; the read then finds nothing and the handler goes
  // on with the rest.
  request.add_signal_ids(ServerId(proto::id::SIGNAL, "absent"));
  Changes changes(Changes::LOCAL);
  proto::handlers::MarkSignalsAsSeen_Response response;
  ASSERT_TRUE(Call(proto::handlers::MARK_SIGNALS_AS_SEEN, request, &response, &changes));

  const Signal seen = Stored<Signal>(first);
  EXPECT_EQ(seen.unseen_usec(), 0);
  EXPECT_EQ(seen.unread_usec(), 0);
  EXPECT_TRUE(seen.has_read());
  EXPECT_TRUE(seen.read());
  // The order of the handler's marks: unseen time, unread time, read flag. SET_SIGNALS_READ adds
  // its two the other way round, flag first.
  EXPECT_THAT(Marks(seen.dirty()), ElementsAre(11, 23, 22));
  EXPECT_THAT(Stored<Signal>(second).dirty(), IsEmpty());
  EXPECT_THAT(ListedIds(database_.get(), kUnreadSignalsList), ElementsAre(second));
  EXPECT_EQ(database_->local_indexes()->SignalsNumUnseen(), 1);
  const ChangesData recorded = Recorded(changes);
  EXPECT_THAT(recorded.ids(), ElementsAre(first));
  EXPECT_TRUE(recorded.unread_count_changed());

  // Only ids that are not stored: the empty save, true.
  request.clear_signal_ids();
  request.add_signal_ids(ServerId(proto::id::SIGNAL, "absent"));
  // A fresh Changes, since the earlier one already holds the first signal's id.
  Changes none(Changes::LOCAL);
  EXPECT_TRUE(Call(proto::handlers::MARK_SIGNALS_AS_SEEN, request, &response, &none));
  EXPECT_THAT(Recorded(none).ids(), IsEmpty());
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

TEST_F(ReadStateTest, SetSignalsReadMovesSignalsOnAndOffTheUnreadList) {
  const std::string id = ServerId(proto::id::SIGNAL, "sig001");
  StoreSignals({id}, kNow - 10);
  proto::handlers::SetSignalsRead_Request request;
  request.add_signal_ids(id);
  request.set_read(true);
  proto::handlers::SetSignalsRead_Response response;
  ASSERT_TRUE(Call(proto::handlers::SET_SIGNALS_READ, request, &response));
  Signal signal = Stored<Signal>(id);
  EXPECT_TRUE(signal.read());
  EXPECT_EQ(signal.unread_usec(), 0);
  EXPECT_EQ(signal.unseen_usec(), kNow - 10);  // seen is another matter
  EXPECT_THAT(Marks(signal.dirty()), ElementsAre(22, 23));
  EXPECT_THAT(ListedIds(database_.get(), kUnreadSignalsList), IsEmpty());

  // Without field 2: unread, since now.
  clock_.Advance(7);
  // An unset bool reads as false, so leaving the field out asks for unread.
  request.clear_read();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::SET_SIGNALS_READ, request, &response, &changes));
  signal = Stored<Signal>(id);
  // The flag is stored as an explicit false, not cleared.
  EXPECT_TRUE(signal.has_read());
  EXPECT_FALSE(signal.read());
  // The time of this call, not the kNow - 10 the signal first came with: being marked unread
  // starts a new unread time.
  EXPECT_EQ(signal.unread_usec(), kNow + 7);
  // Marks are appended to those already stored and not merged, so the two calls leave the pair
  // twice.
  EXPECT_THAT(Marks(signal.dirty()), ElementsAre(22, 23, 22, 23));
  EXPECT_THAT(ListedIds(database_.get(), kUnreadSignalsList), ElementsAre(id));
  EXPECT_THAT(Recorded(changes).ids(), ElementsAre(id));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

// The ids are checked before anything is read or changed, so the valid signal placed ahead of the
// thread id must stay untouched as well.
TEST_F(ReadStateTest, SignalIdsOfAnotherTypeRefuseTheWholeRequest) {
  const std::string signal = ServerId(proto::id::SIGNAL, "sig001");
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  StoreSignals({signal}, kNow - 10);
  Payload payload;
  // Stored as a real unread thread, so the refusal is due to the id's type and not to a missing
  // object.
  UnreadChat(ServerCopy(payload.add_threads(), thread, thread));
  ASSERT_TRUE(Apply(payload));

  for (bool seen : {true, false}) {
    SCOPED_TRACE(seen);
    // New in each round, so the refusal logged by one handler cannot satisfy the check on the
    // other.
    LogCapture capture;
    Changes changes(Changes::LOCAL);
    bool ok;
    if (seen) {
      proto::handlers::MarkSignalsAsSeen_Request request;
      request.add_signal_ids(signal);
      request.add_signal_ids(thread);
      proto::handlers::MarkSignalsAsSeen_Response response;
      ok = Call(proto::handlers::MARK_SIGNALS_AS_SEEN, request, &response, &changes);
    } else {
      proto::handlers::SetSignalsRead_Request request;
      request.add_signal_ids(signal);
      request.add_signal_ids(thread);
      proto::handlers::SetSignalsRead_Response response;
      ok = Call(proto::handlers::SET_SIGNALS_READ, request, &response, &changes);
    }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(capture.Contains(std::string(seen ? "MARK_SIGNALS_AS_SEEN" : "SET_SIGNALS_READ") + " refused: '" +
                                 thread + "' is no SIGNAL id"));
    EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  }
  // Checked after both requests; a mark left by either would show here.
  EXPECT_THAT(Stored<Signal>(signal).dirty(), IsEmpty());
  EXPECT_EQ(Stored<Thread>(thread).unread_count(), 3);
}

}  // namespace
}  // namespace syncer
