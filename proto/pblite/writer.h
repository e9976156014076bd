// Writing the PbLite text form of a message: a JSON array whose element N
// holds field N, "null" in every gap, no blanks.
//
// A Writer fills the buffers of a ZeroCopyOutputStream in place; the
// serialize functions generated beside every message class call its methods
// field by field. When the Writer is destroyed it gives the unfilled rest of
// the last buffer back to the stream, so the stream holds exactly the text.
//
// Every method reports failure by returning false: a string value that cannot
// be written (see EscapeJsonChar) or a stream that refuses a buffer. What was written
// before the failure stays in the stream.
//
// Numbers are written as the C library's printf writes them in the C locale:
// "%d", "%u", "%lld", "%llu", fixed64 as "%llu" in double quotes, floats and
// doubles as "%.21g" of the double value, and "null" for NaN and infinities.
//
// A Writer belongs to one thread at a time.
#ifndef PROTO_PBLITE_WRITER_H_
#define PROTO_PBLITE_WRITER_H_

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <google/protobuf/io/zero_copy_stream.h>

namespace syncer::pblite {

class Writer {
 public:
  Writer(google::protobuf::io::ZeroCopyOutputStream* out, bool numeric_bools)
      : out_(out), numeric_bools_(numeric_bools) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (pos_ != end_) out_->BackUp(static_cast<int>(end_ - pos_));
  }

  // Booleans are written 1 and 0 when true, true and false otherwise.
  bool numeric_bools() const { return numeric_bools_; }

  // Writes the bytes as they stand.
  inline bool WriteRaw(const char* data, size_t size);
  inline bool WriteRaw(char c);
  // Writes what stands between the previous element and the value of the
  // field `field_number`: a "," and a "null," for every index skipped.
  // *next_index is the index whose leading comma is not written yet (0 right
  // after the "["); it ends at field_number + 1. Fields must come in
  // increasing order: false, with nothing written, otherwise.
  inline bool WriteFieldGap(unsigned field_number, unsigned* next_index);
  // Writes the value as a JSON string in double quotes. The value is escaped
  // into a 256-byte block that is written out whenever it holds more than 249
  // bytes, so a value that fails leaves the blocks before the failure.
  bool WriteString(std::string_view value);

  bool WriteInt32(int32_t value) { return WriteInteger(value); }
  bool WriteUInt32(uint32_t value) { return WriteInteger(value); }
  bool WriteInt64(int64_t value) { return WriteInteger(value); }
  bool WriteUInt64(uint64_t value) { return WriteInteger(value); }
  inline bool WriteFixed64(uint64_t value);
  // Floats are widened to double first.
  inline bool WriteDouble(double value);
  bool WriteBool(bool value) {
    if (numeric_bools_) return WriteRaw(value ? '1' : '0');
    return value ? WriteRaw("true", 4) : WriteRaw("false", 5);
  }

 private:
  // The longest number: "%.21g" takes 28 bytes, a quoted uint64 22.
  static constexpr size_t kNumberRoom = 32;

  bool WriteRawSlow(const char* data, size_t size);
  bool WriteGapSlow(unsigned field_number, unsigned* next_index);
  template <typename T>
  bool WriteInteger(T value);

  google::protobuf::io::ZeroCopyOutputStream* const out_;
  const bool numeric_bools_;
  char* pos_ = nullptr;  // the unfilled part of the stream's last buffer
  char* end_ = nullptr;
};

// Escapes the character at *cursor (the value ends at `end`) into `out`, which
// has room for `out_size` bytes: control bytes, the quote and the backslash as
// JSON escapes, U+2028 and U+2029 as \u2028 and \u2029, the other bytes below
// 0x80 and whole UTF-8 sequences (judged by their lead byte alone) unchanged.
// Stores the count in *out_len and moves the cursor past the character. False
// at the end of the value, on a byte that begins no sequence, on a sequence
// cut short by the end or holding a byte that would need an escape (a quote,
// a backslash, a control byte), and when `out` has too little room.
bool EscapeJsonChar(const char** cursor, const char* end, char* out, size_t out_size, int* out_len);

// Replaces *out with what `write` writes through a Writer with numeric
// booleans, also when it fails, and returns its result. The text is built in
// a buffer that each thread keeps between calls (up to kKeptScratchSize), so
// that large texts are not built by repeated doubling of fresh memory and *out
// is allocated once.
bool WriteToString(std::string* out, bool (*write)(Writer* writer, const void* message), const void* message);
inline constexpr size_t kKeptScratchSize = size_t{1} << 20;

// The writing primitives on a stream, each over one Writer.
bool WritePbLiteRaw(const char* data, int size, google::protobuf::io::ZeroCopyOutputStream* out);
bool WritePbLiteFieldGap(unsigned field_number, unsigned* next_index, google::protobuf::io::ZeroCopyOutputStream* out);
bool WritePbLiteString(const std::string& value, google::protobuf::io::ZeroCopyOutputStream* out);

// Inline definitions: the generated code calls these once per field.

inline bool Writer::WriteRaw(const char* data, size_t size) {
  if (static_cast<size_t>(end_ - pos_) >= size) {
    if (size != 0) std::memcpy(pos_, data, size);
    pos_ += size;
    return true;
  }
  return WriteRawSlow(data, size);
}

inline bool Writer::WriteRaw(char c) {
  if (pos_ != end_) {
    *pos_++ = c;
    return true;
  }
  return WriteRawSlow(&c, 1);
}

namespace internal {
// Gaps are copied from one run of ",null" elements.
inline constexpr char kNullRun[] =
    ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null"
    ",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null";
inline constexpr unsigned kNullRunCount = (sizeof kNullRun - 1) / 5;
}  // namespace internal

inline bool Writer::WriteFieldGap(unsigned field_number, unsigned* next_index) {
  const unsigned next = *next_index;
  if (next == field_number && field_number != 0) {
    *next_index = field_number + 1;
    return WriteRaw(',');
  }
  // A short gap after an element: one copy of fixed size, of which only the
  // gap's nulls are kept.
  if (next != 0 && next < field_number && field_number - next <= internal::kNullRunCount &&
      static_cast<size_t>(end_ - pos_) >= sizeof internal::kNullRun) {
    std::memcpy(pos_, internal::kNullRun, sizeof internal::kNullRun - 1);
    pos_ += (field_number - next) * 5;
    *pos_++ = ',';
    *next_index = field_number + 1;
    return true;
  }
  return WriteGapSlow(field_number, next_index);
}

template <typename T>
inline bool Writer::WriteInteger(T value) {
  if (static_cast<size_t>(end_ - pos_) >= kNumberRoom) {
    pos_ = std::to_chars(pos_, end_, value).ptr;
    return true;
  }
  char buffer[kNumberRoom];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return WriteRaw(buffer, static_cast<size_t>(end - buffer));
}

inline bool Writer::WriteFixed64(uint64_t value) {
  char buffer[kNumberRoom];
  buffer[0] = '"';
  char* end = std::to_chars(buffer + 1, buffer + sizeof buffer - 1, value).ptr;
  *end++ = '"';
  return WriteRaw(buffer, static_cast<size_t>(end - buffer));
}

inline bool Writer::WriteDouble(double value) {
  if (!std::isfinite(value)) return WriteRaw("null", 4);
  // to_chars with a precision is printf's "%.21g" in the C locale, exactly.
  if (static_cast<size_t>(end_ - pos_) >= kNumberRoom) {
    pos_ = std::to_chars(pos_, end_, value, std::chars_format::general, 21).ptr;
    return true;
  }
  char buffer[kNumberRoom];
  const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 21).ptr;
  return WriteRaw(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace syncer::pblite

#endif  // PROTO_PBLITE_WRITER_H_
