// Behaviour objects of workgroups, companies and their members.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_TEAM_H_
#define SYNCER_CORE_TYPES_TEAM_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Workgroup : public KnownType<::syncer::Workgroup> {
 public:
  proto::id::Type type() const override { return proto::id::WORKGROUP; }
};

class WorkgroupMember : public KnownType<::syncer::WorkgroupMember> {
 public:
  proto::id::Type type() const override { return proto::id::WORKGROUP_MEMBER; }
};

class Company : public KnownType<::syncer::Company> {
 public:
  proto::id::Type type() const override { return proto::id::COMPANY; }
};

class CompanyMember : public KnownType<::syncer::CompanyMember> {
 public:
  proto::id::Type type() const override { return proto::id::COMPANY_MEMBER; }
};

class InvitedCompanyMember : public KnownType<::syncer::InvitedCompanyMember> {
 public:
  proto::id::Type type() const override { return proto::id::INVITED_COMPANY_MEMBER; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_TEAM_H_
