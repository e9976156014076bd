// Thread state and membership: who belongs to a thread (members,
// invitations, the folders it is filed in and their access levels), joining
// a thread that allows it, the signed-in user's read position in a thread,
// and starring a thread or folder into the user's starred folder.
//
// All of it is local: the changes carry dirty marks for the upload, except
// the read times of messages and a thread's starred flag, which are the
// client's own. Nothing is erased: a member or invitation is REMOVED, a
// placement deleted. Ids from the page are checked for their form before
// anything is read (page_ids.h); a wrong one is a logged false with nothing
// written. A search of the starred folder's nested collections ends at a
// collection it has seen, which it logs once, so that stored folders that
// file each other cannot hold it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/object_factories.h"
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

using SaveList = std::vector<const google::protobuf::Message*>;
using Level = proto::access::ThreadAccess;

// The messages a read-state change looks at: the newest of the thread's
// conversation.
constexpr size_t kRecentMessages = 30;
// Collections nest a few levels deep; a search past this depth is over
// corrupt data.
constexpr size_t kMaxCollectionDepth = 64;

bool Removes(const proto::access::AccessUpdate& update) { return update.thread_access_level() == Level::NONE; }

template <typename Permits>
bool HasPermit(const Permits& permits, proto::access::PermitType permit) {
  return std::find(permits.begin(), permits.end(), permit) != permits.end();
}

// Whoever may read the whole activity sees every message's read state.
bool ReadsActivity(const Thread& thread) {
  return HasPermit(thread.reachable_permits(), proto::access::ALL) ||
         HasPermit(thread.reachable_permits(), proto::access::READ_ACTIVITY_LOG);
}

// The recent messages of a thread whose read state follows the user's read
// position: the newest kRecentMessages of its conversation and the newest
// reply of its first reply chain. False when one of the conversation's
// cannot be read.
bool ReadRecentMessages(Database* database, const std::string& thread_id,
                        std::vector<std::shared_ptr<Message>>* messages) {
  bool read = true;
  database->index()->ForEachIdBackward("Message/" + thread_id, [&](const leveldb::Slice& id) {
    auto message = std::make_shared<Message>();
    read = database->storage()->Read(id, message.get(), true);
    if (read) messages->push_back(std::move(message));
    return read && messages->size() < kRecentMessages;
  });
  if (!read) return false;
  std::vector<std::string> chains;
  database->index()->ListIds("Message/reply-chain/" + thread_id, &chains);
  if (chains.empty()) return true;
  std::vector<std::string> replies;
  database->index()->ListIds("Message/annotation/" + chains.front(), &replies);
  if (replies.empty()) return true;
  auto reply = std::make_shared<Message>();
  if (database->storage()->Read(replies.back(), reply.get(), true)) messages->push_back(std::move(reply));
  return true;
}

int64_t LargerSequence(const Message& message) { return std::max(message.sequence(), message.sent_sequence()); }

// The read position moved to `seen_message_sequence`, with the thread's
// unread count as the caller left it. The inbox record is the server's
// (its newest message, who has read it) and goes out whole when marked: it
// is sent only when the old read state it may still carry was cleared here,
// never to say nothing changed, since a copy that is behind would put the
// server's newer record back.
void MarkRead(Thread* thread, int64_t seen_message_sequence) {
  thread->set_seen_message_sequence(seen_message_sequence);
  thread->add_dirty(Thread::kSeenMessageSequenceFieldNumber);
  thread->add_dirty(Thread::kUnreadCountFieldNumber);
  if (thread->has_inbox_record() && thread->inbox_record().has_deprecated_read_state()) {
    thread->mutable_inbox_record()->clear_deprecated_read_state();
    thread->add_dirty(Thread::kInboxRecordFieldNumber);
  }
}

}  // namespace

bool Handlers::FindThreadMember(const std::string& thread_id, const std::string& user_id, ThreadMember* member) {
  std::vector<std::string> ids;
  database_->index()->ListIds("ThreadMember/" + thread_id, &ids);
  for (const std::string& id : ids) {
    member->Clear();
    if (database_->storage()->Read(id, member, true) && member->user_id() == user_id) return true;
  }
  member->Clear();
  return false;
}

namespace {

// FindStarredPlacement's walk: `collections` holds the folders searched so
// far, so that a collection filed (at any depth) in itself ends the search.
struct StarredSearch {
  Database* database;
  const std::string& object_id;
  const std::string& starred_folder_id;
  std::set<std::string> collections;
  bool reported = false;

  bool Search(const std::string& folder_id, size_t depth, FolderObject* placement) {
    if (!collections.insert(folder_id).second || depth > kMaxCollectionDepth) {
      if (!reported) {
        LOG(ERROR) << "Collections under " << BytesForLog(starred_folder_id) << " file " << BytesForLog(folder_id)
                   << (depth > kMaxCollectionDepth ? " too deep" : " in itself") << "; not searched again";
      }
      reported = true;
      return false;
    }
    std::vector<std::string> ids;
    database->index()->ListIds("FolderObject/folder/" + folder_id, &ids);
    for (const std::string& id : ids) {
      placement->Clear();
      if (!database->storage()->Read(id, placement, true)) continue;
      if (placement->object_id() == object_id) return true;
      if (placement->object_type() != proto::folders::FolderObjectEnum::FOLDER) continue;
      const std::string child = placement->object_id();
      Folder folder;
      if (!HasIdForm(child, proto::id::FOLDER) || !database->storage()->Read(child, &folder, true) ||
          folder.folder_class() != proto::folders::FolderEnum::COLLECTION) {
        continue;
      }
      if (Search(child, depth + 1, placement)) return true;
    }
    return false;
  }
};

}  // namespace

bool Handlers::FindStarredPlacement(const std::string& object_id, const std::string& folder_id,
                                    FolderObject* placement) {
  StarredSearch search{database_, object_id, folder_id, {}};
  if (search.Search(folder_id, 0, placement)) return true;
  placement->Clear();
  return false;
}

bool Handlers::UpdateThreadMembers(const proto::handlers::UpdateThreadMembers_Request& request,
                                   proto::handlers::UpdateThreadMembers_Response* response, Changes* changes) {
  static constexpr char kName[] = "UPDATE_THREAD_MEMBERS";
  if (!CheckPageId(kName, "thread", request.thread_id(), proto::id::THREAD)) return false;
  for (const proto::access::AccessUpdate& update : request.member_updates()) {
    // Ids of other types are passed over; a user's id must have its form.
    if (ID::Type(update.id()) == proto::id::USER && !CheckPageId(kName, "user", update.id(), proto::id::USER)) {
      return false;
    }
  }
  for (const proto::access::AccessUpdate& update : request.invited_member_updates()) {
    if (!CheckPageId(kName, "invitation", update.id(), proto::id::INVITED_THREAD_MEMBER)) return false;
  }
  for (const proto::access::AccessUpdate& update : request.folder_updates()) {
    if (!CheckPageId(kName, "folder", update.id(), proto::id::FOLDER)) return false;
  }
  Storage::EditScope scope(database_->storage());
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true)) return false;
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;

  // Every object changed below is kept here until the one write at the end.
  std::vector<std::shared_ptr<google::protobuf::Message>> kept;
  SaveList objects;
  auto save = [&](std::shared_ptr<google::protobuf::Message> object) {
    objects.push_back(object.get());
    kept.push_back(std::move(object));
  };

  bool shared = false;
  for (const proto::users::AddressBookContact& contact : request.contacts()) {
    save(CreateInvitedThreadMember(thread.id(), contact, request.thread_access_level()));
    shared = true;
  }

  std::string added;
  std::string removed;
  for (const proto::access::AccessUpdate& update : request.member_updates()) {
    if (ID::Type(update.id()) != proto::id::USER) continue;
    auto member = std::make_shared<ThreadMember>();
    if (!FindThreadMember(thread.id(), update.id(), member.get())) {
      // A membership is an object of its own, which the server knows by its
      // id: one this copy does not hold cannot be named, and a new one made
      // removed would be a second membership of the user beside the live one.
      if (Removes(update)) continue;
      save(CreateThreadMember(thread.id(), update.id(), update.thread_access_level()));
      shared = true;
      added += update.id() + ",";
      metrics_->Record("add_thread_member", {{"thread_id", thread.id()}, {"user_id", update.id()}});
    } else if (member->user_id() == user_id_ && Removes(update)) {
      // Leaving: the thread goes from the user's own private folders; the
      // membership stays for the server to end.
      std::vector<std::string> placement_ids;
      database_->index()->ListIds("FolderObject/object/" + thread.id(), &placement_ids);
      for (const std::string& placement_id : placement_ids) {
        auto placement = std::make_shared<FolderObject>();
        Folder folder;
        if (!database_->storage()->Read(placement_id, placement.get(), true) ||
            !database_->storage()->Read(placement->folder_id(), &folder, true) ||
            folder.folder_type() != proto::folders::FolderEnum::PRIVATE || folder.creator_id() != user_id_) {
          continue;
        }
        placement->set_position("");
        placement->set_deleted(true);
        placement->add_dirty(FolderObject::kPositionFieldNumber);
        placement->add_dirty(FolderObject::kDeletedFieldNumber);
        save(std::move(placement));
      }
      metrics_->Record("remove_own_thread_member", {{"thread_id", thread.id()}, {"user_id", user_id_}});
    } else if (Removes(update)) {
      member->set_level(proto::threads::ThreadMemberEnum::REMOVED);
      member->add_dirty(ThreadMember::kLevelFieldNumber);
      save(member);
      removed += update.id() + ",";
      metrics_->Record("remove_thread_member", {{"thread_id", thread.id()}, {"user_id", update.id()}});
    } else if (member->thread_access_level() != update.thread_access_level()) {
      // The page sends the levels of the members it shows, changed or not: a
      // level equal to the one here is no edit, and sent it would put back
      // another device's newer change of that member.
      member->set_thread_access_level(update.thread_access_level());
      member->add_dirty(ThreadMember::kThreadAccessLevelFieldNumber);
      save(member);
    }
  }
  if (request.member_updates_size() > 0) {
    if (!added.empty()) {
      added.pop_back();
      metrics_->Record("add_thread_member_multi", {{"thread_id", thread.id()}, {"recipient_ids", added}});
    }
    if (!removed.empty()) {
      removed.pop_back();
      metrics_->Record("remove_thread_member_multi", {{"thread_id", thread.id()}, {"recipient_ids", removed}});
    }
  }

  for (const proto::access::AccessUpdate& update : request.invited_member_updates()) {
    auto invited = std::make_shared<InvitedThreadMember>();
    if (!database_->storage()->Read(update.id(), invited.get(), true)) continue;
    if (Removes(update)) {
      invited->set_level(proto::threads::InvitedThreadMemberEnum::REMOVED);
      invited->add_dirty(InvitedThreadMember::kLevelFieldNumber);
      save(invited);
    } else if (invited->thread_access_level() != update.thread_access_level()) {
      // As for members, a level equal to the one here is no edit.
      invited->set_thread_access_level(update.thread_access_level());
      invited->add_dirty(InvitedThreadMember::kThreadAccessLevelFieldNumber);
      save(invited);
    }
  }

  // The folders as stored: a temporary id the server has replaced since
  // names no placement (a removal would find nothing) and would file a new
  // placement under an id that nothing lists again.
  std::vector<std::string> folder_ids;
  for (const proto::access::AccessUpdate& update : request.folder_updates()) {
    folder_ids.push_back(StoredId(update.id(), proto::id::FOLDER));
  }

  // A move between two shared folders (one update adds, the other removes)
  // is told to the server as one, on both placements.
  std::vector<std::string> placement_ids;
  database_->index()->ListIds("FolderObject/object/" + thread.id(), &placement_ids);
  auto read_placements = [&](const std::string& folder_id) {
    std::vector<std::shared_ptr<FolderObject>> found;
    for (const std::string& placement_id : placement_ids) {
      auto placement = std::make_shared<FolderObject>();
      if (database_->storage()->Read(placement_id, placement.get(), true) && placement->folder_id() == folder_id) {
        found.push_back(std::move(placement));
      }
    }
    return found;
  };
  // A placement the target already holds here does not make it less of a
  // move: the copy may be stale, and the server may hold that placement
  // deleted (see below).
  bool move_context = false;
  if (request.folder_updates_size() == 2 && Removes(request.folder_updates(0)) != Removes(request.folder_updates(1))) {
    const std::string& source = Removes(request.folder_updates(0)) ? folder_ids[0] : folder_ids[1];
    const std::string& target = Removes(request.folder_updates(0)) ? folder_ids[1] : folder_ids[0];
    Folder target_folder;
    Folder source_folder;
    move_context = database_->storage()->Read(target, &target_folder, false) &&
                   database_->storage()->Read(source, &source_folder, false) &&
                   target_folder.folder_type() == proto::folders::FolderEnum::SHARED &&
                   source_folder.folder_type() == proto::folders::FolderEnum::SHARED;
  }
  // A request that takes the thread out of one folder and files it in
  // another moves it.
  bool takes_out = false;
  bool files = false;
  for (const proto::access::AccessUpdate& update : request.folder_updates()) {
    (Removes(update) ? takes_out : files) = true;
  }
  const bool moves = takes_out && files;
  // The placement a move takes the thread out of: the one whose other fields
  // the thread keeps in the target when the target lists none.
  std::shared_ptr<FolderObject> moved_from;
  for (int i = 0; moves && !moved_from && i < request.folder_updates_size(); ++i) {
    if (!Removes(request.folder_updates(i))) continue;
    const std::vector<std::shared_ptr<FolderObject>> found = read_placements(folder_ids[i]);
    if (!found.empty()) moved_from = found.front();
  }
  for (int i = 0; i < request.folder_updates_size(); ++i) {
    const proto::access::AccessUpdate& update = request.folder_updates(i);
    const std::string& folder_id = folder_ids[i];
    std::vector<std::shared_ptr<FolderObject>> matched = read_placements(folder_id);
    if (Removes(update)) {
      for (const std::shared_ptr<FolderObject>& placement : matched) {
        placement->set_deleted(true);
        placement->set_move_context(move_context);
        placement->add_dirty(FolderObject::kDeletedFieldNumber);
        save(placement);
      }
      continue;
    }
    if (!matched.empty() && !moves) {
      for (const std::shared_ptr<FolderObject>& placement : matched) {
        if (placement->thread_access_level() == update.thread_access_level()) continue;
        // As for members, a level equal to the one here is no edit.
        placement->set_thread_access_level(update.thread_access_level());
        placement->add_dirty(FolderObject::kThreadAccessLevelFieldNumber);
        save(placement);
      }
      continue;
    }
    if (!CanPlaceInFolder(thread.id())) {
      LOG(ERROR) << kName << " refused: the object stored under " << BytesForLog(request.thread_id())
                 << " is no thread";
      return false;
    }
    // Filed as MOVE_FOLDER_OBJECT files it: under the placement every device
    // makes for the thread in this folder, once, whatever this copy lists
    // there. A placement listed here may be stale (another device's move out
    // of the folder that the checksum repair has not brought yet), so none
    // stands for the move: the others are taken out, and on the server a
    // deletion of what is deleted already changes nothing.
    bool made = false;
    std::shared_ptr<FolderObject> placement = FileMovedObject(
        folder_id, thread.id(), moved_from.get(), PositionAtEdgeOfFolder(folder_id, false), &matched, &made);
    // The level the request names for the folder, and whether this is a move.
    if (placement->thread_access_level() != update.thread_access_level()) {
      placement->set_thread_access_level(update.thread_access_level());
      if (!made) placement->add_dirty(FolderObject::kThreadAccessLevelFieldNumber);
    }
    if (placement->move_context() != move_context || !placement->has_move_context()) {
      placement->set_move_context(move_context);
      if (!made) placement->add_dirty(FolderObject::kMoveContextFieldNumber);
    }
    save(placement);
    for (const std::shared_ptr<FolderObject>& other : matched) {
      other->set_deleted(true);
      other->set_move_context(move_context);
      other->add_dirty(FolderObject::kDeletedFieldNumber);
      save(other);
    }
    Folder folder;
    if (database_->storage()->Read(folder_id, &folder, true) &&
        folder.folder_type() == proto::folders::FolderEnum::SHARED) {
      shared = true;
    }
  }

  if (thread.personal() && shared) {
    thread.set_personal(false);
    thread.add_dirty(Thread::kPersonalFieldNumber);
    objects.push_back(&thread);
  }
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::JoinThread(const proto::handlers::JoinThread_Request& request,
                          proto::handlers::JoinThread_Response* response, Changes* changes) {
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;
  if (!CheckPageId("JOIN_THREAD", "thread", request.thread_id(), proto::id::THREAD)) return false;
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true)) return false;
  if (!HasPermit(thread.permits(), proto::access::JOIN)) return false;

  // The membership names the thread as stored: a page that still holds the
  // temporary id of a thread the server has named since would otherwise
  // file it under an id nothing lists again.
  const int64_t now = timestamp();
  ThreadMember member;
  member.set_id(ID::NewTempId(proto::id::THREAD_MEMBER));
  member.add_dirty(1);
  member.set_thread_id(thread.id());
  member.set_root_id(thread.id());
  member.set_user_id(user_id_);
  member.set_added_by(user_id_);
  member.set_added_usec(now);
  member.set_level(proto::threads::ThreadMemberEnum::PARTICIPANT);
  member.set_joined_thread(true);
  thread.add_permits(proto::access::ALL);
  thread.add_dirty(Thread::kPermitsFieldNumber);
  return database_->storage()->SaveObjects({&member, &thread}, changes);
}

bool Handlers::ThreadMarkAsRead(const proto::handlers::ThreadMarkAsRead_Request& request,
                                proto::handlers::ThreadMarkAsRead_Response* response, Changes* changes) {
  if (!CheckPageId("THREAD_MARK_AS_READ", "thread", request.thread_id(), proto::id::THREAD)) return false;
  Storage::EditScope scope(database_->storage());
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true) || thread.is_guest()) return false;

  std::vector<std::shared_ptr<Message>> recent;
  SaveList objects;
  int64_t sequence = request.seen_message_sequence();
  if (sequence == 0) {
    if (!thread.member_id().empty() && !ReadsActivity(thread)) {
      // Who cannot read the activity reads up to the inbox's snippet.
      const Message& snippet = thread.inbox_record().snippet_message();
      sequence = snippet.has_sent_sequence() ? snippet.sent_sequence() : snippet.sequence();
    } else {
      if (!ReadRecentMessages(database_, thread.id(), &recent)) return false;
      for (const std::shared_ptr<Message>& message : recent) {
        sequence = std::max(sequence, LargerSequence(*message));
        const int64_t seen = message->has_sent_sequence() ? message->sent_sequence() : message->sequence();
        if (seen > thread.seen_message_sequence()) {
          message->set_read_usec(timestamp());
          objects.push_back(message.get());
        }
      }
    }
  }
  if (sequence > thread.seen_message_sequence()) {
    thread.clear_from_mark_as_unread();
    thread.clear_unread_count();
    MarkRead(&thread, sequence);
    objects.push_back(&thread);
  } else if (sequence > 0 && !thread.from_mark_as_unread() && thread.unread_count() == 0) {
    // Read here already, but the copy may be stale: another device may have
    // marked the thread unread on the server since. What the user asked,
    // read, goes out: the unread count, cleared. The read position stays
    // off the upload: what this copy holds may be behind what another
    // device has read, and a read position never goes back. A thread
    // marked unread here keeps that mark against an older read.
    thread.add_dirty(Thread::kUnreadCountFieldNumber);
    objects.push_back(&thread);
  }
  if (objects.empty()) return true;
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::ThreadMarkAsUnread(const proto::handlers::ThreadMarkAsUnread_Request& request,
                                  proto::handlers::ThreadMarkAsUnread_Response* response, Changes* changes) {
  if (!CheckPageId("THREAD_MARK_AS_UNREAD", "thread", request.thread_id(), proto::id::THREAD)) return false;
  Storage::EditScope scope(database_->storage());
  Thread thread;
  if (!database_->storage()->Read(request.thread_id(), &thread, true) || thread.is_guest()) return false;

  const int64_t target = thread.inbox_record().max_inbox_visible_message_sequence() - 1;
  std::vector<std::shared_ptr<Message>> recent;
  SaveList objects;
  if (ReadsActivity(thread) || thread.member_id().empty()) {
    if (!ReadRecentMessages(database_, thread.id(), &recent)) return false;
    for (const std::shared_ptr<Message>& message : recent) {
      if (LargerSequence(*message) <= target) continue;
      message->clear_read_usec();
      objects.push_back(message.get());
    }
  }
  ThreadMember member;
  if (!thread.member_id().empty() && HasIdForm(thread.member_id(), proto::id::THREAD_MEMBER) &&
      database_->storage()->Read(thread.member_id(), &member, true)) {
    member.set_seen_message_sequence(target);
    objects.push_back(&member);
  }
  if (target <= thread.seen_message_sequence()) {
    thread.set_unread_count(1);
    thread.set_from_mark_as_unread(true);
    MarkRead(&thread, target);
    objects.push_back(&thread);
  } else {
    // Unread here already, but the copy may be stale: another device may
    // have read the thread on the server since. What the user asked,
    // unread, goes out: the unread count, at least one. The read position
    // held here is no part of the request and may be behind another
    // device's, which it would put back.
    thread.set_unread_count(std::max(thread.unread_count(), 1));
    thread.set_from_mark_as_unread(true);
    thread.add_dirty(Thread::kUnreadCountFieldNumber);
    objects.push_back(&thread);
  }
  if (objects.empty()) return true;
  return database_->storage()->SaveObjects(objects, changes);
}

bool Handlers::Star(const proto::handlers::Star_Request& request, proto::handlers::Star_Response* response,
                    Changes* changes) {
  const std::string& object_id = request.object_id();
  if (!(HasIdForm(object_id, proto::id::THREAD) || HasIdForm(object_id, proto::id::FOLDER) ||
        HasIdForm(object_id, proto::id::CONTACT))) {
    LOG(ERROR) << "STAR refused: '" << BytesForLog(object_id) << "' is no thread, folder or contact id";
    return false;
  }
  if (request.has_folder_id() && !CheckPageId("STAR", "folder", request.folder_id(), proto::id::FOLDER)) {
    return false;
  }
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false) || user.starred_folder_id().empty()) return false;

  const bool is_thread = ID::Type(object_id) == proto::id::THREAD;
  // The object and the folder as stored: a temporary id the server has
  // replaced since finds no placement of the server's object and would file
  // one that its server id never finds, under a folder id nothing lists.
  std::string stored_id = object_id;
  if (is_thread) {
    stored_id = StoredId(object_id, proto::id::THREAD);
  } else if (ID::Type(object_id) == proto::id::FOLDER) {
    stored_id = StoredId(object_id, proto::id::FOLDER);
  }
  const std::string target =
      StoredId(request.has_folder_id() ? request.folder_id() : user.starred_folder_id(), proto::id::FOLDER);

  FolderObject placement;
  const bool found = FindStarredPlacement(stored_id, user.starred_folder_id(), &placement);
  Thread thread;
  const bool stored_thread = is_thread && database_->storage()->Read(object_id, &thread, true);
  // Nothing to unstar is a failed call, and a failed call writes nothing. A
  // thread whose own flag still says starred after its placement went (with
  // an unstar on another device) is unstarred by clearing that flag.
  if (!request.starred() && !found && !(stored_thread && thread.starred())) return false;

  if (stored_thread) {
    // The flag is the client's own view of the thread: no dirty mark.
    thread.set_starred(request.starred());
    if (!database_->storage()->SaveObject(&thread, changes)) return false;
  }
  if (found) {
    placement.set_position("");
    placement.set_deleted(true);
    placement.add_dirty(FolderObject::kPositionFieldNumber);
    placement.add_dirty(FolderObject::kDeletedFieldNumber);
    if (!request.starred()) {
      if (is_thread) {
        metrics_->Record("unstar_thread", {{"thread_id", object_id}});
      } else {
        metrics_->Record("unstar_folder", {{"folder_id", object_id}});
      }
    }
    if (!database_->storage()->SaveObject(&placement, changes)) return false;
  }
  if (!request.starred()) return true;

  // Starring again files the object anew, at the top.
  std::shared_ptr<FolderObject> starred = CreateFolderObject(target, stored_id, Level::OWN);
  starred->set_position(PositionAtEdgeOfFolder(target, false));
  if (is_thread) {
    metrics_->Record("star_thread", {{"thread_id", object_id}});
  } else {
    metrics_->Record("star_folder", {{"folder_id", object_id}});
  }
  return database_->storage()->SaveObject(starred.get(), changes);
}

}  // namespace syncer
