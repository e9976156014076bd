// Behaviour objects of thread and folder memberships.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_MEMBERSHIP_H_
#define SYNCER_CORE_TYPES_MEMBERSHIP_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class ThreadMember : public KnownType<::syncer::ThreadMember> {
 public:
  proto::id::Type type() const override { return proto::id::THREAD_MEMBER; }
};

class InvitedThreadMember : public KnownType<::syncer::InvitedThreadMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_THREAD_MEMBER; }
};

class FolderMember : public KnownType<::syncer::FolderMember> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_MEMBER; }
};

class InvitedFolderMember : public KnownType<::syncer::InvitedFolderMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_FOLDER_MEMBER; }
};

class FolderUser : public KnownType<::syncer::FolderUser> {
 public:
  proto::id::Type type() const override { return proto::id::FOLDER_USER; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_MEMBERSHIP_H_
