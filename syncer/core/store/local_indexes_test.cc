/*
 * Checks the in-memory lists, counters and maps of LocalIndexes, along with the free functions
 * that judge whether a chat is unread. The first tests call it directly with hand-built messages;
 * the next group puts objects in a store and then asks for a rebuild; the last fills everything
 * from a database as at start-up and follows with a write. Results are read back through the
 * cached id lists, the getters and the Changes record, which shows which lists were marked for
 * reload. Many tests build up state step by step on one LocalIndexes, so their steps and table
 * rows depend on the order in which they run.
 */
#include "syncer/core/store/local_indexes.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/storage_fixture.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Server-form ids: the type letter at index 4 after an 'A' at index 3.
const std::string kUserId = "abcAEuser01";
const std::string kOtherUserId = "abcAEuser02";
const std::string kCompanyId = "abcAccomp01";

LocalIndexes::IdList Ids(std::initializer_list<const char*> ids) {
  return LocalIndexes::IdList(ids.begin(), ids.end());
}

std::shared_ptr<const LocalIndexes::IdList> Shared(LocalIndexes::IdList ids) {
  return std::make_shared<const LocalIndexes::IdList>(std::move(ids));
}

// The sequence is 1 for each signal built here, so the tests tell signals apart by id and by the
// three times. The display time orders the unread list, while the other two are compared with the
// seen and the read time.
Signal MakeSignal(const std::string& id, int64_t display_usec, int64_t unseen_usec, int64_t unread_usec) {
  Signal signal;
  signal.set_id(id);
  signal.set_sequence(1);
  signal.set_display_usec(display_usec);
  signal.set_unseen_usec(unseen_usec);
  signal.set_unread_usec(unread_usec);
  return signal;
}

Payload SignalPayload(std::initializer_list<Signal> signals) {
  Payload payload;
  for (const Signal& signal : signals) *payload.add_signals() = signal;
  return payload;
}

// Reads the record through its serialized form. An index that is absent and one that is listed as
// changed in place both give false, so a false answer does not prove that the record leaves the
// index out.
bool MarkedForReload(const Changes& changes, const std::string& name) {
  ChangesData data;
  changes.Serialize(&data, false);
  for (const auto& index : data.indexes()) {
    if (index.index_id() == name) return !index.in_place();
  }
  return false;
}

// The list starts with a marker that a failed lookup leaves in place. A list that was never stored
// therefore reads as "not cached", and IsEmpty on the result proves that an empty list really is
// stored.
LocalIndexes::IdList Cached(LocalIndexes* local_indexes, const std::string& name) {
  LocalIndexes::IdList ids = {"not cached"};
  local_indexes->GetIndexIds(name, &ids);
  return ids;
}

// GoogleTest builds a new fixture for each test, so each starts with nothing cached, both times at
// 0 and no store behind the indexes.
class LocalIndexesTest : public ::testing::Test {
 protected:
  LocalIndexes local_indexes_{kUserId, proto::rollouts::RolloutState()};
};

// ---- Cached lists

TEST_F(LocalIndexesTest, SetIndexMarksOnlyAChangedList) {
  // A failed lookup must leave the output list as it was; Cached relies on exactly this.
  LocalIndexes::IdList ids = {"untouched"};
  EXPECT_FALSE(local_indexes_.GetIndexIds("Contact/site", &ids));
  EXPECT_THAT(ids, ElementsAre("untouched"));

  // The rows run in order against the same index, and each is compared with the list the row
  // before left behind. The step from "b" to the empty list is a change, the empty list after it
  // is not. Moving a row changes what its neighbours must expect.
  struct Case {
    LocalIndexes::IdList list;
    bool marked;
  } cases[] = {
      {Ids({"a", "b"}), true},   // nothing cached yet
      {Ids({"a", "b"}), false},  // the same ids in the same order
      {Ids({"b", "a"}), true},   // the same ids in another order
      {Ids({"b"}), true},       {Ids({}), true}, {Ids({}), false},
  };
  for (const Case& c : cases) {
    // A new record for each row, so that a mark left by an earlier row cannot be taken for one of
    // this row.
    Changes changes(Changes::LOCAL);
    local_indexes_.SetIndex("Contact/site", &changes, Shared(c.list));
    EXPECT_EQ(MarkedForReload(changes, "Contact/site"), c.marked) << ::testing::PrintToString(c.list);
    EXPECT_EQ(Cached(&local_indexes_, "Contact/site"), c.list);
  }
  // Without a change record the list is still stored.
  local_indexes_.SetIndex("Contact/site", nullptr, Shared(Ids({"z"})));
  EXPECT_THAT(Cached(&local_indexes_, "Contact/site"), ElementsAre("z"));
}

TEST_F(LocalIndexesTest, ListEntriesAnswersOnlyForUnreadSignals) {
  local_indexes_.SetIndex("Contact/site", nullptr, Shared(Ids({"a"})));
  // The entry already in the vector shows both outcomes: the two refused calls leave it there, and
  // the later successful call replaces it instead of appending to it.
  std::vector<std::pair<std::string, std::string>> entries = {{"x", "y"}};
  EXPECT_FALSE(local_indexes_.ListEntries("Contact/site", &entries));
  EXPECT_FALSE(local_indexes_.ListEntries("Signal/all", &entries));
  EXPECT_THAT(entries, ElementsAre(std::pair<std::string, std::string>("x", "y")));

  // Both unread times (10) lie after the read time (5), so both signals are listed. The order is
  // by display time with the latest first: s2 at 300 comes before s1 at 100, although s1 is given
  // first. The second half of each entry is the key encoded from that display time.
  local_indexes_.LoadUnreadSignals(SignalPayload({MakeSignal("s1", 100, 0, 10), MakeSignal("s2", 300, 0, 10)}), 5);
  ASSERT_TRUE(local_indexes_.ListEntries("Signal/unread", &entries));
  EXPECT_THAT(entries, ElementsAre(std::pair<std::string, std::string>("s2", EncodeUint64Key(300, true)),
                                   std::pair<std::string, std::string>("s1", EncodeUint64Key(100, true))));
}

// ---- Signals

TEST_F(LocalIndexesTest, UnseenSignalsFollowTheSeenTimeAndTheBadges) {
  // The unseen time 200 would make this signal count, but its badge time 50 is judged against the
  // seen time as well. With the seen time at 150 the badge is older, so the signal stays out of
  // the count.
  Signal badged = MakeSignal("s-badged", 1, 200, 0);
  badged.set_badge_usec(50);
  // A seen time of -1 leaves the stored one at its initial 0. The unseen times 100 and 200 lie
  // after it and count; 0 does not, because the comparison is strict.
  local_indexes_.UpdateUnseenSignals(
      SignalPayload({MakeSignal("s-old", 1, 100, 0), MakeSignal("s-new", 1, 200, 0), MakeSignal("s-zero", 1, 0, 0)}),
      -1);
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 2);  // s-zero lies at the seen time 0
  EXPECT_EQ(local_indexes_.MaxUnseenSignalUsec(), 200);

  // Seeing up to 150 forgets s-old; a later badged signal counts once seen.
  local_indexes_.UpdateUnseenSignals(SignalPayload({badged}), 150);
  EXPECT_EQ(local_indexes_.SeenSignalsUsec(), 150);
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 1);  // s-new; s-badged was badged before the seen time

  // Deleting a badged signal leaves the count; deleting an unbadged one drops it.
  badged.set_deleted(true);
  local_indexes_.UpdateUnseenSignals(SignalPayload({badged}), -1);
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 1);
  // A deletion is matched by id. The times are the same as before, so the deleted flag alone takes
  // s-new out of the count.
  Signal gone = MakeSignal("s-new", 1, 200, 0);
  gone.set_deleted(true);
  local_indexes_.UpdateUnseenSignals(SignalPayload({gone}), 0);
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 0);
  EXPECT_EQ(local_indexes_.SeenSignalsUsec(), 150);  // 0 gives no seen time
  // The maximum does not fall back when the last unseen signal goes: it stays at 200 with a count
  // of 0.
  EXPECT_EQ(local_indexes_.MaxUnseenSignalUsec(), 200);
}

TEST_F(LocalIndexesTest, UnreadSignalsAreThoseAfterTheReadTime) {
  // The boundary is strict here too: an unread time of 1000 equals the read time and counts as
  // read, 1001 is the first that counts as unread.
  local_indexes_.LoadUnreadSignals(SignalPayload({MakeSignal("s-at", 10, 0, 1000), MakeSignal("s-after", 20, 0, 1001)}),
                                   1000);
  EXPECT_EQ(local_indexes_.ReadSignalsUsec(), 1000);
  EXPECT_THAT(Cached(&local_indexes_, "Signal/unread"), ElementsAre("s-after"));

  // The rows build on each other, starting from the list with s-after alone. s-late is put first
  // because its display time 30 is later than 20. A mark is expected just when the ids in the list
  // change, so an update of a listed signal or of one already read must leave the record without
  // one.
  struct Case {
    const char* name;
    Signal signal;
    bool marked;
    LocalIndexes::IdList after;
  } cases[] = {
      {"a new unread signal", MakeSignal("s-late", 30, 0, 2000), true, Ids({"s-late", "s-after"})},
      // Its display time moved, but a listed signal keeps its place.
      {"listed again", MakeSignal("s-after", 99, 0, 2000), false, Ids({"s-late", "s-after"})},
      {"read by now", MakeSignal("s-late", 30, 0, 1000), true, Ids({"s-after"})},
      {"unknown and read", MakeSignal("s-other", 30, 0, 5), false, Ids({"s-after"})},
  };
  for (const Case& c : cases) {
    Changes changes(Changes::NETWORK);
    local_indexes_.UpdateUnreadSignal(c.signal, 1000, &changes);
    EXPECT_EQ(MarkedForReload(changes, "Signal/unread"), c.marked) << c.name;
    EXPECT_EQ(Cached(&local_indexes_, "Signal/unread"), c.after) << c.name;
  }

  // The unread time 1001 is still after the read time 1000, so the signal leaves the list because
  // it is deleted and for no other reason.
  Signal deleted = MakeSignal("s-after", 20, 0, 1001);
  deleted.set_deleted(true);
  Changes changes(Changes::NETWORK);
  local_indexes_.UpdateUnreadSignal(deleted, 1000, &changes);
  EXPECT_TRUE(MarkedForReload(changes, "Signal/unread"));
  EXPECT_THAT(Cached(&local_indexes_, "Signal/unread"), IsEmpty());
}

TEST_F(LocalIndexesTest, AGrowingReadTimeEmptiesTheUnreadSignals) {
  local_indexes_.LoadUnreadSignals(SignalPayload({MakeSignal("s1", 1, 0, 50), MakeSignal("s2", 2, 0, 60)}), 10);
  Changes changes(Changes::NETWORK);
  // The new read time 100 lies after both unread times, 50 and 60, so no signal can remain in the
  // list.
  local_indexes_.SetReadSignalsUsec(100, &changes);
  EXPECT_TRUE(MarkedForReload(changes, "Signal/unread"));
  EXPECT_EQ(local_indexes_.ReadSignalsUsec(), 100);
  EXPECT_THAT(Cached(&local_indexes_, "Signal/unread"), IsEmpty());
  std::vector<std::pair<std::string, std::string>> entries;
  // An emptied list is still a known list: the call must answer true with no entries, which
  // differs from the false given for an index it does not serve.
  ASSERT_TRUE(local_indexes_.ListEntries("Signal/unread", &entries));
  EXPECT_THAT(entries, IsEmpty());
}

// ---- Threads and memberships

Thread InboxThread(proto::threads::ThreadEnum::Class thread_class) {
  // The baseline for the thread tests: it has an inbox position, so it is shown, and a count of 1
  // with no inbox record, so it is unread by count. The id is the same on each call, so passing a
  // second thread to UpdateUnreadChatThread replaces the first unless the test changes the id.
  Thread thread;
  thread.set_id("abcAAthrd01");
  thread.set_thread_class(thread_class);
  thread.set_inbox_position(1);
  thread.set_unread_count(1);
  return thread;
}

// A thread can be unread in two ways. Without a visible sequence in its inbox record the unread
// count decides; with one, that sequence is compared with the last message seen.
TEST(ThreadTests, UnreadAndHiddenFromInbox) {
  ThreadMember no_member;
  ThreadMember member;
  member.set_id("abcAFmembr1");
  member.set_seen_message_sequence(9);

  Thread counted = InboxThread(proto::threads::ThreadEnum::GROUP_CHAT);
  EXPECT_TRUE(IsThreadUnread(counted, no_member));
  counted.set_unread_count(0);
  EXPECT_FALSE(IsThreadUnread(counted, no_member));
  counted.mutable_inbox_record();  // a record without the sequence leaves the count in charge
  EXPECT_FALSE(IsThreadUnread(counted, no_member));

  // The count is set to 0, so the sequences alone can make this thread unread: visible 9 against
  // seen 8 is unread. The member has seen 9, and 9 is not past 9, so with the member it is read.
  // Once the member's id is cleared, the thread's own 8 is used again.
  Thread sequenced = InboxThread(proto::threads::ThreadEnum::GROUP_CHAT);
  sequenced.set_unread_count(0);
  sequenced.mutable_inbox_record()->set_max_inbox_visible_message_sequence(9);
  sequenced.set_seen_message_sequence(8);
  EXPECT_TRUE(IsThreadUnread(sequenced, no_member));
  EXPECT_FALSE(IsThreadUnread(sequenced, member));  // the member has seen more
  member.clear_id();
  EXPECT_TRUE(IsThreadUnread(sequenced, member));  // a member without an id does not count

  // Each row edits a new baseline thread, so one edit alone explains the answer. In "settings
  // shown" the mutable call by itself creates the settings message; its presence does not hide the
  // thread, only show_in_inbox set to false does.
  struct Case {
    const char* name;
    void (*edit)(Thread*);
    bool hidden;
  } cases[] = {
      {"shown", [](Thread*) {}, false},
      {"no inbox position", [](Thread* t) { t->clear_inbox_position(); }, true},
      {"deleted", [](Thread* t) { t->set_deleted(true); }, true},
      {"a guest's", [](Thread* t) { t->set_is_guest(true); }, true},
      {"level HIDDEN", [](Thread* t) { t->set_notification_level(proto::users::NotificationLevel::HIDDEN); }, true},
      {"level NOTIFY", [](Thread* t) { t->set_notification_level(proto::users::NotificationLevel::NOTIFY); }, false},
      {"settings shown", [](Thread* t) { t->mutable_notification_settings(); }, false},
      {"settings not in inbox", [](Thread* t) { t->mutable_notification_settings()->set_show_in_inbox(false); }, true},
  };
  for (const Case& c : cases) {
    Thread thread = InboxThread(proto::threads::ThreadEnum::GROUP_CHAT);
    c.edit(&thread);
    EXPECT_EQ(IsThreadHiddenFromInbox(thread), c.hidden) << c.name;
  }
}

// The rows share one index and, apart from `other`, one thread id, so most rows turn the same
// thread into something else. The member has no id, which leaves the thread's own fields in
// charge.
TEST_F(LocalIndexesTest, UnreadChatThreads) {
  ThreadMember member;
  Thread other = InboxThread(proto::threads::ThreadEnum::GROUP_CHAT);
  other.set_id("abcAAthrd02");
  // Carries the same id as the baseline thread, so passing it takes that thread out of the count
  // and leaves `other` counted.
  Thread read = InboxThread(proto::threads::ThreadEnum::GROUP_CHAT);
  read.set_unread_count(0);
  // `changed`: what the update answers, which must be whether the count moved.
  struct Case {
    const char* name;
    Thread thread;
    int chats;
    int two_person;
    bool changed;
  } cases[] = {
      {"unread two-person chat", InboxThread(proto::threads::ThreadEnum::TWO_PERSON_CHAT), 1, 1, true},
      {"now a group chat", InboxThread(proto::threads::ThreadEnum::GROUP_CHAT), 1, 0, false},
      {"another unread chat", other, 2, 0, true},
      {"a document thread", InboxThread(proto::threads::ThreadEnum::DOCUMENT), 1, 0, true},
      {"still a document thread", InboxThread(proto::threads::ThreadEnum::DOCUMENT), 1, 0, false},
      {"group chat again", InboxThread(proto::threads::ThreadEnum::GROUP_CHAT), 2, 0, true},
      {"read", read, 1, 0, true},
      {"read again", read, 1, 0, false},
  };
  // The answer concerns the total and not its two-person part. When the two-person chat becomes a
  // group chat, the total stays 1 while the two-person count drops from 1 to 0, and the update
  // must still answer false.
  for (const Case& c : cases) {
    const int32_t before = local_indexes_.UnreadChatCount();
    EXPECT_EQ(local_indexes_.UpdateUnreadChatThread(c.thread, member), c.changed) << c.name;
    EXPECT_EQ(local_indexes_.UnreadChatCount(), c.chats) << c.name;
    EXPECT_EQ(local_indexes_.UnreadChatCount() != before, c.changed) << c.name;
    EXPECT_EQ(local_indexes_.UnreadTwoPersonChatCount(), c.two_person) << c.name;
  }
  // The copy keeps its unread count of 1, so it is the HIDDEN level that removes the last counted
  // chat and brings the total from 1 to 0.
  Thread hidden = other;
  hidden.set_notification_level(proto::users::NotificationLevel::HIDDEN);
  EXPECT_TRUE(local_indexes_.UpdateUnreadChatThread(hidden, member));
  EXPECT_EQ(local_indexes_.UnreadChatCount(), 0);
}

// A writer reads the user's membership only for the threads whose answer it
// can change: for every other one the empty member must give the same.
TEST_F(LocalIndexesTest, OnlyAChatWithAVisibleSequenceNeedsTheMember) {
  // Has seen 100, far past the visible sequence 9 used below, so whenever the member is taken into
  // account the thread becomes read.
  ThreadMember seen_all;
  seen_all.set_id("abcAFmembr1");
  seen_all.set_seen_message_sequence(100);
  struct Case {
    const char* name;
    proto::threads::ThreadEnum::Class thread_class;
    bool sequenced;
    bool needs_member;
  } cases[] = {
      {"two-person chat with a sequence", proto::threads::ThreadEnum::TWO_PERSON_CHAT, true, true},
      {"group chat with a sequence", proto::threads::ThreadEnum::GROUP_CHAT, true, true},
      {"group chat counted", proto::threads::ThreadEnum::GROUP_CHAT, false, false},
      {"two-person chat counted", proto::threads::ThreadEnum::TWO_PERSON_CHAT, false, false},
      {"document with a sequence", proto::threads::ThreadEnum::DOCUMENT, true, false},
      {"channel with a sequence", proto::threads::ThreadEnum::CHANNEL, true, false},
  };
  // Each case feeds the same thread to two new indexes, one with the member and one with an empty
  // member. For a chat with a sequence, 9 against the thread's own 8 is unread and 9 against the
  // member's 100 is read, so the counts are 1 and 0. The unread count of 1 does not matter there,
  // because the sequence takes precedence over it. In the other cases both counts must agree.
  for (const Case& c : cases) {
    Thread thread = InboxThread(c.thread_class);
    if (c.sequenced) {
      thread.mutable_inbox_record()->set_max_inbox_visible_message_sequence(9);
      thread.set_seen_message_sequence(8);
    }
    EXPECT_EQ(UnreadChatNeedsMember(thread), c.needs_member) << c.name;
    LocalIndexes with_member(kUserId, proto::rollouts::RolloutState());
    LocalIndexes without(kUserId, proto::rollouts::RolloutState());
    with_member.UpdateUnreadChatThread(thread, seen_all);
    without.UpdateUnreadChatThread(thread, ThreadMember());
    EXPECT_EQ(with_member.UnreadChatCount() != without.UnreadChatCount(), c.needs_member) << c.name;
  }
}

// The maps are fed one object at a time. The workgroup map goes from a user to one membership id,
// the company map holds pairs of user and company, and the last map leads from a document to its
// thread.
TEST_F(LocalIndexesTest, MembershipMaps) {
  WorkgroupMember workgroup_member;
  workgroup_member.set_id("abcASwgmem1");
  workgroup_member.set_user_id(kOtherUserId);
  std::string member_id;
  local_indexes_.UpdateWorkgroupMember(workgroup_member);
  ASSERT_TRUE(local_indexes_.GetWorkgroupMemberId(kOtherUserId, &member_id));
  EXPECT_EQ(member_id, "abcASwgmem1");
  workgroup_member.set_id("abcASwgmem2");
  local_indexes_.UpdateWorkgroupMember(workgroup_member);  // the last written membership wins
  ASSERT_TRUE(local_indexes_.GetWorkgroupMemberId(kOtherUserId, &member_id));
  EXPECT_EQ(member_id, "abcASwgmem2");
  // A membership at the level REMOVED takes the user out of the map, though the object itself is
  // not flagged as deleted.
  workgroup_member.set_level(proto::teams::WorkgroupMemberEnum::REMOVED);
  local_indexes_.UpdateWorkgroupMember(workgroup_member);
  EXPECT_FALSE(local_indexes_.GetWorkgroupMemberId(kOtherUserId, &member_id));

  CompanyMember company_member;
  company_member.set_user_id(kOtherUserId);
  company_member.set_company_id(kCompanyId);
  local_indexes_.UpdateCompanyMember(company_member);
  EXPECT_TRUE(local_indexes_.ContainsCompanyMember(kOtherUserId, kCompanyId));
  // Both halves of the pair must match: the same user with another company is not a member.
  EXPECT_FALSE(local_indexes_.ContainsCompanyMember(kOtherUserId, "abcAccomp02"));
  company_member.set_deleted(true);
  local_indexes_.UpdateCompanyMember(company_member);
  EXPECT_FALSE(local_indexes_.ContainsCompanyMember(kOtherUserId, kCompanyId));

  std::string thread_id;
  EXPECT_FALSE(local_indexes_.GetThreadIdForDocument("abcABdocum1", &thread_id));
  local_indexes_.SetThreadIdForDocument("abcABdocum1", "abcAAthrd01");
  ASSERT_TRUE(local_indexes_.GetThreadIdForDocument("abcABdocum1", &thread_id));
  EXPECT_EQ(thread_id, "abcAAthrd01");
}

// ---- Through a store

class StoredLocalIndexesTest : public syncer::testing::StorageFixture {
 protected:
  // The company can be named in two places on the user, and each is set separately because the
  // indexes do not treat them alike: the contact lists need the id inside company_data.
  void StoreUser(const std::string& company_data_id, const std::string& company_id) {
    User user;
    user.set_id(kUserId);
    if (!company_data_id.empty()) user.mutable_company_data()->set_id(company_data_id);
    if (!company_id.empty()) user.set_company_id(company_id);
    PutObject(user);
  }
  // The edit runs after the plain fields are set and before the object is stored, so it can add a
  // flag to an otherwise ordinary contact.
  void StoreContact(const std::string& id, const std::string& user_id, double affinity,
                    void (*edit)(Contact*) = nullptr) {
    Contact contact;
    contact.set_id(id);
    contact.set_user_id(user_id);
    contact.set_affinity(affinity);
    if (edit) edit(&contact);
    PutObject(contact);
  }
  // Goes straight to the membership map and stores no CompanyMember object; the contact lists take
  // membership from that map.
  void AddMember(const std::string& user_id) {
    CompanyMember member;
    member.set_user_id(user_id);
    member.set_company_id(kCompanyId);
    local_indexes_.UpdateCompanyMember(member);
  }
  // Flattens the result groups into one list without removing duplicates, so a person who is found
  // twice shows up twice and fails an ElementsAre check.
  std::vector<std::string> Find(const std::string& query, int kinds) {
    proto::autocomplete::Results results;
    local_indexes_.autocomplete()->FindMatches(query, &results, kinds, -1, nullptr, nullptr);
    std::vector<std::string> ids;
    for (const auto& group : results.results()) {
      for (const auto& entry : group.entries()) ids.push_back(entry.id());
    }
    return ids;
  }

  // Declared before the store, which keeps a pointer to it: members are built in this order and
  // destroyed in reverse, so the indexes outlive the store.
  LocalIndexes local_indexes_{kUserId, proto::rollouts::RolloutState()};
  Storage store_{test_.db(), nullptr, &local_indexes_, nullptr};
};

TEST_F(StoredLocalIndexesTest, ContactListsBySiteAndSharing) {
  StoreContact("abcAJcont01", "abcAEmemb01", 0.0);  // a member with no affinity
  StoreContact("abcAJcont02", "abcAEstrng1", 0.5);  // a stranger with affinity
  StoreContact("abcAJcont03", "abcAEmemb02", 2.0);
  // The robot, the disabled and the deleted contact are company members with the highest affinity,
  // 9.0. If one of these flags were ignored, its contact would head both lists.
  StoreContact("abcAJcont04", "abcAEmemb03", 9.0, [](Contact* c) { c->set_robot(true); });
  StoreContact("abcAJcont05", "abcAEmemb04", 9.0, [](Contact* c) { c->set_disabled(true); });
  StoreContact("abcAJcont06", "abcAEmemb05", 9.0, [](Contact* c) { c->set_deleted(true); });
  StoreContact("abcAJcont07", "abcAEstrng2", 0.0);
  for (const char* user : {"abcAEmemb01", "abcAEmemb02", "abcAEmemb03", "abcAEmemb04", "abcAEmemb05"}) {
    AddMember(user);
  }

  // Without the signed-in user, or without its company, nothing is built.
  local_indexes_.RebuildContactIndexes(&store_, nullptr);
  LocalIndexes::IdList ids;
  EXPECT_FALSE(local_indexes_.GetIndexIds("Contact/site", &ids));
  StoreUser("", kCompanyId);  // company_id alone does not name the company here
  local_indexes_.RebuildContactIndexes(&store_, nullptr);
  EXPECT_FALSE(local_indexes_.GetIndexIds("Contact/sharing", &ids));

  // With the company known, the site list holds the members by falling affinity: 2.0, then 0.0.
  // The sharing list adds the stranger with 0.5 between them. The stranger with 0.0 is in neither
  // list, since a contact outside the company needs some affinity to be offered.
  StoreUser(kCompanyId, "");
  Changes changes(Changes::NETWORK);
  local_indexes_.RebuildContactIndexes(&store_, &changes);
  EXPECT_THAT(Cached(&local_indexes_, "Contact/site"), ElementsAre("abcAJcont03", "abcAJcont01"));
  EXPECT_THAT(Cached(&local_indexes_, "Contact/sharing"), ElementsAre("abcAJcont03", "abcAJcont02", "abcAJcont01"));
  EXPECT_TRUE(MarkedForReload(changes, "Contact/site"));
  EXPECT_TRUE(MarkedForReload(changes, "Contact/sharing"));

  // A rebuild that arrives at the same lists must leave the record empty, so that nothing is
  // reloaded for it.
  Changes again(Changes::NETWORK);
  local_indexes_.RebuildContactIndexes(&store_, &again);
  EXPECT_TRUE(again.empty(false));
}

// ---- The address book

proto::users::AddressBookContact Person(const std::string& name, std::vector<std::string> emails,
                                        std::vector<std::string> phones, double affinity = 0.0) {
  proto::users::AddressBookContact contact;
  contact.set_name(name);
  for (const std::string& email : emails) contact.add_emails(email);
  for (const std::string& phone : phones) contact.add_phone_numbers(phone);
  contact.set_affinity(affinity);
  return contact;
}

// The second argument holds addresses of people who are contacts already; an address book entry
// that has one of them is left out. Each import gets the same id, and two of them passed together
// are still both used.
std::shared_ptr<const ServiceImport> Import(std::vector<proto::users::AddressBookContact> contacts,
                                            std::vector<std::string> existing = {}) {
  auto import = std::make_shared<ServiceImport>();
  import->set_id("abcAZimprt1");
  for (auto& contact : contacts) *import->add_contacts() = contact;
  for (auto& email : existing) import->add_existing_contact_emails(email);
  return import;
}

class AddressBookTest : public StoredLocalIndexesTest {
 protected:
  void StoreCompany(const std::string& domain, std::vector<std::string> additional) {
    // The company domains are found through the user's company_id, unlike the contact lists, which
    // go by company_data.
    StoreUser("", kCompanyId);
    Company company;
    company.set_id(kCompanyId);
    company.set_domain(domain);
    for (const std::string& extra : additional) company.add_additional_domains(extra);
    PutObject(company);
  }
  // Passes the complete set of imports, which replaces the earlier set. The store goes along
  // because the company domains are read from it.
  void SetImports(std::vector<std::shared_ptr<const ServiceImport>> imports, Changes* changes = nullptr) {
    local_indexes_.SetServiceImports(std::move(imports), &store_, changes);
  }
  // The key may be an email address or a phone number. The check is an EXPECT because GoogleTest's
  // ASSERT macros work only in functions that return void.
  proto::users::AddressBookContact Get(const std::string& key) {
    proto::users::AddressBookContact contact;
    EXPECT_TRUE(local_indexes_.GetAddressBookContact(key, &contact)) << key;
    return contact;
  }
};

TEST_F(AddressBookTest, ContactsMergeByEmailAndPhone) {
  SetImports({Import({Person("Ann", {"ann@home.org"}, {"+1 555 0100"}, 2.0)}),
              Import({Person("Ann Smith", {"ann@work.org", "ann@home.org"}, {"+1 555 0199"}, 7.0),
                      Person("Bob", {}, {"+1 555 0200"}, 1.0)})});
  auto device = std::make_shared<proto::users::AddressBookContact>(Person("Bobby B", {"bob@b.org"}, {"+1 555 0200"}));
  local_indexes_.SetDeviceContacts({device}, &store_, nullptr);

  const proto::users::AddressBookContact ann = Get("ann@work.org");
  EXPECT_EQ(ann.id(), "ann@home.org");
  EXPECT_EQ(ann.name(), "Ann Smith");  // the longer name
  EXPECT_EQ(ann.affinity(), 2.0);      // the first record's
  EXPECT_THAT(ann.emails(), ElementsAre("ann@home.org", "ann@work.org"));
  EXPECT_THAT(ann.phone_numbers(), ElementsAre("+1 555 0100", "+1 555 0199"));
  // This number came with the second record alone, yet it must lead to the merged contact: all
  // keys of all merged records point to one person.
  EXPECT_EQ(Get("+1 555 0199").id(), "ann@home.org");

  // The device contact found Bob by phone and gave him an address, which
  // becomes his id.
  const proto::users::AddressBookContact bob = Get("+1 555 0200");
  EXPECT_EQ(bob.id(), "bob@b.org");
  EXPECT_EQ(bob.name(), "Bobby B");
  EXPECT_EQ(bob.affinity(), 1.0);
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"), ElementsAre("ann@home.org", "bob@b.org"));

  // The person is found once, by the words of every name it was merged from.
  EXPECT_THAT(Find("smith", proto::autocomplete::ADDRESS_BOOK_CONTACT), ElementsAre("ann@home.org"));
  EXPECT_THAT(Find("bobby", proto::autocomplete::ADDRESS_BOOK_CONTACT), ElementsAre("bob@b.org"));
}

TEST_F(AddressBookTest, DroppedContacts) {
  SetImports({Import({Person("Hidden", {"old@x.org", "hid@x.org"}, {"+1"}), Person("", {"noname@x.org"}, {}),
                      Person("Nobody", {}, {}), Person("Kept", {"kept@x.org"}, {})},
                     {"hid@x.org"})});
  proto::users::AddressBookContact contact;
  EXPECT_FALSE(local_indexes_.GetAddressBookContact("old@x.org", &contact));
  EXPECT_FALSE(local_indexes_.GetAddressBookContact("+1", &contact));
  EXPECT_FALSE(local_indexes_.GetAddressBookContact("noname@x.org", &contact));
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"), ElementsAre("kept@x.org"));
  EXPECT_THAT(Find("hidden", proto::autocomplete::ADDRESS_BOOK_CONTACT), IsEmpty());
  EXPECT_THAT(Find("kept", proto::autocomplete::ADDRESS_BOOK_CONTACT), ElementsAre("kept@x.org"));
}

TEST_F(AddressBookTest, AffinityOrderThenName) {
  // Equal affinities are ordered by name, so Al comes before Cy although Cy is given first. NaN
  // sorts last, even behind -1.0. It needs a fixed place because NaN compares false with every
  // number, and a plain comparison would not give the consistent order that sorting requires.
  SetImports({Import({Person("Cy", {"cy@x.org"}, {}, 1.0), Person("Al", {"al@x.org"}, {}, 1.0),
                      Person("Top", {"top@x.org"}, {}, 5.0), Person("Odd", {"odd@x.org"}, {}, std::nan("")),
                      Person("Neg", {"neg@x.org"}, {}, -1.0)})});
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"),
              ElementsAre("top@x.org", "al@x.org", "cy@x.org", "neg@x.org", "odd@x.org"));
}

TEST_F(AddressBookTest, SiteContactsAreThoseOfTheCompanyDomains) {
  // The affinities fall from row to row, so the expected order is the order of the rows. A match
  // needs an '@' followed by a whole company domain in either case: a longer domain that begins
  // with it, a subdomain and a bare domain name all fail. "Second" qualifies by its second address
  // but is listed under its id, the first one.
  const std::vector<proto::users::AddressBookContact> people = {
      Person("Exact", {"a@example.com"}, {}, 9.0),
      Person("Cased", {"b@Example.COM"}, {}, 8.0),
      Person("Suffix", {"c@example.com.evil.org"}, {}, 7.0),
      Person("Sub", {"d@mail.example.com"}, {}, 6.0),
      Person("Second", {"x@other.org", "e@extra.net"}, {}, 5.0),
      Person("Phone", {}, {"+1 555 0300"}, 4.0),
      Person("Bare", {"example.com"}, {}, 3.0),
  };
  // Without a company there are no company domains, so no site contacts.
  Changes changes(Changes::LOCAL);
  SetImports({Import(people)}, &changes);
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/site"), IsEmpty());
  EXPECT_EQ(Cached(&local_indexes_, "AddressBookContact/affinity").size(), people.size());
  // The site list went from not stored to stored and empty, and that counts as a change as well.
  EXPECT_TRUE(MarkedForReload(changes, "AddressBookContact/site"));
  EXPECT_TRUE(MarkedForReload(changes, "AddressBookContact/affinity"));

  StoreCompany("example.com", {"extra.net", ""});
  // The same people are set again after the company has been stored; this rebuild picks up the
  // domains.
  SetImports({Import(people)});
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/site"),
              ElementsAre("a@example.com", "b@Example.COM", "x@other.org"));
}

TEST_F(AddressBookTest, EitherSourceChangesAlone) {
  auto device = std::make_shared<proto::users::AddressBookContact>(Person("Dee", {"dee@x.org"}, {}));
  local_indexes_.SetDeviceContacts({device}, &store_, nullptr);
  SetImports({Import({Person("Imp", {"imp@x.org"}, {}, 1.0)})});
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"), ElementsAre("imp@x.org", "dee@x.org"));
  // Clearing the imports must not touch the device contacts: each source is kept on its own, and
  // the address book is rebuilt from what both hold. The imported contact also disappears from the
  // lookup by key.
  SetImports({});
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"), ElementsAre("dee@x.org"));
  proto::users::AddressBookContact contact;
  EXPECT_FALSE(local_indexes_.GetAddressBookContact("imp@x.org", &contact));
}

// ---- Filled at start-up, then kept current

class StartUpTest : public syncer::testing::WriteFixture {
 protected:
  // Writes the serialized object straight to the database under its key, so the local indexes
  // learn nothing of it until StartUp runs.
  void Store(const google::protobuf::Message& object) {
    Put(ObjectKey(Type::Get(object)->id(object)), object.SerializeAsString());
  }
  // What the database does once it has opened: every type fills the local
  // indexes from the start-up objects, then the service imports are read.
  void StartUp() {
    // All the start-up types are loaded into one payload before the first type fills its indexes,
    // so each type can use objects of the others. There is no change record, as nothing has been
    // shown yet that would need a reload.
    Payload payload;
    for (proto::id::Type type : Changes::PRIMED_TYPES_) storage_.LoadType(type, &payload);
    ForEachType([&](const Type& type) { type.InitializeLocalIndexes(&storage_, &local_indexes_, &payload); });
    Type::Get(proto::id::SERVICE_IMPORT)->RefreshLocalIndexes(&storage_, &local_indexes_, nullptr);
  }
};

TEST_F(StartUpTest, FilledFromTheStoreAndKeptCurrentByWrites) {
  // A store written before this start, with none of it in memory.
  User self;
  self.set_id(kUserId);
  self.set_company_id(kCompanyId);
  self.mutable_company_data()->set_id(kCompanyId);
  // These two times decide what the signals below become. The seen time 40 lies between the unseen
  // times 50 and 30, and the read time 1000 between the unread times 1500 and 500, so each counter
  // ends up with one signal.
  self.set_seen_signals_usec(40);
  self.set_read_signals_usec(1000);
  Store(self);
  Company company;
  company.set_id(kCompanyId);
  company.set_domain("example.com");
  Store(company);
  Store(MakeSignal("abcAesign01", 10, 50, 1500));  // unseen and unread
  Store(MakeSignal("abcAesign02", 20, 30, 500));   // seen and read
  // The contact has no affinity, so it is its user's membership, stored next, that puts it on the
  // site list.
  Contact contact;
  contact.set_id("abcAJcont01");
  contact.set_sequence(1);
  contact.set_user_id(kOtherUserId);
  Store(contact);
  CompanyMember member;
  member.set_id("abcAdcmem01");
  member.set_sequence(1);
  member.set_user_id(kOtherUserId);
  member.set_company_id(kCompanyId);
  Store(member);
  WorkgroupMember workgroup_member;
  workgroup_member.set_id("abcASwgmem1");
  workgroup_member.set_user_id(kOtherUserId);
  Store(workgroup_member);
  ServiceImport import;
  import.set_id("abcAZimprt1");
  *import.add_contacts() = Person("Pat Site", {"pat@example.com"}, {});
  *import.add_contacts() = Person("Oz Other", {"oz@other.org"}, {});
  Store(import);
  // Confirms that the objects stored so far have not reached the indexes, so what is found after
  // StartUp was filled by it.
  ASSERT_EQ(local_indexes_.SignalsNumUnseen(), 0);

  StartUp();
  EXPECT_EQ(local_indexes_.SeenSignalsUsec(), 40);
  EXPECT_EQ(local_indexes_.ReadSignalsUsec(), 1000);
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 1);
  EXPECT_THAT(Cached(&local_indexes_, "Signal/unread"), ElementsAre("abcAesign01"));
  std::string member_id;
  ASSERT_TRUE(local_indexes_.GetWorkgroupMemberId(kOtherUserId, &member_id));
  EXPECT_EQ(member_id, "abcASwgmem1");
  EXPECT_TRUE(local_indexes_.ContainsCompanyMember(kOtherUserId, kCompanyId));
  EXPECT_THAT(Cached(&local_indexes_, "Contact/site"), ElementsAre("abcAJcont01"));
  // site_invite_candidate was never set on this contact, and it is listed all the same; the write
  // below takes it off by setting the field to false.
  EXPECT_THAT(Cached(&local_indexes_, "Contact/siteInvite"), ElementsAre("abcAJcont01"));
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/site"), ElementsAre("pat@example.com"));
  EXPECT_THAT(Cached(&local_indexes_, "AddressBookContact/affinity"),
              UnorderedElementsAre("pat@example.com", "oz@other.org"));

  // Later writes keep them current.
  const Signal late = MakeSignal("abcAesign03", 30, 60, 2000);
  // The member and the contact are stored with sequence 1 already, so their new versions carry 2.
  member.set_sequence(2);
  member.set_deleted(true);
  contact.set_sequence(2);
  contact.set_site_invite_candidate(false);
  Changes changes(Changes::NETWORK);
  // One write moves several indexes at once. The new signal is unseen (60 after 40) and unread
  // (2000 after 1000), and its display time 30 puts it ahead of the one at 10. The contact itself
  // is not deleted: it leaves the site list because its user's membership is.
  ASSERT_TRUE(Write({&late, &member, &contact}, &changes));
  EXPECT_TRUE(changes.unread_count_changed());
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 2);
  EXPECT_THAT(Cached(&local_indexes_, "Signal/unread"), ElementsAre("abcAesign03", "abcAesign01"));
  EXPECT_FALSE(local_indexes_.ContainsCompanyMember(kOtherUserId, kCompanyId));
  EXPECT_THAT(Cached(&local_indexes_, "Contact/site"), IsEmpty());
  EXPECT_THAT(Cached(&local_indexes_, "Contact/siteInvite"), IsEmpty());
  for (const char* list : {"Signal/unread", "Contact/site", "Contact/siteInvite"}) {
    EXPECT_TRUE(MarkedForReload(changes, list)) << list;
  }
}

}  // namespace
}  // namespace syncer
