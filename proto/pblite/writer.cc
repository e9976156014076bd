#include "proto/pblite/writer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace syncer::pblite {
namespace {

// Bytes below 0x80 that stand for themselves in a JSON string.
constexpr bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = IsPlain(static_cast<unsigned char>(c));
  }
};
constexpr PlainTable kPlain;

constexpr char kHexDigits[] = "0123456789abcdef";

// The string writer's block and the room it keeps free for one escape.
constexpr size_t kBlockSize = 256;
constexpr size_t kEscapeRoom = 7;

// Whether no byte of the word is a control byte, a quote, a backslash or
// above 0x7F (each test is exact for the word as a whole).
bool IsPlainWord(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, p, 8);
  const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
  const uint64_t special =
      ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | x;
  return (special & kHighs) == 0;
}

// Whether the whole value is written as it stands: plain bytes and UTF-8
// sequences that need no escape.
bool IsUnescaped(std::string_view value) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const auto* const end = p + value.size();
  if (value.size() >= 8) {
    while (end - p >= 8 && IsPlainWord(p)) p += 8;
    if (p == end || (end - p < 8 && IsPlainWord(end - 8))) return true;
  }
  while (p != end) {
    const unsigned char c = *p;
    if (kPlain.plain[c]) {
      ++p;
      continue;
    }
    const size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || static_cast<size_t>(end - p) < length) return false;
    if (length == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return false;
    for (size_t i = 1; i < length; ++i) {
      if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') return false;
    }
    p += length;
  }
  return true;
}

}  // namespace

bool Writer::WriteRawSlow(const char* data, size_t size) {
  for (;;) {
    const size_t room = static_cast<size_t>(end_ - pos_);
    if (room >= size) {
      if (size != 0) std::memcpy(pos_, data, size);
      pos_ += size;
      return true;
    }
    if (room != 0) std::memcpy(pos_, data, room);
    data += room;
    size -= room;
    void* buffer;
    int buffer_size;
    do {
      if (!out_->Next(&buffer, &buffer_size)) {
        pos_ = end_ = nullptr;  // nothing to give back
        return false;
      }
    } while (buffer_size <= 0);
    pos_ = static_cast<char*>(buffer);
    end_ = pos_ + buffer_size;
  }
}

bool Writer::WriteGapSlow(unsigned field_number, unsigned* next_index) {
  if (*next_index > field_number) return false;
  unsigned skipped = field_number - *next_index;
  if (skipped != 0 && *next_index == 0) {
    // The first element has no comma before it.
    if (!WriteRaw("null", 4)) return false;
    --skipped;
  }
  while (skipped != 0) {
    const unsigned count = std::min<unsigned>(skipped, internal::kNullRunCount);
    if (!WriteRaw(internal::kNullRun, count * 5)) return false;
    skipped -= count;
  }
  *next_index = field_number + 1;
  return WriteRaw(',');
}

// The length of the value's prefix that is written as it stands: plain bytes
// and UTF-8 sequences that need no escape.
bool Writer::WriteString(std::string_view value) {
  // Most values need no escape at all and go out in one piece, exactly as
  // the block-wise writing below would write them.
  if (IsUnescaped(value)) {
    const size_t size = value.size();
    if (static_cast<size_t>(end_ - pos_) >= size + 2) {
      *pos_ = '"';
      std::memcpy(pos_ + 1, value.data(), size);
      pos_[size + 1] = '"';
      pos_ += size + 2;
      return true;
    }
    return WriteRaw('"') && WriteRaw(value.data(), size) && WriteRaw('"');
  }
  if (!WriteRaw('"')) return false;
  char block[kBlockSize];
  size_t held = 0;
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p != end) {
    // Plain bytes go in a run, but no further than one escape's room short of
    // the block's end, where a byte-by-byte writer would write the block out.
    const char* run = p;
    const char* const limit = p + std::min<size_t>(kBlockSize - kEscapeRoom + 1 - held, end - p);
    while (p != limit && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    std::memcpy(block + held, run, static_cast<size_t>(p - run));
    held += static_cast<size_t>(p - run);
    if (p != limit) {
      int length;
      if (!EscapeJsonChar(&p, end, block + held, kEscapeRoom, &length)) return false;
      held += static_cast<size_t>(length);
    }
    if (held > kBlockSize - kEscapeRoom) {
      if (!WriteRaw(block, held)) return false;
      held = 0;
    }
  }
  if (held != 0 && !WriteRaw(block, held)) return false;
  return WriteRaw('"');
}

bool EscapeJsonChar(const char** cursor, const char* end, char* out, size_t out_size, int* out_len) {
  const char* p = *cursor;
  if (p >= end) return false;
  const unsigned char c = static_cast<unsigned char>(*p);
  const size_t left = static_cast<size_t>(end - p);
  size_t consumed = 1;
  size_t length;
  char text[6];
  if (c < 0x80) {
    char letter = 0;
    switch (c) {
      case '\b':
        letter = 'b';
        break;
      case '\t':
        letter = 't';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\r':
        letter = 'r';
        break;
      case '"':
      case '\\':
        letter = static_cast<char>(c);
        break;
    }
    if (letter != 0) {
      text[0] = '\\';
      text[1] = letter;
      length = 2;
    } else if (c < 0x20) {
      std::memcpy(text, "\\u00", 4);
      text[4] = kHexDigits[c >> 4];
      text[5] = kHexDigits[c & 0xF];
      length = 6;
    } else {
      text[0] = static_cast<char>(c);
      length = 1;
    }
  } else if ((c & 0xE0) == 0xC0 && left >= 2) {
    consumed = length = 2;
  } else if (left >= 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
             (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
    // Line and paragraph separators end a statement in the page's JavaScript.
    std::memcpy(text, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
    consumed = 3;
    length = 6;
  } else if ((c & 0xF0) == 0xE0 && left >= 3) {
    consumed = length = 3;
  } else if ((c & 0xF8) == 0xF0 && left >= 4) {
    consumed = length = 4;
  } else {
    return false;
  }
  if (length > out_size) return false;
  const bool copied = c >= 0x80 && consumed == length;
  // The bytes after a lead byte are copied without checking that they
  // continue the sequence, but one that would need an escape of its own (a
  // quote, a backslash, a control byte) would end the string or break the
  // text where it stands unescaped: such a value cannot be written.
  for (size_t i = 1; copied && i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(p[i]);
    if (next < 0x20 || next == '"' || next == '\\') return false;
  }
  std::memcpy(out, copied ? p : text, length);
  *cursor = p + consumed;
  *out_len = static_cast<int>(length);
  return true;
}

namespace {

// A growing buffer, never zero-filled, that hands itself out whole.
class ScratchStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  bool Next(void** data, int* size) override {
    if (used_ == capacity_) {
      const size_t capacity = std::max<size_t>(capacity_ * 2, 64 << 10);
      auto buffer = std::make_unique<char[]>(capacity);
      if (used_ != 0) std::memcpy(buffer.get(), buffer_.get(), used_);
      buffer_ = std::move(buffer);
      capacity_ = capacity;
    }
    const size_t size_left = std::min<size_t>(capacity_ - used_, std::numeric_limits<int>::max());
    *data = buffer_.get() + used_;
    *size = static_cast<int>(size_left);
    used_ += size_left;
    return true;
  }
  void BackUp(int count) override { used_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(used_); }

  const char* data() const { return buffer_.get(); }
  size_t size() const { return used_; }
  // Empties the buffer, and frees it when it has grown beyond what is kept.
  void Reset() {
    used_ = 0;
    if (capacity_ > kKeptScratchSize) {
      buffer_.reset();
      capacity_ = 0;
    }
  }

  bool in_use = false;

 private:
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t used_ = 0;
};

}  // namespace

bool WriteToString(std::string* out, bool (*write)(Writer* writer, const void* message), const void* message) {
  thread_local ScratchStream scratch;
  if (scratch.in_use) {
    // A text written while another is being written on this thread.
    out->clear();
    google::protobuf::io::StringOutputStream stream(out);
    Writer writer(&stream, true);
    return write(&writer, message);
  }
  scratch.in_use = true;
  bool ok;
  {
    Writer writer(&scratch, true);
    ok = write(&writer, message);
  }
  out->assign(scratch.data(), scratch.size());
  scratch.Reset();
  scratch.in_use = false;
  return ok;
}

bool WritePbLiteRaw(const char* data, int size, google::protobuf::io::ZeroCopyOutputStream* out) {
  if (size < 0) return false;
  return Writer(out, true).WriteRaw(data, static_cast<size_t>(size));
}

bool WritePbLiteFieldGap(unsigned field_number, unsigned* next_index, google::protobuf::io::ZeroCopyOutputStream* out) {
  return Writer(out, true).WriteFieldGap(field_number, next_index);
}

bool WritePbLiteString(const std::string& value, google::protobuf::io::ZeroCopyOutputStream* out) {
  return Writer(out, true).WriteString(value);
}

}  // namespace syncer::pblite
