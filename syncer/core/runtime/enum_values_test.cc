/*
 * Runs both checks over tables of inputs: hand-built wire bytes for the scan, and messages parsed
 * from binary or PbLite for the reflection check. The repeated field is tested apart from the
 * tables, filled once through its setter and once by parsing.
 */
#include "syncer/core/runtime/enum_values.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "testing/wire_bytes.h"

namespace syncer {
namespace {

using testing::wire::Key;
using testing::wire::S;
using testing::wire::V;
using testing::wire::Varint;

// Parcel.Type declares 0, 2, 4 and 5; its field is number 1.
TEST(EnumValuesTest, WireBytesTellAValueTheEnumDoesNotDeclare) {
  // The order inside the bytes matters in several rows. With 9 before 2 the scan must report 9,
  // although a parser would leave the later, declared 2 in the field. In the packed row 2 and 4
  // pass and 7 is the first refused.
  struct Case {
    const char* name;
    std::string bytes;
    bool unknown;
    int64_t value;  // when unknown
  } cases[] = {
      {"no bytes", "", false, 0},
      {"a declared value", V(1, 2), false, 0},
      {"zero, declared", V(1, 0), false, 0},
      {"an undeclared value", V(1, 3), true, 3},
      {"a value of a newer build", V(1, 170), true, 170},
      {"a negative value in ten bytes", V(1, static_cast<uint64_t>(-1)), true, -1},
      {"the low 32 bits are what counts", V(1, (uint64_t{1} << 32) | 2), false, 0},
      {"after other fields of every wire type",
       V(2, 3) + S(3, "key") + Key(4, 1) + std::string(8, '\0') + Key(5, 5) + std::string(4, '\0') + V(1, 9), true, 9},
      {"a declared value after an undeclared one", V(1, 9) + V(1, 2), true, 9},
      {"packed, one undeclared", S(1, Varint(2) + Varint(4) + Varint(7)), true, 7},
      {"packed, all declared", S(1, Varint(2) + Varint(4)), false, 0},
      {"a wrong wire type", Key(1, 5) + std::string(4, '\0'), true, -1},
      {"another field holding the number", V(2, 170), false, 0},
      {"inside a nested message: not its own field", S(6, V(1, 170)), false, 0},
      {"bytes cut inside the field", Key(1, 0) + "\x80", false, 0},
      {"bytes cut inside another field", S(2, "ab").substr(0, 3), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new variable for each case keeps a number reported by one row from satisfying the next.
    int64_t value = 0;
    EXPECT_EQ(WireHoldsUnknownEnumValue(c.bytes, 1, Parcel_Type_IsValid, &value), c.unknown);
    // The number is compared only after a refusal, because a false result leaves `value`
    // untouched.
    if (c.unknown) EXPECT_EQ(value, c.value);
    // The second call leaves out the pointer: the answer must be the same when the caller wants no
    // number.
    EXPECT_EQ(WireHoldsUnknownEnumValue(c.bytes, 1, Parcel_Type_IsValid), c.unknown);
  }
}

// A full-runtime message tells it in every form it can be read from: the
// unknown fields binary parsing left, or the undeclared number the PbLite
// reader stored, in a singular or a repeated field.
TEST(EnumValuesTest, AFullRuntimeMessageTellsAValueItsEnumDoesNotDeclare) {
  // In the PbLite rows the position in the array is the field number, so "[null,170]" sets field 1
  // and "[null,null,\"key\"]" leaves it unset.
  struct Case {
    const char* name;
    bool binary;
    std::string input;
    int field;
    bool unknown;
  } cases[] = {
      {"binary, absent", true, "", Parcel::kTypeFieldNumber, false},
      {"binary, declared", true, V(1, 4), Parcel::kTypeFieldNumber, false},
      {"binary, declared zero", true, V(1, 0), Parcel::kTypeFieldNumber, false},
      {"binary, undeclared: the getter reads the default", true, V(1, 170), Parcel::kTypeFieldNumber, true},
      {"binary, undeclared after a declared one", true, V(1, 2) + V(1, 170), Parcel::kTypeFieldNumber, true},
      {"binary, an unknown field of another number", true, V(99, 170), Parcel::kTypeFieldNumber, false},
      {"PbLite, declared", false, "[null,5]", Parcel::kTypeFieldNumber, false},
      {"PbLite, undeclared: kept in the field", false, "[null,170]", Parcel::kTypeFieldNumber, true},
      {"PbLite, absent", false, "[null,null,\"key\"]", Parcel::kTypeFieldNumber, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parcel parcel;
    // ParsePartialFromString does not insist on required fields, so a row needs to hold only the
    // field it is about.
    ASSERT_TRUE(c.binary ? parcel.ParsePartialFromString(c.input) : parcel.ParsePartialFromPbLiteString(c.input));
    EXPECT_EQ(HoldsUnknownEnumValue(parcel, c.field), c.unknown);
  }

  // A repeated field: an undeclared element anywhere in it.
  Thread thread;
  thread.add_permits(proto::access::ALL);
  EXPECT_FALSE(HoldsUnknownEnumValue(thread, Thread::kPermitsFieldNumber));
  // The cast stores 170 in the field itself. It follows a declared element, so a check that
  // stopped at the first element would miss it.
  thread.add_permits(static_cast<proto::access::PermitType>(170));
  EXPECT_TRUE(HoldsUnknownEnumValue(thread, Thread::kPermitsFieldNumber));
  Thread parsed;
  ASSERT_TRUE(parsed.ParsePartialFromString(V(Thread::kPermitsFieldNumber, 170)));
  // Binary parsing has left the list empty, so the true below can come only from the unknown
  // fields.
  EXPECT_EQ(parsed.permits_size(), 0);
  EXPECT_TRUE(HoldsUnknownEnumValue(parsed, Thread::kPermitsFieldNumber));
}

}  // namespace
}  // namespace syncer
