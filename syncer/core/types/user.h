// Behaviour objects of users, contacts, signals, user requests and
// service imports.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_USER_H_
#define SYNCER_CORE_TYPES_USER_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class User : public KnownType<::syncer::User> {
 public:
  proto::id::Type type() const override { return proto::id::USER; }
};

class Contact : public KnownType<::syncer::Contact> {
 public:
  proto::id::Type type() const override { return proto::id::CONTACT; }
};

class Signal : public KnownType<::syncer::Signal> {
 public:
  proto::id::Type type() const override { return proto::id::SIGNAL; }
};

class UserRequest : public KnownType<::syncer::UserRequest> {
 public:
  proto::id::Type type() const override { return proto::id::USER_REQUEST; }
};

class ServiceImport : public KnownType<::syncer::ServiceImport> {
 public:
  proto::id::Type type() const override { return proto::id::SERVICE_IMPORT; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_USER_H_
