/*
 * Checks what is kept up to date when contacts, signals, users, user requests and service imports
 * are written: the entries of the stored lists, the reported changes, and the lists, counts and
 * autocomplete held in memory. The stored-list tests send successive copies of one object through
 * RunSteps and give the entries expected after each copy. The in-memory tests go through the
 * fixture's Write, then read local_indexes_ and the Changes filled by that write. Storage and
 * local indexes are shared within a test, so later writes build on earlier ones, and their order
 * is part of what is tested.
 */
#include "syncer/core/types/user.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/index_steps.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kUserKind = proto::autocomplete::USER;
// One day in microseconds: 24 * 60 * 60 * 1,000,000.
constexpr int64_t kDayUsec = 86400000000;

const std::string kThreadA = "abcAAthrdA1";
const std::string kThreadB = "abcAAthrdB1";

class UserTypesTest : public syncer::testing::IndexStepsFixture {
 protected:
  ::syncer::User SignedInUser() {
    ::syncer::User user;
    user.set_id(kUserId);
    user.set_name("Self Person");
    user.set_sequence(1);
    return user;
  }
  // The placeholder tells a list that is not held from one that is held but empty: a name that
  // GetIndexIds does not find leaves "not cached" in place, while an empty list comes back with no
  // ids.
  LocalIndexes::IdList Cached(const std::string& name) {
    LocalIndexes::IdList ids = {"not cached"};
    local_indexes_.GetIndexIds(name, &ids);
    return ids;
  }
  // True only when the list is reported and its entry is not in place. A list that is missing from
  // the report and one reported in place both give false, so a false result alone does not show
  // that the list went unreported.
  static bool MarkedForReload(const Changes& changes, const std::string& name) {
    ChangesData data;
    changes.Serialize(&data, false);
    for (const auto& index : data.indexes()) {
      if (index.index_id() == name) return !index.in_place();
    }
    return false;
  }
};

// ---- Stored lists

TEST_F(UserTypesTest, ContactAffinityList) {
  // Every step uses this one id, so each copy replaces the one before it, and an entry left behind
  // by an earlier copy would show up as an extra one.
  const std::string id = "abcAJcont01";
  // The edit is a plain function pointer, so only lambdas without captures fit. It runs last and
  // can therefore override the fields set above it.
  auto contact = [&](int64_t sequence, double affinity, void (*edit)(::syncer::Contact*) = nullptr) {
    ::syncer::Contact c;
    c.set_id(id);
    c.set_sequence(sequence);
    c.set_affinity(affinity);
    if (edit) edit(&c);
    return Copy(c);
  };
  const std::string one = EncodeDescendingDouble(1.0);
  const std::string three = EncodeDescendingDouble(3.0);
  // The entry follows the copy written last, not the highest sequence: after sequence 2 with
  // affinity 3.0, writing sequence 1 with 1.0 must move the entry back to the key of 1.0.
  // Disabled, robot and deleted contacts have no entry at all, and a later copy without the flag
  // must bring it back under its own affinity.
  RunSteps(id, {
                   {"new", contact(1, 1.0), {{"Contact/affinity", one}}},
                   {"newer copy", contact(2, 3.0), {{"Contact/affinity", three}}},
                   {"older copy", contact(1, 1.0), {{"Contact/affinity", one}}},
                   {"equal copy", contact(1, 1.0), {{"Contact/affinity", one}}},
                   {"disabled", contact(3, 1.0, [](::syncer::Contact* c) { c->set_disabled(true); }), {}},
                   {"back", contact(4, 1.0), {{"Contact/affinity", one}}},
                   {"robot", contact(5, 1.0, [](::syncer::Contact* c) { c->set_robot(true); }), {}},
                   {"back again", contact(6, 3.0), {{"Contact/affinity", three}}},
                   {"deleted", contact(7, 3.0, [](::syncer::Contact* c) { c->set_deleted(true); }), {}},
               });
}

TEST_F(UserTypesTest, SignalLists) {
  const std::string id = "abcAesign01";
  auto signal = [&](int64_t sequence, int64_t display_usec, const std::string& thread_id, bool deleted = false) {
    ::syncer::Signal s;
    s.set_id(id);
    s.set_sequence(sequence);
    s.set_display_usec(display_usec);
    // An empty argument leaves the field unset instead of storing an empty string, so the step
    // without a thread covers a signal that has no thread id.
    if (!thread_id.empty()) s.set_thread_id(thread_id);
    s.set_deleted(deleted);
    s.set_read(false);  // the read flag moves no list
    return Copy(s);
  };
  const std::string at100 = EncodeUint64Key(100, true);
  const std::string at200 = EncodeUint64Key(200, true);
  // Moving from thread A at 100 to thread B at 200 must remove both old entries, including the one
  // in thread A's list, whose name can only come from the copy being replaced. The older copy
  // without a thread then keeps just its entry in Signal/all, and deletion clears that too.
  RunSteps(id, {
                   {"new", signal(1, 100, kThreadA), {{"Signal/all", at100}, {"Signal/thread/" + kThreadA, at100}}},
                   {"newer copy, other thread",
                    signal(2, 200, kThreadB),
                    {{"Signal/all", at200}, {"Signal/thread/" + kThreadB, at200}}},
                   {"older copy without a thread", signal(1, 100, ""), {{"Signal/all", at100}}},
                   {"equal copy", signal(1, 100, ""), {{"Signal/all", at100}}},
                   {"deleted", signal(3, 100, kThreadA, true), {}},
               });
}

TEST_F(UserTypesTest, UserRequestList) {
  const std::string id = "abcAbreqst1";
  auto request = [&](int64_t sequence, int64_t created_usec, void (*edit)(::syncer::UserRequest*) = nullptr) {
    ::syncer::UserRequest r;
    r.set_id(id);
    r.set_sequence(sequence);
    r.set_created_usec(created_usec);
    if (edit) edit(&r);
    return Copy(r);
  };
  // Only open requests are listed. The answer at sequence 3 removes the entry, and sequence 4,
  // which carries no answer, puts it back under the same creation time of 5.
  RunSteps(id, {
                   {"new", request(1, 5), {{"UserRequest/all", EncodeUint64Key(5, false)}}},
                   {"newer copy", request(2, 7), {{"UserRequest/all", EncodeUint64Key(7, false)}}},
                   {"older copy", request(1, 5), {{"UserRequest/all", EncodeUint64Key(5, false)}}},
                   {"equal copy", request(1, 5), {{"UserRequest/all", EncodeUint64Key(5, false)}}},
                   // Any answer, even the enum's first value, is an answer.
                   {"answered",
                    request(3, 5,
                            [](::syncer::UserRequest* r) {
                              // Taking the first value from the enum's descriptor keeps the test
                              // independent of any named button. What counts is that the field is
                              // set, so a check on its value instead of its presence could miss
                              // this answer.
                              r->set_user_response(static_cast<proto::user_requests::Button::Type>(
                                  proto::user_requests::Button::Type_descriptor()->value(0)->number()));
                            }),
                    {}},
                   {"reopened", request(4, 5), {{"UserRequest/all", EncodeUint64Key(5, false)}}},
                   {"deleted", request(5, 5, [](::syncer::UserRequest* r) { r->set_deleted(true); }), {}},
               });
}

TEST_F(UserTypesTest, ListNamesReportInPlace) {
  ::syncer::Signal signal;
  signal.set_id("abcAesign01");
  signal.set_thread_id(kThreadA);
  ::syncer::Contact contact;
  contact.set_id("abcAJcont01");
  ::syncer::UserRequest request;
  request.set_id("abcAbreqst1");
  ::syncer::Signal bare;
  // This signal has no thread, so it counts towards Signal/all but must not produce a thread list
  // with an empty name.
  bare.set_id("abcAesign02");

  Changes changes(Changes::LOCAL);
  for (const google::protobuf::Message* object :
       std::vector<const google::protobuf::Message*>{&signal, &contact, &request, &bare}) {
    changes.AddObject(*Type::Get(*object), *object, true);
  }
  ChangesData data;
  changes.Serialize(&data, false);
  std::vector<std::string> lists;
  for (const auto& index : data.indexes()) {
    // An object that changes within a list is reported in place, which is the opposite of what
    // MarkedForReload looks for.
    EXPECT_TRUE(index.in_place()) << index.index_id();
    lists.push_back(index.index_id() + ":" + std::to_string(index.ids_size()));
  }
  // The two signals share one entry for Signal/all with two ids, while the thread list holds only
  // the signal that has a thread. The expected order is by list name, not by the order of adding:
  // the contact list comes first although a signal was added first.
  EXPECT_THAT(lists, ElementsAre("Contact/affinity:1", "Signal/all:2", "Signal/thread/" + kThreadA + ":1",
                                 "UserRequest/all:1"));
}

TEST_F(UserTypesTest, AMessageOfAnotherClassIsSkipped) {
  // What a list of the wrong class, or an id of another type, hands over.
  ::syncer::User user;
  // The same id belongs to a contact in the tests above, so here the id and the message class
  // disagree. The class has to decide, because treating a User as a Contact would read fields it
  // does not have.
  user.set_id("abcAJcont01");
  user.set_name("Not A Contact");
  syncer::testing::LogCapture log;
  leveldb::WriteBatch batch;
  Changes changes(Changes::NETWORK);
  const types::Contact contact_type;
  contact_type.UpdateIndexes(&batch, &storage_, nullptr, kUserId, user, false, &changes);
  contact_type.UpdateLocalIndexes(user, &storage_, &local_indexes_, &changes);
  contact_type.ListNames(user, &changes);
  types::Signal().UpdateLocalIndexes(user, &storage_, &local_indexes_, &changes);
  // A batch that received no put or delete is as large as a new one, so equal sizes show that
  // nothing was queued.
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());
  EXPECT_TRUE(changes.empty(false));
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 0);
  EXPECT_TRUE(log.Contains("Skipped the Contact upkeep of a syncer.User"));
  EXPECT_TRUE(log.Contains("Skipped the Signal upkeep of a syncer.User"));
}

// ---- Signals in memory

::syncer::Signal MakeSignal(const std::string& id, int64_t display_usec, int64_t unseen_usec, int64_t unread_usec) {
  ::syncer::Signal signal;
  signal.set_id(id);
  // The sequence is fixed at 1, so a test that wants a newer copy has to raise it itself.
  signal.set_sequence(1);
  signal.set_display_usec(display_usec);
  signal.set_unseen_usec(unseen_usec);
  signal.set_unread_usec(unread_usec);
  return signal;
}

TEST_F(UserTypesTest, WrittenSignalsKeepTheUnreadAndUnseenSignals) {
  ::syncer::User self = SignedInUser();
  // The seen time stays unset and so reads as 0. Signals are therefore unread above 1000 and
  // unseen above 0.
  self.set_read_signals_usec(1000);
  ASSERT_TRUE(Write(self));

  // Both limits are strict. An unread time of 1001 is past the read time of 1000 while 1000 is
  // not, and an unseen time of 50 is past the seen time of 0 while 0 is not. The unseen count and
  // the unread list change independently, so each case states which of the two must be reported.
  struct Case {
    const char* what;
    ::syncer::Signal signal;
    bool unread_count_changed;
    bool list_marked;
    LocalIndexes::IdList unread;
  } cases[] = {
      {"unseen and unread", MakeSignal("abcAesign01", 10, 50, 1001), true, true, {"abcAesign01"}},
      {"unseen, read at the read time", MakeSignal("abcAesign02", 20, 60, 1000), true, false, {"abcAesign01"}},
      {"unread, seen at the seen time 0",
       MakeSignal("abcAesign03", 30, 0, 2000),
       false,
       true,
       {"abcAesign03", "abcAesign01"}},
      {"written again with another time",
       MakeSignal("abcAesign01", 40, 50, 1001),
       false,
       false,
       {"abcAesign03", "abcAesign01"}},
  };
  // The cases run in order on the same storage, and each expected list includes what earlier cases
  // left. The last one rewrites the first signal with display time 40 instead of 10: it stays
  // unread and unseen, so nothing is reported and the order does not change.
  for (const Case& c : cases) {
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Write({&c.signal}, &changes));
    EXPECT_EQ(changes.unread_count_changed(), c.unread_count_changed) << c.what;
    EXPECT_EQ(MarkedForReload(changes, kUnreadSignalsList), c.list_marked) << c.what;
    EXPECT_EQ(Cached(kUnreadSignalsList), c.unread) << c.what;
  }
  // The first and second signals are unseen; the third has an unseen time of 0 and does not count.
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 2);

  ::syncer::Signal deleted = MakeSignal("abcAesign01", 40, 50, 1001);
  // Deletion alone must take the signal out of both the list and the count, since its times are
  // the same as before.
  deleted.set_deleted(true);
  deleted.set_sequence(2);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&deleted}, &changes));
  EXPECT_TRUE(changes.unread_count_changed());
  EXPECT_TRUE(MarkedForReload(changes, kUnreadSignalsList));
  EXPECT_THAT(Cached(kUnreadSignalsList), ElementsAre("abcAesign03"));
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 1);
}

TEST_F(UserTypesTest, WithoutTheSignedInUserNoSignalIsUnread) {
  const ::syncer::Signal signal = MakeSignal("abcAesign01", 10, 50, 1001);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&signal}, &changes));
  EXPECT_TRUE(changes.unread_count_changed());  // the unseen count needs no user
  EXPECT_FALSE(MarkedForReload(changes, kUnreadSignalsList));
  // Without the user's read time there is nothing to compare with, so the list is not created at
  // all, which differs from an empty one.
  EXPECT_EQ(Cached(kUnreadSignalsList), LocalIndexes::IdList{"not cached"});
}

TEST_F(UserTypesTest, OnlyTheSignedInUsersOwnRecordMovesItsSignalTimes) {
  ::syncer::User self = SignedInUser();
  self.set_read_signals_usec(1000);
  ASSERT_TRUE(Write(self));
  const ::syncer::Signal signal = MakeSignal("abcAesign01", 10, 50, 1500);
  ASSERT_TRUE(Write(signal));
  ASSERT_THAT(Cached(kUnreadSignalsList), ElementsAre("abcAesign01"));
  ASSERT_EQ(local_indexes_.SignalsNumUnseen(), 1);

  // Another user who has read and seen everything.
  ::syncer::User other;
  other.set_id("abcAEother1");
  other.set_sequence(1);
  // These times lie far past the signal's 50 and 1500, so applying them by mistake would empty
  // both the unread list and the unseen count.
  other.set_read_signals_usec(9000);
  other.set_seen_signals_usec(9000);
  Changes other_changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&other}, &other_changes));
  EXPECT_FALSE(other_changes.unread_count_changed());
  EXPECT_FALSE(MarkedForReload(other_changes, kUnreadSignalsList));
  EXPECT_THAT(Cached(kUnreadSignalsList), ElementsAre("abcAesign01"));
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), 1);
  EXPECT_EQ(local_indexes_.ReadSignalsUsec(), 1000);
  EXPECT_EQ(local_indexes_.SeenSignalsUsec(), 0);

  // The signal has unseen time 50 and unread time 1500. A seen time of 50 is enough to make it
  // seen, which changes only the count; a read time of 2000 makes it read, which changes only the
  // list. The times never move back: the final 900 is below 1500 and would make the signal unread
  // again if it were applied, yet the list stays empty and the read time stays 2000.
  struct Case {
    const char* what;
    int64_t read_usec;
    int64_t seen_usec;
    bool unread_count_changed;
    bool list_marked;
    int unseen;
    size_t unread;
  } cases[] = {
      {"times unchanged", 1000, 0, false, false, 1, 1},
      {"seen up to the signal", 1000, 50, true, false, 0, 1},
      {"read later", 2000, 50, false, true, 0, 0},
      {"read time earlier", 900, 50, false, false, 0, 0},
  };
  int64_t sequence = 2;
  for (const Case& c : cases) {
    // Each copy of the user gets a higher sequence than the last, so it is written as a newer
    // version.
    self.set_sequence(sequence++);
    self.set_read_signals_usec(c.read_usec);
    self.set_seen_signals_usec(c.seen_usec);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Write({&self}, &changes));
    EXPECT_EQ(changes.unread_count_changed(), c.unread_count_changed) << c.what;
    EXPECT_EQ(MarkedForReload(changes, kUnreadSignalsList), c.list_marked) << c.what;
    EXPECT_EQ(local_indexes_.SignalsNumUnseen(), c.unseen) << c.what;
    EXPECT_EQ(Cached(kUnreadSignalsList).size(), c.unread) << c.what;
  }
  EXPECT_EQ(local_indexes_.ReadSignalsUsec(), 2000);
  EXPECT_EQ(local_indexes_.SeenSignalsUsec(), 50);
}

// ---- Autocomplete

TEST_F(UserTypesTest, UsersAndContactsReachTheAutocompleteIndex) {
  // A contact whose user is not stored yet carries its affinity ahead.
  ::syncer::Contact contact;
  // The contact itself has no name, so the search finds nothing until the user it points to is
  // written.
  contact.set_id("abcAJcont01");
  contact.set_sequence(1);
  contact.set_user_id("abcAEfriend");
  contact.set_affinity(4.0);
  ASSERT_TRUE(Write(contact));
  EXPECT_THAT(Find("zoe", kUserKind), IsEmpty());

  ::syncer::User friend_user;
  friend_user.set_id("abcAEfriend");
  friend_user.set_sequence(1);
  friend_user.set_name("Zoe Friend");
  ::syncer::User stranger;
  stranger.set_id("abcAEstrang");
  stranger.set_sequence(1);
  stranger.set_name("Zoe Stranger");
  ASSERT_TRUE(Write(friend_user));
  ASSERT_TRUE(Write(stranger));
  // The friend keeps the contact's affinity and ranks first.
  EXPECT_THAT(Find("zoe", kUserKind), ElementsAre("abcAEfriend", "abcAEstrang"));
  std::string contact_id;
  ASSERT_TRUE(local_indexes_.autocomplete()->GetContactIdForUserId("abcAEfriend", &contact_id));
  EXPECT_EQ(contact_id, "abcAJcont01");

  // With its user stored, the contact adds the user as a contact.
  ::syncer::Contact stranger_contact;
  stranger_contact.set_id("abcAJcont02");
  stranger_contact.set_sequence(1);
  stranger_contact.set_user_id("abcAEstrang");
  stranger_contact.set_affinity(9.0);
  ASSERT_TRUE(Write(stranger_contact));
  // The new contact's affinity of 9.0 beats the friend's 4.0, so the order of the two users is
  // reversed.
  EXPECT_THAT(Find("zoe", kUserKind), ElementsAre("abcAEstrang", "abcAEfriend"));

  // A renamed user keeps the contact's standing.
  stranger.set_sequence(2);
  stranger.set_name("Zoe Renamed");
  ASSERT_TRUE(Write(stranger));
  EXPECT_THAT(Find("renamed", kUserKind), ElementsAre("abcAEstrang"));
  EXPECT_THAT(Find("zoe", kUserKind), ElementsAre("abcAEstrang", "abcAEfriend"));
}

// ---- Contact lists in memory

TEST_F(UserTypesTest, RecentAndSiteInviteContacts) {
  // The clock stands at day 10, which puts the one-day limit for recent contacts at exactly day 9.
  syncer::testing::ManualClock clock(10 * kDayUsec);
  auto contact = [](const std::string& id, int64_t last_message_usec, void (*edit)(::syncer::Contact*) = nullptr) {
    ::syncer::Contact c;
    c.set_id(id);
    c.set_sequence(1);
    c.set_last_direct_message_usec(last_message_usec);
    if (edit) edit(&c);
    return c;
  };
  // A last message exactly at the limit still counts as recent, and one a microsecond earlier does
  // not. Both contacts leave the site-invite flag unset and are still expected in that list, so an
  // unset flag must count as a candidate.
  const ::syncer::Contact at_cutoff = contact("abcAJcont01", 9 * kDayUsec);
  const ::syncer::Contact older = contact("abcAJcont02", 9 * kDayUsec - 1);
  // The robot flag does not keep a contact out of the recent list, unlike the stored affinity
  // list. This contact is missing only from the site-invite list.
  const ::syncer::Contact robot = contact("abcAJcont03", 10 * kDayUsec, [](::syncer::Contact* c) {
    c->set_robot(true);
    c->set_site_invite_candidate(false);
  });
  const ::syncer::Contact deleted =
      contact("abcAJcont04", 10 * kDayUsec, [](::syncer::Contact* c) { c->set_deleted(true); });
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&at_cutoff, &older, &robot, &deleted}, &changes));
  EXPECT_THAT(Cached(kContactRecentList), ElementsAre("abcAJcont01", "abcAJcont03"));
  EXPECT_THAT(Cached(kContactSiteInviteList), ElementsAre("abcAJcont01", "abcAJcont02"));
  EXPECT_TRUE(MarkedForReload(changes, kContactRecentList));
  EXPECT_TRUE(MarkedForReload(changes, kContactSiteInviteList));

  // The lists are as fresh as the last pass that wrote a contact.
  clock.Advance(1);
  // The limit has now moved past the first contact's message time. That contact is not written
  // again, but writing any contact rebuilds the lists, so it drops out. The site-invite list does
  // not depend on time and comes out unchanged, so it must not be reported.
  Changes later(Changes::NETWORK);
  ASSERT_TRUE(Write({&robot}, &later));
  EXPECT_THAT(Cached(kContactRecentList), ElementsAre("abcAJcont03"));
  EXPECT_TRUE(MarkedForReload(later, kContactRecentList));
  EXPECT_FALSE(MarkedForReload(later, kContactSiteInviteList));
}

TEST_F(UserTypesTest, ServiceImportsBuildTheAddressBook) {
  ::syncer::ServiceImport import;
  import.set_id("abcAZimprt1");
  import.set_sequence(1);
  // Of the two imported people, only this one belongs in the address book. The other one's email
  // is also listed among the existing contacts, which must keep that person out of both the list
  // and the autocomplete.
  auto* person = import.add_contacts();
  person->set_name("Una Outside");
  person->add_emails("una@outside.org");
  person->set_affinity(1.0);
  auto* known = import.add_contacts();
  known->set_name("Kim Known");
  known->add_emails("kim@inside.org");
  import.add_existing_contact_emails("kim@inside.org");

  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write({&import}, &changes));
  // The entries are identified by email address, as are the autocomplete results below.
  EXPECT_THAT(Cached(kAddressBookAffinityList), ElementsAre("una@outside.org"));
  EXPECT_TRUE(MarkedForReload(changes, kAddressBookAffinityList));
  EXPECT_TRUE(MarkedForReload(changes, kAddressBookSiteList));
  EXPECT_THAT(Find("una", proto::autocomplete::ADDRESS_BOOK_CONTACT), ElementsAre("una@outside.org"));
  EXPECT_THAT(Find("kim", proto::autocomplete::ADDRESS_BOOK_CONTACT), IsEmpty());

  // A deleted import still counts: its contacts stay until the server drops
  // the import.
  import.set_sequence(2);
  import.set_deleted(true);
  ASSERT_TRUE(Write(import));
  EXPECT_THAT(Cached(kAddressBookAffinityList), ElementsAre("una@outside.org"));
}

}  // namespace
}  // namespace syncer
