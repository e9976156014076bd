/*
 * Walks a protobuf message's declared fields through reflection and gives each a random value or
 * leaves it unset. Fill decides which fields to fill and how many elements to add, Set and Add
 * pick the value maker by C++ type, and for message fields both call Fill again one level deeper.
 * Every random choice draws from the caller's single generator, so the order of draws is part of
 * the result: one draw added or moved changes all values after it for the same seed.
 */
#include "testing/random_message.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace syncer::testing {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Pieces of strings: plain text, the bytes that need escapes, and UTF-8
// sequences of two, three and four bytes (U+2028 and an unpaired surrogate
// among them).
const char* const kPieces[] = {
    "a",
    "Z",
    "7",
    " ",
    "/",
    "\"",
    "\\",
    "\x7f",
    "\t",
    "\n",
    "\x01",
    "\x1f",
    "\b",
    "\f",
    "\r",
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xED\xA0\xBD",
    "\xF0\x9F\x98\x80",
    "word",
};

// Pieces of plain text.
const char* const kPlainPieces[] = {
    "the ", "sync ", "engine ", "a", "e", "o", "n", "s", "t", "7", "2024 ", "Zo", "ID", "\xC3\xA9", "\xE2\x80\x94",
};

class Filler {
 public:
  Filler(std::mt19937_64* random, const RandomMessageOptions& options) : random_(*random), options_(options) {}

  void Fill(Message* message, int depth) {
    const auto* descriptor = message->GetDescriptor();
    // Members of a oneof are visited like other fields, and setting one clears the one set before,
    // so the last chosen member remains.
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (!Chance(options_.fill_probability)) continue;
      // The top-level message has depth 0. With max_depth 3, messages at depths 0 to 2 may hold
      // further messages and those at depth 3 hold none, which also ends the recursion for types
      // that contain themselves.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && depth >= options_.max_depth) continue;
      if (field->is_repeated()) {
        // With max_repeated 4, Below gives 0 to 3, hence 1 to 4 elements; a repeated field stays
        // empty only when it was skipped above.
        const int count = 1 + static_cast<int>(Below(options_.max_repeated));
        for (int n = 0; n < count; ++n) Add(message, field, depth);
      } else {
        Set(message, field, depth);
      }
    }
  }

 private:
  // The result is below `bound`; a bound of 0 gives 0 without a draw, avoiding a division by zero.
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }

  // Mostly random bits, sometimes the edges of the type.
  template <typename T>
  T Integer() {
    if (options_.realistic) {
      switch (Below(4)) {
        case 0:
          // A 64-bit type gets a microsecond time from 1700000000000000 up to 1799999999999999,
          // which a narrower type could not hold.
          return static_cast<T>(sizeof(T) == 8 ? 1700000000000000 + Below(100000000000000) : Below(100000));
        case 1:
          return static_cast<T>(random_());
        default:
          return static_cast<T>(Below(1000));
      }
    }
    switch (Below(6)) {
      case 0:
        return std::numeric_limits<T>::min();
      case 1:
        return std::numeric_limits<T>::max();
      case 2:
        return T(0);
      case 3:
        return static_cast<T>(Below(100));
      default:
        // The random shift of 0 to 63 bits varies the magnitude, so short and long encodings both
        // occur: a shift of 60 leaves 0 to 15.
        return static_cast<T>(random_() >> Below(64));
    }
  }

  double Double() {
    if (options_.realistic) return static_cast<double>(Below(100000)) / 64.0;
    for (;;) {
      const uint64_t bits = random_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // About a third of the draws become a scaled integer instead of raw bits, for example 1536 /
      // 1024 = 1.5. Shifting the signed value keeps negative numbers negative.
      if (Below(3) == 0) d = static_cast<double>(static_cast<int64_t>(bits) >> Below(64)) / 1024.0;
      // Raw bits can spell an infinity or a NaN; those are drawn again.
      if (std::isfinite(d)) return d;
    }
  }

  float Float() {
    // Sixteenths are exact in binary, so the largest value, 999 / 16, is exactly 62.4375.
    if (options_.realistic) return static_cast<float>(Below(1000)) / 16.0f;
    for (;;) {
      const uint32_t bits = static_cast<uint32_t>(random_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (Below(3) == 0) f = static_cast<float>(static_cast<int32_t>(bits) >> Below(32)) / 64.0f;
      if (std::isfinite(f)) return f;
    }
  }

  std::string String() {
    std::string s;
    const uint64_t length = Below(static_cast<uint64_t>(options_.max_string_length) + 1);
    // Pieces go in whole, so a multi-byte sequence is never cut; `length` is the byte count at
    // which appending stops.
    while (s.size() < length) {
      s += options_.realistic ? kPlainPieces[Below(std::size(kPlainPieces))] : kPieces[Below(std::size(kPieces))];
    }
    return s;
  }

  // Picks by position and returns the number declared there, so gaps are never hit: for values 0,
  // 5 and 9, position 1 gives 5.
  int EnumValue(const FieldDescriptor* field) {
    const auto* type = field->enum_type();
    return type->value(static_cast<int>(Below(type->value_count())))->number();
  }

  void Set(Message* message, const FieldDescriptor* field, int depth) {
    const Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return r->SetInt32(message, field, Integer<int32_t>());
      case FieldDescriptor::CPPTYPE_INT64:
        return r->SetInt64(message, field, Integer<int64_t>());
      case FieldDescriptor::CPPTYPE_UINT32:
        return r->SetUInt32(message, field, Integer<uint32_t>());
      case FieldDescriptor::CPPTYPE_UINT64:
        return r->SetUInt64(message, field, Integer<uint64_t>());
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return r->SetDouble(message, field, Double());
      case FieldDescriptor::CPPTYPE_FLOAT:
        return r->SetFloat(message, field, Float());
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->SetBool(message, field, Below(2) == 1);
      case FieldDescriptor::CPPTYPE_ENUM:
        return r->SetEnumValue(message, field, EnumValue(field));
      case FieldDescriptor::CPPTYPE_STRING:
        return r->SetString(message, field, String());
      case FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage makes the submessage present even if Fill then sets nothing in it.
        return Fill(r->MutableMessage(message, field), depth + 1);
    }
  }

  // Mirrors Set for repeated fields, one element a call; reflection keeps separate calls for the
  // two kinds, so a type handled in one must be handled in the other.
  void Add(Message* message, const FieldDescriptor* field, int depth) {
    const Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        return r->AddInt32(message, field, Integer<int32_t>());
      case FieldDescriptor::CPPTYPE_INT64:
        return r->AddInt64(message, field, Integer<int64_t>());
      case FieldDescriptor::CPPTYPE_UINT32:
        return r->AddUInt32(message, field, Integer<uint32_t>());
      case FieldDescriptor::CPPTYPE_UINT64:
        return r->AddUInt64(message, field, Integer<uint64_t>());
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return r->AddDouble(message, field, Double());
      case FieldDescriptor::CPPTYPE_FLOAT:
        return r->AddFloat(message, field, Float());
      case FieldDescriptor::CPPTYPE_BOOL:
        return r->AddBool(message, field, Below(2) == 1);
      case FieldDescriptor::CPPTYPE_ENUM:
        return r->AddEnumValue(message, field, EnumValue(field));
      case FieldDescriptor::CPPTYPE_STRING:
        return r->AddString(message, field, String());
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Fill(r->AddMessage(message, field), depth + 1);
    }
  }

  // The caller's generator itself, not a copy: successive fills continue its sequence and give
  // different messages.
  std::mt19937_64& random_;
  const RandomMessageOptions options_;
};

}  // namespace

// Nothing is cleared first: in a message already holding data, skipped fields keep their values
// and repeated ones grow.
void FillRandomly(Message* message, std::mt19937_64* random, const RandomMessageOptions& options) {
  Filler(random, options).Fill(message, 0);
}

}  // namespace syncer::testing
