#include "proto/pblite/writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

namespace syncer::pblite {
namespace {

using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::StringOutputStream;

// Runs `write` on a Writer over a string stream handing out buffers of at
// most `block` bytes (the default when negative); returns the text, or
// "<fail>" followed by the text when `write` failed.
template <typename F>
std::string Written(F write, int block = -1) {
  std::string text;
  bool ok;
  {
    StringOutputStream string_stream(&text);
    if (block < 0) {
      Writer writer(&string_stream, true);
      ok = write(writer);
    } else {
      // Small buffers, to cross buffer boundaries everywhere.
      struct Chopped : google::protobuf::io::ZeroCopyOutputStream {
        Chopped(ZeroCopyOutputStream* out, int block) : out_(out), block_(block) {}
        bool Next(void** data, int* size) override {
          if (!out_->Next(data, size)) return false;
          if (*size > block_) {
            out_->BackUp(*size - block_);
            *size = block_;
          }
          return true;
        }
        void BackUp(int count) override { out_->BackUp(count); }
        int64_t ByteCount() const override { return out_->ByteCount(); }
        ZeroCopyOutputStream* out_;
        int block_;
      } chopped(&string_stream, block);
      Writer writer(&chopped, true);
      ok = write(writer);
    }
  }
  return ok ? text : "<fail>" + text;
}

TEST(PbLiteWriterTest, WritesFieldGaps) {
  struct {
    unsigned field, next;
    std::string text;
    unsigned next_after;
  } cases[] = {
      {1, 0, "null,", 2},  {3, 2, ",null,", 4},     {5, 5, ",", 6},
      {4, 6, "<fail>", 6},  // fields come in increasing order, each once
      {5, 6, "<fail>", 6}, {2, 0, "null,null,", 3}, {3, 1, ",null,null,", 4},
  };
  for (const auto& c : cases) {
    for (int block : {-1, 1, 3}) {
      unsigned next = c.next;
      EXPECT_EQ(Written([&](Writer& w) { return w.WriteFieldGap(c.field, &next); }, block), c.text)
          << c.field << " at " << c.next;
      EXPECT_EQ(next, c.next_after);
    }
  }
}

TEST(PbLiteWriterTest, LongGapsHoldOneNullPerIndex) {
  for (unsigned field : {31u, 32u, 33u, 100u, 1202u}) {
    unsigned next = 0;
    const std::string text = Written([&](Writer& w) { return w.WriteFieldGap(field, &next); });
    std::string expected = "null";
    for (unsigned i = 1; i < field; ++i) expected += ",null";
    EXPECT_EQ(text, expected + ",") << field;
    EXPECT_EQ(next, field + 1);
  }
}

TEST(PbLiteWriterTest, EscapesStrings) {
  struct {
    std::string value, text;
  } cases[] = {
      {"", "\"\""},
      {"plain / text \x7f", "\"plain / text \x7f\""},
      {"\t\"\x01\xE2\x80\xA8\xC3\xA9", "\"\\t\\\"\\u0001\\u2028\xC3\xA9\""},
      {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
      {std::string("\0\x1f\x0b", 3), "\"\\u0000\\u001f\\u000b\""},
      {"\xE2\x80\xA9", "\"\\u2029\""},
      // Long values are scanned eight bytes at a time, the last eight overlapping.
      {"abcdefgh\"", "\"abcdefgh\\\"\""},
      {"abcdefghijk\x1f", "\"abcdefghijk\\u001f\""},
      {"abcdefg\\hijklmnop", "\"abcdefg\\\\hijklmnop\""},
      {"abcdefghijklmno\xE2\x80\xA8", "\"abcdefghijklmno\\u2028\""},
      {"abcdefghijklmnopq\xC3\xA9", "\"abcdefghijklmnopq\xC3\xA9\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      // The length of a sequence is judged by its lead byte alone.
      {"\xC3\x41", "\"\xC3\x41\""},
      {"\xE2\x41\x42", "\"\xE2\x41\x42\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\xBD", "\"\xED\xA0\xBD\""},
      {"\xff", "<fail>\""},
      {"\x80", "<fail>\""},
      {"\xBF", "<fail>\""},
      {"\xF8\x80\x80\x80", "<fail>\""},
      {"\xC3", "<fail>\""},
      {"\xE2\x80", "<fail>\""},
      {"\xF0\x9F\x98", "<fail>\""},
      {"ab\xff", "<fail>\""},  // the block before the failure is not written out
      // A byte inside a sequence that would need an escape would end the
      // string or break the text unescaped.
      {"\xC3\"]", "<fail>\""},
      {"\xE2\x41\\", "<fail>\""},
      {"\xC3\x01", "<fail>\""},
      {"\xF0\x9F\x98\n", "<fail>\""},
      {"\xE2\x80\"", "<fail>\""},
  };
  for (const auto& c : cases) {
    for (int block : {-1, 1, 5}) {
      EXPECT_EQ(Written([&](Writer& w) { return w.WriteString(c.value); }, block), c.text) << c.value;
    }
  }
}

TEST(PbLiteWriterTest, StringsGoOutInBlocks) {
  // 300 letters: one block of 250, then the remaining 50.
  EXPECT_EQ(Written([](Writer& w) { return w.WriteString(std::string(300, 'a')); }).size(), 302u);
  // A failure after them leaves the blocks written before it.
  EXPECT_EQ(Written([](Writer& w) { return w.WriteString(std::string(300, 'a') + "\xff"); }),
            "<fail>\"" + std::string(250, 'a'));
  EXPECT_EQ(Written([](Writer& w) { return w.WriteString(std::string(249, 'a') + "\xff"); }), "<fail>\"");
  // Escapes fill blocks to at most 255 bytes: 42 escapes of 6 bytes are 252.
  EXPECT_EQ(
      Written([](Writer& w) { return w.WriteString(std::string(42, '\x01') + "\xff"); }), "<fail>\"" + [] {
        std::string s;
        for (int i = 0; i < 42; ++i) s += "\\u0001";
        return s;
      }());
  std::string escapes;
  for (int i = 0; i < 100; ++i) escapes += "\\u0001";
  EXPECT_EQ(Written([](Writer& w) { return w.WriteString(std::string(100, '\x01')); }), "\"" + escapes + "\"");
}

TEST(PbLiteWriterTest, EscapesOneCharacterAtATime) {
  struct {
    std::string value;
    size_t out_size;
    std::string out;  // escaped bytes, or "<fail>"
    int consumed;
  } cases[] = {
      {"a", 7, "a", 1},
      {"\"", 7, "\\\"", 1},
      {"\x01", 7, "\\u0001", 1},
      {"\xC3\xA9x", 7, "\xC3\xA9", 2},
      {"\xE2\x80\xA8x", 7, "\\u2028", 3},
      {"\xE2\x82\xAC", 7, "\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80", 4},
      {"", 7, "<fail>", 0},
      {"\x01", 5, "<fail>", 0},  // no room
      {"\xF0\x9F\x98\x80", 3, "<fail>", 0},
  };
  for (const auto& c : cases) {
    const char* cursor = c.value.data();
    char out[8];
    int length = -1;
    const bool ok = EscapeJsonChar(&cursor, c.value.data() + c.value.size(), out, c.out_size, &length);
    EXPECT_EQ(ok ? std::string(out, length) : "<fail>", c.out) << c.value;
    if (ok) EXPECT_EQ(cursor - c.value.data(), c.consumed) << c.value;
  }
}

TEST(PbLiteWriterTest, RawWritesAndRefusingStreams) {
  EXPECT_EQ(Written([](Writer& w) { return w.WriteRaw("", 0); }), "");
  EXPECT_EQ(Written([](Writer& w) { return w.WriteRaw("abcdefgh", 8); }, 3), "abcdefgh");

  char buffer[5];
  ArrayOutputStream small(buffer, sizeof buffer, 2);
  EXPECT_FALSE(WritePbLiteRaw("abcdefgh", 8, &small));
  EXPECT_EQ(std::string(buffer, 5), "abcde");  // what fitted stays
  EXPECT_FALSE(WritePbLiteRaw("a", -1, &small));

  std::string text;
  {
    StringOutputStream out(&text);
    unsigned next = 0;
    EXPECT_TRUE(WritePbLiteRaw("[", 1, &out));
    EXPECT_TRUE(WritePbLiteFieldGap(2, &next, &out));
    EXPECT_TRUE(WritePbLiteString("x", &out));
    EXPECT_TRUE(WritePbLiteRaw("]", 1, &out));
  }
  EXPECT_EQ(text, "[null,null,\"x\"]");
}

// The C library's printf is the definition of every number's text.
std::string Printf(const char* format, auto value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

TEST(PbLiteWriterTest, NumbersAreWrittenAsPrintfWritesThem) {
  std::mt19937_64 random(42);
  std::vector<double> doubles = {0.0,
                                 -0.0,
                                 1.0,
                                 0.1,
                                 1e21,
                                 1e20,
                                 123456789012345678901.0,
                                 1e-5,
                                 1e-4,
                                 0.000123,
                                 5e-324,
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::min(),
                                 -1.5,
                                 static_cast<double>(0.1f),
                                 static_cast<double>(std::numeric_limits<float>::max())};
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) doubles.push_back(d);
    float f;
    const uint32_t low = static_cast<uint32_t>(bits);
    std::memcpy(&f, &low, sizeof f);
    if (std::isfinite(f)) doubles.push_back(f);
    doubles.push_back(static_cast<double>(static_cast<int64_t>(bits) >> (bits % 64)) / 1000.0);
  }
  for (double d : doubles) {
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteDouble(d); }), Printf("%.21g", d));
  }
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(Written([&](Writer& w) { return w.WriteDouble(d); }), "null");
  }

  std::vector<uint64_t> integers = {0,
                                    1,
                                    9,
                                    10,
                                    99,
                                    100,
                                    std::numeric_limits<uint64_t>::max(),
                                    uint64_t{1} << 63,
                                    (uint64_t{1} << 63) - 1,
                                    4294967295u,
                                    2147483648u};
  for (int i = 0; i < 2000; ++i) integers.push_back(random() >> (i % 64));
  for (uint64_t v : integers) {
    const auto i32 = static_cast<int32_t>(v);
    const auto u32 = static_cast<uint32_t>(v);
    const auto i64 = static_cast<int64_t>(v);
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteInt32(i32); }), Printf("%d", i32));
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteUInt32(u32); }), Printf("%u", u32));
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteInt64(i64); }), Printf("%lld", static_cast<long long>(i64)));
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteUInt64(v); }), Printf("%llu", static_cast<unsigned long long>(v)));
    ASSERT_EQ(Written([&](Writer& w) { return w.WriteFixed64(v); }),
              Printf("\"%llu\"", static_cast<unsigned long long>(v)));
  }
  // Across buffer boundaries too.
  EXPECT_EQ(Written([](Writer& w) { return w.WriteDouble(0.1) && w.WriteInt64(-42); }, 3),
            "0.100000000000000005551-42");
}

TEST(PbLiteWriterTest, WritesToStringsThroughTheThreadsBuffer) {
  struct Text {
    std::string value;
    std::string* nested_out = nullptr;  // written while this one is written
  };
  auto write = [](Writer* w, const void* p) {
    const Text& text = *static_cast<const Text*>(p);
    if (!w->WriteString(text.value)) return false;
    if (text.nested_out != nullptr) {
      const Text inner{"inner"};
      if (!WriteToString(
              text.nested_out,
              [](Writer* w, const void* p) { return w->WriteString(static_cast<const Text*>(p)->value); }, &inner)) {
        return false;
      }
      return w->WriteRaw('!');
    }
    return true;
  };
  std::string out = "old";
  // Larger than the buffer a thread keeps, then small ones again.
  for (size_t size : {size_t{10}, 3 * kKeptScratchSize, size_t{0}, kKeptScratchSize - 2, size_t{5}}) {
    const Text text{std::string(size, 'x')};
    ASSERT_TRUE(WriteToString(&out, write, &text)) << size;
    EXPECT_EQ(out, "\"" + text.value + "\"") << size;
  }
  std::string inner;
  const Text outer{"outer", &inner};
  ASSERT_TRUE(WriteToString(&out, write, &outer));
  EXPECT_EQ(out, "\"outer\"!");
  EXPECT_EQ(inner, "\"inner\"");
  // A failure leaves what was written before it.
  const Text bad{std::string(300, 'y') + "\xff"};
  EXPECT_FALSE(WriteToString(&out, write, &bad));
  EXPECT_EQ(out, "\"" + std::string(250, 'y'));
}

TEST(PbLiteWriterTest, BooleansInBothForms) {
  std::string text;
  {
    StringOutputStream out(&text);
    Writer numeric(&out, true);
    EXPECT_TRUE(numeric.WriteBool(true) && numeric.WriteBool(false));
  }
  {
    StringOutputStream out(&text);
    Writer words(&out, false);
    EXPECT_TRUE(words.WriteBool(true) && words.WriteBool(false));
  }
  EXPECT_EQ(text, "10truefalse");
}

}  // namespace
}  // namespace syncer::pblite
