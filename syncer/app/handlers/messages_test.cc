// Chat messages and comments through Call, over threads, documents and
// messages stored as the server's copies: what a send stamps on the message
// and its thread, the comment chains and reply flags, edits, deletions and
// likes, the sent-message window of the messaging presence, and the upload
// that a claim makes of a send.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "testing/conversation_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::threads::MessageEnum;
using proto::threads::ThreadEnum;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The LL suffix carries the product in 64 bits: it comes to 2,592,000,000,000 microseconds, far
// beyond a 32-bit int. The tests expect a sent message to be stamped this far ahead of the clock,
// and its thread to move to the same time.
constexpr int64_t kThirtyDays = 30LL * 24 * 3600 * 1000000;

// Tests put the server's copies in place with StoreThread and StoreComment, act through Send,
// Delete or Call, and read the result back from the store. StoreThread comes first in most of
// them, since it also stores the user's own records.
class MessagesTest : public syncer::testing::ConversationFixture {
 protected:
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string document_ = ServerId(proto::id::DOCUMENT, "docu01");
  // No section is ever stored; the id serves as the target of comments and as the key of their
  // count in the document.
  const std::string section_ = ServerId(proto::id::SECTION, "sect01");

  // A group chat with a document, unread and read by others, last active at
  // `inbox_position`.
  void StoreThread(int64_t inbox_position = 1) {
    Payload payload;
    StoreSelf(&payload);
    Thread* thread = AddThread(&payload, thread_);
    thread->set_thread_class(ThreadEnum::GROUP_CHAT);
    thread->set_document_id(document_);
    thread->set_inbox_position(inbox_position);
    // The unread count, the readers and the read state are set to the opposite of what a send
    // leaves behind, so the first test can see each of them cleared.
    thread->set_unread_count(3);
    thread->mutable_inbox_record()->set_read_by_all(true);
    thread->mutable_inbox_record()->add_read_user_ids(ServerId(proto::id::USER, "reader"));
    thread->mutable_inbox_record()->set_deprecated_read_state(Thread::UNREAD);
    ServerCopy(payload.add_documents(), document_, thread_)->set_thread_id(thread_);
    // A failed ASSERT returns from this helper alone. The test body goes on, so later failures in
    // the same test may only be a consequence of this one.
    ASSERT_TRUE(Apply(payload));
  }
  // A comment on `target` by someone else, stored as the server's.
  void StoreComment(const std::string& id, const std::string& target, bool last, int64_t created_usec,
                    int comments_counted = 0) {
    Payload payload;
    Message* comment = AddMessage(&payload, id, thread_, created_usec);
    comment->set_author_id(ServerId(proto::id::USER, "author"));
    Message_Annotation* annotation = comment->mutable_annotation();
    annotation->set_id(target);
    annotation->set_creator_user_id(ServerId(proto::id::USER, "author"));
    // A comment that is not the last has the field absent here, not false. A comment that lost the
    // mark to a newer one has it present and false.
    if (last) annotation->set_is_last_for_annotation(true);
    // With no count given, the document stays as StoreThread left it and has no entry for the
    // target, which CountOf reports as -1.
    if (comments_counted > 0) {
      Document* document = ServerCopy(payload.add_documents(), document_, thread_, 2);
      document->set_thread_id(thread_);
      proto::threads::AnnotationMetadata* metadata = document->mutable_annotation_metadatas()->add_metadatas();
      metadata->set_annotation_id(target);
      metadata->set_message_count(comments_counted);
    }
    ASSERT_TRUE(Apply(payload));
  }

  // Returns the handler's own verdict, so that tests of refusals can use it too. With `changes`
  // given, the ids the call touched can be read from it with Tell.
  bool Send(const Message& message, const std::string& target, proto::handlers::SendMessage_Response* response,
            Changes* changes = nullptr) {
    proto::handlers::SendMessage_Request request;
    *request.mutable_message() = message;
    // An empty target leaves the field absent, which makes the send a plain message instead of a
    // comment or reply.
    if (!target.empty()) request.set_annotation_id(target);
    return Call(proto::handlers::SEND_MESSAGE, request, response, changes);
  }
  // Shorthand for sends that must succeed. A refused send is reported as a test failure, but the
  // test continues with whatever id the response holds.
  std::string Send(const std::string& text, const std::string& target = "") {
    Message message;
    message.set_thread_id(thread_);
    message.set_text(text);
    proto::handlers::SendMessage_Response response;
    EXPECT_TRUE(Send(message, target, &response));
    return response.message_id();
  }
  bool Delete(const std::string& id) {
    proto::handlers::DeleteMessage_Request request;
    request.set_message_id(id);
    proto::handlers::DeleteMessage_Response response;
    return Call(proto::handlers::DELETE_MESSAGE, request, &response);
  }
  // The result -1 means the document has no entry for the target, which differs from an entry that
  // counts 0, as is left when a chain's last comment is deleted.
  int CountOf(const std::string& target) {
    // The document needs a name of its own: looping straight over a field of the returned
    // temporary would leave the loop with a destroyed object.
    const Document document = Stored<Document>(document_);
    for (const auto& metadata : document.annotation_metadatas().metadatas()) {
      if (metadata.annotation_id() == target) return metadata.message_count();
    }
    return -1;
  }
};

TEST_F(MessagesTest, ASendStampsTheMessageAndMovesTheThreadUpAndRead) {
  StoreThread();
  // The unread list and count are checked before the send too, or their being empty afterwards
  // would prove nothing.
  ASSERT_THAT(Listed("Thread/unread"), ElementsAre(thread_));
  ASSERT_EQ(database_->local_indexes()->UnreadChatCount(), 1);

  Message message;
  message.set_thread_id(thread_);
  message.set_text("hello");
  message.set_type(MessageEnum::EDIT_DOCUMENT);  // the page's guesses, replaced
  message.set_author_id(ServerId(proto::id::USER, "notme1"));
  message.set_created_usec(5);
  message.add_files()->mutable_thumbnail()->set_hash("thumb");
  proto::handlers::SendMessage_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Send(message, "", &response, &changes));

  const std::string id = response.message_id();
  // The letter after "temp:" gives the type of the object, here D for a message; the temporary
  // thread id in a later test has A in the same place.
  EXPECT_THAT(id, StartsWith("temp:D"));
  const Message sent = Stored<Message>(id);
  EXPECT_EQ(sent.text(), "hello");
  EXPECT_EQ(sent.type(), MessageEnum::MESSAGE);
  EXPECT_EQ(sent.author_id(), kUserId);
  // The page's 5 gives way to the clock plus thirty days, which is later than any message stored
  // from the server in these tests.
  EXPECT_EQ(sent.created_usec(), kNow + kThirtyDays);
  EXPECT_EQ(sent.root_id(), thread_);
  EXPECT_TRUE(sent.files(0).display_inline());
  // Mark 1 stands for the whole object, as on any object made locally, so the fields are not
  // marked one by one.
  EXPECT_EQ(DirtyList(sent.dirty()), std::vector<int>{1});

  const Thread thread = Stored<Thread>(thread_);
  EXPECT_TRUE(thread.sending_messages());
  EXPECT_EQ(thread.inbox_position(), kNow + kThirtyDays);
  // Mark 17 goes with the moved inbox position: in the next test, where the position stays 0, a
  // send leaves 201 alone. The list keeps the order in which marks were added, so 201 comes first.
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{201, 17}));
  EXPECT_EQ(thread.inbox_record().snippet_message().id(), id);
  EXPECT_EQ(thread.inbox_record().snippet_message().text(), "hello");
  EXPECT_FALSE(thread.inbox_record().read_by_all());
  EXPECT_THAT(thread.inbox_record().read_user_ids(), IsEmpty());
  EXPECT_FALSE(thread.inbox_record().has_deprecated_read_state());
  // The count is cleared, not set to 0, so the field has to be absent.
  EXPECT_FALSE(thread.has_unread_count());

  // Read by the sender: out of the unread lists and counts.
  EXPECT_THAT(Listed("Thread/unread"), IsEmpty());
  EXPECT_EQ(database_->local_indexes()->UnreadChatCount(), 0);
  EXPECT_THAT(Listed("Message/" + thread_), ElementsAre(id));
  // The document is missing here and among the ids told below, because a plain message changes no
  // comment count.
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(thread_), DirtyKey(id)));
  const auto told = Tell(changes);
  EXPECT_THAT(told.ids, ElementsAre(thread_, id));
  EXPECT_EQ(told.data.data().messages_size(), 1);
  EXPECT_EQ(told.data.data().threads_size(), 1);
  // A plain send still names the annotation in its metric, with an empty value.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("client_send_message annotation_id=,thread_id=" + thread_));
}

// Position 0 stands for a thread out of the inbox, and a send must not bring it back. The three
// cases send into the same thread, so its marks add up over the loop.
TEST_F(MessagesTest, AThreadOutOfTheInboxKeepsItsPositionAndOnlyALoneThumbnailIsInline) {
  StoreThread(0);
  struct Case {
    const char* what;
    int files;
    bool thumbnail;
    bool inline_shown;
  };
  for (const Case& c : {Case{"one with a thumbnail", 1, true, true}, Case{"one without", 1, false, false},
                        Case{"two with thumbnails", 2, true, false}}) {
    SCOPED_TRACE(c.what);
    Message message;
    message.set_thread_id(thread_);
    for (int i = 0; i < c.files; ++i) {
      Message_File* file = message.add_files();
      if (c.thumbnail) file->mutable_thumbnail()->set_hash("thumb");
    }
    proto::handlers::SendMessage_Response response;
    ASSERT_TRUE(Send(message, "", &response));
    // The first file is enough to tell the cases apart: with two files it has a thumbnail and
    // still must not be shown inline.
    EXPECT_EQ(Stored<Message>(response.message_id()).files(0).display_inline(), c.inline_shown);
  }
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_EQ(thread.inbox_position(), 0);
  // One 201 for each of the three sends: a repeated mark is appended, not merged with the one
  // before. Without a move of the position there is no 17.
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{201, 201, 201}));
}

TEST_F(MessagesTest, ASendWithoutAThreadOrWithIdsOfTheWrongFormWritesNothing) {
  StoreThread();
  // The keys are taken before any send and compared after all of them, so an object written by any
  // of the refused cases would show.
  const std::vector<std::string> objects = Keys(kObjectPrefix);
  struct Case {
    const char* what;
    std::string thread_id;  // "-": absent
    std::string target;
    std::string line;
  };
  // Each line is matched as a part of the log. The two that end in "thread '" stop before the id,
  // so they hold for any refused id.
  const Case cases[] = {
      {"no thread", "-", "", "SEND_MESSAGE refused: the message names no thread"},
      {"a folder's id", ServerId(proto::id::FOLDER, "fold01"), "", "SEND_MESSAGE refused: thread '"},
      {"a thread id that would reach into other lists", "temp:A1/Message/x", "", "SEND_MESSAGE refused: thread '"},
      {"a target that is no id", thread_, "abc/def#1", "SEND_MESSAGE refused: the comment's target 'abc/def#1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message message;
    // The "-" keeps the field absent, which is a different case from a thread id that is set but
    // malformed.
    if (c.thread_id != "-") message.set_thread_id(c.thread_id);
    proto::handlers::SendMessage_Response response;
    // A new capture for each case keeps the line of an earlier refusal from satisfying a later
    // one.
    LogCapture capture;
    EXPECT_FALSE(Send(message, c.target, &response));
    EXPECT_TRUE(capture.Contains(c.line));
  }
  EXPECT_EQ(Keys(kObjectPrefix), objects);
  EXPECT_THAT(DirtyKeys(), IsEmpty());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
  // Nothing was noted for the presence either.
  proto::handlers::GetMessagingPresence_Request presence;
  proto::handlers::GetMessagingPresence_Response present;
  ASSERT_TRUE(Call(proto::handlers::GET_MESSAGING_PRESENCE, presence, &present));
  EXPECT_EQ(present.messaging(), "");
}

// StoreThread is left out on purpose. The send must succeed without a thread to update, and must
// not make up a thread object in its place.
TEST_F(MessagesTest, AMessageToAThreadNotStoredHereIsWrittenAlone) {
  const std::string elsewhere = ServerId(proto::id::THREAD, "elsewh");
  Message message;
  message.set_thread_id(elsewhere);
  proto::handlers::SendMessage_Response response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Send(message, "", &response, &changes));
  EXPECT_EQ(Stored<Message>(response.message_id()).thread_id(), elsewhere);
  // The message is the only id told, which shows that no thread was written along with it.
  EXPECT_THAT(Tell(changes).ids, ElementsAre(response.message_id()));
}

TEST_F(MessagesTest, AMessageToAThreadUnderItsFormerTemporaryIdGoesToTheThreadAsStored) {
  // The thread was made here and has been given its server id since.
  const std::string temp = "temp:A" + std::string(31, 'a');
  Thread local;
  local.set_id(temp);
  local.set_inbox_position(1);
  // The mark is what makes the claim below pick up the thread; without it there would be nothing
  // sent for the server to answer.
  local.add_dirty(1);
  ASSERT_TRUE(Save({&local}));
  Payload sent;
  std::string client_id;
  int64_t sequence;
  Changes replaced(Changes::NETWORK);
  // The claim has to come before SavePayloads, which takes both what was sent and what the server
  // answered.
  ASSERT_TRUE(database_->storage()->ClaimDirtyObjects(&sent, &client_id, &sequence, &replaced));
  Payload answer;
  Thread* server = ServerCopy(answer.add_threads(), thread_, thread_);
  // The former id on the server's copy ties it to the local thread. Without it the store could not
  // tell that the two are the same.
  server->set_temp_id(temp);
  server->set_inbox_position(1);
  ASSERT_TRUE(database_->storage()->SavePayloads(sent, answer, &replaced));
  // The temporary object must be gone by now. Otherwise the send could simply find the thread
  // under the old id and the test would not reach the translation.
  ASSERT_FALSE(database_->storage()->HasTempObject(temp));

  Message message;
  message.set_thread_id(temp);
  proto::handlers::SendMessage_Response response;
  ASSERT_TRUE(Send(message, "", &response));
  const Message stored = Stored<Message>(response.message_id());
  // The message itself has to carry the server id in both fields, or it would be filed in a list
  // that the stored thread does not use.
  EXPECT_EQ(stored.thread_id(), thread_);
  EXPECT_EQ(stored.root_id(), thread_);
  EXPECT_THAT(Listed("Message/" + thread_), ElementsAre(response.message_id()));
  EXPECT_EQ(Stored<Thread>(thread_).inbox_record().snippet_message().id(), response.message_id());
}

TEST_F(MessagesTest, CommentsOnASectionKeepOneLastMarkAndTheDocumentsCount) {
  StoreThread();
  const std::string first = ServerId(proto::id::MESSAGE, "cmnt01");
  // The first comment holds the mark and the document counts 1, so the next send has both a chain
  // to continue and a count to raise.
  StoreComment(first, section_, true, kNow - 100, 1);

  // A second comment takes the chain's mark and data from the first.
  proto::handlers::SendMessage_Response response;
  Message message;
  message.set_thread_id(thread_);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(Send(message, section_, &response, &changes));
  const std::string second = response.message_id();
  const Message previous = Stored<Message>(first);
  EXPECT_FALSE(previous.annotation().is_last_for_annotation());
  // The mark is taken away by writing false, not by clearing the field. Together with mark 22 this
  // lets the upload carry the change to the server.
  EXPECT_TRUE(previous.annotation().has_is_last_for_annotation());
  EXPECT_EQ(DirtyList(previous.dirty()), std::vector<int>{22});
  const Message comment = Stored<Message>(second);
  EXPECT_EQ(comment.annotation().id(), section_);
  EXPECT_TRUE(comment.annotation().is_last_for_annotation());
  // The creator comes from the previous comment. It is the author who began the chain, not this
  // user, who sent the second comment.
  EXPECT_EQ(comment.annotation().creator_user_id(), ServerId(proto::id::USER, "author"));
  const Document document = Stored<Document>(document_);
  // The count goes from 1 to 2, and mark 16 on the document uploads it.
  EXPECT_EQ(CountOf(section_), 2);
  EXPECT_EQ(DirtyList(document.dirty()), std::vector<int>{16});
  EXPECT_THAT(Listed("Message/annotation/" + section_), ElementsAre(first, second));
  // The conversation shows the chain once, by its newest comment.
  EXPECT_THAT(Listed("Message/" + thread_), ElementsAre(second));
  // Four objects change in one send: the thread, the document's count, the comment that loses the
  // mark and the new comment.
  EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_, document_, first, second));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()),
              ElementsAre("client_send_message annotation_id=" + section_ + ",thread_id=" + thread_));

  // A first comment on another section starts its own chain and count.
  const std::string other = ServerId(proto::id::SECTION, "sect02");
  const std::string own = Send("first", other);
  // With no earlier comment to take data from, the sender is the creator of the chain.
  EXPECT_EQ(Stored<Message>(own).annotation().creator_user_id(), kUserId);
  EXPECT_TRUE(Stored<Message>(own).annotation().is_last_for_annotation());
  EXPECT_EQ(CountOf(other), 1);
  // The count of the first section must not move when another target gets its own entry in the
  // same document.
  EXPECT_EQ(CountOf(section_), 2);

  // A comment is no plain message: the presence does not hear of it.
  proto::handlers::GetMessagingPresence_Request presence;
  proto::handlers::GetMessagingPresence_Response present;
  ASSERT_TRUE(Call(proto::handlers::GET_MESSAGING_PRESENCE, presence, &present));
  EXPECT_EQ(present.messaging(), "");
}

TEST_F(MessagesTest, DeletingTheNewestCommentHandsTheMarkBackAndTheLastOneCountsZero) {
  StoreThread();
  const std::string first = ServerId(proto::id::MESSAGE, "cmnt01");
  const std::string second = ServerId(proto::id::MESSAGE, "cmnt02");
  // The chain is laid out as the server would hold it: the older comment without the mark, the
  // newer with it, and a document that counts 2.
  StoreComment(first, section_, false, kNow - 200);
  StoreComment(second, section_, true, kNow - 100, 2);
  Payload snippet;
  // The newer comment is stored once more, now with author ids, which StoreComment does not set.
  // They are the data that the deletion must hand back to the older one.
  Message* newest = AddMessage(&snippet, second, thread_, kNow - 100, 2);
  newest->mutable_annotation()->set_id(section_);
  newest->mutable_annotation()->set_is_last_for_annotation(true);
  newest->mutable_annotation()->set_creator_user_id(ServerId(proto::id::USER, "author"));
  newest->mutable_annotation()->add_author_ids(ServerId(proto::id::USER, "author"));
  ASSERT_TRUE(Apply(snippet));

  ASSERT_TRUE(Delete(second));
  const Message deleted = Stored<Message>(second);
  // A deletion keeps the object and sets a flag on it, with mark 3, so that there is still
  // something to upload.
  EXPECT_TRUE(deleted.deleted());
  EXPECT_EQ(DirtyList(deleted.dirty()), std::vector<int>{3});
  const Message left = Stored<Message>(first);
  EXPECT_TRUE(left.annotation().is_last_for_annotation());
  // The older comment was stored without author ids, so this value can only have come from the
  // deleted one.
  EXPECT_THAT(left.annotation().author_ids(), ElementsAre(ServerId(proto::id::USER, "author")));
  EXPECT_EQ(DirtyList(left.dirty()), std::vector<int>{22});
  // The count falls from 2 to 1, and the lists below drop the deleted comment even though its
  // object is still stored.
  EXPECT_EQ(CountOf(section_), 1);
  EXPECT_THAT(Listed("Message/annotation/" + section_), ElementsAre(first));
  EXPECT_THAT(Listed("Message/" + thread_), ElementsAre(first));

  // The chain's last comment gone, the document counts none.
  ASSERT_TRUE(Delete(first));
  // The entry stays and counts 0. Had it been removed, CountOf would return -1.
  EXPECT_EQ(CountOf(section_), 0);
  EXPECT_THAT(Listed("Message/annotation/" + section_), IsEmpty());
  EXPECT_THAT(Listed("Message/" + thread_), IsEmpty());
}

TEST_F(MessagesTest, TheFirstReplyFlagsTheMessageAndDeletingTheOnlyReplyClearsIt) {
  StoreThread();
  const std::string parent = ServerId(proto::id::MESSAGE, "parent");
  Payload payload;
  AddMessage(&payload, parent, thread_, kNow - 100);
  ASSERT_TRUE(Apply(payload));

  // The target is a message here and not a section, so the send is a reply: it flags its parent
  // instead of joining a chain with a last mark.
  const std::string reply = Send("a reply", parent);
  Message flagged = Stored<Message>(parent);
  EXPECT_TRUE(flagged.has_replies());
  // A flag the server keeps itself: no dirty mark, no upload.
  EXPECT_THAT(flagged.dirty(), IsEmpty());
  // The parent is not among the dirty keys although it was just rewritten; the thread, the
  // document and the reply are.
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(thread_), DirtyKey(document_), DirtyKey(reply)));
  const Message sent = Stored<Message>(reply);
  EXPECT_EQ(sent.annotation().id(), parent);
  // A reply carries the target's id, but neither the last mark nor the creator, which belong to
  // chains of comments.
  EXPECT_FALSE(sent.annotation().has_is_last_for_annotation());
  EXPECT_FALSE(sent.annotation().has_creator_user_id());
  // The document counts the replies to a message as it counts comments.
  EXPECT_EQ(CountOf(parent), 1);
  // The stored bytes are compared, so even a rewrite of the parent with equal meaning but other
  // bytes would be noticed. Only the first reply has a flag to set.
  const std::string parent_before = Get(ObjectKey(parent));
  const std::string later = Send("another", parent);
  EXPECT_EQ(Get(ObjectKey(parent)), parent_before);
  EXPECT_EQ(Stored<Message>(later).annotation().id(), parent);
  EXPECT_EQ(CountOf(parent), 2);

  // The order matters: after the first deletion one reply is left and the flag must hold, and only
  // the second deletion takes away the last reply.
  ASSERT_TRUE(Delete(later));
  EXPECT_TRUE(Stored<Message>(parent).has_replies());
  ASSERT_TRUE(Delete(reply));
  EXPECT_FALSE(Stored<Message>(parent).has_replies());
  EXPECT_THAT(Stored<Message>(parent).dirty(), IsEmpty());
}

TEST_F(MessagesTest, AnEditReplacesTextAndMentionsWithItsOwnMark) {
  StoreThread();
  const std::string id = ServerId(proto::id::MESSAGE, "edit01");
  Payload payload;
  Message* message = AddMessage(&payload, id, thread_, kNow - 100);
  message->set_text("old");
  // The old mention differs from the one in the edit, so a merge of the two lists would show as
  // two ids.
  message->mutable_mentions()->add_user_ids(ServerId(proto::id::USER, "menti1"));
  ASSERT_TRUE(Apply(payload));

  proto::handlers::UpdateMessage_Request request;
  request.set_message_id(id);
  request.mutable_message()->set_text("new");
  request.mutable_message()->mutable_mentions()->add_user_ids(ServerId(proto::id::USER, "menti2"));
  proto::handlers::UpdateMessage_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_MESSAGE, request, &response));
  Message edited = Stored<Message>(id);
  EXPECT_EQ(edited.text(), "new");
  EXPECT_THAT(edited.mentions().user_ids(), ElementsAre(ServerId(proto::id::USER, "menti2")));
  // Text and mentions share the single mark 48, so one edit adds one mark whichever of them
  // changed.
  EXPECT_EQ(DirtyList(edited.dirty()), std::vector<int>{48});

  // A message without text empties it.
  request.mutable_message()->clear_text();
  request.mutable_message()->clear_mentions();
  ASSERT_TRUE(Call(proto::handlers::UPDATE_MESSAGE, request, &response));
  edited = Stored<Message>(id);
  // The field has to be present and empty, which tells an emptied text from one that was never
  // set.
  EXPECT_TRUE(edited.has_text());
  EXPECT_EQ(edited.text(), "");
  EXPECT_THAT(edited.mentions().user_ids(), IsEmpty());
}

TEST_F(MessagesTest, EditsDeletionsAndLikesRefuseWhatIsNoStoredMessage) {
  StoreThread();
  // The three ids are one of a message that is not stored, one of a stored object of another type,
  // and one that has no valid form. The last is wrapped because a braced list needs a single
  // element type.
  for (const std::string& id : {ServerId(proto::id::MESSAGE, "absnt1"), thread_, std::string("abcADA#x/y01")}) {
    SCOPED_TRACE(id);
    proto::handlers::UpdateMessage_Request update;
    update.set_message_id(id);
    proto::handlers::UpdateMessage_Response updated;
    EXPECT_FALSE(Call(proto::handlers::UPDATE_MESSAGE, update, &updated));
    EXPECT_FALSE(Delete(id));
    proto::handlers::ToggleMessageLike_Request like;
    like.set_message_id(id);
    proto::handlers::ToggleMessageLike_Response liked;
    EXPECT_FALSE(Call(proto::handlers::TOGGLE_MESSAGE_LIKE, like, &liked));
  }
  EXPECT_THAT(DirtyKeys(), IsEmpty());
  // The thread's id was passed to Delete above, so this checks that the deletion did not reach an
  // object of another type.
  EXPECT_FALSE(Stored<Thread>(thread_).deleted());
}

TEST_F(MessagesTest, ALikeTogglesPerEmojiAndAFirstLikeIsAlwaysALike) {
  StoreThread();
  const std::string id = ServerId(proto::id::MESSAGE, "like01");
  const std::string author = ServerId(proto::id::USER, "author");
  Payload payload;
  AddMessage(&payload, id, thread_, kNow - 100)->set_author_id(author);
  ASSERT_TRUE(Apply(payload));

  // Sends one toggle and returns all likes of the message as text, such as "heart:liked". A null
  // emoji leaves that field absent. The "(default)" shows that the name was read from the field's
  // default and is not stored.
  auto toggle = [&](const char* emoji, int liked) {  // liked -1: field absent
    proto::handlers::ToggleMessageLike_Request request;
    request.set_message_id(id);
    if (emoji) request.set_emoji_name(emoji);
    if (liked >= 0) request.set_liked(liked == 1);
    proto::handlers::ToggleMessageLike_Response response;
    EXPECT_TRUE(Call(proto::handlers::TOGGLE_MESSAGE_LIKE, request, &response));
    std::vector<std::string> likes;
    const Message stored = Stored<Message>(id);
    for (const auto& like : stored.like_bundle().likes()) {
      likes.push_back(like.emoji_name() + (like.has_emoji_name() ? "" : "(default)") + ":" +
                      (like.liked() ? "liked" : "unliked"));
    }
    return likes;
  };
  // The metric is expected for a like and not for taking one back; the type appears in lower case.
  const std::string metric =
      "client_like_message author_id=" + author + ",message_id=" + id + ",message_type=message,thread_id=" + thread_;

  // No like yet: a like, whatever field 2 says, and the emoji stored.
  EXPECT_THAT(toggle(nullptr, 0), ElementsAre("thumbsup:liked"));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre(metric));
  // Toggled without field 2; without field 3 the emoji falls back to its
  // default.
  EXPECT_THAT(toggle(nullptr, -1), ElementsAre("thumbsup(default):unliked"));
  // TakeMetrics empties the list as it reads, so this sees nothing but the last call, an unlike,
  // which records no metric.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), IsEmpty());
  EXPECT_THAT(toggle(nullptr, -1), ElementsAre("thumbsup(default):liked"));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre(metric));
  // No like with this emoji exists yet, so a second entry is added and the thumbsup entry stays as
  // it was.
  EXPECT_THAT(toggle("heart", -1), ElementsAre("thumbsup(default):liked", "heart:liked"));
  // An explicit value is set, not toggled: liked stays liked here, and the next call turns it to
  // unliked.
  EXPECT_THAT(toggle("heart", 1), ElementsAre("thumbsup(default):liked", "heart:liked"));
  EXPECT_THAT(toggle("heart", 0), ElementsAre("thumbsup(default):liked", "heart:unliked"));

  const Message liked = Stored<Message>(id);
  EXPECT_EQ(liked.like_bundle().likes(1).user_id(), kUserId);
  EXPECT_EQ(liked.like_bundle().likes(1).updated_usec(), kNow);
  // Six calls leave six marks, including the one that asked for a state the like already had. The
  // dirty key below still appears once.
  EXPECT_EQ(DirtyList(liked.dirty()), (std::vector<int>{21, 21, 21, 21, 21, 21}));
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(id)));
}

TEST_F(MessagesTest, OnlySomeMessageTypesTakeLikesAndTheRolloutAddsTheRest) {
  StoreThread();
  struct Case {
    // The second field says whether the type takes likes while the rollout is off. REMOVE_PEOPLE
    // is left out of the table because it is refused either way.
    MessageEnum::Type type;
    bool without_rollout;
  };
  const Case cases[] = {
      {MessageEnum::MESSAGE, true},
      {MessageEnum::EDIT_DOCUMENT, true},
      {MessageEnum::RENAME_DOCUMENT, false},
      {MessageEnum::CREATE_DOCUMENT, false},
      {MessageEnum::ADD_PEOPLE, false},
      {MessageEnum::ADD_FOLDER, false},
      {MessageEnum::CHANGE_LINK_SHARING, false},
  };
  Payload payload;
  int n = 0;
  for (const Case& c : cases) {
    // The ids run from type00 to type06 in table order; the loop below resets the counter to build
    // the same ids again.
    AddMessage(&payload, ServerId(proto::id::MESSAGE, "type0" + std::to_string(n++)), thread_, kNow)->set_type(c.type);
  }
  AddMessage(&payload, ServerId(proto::id::MESSAGE, "other1"), thread_, kNow)->set_type(MessageEnum::REMOVE_PEOPLE);
  ASSERT_TRUE(Apply(payload));

  auto like = [&](const std::string& id) {
    proto::handlers::ToggleMessageLike_Request request;
    request.set_message_id(id);
    proto::handlers::ToggleMessageLike_Response response;
    return Call(proto::handlers::TOGGLE_MESSAGE_LIKE, request, &response);
  };
  // The pass without the rollout must come first, since nothing switches the state off again.
  for (bool rollout : {false, true}) {
    if (rollout) {
      proto::rollouts::RolloutState state;
      state.set_allow_likes_for_new_message_types(true);
      database_->preferences()->SetRolloutState(state, nullptr);
    }
    n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(MessageEnum::Type_Name(c.type) + (rollout ? " with the rollout" : ""));
      // In the second pass the first two types already have a like, so the call takes it back.
      // That is accepted too, and only acceptance is checked.
      EXPECT_EQ(like(ServerId(proto::id::MESSAGE, "type0" + std::to_string(n++))), rollout || c.without_rollout);
    }
    EXPECT_FALSE(like(ServerId(proto::id::MESSAGE, "other1")));
  }
  const std::vector<std::string> metrics = TakeMetrics(handlers_->metrics());
  // The last metric belongs to the last type in the table, liked for the first time in the second
  // pass. The refused REMOVE_PEOPLE after it adds none.
  EXPECT_THAT(metrics.back(), ::testing::HasSubstr("message_type=change_link_sharing"));
}

TEST_F(MessagesTest, APlainSendIsPresentForTwentySecondsWithTheLastMessageBeforeIt) {
  StoreThread();
  const std::string other = ServerId(proto::id::THREAD, "other1");
  Payload payload;
  AddMessage(&payload, ServerId(proto::id::MESSAGE, "msg001"), thread_, kNow - 7000);
  ASSERT_TRUE(Apply(payload));
  // Asks for one thread and returns the messaging list. Asking with `other` shows that the thread
  // just sent to is reported without being the one asked for.
  auto presence = [&](const std::string& thread_id) {
    proto::handlers::GetMessagingPresence_Request request;
    request.set_thread_id(thread_id);
    request.set_refresh(true);
    proto::handlers::GetMessagingPresence_Response response;
    EXPECT_TRUE(Call(proto::handlers::GET_MESSAGING_PRESENCE, request, &response));
    return response.messaging();
  };

  Send("one");
  // The time is that of the message before the send, 7000 microseconds before the clock, not the
  // time stamped on the sent message.
  EXPECT_EQ(presence(other), thread_ + "-" + std::to_string(kNow - 7000));
  // A second send replaces the entry with its own values.
  clock_.Advance(5000000);
  Payload newer;
  // The message "one" is stamped thirty days ahead, yet the item expected below has the time of
  // this one, so an unsent message does not count as the last before a send.
  AddMessage(&newer, ServerId(proto::id::MESSAGE, "msg002"), thread_, kNow - 1000);
  ASSERT_TRUE(Apply(newer));
  Send("two");
  const std::string item = thread_ + "-" + std::to_string(kNow - 1000);
  clock_.Advance(20000000);  // the second send's window, to the microsecond
  // The clock is 25 seconds past the first send, beyond its window, but exactly 20 seconds past
  // the second. An age equal to the window still counts, and one microsecond more ends it.
  EXPECT_EQ(presence(other), item);
  clock_.Advance(1);
  EXPECT_EQ(presence(other), "");
  EXPECT_EQ(presence(thread_), "");
}

TEST_F(MessagesTest, ASendClaimedForUploadIsWhatTheStoresClaimSends) {
  StoreThread();
  Message message;
  message.set_thread_id(thread_);
  message.set_text("upload me");
  message.set_saving(true);  // the client's own field
  proto::handlers::SendMessage_Response response;
  ASSERT_TRUE(Send(message, "", &response));
  const std::string id = response.message_id();

  Payload upload;
  std::string client_id;
  // The start value -1 lets the check below show that the claim set a sequence of its own.
  int64_t sequence = -1;
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->storage()->ClaimDirtyObjects(&upload, &client_id, &sequence, &claimed));
  EXPECT_GT(sequence, 0);
  // The copies sent keep their lists as stored and lose the client's fields.
  ASSERT_EQ(upload.messages_size(), 1);
  const Message& sent = upload.messages(0);
  EXPECT_EQ(sent.id(), id);
  EXPECT_EQ(sent.text(), "upload me");
  // The time thirty days ahead goes to the server as stored; the claim does not turn it back to
  // the real time.
  EXPECT_EQ(sent.created_usec(), kNow + kThirtyDays);
  EXPECT_EQ(DirtyList(sent.dirty()), std::vector<int>{1});
  EXPECT_THAT(sent.pending(), IsEmpty());
  EXPECT_FALSE(sent.has_saving());
  ASSERT_EQ(upload.threads_size(), 1);
  const Thread& thread = upload.threads(0);
  EXPECT_EQ(thread.id(), thread_);
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{201, 17}));
  EXPECT_FALSE(thread.has_sending_messages());
  EXPECT_EQ(thread.inbox_position(), kNow + kThirtyDays);
  // The document is stored but unchanged by a plain send, so it has no marks and is not claimed.
  EXPECT_EQ(upload.documents_size(), 0);

  // The store moved the marks to pending and kept its own fields and markers.
  const Message stored = Stored<Message>(id);
  EXPECT_THAT(stored.dirty(), IsEmpty());
  EXPECT_EQ(DirtyList(stored.pending()), std::vector<int>{1});
  EXPECT_TRUE(stored.saving());
  const Thread stored_thread = Stored<Thread>(thread_);
  EXPECT_THAT(stored_thread.dirty(), IsEmpty());
  // The marks were added as 201, 17 and are uploaded in that order, but the pending list holds
  // them in ascending order.
  EXPECT_EQ(DirtyList(stored_thread.pending()), (std::vector<int>{17, 201}));
  EXPECT_TRUE(stored_thread.sending_messages());
  // Both keys are still listed although the dirty lists are empty: the marks are now pending, and
  // no answer from the server has been saved.
  EXPECT_THAT(DirtyKeys(), ElementsAre(DirtyKey(thread_), DirtyKey(id)));
}

}  // namespace
}  // namespace syncer
