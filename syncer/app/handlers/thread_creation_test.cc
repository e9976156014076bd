// Thread and document creation through Call: what a new conversation and a
// new document consist of (thread, memberships, invitations, placements,
// first message, document), the one-to-one chat that is reused, the rules of
// the inbox title and of the second placement, and the requests refused with
// nothing written. Recipients, folders, contacts and documents are stored as
// the server's copies first.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/conversation_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using proto::threads::ThreadEnum;
using proto::threads::ThreadMemberEnum;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Requests go through Call, and the tests then read the result back from the store and its
// listings, so they check what was saved and not only the response. Most tests begin with
// StoreSelfWithFolders, because CreateDocument needs the signed-in user and takes the default
// folder from it.
class ThreadCreationTest : public syncer::testing::ConversationFixture {
 protected:
  // Fixed ids, so that a test can compare placements and metrics with them. The folders exist in
  // the store only after StoreSelfWithFolders.
  const std::string personal_ = ServerId(proto::id::FOLDER, "persnl");
  const std::string starred_ = ServerId(proto::id::FOLDER, "starrd");
  const std::string archive_ = ServerId(proto::id::FOLDER, "archiv");
  const std::string company_ = ServerId(proto::id::COMPANY, "cmpny1");

  // The signed-in user with a personal, a starred and an archive folder.
  void StoreSelfWithFolders() {
    // The user and the three folders arrive in one payload. The folders are PRIVATE, which makes a
    // document created in one of them personal.
    Payload payload;
    User* self = StoreSelf(&payload);
    self->set_personal_folder_id(personal_);
    self->set_starred_folder_id(starred_);
    self->set_archive_folder_id(archive_);
    self->set_company_id(company_);
    for (const std::string& id : {personal_, starred_, archive_}) AddFolder(&payload, id, FolderEnum::PRIVATE);
    ASSERT_TRUE(Apply(payload));
  }
  // Stores a user under an id built from the tail and returns that id. Full name and first name
  // are separate, because the inbox title takes one or the other depending on the number of
  // recipients.
  std::string StoreUser(const std::string& tail, const std::string& name, const std::string& first_name) {
    const std::string id = ServerId(proto::id::USER, tail);
    Payload payload;
    AddUser(&payload, id, name, first_name);
    // EXPECT and not ASSERT, here and in the helpers below: a fatal assertion can be used only in
    // a function that returns void.
    EXPECT_TRUE(Apply(payload));
    return id;
  }

  // When the call fails the test is marked as failed and goes on with the response as it stands,
  // so a later lookup by its thread id may fail too.
  proto::handlers::StartThread_Response Start(const proto::handlers::StartThread_Request& request,
                                              Changes* changes = nullptr) {
    proto::handlers::StartThread_Response response;
    EXPECT_TRUE(Call(proto::handlers::START_THREAD, request, &response, changes));
    return response;
  }
  // Returns the thread's id and not the document's; tests that need the document read the thread
  // and follow its document_id.
  std::string Create(const proto::handlers::CreateDocument_Request& request, Changes* changes = nullptr) {
    proto::handlers::CreateDocument_Response response;
    EXPECT_TRUE(Call(proto::handlers::CREATE_DOCUMENT, request, &response, changes));
    return response.thread_id();
  }

  // The stored memberships of the thread.
  std::vector<ThreadMember> Members(const std::string& thread_id) {
    // The result has the order of the listing. Tests with more than one member therefore look them
    // up by user id.
    std::vector<ThreadMember> members;
    for (const std::string& id : Listed("ThreadMember/" + thread_id)) members.push_back(Stored<ThreadMember>(id));
    return members;
  }
  // Looks up by the object filed and not by folder, so it also finds a placement without a
  // position, which the folder's own listing leaves out.
  std::vector<FolderObject> Placements(const std::string& object_id) {
    std::vector<FolderObject> placements;
    for (const std::string& id : Listed("FolderObject/object/" + object_id)) {
      placements.push_back(Stored<FolderObject>(id));
    }
    return placements;
  }
};

// Five recipients is the smallest round case past the three names shown: 5 - 3 gives the " + 2".
// The thread, the creator's membership and five recipients' memberships make the seven objects
// counted at the end.
TEST_F(ThreadCreationTest, FiveRecipientsMakeAGroupChatTitledByThreeNamesAndACount) {
  StoreSelfWithFolders();
  proto::handlers::StartThread_Request request;
  std::vector<std::string> users;
  for (const char* name : {"Ann", "Bob", "Cid", "Dot", "Eve"}) {
    // The surname makes the full name differ from the first name, so the expected title proves
    // that first names were used.
    users.push_back(StoreUser(std::string("us") + name + "1", std::string(name) + " Surname", name));
    request.add_user_ids(users.back());
  }
  Changes changes(Changes::LOCAL);
  const std::string thread_id = Start(request, &changes).thread_id();

  // The letter after "temp:" is the object's type: A for a thread here, F for a membership further
  // down.
  EXPECT_THAT(thread_id, StartsWith("temp:A"));
  const Thread thread = Stored<Thread>(thread_id);
  EXPECT_EQ(thread.thread_class(), ThreadEnum::GROUP_CHAT);
  EXPECT_EQ(thread.author_id(), kUserId);
  EXPECT_EQ(thread.inbox_position(), kNow);
  EXPECT_THAT(thread.permits(), ElementsAre(proto::access::ALL));
  EXPECT_THAT(thread.reachable_permits(), ElementsAre(proto::access::ALL));
  // The joined names go to the inbox record alone; the thread itself stays without a title.
  EXPECT_FALSE(thread.has_title());
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{1});
  EXPECT_EQ(thread.inbox_record().title_from_other_user_names(), "Ann, Bob, Cid + 2");
  EXPECT_EQ(thread.inbox_record().effective_title(), "Ann, Bob, Cid + 2");
  // With more than one recipient the creator's picture comes first, then the recipients in the
  // order of the request. The pictures are not cut to three as the names are.
  std::vector<std::string> pictures = {kUserId};
  pictures.insert(pictures.end(), users.begin(), users.end());
  EXPECT_THAT(thread.inbox_record().snippet_picture_user_ids(), ::testing::ElementsAreArray(pictures));

  // The creator participates; the others are recipients who have seen
  // nothing, each a new object for the upload.
  const std::vector<ThreadMember> members = Members(thread_id);
  ASSERT_THAT(members, SizeIs(6));
  // Keyed by user because the order of the listing is not part of what is tested. A missing user
  // would give an empty membership here, and the checks on its fields would then fail.
  std::map<std::string, ThreadMember> by_user;
  for (const ThreadMember& member : members) {
    EXPECT_THAT(member.id(), StartsWith("temp:F"));
    EXPECT_EQ(member.thread_id(), thread_id);
    EXPECT_EQ(member.root_id(), thread_id);
    EXPECT_EQ(DirtyList(member.dirty()), std::vector<int>{1});
    by_user[member.user_id()] = member;
  }
  const ThreadMember& creator = by_user[kUserId];
  EXPECT_EQ(creator.level(), ThreadMemberEnum::PARTICIPANT);
  EXPECT_EQ(creator.added_by(), kUserId);
  EXPECT_EQ(creator.added_usec(), kNow);
  // The creator gets no access level, while the recipients below are given OWN.
  EXPECT_FALSE(creator.has_thread_access_level());
  for (const std::string& user : users) {
    SCOPED_TRACE(user);
    const ThreadMember& member = by_user[user];
    EXPECT_EQ(member.level(), ThreadMemberEnum::RECIPIENT);
    // Presence is checked besides the value, since an enum field that was never set reads as its
    // default.
    EXPECT_TRUE(member.has_level());
    EXPECT_EQ(member.thread_access_level(), proto::access::ThreadAccess::OWN);
    EXPECT_EQ(member.seen_message_sequence(), -1);
    EXPECT_EQ(member.added_usec(), kNow);
  }
  // The change notice and the dirty keys must agree: seven objects are new and the same number
  // waits for the upload.
  EXPECT_THAT(Tell(changes).ids, SizeIs(7));
  EXPECT_THAT(DirtyKeys(), SizeIs(7));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("start_thread num_invitees=0,num_recipients=5"));
}

// Each row starts one thread and gives the class, title and pictures it must get. Together the
// rows cover the branches of the class choice: one person, one person filed, two people, a folder
// alone, nothing at all, and a class named by the request.
TEST_F(ThreadCreationTest, TheInboxTitleAndTheClassFollowWhoAndWhereTheThreadIsFor) {
  StoreSelfWithFolders();
  const std::string ann = StoreUser("userAn", "Ann Surname", "Ann");
  const std::string bob = StoreUser("userBo", "Bob Surname", "Bob");
  // An id of the right form for which no user is stored, so it passes the check of page ids and
  // fails only at the read of the name.
  const std::string unknown = ServerId(proto::id::USER, "unknwn");
  proto::users::AddressBookContact invitee;
  invitee.add_emails("x@example.org");
  // The first fields after the label build the request, and those from expected_class on are what
  // the stored thread must show. An empty title means that none is sent.
  struct Case {
    const char* what;
    std::vector<std::string> users;
    int invitees;
    bool filed;
    int thread_class;  // -1: absent
    std::string title;
    ThreadEnum::Class expected_class;
    std::string names;
    std::string effective_title;
    std::vector<std::string> pictures;
  };
  // In the row with the user's own id, two ids are sent, so the class is GROUP_CHAT, the first
  // name is used and the user's picture leads. The own id is then skipped, which leaves Ann as the
  // only name and the only other member.
  const Case cases[] = {
      {"one recipient: the full name",
       {ann},
       0,
       false,
       -1,
       "",
       ThreadEnum::TWO_PERSON_CHAT,
       "Ann Surname",
       "Ann Surname",
       {ann}},
      {"two: first names",
       {ann, bob},
       0,
       false,
       -1,
       "",
       ThreadEnum::GROUP_CHAT,
       "Ann, Bob",
       "Ann, Bob",
       {kUserId, ann, bob}},
      {"the user among them counts but is no member",
       {kUserId, ann},
       0,
       false,
       -1,
       "",
       ThreadEnum::GROUP_CHAT,
       "Ann",
       "Ann",
       {kUserId, ann}},
      {"one filed recipient", {ann}, 0, true, -1, "", ThreadEnum::GROUP_CHAT, "Ann Surname", "Ann Surname", {ann}},
      {"one invitee", {}, 1, false, -1, "", ThreadEnum::TWO_PERSON_CHAT, "", "Untitled", {}},
      {"nobody, filed", {}, 0, true, -1, "", ThreadEnum::GROUP_CHAT, "", "Untitled", {}},
      {"nobody, nowhere: no class", {}, 0, false, -1, "", ThreadEnum::DOCUMENT, "", "Untitled", {}},
      {"a recipient without a stored user",
       {unknown},
       0,
       false,
       -1,
       "",
       ThreadEnum::TWO_PERSON_CHAT,
       "",
       "Untitled",
       {unknown}},
      {"a title wins", {ann}, 0, false, -1, "Plans", ThreadEnum::TWO_PERSON_CHAT, "Ann Surname", "Plans", {ann}},
      {"the class asked for",
       {ann},
       0,
       false,
       ThreadEnum::CHANNEL,
       "",
       ThreadEnum::CHANNEL,
       "Ann Surname",
       "Ann Surname",
       {ann}},
  };
  // The test stores no contact that points to a chat, so the rows with one recipient make a new
  // thread and do not reuse one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::StartThread_Request request;
    for (const std::string& user : c.users) request.add_user_ids(user);
    for (int i = 0; i < c.invitees; ++i) *request.add_contacts() = invitee;
    if (c.filed) request.add_folder_ids(personal_);
    if (c.thread_class != -1) request.set_thread_class(static_cast<ThreadEnum::Class>(c.thread_class));
    if (!c.title.empty()) request.set_title(c.title);
    const Thread thread = Stored<Thread>(Start(request).thread_id());
    EXPECT_EQ(thread.thread_class(), c.expected_class);
    // DOCUMENT in the table stands for a class that was not set: the getter returns it as the
    // default, and only the presence tells the two apart.
    EXPECT_EQ(thread.has_thread_class(), c.expected_class != ThreadEnum::DOCUMENT);
    EXPECT_EQ(thread.inbox_record().title_from_other_user_names(), c.names);
    // The field is written even when there are no names, so it must be present in the rows that
    // expect an empty string.
    EXPECT_TRUE(thread.inbox_record().has_title_from_other_user_names());
    EXPECT_EQ(thread.inbox_record().effective_title(), c.effective_title);
    EXPECT_THAT(thread.inbox_record().snippet_picture_user_ids(), ::testing::ElementsAreArray(c.pictures));
    // A channel is no inbox conversation.
    EXPECT_EQ(thread.has_inbox_position(), c.expected_class != ThreadEnum::CHANNEL);
    // One for the creator and one for each user listed, less one when the list starts with the
    // creator: {self, Ann} gives 1 + 2 - 1 = 2. Invitees are not counted, as they get invitations
    // and not memberships.
    EXPECT_EQ(Members(thread.id()).size(), 1 + c.users.size() - (c.users.size() && c.users[0] == kUserId ? 1 : 0));
  }
}

// Covers the parts the earlier tests leave empty. The two contacts differ on purpose: one has a
// name, two addresses and a phone number, the other a single address, the request not to notify,
// and a company member id.
TEST_F(ThreadCreationTest, InvitationsPlacementsAndTheFirstMessageComeWithTheThread) {
  StoreSelfWithFolders();
  const std::string shared = ServerId(proto::id::FOLDER, "shared");
  Payload payload;
  AddFolder(&payload, shared, FolderEnum::SHARED);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::StartThread_Request request;
  proto::users::AddressBookContact* phone = request.add_contacts();
  phone->set_name("Pat");
  phone->add_emails("pat@example.org");
  phone->add_emails("pat2@example.org");
  phone->add_phone_numbers("+15550101");
  proto::users::AddressBookContact* mail = request.add_contacts();
  mail->add_emails("quiet@example.org");
  mail->set_suppress_invite_notification(true);
  mail->set_lightweight_invited_company_member_id("lw1");
  request.add_folder_ids(shared);
  request.add_folder_ids(ServerId(proto::id::FOLDER, "absent"));  // skipped
  // Only text and type are given; id, thread, author and time must come from StartThread.
  request.mutable_message()->set_text("welcome");
  request.mutable_message()->set_type(proto::threads::MessageEnum::ADD_PEOPLE);
  Changes changes(Changes::LOCAL);
  const std::string thread_id = Start(request, &changes).thread_id();

  std::vector<InvitedThreadMember> invited;
  for (const std::string& id : Listed("InvitedThreadMember/" + thread_id)) {
    invited.push_back(Stored<InvitedThreadMember>(id));
  }
  ASSERT_THAT(invited, SizeIs(2));
  // The listing may give the two invitations in either order, so they are told apart by the name,
  // which only the first contact has.
  const InvitedThreadMember& by_phone = invited[0].name() == "Pat" ? invited[0] : invited[1];
  const InvitedThreadMember& by_mail = invited[0].name() == "Pat" ? invited[1] : invited[0];
  EXPECT_THAT(by_phone.id(), StartsWith("temp:W"));
  // Of the two addresses the first is the one kept. The phone number is stored beside it and is
  // preferred as the contact info.
  EXPECT_EQ(by_phone.email(), "pat@example.org");
  EXPECT_EQ(by_phone.phone(), "+15550101");
  EXPECT_EQ(by_phone.contact_info(), "+15550101");
  EXPECT_FALSE(by_phone.has_suppress_notification());
  // An invitation carries an access level but no membership level.
  EXPECT_FALSE(by_phone.has_level());
  EXPECT_EQ(by_phone.thread_access_level(), proto::access::ThreadAccess::OWN);
  EXPECT_EQ(by_phone.root_id(), thread_id);
  EXPECT_EQ(DirtyList(by_phone.dirty()), std::vector<int>{1});
  // Without a phone number the address becomes the contact info, and the missing name and phone
  // stay absent and are not stored as empty strings.
  EXPECT_EQ(by_mail.contact_info(), "quiet@example.org");
  EXPECT_FALSE(by_mail.has_name());
  EXPECT_FALSE(by_mail.has_phone());
  EXPECT_TRUE(by_mail.suppress_notification());
  EXPECT_EQ(by_mail.lightweight_invited_company_member_id(), "lw1");

  // One placement, in the folder that is stored; it has no position yet, so
  // the folder's listing does not show it.
  const std::vector<FolderObject> placements = Placements(thread_id);
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[0].folder_id(), shared);
  EXPECT_EQ(placements[0].root_id(), shared);
  EXPECT_EQ(placements[0].object_type(), proto::folders::FolderObjectEnum::THREAD);
  EXPECT_TRUE(placements[0].has_thread_access_level());
  EXPECT_FALSE(placements[0].has_position());
  EXPECT_THAT(Listed("FolderObject/folder/" + shared), IsEmpty());

  // The first message is stamped now, unlike a later send, and keeps its type.
  const std::vector<std::string> messages = Listed("Message/" + thread_id);
  ASSERT_THAT(messages, SizeIs(1));
  const Message first = Stored<Message>(messages[0]);
  EXPECT_EQ(first.created_usec(), kNow);
  EXPECT_EQ(first.author_id(), kUserId);
  EXPECT_EQ(first.type(), proto::threads::MessageEnum::ADD_PEOPLE);
  EXPECT_EQ(DirtyList(first.dirty()), std::vector<int>{1});
  const Thread thread = Stored<Thread>(thread_id);
  // The snippet is a copy made after the message got its temporary id, so both must show the same
  // one.
  EXPECT_EQ(thread.inbox_record().snippet_message().id(), first.id());
  // Two invitees count as two people, which makes a group chat even without any user id.
  EXPECT_EQ(thread.thread_class(), ThreadEnum::GROUP_CHAT);
  // thread, creator, placement, message, two invitations
  EXPECT_THAT(Tell(changes).ids, SizeIs(6));
  // The creator is not a recipient, so the count is 0 although one membership was made.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("start_thread num_invitees=2,num_recipients=0"));
}

// Goes from the reuse of the chat, without and with a message, to the additions that rule the
// reuse out. The number of stored threads shows which way StartThread went.
TEST_F(ThreadCreationTest, OnePersonWithAChatGetsTheMessageThereInsteadOfANewThread) {
  StoreSelfWithFolders();
  const std::string ann = StoreUser("userAn", "Ann Surname", "Ann");
  const std::string chat = ServerId(proto::id::THREAD, "chatAn");
  const std::string contact = ServerId(proto::id::CONTACT, "cntAnn");
  Payload payload;
  AddThread(&payload, chat)->set_thread_class(ThreadEnum::TWO_PERSON_CHAT);
  // This contact is the link StartThread follows: it is found by Ann's user id and its thread_id
  // names the chat. A contact without that field would not lead to reuse.
  Contact* stored = ServerCopy(payload.add_contacts(), contact, contact);
  stored->set_user_id(ann);
  stored->set_thread_id(chat);
  ASSERT_TRUE(Apply(payload));
  // Taken after the setup. The count must stay the same through the reuse part and grow by one for
  // each case of the last table.
  const size_t threads = Keys(ObjectKey(proto::id::THREAD, "")).size();

  // Without a message: the chat's id and nothing written.
  proto::handlers::StartThread_Request request;
  request.add_user_ids(ann);
  Changes quiet(Changes::LOCAL);
  EXPECT_EQ(Start(request, &quiet).thread_id(), chat);
  // Neither a change nor a metric comes from this path, because StartThread returns before it
  // builds or records anything.
  EXPECT_TRUE(quiet.empty(false));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());

  // With one: sent there, as any send.
  request.mutable_message()->set_text("hi again");
  // The first round leaves the class unset and the next two name a chat class; all three must end
  // in the same chat. One message is sent in each round, hence the three messages below.
  for (int chat_class : {-1, int{ThreadEnum::TWO_PERSON_CHAT}, int{ThreadEnum::GROUP_CHAT}}) {
    SCOPED_TRACE(chat_class);
    if (chat_class != -1) request.set_thread_class(static_cast<ThreadEnum::Class>(chat_class));
    EXPECT_EQ(Start(request).thread_id(), chat);
  }
  EXPECT_EQ(Keys(ObjectKey(proto::id::THREAD, "")).size(), threads);
  const std::vector<std::string> messages = Listed("Message/" + chat);
  ASSERT_THAT(messages, SizeIs(3));
  // Any of the three would do, since they were sent with the same text.
  const Message sent = Stored<Message>(messages[0]);
  EXPECT_EQ(sent.text(), "hi again");
  // A message sent to an existing chat is stamped thirty days after the test's present, while the
  // first message of a new thread is stamped with kNow itself. The LL makes the product 64 bits
  // wide: 2,592,000 seconds in microseconds do not fit into 32.
  EXPECT_EQ(sent.created_usec(), kNow + 30LL * 24 * 3600 * 1000000);
  EXPECT_EQ(Stored<Thread>(chat).inbox_record().snippet_message().text(), "hi again");
  const std::vector<std::string> metrics = TakeMetrics(handlers_->metrics());
  // Three sends and no "start_thread": the reuse is recorded as an ordinary message.
  EXPECT_THAT(metrics, ElementsAre("client_send_message annotation_id=,thread_id=" + chat,
                                   "client_send_message annotation_id=,thread_id=" + chat,
                                   "client_send_message annotation_id=,thread_id=" + chat));

  // Anything more than the one person makes a new thread.
  proto::users::AddressBookContact invitee;
  invitee.add_emails("x@example.org");
  // A lambda that captures nothing converts to this plain function pointer. That is why the folder
  // and the invitee are handed over as arguments.
  struct Case {
    const char* what;
    void (*add)(proto::handlers::StartThread_Request*, const std::string& folder,
                const proto::users::AddressBookContact& invitee);
  };
  // Each case adds one thing to a request that would otherwise reuse Ann's chat. The empty title
  // counts because StartThread asks whether the field is present, and the last two classes are not
  // among the chat classes.
  const Case cases[] = {
      {"a title, even empty", [](auto* r, const auto&, const auto&) { r->set_title(""); }},
      {"a folder", [](auto* r, const auto& folder, const auto&) { r->add_folder_ids(folder); }},
      {"an invitee", [](auto* r, const auto&, const auto& contact) { *r->add_contacts() = contact; }},
      {"a channel", [](auto* r, const auto&, const auto&) { r->set_thread_class(ThreadEnum::CHANNEL); }},
      {"the document class", [](auto* r, const auto&, const auto&) { r->set_thread_class(ThreadEnum::DOCUMENT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh request for each case, so that an addition does not carry over into the next one.
    proto::handlers::StartThread_Request other;
    other.add_user_ids(ann);
    c.add(&other, personal_, invitee);
    EXPECT_NE(Start(other).thread_id(), chat);
  }
  // One new thread for each of the five cases; the chat itself is still there and still counted.
  EXPECT_EQ(Keys(ObjectKey(proto::id::THREAD, "")).size(), threads + 5);
}

// The check of the ids comes before any read or write, so the whole store must hold the same keys
// afterwards and no metric may be recorded.
TEST_F(ThreadCreationTest, IdsOfTheWrongFormRefuseTheThreadWithNothingWritten) {
  StoreSelfWithFolders();
  const std::vector<std::string> before = Keys("");
  struct Case {
    const char* what;
    std::string user_id;
    std::string folder_id;
    const char* line;
  };
  // The first and last ids are well formed but of another type, and the middle one has a slash
  // where an id may not have it. The expected line also says whether the recipient or the folder
  // was refused.
  const Case cases[] = {
      {"a folder as a recipient", personal_, "", "START_THREAD refused: recipient '"},
      {"a broken user id", "abcAE/self1", "", "START_THREAD refused: recipient '"},
      {"a thread as a folder", "", ServerId(proto::id::THREAD, "thrd01"), "START_THREAD refused: folder '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::StartThread_Request request;
    if (!c.user_id.empty()) request.add_user_ids(c.user_id);
    if (!c.folder_id.empty()) request.add_folder_ids(c.folder_id);
    proto::handlers::StartThread_Response response;
    // Made anew for each case, before the call, so a line logged by an earlier case cannot satisfy
    // this one.
    LogCapture capture;
    EXPECT_FALSE(Call(proto::handlers::START_THREAD, request, &response));
    EXPECT_TRUE(capture.Contains(c.line));
  }
  EXPECT_EQ(Keys(""), before);
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

// The plainest request: no folder, no source to copy, no theme. It shows the defaults and which
// fields are written even though the request does not give them.
TEST_F(ThreadCreationTest, ADocumentIsFiledAtTheTopOfThePersonalFolderByDefault) {
  StoreSelfWithFolders();
  Payload payload;
  // Without another placement in the folder there would be no edge to compare with; this one sits
  // at "m".
  AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "plcmt1"), personal_, ServerId(proto::id::THREAD, "olddoc"),
               "m");
  ASSERT_TRUE(Apply(payload));
  proto::handlers::CreateDocument_Request request;
  request.set_title("Notes");
  Changes changes(Changes::LOCAL);
  const std::string thread_id = Create(request, &changes);

  // "temp:A:", the shard code, 32 hexadecimal digits: a temporary thread id.
  ASSERT_TRUE(std::regex_match(thread_id, std::regex("temp:A:[A-Za-z0-9_-]{3}[0-9a-f]{32}"))) << thread_id;
  EXPECT_EQ(ID::Type(thread_id), proto::id::THREAD);
  EXPECT_TRUE(ID::IsTempId(thread_id));
  const Thread thread = Stored<Thread>(thread_id);
  EXPECT_EQ(thread.author_id(), kUserId);
  EXPECT_EQ(thread.inbox_position(), kNow);
  // The personal folder is PRIVATE, and any type but SHARED makes the document personal. For the
  // same reason the inbox record below has no pictures.
  EXPECT_TRUE(thread.personal());
  EXPECT_FALSE(thread.has_thread_class());
  EXPECT_FALSE(thread.has_title());
  // The requested title "Notes" belongs to the document alone; the thread has none and its inbox
  // record starts as "Untitled".
  EXPECT_EQ(thread.inbox_record().effective_title(), "Untitled");
  EXPECT_THAT(thread.inbox_record().snippet_picture_user_ids(), IsEmpty());
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{1});

  const Document document = Stored<Document>(thread.document_id());
  EXPECT_THAT(document.id(), StartsWith("temp:B"));
  EXPECT_EQ(document.thread_id(), thread_id);
  EXPECT_EQ(document.root_id(), thread_id);
  EXPECT_EQ(document.title(), "Notes");
  EXPECT_EQ(document.updated_usec(), kNow);
  // The prefix "temp:A:" is seven characters long, so the three from index 7 on are the shard
  // code, which must be the same in the id and in the document.
  EXPECT_EQ(document.shard_chars(), thread_id.substr(7, 3));
  EXPECT_TRUE(document.has_spreadsheets_cell_formats());
  // The field itself is called has_10x_format: this line asks whether it is present, the next one
  // for its value, which is false. The country code is likewise present although the request gives
  // none.
  EXPECT_TRUE(document.has_has_10x_format());
  EXPECT_FALSE(document.has_10x_format());
  EXPECT_TRUE(document.has_country_code());
  // Present and false is not the same as absent: a document that is no copy gets both options
  // written out.
  EXPECT_TRUE(document.document_style_options().has_capitalize_h3());
  EXPECT_FALSE(document.document_style_options().capitalize_h3());
  EXPECT_FALSE(document.document_style_options().bold_checklist_parents());
  EXPECT_EQ(document.theme().type(), proto::threads::Theme::VELMORA_THEME);
  EXPECT_FALSE(document.has_miniapp_mode());
  EXPECT_FALSE(document.has_copy_document_id());
  EXPECT_EQ(DirtyList(document.dirty()), std::vector<int>{1});

  const std::vector<ThreadMember> members = Members(thread_id);
  ASSERT_THAT(members, SizeIs(1));
  EXPECT_EQ(members[0].user_id(), kUserId);
  EXPECT_EQ(members[0].level(), ThreadMemberEnum::PARTICIPANT);
  // The level is copied from the folder in any case, the settings only if the folder has some, and
  // this folder has none.
  EXPECT_TRUE(members[0].has_folder_notification_level());
  EXPECT_FALSE(members[0].has_folder_notification_settings());

  // Above the folder's top placement, and first in its listing.
  const std::vector<FolderObject> placements = Placements(thread_id);
  ASSERT_THAT(placements, SizeIs(1));
  EXPECT_EQ(placements[0].folder_id(), personal_);
  // Positions are compared as strings and the greater one comes first in the folder's listing, so
  // the top lies above "m".
  EXPECT_GT(placements[0].position(), "m");
  EXPECT_EQ(Listed("FolderObject/folder/" + personal_).front(), placements[0].id());
  // The thread, the document, the creator's membership and one placement.
  EXPECT_THAT(Tell(changes).ids, SizeIs(4));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("create_document folder_id=" + personal_));
}

// Starring adds a second placement in the personal folder, and the wish for the bottom must hold
// in both folders. The request also sets the optional fields which the default test leaves out.
TEST_F(ThreadCreationTest, AStarredDocumentIsAlsoPersonalAndAtTheBottomWhenAskedFor) {
  StoreSelfWithFolders();
  Payload payload;
  // Both folders need a placement at "m", since the edge is worked out for each folder by itself.
  // The tail serves for the placement's id and for the id of the thread it files.
  for (const auto& [folder, tail] : {std::pair{personal_, "plcmt1"}, std::pair{starred_, "plcmt2"}}) {
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, tail), folder, ServerId(proto::id::THREAD, tail), "m");
  }
  ASSERT_TRUE(Apply(payload));
  proto::handlers::CreateDocument_Request request;
  request.set_folder_id(starred_);
  request.set_append_to_folder(true);
  request.set_miniapp_mode_type(proto::threads::MiniAppMode::SPREADSHEET);
  request.set_template_mode(proto::threads::DRAFT);
  request.set_has_10x_format(true);
  request.set_country_code("DE");
  // The call alone creates an empty message in the request, which is enough for
  // has_print_options() to be true.
  request.mutable_print_options();
  const std::string thread_id = Create(request);

  std::map<std::string, FolderObject> by_folder;
  for (const FolderObject& placement : Placements(thread_id)) by_folder[placement.folder_id()] = placement;
  ASSERT_EQ(by_folder.size(), 2u);
  for (const std::string& folder : {starred_, personal_}) {
    SCOPED_TRACE(folder);
    // The bottom is the mirror of the default test: a position below "m", and the last place in
    // the listing.
    EXPECT_LT(by_folder[folder].position(), "m");
    EXPECT_EQ(Listed("FolderObject/folder/" + folder).back(), by_folder[folder].id());
  }
  const Thread thread = Stored<Thread>(thread_id);
  EXPECT_EQ(thread.template_mode(), proto::threads::DRAFT);
  EXPECT_EQ(thread.draft_template_creator_id(), kUserId);
  EXPECT_EQ(thread.inbox_record().miniapp_mode_type(), proto::threads::MiniAppMode::SPREADSHEET);
  const Document document = Stored<Document>(thread.document_id());
  EXPECT_EQ(document.miniapp_mode().type(), proto::threads::MiniAppMode::SPREADSHEET);
  EXPECT_TRUE(document.has_10x_format());
  EXPECT_EQ(document.country_code(), "DE");
  EXPECT_TRUE(document.has_print_options());

  // The mode NONE is not the document's, but the inbox record says it.
  request.set_miniapp_mode_type(proto::threads::MiniAppMode::NONE);
  const Thread plain = Stored<Thread>(Create(request));
  EXPECT_FALSE(Stored<Document>(plain.document_id()).has_miniapp_mode());
  EXPECT_TRUE(plain.inbox_record().has_miniapp_mode_type());
}

// Follows what a shared folder adds to a new document: the faces in the inbox record and the
// notification settings on the creator's membership.
TEST_F(ThreadCreationTest, ASharedFolderShowsTheCreatorAndTwoMembersAndInheritsFromItsParents) {
  StoreSelfWithFolders();
  const std::string parent = ServerId(proto::id::FOLDER, "parent");
  const std::string shared = ServerId(proto::id::FOLDER, "shared");
  Payload payload;
  AddFolder(&payload, parent, FolderEnum::SHARED);
  Folder* folder = AddFolder(&payload, shared, FolderEnum::SHARED);
  // The folder is tied to its parent twice, by parent_id and by the full path that starts at the
  // root; the parent is the root here.
  folder->set_parent_id(parent);
  folder->set_full_path(parent + "," + shared);
  folder->set_notification_level(proto::users::NotificationLevel::INBOX_ONLY);
  folder->mutable_notification_settings()->set_mute_broadcast(true);
  // Members of the folder and of the parent it inherits from.
  int n = 0;
  // The word "self" stands for the signed-in user, and the counter gives each membership its own
  // id. The user belongs to the folder but not to the parent, so the members inherited from the
  // parent do not include the user.
  for (const auto& [in, tail] : std::vector<std::pair<std::string, const char*>>{
           {shared, "zed001"}, {shared, "self"}, {parent, "amy001"}, {parent, "bea001"}, {parent, "cal001"}}) {
    FolderMember* member =
        ServerCopy(payload.add_folder_members(), ServerId(proto::id::FOLDER_MEMBER, "membr" + std::to_string(n++)), in);
    member->set_folder_id(in);
    member->set_user_id(std::string(tail) == "self" ? kUserId : ServerId(proto::id::USER, tail));
  }
  ASSERT_TRUE(Apply(payload));

  proto::handlers::CreateDocument_Request request;
  request.set_folder_id(shared);
  const Thread thread = Stored<Thread>(Create(request));
  EXPECT_FALSE(thread.personal());
  // The value false is written out and not left unset.
  EXPECT_TRUE(thread.has_personal());
  // The creator, then the first two others by id.
  EXPECT_THAT(thread.inbox_record().snippet_picture_user_ids(),
              ElementsAre(kUserId, ServerId(proto::id::USER, "amy001"), ServerId(proto::id::USER, "bea001")));
  const std::vector<ThreadMember> members = Members(thread.id());
  ASSERT_THAT(members, SizeIs(1));
  // The level and the settings set on the folder above must reach the creator's membership.
  EXPECT_EQ(members[0].folder_notification_level(), proto::users::NotificationLevel::INBOX_ONLY);
  EXPECT_TRUE(members[0].folder_notification_settings().mute_broadcast());
  // Filed only in the folder asked for: the user is no member of the parent
  // and the tree belongs to no workgroup.
  EXPECT_THAT(Placements(thread.id()), SizeIs(1));
}

// The same folder is used three times while its workgroup changes. Only an OPEN workgroup of the
// user's own company, with the company mode EDIT, adds the archive.
TEST_F(ThreadCreationTest, AFolderOfAnOpenCompanyWorkgroupTheUserIsNotInAlsoFilesToTheArchive) {
  StoreSelfWithFolders();
  const std::string root = ServerId(proto::id::FOLDER, "wgroot");
  const std::string child = ServerId(proto::id::FOLDER, "wgchld");
  const std::string workgroup = ServerId(proto::id::WORKGROUP, "wgrp01");
  // Stores the root, its child and the workgroup again with the given company and privacy. The
  // sequence rises with each call, 1, 2 and 3, so every payload is a newer server copy of the same
  // objects.
  auto store = [&](const std::string& company, proto::teams::WorkgroupEnum::PrivacyType privacy, int64_t sequence) {
    Payload payload;
    Folder* root_folder = AddFolder(&payload, root, FolderEnum::SHARED);
    // The workgroup is named on the root alone, so CreateDocument has to find it from the child by
    // way of the folders above. No members are stored, which leaves the user outside the parent.
    root_folder->set_workgroup_id(workgroup);
    root_folder->set_sequence(sequence);
    Folder* folder = AddFolder(&payload, child, FolderEnum::SHARED);
    folder->set_parent_id(root);
    folder->set_full_path(root + "," + child);
    folder->set_sequence(sequence);
    Workgroup* group = ServerCopy(payload.add_workgroups(), workgroup, workgroup, sequence);
    group->set_company_id(company);
    group->mutable_company_privacy_settings()->set_privacy_type(privacy);
    group->mutable_company_privacy_settings()->set_company_mode(proto::teams::WorkgroupEnum::EDIT);
    ASSERT_TRUE(Apply(payload));
  };
  // A set, since the order of the placements does not matter here, only which folders they are in.
  auto folders_of = [&](const std::string& thread_id) {
    std::set<std::string> folders;
    for (const FolderObject& placement : Placements(thread_id)) folders.insert(placement.folder_id());
    return folders;
  };
  proto::handlers::CreateDocument_Request request;
  request.set_folder_id(child);

  // Each of the two later steps breaks one condition: first the company is another one, then the
  // company is right again but the privacy is SECRET. In both the child folder must be the only
  // place.
  store(company_, proto::teams::WorkgroupEnum::OPEN, 1);
  EXPECT_EQ(folders_of(Create(request)), (std::set<std::string>{child, archive_}));
  store(ServerId(proto::id::COMPANY, "other1"), proto::teams::WorkgroupEnum::OPEN, 2);
  EXPECT_EQ(folders_of(Create(request)), (std::set<std::string>{child}));
  store(company_, proto::teams::WorkgroupEnum::SECRET, 3);
  EXPECT_EQ(folders_of(Create(request)), (std::set<std::string>{child}));
}

// A copy takes over only what the source's stored record shows; what happens without such a record
// is tried at the end.
TEST_F(ThreadCreationTest, ACopyTakesTheSourcesStylesAndMarksItsCellsAndImports) {
  StoreSelfWithFolders();
  const std::string source = ServerId(proto::id::DOCUMENT, "source");
  Payload payload;
  Document* stored = ServerCopy(payload.add_documents(), source, ServerId(proto::id::THREAD, "source"));
  // One empty entry is enough, because CreateDocument looks only at how many there are. The same
  // goes for the import range, whose id is not read.
  stored->mutable_table_metadatas()->add_metadatas();
  stored->add_import_range_metadatas()->set_id("range1");
  // True is the opposite of the default for a new document, so finding it in the copy proves that
  // it came from the source.
  stored->mutable_document_style_options()->set_capitalize_h3(true);
  ASSERT_TRUE(Apply(payload));

  proto::handlers::CreateDocument_Request request;
  request.set_copy_document_id(source);
  Document copy = Stored<Document>(Stored<Thread>(Create(request)).document_id());
  EXPECT_EQ(copy.copy_document_id(), source);
  EXPECT_EQ(copy.copy_cells_status(), proto::threads::CopyCellsStatus::INCOMPLETE);
  EXPECT_TRUE(copy.need_refetch_formula_import());
  EXPECT_TRUE(copy.document_style_options().capitalize_h3());
  // The source's options replace the whole message. What the source leaves unset stays unset and
  // is not filled with the default false.
  EXPECT_FALSE(copy.document_style_options().has_bold_checklist_parents());

  // A source not stored here copies nothing but its id.
  request.set_copy_document_id(ServerId(proto::id::DOCUMENT, "absent"));
  copy = Stored<Document>(Stored<Thread>(Create(request)).document_id());
  EXPECT_EQ(copy.copy_document_id(), request.copy_document_id());
  EXPECT_FALSE(copy.has_copy_cells_status());
  // The default styles are for documents that are no copy, so here there are none at all.
  EXPECT_FALSE(copy.has_document_style_options());
}

// Goes from the weakest rule to the strongest. Each step leaves the earlier settings in place, so
// a new result shows that the added one wins over them.
TEST_F(ThreadCreationTest, TheThemeIsTheRequestsThenTheUsersThenTheRollouts) {
  StoreSelfWithFolders();
  // Makes a new document on each call and reads its theme from the store, by way of the thread.
  auto theme = [&](const proto::handlers::CreateDocument_Request& request) {
    return Stored<Document>(Stored<Thread>(Create(request)).document_id()).theme().type();
  };
  proto::handlers::CreateDocument_Request request;
  EXPECT_EQ(theme(request), proto::threads::Theme::VELMORA_THEME);
  proto::rollouts::RolloutState rollouts;
  rollouts.set_use_system_fonts(true);
  // From here on the rollout asks for system fonts, and it still does when the user's own theme is
  // tested.
  database_->preferences()->SetRolloutState(rollouts, nullptr);
  EXPECT_EQ(theme(request), proto::threads::Theme::SYSTEM_THEME);
  Payload payload;
  User* self = StoreSelf(&payload, 2);
  // The personal folder is named in this copy of the user too, because the request has no folder
  // id and takes its place from the user.
  self->set_personal_folder_id(personal_);
  self->mutable_user_preferences()->mutable_default_theme()->set_type(proto::threads::Theme::MODERN_THEME);
  ASSERT_TRUE(Apply(payload));
  EXPECT_EQ(theme(request), proto::threads::Theme::MODERN_THEME);
  // The user's default and the rollout are both still set, so the request's theme must win over
  // the two.
  request.set_theme_type(proto::threads::Theme::BYLINE_THEME);
  EXPECT_EQ(theme(request), proto::threads::Theme::BYLINE_THEME);
}

// Refusals of two kinds: an object that cannot be read, which gives no "refused" line, and an id
// of the wrong type, which does. Neither may leave a key or a metric behind.
TEST_F(ThreadCreationTest, ADocumentIsRefusedWithNothingWrittenWhenItsPlaceCannotBeRead) {
  proto::handlers::CreateDocument_Request request;
  proto::handlers::CreateDocument_Response no_user;
  // Must come before StoreSelfWithFolders, as this is the one moment when no user is stored.
  EXPECT_FALSE(Call(proto::handlers::CREATE_DOCUMENT, request, &no_user));  // no signed-in user stored
  StoreSelfWithFolders();
  const std::string orphan = ServerId(proto::id::FOLDER, "orphan");
  const std::string grouped = ServerId(proto::id::FOLDER, "groupd");
  Payload payload;
  // Both folders can be read themselves. The first has a path that starts at a folder never stored
  // and the second names a workgroup never stored, so the call fails only when the workgroups are
  // looked up.
  AddFolder(&payload, orphan, FolderEnum::SHARED)->set_full_path(ServerId(proto::id::FOLDER, "noroot"));
  AddFolder(&payload, grouped, FolderEnum::SHARED)->set_workgroup_id(ServerId(proto::id::WORKGROUP, "nogrp1"));
  ASSERT_TRUE(Apply(payload));
  // Taken after the setup, so the comparison at the end covers only what the refused calls might
  // write.
  const std::vector<std::string> before = Keys("");
  struct Case {
    const char* what;
    std::string folder_id;
    std::string copy_id;
    bool logged;
  };
  // The last case uses a good folder, so the refusal can come only from the id of the copied
  // document, which is a folder's.
  const Case cases[] = {
      {"a folder not stored", ServerId(proto::id::FOLDER, "absent"), "", false},
      {"a root folder not stored", orphan, "", false},
      {"a workgroup not stored", grouped, "", false},
      {"a thread as the folder", ServerId(proto::id::THREAD, "thrd01"), "", true},
      {"a folder as the copy", personal_, starred_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    request.set_folder_id(c.folder_id);
    // The request is shared by the cases. An empty id clears the one set before, and
    // CreateDocument takes it as no copy at all.
    request.set_copy_document_id(c.copy_id);
    proto::handlers::CreateDocument_Response response;
    LogCapture capture;
    EXPECT_FALSE(Call(proto::handlers::CREATE_DOCUMENT, request, &response));
    EXPECT_EQ(capture.Contains("CREATE_DOCUMENT refused: "), c.logged);
  }
  EXPECT_EQ(Keys(""), before);
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
}

// Two folders that are each other's parent must not keep the walk going for ever: the document is
// still made, and the log tells of it once for each walk.
TEST_F(ThreadCreationTest, FolderParentsThatComeBackEndTheWalkWithOneLineEach) {
  StoreSelfWithFolders();
  const std::string first = ServerId(proto::id::FOLDER, "loop01");
  const std::string second = ServerId(proto::id::FOLDER, "loop02");
  Payload payload;
  Folder* a = AddFolder(&payload, first, FolderEnum::SHARED);
  // The first folder points to the second and the second, below, back to the first. The only
  // member is in the second, so it can be found from the first only by going up to the parent.
  a->set_parent_id(second);
  Folder* b = AddFolder(&payload, second, FolderEnum::SHARED);
  b->set_parent_id(first);
  FolderMember* member = ServerCopy(payload.add_folder_members(), ServerId(proto::id::FOLDER_MEMBER, "loopm1"), second);
  member->set_folder_id(second);
  member->set_user_id(ServerId(proto::id::USER, "inheri"));
  ASSERT_TRUE(Apply(payload));

  proto::handlers::CreateDocument_Request request;
  // CreateDocument collects members twice for this folder: from its parent, to decide about the
  // archive, and from the folder itself, for the pictures. Both walks meet the loop.
  request.set_folder_id(first);
  LogCapture capture;
  const Thread thread = Stored<Thread>(Create(request));
  // The members up to where the chain came back still count.
  EXPECT_THAT(thread.inbox_record().snippet_picture_user_ids(),
              ElementsAre(kUserId, ServerId(proto::id::USER, "inheri")));
  // One walk from the parent, one from the folder: a line each.
  int lines = 0;
  // The comparison is evaluated before the addition, so a line with the text adds 1 and any other
  // line adds 0.
  for (const std::string& line : capture.messages()) lines += line.find("come back to") != std::string::npos;
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace syncer
