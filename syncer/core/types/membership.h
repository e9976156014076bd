// Behaviour objects of thread and folder memberships.
//
// Each membership (member or invitation, of a thread or a folder) keeps its
// parent's member list, "ThreadMember/" + thread id and the like, ordered by
// member id, while it is live. The signed-in user's own thread membership
// also decides whether the thread counts as read: its writes keep the
// thread's unread lists and the in-memory set of unread chat threads. The
// per-user folder settings record keeps nothing.
#ifndef SYNCER_CORE_TYPES_MEMBERSHIP_H_
#define SYNCER_CORE_TYPES_MEMBERSHIP_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class ThreadMember : public KnownType<::syncer::ThreadMember> {
 public:
  proto::id::Type type() const override { return proto::id::THREAD_MEMBER; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class InvitedThreadMember : public KnownType<::syncer::InvitedThreadMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_THREAD_MEMBER; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class FolderMember : public KnownType<::syncer::FolderMember> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_MEMBER; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class InvitedFolderMember : public KnownType<::syncer::InvitedFolderMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_FOLDER_MEMBER; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class FolderUser : public KnownType<::syncer::FolderUser> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_USER; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_MEMBERSHIP_H_
