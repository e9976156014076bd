// Chat messages and comments, written locally for the upload to send: a new
// message in a thread's conversation or as a comment on a section or a reply
// to a message, an edit, a deletion and a like.
//
// Nothing here reaches the server, and nothing is erased: a deletion is the
// deleted flag with its dirty mark. A new message gets a temporary id and a
// created time thirty days ahead, which keeps it last in its thread until the
// server stamps it. A comment chain keeps one mark on its newest comment
// (is_last_for_annotation, with the chain's annotation data), and the
// document counts each chain's comments; every write here keeps both true.
// Every id from the page is checked for its form first (page_ids.h); a
// message without a thread or on a thread or target of the wrong form is a
// logged false with nothing written.
#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "feedback.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/messaging_presence.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"
#include "threads_common.pb.h"

namespace syncer {

namespace {

using MessageType = proto::threads::MessageEnum;
using SaveList = std::vector<const google::protobuf::Message*>;

// A message made here sorts after every message the server has stamped.
constexpr int64_t kNewMessageLeadUsec = 2592000000000;  // thirty days

std::string AnnotationList(const std::string& target_id) { return "Message/annotation/" + target_id; }

// The message types a like may go on.
bool CanBeLiked(MessageType::Type type, const proto::rollouts::RolloutState& rollouts) {
  switch (type) {
    case MessageType::MESSAGE:
    case MessageType::EDIT_DOCUMENT:
      return true;
    case MessageType::CREATE_DOCUMENT:
    case MessageType::RENAME_DOCUMENT:
    case MessageType::ADD_PEOPLE:
    case MessageType::ADD_FOLDER:
    case MessageType::CHANGE_LINK_SHARING:
      return rollouts.allow_likes_for_new_message_types();
    default:
      return false;
  }
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool Handlers::SendMessage(const proto::handlers::SendMessage_Request& request,
                           proto::handlers::SendMessage_Response* response, Changes* changes) {
  if (!request.message().has_thread_id()) {
    LOG(ERROR) << "SEND_MESSAGE refused: the message names no thread";
    return false;
  }
  if (!CheckPageId("SEND_MESSAGE", "thread", request.message().thread_id(), proto::id::THREAD)) return false;
  const std::string& target_id = request.annotation_id();
  if (!target_id.empty() && !HasAnyIdForm(target_id)) {
    LOG(ERROR) << "SEND_MESSAGE refused: the comment's target '" << BytesForLog(target_id) << "' is no id";
    return false;
  }

  // What the send reads of the thread and the chain stays as read until it
  // is saved.
  Storage::EditScope scope(database_->storage());
  ::syncer::Message message = request.message();
  // A thread made here may have its server id by now: the message goes to
  // the thread as stored, so that its lists are the thread's own.
  ::syncer::Thread thread;
  const bool thread_read = database_->storage()->Read(message.thread_id(), &thread, true);
  if (thread_read) message.set_thread_id(thread.id());

  const int64_t now = timestamp();
  message.set_id(ID::NewTempId(proto::id::MESSAGE));
  message.set_type(MessageType::MESSAGE);
  message.add_dirty(1);
  message.set_root_id(message.thread_id());
  message.set_created_usec(now + kNewMessageLeadUsec);
  message.set_author_id(user_id_);
  response->set_message_id(message.id());
  if (message.files_size() == 1 && message.files(0).has_thumbnail()) {
    message.mutable_files(0)->set_display_inline(true);
  }

  // The previous end of the comment chain, or the message replied to, when
  // this send changes it.
  ::syncer::Message neighbour;
  bool neighbour_changed = false;
  int listed_count = 0;
  if (!target_id.empty()) {
    const bool reply = ID::IsMessageId(target_id);
    Message_Annotation* annotation = message.mutable_annotation();
    std::vector<std::string> chain;
    database_->index()->ListIds(AnnotationList(target_id), &chain);
    listed_count = static_cast<int>(chain.size());
    if (!chain.empty() && database_->storage()->Read(chain.back(), &neighbour, false)) {
      *annotation = neighbour.annotation();
      if (!reply) {
        if (neighbour.annotation().is_last_for_annotation()) {
          // The mark moves to the new comment, which copied it.
          neighbour.mutable_annotation()->set_is_last_for_annotation(false);
          neighbour.add_dirty(::syncer::Message::kAnnotationFieldNumber);
          neighbour_changed = true;
        } else {
          annotation->set_is_last_for_annotation(true);
        }
      }
    } else {
      annotation->set_id(target_id);
      if (!reply) {
        annotation->set_is_last_for_annotation(true);
        annotation->set_creator_user_id(user_id_);
      } else if (chain.empty()) {
        // The first reply: the replied-to message shows it has replies, a
        // local flag the server keeps for itself.
        neighbour.Clear();
        if (database_->storage()->Read(target_id, &neighbour, false)) {
          neighbour.set_has_replies(true);
          neighbour_changed = true;
        }
      }
    }
    if (request.is_feedback_sticker_response()) annotation->set_is_feedback_sticker_response(true);
  }

  if (thread_read) {
    thread.set_sending_messages(true);
    thread.add_dirty(::syncer::Thread::kSendingMessagesFieldNumber);
    Thread_InboxRecord* inbox = thread.mutable_inbox_record();
    *inbox->mutable_snippet_message() = message;
    inbox->clear_deprecated_read_state();
    inbox->clear_read_by_all();
    inbox->clear_read_user_ids();
    thread.clear_unread_count();
    if (thread.inbox_position() != 0) {
      thread.set_inbox_position(message.created_usec());
      thread.add_dirty(::syncer::Thread::kInboxRecordFieldNumber);
    }
  }

  Document document;
  const bool document_changed =
      !target_id.empty() && UpdateAnnotationMessageCount(thread, message, listed_count, 1, &document);

  if (target_id.empty()) {
    // Read before the lock: the lock guards only the map.
    const int64_t last_message_usec = LastMessageUsec(message.thread_id());
    const int64_t sent_usec = timestamp();
    Lock lock(&mutex_);
    sent_messages_[message.thread_id()] = SentMessage{last_message_usec, sent_usec};
    // An entry past the presence window is never reported again. Once a
    // window the old ones go, so that the map holds the threads of the last
    // two windows at most, at a cost of one walk a window.
    if (sent_usec - sent_messages_pruned_usec_ >= kPresenceWindowUsec) {
      sent_messages_pruned_usec_ = sent_usec;
      for (auto it = sent_messages_.begin(); it != sent_messages_.end();) {
        if (it->second.sent_usec + kPresenceWindowUsec < sent_usec) {
          it = sent_messages_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  metrics_->Record("client_send_message", {{"thread_id", message.thread_id()}, {"annotation_id", target_id}});
  SaveList objects = {&message};
  if (neighbour_changed) objects.push_back(&neighbour);
  if (thread_read) objects.push_back(&thread);
  if (document_changed) objects.push_back(&document);
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::UpdateAnnotationMessageCount(const Thread& thread, const ::syncer::Message& message, int listed_count,
                                            int delta, Document* doc) {
  if (thread.document_id().empty()) return false;
  if (!database_->storage()->Read(thread.document_id(), doc, true)) return false;
  const std::string& annotation_id = message.annotation().id();
  proto::threads::AnnotationMetadatas* metadatas = doc->mutable_annotation_metadatas();
  proto::threads::AnnotationMetadata* entry = nullptr;
  for (proto::threads::AnnotationMetadata& candidate : *metadatas->mutable_metadatas()) {
    if (candidate.annotation_id() == annotation_id) {
      entry = &candidate;
      break;
    }
  }
  if (entry) {
    entry->set_message_count(listed_count + delta);
  } else {
    if (delta != 1) return false;
    entry = metadatas->add_metadatas();
    entry->set_annotation_id(annotation_id);
    entry->set_message_count(1);
  }
  doc->add_dirty(Document::kAnnotationMetadatasFieldNumber);
  return true;
}

bool Handlers::UpdateAnnotationAfterChange(const ::syncer::Message& message, bool deleted, Changes* changes) {
  const std::string& target_id = message.annotation().id();
  if (ID::IsMessageId(target_id)) {
    // A reply: the replied-to message keeps its flag while any reply is left.
    if (database_->index()->HasEntries(AnnotationList(target_id))) return true;
    ::syncer::Message replied;
    if (!database_->storage()->Read(target_id, &replied, true)) return false;
    replied.clear_has_replies();
    return database_->storage()->SaveObject(&replied, changes);
  }

  Thread thread;
  if (!database_->storage()->Read(message.thread_id(), &thread, true)) return false;
  std::vector<std::string> chain;
  database_->index()->ListIds(AnnotationList(target_id), &chain);
  const int count = static_cast<int>(chain.size());
  const int listed = std::find(chain.begin(), chain.end(), message.id()) != chain.end() ? 1 : 0;
  // A chain whose last comment was just deleted still has its count in the
  // document, which goes to 0 below; any other empty chain has nothing to
  // keep.
  if (count == 0 && !(deleted && !target_id.empty())) return true;

  SaveList objects;
  ::syncer::Message next;
  if (listed < count) {
    if (!database_->storage()->Read(chain[count - 1 - listed], &next, true)) return false;
    if (deleted && message.annotation().is_last_for_annotation()) *next.mutable_annotation() = message.annotation();
    next.mutable_annotation()->set_is_last_for_annotation(deleted);
    next.add_dirty(::syncer::Message::kAnnotationFieldNumber);
    objects.push_back(&next);
  }
  Document document;
  const int delta = (listed == 1) != deleted ? 0 : -1;
  if (UpdateAnnotationMessageCount(thread, message, count, delta, &document)) objects.push_back(&document);
  if (objects.empty()) return true;
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::DeleteMessage(const proto::handlers::DeleteMessage_Request& request,
                             proto::handlers::DeleteMessage_Response* response, Changes* changes) {
  if (!CheckPageId("DELETE_MESSAGE", "message", request.message_id(), proto::id::MESSAGE)) return false;
  Storage::EditScope scope(database_->storage());
  ::syncer::Message message;
  if (!database_->storage()->Read(request.message_id(), &message, false)) return false;
  message.set_deleted(true);
  message.add_dirty(::syncer::Message::kDeletedFieldNumber);
  if (!database_->storage()->SaveObject(&message, changes)) return false;
  return UpdateAnnotationAfterChange(message, true, changes);
}

bool Handlers::UpdateMessage(const proto::handlers::UpdateMessage_Request& request,
                             proto::handlers::UpdateMessage_Response* response, Changes* changes) {
  if (!CheckPageId("UPDATE_MESSAGE", "message", request.message_id(), proto::id::MESSAGE)) return false;
  Storage::EditScope scope(database_->storage());
  ::syncer::Message message;
  if (!database_->storage()->Read(request.message_id(), &message, false)) return false;
  message.set_text(request.message().text());
  *message.mutable_mentions() = request.message().mentions();
  message.add_dirty(::syncer::Message::kEditMessageBundleFieldNumber);
  if (!database_->storage()->SaveObject(&message, changes)) return false;
  return UpdateAnnotationAfterChange(message, false, changes);
}

bool Handlers::ToggleMessageLike(const proto::handlers::ToggleMessageLike_Request& request,
                                 proto::handlers::ToggleMessageLike_Response* response, Changes* changes) {
  if (!CheckPageId("TOGGLE_MESSAGE_LIKE", "message", request.message_id(), proto::id::MESSAGE)) return false;
  Storage::EditScope scope(database_->storage());
  ::syncer::Message message;
  if (!database_->storage()->Read(request.message_id(), &message, true)) return false;
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  if (!CanBeLiked(message.type(), rollouts)) return false;

  const int64_t now = timestamp();
  const std::string& emoji = request.emoji_name();
  proto::feedback::LikeBundle* bundle = message.mutable_like_bundle();
  proto::feedback::LikeState* like = nullptr;
  for (proto::feedback::LikeState& candidate : *bundle->mutable_likes()) {
    if (candidate.user_id() == user_id_ && candidate.emoji_name() == emoji) {
      like = &candidate;
      break;
    }
  }
  bool liked;
  if (like) {
    liked = request.has_liked() ? request.liked() : !like->liked();
    like->set_liked(liked);
    if (request.has_emoji_name()) {
      like->set_emoji_name(emoji);
    } else {
      like->clear_emoji_name();
    }
    like->set_updated_usec(now);
  } else {
    // A first like of this emoji is a like, whatever the request says.
    like = bundle->add_likes();
    like->set_user_id(user_id_);
    like->set_updated_usec(now);
    like->set_emoji_name(emoji);
    liked = true;
  }
  message.add_dirty(::syncer::Message::kLikeBundleFieldNumber);

  if (liked) {
    metrics_->Record("client_like_message", {{"thread_id", message.thread_id()},
                                             {"message_id", request.message_id()},
                                             {"author_id", message.author_id()},
                                             {"message_type", LowerCase(MessageType::Type_Name(message.type()))}});
  }
  return database_->storage()->SaveObject(&message, changes);
}

}  // namespace syncer
