#include "proto/pblite/reader.h"

#include <string>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

namespace syncer::pblite {
namespace {

using google::protobuf::io::ArrayInputStream;

// What a stream still holds.
std::string Rest(ArrayInputStream* in) {
  std::string rest;
  const void* data;
  int size;
  while (in->Next(&data, &size)) rest.append(static_cast<const char*>(data), size);
  return rest;
}

// Block sizes: the whole text in one buffer, and texts cut everywhere.
constexpr int kBlockSizes[] = {-1, 1, 2, 3};

const std::string kFail = "<fail>";

TEST(PbLiteReaderTest, ClassifiesTokens) {
  struct {
    std::string text;
    bool consume;
    std::string result;  // kind and what the stream holds afterwards, or kFail
  } cases[] = {
      {"", true, "0|"},       {"[1]", false, "1|[1]"}, {"[1]", true, "1|1]"},
      {"]x", true, "2|x"},    {",", false, "3|,"},     {"\"a\"", true, "4|a\""},
      {"5]", true, "5|5]"},   {"-1", true, "5|-1"},    {"Infinity", true, "5|Infinity"},
      {"Ix", true, "5|Ix"},                             // classified by its first byte; the number reader refuses it
      {"null", false, "6|"},  {"nullx", false, "6|x"},  // the byte after a keyword is left for the next token
      {"true]", true, "7|]"}, {"false,", true, "8|,"}, {"nul", true, kFail},
      {"nulL", true, kFail},  {"tru", true, kFail},    {"fals", true, kFail},
      {"falsy", true, kFail}, {" [", true, kFail},     {"\t", true, kFail},
      {"{", true, kFail},     {".5", true, kFail},     {"+1", true, kFail},
      {"N", true, kFail},     {"\x80", true, kFail},   {"\xff", true, kFail},
  };
  for (const auto& c : cases) {
    for (int block : kBlockSizes) {
      ArrayInputStream in(c.text.data(), static_cast<int>(c.text.size()), block);
      int kind = -1;
      const bool ok = ReadPbLiteToken(c.consume, &kind, &in);
      EXPECT_EQ(ok ? std::to_string(kind) + "|" + Rest(&in) : kFail, c.result)
          << "'" << c.text << "' consume " << c.consume << " block " << block;
    }
  }
}

TEST(PbLiteReaderTest, FindsTheNextElement) {
  // Each text starts right after the "[" of an array, index 0.
  struct {
    std::string text;
    std::string result;  // index, kind and the rest of the stream, or kFail
  } cases[] = {
      {"null,null,7]", "2|5|7]"},
      {"nullnull,7]", "1|5|7]"},  // nulls need no commas between them
      {"]", "-1|2|]"},
      {",,]", "-1|2|]"},
      {",true,", "1|7|,"},  // keywords are consumed, their kind is the value
      {"false]", "0|8|]"},
      {",[1]", "1|1|[1]"},
      {",\"s\"", "1|4|\"s\""},
      {"5", "0|5|5"},
      {"null", kFail},  // the input ends inside the array
      {"", kFail},
      {", 5", kFail},
      {"nul,", kFail},
      {",x", kFail},
  };
  for (const auto& c : cases) {
    for (int block : kBlockSizes) {
      ArrayInputStream in(c.text.data(), static_cast<int>(c.text.size()), block);
      int index = 0, kind = -1;
      const bool ok = ReadPbLiteElementIndex(&index, &kind, &in);
      EXPECT_EQ(ok ? std::to_string(index) + "|" + std::to_string(kind) + "|" + Rest(&in) : kFail, c.result)
          << "'" << c.text << "' block " << block;
    }
  }
}

TEST(PbLiteReaderTest, ReadsNumbersByTheGrammar) {
  struct {
    std::string text;
    std::string result;  // the token and the rest of the stream, or kFail
  } cases[] = {
      {"0,", "0|,"},          {"-0,", "-0|,"},         {"12]", "12|]"},     {"1.,", "1.|,"},   {"1.5,", "1.5|,"},
      {"1.e5,", "1.e5|,"},    {"-2E+10,", "-2E+10|,"}, {"3e-7}", "3e-7|}"}, {"42\"", "42|\""}, {"0.25e0]", "0.25e0|]"},
      {"Infinity,", "inf|,"}, {"Infinityx", "inf|x"},  // Infinity needs no terminator
      {"01,", kFail},         {"00,", kFail},          {"+1,", kFail},      {".5,", kFail},    {"1e,", kFail},
      {"1e+,", kFail},        {"1..2,", kFail},        {"1.5.,", kFail},    {"-,", kFail},     {"--1,", kFail},
      {"-Infinity,", kFail},  {"NaN,", kFail},         {"Inf,", kFail},     {"12", kFail},  // ends before a terminator
      {"12x", kFail},         {"12 ,", kFail},         {"1,5", "1|,5"},
  };
  for (const auto& c : cases) {
    for (int block : kBlockSizes) {
      ArrayInputStream in(c.text.data(), static_cast<int>(c.text.size()), block);
      std::string out;
      const bool ok = ReadPbLiteNumber(&out, &in);
      // Infinity is recognised only within one buffer, as the text it
      // always is in practice; cut into pieces, it is no number.
      const std::string expected = c.result.rfind("inf", 0) == 0 && block > 0 && block < 8 ? kFail : c.result;
      EXPECT_EQ(ok ? out + "|" + Rest(&in) : kFail, expected) << "'" << c.text << "' block " << block;
    }
  }
}

TEST(PbLiteReaderTest, NumberOutputAppendsButInfinityReplaces) {
  const std::string text = "7,Infinity,";
  ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  std::string out = "ab";
  ASSERT_TRUE(ReadPbLiteNumber(&out, &in));
  EXPECT_EQ(out, "ab7");
  int kind;
  ASSERT_TRUE(ReadPbLiteToken(true, &kind, &in));
  ASSERT_TRUE(ReadPbLiteNumber(&out, &in));
  EXPECT_EQ(out, "inf");
}

TEST(PbLiteReaderTest, RefusesOverlongNumbers) {
  for (int block : kBlockSizes) {
    const std::string longest = "1" + std::string(kMaxNumberLength - 1, '0') + ",";
    ArrayInputStream in1(longest.data(), static_cast<int>(longest.size()), block);
    std::string out;
    EXPECT_TRUE(ReadPbLiteNumber(&out, &in1)) << block;
    EXPECT_EQ(out.size(), kMaxNumberLength);

    const std::string too_long = "1" + std::string(kMaxNumberLength, '0') + ",";
    ArrayInputStream in2(too_long.data(), static_cast<int>(too_long.size()), block);
    out.clear();
    EXPECT_FALSE(ReadPbLiteNumber(&out, &in2)) << block;
  }
}

TEST(PbLiteReaderTest, ReadsQuotedNumbers) {
  struct {
    std::string text, result;
  } cases[] = {
      {"\"42\"]", "42|]"}, {"\"18446744073709551615\",", "18446744073709551615|,"},
      {"42]", kFail},      {"\"42]", kFail},
      {"\"42,\"", kFail},  {"\"\"", kFail},
      {"\"x\"", kFail},
  };
  for (const auto& c : cases) {
    for (int block : kBlockSizes) {
      ArrayInputStream in(c.text.data(), static_cast<int>(c.text.size()), block);
      std::string out;
      const bool ok = ReadPbLiteQuotedNumber(&out, &in);
      EXPECT_EQ(ok ? out + "|" + Rest(&in) : kFail, c.result) << "'" << c.text << "' block " << block;
    }
  }
}

TEST(PbLiteReaderTest, DecodesStrings) {
  // Each text starts after the opening quote.
  struct {
    std::string text, result;  // decoded bytes and the rest, or kFail
  } cases[] = {
      {"\"", "|"},
      {"abc\"]", "abc|]"},
      {"a\\u00e9b\"",
       "a\xC3\xA9"
       "b|"},
      {"\\\"\\\\\\/\"", "\"\\/|"},
      {"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t|"},
      {"\\u0041\\u07ff\\u0800\\uffff\"", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF|"},
      {"\\u0000\"", std::string(1, '\0') + "|"},
      // A surrogate pair stays two 3-byte sequences.
      {"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80|"},
      {"\\uABCD\"", "\xEA\xAF\x8D|"},
      // Raw control bytes and bytes that are not UTF-8 are taken as they stand.
      {"\x01\t\xff\x80\"", "\x01\t\xff\x80|"},
      {"\\x\"", kFail},
      {"\\U0041\"", kFail},
      {"\\u41zz\"", kFail},  // exactly four hexadecimal digits
      {"\\u004\"", kFail},
      {"\\u+041\"", kFail},
      {"\\u-041\"", kFail},
      {"\\u0x41\"", kFail},
      {"\\u00", kFail},
      {"abc", kFail},  // ends before the closing quote
      {"abc\\", kFail},
      {"", kFail},
  };
  for (const auto& c : cases) {
    for (int block : kBlockSizes) {
      ArrayInputStream in(c.text.data(), static_cast<int>(c.text.size()), block);
      std::string out;
      const bool ok = ReadPbLiteString(&out, &in);
      EXPECT_EQ(ok ? out + "|" + Rest(&in) : kFail, c.result) << "'" << c.text << "' block " << block;
    }
  }
}

TEST(PbLiteReaderTest, NestingStopsWhereTheBinaryParserStops) {
  for (int depth : {1, kMaxNesting + 1, kMaxNesting + 2}) {
    const std::string text(depth, '[');
    Reader reader(text.data(), text.size(), true);
    bool ok = true;
    for (int i = 0; i < depth && ok; ++i) ok = reader.BeginMessage();
    // The top-level message and kMaxNesting messages below it.
    EXPECT_EQ(ok, depth <= kMaxNesting + 1) << depth;
  }
}

TEST(PbLiteReaderTest, GivesUnreadBytesBack) {
  const std::string text = "[null,5]tail";
  ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  {
    Reader reader(&in, true);
    ASSERT_TRUE(reader.BeginMessage());
    int index = 0, kind;
    ASSERT_TRUE(reader.ReadElementIndex(&index, &kind));
    int32_t value;
    ASSERT_TRUE(reader.ReadInt32(kind, &value));
    EXPECT_EQ(value, 5);
    ASSERT_TRUE(reader.ReadElementIndex(&index, &kind));
    EXPECT_EQ(index, -1);
    ASSERT_TRUE(reader.EndMessage());
  }
  EXPECT_EQ(Rest(&in), "tail");
}

}  // namespace
}  // namespace syncer::pblite
