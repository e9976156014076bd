// Behaviour objects of users, contacts, signals, user requests and
// service imports.
//
// Their upkeep keeps the stored lists of contacts by affinity, signals by
// display time and open user requests by age; the autocomplete entries of
// users and contacts; and the in-memory lists of syncer::LocalIndexes: the
// unseen and unread signals, the recent, site-invite, site and sharing contact
// lists and the address book built from the service imports.
#ifndef SYNCER_CORE_TYPES_USER_H_
#define SYNCER_CORE_TYPES_USER_H_

#include <string>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class User : public KnownType<::syncer::User> {
 public:
  proto::id::Type type() const override { return proto::id::USER; }
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
};

class Contact : public KnownType<::syncer::Contact> {
 public:
  proto::id::Type type() const override { return proto::id::CONTACT; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const override;
  // From the payload's contacts when it holds them, else as a refresh.
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class Signal : public KnownType<::syncer::Signal> {
 public:
  proto::id::Type type() const override { return proto::id::SIGNAL; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class UserRequest : public KnownType<::syncer::UserRequest> {
 public:
  proto::id::Type type() const override { return proto::id::USER_REQUEST; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
};

class ServiceImport : public KnownType<::syncer::ServiceImport> {
 public:
  proto::id::Type type() const override { return proto::id::SERVICE_IMPORT; }
  void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const override;
  // Nothing: the database refreshes the service imports itself once the
  // start-up objects are indexed.
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_USER_H_
