// What tests ask of a generated class's PbLite methods: whether it has them,
// and the methods themselves behind plain function pointers, so that a check
// over every class of a schema is compiled once rather than once per class
// (which the sanitizer builds pay for dearly).
#ifndef PROTO_PBLITE_TESTDATA_PBLITE_METHODS_H_
#define PROTO_PBLITE_TESTDATA_PBLITE_METHODS_H_

#include <string>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message_lite.h>

namespace pblite_test {

// The five methods with the signatures callers rely on.
template <typename T>
concept HasPbLiteMethods = requires {
  static_cast<bool (T::*)(const void*, int)>(&T::ParsePartialFromPbLiteArray);
  static_cast<bool (T::*)(const std::string&)>(&T::ParsePartialFromPbLiteString);
  static_cast<bool (T::*)(bool, google::protobuf::io::ZeroCopyInputStream*)>(&T::MergePartialFromPbLiteStream);
  static_cast<bool (T::*)(std::string*) const>(&T::SerializePartialToPbLiteString);
  static_cast<bool (T::*)(bool, google::protobuf::io::ZeroCopyOutputStream*) const>(&T::SerializePartialToPbLiteStream);
};

// Any one of them, under whatever signature: a class for which this holds
// while HasPbLiteMethods does not has some of the methods but not all.
template <typename T>
constexpr bool HasAnyPbLiteMethod() {
  return requires { &T::ParsePartialFromPbLiteArray; }
  || requires { &T::ParsePartialFromPbLiteString; }
  || requires { &T::MergePartialFromPbLiteStream; }
  || requires { &T::SerializePartialToPbLiteString; }
  || requires { &T::SerializePartialToPbLiteStream; };
}

// A class and its text-form methods; all null for a class without them.
struct PbLiteCalls {
  google::protobuf::MessageLite* (*make)() = nullptr;
  bool (*write)(const google::protobuf::MessageLite&, std::string*) = nullptr;
  bool (*read)(google::protobuf::MessageLite*, const std::string&) = nullptr;
};

template <typename T>
constexpr PbLiteCalls PbLiteCallsOf() {
  if constexpr (HasPbLiteMethods<T>) {
    return {[]() -> google::protobuf::MessageLite* { return new T; },
            [](const google::protobuf::MessageLite& m, std::string* text) {
              return static_cast<const T&>(m).SerializePartialToPbLiteString(text);
            },
            [](google::protobuf::MessageLite* m, const std::string& text) {
              return static_cast<T*>(m)->ParsePartialFromPbLiteString(text);
            }};
  } else {
    return {};
  }
}

}  // namespace pblite_test

#endif  // PROTO_PBLITE_TESTDATA_PBLITE_METHODS_H_
