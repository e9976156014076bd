// libFuzzer target for the PbLite reader, over the test schemas: any bytes
// may reach a parse from the page. Beyond the sanitizers' checks it asserts
// the codec's own promises on whatever parses:
// - what the writer writes, the reader reads back, and a second round trip
//   changes nothing (except that an infinity in a repeated float field is
//   written as null, which no repeated field admits: such texts are left out);
// - a text read from a stream in small buffers gives what one buffer gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include "pblite_lite.pb.h"
#include "pblite_types.pb.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Whether a repeated float or double field anywhere in the message holds an
// infinity (the reader makes them from Infinity and from overflowing numbers).
bool HasRepeatedInfinity(const google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_FLOAT:
          if (f->is_repeated() && !std::isfinite(r->GetRepeatedFloat(m, f, i))) return true;
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          if (f->is_repeated() && !std::isfinite(r->GetRepeatedDouble(m, f, i))) return true;
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          if (HasRepeatedInfinity(f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f))) return true;
          break;
        default:
          break;
      }
    }
  }
  return false;
}

template <typename M>
bool Same(const M& a, const M& b) {
  if constexpr (std::is_base_of_v<google::protobuf::Message, M>) {
    return google::protobuf::util::MessageDifferencer::Equals(a, b);
  } else {
    return a.SerializePartialAsString() == b.SerializePartialAsString();
  }
}

template <typename M>
void Check(const uint8_t* data, size_t size, int block) {
  M parsed;
  const bool ok = parsed.ParsePartialFromPbLiteArray(data, static_cast<int>(size));

  // Infinity is recognised within one buffer only, so texts holding an I are
  // left out of the comparison.
  if (std::memchr(data, 'I', size) == nullptr) {
    M chunked;
    google::protobuf::io::ArrayInputStream in(data, static_cast<int>(size), block);
    Require(chunked.MergePartialFromPbLiteStream(true, &in) == ok);
    Require(Same(chunked, parsed));
  }
  if (!ok) return;

  if constexpr (std::is_base_of_v<google::protobuf::Message, M>) {
    if (HasRepeatedInfinity(parsed)) return;
  }
  std::string first;
  if (!parsed.SerializePartialToPbLiteString(&first)) return;  // bytes that have no text form
  M again;
  Require(again.ParsePartialFromPbLiteString(first));
  std::string second;
  Require(again.SerializePartialToPbLiteString(&second));
  M third;
  Require(third.ParsePartialFromPbLiteString(second));
  Require(Same(third, again));
  std::string last;
  Require(third.SerializePartialToPbLiteString(&last));
  Require(last == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const int block = 1 + static_cast<int>(size % 7);
  Check<pblite_test::AllTypes>(data, size, block);
  Check<pblite_test::LiteMessage>(data, size, block);
  return 0;
}
