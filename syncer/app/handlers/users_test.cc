// The user-update handlers through Call, over the signed-in user stored as
// the server sent it: the fields each request changes, the marks they leave,
// the lists they merge and bound, the element preferences merge, what an
// upload then claims, and two updates at once.
#include "syncer/app/handlers/users.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "elements_common.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "users_common.pb.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Copies the dirty list as it stands, in order and with repeats, so that a test can check the
// order in which fields were applied and see a field marked twice.
std::vector<int> Marks(const User& user) { return {user.dirty().begin(), user.dirty().end()}; }

// Turns the change record into its message form, where a test can read the ids written, the
// objects saved and the lists touched.
ChangesData Recorded(const Changes& changes) {
  ChangesData data;
  changes.Serialize(&data, false);
  return data;
}

// Entry is deduced from the list and from the function pointer alike, so a key function for
// another entry type does not compile. A lambda would not deduce; pass a plain function such as
// ColorKey.
template <typename Entry>
std::vector<std::string> PickedKeys(const google::protobuf::RepeatedPtrField<Entry>& entries,
                                    std::string (*key)(const Entry&)) {
  std::vector<std::string> keys;
  for (const Entry& entry : entries) keys.push_back(key(entry));
  return keys;
}
std::string ColorKey(const proto::users::RecentlyPickedColor& entry) { return entry.color(); }
std::string EmojiKey(const proto::users::RecentlyPickedEmoji& entry) { return entry.emoji_name(); }
// The merge matches images by hash alone, so the suffix is what lets a test tell the stored image
// from the deleted one that took its place under the same hash.
std::string ImageKey(const proto::users::RecentlyPickedImage& entry) {
  return entry.original().hash() + (entry.deleted() ? "(deleted)" : "");
}
std::string StickerKey(const proto::users::RecentlyPickedSticker& entry) { return entry.sticker().id(); }
// One text per pref lets a single matcher check key, value and order together.
std::string PrefText(const proto::elements::ElementPreferences_Pref& pref) { return pref.key() + "=" + pref.value(); }

// Seeds the signed-in user through Apply, as a server write, then sends requests through Call and
// reads the record back from the store. What a test checks is therefore what was saved, not the
// handler's copy in memory.
class UsersTest : public syncer::testing::HandlersFixture {
 protected:
  // The signed-in user as the server sent it, with what `fill` sets.
  void StoreUser(const std::function<void(User*)>& fill = nullptr) {
    // `fill` runs on the payload before it is applied, so whatever it sets counts as the server's
    // state and carries no dirty mark of its own.
    Payload payload;
    User* user = ServerCopy(payload.add_users(), kUserId, kUserId);
    user->set_name("Self");
    if (fill) fill(user);
    // A failed ASSERT returns from this helper only, not from the test. A caller that must stop
    // there wraps the call in ASSERT_NO_FATAL_FAILURE, as the table test does.
    ASSERT_TRUE(Apply(payload));
  }

  // The response is dropped because the handler puts nothing in it; the result, the change record
  // and the stored user are what a test can check.
  bool Update(const proto::handlers::UpdateUser_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateUser_Response response;
    return Call(proto::handlers::UPDATE_USER, request, &response, changes);
  }
  bool UpdateLimited(const proto::handlers::UpdateUserLimited_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateUserLimited_Response response;
    return Call(proto::handlers::UPDATE_USER_LIMITED, request, &response, changes);
  }

  User StoredUser() { return Stored<User>(kUserId); }

  // An empty account database again, for the next case of a table.
  void FreshStore() {
    // Order matters: the handlers work through the database, so they go first, and the database is
    // closed before its files are wiped. Open then has to succeed before the next StoreUser or
    // Call.
    handlers_.reset();
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
  }
};

TEST_F(UsersTest, AnEmptyRequestSavesTheUserUnchanged) {
  StoreUser();
  Changes changes(Changes::LOCAL);
  // No field is present, so no branch runs and no mark is added, but the handler has no early
  // return for this: it still reaches SaveObject.
  ASSERT_TRUE(Update(proto::handlers::UpdateUser_Request(), &changes));
  const User user = StoredUser();
  EXPECT_THAT(Marks(user), IsEmpty());
  EXPECT_EQ(user.name(), "Self");
  // Written all the same, and so in the record.
  const ChangesData recorded = Recorded(changes);
  EXPECT_THAT(recorded.ids(), ElementsAre(kUserId));
  ASSERT_EQ(recorded.data().users_size(), 1);
  EXPECT_EQ(recorded.data().users(0).name(), "Self");
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

TEST_F(UsersTest, WithoutTheUserStoredNothingIsWritten) {
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateUser_Request request;
  request.set_language("fr");
  // The handlers change a record they have read and never make one from the request, so a failed
  // read ends the call before any field is applied.
  EXPECT_FALSE(Update(request, &changes));
  proto::handlers::UpdateUserLimited_Request limited;
  limited.set_selected_slide_layout_picker_tab_id("tab");
  EXPECT_FALSE(UpdateLimited(limited, &changes));
  EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
  // Looks at the raw keys as well, since the change record alone would not show an object written
  // without being recorded.
  EXPECT_THAT(Keys("object/"), IsEmpty());
}

TEST_F(UsersTest, AFailedWriteIsAFalseResultWithTheErrorRecorded) {
  StoreUser();
  proto::handlers::UpdateUser_Request request;
  request.set_language("fr");
  Changes changes(Changes::LOCAL);
  // LevelDB appends each write to its log first, so failing the log fails the save after the
  // handler has already changed its own copy of the user.
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(Update(request, &changes));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(changes.leveldb_write_error());
  // The change was made only to the handler's local User, so the stored record still has no
  // language, and no dirty key is left to offer the user for upload.
  EXPECT_FALSE(StoredUser().has_language());
  EXPECT_THAT(Keys("dirty/"), IsEmpty());
}

// Every field of UPDATE_USER at once: the marks come in the order the fields
// are applied, shared set first, and each field holds what was sent.
TEST_F(UsersTest, EveryFieldOfUpdateUserWithItsMarkInOrder) {
  // The stored values are chosen so that each conditional branch has work to do. The address
  // starts with notifications on, because sending an equal setting adds no mark 23, and the
  // unverified address must exist for mark 40. The inbox setting starts false so that a copied
  // true would show.
  StoreUser([](User* user) {
    proto::users::Email* email = user->add_emails();
    email->set_address("self@example.com");
    email->set_send_notifications(true);
    user->add_unverified_emails()->set_address("old@example.com");
    user->add_pictures()->set_hash("old-picture");
    user->mutable_notification_settings()->set_show_in_inbox(false);
  });
  proto::handlers::UpdateUser_Request request;
  request.set_seen_signals_usec(11);
  request.set_read_signals_usec(12);
  request.add_usage_milestone_names("created_document");
  request.add_scoped_search_nux_seen_locations(proto::navigation::INBOX);
  request.add_recent_task_searches()->set_query_string("q");
  request.add_recently_picked_colors()->set_color("red");
  request.add_recently_picked_stickers()->mutable_sticker()->set_id("st1");
  request.add_recently_picked_emojis()->set_emoji_name("smile");
  request.add_recently_picked_images()->mutable_original()->set_hash("img1");
  // An element id with no prefs is enough: the merge still makes the entry and its dirty record,
  // and mark 74 is added. The id must have the right form or the whole request is refused.
  request.mutable_element_preferences()->set_element_config_id(ServerId(proto::id::ELEMENT_CONFIG, "elem01"));
  request.mutable_notification_settings()->set_desktop_settings(proto::users::NotificationSettings::ALL_ACTIVITY);
  request.mutable_notification_settings()->set_show_in_inbox(true);   // not the page's to change
  request.mutable_notification_settings()->set_mute_broadcast(true);  // nor this
  // Calling the mutable accessor is enough to make a message field present, so the handler's has_
  // test passes and the mark is added though the message is empty. The bare mutable_ calls further
  // down rely on the same thing.
  request.mutable_local_document_snapshots_request();
  request.set_country("CA");
  request.set_language("fr");
  request.set_digest_emails_enabled(true);
  // An explicit false is still present in the request, so it is stored and marked 38; the handler
  // tests presence, not the value.
  request.set_signal_emails_enabled(false);
  request.mutable_email()->set_address("self@example.com");
  request.mutable_email()->set_send_notifications(false);
  request.mutable_unverified_email()->set_address("old@example.com");
  request.add_pictures()->set_hash("new-picture");
  request.mutable_user_preferences();
  request.mutable_incentives();
  request.mutable_control_flow_states();
  request.mutable_user_progress();
  request.mutable_surveys_progress();
  request.mutable_terms_update_status();
  request.mutable_elements_explorer_seen_config_ids();
  request.set_tasks_hide_usec(31);
  request.add_personal_task_thread_ids(ServerId(proto::id::THREAD, "task01"));
  request.set_snake_high_score(34);
  request.set_banner_dismissed_sequence(37);
  // No integration entry is stored, so there is no default to move, yet mark 113 is added because
  // it depends only on the field being sent.
  request.set_default_organization_id("org");
  request.mutable_do_not_disturb();
  // Carried, applied by neither handler.
  request.set_ignored_flag_17(true);
  request.set_ignored_flag_38(true);
  request.set_ignored_flag_41(true);

  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Update(request, &changes));
  const User user = StoredUser();
  // This pins the order of the handler's branches, not of the setters above: 76 (country) comes
  // before 51 (language), and 91 (hide time) before 90 (task threads). Moving a branch in the
  // handler changes this list.
  EXPECT_THAT(Marks(user),
              ElementsAre(30, 106, 24, 74, 96, 81, 84, 86, 87, 98,  // shared set
                          39, 68, 76, 51, 37, 38, 23, 40, 13, 55, 56, 57, 58, 78, 83, 80, 91, 90, 97, 109, 113, 122));
  EXPECT_EQ(user.seen_signals_usec(), 11);
  EXPECT_EQ(user.read_signals_usec(), 12);
  EXPECT_TRUE(user.usage_milestones().created_document());
  EXPECT_EQ(user.notification_settings().desktop_settings(), proto::users::NotificationSettings::ALL_ACTIVITY);
  EXPECT_FALSE(user.notification_settings().show_in_inbox());
  EXPECT_FALSE(user.notification_settings().has_mute_broadcast());
  EXPECT_TRUE(user.has_local_document_snapshots_request());
  EXPECT_EQ(user.country(), "CA");
  EXPECT_EQ(user.language(), "fr");
  EXPECT_TRUE(user.digest_emails_enabled());
  EXPECT_FALSE(user.signal_emails_enabled());
  EXPECT_FALSE(user.emails(0).send_notifications());
  EXPECT_THAT(user.unverified_emails(), IsEmpty());
  ASSERT_EQ(user.pictures_size(), 1);
  EXPECT_EQ(user.pictures(0).hash(), "new-picture");
  EXPECT_EQ(user.tasks_hide_usec(), 31);
  EXPECT_THAT(user.personal_task_thread_ids(), ElementsAre(ServerId(proto::id::THREAD, "task01")));
  EXPECT_EQ(user.snake_high_score(), 34);
  EXPECT_EQ(user.banner_dismissed_sequence(), 37);
  EXPECT_TRUE(user.has_do_not_disturb());
  EXPECT_FALSE(user.has_gender());

  // The record carries the user as written, dirty list and all.
  const ChangesData recorded = Recorded(changes);
  ASSERT_EQ(recorded.data().users_size(), 1);
  // The record must hold the user after the marks were added; a copy taken earlier would differ
  // here.
  EXPECT_THAT(Marks(recorded.data().users(0)), ElementsAreArray(Marks(user)));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

// Each case: what the user had, what the request sends, the marks added and
// what the user then holds.
TEST_F(UsersTest, EachOwnFieldChangesOnlyWhatItNames) {
  // A null `stored` leaves the plain user, since StoreUser skips an empty function. `marks` is
  // compared whole and in order, so an empty list asserts that the request was no edit at all.
  struct Case {
    const char* label;
    std::function<void(User*)> stored;
    std::function<void(proto::handlers::UpdateUser_Request*)> request;
    std::vector<int> marks;
    std::function<void(const User&)> check;
  };
  const std::vector<Case> cases = {
      {"language and country: country is applied first",
       nullptr,
       [](auto* r) {
         r->set_language("fr");
         r->set_country("CA");
       },
       {76, 51},
       [](const User& u) {
         EXPECT_EQ(u.language(), "fr");
         EXPECT_EQ(u.country(), "CA");
       }},
      // No edit: the list would put back another device's newer setting.
      {"an address whose setting is already so",
       [](User* u) { u->add_emails()->set_address("a@example.com"); },
       [](auto* r) { r->mutable_email()->set_address("a@example.com"); },
       {},
       [](const User& u) { EXPECT_TRUE(u.emails(0).send_notifications()); }},
      {"an address the user has not",
       [](User* u) { u->add_emails()->set_address("a@example.com"); },
       [](auto* r) {
         r->mutable_email()->set_address("b@example.com");
         // False differs from what the stored address holds, so a wrong match would show both as a
         // mark 23 and as a changed setting.
         r->mutable_email()->set_send_notifications(false);
       },
       {},
       [](const User& u) { EXPECT_TRUE(u.emails(0).send_notifications()); }},
      {"an unverified address held twice: the first goes",
       [](User* u) {
         u->add_unverified_emails()->set_address("x@example.com");
         u->add_unverified_emails()->set_address("y@example.com");
         u->add_unverified_emails()->set_address("x@example.com");
       },
       [](auto* r) { r->mutable_unverified_email()->set_address("x@example.com"); },
       {40},
       [](const User& u) {
         // The handler stops after one deletion, so x, y, x becomes y, x: the later duplicate
         // stays and the order of the rest is kept. Stopping also means that its index is not used
         // again on the shortened list.
         ASSERT_EQ(u.unverified_emails_size(), 2);
         EXPECT_EQ(u.unverified_emails(0).address(), "y@example.com");
         EXPECT_EQ(u.unverified_emails(1).address(), "x@example.com");
       }},
      {"an unverified address the user has not",
       [](User* u) { u->add_unverified_emails()->set_address("x@example.com"); },
       [](auto* r) { r->mutable_unverified_email()->set_address("z@example.com"); },
       {},
       [](const User& u) { EXPECT_EQ(u.unverified_emails_size(), 1); }},
      {"no pictures sent keeps the pictures",
       [](User* u) { u->add_pictures()->set_hash("p"); },
       [](auto* r) { r->set_language("de"); },
       {51},
       [](const User& u) { EXPECT_EQ(u.pictures_size(), 1); }},
      {"task threads: empty entries dropped",
       [](User* u) { u->add_personal_task_thread_ids(ServerId(proto::id::THREAD, "old001")); },
       [](auto* r) {
         // The sent list replaces the stored one, so old001 goes. The empty entry passes the id
         // check and is left out of the result, but it still counts towards the request's size: a
         // list of one empty entry would clear the stored threads and add mark 90.
         r->add_personal_task_thread_ids(ServerId(proto::id::THREAD, "aaaaaa"));
         r->add_personal_task_thread_ids("");
         r->add_personal_task_thread_ids(ServerId(proto::id::THREAD, "bbbbbb"));
       },
       {90},
       [](const User& u) {
         EXPECT_THAT(u.personal_task_thread_ids(),
                     ElementsAre(ServerId(proto::id::THREAD, "aaaaaa"), ServerId(proto::id::THREAD, "bbbbbb")));
       }},
      {"a milestone name that is no field",
       nullptr,
       [](auto* r) { r->add_usage_milestone_names("no_such_milestone"); },
       {24},
       [](const User& u) {
         // Taking the mutable milestones makes the message present before any name is looked up.
         // The unknown name then sets nothing, which leaves a present message of zero bytes and
         // mark 24.
         EXPECT_TRUE(u.has_usage_milestones());
         EXPECT_EQ(u.usage_milestones().ByteSizeLong(), 0u);
       }},
      {"notification settings: only what was sent, mark even when nothing is",
       [](User* u) {
         u->mutable_notification_settings()->set_mobile_settings(proto::users::NotificationSettings::NONE);
       },
       [](auto* r) { r->mutable_notification_settings(); },
       {39},
       [](const User& u) {
         // The message sent is present but empty, so each inner has_ test fails and the stored
         // NONE survives; assigning the whole message would have erased it.
         EXPECT_EQ(u.notification_settings().mobile_settings(), proto::users::NotificationSettings::NONE);
         EXPECT_FALSE(u.notification_settings().has_desktop_settings());
       }},
      {"a default organization no entry has: none is the default",
       [](User* u) {
         u->add_kestrane_integration_data()->set_organization_id("o1");
         u->mutable_kestrane_integration_data(0)->set_is_default(true);
         u->add_kestrane_integration_data()->set_organization_id("o2");
       },
       [](auto* r) { r->set_default_organization_id("o3"); },
       {113},
       [](const User& u) {
         // The handler clears the flag on each entry before comparing ids, so an id that matches
         // nothing, o3 here, leaves no default rather than the old one.
         EXPECT_FALSE(u.kestrane_integration_data(0).is_default());
         EXPECT_FALSE(u.kestrane_integration_data(1).is_default());
       }},
      {"a default organization moves the default",
       [](User* u) {
         u->add_kestrane_integration_data()->set_organization_id("o1");
         u->mutable_kestrane_integration_data(0)->set_is_default(true);
         u->add_kestrane_integration_data()->set_organization_id("o2");
       },
       [](auto* r) { r->set_default_organization_id("o2"); },
       {113},
       [](const User& u) {
         // For o1 the flag is cleared and the id does not match; for o2 the id matches and the
         // flag is set. The result does not depend on the order of the entries.
         EXPECT_FALSE(u.kestrane_integration_data(0).is_default());
         EXPECT_TRUE(u.kestrane_integration_data(1).is_default());
       }},
      {"integrations sent replace the list after the default moved",
       [](User* u) { u->add_kestrane_integration_data()->set_organization_id("o1"); },
       [](auto* r) {
         // Both branches run, each adding 113. First o1 becomes the default, then the sent list
         // replaces all entries, and o9 carries no flag. A request that sends both must set the
         // default inside the list, because the id has no effect on it.
         r->set_default_organization_id("o1");
         r->add_kestrane_integration_data()->set_organization_id("o9");
       },
       {113, 113},
       [](const User& u) {
         ASSERT_EQ(u.kestrane_integration_data_size(), 1);
         EXPECT_EQ(u.kestrane_integration_data(0).organization_id(), "o9");
         EXPECT_FALSE(u.kestrane_integration_data(0).is_default());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty store, so that marks and fields of the case before cannot
    // leak into the exact comparisons below. The macro ends the test if a helper failed.
    ASSERT_NO_FATAL_FAILURE(FreshStore());
    ASSERT_NO_FATAL_FAILURE(StoreUser(c.stored));
    proto::handlers::UpdateUser_Request request;
    c.request(&request);
    ASSERT_TRUE(Update(request));
    const User user = StoredUser();
    EXPECT_THAT(Marks(user), ElementsAreArray(c.marks));
    c.check(user);
  }
}

TEST_F(UsersTest, RecentlyPickedItemsMoveToTheEndAndTheOldestGoPastTheBound) {
  StoreUser([](User* user) {
    user->add_recently_picked_colors()->set_color("red");
    user->add_recently_picked_colors()->set_color("blue");
    user->add_recently_picked_images()->mutable_original()->set_hash("h1");
    user->add_recently_picked_images()->mutable_original()->set_hash("h2");
    user->add_recently_picked_stickers()->mutable_sticker()->set_id("s1");
    // Filled exactly to the bound, so that a pick of a stored key keeps the size and a pick of a
    // new key pushes out one entry. The bound must be at least 6 for e5 to be among the stored
    // entries.
    for (int i = 0; i < limits::kMaxRecentlyPicked; ++i) {
      user->add_recently_picked_emojis()->set_emoji_name("e" + std::to_string(i));
    }
  });
  proto::handlers::UpdateUser_Request request;
  request.add_recently_picked_colors()->set_color("red");
  proto::users::RecentlyPickedImage* image = request.add_recently_picked_images();
  image->mutable_original()->set_hash("h1");
  // The sent entry replaces the stored one whole, so the deleted flag arrives with it. The image
  // is not removed from the list; it moves to the end like any other pick.
  image->set_deleted(true);
  request.add_recently_picked_stickers();  // no sticker: the empty key
  request.add_recently_picked_emojis()->set_emoji_name("e5");
  request.add_recently_picked_emojis()->set_emoji_name("new");
  ASSERT_TRUE(Update(request));

  const User user = StoredUser();
  // Stored red, blue with red picked: red is left out of the old entries, blue is kept, and red is
  // added at the end. The size stays at two.
  EXPECT_THAT(PickedKeys(user.recently_picked_colors(), &ColorKey), ElementsAre("blue", "red"));
  EXPECT_THAT(PickedKeys(user.recently_picked_images(), &ImageKey), ElementsAre("h2", "h1(deleted)"));
  EXPECT_THAT(PickedKeys(user.recently_picked_stickers(), &StickerKey), ElementsAre("s1", ""));
  // e5 moved to the end, "new" was added: one too many, so e0 went.
  const std::vector<std::string> emojis = PickedKeys(user.recently_picked_emojis(), &EmojiKey);
  // With a bound of N, the N stored names lose e5 and gain e5 and new, which makes N + 1, and
  // trimming takes one from the front.
  ASSERT_EQ(emojis.size(), static_cast<size_t>(limits::kMaxRecentlyPicked));
  EXPECT_EQ(emojis.front(), "e1");
  EXPECT_EQ(emojis[emojis.size() - 2], "e5");
  EXPECT_EQ(emojis.back(), "new");
  EXPECT_THAT(Marks(user), ElementsAre(84, 86, 87, 98));
}

TEST_F(UsersTest, SearchesAndSeenLocationsAppendUpToTheirBounds) {
  StoreUser([](User* user) {
    // Starts at the bound, so that the one search appended below must push out the oldest.
    for (int i = 0; i < limits::kMaxRecentTaskSearches; ++i) {
      user->add_recent_task_searches()->set_query_string("q" + std::to_string(i));
    }
    user->mutable_feature_usage()->add_scoped_search_nux_seen_locations(proto::navigation::INBOX);
  });
  proto::handlers::UpdateUserLimited_Request request;
  request.add_recent_task_searches()->set_query_string("latest");
  // Already stored. Unlike the picked lists, this list is not matched by key, so the repeat takes
  // a place of its own and counts towards the bound.
  request.add_scoped_search_nux_seen_locations(proto::navigation::INBOX);
  request.add_scoped_search_nux_seen_locations(proto::navigation::ALL_DOCUMENTS);
  ASSERT_TRUE(UpdateLimited(request));

  const User user = StoredUser();
  ASSERT_EQ(user.recent_task_searches_size(), limits::kMaxRecentTaskSearches);
  // With a bound of N, q0 to q(N-1) plus latest make N + 1 entries; the front one, q0, is erased.
  EXPECT_EQ(user.recent_task_searches(0).query_string(), "q1");
  EXPECT_EQ(user.recent_task_searches(limits::kMaxRecentTaskSearches - 1).query_string(), "latest");
  // Appended as sent, repeats and all; the record's own mark for the list.
  EXPECT_THAT(user.feature_usage().scoped_search_nux_seen_locations(),
              ElementsAre(proto::navigation::INBOX, proto::navigation::INBOX, proto::navigation::ALL_DOCUMENTS));
  // Two levels of marks: 2 inside the feature-usage record says which of its lists changed, and 96
  // on the user says that the record did.
  EXPECT_THAT(user.feature_usage().dirty(), ElementsAre(2));
  EXPECT_THAT(Marks(user), ElementsAre(96, 81));
}

TEST_F(UsersTest, ElementPreferencesMerge) {
  using Prefs = google::protobuf::RepeatedPtrField<proto::elements::ElementPreferences>;
  using Dirty = google::protobuf::RepeatedPtrField<proto::elements::DirtyElementPreference>;
  // Calls the merge directly, with no store or handler, so ids such as E1 need not pass the id
  // check that guards the requests.
  auto pref = [](proto::elements::ElementPreferences* entry, const std::string& key, const std::string& value) {
    proto::elements::ElementPreferences_Pref* p = entry->add_prefs();
    p->set_key(key);
    p->set_value(value);
  };
  Prefs preferences;
  Dirty dirty;
  proto::elements::ElementPreferences* stored = preferences.Add();
  stored->set_element_config_id("E1");
  // The stored time is 5 and the update carries 9, to show that only prefs are merged into an
  // entry; its other fields are not taken from the update.
  stored->set_last_updated_usec(5);
  pref(stored, "a", "1");
  pref(stored, "b", "2");

  proto::elements::ElementPreferences update;
  update.set_element_config_id("E1");
  update.set_last_updated_usec(9);
  pref(&update, "a", "");
  pref(&update, "c", "3");
  UpdateElementPreferences(update, &preferences, &dirty);
  ASSERT_EQ(preferences.size(), 1);
  std::vector<std::string> prefs;
  for (const auto& p : preferences.Get(0).prefs()) prefs.push_back(PrefText(p));
  // Key a is sent without a value, so it is not added, and being among the sent keys it is not
  // carried over either. Then c is added as sent, and b, not named, follows from the old prefs.
  EXPECT_THAT(prefs, ElementsAre("c=3", "b=2"));
  EXPECT_EQ(preferences.Get(0).last_updated_usec(), 5);
  ASSERT_EQ(dirty.size(), 1);
  EXPECT_EQ(dirty.Get(0).element_config_id(), "E1");
  // The deleted key is recorded beside the changed one; the prefs alone no longer show that a was
  // ever there.
  EXPECT_THAT(dirty.Get(0).keys(), ElementsAre("a", "c"));

  // An element with no entry gets one of the prefs with a value; every call
  // records the keys anew.
  proto::elements::ElementPreferences other;
  other.set_element_config_id("E2");
  // There is nothing to delete in a new entry, so x leaves no pref behind, yet its key is still
  // recorded.
  pref(&other, "x", "");
  pref(&other, "y", "7");
  UpdateElementPreferences(other, &preferences, &dirty);
  // A second run of the same update leaves E1 at c=3, b=2 but adds a third dirty record. Records
  // are not merged by element, so their number follows the calls, not the elements.
  UpdateElementPreferences(update, &preferences, &dirty);
  ASSERT_EQ(preferences.size(), 2);
  ASSERT_EQ(preferences.Get(1).prefs_size(), 1);
  EXPECT_EQ(PrefText(preferences.Get(1).prefs(0)), "y=7");
  ASSERT_EQ(dirty.size(), 3);
  EXPECT_THAT(dirty.Get(1).keys(), ElementsAre("x", "y"));
  EXPECT_EQ(dirty.Get(2).element_config_id(), "E1");
}

TEST_F(UsersTest, UpdateUserLimitedTakesTheSharedSetUnderItsOwnNumbers) {
  StoreUser([](User* user) { user->mutable_template_adoption(); });
  proto::handlers::UpdateUserLimited_Request request;
  request.set_seen_signals_usec(21);
  request.set_read_signals_usec(22);
  request.add_recently_picked_images()->mutable_original()->set_hash("img");
  request.mutable_element_preferences()->set_element_config_id(ServerId(proto::id::ELEMENT_CONFIG, "elem01"));
  request.set_selected_slide_layout_picker_tab_id("tab-2");
  // This field is merged, not assigned: MergeFrom overwrites only the fields the request sets and
  // would append to repeated ones, so other stored values of the record stay.
  request.mutable_template_adoption()->set_seen_nux_flow(true);
  request.mutable_do_not_disturb();  // carried, not applied
  ASSERT_TRUE(UpdateLimited(request));

  const User user = StoredUser();
  // The shared fields come first in the order of ApplyUserUpdate, which puts 74 before 98 although
  // the image was set earlier, then the two fields that belong to this request alone.
  EXPECT_THAT(Marks(user), ElementsAre(30, 106, 74, 98, 108, 123));
  EXPECT_EQ(user.seen_signals_usec(), 21);
  EXPECT_EQ(user.read_signals_usec(), 22);
  EXPECT_EQ(user.recently_picked_images(0).original().hash(), "img");
  // The element had no entry and no prefs were sent, but the merge still makes an entry and one
  // dirty record for it.
  ASSERT_EQ(user.element_preferences_size(), 1);
  EXPECT_EQ(user.dirty_element_preferences_size(), 1);
  EXPECT_EQ(user.selected_slide_layout_picker_tab_id(), "tab-2");
  EXPECT_TRUE(user.template_adoption().seen_nux_flow());
  EXPECT_FALSE(user.has_do_not_disturb());
}

// The signal times the user record carries move the local indexes' unread
// signals as the record is written.
TEST_F(UsersTest, TheReadTimeTakesSignalsOutOfTheUnreadList) {
  StoreUser();
  const std::string signal_id = ServerId(proto::id::SIGNAL, "sig001");
  Payload payload;
  Signal* signal = ServerCopy(payload.add_signals(), signal_id, kUserId);
  signal->set_display_usec(500);
  signal->set_unread_usec(500);
  signal->set_read(false);
  ASSERT_TRUE(Apply(payload));
  // Without this check the empty list at the end would prove nothing, as the signal might never
  // have been listed.
  ASSERT_THAT(syncer::testing::ListedIds(database_.get(), kUnreadSignalsList), ElementsAre(signal_id));

  proto::handlers::UpdateUserLimited_Request request;
  // Past the signal's times of 500, so the signal leaves the unread list, although the handler
  // saves only the user and is never handed the signal.
  request.set_read_signals_usec(600);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateLimited(request, &changes));
  EXPECT_THAT(syncer::testing::ListedIds(database_.get(), kUnreadSignalsList), IsEmpty());
  EXPECT_EQ(database_->local_indexes()->ReadSignalsUsec(), 600);
  // The unread list changes as a side effect of saving the user, and the change record has to name
  // that list too, not just the user's id.
  bool listed = false;
  const ChangesData recorded = Recorded(changes);
  for (const auto& index : recorded.indexes()) listed |= index.index_id() == kUnreadSignalsList;
  EXPECT_TRUE(listed);
}

TEST_F(UsersTest, IdsOfTheWrongFormAreRefusedWithNothingWritten) {
  StoreUser();
  struct Case {
    const char* label;
    std::function<void(proto::handlers::UpdateUser_Request*)> request;
    std::string logged;
  };
  // The empty element id is refused because the check runs whenever element preferences are
  // present, while an empty task thread id is passed over and so has no case here.
  const std::vector<Case> cases = {
      {"a task thread that is a document",
       [](auto* r) { r->add_personal_task_thread_ids(ServerId(proto::id::DOCUMENT, "doc001")); },
       "UPDATE_USER refused: 'abcABdoc001' is no THREAD id"},
      {"a task thread id with a slash", [](auto* r) { r->add_personal_task_thread_ids("abcAA/x/y/z"); },
       "UPDATE_USER refused: 'abcAA/x/y/z' is no THREAD id"},
      {"an element config id that is empty", [](auto* r) { r->mutable_element_preferences(); },
       "UPDATE_USER refused: '' is no ELEMENT_CONFIG id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    proto::handlers::UpdateUser_Request request;
    // A valid field beside the bad id shows that a request is refused whole: the ids are checked
    // before the user is read, so nothing is applied in part.
    request.set_language("xx");
    c.request(&request);
    Changes changes(Changes::LOCAL);
    // Has to exist before the call, since the refusal is logged during it.
    LogCapture capture;
    EXPECT_FALSE(Update(request, &changes));
    EXPECT_TRUE(capture.Contains(c.logged)) << ::testing::PrintToString(capture.messages());
    EXPECT_THAT(Recorded(changes).ids(), IsEmpty());
    EXPECT_FALSE(StoredUser().has_language());
  }
}

// What a claim then takes for upload: the user with its marks as written,
// which the store moves to pending.
TEST_F(UsersTest, AnUpdateFollowedByAClaimUploadsTheMarkedUser) {
  StoreUser();
  proto::handlers::UpdateUser_Request request;
  request.set_language("fr");
  request.set_country("CA");
  // Sets the same request field again, so the handler sees one language and marks 51 once.
  request.set_language("fr");
  ASSERT_TRUE(Update(request));
  proto::handlers::UpdateUserLimited_Request limited;
  limited.set_selected_slide_layout_picker_tab_id("t");
  // A separate call, which reads the user back with marks 76 and 51 and appends 108 to them; marks
  // build up over updates until a claim takes them.
  ASSERT_TRUE(UpdateLimited(limited));

  proto::api::SavePayloadsRequest upload;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &changes));
  ASSERT_EQ(upload.payloads().users_size(), 1);
  const User& sent = upload.payloads().users(0);
  EXPECT_EQ(sent.id(), kUserId);
  EXPECT_EQ(sent.language(), "fr");
  EXPECT_EQ(sent.country(), "CA");
  // The uploaded copy keeps the marks in the order they were added, while the stored user has none
  // left and lists the same numbers as pending in ascending order.
  EXPECT_THAT(Marks(sent), ElementsAre(76, 51, 108));
  const User stored = StoredUser();
  EXPECT_THAT(Marks(stored), IsEmpty());
  EXPECT_THAT(stored.pending(), ElementsAre(51, 76, 108));
}

// Two pool threads, each picking emojis of its own one call at a time beside
// the other's task changes: every pick and every task is stored.
TEST_F(UsersTest, TwoUpdatesAtOnceBothLand) {
  StoreUser();
  // The two pickers store 2 * 40 = 80 different emojis, so the bound on picked lists must be at
  // least 80; otherwise trimming would drop entries and look like a lost update.
  constexpr int kCalls = 40;
  // The prefixes keep the names of the two threads apart. A name picked twice would replace its
  // earlier entry, and the count at the end would fall short.
  auto picker = [this](const std::string& prefix) {
    for (int i = 0; i < kCalls; ++i) {
      proto::handlers::UpdateUserLimited_Request request;
      request.add_recently_picked_emojis()->set_emoji_name(prefix + std::to_string(i));
      Changes changes(Changes::LOCAL);
      std::string response;
      EXPECT_TRUE(handlers_->Call(proto::handlers::UPDATE_USER_LIMITED, request.SerializeAsString(), &response,
                                  &changes, false));
    }
  };
  // Goes through another handler that changes the same user record, so the edits must exclude each
  // other across handlers, not just between calls of one.
  auto tasker = [this] {
    for (int i = 0; i < kCalls; ++i) {
      proto::handlers::UpdateTasks_Request request;
      proto::handlers::UpdateTasks_Request_TaskChange* change = request.add_task_changes();
      change->set_task_id("task" + std::to_string(i));
      change->set_pinned(true);
      Changes changes(Changes::LOCAL);
      std::string response;
      EXPECT_TRUE(
          handlers_->Call(proto::handlers::UPDATE_TASKS, request.SerializeAsString(), &response, &changes, false));
    }
  };
  std::thread a(picker, "a");
  std::thread b(picker, "b");
  std::thread c(tasker);
  // All threads are joined before the user is read, so the counts below are final.
  a.join();
  b.join();
  c.join();

  const User user = StoredUser();
  EXPECT_EQ(user.recently_picked_emojis_size(), 2 * kCalls);
  EXPECT_EQ(user.task_changes_size(), kCalls);
  // Each call adds exactly one mark and repeats are kept, so 3 * 40 = 120 calls leave 120 marks.
  // Had one update saved over another's read, a mark would be missing here along with the entry it
  // stood for.
  EXPECT_EQ(user.dirty_size(), 3 * kCalls);
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

}  // namespace
}  // namespace syncer
