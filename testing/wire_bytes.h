// Protocol buffer wire bytes written out by hand, for tests that hand a
// parser what no generated setter would write (a value the schema does not
// declare, a field it does not know) and whose expectations must not rest on
// the serialiser under test.
//
// Plain functions; any thread may call them.
#ifndef TESTING_WIRE_BYTES_H_
#define TESTING_WIRE_BYTES_H_

#include <cstdint>
#include <cstring>
#include <string>

namespace syncer::testing::wire {

inline std::string Varint(uint64_t value) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    value >>= 7;
  } while (value);
  return out;
}
inline std::string Key(int field, int wire_type) { return Varint(static_cast<uint64_t>(field) << 3 | wire_type); }
// A varint field.
inline std::string V(int field, uint64_t value) { return Key(field, 0) + Varint(value); }
// A length-delimited field: bytes, a string or a nested message.
inline std::string S(int field, const std::string& bytes) { return Key(field, 2) + Varint(bytes.size()) + bytes; }
// A 32-bit field holding a float.
inline std::string F(int field, float value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  return Key(field, 5) + std::string(bytes, 4);
}

}  // namespace syncer::testing::wire

#endif  // TESTING_WIRE_BYTES_H_
