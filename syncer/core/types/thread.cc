#include "syncer/core/types/thread.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;
using ThreadClass = proto::threads::ThreadEnum;

bool IsChat(const ::syncer::Thread& thread) {
  return thread.thread_class() == ThreadClass::TWO_PERSON_CHAT || thread.thread_class() == ThreadClass::GROUP_CHAT;
}

bool IsChatOrChannel(const ::syncer::Thread& thread) {
  return IsChat(thread) || thread.thread_class() == ThreadClass::CHANNEL;
}

// The signed-in user's membership of the thread; empty when the thread names
// none or none is stored. A member id of another form names no membership:
// reading it would parse some other object as one.
// Inside a write pass the index and the in-memory upkeep of one write share
// one read, which the pass keeps until its next commit; what is given back
// is the pass's copy, or the copy a read outside a pass made in `read`, so
// neither caller copies it, and a lookup the pass has kept makes none.
const ::syncer::ThreadMember& ReadOwnMembership(Storage* storage, const ::syncer::Thread& thread,
                                                std::optional<::syncer::ThreadMember>* read) {
  const std::string& member_id = thread.member_id();
  if (member_id.empty() || ID::Type(member_id) != proto::id::THREAD_MEMBER) {
    return ::syncer::ThreadMember::default_instance();
  }
  Storage::WriteState* state = storage->write_state();
  if (!state) {
    ::syncer::ThreadMember& member = read->emplace();
    if (!storage->Read(member_id, &member, false)) member.Clear();
    return member;
  }
  auto [entry, inserted] = state->memberships_read()->try_emplace(member_id);
  if (inserted) {
    ::syncer::ThreadMember& member = read->emplace();
    if (storage->Read(member_id, &member, false)) {
      entry->second = std::make_unique<::syncer::ThreadMember>(std::move(member));
    }
  }
  return entry->second ? *entry->second : ::syncer::ThreadMember::default_instance();
}

// The names of the lists a thread's writes keep, made once: most are too
// long to be built in place for each entry the writers are handed.
struct ListNames {
  const std::string unread{"Thread/unread"};
  const std::string messages_unread{"Thread/messages/unread"};
  const std::string all{"Thread/all"};
  const std::string teams_all{"Thread/teams/all"};
  const std::string starred{"Thread/starred"};
  const std::string personal{"Thread/private"};
  const std::string created{"Thread/created"};
  const std::string channel_all{"Thread/channel/all"};
  const std::string messages_all{"Thread/messages/all"};
  const std::string chat_all{"Thread/chat/all"};
  const std::string channel_affinity{"Thread/channel/affinity"};
  const std::string shared{"Thread/shared"};
  const std::string templates_created{"Thread/templates/created"};
  const std::string templates_shared{"Thread/templates/shared"};
};

const ListNames& Lists() {
  static const ListNames* const lists = new ListNames;
  return *lists;
}

// Puts the thread's entry in a newest-first list, or deletes it when `out`.
void Descending(leveldb::WriteBatch* batch, Changes* changes, const std::string& list, const std::string& id,
                int64_t key, bool out) {
  WriteIndexEntryUint64(batch, changes, list, id, static_cast<uint64_t>(key), out, true);
}

}  // namespace

void UpdateThreadUnreadIndexes(leveldb::WriteBatch* batch, const ::syncer::Thread& thread, bool unread, bool remove,
                               Changes* changes) {
  const bool out = remove || IsThreadHiddenFromInbox(thread) || !unread;
  Descending(batch, changes, Lists().unread, thread.id(), thread.inbox_position(), out);
  Descending(batch, changes, Lists().messages_unread, thread.id(), thread.inbox_position(), out || !IsChat(thread));
}

void Thread::UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index*, const std::string& user_id,
                           const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::Thread* thread = As(message);
  if (!thread) return;
  const bool hidden = IsThreadHiddenFromInbox(*thread);
  std::optional<::syncer::ThreadMember> read;
  const bool unread = IsThreadUnread(*thread, ReadOwnMembership(storage, *thread, &read));
  const std::string& id = thread->id();
  const bool chat = IsChat(*thread);
  const bool document = thread->thread_class() == ThreadClass::DOCUMENT;
  const int64_t inbox = thread->inbox_position();
  // The unread upkeep the membership's writes share, but for the chats'
  // unread list, which a write of the thread itself decides below.
  Descending(batch, changes, Lists().unread, id, inbox, remove || hidden || !unread);
  // The lists below are kept by the thread's own writes alone: taking out a
  // stored copy's entries (`remove`) deletes only those it was listed in,
  // and so does a write whose stored copy's entries are already taken out
  // (or that has none); the others are reported all the same.
  const Storage::WriteState* state = storage->write_state();
  const bool settled = remove || (state && state->stored_entries_settled());
  auto newest = [&](const std::string& list, int64_t key, bool listed) {
    if (settled && !listed) {
      if (changes) changes->AddIndexId(list, id, false);
      return;
    }
    Descending(batch, changes, list, id, key, remove || !listed);
  };
  auto by_affinity = [&](const std::string& list, bool listed) {
    if (settled && !listed) {
      if (changes) changes->AddIndexId(list, id, false);
      return;
    }
    WriteIndexEntryDouble(batch, changes, list, id, thread->affinity(), remove || !listed);
  };
  newest(Lists().all, inbox, !hidden);
  newest(Lists().teams_all, inbox, !hidden && thread->teams_visible());
  newest(Lists().starred, inbox, !hidden && thread->starred());
  newest(Lists().personal, inbox, !hidden && thread->personal());
  newest(Lists().created, thread->created_usec(), !hidden && thread->author_id() == user_id && document);
  newest(Lists().channel_all, inbox, !hidden && thread->is_chat_channel());
  newest(Lists().messages_all, inbox, !hidden && chat);
  // A write of the thread itself lists a chat by its own count, whatever
  // the membership says. The membership's writes keep this list too.
  Descending(batch, changes, Lists().messages_unread, id, inbox,
             remove || hidden || !chat || thread->unread_count() == 0);
  newest(Lists().chat_all, inbox, !hidden && IsChatOrChannel(*thread));
  by_affinity(Lists().channel_affinity, !thread->deleted() && thread->is_chat_channel());
  newest(Lists().shared, thread->member_added_usec(), thread->shared_with_me());

  const bool draft_template = !thread->deleted() && thread->template_mode() == proto::threads::DRAFT && document;
  const std::string& templater =
      thread->has_template_unpublisher_id() ? thread->template_unpublisher_id() : thread->draft_template_creator_id();
  const int64_t template_key =
      thread->has_template_marked_usec() ? thread->template_marked_usec() : thread->created_usec();
  newest(Lists().templates_created, template_key, draft_template && templater == user_id);
  newest(Lists().templates_shared, thread->member_added_usec(),
         draft_template && !thread->is_guest() && templater != user_id);

  const int64_t workgroup_key = thread->has_inbox_position() ? inbox : thread->workgroup_inbox_position();
  // The workgroups' list names in one buffer a thread: the writers copy what
  // they keep.
  thread_local std::string workgroup_list;
  for (const proto::threads::WorkgroupEntity& entity : thread->workgroup_entities()) {
    if (!entity.self_is_member() && !entity.allows_guests()) continue;
    const bool listed = !thread->deleted() && !(thread->is_guest() && !entity.allows_guests());
    workgroup_list.assign("Thread/workgroup/").append(entity.workgroup_id());
    newest(workgroup_list, workgroup_key, listed);
    workgroup_list.assign("Thread/channel/workgroup/").append(entity.workgroup_id());
    by_affinity(workgroup_list, listed && thread->is_chat_channel());
  }
}

void Thread::ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage&, const std::string& temp_id,
                           const std::string& id, Changes* changes) const {
  // The reference and reply-chain lists are keyed by the thread too: left
  // behind, the entries of messages still waiting for their own server copy
  // would stay under an id nothing reads again.
  Index(storage->db())
      .MoveEntries(batch, temp_id, id,
                   {"Message", "ThreadMember", "InvitedThreadMember", "FolderObject/object", "Message/reference",
                    "Message/reply-chain"},
                   changes);
  storage->ReplaceTempIdInDirtyChildren(batch, temp_id, id,
                                        {proto::id::DOCUMENT, proto::id::MESSAGE, proto::id::THREAD_MEMBER,
                                         proto::id::FOLDER_OBJECT, proto::id::INVITED_THREAD_MEMBER},
                                        {"thread_id", "root_id", "object_id"});
}

void Thread::UpdateLocalIndexes(const PbMessage& message, Storage* storage, LocalIndexes* local_indexes,
                                Changes* changes) const {
  const ::syncer::Thread* thread = As(message);
  if (!thread) return;
  local_indexes->autocomplete()->AddThread(*thread, false);
  std::optional<::syncer::ThreadMember> read;
  const ::syncer::ThreadMember& member = ReadOwnMembership(storage, *thread, &read);
  const int32_t before = local_indexes->UnreadChatCount();
  local_indexes->UpdateUnreadChatThread(*thread, member);
  if (local_indexes->UnreadChatCount() != before && changes) changes->set_unread_count_changed();
}

void Thread::InitializeLocalIndexes(Storage*, LocalIndexes* local_indexes, const Payload* payload) const {
  if (!payload) return;
  std::map<std::string, const ::syncer::ThreadMember*> own_members;
  for (const ::syncer::ThreadMember& member : payload->thread_members()) {
    if (member.user_id() == local_indexes->user_id()) own_members[member.thread_id()] = &member;
  }
  const ::syncer::ThreadMember none;
  for (const ::syncer::Thread& thread : payload->threads()) {
    const auto found = own_members.find(thread.id());
    local_indexes->UpdateUnreadChatThread(thread, found == own_members.end() ? none : *found->second);
  }
}

void Thread::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::Thread* thread = As(message);
  if (!thread || !changes) return;
  const std::string& id = thread->id();
  const bool unread = thread->unread_count() > 0;
  changes->AddIndexId("Thread/all", id, true);
  if (unread) changes->AddIndexId("Thread/unread", id, true);
  if (thread->personal()) changes->AddIndexId("Thread/private", id, true);
  if (thread->is_chat_channel()) changes->AddIndexId("Thread/channel/all", id, true);
  if (IsChat(*thread)) {
    changes->AddIndexId("Thread/messages/all", id, true);
    if (unread) changes->AddIndexId("Thread/messages/unread", id, true);
  }
  if (thread->thread_class() == ThreadClass::CHANNEL) changes->AddIndexId("Thread/channel/affinity", id, true);
  if (thread->shared_with_me()) changes->AddIndexId("Thread/shared", id, true);
  if (thread->teams_visible()) changes->AddIndexId("Thread/teams/all", id, true);
  if (IsChatOrChannel(*thread)) changes->AddIndexId("Thread/chat/all", id, true);
  if (thread->template_mode() == proto::threads::DRAFT) {
    changes->AddIndexId("Thread/templates/shared", id, true);
    changes->AddIndexId("Thread/templates/created", id, true);
  }
  for (const proto::threads::WorkgroupEntity& entity : thread->workgroup_entities()) {
    if (!entity.self_is_member()) continue;
    changes->AddIndexId("Thread/workgroup/" + entity.workgroup_id(), id, true);
    if (thread->is_chat_channel()) changes->AddIndexId("Thread/channel/workgroup/" + entity.workgroup_id(), id, true);
  }
}

void Thread::UpdateChecksum(leveldb::WriteBatch* batch, const PbMessage& message, Checksum* checksum,
                            Source_Type source) const {
  Type::UpdateChecksum(batch, message, checksum, source);
  const ::syncer::Thread* thread = As(message);
  if (checksum && thread && thread->force_root_id_safe_to_open()) {
    checksum->MarkRootIdSafeToOpen(thread->id(), batch);
  }
}

}  // namespace syncer::types
