// Behaviour objects of workgroups, companies and their members.
//
// Their upkeep keeps the stored lists the page shows (all, joined and
// discoverable workgroups; the members of a workgroup or a company, the
// workgroups of a user, the disabled members and the invitations of a
// company), moves a new workgroup's member list to its server id, feeds
// workgroups and company members to the autocomplete index, and keeps the
// user-to-member map, the company memberships and the contact lists by site
// and sharing of syncer::LocalIndexes. A company has no upkeep of its own.
#ifndef SYNCER_CORE_TYPES_TEAM_H_
#define SYNCER_CORE_TYPES_TEAM_H_

#include <string>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Workgroup : public KnownType<::syncer::Workgroup> {
 public:
  proto::id::Type type() const override { return proto::id::WORKGROUP; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     const std::string& temp_id, const std::string& id, Changes* changes) const override
      REQUIRES(storage->mutex());
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class WorkgroupMember : public KnownType<::syncer::WorkgroupMember> {
 public:
  proto::id::Type type() const override { return proto::id::WORKGROUP_MEMBER; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class Company : public KnownType<::syncer::Company> {
 public:
  proto::id::Type type() const override { return proto::id::COMPANY; }
};

class CompanyMember : public KnownType<::syncer::CompanyMember> {
 public:
  proto::id::Type type() const override { return proto::id::COMPANY_MEMBER; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const override;
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class InvitedCompanyMember : public KnownType<::syncer::InvitedCompanyMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_COMPANY_MEMBER; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_TEAM_H_
