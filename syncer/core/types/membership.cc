/*
 * Turns a write of a membership into an entry of its parent's member list, and names that list
 * when a membership is just reported. The four kinds share two templates: overloads of IsDisabled
 * and ParentId cover the fields in which they differ, and a constant prefix picks the list.
 * ThreadMember does more, since the signed-in user's own membership is also combined with its
 * stored thread to keep the unread lists and the in-memory unread count. A message for which As
 * gives null is skipped.
 */
#include "syncer/core/types/membership.h"

#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/types/thread.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

bool IsDisabled(const ::syncer::ThreadMember& member) { return member.disabled(); }
bool IsDisabled(const ::syncer::FolderMember& member) { return member.disabled(); }
// Invitations cannot be disabled.
bool IsDisabled(const ::syncer::InvitedThreadMember&) { return false; }
bool IsDisabled(const ::syncer::InvitedFolderMember&) { return false; }

// The reference points into the member, so it holds as long as the member is neither changed nor
// destroyed.
const std::string& ParentId(const ::syncer::ThreadMember& member) { return member.thread_id(); }
const std::string& ParentId(const ::syncer::InvitedThreadMember& member) { return member.thread_id(); }
const std::string& ParentId(const ::syncer::FolderMember& member) { return member.folder_id(); }
const std::string& ParentId(const ::syncer::InvitedFolderMember& member) { return member.folder_id(); }

// The parent's list, sorted by member id; a removed member (level below 0),
// and for invitations one that joined, is out of it.
template <typename T>
void UpdateMemberList(const char* prefix, leveldb::WriteBatch* batch, const T& member, bool remove, Changes* changes) {
  // One true condition is enough to take the entry out: a member at level -10 is out although it
  // is neither deleted nor disabled, while one at level 0 stays in.
  const bool out = remove || member.deleted() || IsDisabled(member) || static_cast<int>(member.level()) < 0;
  // The member id goes in twice, as the sort key and as the id listed, which gives the order by
  // id. With an empty parent id the list's name is the bare prefix.
  WriteIndexEntry(batch, changes, prefix + ParentId(member), member.id(), member.id(), out);
}

// Reports the list without looking at the member's state and without writing an entry. The true
// comes out as in_place in the serialized changes.
template <typename T>
void ReportMemberList(const char* prefix, const T& member, Changes* changes) {
  if (changes) changes->AddIndexId(prefix + ParentId(member), member.id(), true);
}

// The thread the signed-in user's membership belongs to; false when the
// membership is someone else's or the thread is not stored.
bool ReadOwnThread(Storage* storage, const std::string& user_id, const ::syncer::ThreadMember& member,
                   ::syncer::Thread* thread) {
  // Without the second test an empty user_id would match a membership whose own user id is empty.
  if (member.user_id() != user_id || user_id.empty()) return false;
  // A thread id of another form names no thread: reading it would parse some
  // other object as one.
  if (ID::Type(member.thread_id()) != proto::id::THREAD) return false;
  return storage->Read(member.thread_id(), thread, false);
}

// The write and the report of a type use the same constant, so both name the same list.
constexpr char kThreadMembers[] = "ThreadMember/";
constexpr char kInvitedThreadMembers[] = "InvitedThreadMember/";
constexpr char kFolderMembers[] = "FolderMember/";
constexpr char kInvitedFolderMembers[] = "InvitedFolderMember/";

}  // namespace

void ThreadMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index*, const std::string& user_id,
                                 const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::ThreadMember* member = As(message);
  if (!member) return;
  ::syncer::Thread thread;
  // When this is false the unread lists are left alone, but the member list below is still kept,
  // as it holds other users' memberships too.
  if (ReadOwnThread(storage, user_id, *member, &thread)) {
    // The caller's remove, not the entry's: a removed membership still says
    // what the user has seen.
    UpdateThreadUnreadIndexes(batch, thread, IsThreadUnread(thread, *member), remove, changes);
  }
  UpdateMemberList(kThreadMembers, batch, *member, remove, changes);
}

void ThreadMember::UpdateLocalIndexes(const PbMessage& message, Storage* storage, LocalIndexes* local_indexes,
                                      Changes* changes) const {
  const ::syncer::ThreadMember* member = As(message);
  if (!member) return;
  ::syncer::Thread thread;
  if (!ReadOwnThread(storage, local_indexes->user_id(), *member, &thread)) return;
  // Taken before the update, because a change is found by comparing counts: 3 then 4 sets the
  // flag, 3 then 3 does not.
  const int32_t before = local_indexes->UnreadChatCount();
  local_indexes->UpdateUnreadChatThread(thread, *member);
  if (local_indexes->UnreadChatCount() != before && changes) changes->set_unread_count_changed();
}

// Names the member list alone; the thread's unread lists are left to UpdateIndexes.
void ThreadMember::ListNames(const PbMessage& message, Changes* changes) const {
  if (const ::syncer::ThreadMember* member = As(message)) ReportMemberList(kThreadMembers, *member, changes);
}

// Needs neither the stored thread nor the user id, since an invitation plays no part in the unread
// lists.
void InvitedThreadMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                        const PbMessage& message, bool remove, Changes* changes) const {
  if (const auto* member = As(message)) UpdateMemberList(kInvitedThreadMembers, batch, *member, remove, changes);
}

void InvitedThreadMember::ListNames(const PbMessage& message, Changes* changes) const {
  if (const auto* member = As(message)) ReportMemberList(kInvitedThreadMembers, *member, changes);
}

void FolderMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                 const PbMessage& message, bool remove, Changes* changes) const {
  if (const auto* member = As(message)) UpdateMemberList(kFolderMembers, batch, *member, remove, changes);
}

void FolderMember::ListNames(const PbMessage& message, Changes* changes) const {
  if (const auto* member = As(message)) ReportMemberList(kFolderMembers, *member, changes);
}

void InvitedFolderMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                        const PbMessage& message, bool remove, Changes* changes) const {
  if (const auto* member = As(message)) UpdateMemberList(kInvitedFolderMembers, batch, *member, remove, changes);
}

void InvitedFolderMember::ListNames(const PbMessage& message, Changes* changes) const {
  if (const auto* member = As(message)) ReportMemberList(kInvitedFolderMembers, *member, changes);
}

}  // namespace syncer::types
