// syncer::types::KnownType<T>: the header of message class T read through T's
// own accessors instead of reflection. Every object type with a class of its
// own derives from it and answers its type number; a message of another class
// handed to it still reads correctly, through the base class's reflection.
#ifndef SYNCER_CORE_TYPES_KNOWN_TYPE_H_
#define SYNCER_CORE_TYPES_KNOWN_TYPE_H_

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/type.h"

namespace syncer::types {

// The message as class T when it is one, else null. Generated message classes
// are final, so the exact class is the only one that matches, and comparing
// the classes spares the walk of a dynamic cast on every header read.
template <typename T>
const T* AsClass(const google::protobuf::Message& message) {
  static_assert(std::is_final_v<T>, "a class that may be derived from needs a dynamic cast");
  return typeid(message) == typeid(T) ? static_cast<const T*>(&message) : nullptr;
}

// The message as class T for a type's upkeep. Messages reach the upkeep from
// the server and the disk: one of another class is logged and skipped (null),
// not cast.
template <typename T>
const T* Expect(const google::protobuf::Message& message) {
  const T* object = AsClass<T>(message);
  if (!object) {
    LOG(ERROR) << "Skipped the " << T::descriptor()->name() << " upkeep of a " << message.GetTypeName();
  }
  return object;
}

template <typename T>
class KnownType : public Type {
 public:
  std::string id(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->id() : Type::id(message);
  }
  int64_t sequence(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->sequence() : Type::sequence(message);
  }
  int64_t overlay_sequence(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->overlay_sequence() : Type::overlay_sequence(message);
  }
  bool deleted(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->deleted() : Type::deleted(message);
  }
  // syncer.Section keeps it as field 17; its accessor has the same name.
  std::string temp_id(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->temp_id() : Type::temp_id(message);
  }
  // A present root_id counts even when it is empty.
  std::string root_id(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    if (!object) return Type::root_id(message);
    return object->has_root_id() ? object->root_id() : object->id();
  }
  uint64_t part_checksum(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->part_checksum() : Type::part_checksum(message);
  }
  uint64_t modality(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->modality() : Type::modality(message);
  }
  bool is_guest(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->is_guest() : Type::is_guest(message);
  }
  bool is_dirty(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->dirty_size() > 0 : Type::is_dirty(message);
  }
  bool is_pending(const google::protobuf::Message& message) const override {
    const T* object = As(message);
    return object ? object->pending_size() > 0 : Type::is_pending(message);
  }
  std::unique_ptr<google::protobuf::Message> New() const override { return std::make_unique<T>(); }

 protected:
  // Messages come from the server, the page and the disk, so a list or an id
  // may name the wrong class; that must not become a bad cast.
  static const T* As(const google::protobuf::Message& message) { return AsClass<T>(message); }
};

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_KNOWN_TYPE_H_
