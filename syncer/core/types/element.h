// Behaviour objects of element configs and the CRM record objects.
//
// Element configs are listed and fed to the autocomplete index; record views
// bound to a thread are listed per thread. None of the five keeps checksums:
// a write of one adds no checksum record.
#ifndef SYNCER_CORE_TYPES_ELEMENT_H_
#define SYNCER_CORE_TYPES_ELEMENT_H_

#include <string>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class ElementConfig : public KnownType<::syncer::ElementConfig> {
 public:
  proto::id::Type type() const override { return proto::id::ELEMENT_CONFIG; }
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

class KestraneRecord : public KnownType<::syncer::KestraneRecord> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD; }
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

class KestraneRecordView : public KnownType<::syncer::KestraneRecordView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_VIEW; }
  // Only a view bound to a thread is listed, under "ThreadRecordView/" and
  // the thread's id.
  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

class KestraneRecordDescribeView : public KnownType<::syncer::KestraneRecordDescribeView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_DESCRIBE_VIEW; }
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

class KestraneRecordDescribeLayoutsView : public KnownType<::syncer::KestraneRecordDescribeLayoutsView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW; }
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_ELEMENT_H_
