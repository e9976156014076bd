// Behaviour objects of element configs and the CRM record objects.
// They carry the header reads of KnownType; no upkeep is overridden yet.
#ifndef SYNCER_CORE_TYPES_ELEMENT_H_
#define SYNCER_CORE_TYPES_ELEMENT_H_

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class ElementConfig : public KnownType<::syncer::ElementConfig> {
 public:
  proto::id::Type type() const override { return proto::id::ELEMENT_CONFIG; }
};

class KestraneRecord : public KnownType<::syncer::KestraneRecord> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD; }
};

class KestraneRecordView : public KnownType<::syncer::KestraneRecordView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_VIEW; }
};

class KestraneRecordDescribeView : public KnownType<::syncer::KestraneRecordDescribeView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_DESCRIBE_VIEW; }
};

class KestraneRecordDescribeLayoutsView : public KnownType<::syncer::KestraneRecordDescribeLayoutsView> {
 public:
  proto::id::Type type() const override { return proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW; }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_ELEMENT_H_
