// Contacts and messaging presence through Call: contact lookups over the
// search index the stored contacts fill, the device's address book, a
// removed contact as the upload and the lists see it, and the presence
// windows on the test clock.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/conversation_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::handlers::Handler;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::Tell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ContactsTest : public syncer::testing::ConversationFixture {
 protected:
  const std::string other_ = ServerId(proto::id::USER, "other1");
  const std::string contact_ = ServerId(proto::id::CONTACT, "cntct1");
  const std::string chat_ = ServerId(proto::id::THREAD, "chat01");

  void StoreContact() {
    Payload payload;
    StoreSelf(&payload);
    AddUser(&payload, other_, "Other Person", "Other");
    Contact* contact = ServerCopy(payload.add_contacts(), contact_, contact_);
    contact->set_user_id(other_);
    contact->set_thread_id(chat_);
    contact->set_affinity(2.5);
    ASSERT_TRUE(Apply(payload));
  }

  std::string Presence(const std::string& thread_id, bool active, bool query_only) {
    proto::handlers::GetMessagingPresence_Request request;
    request.set_thread_id(thread_id);
    request.set_active(active);
    request.set_refresh(query_only);
    proto::handlers::GetMessagingPresence_Response response;
    EXPECT_TRUE(Call(proto::handlers::GET_MESSAGING_PRESENCE, request, &response));
    return response.messaging();
  }
};

TEST_F(ContactsTest, ContactGetLooksUpByUserFirstThenByThread) {
  StoreContact();
  const std::string unknown_user = ServerId(proto::id::USER, "nobody");
  struct Case {
    const char* what;
    const char* user_id;  // null: field absent
    const char* thread_id;
    std::string contact_id;
  };
  const Case cases[] = {
      {"the user's contact", other_.c_str(), nullptr, contact_},
      {"the chat's contact", nullptr, chat_.c_str(), contact_},
      {"a user id decides alone", unknown_user.c_str(), chat_.c_str(), ""},
      {"an empty user id still decides", "", chat_.c_str(), ""},
      {"an unknown chat", nullptr, "abcAAAnone01", ""},
      {"neither", nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::ContactGet_Request request;
    if (c.user_id) request.set_user_id(c.user_id);
    if (c.thread_id) request.set_thread_id(c.thread_id);
    proto::handlers::ContactGet_Response response;
    ASSERT_TRUE(Call(proto::handlers::CONTACT_GET, request, &response));
    EXPECT_EQ(response.contact_id(), c.contact_id);
    EXPECT_EQ(response.has_contact_id(), !c.contact_id.empty());
  }
}

TEST_F(ContactsTest, DeviceContactsAreMergedAndFoundByEveryAddressAndNumber) {
  proto::handlers::SaveDeviceContacts_Request save;
  proto::users::AddressBookContact* ann = save.add_contacts();
  ann->set_name("Ann");
  ann->add_emails("ann@example.org");
  ann->add_phone_numbers("+15550100");
  proto::users::AddressBookContact* ann_again = save.add_contacts();
  ann_again->set_name("Ann Smith");
  ann_again->add_emails("ann.smith@example.org");
  ann_again->add_phone_numbers("+15550100");
  proto::users::AddressBookContact* bob = save.add_contacts();
  bob->set_name("Bob");
  bob->add_emails("bob@example.org");
  proto::handlers::SaveDeviceContacts_Response saved;
  Changes changes(Changes::LOCAL);
  LogCapture capture;
  // Binary, whatever the switch says (the handler has no text form).
  std::string response;
  ASSERT_TRUE(
      handlers_->Call(proto::handlers::SAVE_DEVICE_CONTACTS, save.SerializeAsString(), &response, &changes, true));
  EXPECT_TRUE(capture.Contains("Saving 3 device contacts"));
  // The two lists are for the page to reload; nothing is stored.
  EXPECT_THAT(Tell(changes).lists, ElementsAre(kAddressBookAffinityList, kAddressBookSiteList));
  EXPECT_THAT(Tell(changes).ids, IsEmpty());
  EXPECT_THAT(Listed(kAddressBookAffinityList), ElementsAre("ann@example.org", "bob@example.org"));

  proto::handlers::AddressBookContactGet_Request get;
  for (const char* info : {"+15550100", "nobody@example.org", "bob@example.org", "ann.smith@example.org"}) {
    get.add_infos(info);
  }
  proto::handlers::AddressBookContactGet_Response found;
  ASSERT_TRUE(Call(proto::handlers::ADDRESS_BOOK_CONTACT_GET, get, &found));
  // One merged Ann, listed once per string that found her, in request order.
  ASSERT_EQ(found.contacts_size(), 3);
  EXPECT_EQ(found.contacts(0).name(), "Ann Smith");
  EXPECT_THAT(found.contacts(0).emails(), ElementsAre("ann@example.org", "ann.smith@example.org"));
  EXPECT_EQ(found.contacts(1).name(), "Bob");
  EXPECT_EQ(found.contacts(2).name(), "Ann Smith");

  // An empty list empties the book and still has the lists reloaded.
  Changes emptied(Changes::LOCAL);
  proto::handlers::SaveDeviceContacts_Request none;
  ASSERT_TRUE(Call(proto::handlers::SAVE_DEVICE_CONTACTS, none, &saved, &emptied));
  EXPECT_THAT(Tell(emptied).lists, ElementsAre(kAddressBookAffinityList, kAddressBookSiteList));
  EXPECT_THAT(Listed(kAddressBookAffinityList), IsEmpty());
  ASSERT_TRUE(Call(proto::handlers::ADDRESS_BOOK_CONTACT_GET, get, &found));
  EXPECT_EQ(found.contacts_size(), 0);
}

TEST_F(ContactsTest, RemoveContactFlagsItDeletedForTheUpload) {
  StoreContact();
  ASSERT_THAT(Listed("Contact/affinity"), ElementsAre(contact_));
  proto::handlers::RemoveContact_Request request;
  request.set_contact_id(contact_);
  proto::handlers::RemoveContact_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Call(proto::handlers::REMOVE_CONTACT, request, &response, &changes));

  const Contact stored = Stored<Contact>(contact_);
  EXPECT_TRUE(stored.deleted());
  EXPECT_EQ(DirtyList(stored.dirty()), std::vector<int>{3});
  EXPECT_EQ(stored.user_id(), other_);
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(contact_)));
  EXPECT_THAT(Listed("Contact/affinity"), IsEmpty());
  const auto told = Tell(changes);
  EXPECT_THAT(told.ids, ElementsAre(contact_));
  ASSERT_EQ(told.data.data().contacts_size(), 1);
  EXPECT_TRUE(told.data.data().contacts(0).deleted());
}

TEST_F(ContactsTest, RemoveContactRefusesWhatIsNoStoredContact) {
  StoreContact();
  const std::string before = Get(ObjectKey(contact_));
  struct Case {
    std::string id;
    bool logged;  // refused for its form, with a line
  };
  const Case cases[] = {
      {ServerId(proto::id::CONTACT, "absnt1"), false},  // not stored
      {other_, true},                                   // a user's id
      {"abcAJA/x#y01", true},                           // a contact's letter, a broken form
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    proto::handlers::RemoveContact_Request request;
    request.set_contact_id(c.id);
    proto::handlers::RemoveContact_Response response;
    LogCapture capture;
    EXPECT_FALSE(Call(proto::handlers::REMOVE_CONTACT, request, &response));
    EXPECT_EQ(capture.Contains("REMOVE_CONTACT refused: contact '"), c.logged);
  }
  EXPECT_EQ(Get(ObjectKey(contact_)), before);
  EXPECT_FALSE(Stored<User>(other_).deleted());
  EXPECT_THAT(DirtyKeys(), IsEmpty());
}

TEST_F(ContactsTest, AnActiveThreadStaysPresentForTwentySecondsAfterTheLastActiveCall) {
  const std::string thread = ServerId(proto::id::THREAD, "prsnc1");
  const std::string other = ServerId(proto::id::THREAD, "prsnc2");
  Payload payload;
  AddThread(&payload, thread);
  AddMessage(&payload, ServerId(proto::id::MESSAGE, "msg001"), thread, kNow - 5000);
  AddMessage(&payload, ServerId(proto::id::MESSAGE, "msg002"), thread, kNow - 3000);
  ASSERT_TRUE(Apply(payload));
  // A message made here is newer, but has no server time yet.
  Message local;
  local.set_id("temp:D" + std::string(31, '1'));
  local.set_thread_id(thread);
  local.set_created_usec(kNow + 1000);
  local.add_dirty(1);
  ASSERT_TRUE(Save({&local}));
  const std::string item = thread + "-" + std::to_string(kNow - 3000);

  // The first query remembers nothing.
  EXPECT_EQ(Presence(thread, false, true), "");
  EXPECT_EQ(Presence(thread, true, false), item);
  clock_.Advance(19999999);
  EXPECT_EQ(Presence(thread, false, true), item);
  // Only the thread asked about last is remembered.
  EXPECT_EQ(Presence(other, false, true), "");
  clock_.Advance(1);
  EXPECT_EQ(Presence(thread, false, true), "");

  // A call that is not active forgets the thread at once.
  EXPECT_EQ(Presence(thread, true, false), item);
  EXPECT_EQ(Presence(thread, false, false), "");
  EXPECT_EQ(Presence(thread, false, true), "");

  // Active and query only: reported, not remembered.
  EXPECT_EQ(Presence(thread, true, true), item);
  EXPECT_EQ(Presence(thread, false, true), "");

  // A thread whose messages are all local reports the time 0.
  EXPECT_EQ(Presence(other, true, true), other + "-0");
}

TEST_F(ContactsTest, PresenceRefusesAThreadOfTheWrongFormAndAllowsNone) {
  const std::string thread = ServerId(proto::id::THREAD, "prsnc1");
  EXPECT_EQ(Presence(thread, true, false), thread + "-0");
  for (const std::string& id : {std::string("abcAAAa,b-1"), ServerId(proto::id::FOLDER, "fold01")}) {
    SCOPED_TRACE(id);
    proto::handlers::GetMessagingPresence_Request request;
    request.set_thread_id(id);
    request.set_active(true);
    proto::handlers::GetMessagingPresence_Response response;
    LogCapture capture;
    EXPECT_FALSE(Call(proto::handlers::GET_MESSAGING_PRESENCE, request, &response));
    EXPECT_TRUE(capture.Contains("GET_MESSAGING_PRESENCE refused: thread '"));
  }
  // The refused calls left what was remembered alone.
  EXPECT_EQ(Presence(thread, false, true), thread + "-0");
  // No thread: nothing reported, and the remembered one is forgotten.
  EXPECT_EQ(Presence("", true, false), "");
  EXPECT_EQ(Presence(thread, false, true), "");
}

TEST_F(ContactsTest, MessagingUsersAreThoseWhoseLiveSessionsListTheThreadExactly) {
  const std::string thread = ServerId(proto::id::THREAD, "users1");
  // Session times are whole seconds to the presence state.
  const int64_t now_ms = kNow / 1000;
  struct SessionCase {
    const char* user_tail;
    const char* session_id;
    bool active;
    int64_t now_ms;  // 0: unset
    std::string messaging;
  };
  const SessionCase sessions[] = {
      {"user01", "s1", true, now_ms, thread + "-15,abcAAAzzzzz1-3"},
      {"user02", "s1", true, now_ms - 19000, "abcAAAzzzzz1-4," + thread + "-25"},
      {"user03", "s1", true, now_ms, thread + "x-35"},         // a longer id only
      {"user04", "s1", false, now_ms, thread + "-45"},         // not active
      {"user05", "s1", true, 0, thread + "-55"},               // no time
      {"user06", "s1", true, now_ms - 20000, thread + "-65"},  // 20 seconds old
      {"user07", "s1", true, now_ms, thread + "-75"},
      {"user07", "s2", true, now_ms, thread + "-76"},  // a later session of the same user
  };
  Payload payload;
  for (const SessionCase& c : sessions) {
    Session* session = payload.add_sessions();
    session->set_user_id(ServerId(proto::id::USER, c.user_tail));
    session->set_session_id(c.session_id);
    session->set_active(c.active);
    if (c.now_ms) session->set_now(c.now_ms);
    session->set_messaging(c.messaging);
  }
  ASSERT_TRUE(Apply(payload));

  proto::handlers::GetMessagingUsers_Request request;
  request.set_thread_id(thread);
  proto::handlers::GetMessagingUsers_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_MESSAGING_USERS, request, &response));
  std::vector<std::string> users;
  for (const auto& user : response.users())
    users.push_back(user.user_id() + ":" + std::to_string(user.latest_message_usec()));
  EXPECT_THAT(users,
              ElementsAre(ServerId(proto::id::USER, "user01") + ":15", ServerId(proto::id::USER, "user02") + ":25",
                          ServerId(proto::id::USER, "user07") + ":76"));
}

}  // namespace
}  // namespace syncer
