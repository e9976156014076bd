/*
 * Drives a store on disk through its start and its queries, and checks what ends up in memory. The
 * start-up tests write a Payload with Apply(), usually call Reopen() so that nothing carries over
 * in memory, and then load: InitializeObjects() reads the objects and fills the lists,
 * InitializeIndexes() builds the search index from that payload, and Initialize() does the whole
 * start in one call. Failures are brought about through env_, whose log writes and table reads can
 * be made to fail, and through damage done to a closed store. The query tests read single objects,
 * lists, fragments and debug roots from a store that is already open. The order of steps matters
 * throughout, since a reopen also moves what was written before it into table files.
 */
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/autocomplete_peer.h"
#include "testing/database_fixture.h"
#include "testing/fake_network_delegate.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/store_damage.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ManualClock;

// The letter after the prefix stands for the object's type, which lookups such as HasObject() have
// to tell from the id alone. Id('E', "adalov") gives "abcAEadalov", a user. The tails used here
// have six characters, so the ids have eleven.
std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

// One second in microseconds, the unit of the _usec fields. It is 64 bits wide so that 1700000000
// * kSecond, which is 1.7e15, does not overflow an int.
constexpr int64_t kSecond = 1000000;

// Fills in the fields a stored object needs and hands the same pointer back, so that a call can go
// straight on to a setter. The payload keeps ownership. The checksum follows the sequence:
// sequence 3 gives 1003.
template <typename T>
T* Header(T* object, const std::string& id, int64_t sequence = 1) {
  object->set_id(id);
  object->set_sequence(sequence);
  object->set_part_checksum(1000 + sequence);
  return object;
}

// Both helpers go through database_ at the time of the call, so after a Reopen() they answer for
// the newly opened database.
class StartUpLoadTest : public syncer::testing::DatabaseFixture {
 protected:
  // The ids the autocomplete index answers for the query among `kinds`.
  std::vector<std::string> Find(const std::string& query, int kinds) {
    return syncer::testing::FoundIds(database_.get(), query, kinds);
  }
  std::vector<std::string> Listed(const std::string& name) { return syncer::testing::ListedIds(database_.get(), name); }
};

// Follows the two steps of a start apart: the lists and the document lookup are checked after
// InitializeObjects(), the search results only after InitializeIndexes() has been given the loaded
// payload.
TEST_F(StartUpLoadTest, TheStartUpObjectsFillTheInMemoryListsAndTheSearchIndex) {
  const std::string ada = Id('E', "adalov"), bob = Id('E', "bobbyt"), cy = Id('E', "cyrill");
  const std::string folder = Id('O', "fold01"), thread = Id('A', "thrd01"), document = Id('B', "docu01");
  const std::string workgroup = Id('R', "wkgp01"), message = Id('D', "mess01");
  const std::string unread = Id('e', "sign01"), read = Id('e', "sign02");
  Payload payload;
  // The read mark of the signals. At 500, the signal with 900 further down counts as unread and
  // the one with 100 does not, so the list holds one id.
  Header(payload.add_users(), kUserId)->set_read_signals_usec(500);
  Header(payload.add_users(), ada)->set_name("Ada Lovelace");
  Header(payload.add_users(), bob)->set_name("Bob Babbage");
  Header(payload.add_users(), cy)->set_name("Cyrill Gone");
  // rbegin() is the user added last, Cyrill. He is still loaded as one of the four users, but a
  // search must not find him.
  payload.mutable_users()->rbegin()->set_deleted(true);
  Contact* ada_contact = Header(payload.add_contacts(), Id('J', "cont01"));
  ada_contact->set_user_id(ada);
  ada_contact->set_affinity(4);
  // A deleted contact does not pair with its user.
  Contact* bob_contact = Header(payload.add_contacts(), Id('J', "cont02"));
  bob_contact->set_user_id(bob);
  // Higher than Ada's 4, so that a deleted contact which was paired after all would show up as 9
  // on Bob's entry instead of the 0 expected below.
  bob_contact->set_affinity(9);
  bob_contact->set_deleted(true);
  Header(payload.add_folders(), folder)->set_title("Quarterly Plans");
  Thread* stored_thread = Header(payload.add_threads(), thread);
  stored_thread->mutable_inbox_record()->set_effective_title("Roadmap Review");
  stored_thread->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  Document* stored_document = Header(payload.add_documents(), document);
  stored_document->set_thread_id(thread);
  stored_document->set_root_id(thread);
  Header(payload.add_workgroups(), workgroup)->set_name("Platform Guild");
  // Stored so that the count of zero messages after the load means that the type was skipped, not
  // that the store had none.
  Header(payload.add_messages(), message)->set_thread_id(thread);
  payload.mutable_messages()->rbegin()->set_root_id(thread);
  Signal* unread_signal = Header(payload.add_signals(), unread);
  unread_signal->set_unread_usec(900);
  unread_signal->set_display_usec(900);
  Header(payload.add_signals(), read)->set_unread_usec(100);
  ASSERT_TRUE(Apply(payload));

  // The next start knows nothing in memory until it loads.
  Reopen();
  // Apply() may have filled the memory of the database before the reopen. Finding nothing here
  // shows that the later results come from the load.
  EXPECT_EQ(Find("ada", proto::autocomplete::USER), std::vector<std::string>());
  std::string thread_of_document;
  EXPECT_FALSE(database_->local_indexes()->GetThreadIdForDocument(document, &thread_of_document));

  Payload loaded;
  ASSERT_TRUE(database_->InitializeObjects(&loaded));
  // The start-up types, and only those.
  EXPECT_EQ(loaded.users_size(), 4);
  // Deleted objects are loaded like the others: Bob's deleted contact is one of these two.
  EXPECT_EQ(loaded.contacts_size(), 2);
  EXPECT_EQ(loaded.folders_size(), 1);
  EXPECT_EQ(loaded.threads_size(), 1);
  EXPECT_EQ(loaded.documents_size(), 1);
  EXPECT_EQ(loaded.workgroups_size(), 1);
  EXPECT_EQ(loaded.signals_size(), 2);
  EXPECT_EQ(loaded.messages_size(), 0);
  // Every type's start-up hook ran.
  EXPECT_EQ(Listed(kUnreadSignalsList), std::vector<std::string>{unread});
  ASSERT_TRUE(database_->local_indexes()->GetThreadIdForDocument(document, &thread_of_document));
  EXPECT_EQ(thread_of_document, thread);

  // Capturing starts after InitializeObjects(), so the message looked for can only come from the
  // index step.
  LogCapture log;
  ASSERT_TRUE(database_->InitializeIndexes(loaded, nullptr));
  EXPECT_TRUE(log.Contains("Autocomplete initialized in "));
  EXPECT_EQ(Find("ada", proto::autocomplete::USER), std::vector<std::string>{ada});
  EXPECT_EQ(Find("babbage", proto::autocomplete::USER), std::vector<std::string>{bob});
  EXPECT_EQ(Find("cyrill", proto::autocomplete::USER), std::vector<std::string>());
  EXPECT_EQ(Find("quarterly", proto::autocomplete::FOLDER), std::vector<std::string>{folder});
  EXPECT_EQ(Find("roadmap", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>{thread});
  EXPECT_EQ(Find("guild", proto::autocomplete::WORKGROUP), std::vector<std::string>{workgroup});
  AutocompletePeer peer(database_->autocomplete());
  // The affinity is not a field of the user: it is taken over from the contact whose user_id names
  // her.
  EXPECT_EQ(peer.entry(ada)->affinity, 4);
  EXPECT_EQ(peer.entry(bob)->affinity, 0);
}

// The start-up load puts the threads into the search index on a thread of
// its own while the other types load and the people go in: the index ends as
// the fill in order makes it, the threads before the folders (a folder whose
// link shares a thread's secret path answers for it) and the people beside
// them. The thread that shares the path is the last of many, so that a fill
// that let the folders in before the threads were done would lose it.
TEST_F(StartUpLoadTest, TheStartUpFillEndsAsIfTheThreadsWentInFirst) {
  const std::string ada = Id('E', "adalov"), folder = Id('O', "fold01"), shared = Id('A', "zzzz99");
  Payload payload;
  Header(payload.add_users(), kUserId);
  Header(payload.add_users(), ada)->set_name("Ada Lovelace");
  Contact* contact = Header(payload.add_contacts(), Id('J', "cont01"));
  contact->set_user_id(ada);
  contact->set_affinity(4);
  // Adding i to 10000 keeps each number at five digits, so the ids run from t10000 to t11999 in
  // both number and byte order. The shared thread's tail zzzz99 sorts after them, which makes it
  // the last in key order.
  for (int i = 0; i < 2000; ++i) {
    Thread* thread = Header(payload.add_threads(), Id('A', "t" + std::to_string(10000 + i)));
    thread->mutable_inbox_record()->set_effective_title("Weekly Notes " + std::to_string(i));
    thread->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  }
  Thread* last = Header(payload.add_threads(), shared);
  last->mutable_inbox_record()->set_effective_title("Roadmap Review");
  last->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  last->set_secret_path("sesame");
  Folder* linked = Header(payload.add_folders(), folder);
  linked->set_title("Quarterly Plans");
  // The same path as the thread's. Whichever goes into the index last answers for it, so this one
  // value shows the order of the fill.
  linked->mutable_link_settings()->set_secret_path("sesame");
  ASSERT_TRUE(Apply(payload));
  Reopen();

  ASSERT_TRUE(database_->Initialize());
  std::string found;
  ASSERT_TRUE(database_->autocomplete()->GetIdForSecretPath("sesame", &found));
  EXPECT_EQ(found, folder);
  // Losing the secret path to the folder does not cost the thread its own entry: it is still found
  // by its title.
  EXPECT_EQ(Find("roadmap", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>{shared});
  // The exact count shows that no thread was dropped while the other types were loading. The
  // shared thread has another title and is not among them.
  EXPECT_EQ(Find("weekly", proto::autocomplete::DOCUMENT_THREAD).size(), 2000u);
  EXPECT_EQ(Find("quarterly", proto::autocomplete::FOLDER), std::vector<std::string>{folder});
  EXPECT_EQ(Find("ada", proto::autocomplete::USER), std::vector<std::string>{ada});
  AutocompletePeer peer(database_->autocomplete());
  EXPECT_EQ(peer.entry(ada)->affinity, 4);
}

// Damage that the start-up load meets after the threads have gone into the
// search index on their own thread: that thread is joined before the rescue
// drops the index it fills, and the load made again fills a new one, with
// only what the rescued store holds.
TEST_F(StartUpLoadTest, AStartUpLoadThatMeetsDamageAfterTheThreadsFillsTheIndexOfTheRescuedStore) {
  const std::string thread = Id('A', "thrd01");
  Payload payload;
  Header(payload.add_threads(), thread)->mutable_inbox_record()->set_effective_title("Roadmap Review");
  payload.mutable_threads(0)->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
  // Sixty titles of 90 characters come to 5400 bytes, more than leveldb's default block of about 4
  // KB, so the folder damaged below can lie in a later block than the thread.
  for (int i = 10; i < 70; ++i) {
    Header(payload.add_folders(), Id('O', "fold" + std::to_string(i)))
        ->set_title("Folder " + std::to_string(i) + " " + std::string(80, 'f'));
  }
  ASSERT_TRUE(Apply(payload));
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "1700000000000000"));
  Reopen();
  // Saved after the reopen, the edit goes to the log and not into the table file that already
  // holds the other objects, so damage to that table leaves it readable.
  Folder renamed = Stored<Folder>(Id('O', "fold10"));
  renamed.set_title("Renamed Plans");
  // The dirty field marks the title as a local edit. That is what sets this folder apart from the
  // other 59, which the rescue leaves for the server to send again.
  renamed.add_dirty(Folder::kTitleFieldNumber);
  ASSERT_TRUE(Save({&renamed}));
  // The store has to be closed before its files are changed: leveldb lets one database at a time
  // hold a directory, and an open one could go on answering from memory.
  database_.reset();
  std::string error;
  // A folder's block: the folders load after the threads.
  ASSERT_TRUE(syncer::testing::DamageStore(data_ + "/" + kUserId + ".2.0", syncer::testing::StoreDamage::kTableFlipped,
                                           ObjectKey(Id('O', "fold58")), &error))
      << error;
  // Opening succeeds with the damage in place. It comes to light when Initialize() reads the
  // folders, by which time the threads have been handed to the index.
  ASSERT_TRUE(Open());

  ASSERT_TRUE(database_->Initialize());
  EXPECT_EQ(database_->store_repair().outcome, StoreRepair::Outcome::kRebuilt) << database_->store_repair().Describe();
  // The rescued store holds the edit alone: the thread is the server's to
  // send again, and the index does not hold it.
  EXPECT_EQ(Find("roadmap", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>());
  EXPECT_EQ(Find("renamed", proto::autocomplete::FOLDER), std::vector<std::string>{Id('O', "fold10")});
}

// The contact lists the start-up load builds from the objects it loaded are
// those a load that reads them from the store builds (the threads-and-signals
// load, which loads no contacts).
TEST_F(StartUpLoadTest, TheContactListsOfTheStartUpLoadAreThoseOfTheStore) {
  // The company that decides who belongs in the site list: the user's own record names it, and the
  // membership records are matched against it.
  const std::string company = Id('c', "comp01");
  const std::string ann = Id('E', "annmem"), ben = Id('E', "benmem"), cal = Id('E', "calout");
  const std::string dee = Id('E', "deeout"), eve = Id('E', "evegon");
  Payload payload;
  User* self = Header(payload.add_users(), kUserId);
  self->mutable_company_data()->set_id(company);
  for (const std::string& id : {ann, ben, cal, dee, eve}) Header(payload.add_users(), id)->set_name("Person " + id);
  // Ann and Ben are live members of the company; Eve's membership is deleted.
  struct Member {
    const char* tail;
    std::string user_id;
    bool deleted;
  };
  // Eve has a contact with an affinity but a deleted membership, so she may appear in the sharing
  // list and must not appear in the site list.
  for (const Member& m : {Member{"memb01", ann, false}, Member{"memb02", ben, false}, Member{"memb03", eve, true}}) {
    CompanyMember* member = Header(payload.add_company_members(), Id('d', m.tail));
    member->set_user_id(m.user_id);
    member->set_company_id(company);
    member->set_deleted(m.deleted);
  }
  // Taken once, so that the times of the contacts keep their distances: Cal's message is exactly
  // 3600 seconds older than Ann's, well within the day that counts as recent.
  const int64_t now = timestamp();
  struct Person {
    const char* tail;
    std::string user_id;
    double affinity;
    int64_t last_direct_message_usec;
    bool site_invite_candidate;
    bool deleted;
  };
  const std::string c_ann = Id('J', "cont01"), c_ben = Id('J', "cont02"), c_cal = Id('J', "cont03");
  // c_gone is expected in none of the lists. Its contact is deleted, although its affinity of 9
  // would put it first in the sharing list and its other values would fit the recent and invite
  // lists too.
  const std::string c_dee = Id('J', "cont04"), c_eve = Id('J', "cont05"), c_gone = Id('J', "cont06");
  for (const Person& p :
       {Person{"cont01", ann, 1, now, false, false}, Person{"cont02", ben, 5, 0, true, false},
        Person{"cont03", cal, 3, now - 3600 * kSecond, true, false}, Person{"cont04", dee, 0, 0, false, false},
        Person{"cont05", eve, 2, 0, false, false}, Person{"cont06", cal, 9, now, true, true}}) {
    Contact* contact = Header(payload.add_contacts(), Id('J', p.tail));
    contact->set_user_id(p.user_id);
    contact->set_affinity(p.affinity);
    contact->set_last_direct_message_usec(p.last_direct_message_usec);
    contact->set_site_invite_candidate(p.site_invite_candidate);
    contact->set_deleted(p.deleted);
  }
  ASSERT_TRUE(Apply(payload));

  const std::vector<std::string> lists = {kContactSiteList, kContactSharingList, kContactRecentList,
                                          kContactSiteInviteList};
  // Worked out from the affinities Ann 1, Ben 5, Cal 3, Dee 0 and Eve 2. The sharing list is
  // ordered by affinity alone, 5, 3, 2, 1, without putting members first, and Dee drops out at 0.
  // In the recent list Ann comes before Cal despite her lower affinity, as her message is newer.
  // The rows stand in the order of `lists`, since the two are compared by position.
  const std::vector<std::vector<std::string>> expected = {
      {c_ben, c_ann},                // live company members, best affinity first
      {c_ben, c_cal, c_eve, c_ann},  // and every other contact with an affinity
      {c_ann, c_cal},                // written to directly within a day
      {c_ben, c_cal},                // invite candidates
  };
  Reopen();
  Payload loaded;
  ASSERT_TRUE(database_->InitializeObjects(&loaded));
  ASSERT_EQ(loaded.contacts_size(), 6);
  ASSERT_EQ(loaded.company_members_size(), 3);
  for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(Listed(lists[i]), expected[i]) << lists[i];

  // Drops the lists built by the first load, so that the second has to build its own and cannot
  // pass on what was left in memory.
  Reopen();
  ASSERT_TRUE(database_->InitializeThreadsAndSignals());
  for (size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(Listed(lists[i]), expected[i]) << lists[i];
}

// Three starts: on an empty store, on the same store a second later, and on a store that has been
// emptied but already carries a server time.
TEST_F(StartUpLoadTest, TheInstallTimeIsWrittenOnceAndOnlyOnAStoreWithoutServerData) {
  ManualClock clock(1700000000 * kSecond);
  Payload first;
  ASSERT_TRUE(database_->InitializeObjects(&first));
  EXPECT_EQ(Preference("installed_usec"), std::to_string(1700000000 * kSecond));
  // Moves the time on, so that a second write of the preference would leave a different value.
  clock.Advance(kSecond);
  Reopen();
  Payload second;
  ASSERT_TRUE(database_->InitializeObjects(&second));
  EXPECT_EQ(Preference("installed_usec"), std::to_string(1700000000 * kSecond));

  ASSERT_TRUE(db()->DeleteAll().ok());
  // Set after DeleteAll(), which would wipe it as well. With min_updated_usec present the store
  // counts as one that has had server data, and its install time is unknown.
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "5"));
  Payload known;
  ASSERT_TRUE(database_->InitializeObjects(&known));
  EXPECT_FALSE(Exists(PreferenceKey("installed_usec")));
}

TEST_F(StartUpLoadTest, AFailedUpgradeLoadsNothing) {
  Payload payload;
  Header(payload.add_threads(), Id('A', "thrd01"));
  ASSERT_TRUE(Apply(payload));
  // Switched on after Apply(), which has to write. leveldb appends each write to its log first, so
  // from here on the writes of the upgrade fail while reads still work.
  env_.set_fail_log_writes(true);
  Payload loaded;
  EXPECT_FALSE(database_->InitializeObjects(&loaded));
  EXPECT_FALSE(database_->InitializeThreadsAndSignals());
  EXPECT_FALSE(database_->Initialize());
  env_.set_fail_log_writes(false);
  // The thread is in the store and could be read, so an empty payload shows that the load stopped
  // at the failed upgrade.
  EXPECT_EQ(loaded.threads_size(), 0);
  EXPECT_FALSE(Exists(PreferenceKey("installed_usec")));
}

// The install time only feeds metrics: a start whose write of it fails goes
// on, says so, and notes it at the next start.
TEST_F(StartUpLoadTest, AnInstallTimeTheStoreDidNotTakeIsLogged) {
  Payload first;
  // Lets the upgrades finish while writes still work. Without this first load the failing writes
  // below would stop the upgrade, as in AFailedUpgradeLoadsNothing, and the install time would not
  // be reached.
  ASSERT_TRUE(database_->InitializeObjects(&first));
  leveldb::WriteBatch forget;
  // Removes the preference alone, so that the next load has just this one value to write again.
  forget.Delete(PreferenceKey("installed_usec"));
  ASSERT_TRUE(db()->Write(db::WriteOptions(), &forget).ok());
  LogCapture log;
  env_.set_fail_log_writes(true);
  Payload second;
  EXPECT_TRUE(database_->InitializeObjects(&second));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("SYNCER Could not store the preference installed_usec"));
  EXPECT_FALSE(Exists(PreferenceKey("installed_usec")));
}

// Objects the disk will not give back fail the start-up load instead of
// starting the engine without them, and the index upgrades and the first
// thumbnail pass that scan them leave what they would have rewritten as it
// was, to be run again at the next start.
TEST_F(StartUpLoadTest, ObjectsTheDiskWillNotGiveBackFailTheStartUpLoad) {
  const std::string thread = Id('A', "thrd01"), document = Id('B', "docu01");
  Payload payload;
  Thread* listed = Header(payload.add_threads(), thread);
  // An inbox position puts the thread into a stored list, which gives the test index entries whose
  // survival it can check.
  listed->set_inbox_position(5);
  listed->set_created_usec(7);
  Document* stored_document = Header(payload.add_documents(), document);
  stored_document->set_thread_id(thread);
  stored_document->set_root_id(thread);
  ASSERT_TRUE(Apply(payload));
  Payload first;
  // Runs the first load to its end while the disk is sound, so that later failures come from
  // reading objects and not from an upgrade still to be made.
  ASSERT_TRUE(database_->InitializeObjects(&first));
  ASSERT_EQ(first.threads_size(), 1);
  ASSERT_TRUE(database_->preferences()->Set("min_updated_usec", "5"));
  // Reopened, everything lives in one table file. The preferences and the
  // index entries are then written again, and reopened they live in a later
  // one, which stays readable while the first does not.
  Reopen();
  // Taken before the entries are written again, so the set names the table that holds the objects
  // and leaves out the later one.
  const std::set<std::string> object_tables = env_.table_files();
  ASSERT_FALSE(object_tables.empty());
  for (const char* prefix : {"preference/", "index/"}) {
    // Writes the value back unchanged. What counts is where it lands: the newer copy hides the old
    // one in the first table, so reading it no longer needs that file.
    for (const std::string& key : Keys(prefix)) Put(key, Get(key));
  }
  const std::vector<std::string> thread_lists = Keys("index/Thread/");
  ASSERT_FALSE(thread_lists.empty());
  Reopen();

  LogCapture log;
  env_.set_fail_table_reads_of(object_tables);
  Payload loaded;
  EXPECT_FALSE(database_->InitializeObjects(&loaded));
  EXPECT_FALSE(database_->InitializeThreadsAndSignals());
  // A rebuild replaces the stored entries of a type. It has to fail before it removes the old
  // ones, or the lists would be left empty, which the comparison with thread_lists would show.
  EXPECT_FALSE(database_->RebuildIndexesForType(proto::id::THREAD));
  // Gives no result to check. That the pass was not taken as done is seen from
  // parcels_initialized, which must still be absent.
  database_->EnableThumbnailParcels();
  env_.set_fail_table_reads_of({});
  EXPECT_TRUE(log.Contains("SYNCER The start-up load could not read the objects of type THREAD"));
  EXPECT_EQ(Keys("index/Thread/"), thread_lists);
  EXPECT_FALSE(Exists(PreferenceKey("parcels_initialized")));
}

TEST_F(StartUpLoadTest, TheThreadsAndSignalsLoadBringsTheMembershipsOfTheThreads) {
  const std::string thread = Id('A', "thrd01"), member = Id('F', "memb01");
  Payload payload;
  Thread* chat = Header(payload.add_threads(), thread);
  chat->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  // Ties the thread to the user's membership. The chat is counted as unread once both have been
  // loaded.
  chat->set_member_id(member);
  chat->set_unread_count(2);
  chat->set_inbox_position(1);
  ThreadMember* membership = Header(payload.add_thread_members(), member);
  membership->set_thread_id(thread);
  membership->set_root_id(thread);
  ASSERT_TRUE(Apply(payload));
  Reopen();
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 0);
  ASSERT_TRUE(database_->InitializeThreadsAndSignals());
  // Counts chats, not messages: the thread has an unread count of 2 and adds 1.
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 1);
  // Unlike InitializeObjects(), this load leaves the install time unwritten, even on a store
  // without server data.
  EXPECT_FALSE(Exists(PreferenceKey("installed_usec")));
}

// For reads from a store that is already open. Its tests need no start-up load, and what they put
// into the store by hand goes through the fixture's Put().
class ObjectQueryTest : public syncer::testing::DatabaseFixture {};

TEST_F(ObjectQueryTest, LoadSamplesAreRareAndCarryTheSourceOfTheStoredCopy) {
  ManualClock clock(1700000000 * kSecond);
  const std::string ada = Id('E', "adalov"), bob = Id('E', "bobbyt"), local = Id('D', "mess01");
  Payload payload;
  Header(payload.add_users(), ada);
  Header(payload.add_users(), bob);
  ASSERT_TRUE(Apply(payload, Source::PARTIAL));
  // A local edit: no checksum record, so no source to report.
  Message edit;
  edit.set_id(local);
  edit.add_dirty(9);
  ASSERT_TRUE(Save({&edit}));
  // Counts afresh at each call, as the delegate keeps every metric it is given and other names may
  // be among them. The comparison adds 0 or 1.
  const auto samples = [&] {
    int count = 0;
    for (const auto& metric : delegate_.metrics()) count += metric.name == "load_object_db";
    return count;
  };

  User user;
  ASSERT_TRUE(database_->LoadObject(ada, &user, false));
  ASSERT_EQ(samples(), 1);
  EXPECT_EQ(delegate_.metrics().back().arguments,
            (std::map<std::string, std::string>{{"source", "PARTIAL"}, {"id_type", "USER"}}));
  // Within a second, another object of the type records nothing.
  clock.Advance(kSecond / 2);
  ASSERT_TRUE(database_->LoadObject(bob, &user, false));
  EXPECT_EQ(samples(), 1);
  // Nor when the clock went back.
  clock.Advance(-kSecond);
  // The clock now stands half a second before the first sample. A negative distance must not pass
  // for a long one.
  ASSERT_TRUE(database_->LoadObject(bob, &user, false));
  EXPECT_EQ(samples(), 1);
  // Eleven minutes later it always does; the result is the read's.
  clock.Advance(11 * 60 * kSecond);
  // 0.5 - 1 + 660 puts the clock 659.5 seconds after the first sample.
  ASSERT_TRUE(database_->LoadObject(bob, &user, false));
  EXPECT_EQ(samples(), 2);
  EXPECT_EQ(user.id(), bob);
  EXPECT_FALSE(database_->LoadObject(Id('E', "nobody"), &user, false));

  // A sample of an object without a source records nothing, and still
  // counts as the type's last one.
  Message message;
  // The time of the last sample is kept for each type, so this first read of a message is due for
  // one, just as Ada's was for users.
  ASSERT_TRUE(database_->LoadObject(local, &message, false));
  EXPECT_EQ(samples(), 2);
}

// The load sample never costs the read, even when recording it throws.
TEST_F(ObjectQueryTest, ALoadSampleThatThrowsStillGivesTheObject) {
  // Throws for the load sample alone and passes other metrics on, so that the rest of the
  // database's reporting works as usual.
  class ThrowingDelegate : public syncer::testing::FakeNetworkDelegate {
   public:
    void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) override {
      if (name == "load_object_db") throw std::runtime_error("the metrics queue is full");
      FakeNetworkDelegate::RecordMetric(name, arguments);
    }
  } throwing;
  const std::string ada = Id('E', "adalov");
  Payload payload;
  Header(payload.add_users(), ada)->set_name("Ada");
  ASSERT_TRUE(Apply(payload, Source::PARTIAL));
  database_->SetNetworkDelegate(&throwing);
  LogCapture log;
  User user;
  EXPECT_TRUE(database_->LoadObject(ada, &user, false));
  // `throwing` is a local and is destroyed before the fixture's database, so the database must be
  // given back a delegate that outlives it.
  database_->SetNetworkDelegate(&delegate_);
  EXPECT_EQ(user.name(), "Ada");
  EXPECT_TRUE(log.Contains("SYNCER Recording a load sample failed: the metrics queue is full"));
}

TEST_F(ObjectQueryTest, HasObjectAnswersForTheSevenTypesItKnows) {
  LogCapture log;
  Payload payload;
  // The positions matter: known[0], the thread, is used below as the root of the document, the
  // message and the section.
  const std::vector<std::string> known = {Id('A', "thrd01"), Id('B', "docu01"), Id('O', "fold01"), Id('E', "user01"),
                                          Id('D', "mess01"), Id('C', "sect01"), Id('J', "cont01")};
  Header(payload.add_threads(), known[0]);
  Header(payload.add_documents(), known[1])->set_root_id(known[0]);
  Header(payload.add_folders(), known[2]);
  Header(payload.add_users(), known[3]);
  Header(payload.add_messages(), known[4])->set_root_id(known[0]);
  Header(payload.add_sections(), known[5])->set_root_id(known[0]);
  Header(payload.add_contacts(), known[6]);
  const std::string workgroup = Id('R', "wkgp01");
  Header(payload.add_workgroups(), workgroup);
  ASSERT_TRUE(Apply(payload));
  for (const std::string& id : known) {
    EXPECT_TRUE(database_->HasObject(id, false)) << id;
    std::string missing = id;
    // Turns abcAAthrd01 into abcAAthrd09, an id of the same type that is not stored. The answer is
    // then no because the object is absent, and nothing is logged.
    missing.back() = '9';
    EXPECT_FALSE(database_->HasObject(missing, false)) << missing;
  }
  EXPECT_FALSE(log.Contains("Type is not included."));
  // The workgroup is in the store, so this no comes from its type alone. The log line is what
  // tells it from an object that is absent.
  EXPECT_FALSE(database_->HasObject(workgroup, false));
  EXPECT_TRUE(log.Contains("Type is not included."));
}

TEST_F(ObjectQueryTest, ACellSectionIsFoundInTheChunkOfItsRow) {
  const std::string thread = Id('A', "thrd01"), row = Id('C', "row001"), column = Id('C', "col001");
  Payload payload;
  // The id of a cell names its row and column but not the thread, which the key of the chunk
  // needs. The stored section of the row supplies it.
  Section* row_section = Header(payload.add_sections(), row);
  row_section->set_thread_id(thread);
  row_section->set_root_id(thread);
  ASSERT_TRUE(Apply(payload));
  CellChunk chunk;
  CellChunk_Cell* cell = chunk.add_rows()->add_cells();
  chunk.mutable_rows(0)->set_row_id(row);
  cell->set_col_id(column);
  cell->mutable_cell_section()->set_id("s:" + row + ";" + column);
  cell->mutable_cell_section()->set_alt_rtml("42");
  chunk.mutable_rows(0)->add_cells()->set_col_id(Id('C', "col002"));
  // Written straight to the store under the thread and the row, the same pair that LoadCellChunk()
  // is given below.
  Put(ChunkKey(thread, row), chunk.SerializeAsString());

  LogCapture log;
  Section found;
  ASSERT_TRUE(database_->LoadCellSection("s:" + row + ";" + column, &found));
  EXPECT_EQ(found.alt_rtml(), "42");
  // A cell without a section reads as an empty one.
  found.set_alt_rtml("stale");
  ASSERT_TRUE(database_->LoadCellSection("s:" + row + ";" + Id('C', "col002"), &found));
  EXPECT_EQ(found.alt_rtml(), "");
  // Three ways to fail: a column the row does not have, a row that is not stored, and an id
  // without the cell form, which is the one that gets logged.
  EXPECT_FALSE(database_->LoadCellSection("s:" + row + ";" + Id('C', "col003"), &found));
  EXPECT_FALSE(database_->LoadCellSection("s:" + Id('C', "row002") + ";" + column, &found));
  EXPECT_FALSE(database_->LoadCellSection(row, &found));
  EXPECT_TRUE(log.Contains("Invalid cell section id: " + row));
  CellChunk read;
  ASSERT_TRUE(database_->LoadCellChunk(thread, row, &read));
  EXPECT_EQ(read.SerializeAsString(), chunk.SerializeAsString());
}

TEST_F(ObjectQueryTest, ListsCachedInMemoryAreNeverReadFromTheStore) {
  const std::string signal = Id('e', "sign01");
  Payload payload;
  Header(payload.add_users(), kUserId)->set_read_signals_usec(500);
  Signal* unread = Header(payload.add_signals(), signal);
  unread->set_unread_usec(900);
  unread->set_display_usec(900);
  ASSERT_TRUE(Apply(payload));
  // An entry that exists in the store alone. If the list were read from there, "stored" would turn
  // up among the ids.
  Put(IndexKey(kUnreadSignalsList, "k", "stored"), "stored");
  // Written in reverse, so that the order of the answer can only come from the sort keys, "a"
  // before "b".
  Put(IndexKey("Thread/all", "b", "second"), "second");
  Put(IndexKey("Thread/all", "a", "first"), "first");

  // Filled beforehand to show that the call replaces what the vector holds and does not append to
  // it.
  std::vector<std::string> ids = {"left over"};
  database_->ListIndexIds(kUnreadSignalsList, &ids);
  EXPECT_EQ(ids, std::vector<std::string>{signal});
  ids = {"left over"};
  database_->ListIndexIds("Thread/all", &ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second"}));
  std::vector<std::pair<std::string, std::string>> entries = {{"left", "over"}};
  database_->ListIndexEntries(kUnreadSignalsList, &entries);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, signal);
  entries = {{"left", "over"}};
  database_->ListIndexEntries("Thread/all", &entries);
  // Each pair holds the id first and the sort key second, the other way round from the arguments
  // of IndexKey().
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"first", "a"}, {"second", "b"}}));
}

TEST_F(ObjectQueryTest, FragmentsAreCountedAsTheyAreListed) {
  proto::fragments::Fragment live, gone;
  live.set_id("f1");
  gone.set_id("f2");
  gone.set_deleted(true);
  Put(FragmentKey("people", "", "f1"), live.SerializeAsString());
  Put(FragmentKey("people", "", "f2"), gone.SerializeAsString());
  // Holds the same fragment as the first key, id "f1" included. The size of 2 below therefore also
  // shows that the map is not keyed by the fragment's own id, which would merge the two.
  Put(FragmentKey("places", "", "f3"), live.SerializeAsString());
  std::map<std::string, proto::fragments::Fragment> fragments;
  ASSERT_TRUE(database_->LoadFragments(&fragments));
  EXPECT_EQ(fragments.size(), 2u);
  EXPECT_EQ(database_->CountFragments("people"), 1);
  EXPECT_EQ(database_->CountFragments("places"), 1);
  EXPECT_EQ(database_->CountFragments("nowhere"), 0);
}

TEST_F(ObjectQueryTest, DebugRootsListTheStoredObjectsOfEachRootWithItsReceipt) {
  const std::string thread = Id('A', "thrd01"), message = Id('D', "mess01");
  Payload payload;
  Header(payload.add_threads(), thread, 3);
  Message* stored = Header(payload.add_messages(), message, 4);
  stored->set_thread_id(thread);
  stored->set_root_id(thread);
  proto::api::SyncerResponse response;
  *response.mutable_payloads() = payload;
  // The receipt travels beside the payload, in the group marker of its root, which is why this
  // test applies a whole response and not just a payload.
  proto::api::RootData* marker = response.add_group_marker_updates();
  marker->set_root_id(thread);
  marker->mutable_receipt()->set_signature(0x5157);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySyncerResponse(response, &changes, Source::PARTIAL));

  proto::api::DebugRootRequest request;
  ASSERT_TRUE(request.ParseFromString(database_->SerializeDebugRoots()));
  // One root for two objects: the message names the thread as its root, and the thread, which sets
  // no root id, is listed under itself.
  ASSERT_EQ(request.roots_size(), 1);
  const Root& root = request.roots(0);
  EXPECT_EQ(root.root_id(), thread);
  EXPECT_EQ(root.receipt().signature(), 0x5157u);
  std::map<std::string, int64_t> elements;
  // Gathered into a map so that the order in which the elements are listed does not matter.
  for (const Root_Element& element : root.elements()) elements[element.id()] = element.sequence();
  EXPECT_EQ(elements, (std::map<std::string, int64_t>{{thread, 3}, {message, 4}}));
}

}  // namespace
}  // namespace syncer
