#include "syncer/core/types/message.h"

#include <string>

#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

// A reply is attached to another message; anything else it is attached to
// (a section) makes it a comment.
bool IsReply(const ::syncer::Message& message) {
  return message.has_annotation() && ID::IsMessageId(message.annotation().id());
}

// The entry of a list only the message's own writes keep: put when it is
// `listed`, deleted otherwise. Taking out the entries of a stored copy
// (`remove`) deletes only those it was listed in, since no other write puts
// one for it, and so does a write whose stored copy's entries are taken out
// already (`settled`); the list is reported all the same.
void Ascending(leveldb::WriteBatch* batch, Changes* changes, const std::string& list, const std::string& id,
               int64_t key, bool listed, bool remove, bool settled) {
  if ((remove || settled) && !listed) {
    if (changes) changes->AddIndexId(list, id, false);
    return;
  }
  WriteIndexEntryUint64(batch, changes, list, id, static_cast<uint64_t>(key), remove || !listed, false);
}

}  // namespace

void Message::UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index*, const std::string&,
                            const PbMessage& object, bool remove, Changes* changes) const {
  const ::syncer::Message* message = As(object);
  if (!message) return;
  // A thread's or section's replacement of its temporary id moves the
  // entries of its lists, and a message stored before keeps the temporary
  // id: only the lists the replaced copy named hold no other entry of it.
  const Storage::WriteState* state = storage && !remove ? storage->write_state() : nullptr;
  const ::syncer::Message* replaced = state && state->replaced_copy() ? As(*state->replaced_copy()) : nullptr;
  const bool settled = state && state->stored_entries_settled() &&
                       (!state->replaced_copy() || (replaced && replaced->thread_id() == message->thread_id() &&
                                                    replaced->annotation().id() == message->annotation().id()));
  const std::string& id = message->id();
  const std::string& thread_id = message->thread_id();
  const bool gone = remove || message->deleted();
  const bool reply = IsReply(*message);
  const ::syncer::Message_Annotation& annotation = message->annotation();
  const bool last = annotation.is_last_for_annotation();

  // The thread's own list shows a comment once, by its latest entry, and no
  // reply: replies show in their chain.
  bool in_thread = !message->deleted();
  if (in_thread && message->has_annotation()) {
    in_thread = !reply && !annotation.is_feedback_sticker_response() && last;
  }
  // One buffer a thread for each list's name.
  thread_local PrefixedListName in_thread_list("Message/");
  thread_local PrefixedListName reference_list("Message/reference/");
  thread_local PrefixedListName annotation_list("Message/annotation/");
  thread_local PrefixedListName chain_list("Message/reply-chain/");
  Ascending(batch, changes, in_thread_list.For(thread_id), id, message->created_usec(), in_thread, remove, settled);
  Ascending(batch, changes, reference_list.For(thread_id), id, message->created_usec(),
            !message->deleted() && message->has_references(), remove, settled);
  if (message->has_annotation()) {
    Ascending(batch, changes, annotation_list.For(annotation.id()), id, message->created_usec(), !message->deleted(),
              remove, settled);
  }
  if (message->type() != proto::threads::MessageEnum::MESSAGE) return;
  const uint64_t sent = static_cast<uint64_t>(message->sent_sequence());
  const std::string& list = chain_list.For(thread_id);
  if (reply) {
    // The chain is keyed by its latest reply, which writes and takes out the
    // entry of the message it replies to.
    if (last) WriteIndexEntryUint64(batch, changes, list, annotation.id(), sent, gone, true);
  } else if (message->has_replies() && gone) {
    WriteIndexEntryUint64(batch, changes, list, id, sent, true, true);
  }
}

void Message::ListNames(const PbMessage& object, Changes* changes) const {
  const ::syncer::Message* message = As(object);
  if (!message || !changes) return;
  changes->AddIndexId("Message/" + message->thread_id(), message->id(), true);
  if (!message->has_annotation()) return;
  const std::string& target = message->annotation().id();
  changes->AddIndexId("Message/annotation/" + target, message->id(), true);
  if (IsReply(*message) && message->annotation().is_last_for_annotation()) {
    changes->AddIndexId("Message/reply-chain/" + message->thread_id(), target, true);
  }
}

}  // namespace syncer::types
