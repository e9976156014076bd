// Edits made on a replica whose copy is stale, end to end: two devices of one
// account against the reference server over real HTTP, each step of the sync
// made by hand (testing/sync_device.h). Device A edits and uploads; device B,
// which has not had the inbox update since, makes its own edit; then both
// catch up. What B sends must be what its user asked, and nothing that B's
// copy merely still holds: the server merges the fields an upload marks, each
// whole, so a field sent from a stale copy puts A's edit back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "testing/reference_server/reference_server.h"
#include "testing/sync_device.h"
#include "threads_common.pb.h"
#include "users_common.pb.h"

namespace syncer {
namespace {

using Level = proto::access::ThreadAccess;

constexpr char kUser[] = "abcAEAself1";
constexpr char kTokenA[] = "device-a-token";
constexpr char kTokenB[] = "device-b-token";

std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = Id('A', "thrd01");
const std::string kUserN = Id('E', "userN1");
const std::string kUserM = Id('E', "userM1");
const std::string kMemberN = Id('F', "membN1");
const std::string kMemberM = Id('F', "membM1");
const std::string kAddress1 = "one@example.com";
const std::string kAddress2 = "two@example.com";

const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new testing::DescribedDevice);

std::string MessageId(int sequence) { return Id('D', "mesg0" + std::to_string(sequence)); }

void AddMessage(Payload* payload, int number) {
  Message* message = payload->add_messages();
  message->set_id(MessageId(number));
  message->set_root_id(kThread);
  message->set_thread_id(kThread);
  message->set_text("message " + std::to_string(number));
  message->set_author_id(kUserN);
}

// The thread as the server shows it once its newest message is the one of
// sequence `newest`: that message in the inbox record, and unread past
// `seen`. A message's sequence is the version the server gave it.
void AddThread(Payload* payload, int64_t newest, int64_t seen, int unread) {
  Thread* thread = payload->add_threads();
  thread->set_id(kThread);
  thread->set_title("Plans");
  thread->set_seen_message_sequence(seen);
  if (unread > 0) thread->set_unread_count(unread);
  Thread_InboxRecord* record = thread->mutable_inbox_record();
  record->set_max_inbox_visible_message_sequence(newest);
  Message* snippet = record->mutable_snippet_message();
  snippet->set_sequence(newest);
  snippet->set_text("the newest message");
}

void AddMember(Payload* payload, const std::string& id, const std::string& user_id, Level::Level level) {
  ThreadMember* member = payload->add_thread_members();
  member->set_id(id);
  member->set_root_id(kThread);
  member->set_thread_id(kThread);
  member->set_user_id(user_id);
  member->set_level(proto::threads::ThreadMemberEnum::PARTICIPANT);
  member->set_thread_access_level(level);
}

// The user with two addresses that both send notifications, two other
// members of a thread, and the thread's first two messages.
Payload Workspace() {
  Payload payload;
  User* user = payload.add_users();
  user->set_id(kUser);
  user->set_name("Self");
  for (const std::string& address : {kAddress1, kAddress2}) {
    proto::users::Email* email = user->add_emails();
    email->set_address(address);
    email->set_send_notifications(true);
  }
  for (const std::string& id : {kUserN, kUserM}) {
    User* other = payload.add_users();
    other->set_id(id);
    other->set_name(id);
  }
  for (int number = 1; number <= 2; ++number) AddMessage(&payload, number);
  AddMember(&payload, kMemberN, kUserN, Level::VIEW);
  AddMember(&payload, kMemberM, kUserM, Level::VIEW);
  return payload;
}

class StaleCopySyncTest : public ::testing::Test {
 protected:
  // Called again by the tables, for each case: a server and devices afresh.
  void SetUp() override {
    a_.reset();
    b_.reset();
    server_ = std::make_unique<testing::ReferenceServer>(testing::ReferenceServer::Options());
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(server_->AddAccount(kUser, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenA, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenB, &error)) << error;
    ASSERT_TRUE(server_->Seed(kUser, Workspace(), &error)) << error;
    // Read up to the second message.
    ASSERT_NO_FATAL_FAILURE(SeedThread(2, 2));
    a_ = std::make_unique<testing::SyncDevice>(server_.get(), kUser, kTokenA);
    b_ = std::make_unique<testing::SyncDevice>(server_.get(), kUser, kTokenB);
    ASSERT_TRUE(a_->opened() && b_->opened());
    ASSERT_TRUE(a_->SyncInbox());
    ASSERT_TRUE(b_->SyncInbox());
  }

  // The server's sequence of message `number`.
  int64_t Sequence(int number) {
    Message message;
    EXPECT_TRUE(server_->ReadObject(kUser, MessageId(number), &message));
    return message.sequence();
  }
  // The thread as the server shows it with messages up to `newest`, read up
  // to message `seen`.
  void SeedThread(int newest, int seen) {
    Payload payload;
    AddThread(&payload, Sequence(newest), Sequence(seen), newest - seen);
    std::string error;
    ASSERT_TRUE(server_->Seed(kUser, payload, &error)) << error;
  }
  // New messages from another member, up to `newest`, as the server shows
  // them to the account: the thread unread past message 2.
  void MessagesArrive(int newest) {
    Payload payload;
    for (int number = 3; number <= newest; ++number) AddMessage(&payload, number);
    std::string error;
    ASSERT_TRUE(server_->Seed(kUser, payload, &error)) << error;
    SeedThread(newest, 2);
  }

  // Both devices up to date with the server, with nothing left to upload.
  void BothCatchUp() {
    for (testing::SyncDevice* device : {a_.get(), b_.get()}) ASSERT_TRUE(device->Upload());
    for (testing::SyncDevice* device : {a_.get(), b_.get()}) ASSERT_TRUE(device->CatchUp());
  }

  // The object as the server holds it and as each device does, in that
  // order.
  template <typename Object>
  std::vector<Object> Everywhere(const std::string& id) {
    std::vector<Object> copies(3);
    EXPECT_TRUE(server_->ReadObject(kUser, id, &copies[0]));
    EXPECT_TRUE(a_->Read(id, &copies[1]));
    EXPECT_TRUE(b_->Read(id, &copies[2]));
    return copies;
  }

  static bool MarkRead(testing::SyncDevice* device, int64_t sequence) {
    proto::handlers::ThreadMarkAsRead_Request request;
    request.set_thread_id(kThread);
    if (sequence > 0) request.set_seen_message_sequence(sequence);
    return device->Call(proto::handlers::THREAD_MARK_AS_READ, request);
  }
  static bool MarkUnread(testing::SyncDevice* device) {
    proto::handlers::ThreadMarkAsUnread_Request request;
    request.set_thread_id(kThread);
    return device->Call(proto::handlers::THREAD_MARK_AS_UNREAD, request);
  }

  std::unique_ptr<testing::ReferenceServer> server_;
  std::unique_ptr<testing::SyncDevice> a_;
  std::unique_ptr<testing::SyncDevice> b_;
};

const char* kWhere[] = {"the server", "device A", "device B"};

// A reads the new message 3; B, which still shows message 2 as the newest,
// marks the thread read, up to message 2 or with no position. The read
// position and the inbox's newest message stay at 3 everywhere.
TEST_F(StaleCopySyncTest, MarkingReadOnAStaleCopyMovesNothingBack) {
  for (const bool with_position : {true, false}) {
    SCOPED_TRACE(with_position ? "marked read up to message 2" : "marked read with no position");
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(MessagesArrive(3));
    ASSERT_TRUE(a_->SyncInbox());
    ASSERT_TRUE(MarkRead(a_.get(), 0));
    ASSERT_TRUE(a_->Upload());

    ASSERT_TRUE(MarkRead(b_.get(), with_position ? Sequence(2) : 0));
    BothCatchUp();
    const std::vector<Thread> copies = Everywhere<Thread>(kThread);
    for (size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE(kWhere[i]);
      EXPECT_EQ(copies[i].seen_message_sequence(), Sequence(3));
      EXPECT_EQ(copies[i].unread_count(), 0);
      EXPECT_EQ(copies[i].inbox_record().snippet_message().sequence(), Sequence(3));
      EXPECT_EQ(copies[i].inbox_record().max_inbox_visible_message_sequence(), Sequence(3));
    }
  }
}

// A marks the thread unread; B, which has not seen that, marks it read: the
// user's last word, read, holds, and the inbox keeps its newest message.
TEST_F(StaleCopySyncTest, AStaleMarkAsReadOutlivesAnotherDevicesMarkAsUnread) {
  ASSERT_NO_FATAL_FAILURE(MessagesArrive(3));
  BothCatchUp();
  ASSERT_TRUE(MarkRead(a_.get(), 0));
  BothCatchUp();
  ASSERT_TRUE(MarkUnread(a_.get()));
  ASSERT_TRUE(a_->Upload());

  ASSERT_TRUE(MarkRead(b_.get(), 0));
  BothCatchUp();
  const std::vector<Thread> copies = Everywhere<Thread>(kThread);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(kWhere[i]);
    EXPECT_EQ(copies[i].unread_count(), 0);
    EXPECT_EQ(copies[i].inbox_record().snippet_message().sequence(), Sequence(3));
  }
}

// A reads one or two new messages; B, that many messages behind, marks the
// thread unread: it ends unread, and the inbox keeps A's newest message.
TEST_F(StaleCopySyncTest, AStaleMarkAsUnreadOutlivesAnotherDevicesRead) {
  for (const int newest : {3, 4}) {
    SCOPED_TRACE(std::to_string(newest - 2) + " messages behind");
    ASSERT_NO_FATAL_FAILURE(SetUp());
    ASSERT_NO_FATAL_FAILURE(MessagesArrive(newest));
    ASSERT_TRUE(a_->SyncInbox());
    ASSERT_TRUE(MarkRead(a_.get(), 0));
    ASSERT_TRUE(a_->Upload());

    ASSERT_TRUE(MarkUnread(b_.get()));
    BothCatchUp();
    const std::vector<Thread> copies = Everywhere<Thread>(kThread);
    for (size_t i = 0; i < copies.size(); ++i) {
      SCOPED_TRACE(kWhere[i]);
      EXPECT_GE(copies[i].unread_count(), 1);
      EXPECT_EQ(copies[i].inbox_record().snippet_message().sequence(), Sequence(newest));
      EXPECT_EQ(copies[i].inbox_record().max_inbox_visible_message_sequence(), Sequence(newest));
    }
  }
}

// A turns notifications off for the first address; B saves the second at
// the value it already shows. That is no edit, and sends nothing that would
// put the first back.
TEST_F(StaleCopySyncTest, SavingAnAddressAtTheValueShownKeepsAnotherDevicesChange) {
  proto::handlers::UpdateUser_Request off;
  off.mutable_email()->set_address(kAddress1);
  off.mutable_email()->set_send_notifications(false);
  ASSERT_TRUE(a_->Call(proto::handlers::UPDATE_USER, off));
  ASSERT_TRUE(a_->Upload());

  proto::handlers::UpdateUser_Request same;
  same.mutable_email()->set_address(kAddress2);
  same.mutable_email()->set_send_notifications(true);
  ASSERT_TRUE(b_->Call(proto::handlers::UPDATE_USER, same));
  EXPECT_FALSE(b_->database()->IsDirty());
  BothCatchUp();
  const std::vector<User> copies = Everywhere<User>(kUser);
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(kWhere[i]);
    ASSERT_EQ(copies[i].emails_size(), 2);
    EXPECT_EQ(copies[i].emails(0).address(), kAddress1);
    EXPECT_FALSE(copies[i].emails(0).send_notifications());
    EXPECT_TRUE(copies[i].emails(1).send_notifications());
  }
}

// A gives member M edit rights; B changes member N, with M in the request at
// the level B's copy shows or without M: M keeps A's level, N gets B's.
TEST_F(StaleCopySyncTest, AMemberLevelSentUnchangedKeepsAnotherDevicesChange) {
  for (const bool lists_m : {true, false}) {
    SCOPED_TRACE(lists_m ? "M sent at the level shown" : "only N sent");
    ASSERT_NO_FATAL_FAILURE(SetUp());
    proto::handlers::UpdateThreadMembers_Request edit_m;
    edit_m.set_thread_id(kThread);
    proto::access::AccessUpdate* m = edit_m.add_member_updates();
    m->set_id(kUserM);
    m->set_thread_access_level(Level::EDIT);
    ASSERT_TRUE(a_->Call(proto::handlers::UPDATE_THREAD_MEMBERS, edit_m));
    ASSERT_TRUE(a_->Upload());

    proto::handlers::UpdateThreadMembers_Request edit_n;
    edit_n.set_thread_id(kThread);
    proto::access::AccessUpdate* n = edit_n.add_member_updates();
    n->set_id(kUserN);
    n->set_thread_access_level(Level::COMMENT);
    if (lists_m) {
      proto::access::AccessUpdate* shown = edit_n.add_member_updates();
      shown->set_id(kUserM);
      shown->set_thread_access_level(Level::VIEW);
    }
    ASSERT_TRUE(b_->Call(proto::handlers::UPDATE_THREAD_MEMBERS, edit_n));
    BothCatchUp();
    const std::vector<ThreadMember> ms = Everywhere<ThreadMember>(kMemberM);
    const std::vector<ThreadMember> ns = Everywhere<ThreadMember>(kMemberN);
    for (size_t i = 0; i < ms.size(); ++i) {
      SCOPED_TRACE(kWhere[i]);
      EXPECT_EQ(ms[i].thread_access_level(), Level::EDIT);
      EXPECT_EQ(ns[i].thread_access_level(), Level::COMMENT);
      EXPECT_EQ(ms[i].level(), proto::threads::ThreadMemberEnum::PARTICIPANT);
    }
  }
}

}  // namespace
}  // namespace syncer
