// The PbLite methods that the plugin generates, on the test schemas of
// testdata/: what they write, what they read, and how they merge.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "pblite_lite.pb.h"
#include "pblite_types.pb.h"
#include "reflection_writer.h"
#include "testing/random_message.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::io::ArrayInputStream;
using google::protobuf::io::StringOutputStream;
using google::protobuf::util::MessageDifferencer;
using pblite_test::AllTypes;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The check inside only records a failure and still returns what was written, so the caller's
// comparison shows how far the text got.
std::string Serialized(const AllTypes& m) {
  std::string text;
  EXPECT_TRUE(m.SerializePartialToPbLiteString(&text));
  return text;
}

// An empty message prints as nothing at all; the marker keeps it visible in a failure report.
std::string Debug(const Message& m) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(m, &text);
  return text.empty() ? "<empty>" : text;
}

// "null," repeated: the gap before field n when nothing precedes it.
std::string Nulls(int n) {
  // Index 0 is a place too, although no field has that number, so field n follows n elements. "["
  // + Nulls(2) + "5]" is [null,null,5], with 5 at field 2.
  std::string s;
  for (int i = 0; i < n; ++i) s += "null,";
  return s;
}

// Each row fills a fresh message and gives the exact text expected for it. The length of the null
// run in front of a value is the number of its field, so the rows also pin the numbering of the
// test schema.
TEST(PbLiteMethodsTest, WritesFieldsAtTheirIndexes) {
  struct {
    const char* what;
    std::function<void(AllTypes*)> build;
    std::string text;
  } cases[] = {
      {"nothing", [](AllTypes*) {}, "[]"},
      {"fields 1 and 3", [](AllTypes* m) { m->set_f_int32(5), m->set_f_uint32(7); }, "[null,5,null,7]"},
      {"int64 and uint64 extremes",
       [](AllTypes* m) {
         // The two values sit at fields 2 and 4, and the null between them is the unset field 3.
         // Both are written as bare decimals with every digit, beyond what a double could hold
         // exactly.
         m->set_f_int64(std::numeric_limits<int64_t>::min());
         m->set_f_uint64(std::numeric_limits<uint64_t>::max());
       },
       "[null,null,-9223372036854775808,null,18446744073709551615]"},
      {"uint32 max", [](AllTypes* m) { m->set_f_uint32(4294967295u); }, "[null,null,null,4294967295]"},
      {"int32 negative", [](AllTypes* m) { m->set_f_int32(-12); }, "[null,-12]"},
      {"fixed64 quoted", [](AllTypes* m) { m->set_f_fixed64(18446744073709551615u); },
       "[" + Nulls(8) + "\"18446744073709551615\"]"},
      {"other integer types bare",
       [](AllTypes* m) {
         // Fields 5, 6, 7, 9 and 10. The single null in the expected text stands for field 8, the
         // fixed64, which is the one integer type written in quotes.
         m->set_f_sint32(-5), m->set_f_sint64(-6), m->set_f_fixed32(7), m->set_f_sfixed32(-9), m->set_f_sfixed64(-10);
       },
       "[" + Nulls(5) + "-5,-6,7,null,-9,-10]"},
      {"double 0.1", [](AllTypes* m) { m->set_f_double(0.1); }, "[" + Nulls(12) + "0.100000000000000005551]"},
      {"float 0.1", [](AllTypes* m) { m->set_f_float(0.1f); }, "[" + Nulls(11) + "0.100000001490116119385]"},
      {"double 1 and 1e21", [](AllTypes* m) { m->set_f_float(1), m->set_f_double(1e21); },
       "[" + Nulls(11) + "1,1e+21]"},
      {"NaN and infinity", [](AllTypes* m) { m->set_f_float(NAN), m->set_f_double(-kInf); },
       "[" + Nulls(11) + "null,null]"},
      {"bools", [](AllTypes* m) { m->set_f_bool(false); }, "[" + Nulls(13) + "0]"},
      {"string escapes", [](AllTypes* m) { m->set_f_string("\t\"\x01\xE2\x80\xA8\xC3\xA9"); },
       "[" + Nulls(14) + "\"\\t\\\"\\u0001\\u2028\xC3\xA9\"]"},
      {"bytes like strings", [](AllTypes* m) { m->set_f_bytes(std::string("a\0b", 3)); },
       "[" + Nulls(15) + "\"a\\u0000b\"]"},
      {"enums, declared or not",
       [](AllTypes* m) { m->set_f_color(pblite_test::DARK), m->set_f_kind(static_cast<AllTypes::Kind>(99)); },
       "[" + Nulls(16) + "-3,null,99]"},
      {"set but empty message", [](AllTypes* m) { m->mutable_f_nested(); }, "[" + Nulls(17) + "[]]"},
      {"nested message",
       [](AllTypes* m) { m->mutable_f_nested()->set_b(2), m->mutable_f_nested()->add_children()->set_on(true); },
       "[" + Nulls(17) + "[null,null,2,[[null,null,null,null,1]]]]"},
      {"repeated numbers", [](AllTypes* m) { m->add_r_int32(7), m->add_r_int32(8); }, "[" + Nulls(21) + "[7,8]]"},
      {"repeated fixed64 quoted", [](AllTypes* m) { m->add_r_fixed64(1), m->add_r_fixed64(2); },
       "[" + Nulls(28) + "[\"1\",\"2\"]]"},
      {"repeated float with NaN", [](AllTypes* m) { m->add_r_float(1), m->add_r_float(NAN), m->add_r_float(2); },
       "[" + Nulls(31) + "[1,null,2]]"},
      {"repeated strings and messages",
       [](AllTypes* m) {
         // The strings are field 34 and the messages field 37, so two nulls fill places 35 and 36.
         // An empty string is still an element of its array.
         m->add_r_string("a"), m->add_r_string("");
         m->add_r_nested()->set_a(1), m->add_r_nested()->set_a(2);
       },
       "[" + Nulls(34) + "[\"a\",\"\"],null,null,[[null,1],[null,2]]]"},
      {"packed like repeated", [](AllTypes* m) { m->add_p_bool(true), m->add_p_bool(false), m->add_p_double(-0.5); },
       "[" + Nulls(44) + "[-0.5],[1,0]]"},
      {"oneof", [](AllTypes* m) { m->set_choice_int(3), m->set_choice_string("s"); }, "[" + Nulls(61) + "\"s\"]"},
      {"keyword names", [](AllTypes* m) { m->set_operator_(1), m->add_delete_("d"); }, "[" + Nulls(70) + "1,[\"d\"]]"},
      // A set field is written even when it holds its default; an unset one
      // is not, whatever its default.
      {"defaults", [](AllTypes* m) { m->set_flag_default_true(true); }, "[" + Nulls(80) + "1]"},
      {"default text set", [](AllTypes* m) { m->set_text_default("x"); }, "[" + Nulls(81) + "\"x\"]"},
      {"omit_field is written", [](AllTypes* m) { m->set_hidden(4); }, "[" + Nulls(82) + "4]"},
      {"required", [](AllTypes* m) { m->set_needed(0); }, "[" + Nulls(90) + "0]"},
      {"group", [](AllTypes* m) { m->mutable_legacy()->set_value(-1); }, "[" + Nulls(95) + "[null,-1]]"},
      {"field 1202", [](AllTypes* m) { m->set_far(1); }, "[" + Nulls(1202) + "1]"},
  };
  // The checks do not abort, so one wrong row does not hide the others; `what` names the row in
  // the report.
  for (const auto& c : cases) {
    AllTypes m;
    c.build(&m);
    EXPECT_EQ(Serialized(m), c.text) << c.what;
  }

  // Fields 1 and 2 are absent from the value set here, yet their places must show as nulls in
  // front of field 3.
  pblite_test::Sparse sparse;
  sparse.set_third(7);
  std::string text;
  ASSERT_TRUE(sparse.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[null,null,null,7]");
  // `text` still holds the previous result, so this also shows that a successful write replaces
  // the string and does not append to it.
  ASSERT_TRUE(pblite_test::Empty().SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[]");
}

// A failed write is reported by the return value alone; the string is neither restored nor
// emptied. These cases pin exactly where the output stops for text that is not valid UTF-8.
TEST(PbLiteMethodsTest, FailedWritesKeepTheTextSoFar) {
  pblite_test::LiteMessage_Item item;
  // The byte 0xFF cannot occur in UTF-8, so the writer gives up at the first character of the
  // name.
  item.set_name("\xff");
  std::string text = "previous contents";
  EXPECT_FALSE(item.SerializePartialToPbLiteString(&text));
  // The old contents are gone, and the new text ends right after the opening quote.
  EXPECT_EQ(text, "[null,\"");

  // The reader takes any bytes; a lead byte read before an escaped quote
  // must not swallow the quote when written again.
  pblite_test::LiteMessage_Item read;
  // 0xC3 announces a two-byte sequence, but an escaped quote follows. The string must run on to
  // the last quote, which gives the three bytes C3, quote and closing bracket.
  ASSERT_TRUE(read.ParsePartialFromPbLiteString("[null,\"\xC3\\\"]\"]"));
  EXPECT_EQ(read.name(), "\xC3\"]");
  // Writing is stricter than reading: the quote is not a continuation byte, so the value that was
  // just read cannot be written.
  EXPECT_FALSE(read.SerializePartialToPbLiteString(&text));

  AllTypes m;
  m.set_f_int32(1);
  m.mutable_f_nested()->set_a(2);
  m.add_r_bytes("ok");
  // The first two bytes of a three-byte sequence. The field is of type bytes, but its contents
  // have to be valid UTF-8 all the same to be written.
  m.add_r_bytes("\xE2\x80");
  EXPECT_FALSE(m.SerializePartialToPbLiteString(&text));
  // Fifteen nulls cover fields 2 to 16, the nested message is field 17, and seventeen nulls cover
  // 18 to 34. Field 35 then stops after its first element and the opening quote of the second.
  EXPECT_EQ(text, "[null,1," + Nulls(15) + "[null,2]," + Nulls(17) + "[\"ok\",\"");
}

// The rows fix the edges of the accepted grammar. Blanks are refused, a trailing comma is allowed,
// text after the closing bracket is ignored, and null skips a field but is refused as an element
// of a repeated one. A value at index 0 or at an undeclared number fails the parse.
TEST(PbLiteMethodsTest, ReadsWhatTheTextFormAllows) {
  struct {
    std::string text;
    bool ok;
    // Also filled in for rows that must fail, because a failed parse keeps what it merged before
    // the error: "[null,5,null" returns false and leaves field 1 at 5.
    std::function<void(AllTypes*)> expected;  // the message after the parse
  } cases[] = {
      {"[]", true, [](AllTypes*) {}},
      {"[null]", true, [](AllTypes*) {}},
      {"[null,null]", true, [](AllTypes*) {}},
      {"[,,,]", true, [](AllTypes*) {}},
      {"[,5]", true, [](AllTypes* m) { m->set_f_int32(5); }},
      {"[null,5,]", true, [](AllTypes* m) { m->set_f_int32(5); }},
      {"[null,5]xyz", true, [](AllTypes* m) { m->set_f_int32(5); }},
      {"[nullnull5]", false, [](AllTypes*) {}},  // 5 lands at index 0
      {"[null,null,null,7]", true, [](AllTypes* m) { m->set_f_uint32(7); }},
      {"[null,null,5]", true, [](AllTypes* m) { m->set_f_int64(5); }},
      {"[null, 5]", false, [](AllTypes*) {}},
      {" []", false, [](AllTypes*) {}},
      {"[5]", false, [](AllTypes*) {}},
      {"[]", true, [](AllTypes*) {}},
      {"", false, [](AllTypes*) {}},
      {"[", false, [](AllTypes*) {}},
      {"[null,5", false, [](AllTypes*) {}},                             // a number needs a terminator
      {"[null,5,null", false, [](AllTypes* m) { m->set_f_int32(5); }},  // what was read stays
      {"{}", false, [](AllTypes*) {}},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1]", false,
       [](AllTypes*) {}},  // no field 19
      // Numbers.
      {"[null,01]", false, [](AllTypes*) {}},
      {"[null,+1]", false, [](AllTypes*) {}},
      {"[null,.5]", false, [](AllTypes*) {}},
      {"[null,NaN]", false, [](AllTypes*) {}},
      {"[null,Infinity]", false, [](AllTypes*) {}},
      {"[null,1.9]", true, [](AllTypes* m) { m->set_f_int32(1); }},
      {"[null,1e3]", true, [](AllTypes* m) { m->set_f_int32(1); }},
      {"[null,-0.5]", true, [](AllTypes* m) { m->set_f_int32(0); }},
      {"[null,2147483647]", true, [](AllTypes* m) { m->set_f_int32(2147483647); }},
      {"[null,-2147483648]", true, [](AllTypes* m) { m->set_f_int32(-2147483647 - 1); }},
      {"[null,2147483648]", false, [](AllTypes*) {}},
      {"[null,-2147483649]", false, [](AllTypes*) {}},
      {"[null,null,-9223372036854775808]", true,
       [](AllTypes* m) { m->set_f_int64(std::numeric_limits<int64_t>::min()); }},
      {"[null,null,9223372036854775808]", false, [](AllTypes*) {}},
      {"[null,null,null,4294967295]", true, [](AllTypes* m) { m->set_f_uint32(4294967295u); }},
      {"[null,null,null,4294967296]", false, [](AllTypes*) {}},
      {"[null,null,null,-1]", false, [](AllTypes*) {}},
      {"[null,null,null,-0]", true, [](AllTypes* m) { m->set_f_uint32(0); }},
      {"[null,null,null,null,18446744073709551615]", true,
       [](AllTypes* m) { m->set_f_uint64(std::numeric_limits<uint64_t>::max()); }},
      {"[null,null,null,null,18446744073709551616]", false, [](AllTypes*) {}},
      {"[null,null,null,null,99999999999999999999999]", false, [](AllTypes*) {}},
      {"[" + Nulls(8) + "\"18446744073709551615\"]", true,
       [](AllTypes* m) { m->set_f_fixed64(std::numeric_limits<uint64_t>::max()); }},
      {"[" + Nulls(8) + "42]", false, [](AllTypes*) {}},  // fixed64 must be quoted
      {"[" + Nulls(8) + "\"-1\"]", false, [](AllTypes*) {}},
      {"[null,\"5\"]", false, [](AllTypes*) {}},  // and nothing else may be
      {"[" + Nulls(11) + "Infinity,Infinity]", true, [](AllTypes* m) { m->set_f_float(kInf), m->set_f_double(kInf); }},
      {"[" + Nulls(11) + "-Infinity]", false, [](AllTypes*) {}},
      {"[" + Nulls(11) + "0.1,0.1]", true, [](AllTypes* m) { m->set_f_float(0.1f), m->set_f_double(0.1); }},
      // Beyond the type's range a float becomes infinite or zero, as strtod makes it.
      {"[" + Nulls(11) + "1e39,-1e309]", true, [](AllTypes* m) { m->set_f_float(kInf), m->set_f_double(-kInf); }},
      {"[" + Nulls(11) + "1e-46,-1e-400]", true, [](AllTypes* m) { m->set_f_float(0), m->set_f_double(-0.0); }},
      {"[" + Nulls(12) + "4.9e-324]", true, [](AllTypes* m) { m->set_f_double(4.9e-324); }},
      {"[" + Nulls(12) + "-2E+10]", true, [](AllTypes* m) { m->set_f_double(-2e10); }},
      // Booleans: exactly 1 or 0 through the entry points.
      {"[" + Nulls(13) + "1]", true, [](AllTypes* m) { m->set_f_bool(true); }},
      {"[" + Nulls(13) + "0]", true, [](AllTypes* m) { m->set_f_bool(false); }},
      {"[" + Nulls(13) + "true]", false, [](AllTypes*) {}},
      {"[" + Nulls(13) + "2]", false, [](AllTypes*) {}},
      {"[" + Nulls(13) + "1.0]", false, [](AllTypes*) {}},
      {"[" + Nulls(13) + "\"1\"]", false, [](AllTypes*) {}},
      // A keyword is not a number either, even with one glued to it.
      {"[null,true5]", false, [](AllTypes*) {}},
      {"[" + Nulls(17) + "false[]]", false, [](AllTypes*) {}},
      // Strings.
      {"[" + Nulls(14) + "\"a\\u0041\\/\"]", true, [](AllTypes* m) { m->set_f_string("aA/"); }},
      {"[" + Nulls(14) + "\"\\ud83d\\ude00\"]", true, [](AllTypes* m) { m->set_f_string("\xED\xA0\xBD\xED\xB8\x80"); }},
      {"[" + Nulls(14) + "\"\\u41zz\"]", false, [](AllTypes*) {}},
      {"[" + Nulls(14) + "\"a\\x\"]", false, [](AllTypes*) {}},
      {"[" + Nulls(14) + "5]", false, [](AllTypes*) {}},
      {"[" + Nulls(14) + "\"a\"\"b\"]", true, [](AllTypes* m) { m->set_f_string("b"); }},  // the later value
      {"[" + Nulls(15) + "\"\xff\x01\"]", true, [](AllTypes* m) { m->set_f_bytes("\xff\x01"); }},
      // Enums take any number.
      {"[" + Nulls(16) + "99]", true, [](AllTypes* m) { m->set_f_color(static_cast<pblite_test::Color>(99)); }},
      {"[" + Nulls(18) + "-5]", true, [](AllTypes* m) { m->set_f_kind(AllTypes::MINUS); }},
      // Messages.
      {"[" + Nulls(17) + "[]]", true, [](AllTypes* m) { m->mutable_f_nested(); }},
      {"[" + Nulls(17) + "[null,1]]", true, [](AllTypes* m) { m->mutable_f_nested()->set_a(1); }},
      {"[" + Nulls(17) + "[,,,[[]]]]", true, [](AllTypes* m) { m->mutable_f_nested()->add_children(); }},
      {"[" + Nulls(17) + "1]", false, [](AllTypes*) {}},
      {"[" + Nulls(17) + "\"[]\"]", false, [](AllTypes*) {}},
      {"[" + Nulls(17) + "[5]]", false, [](AllTypes* m) { m->mutable_f_nested(); }},
      // Repeated fields.
      {"[" + Nulls(21) + "[7,8]]", true, [](AllTypes* m) { m->add_r_int32(7), m->add_r_int32(8); }},
      {"[" + Nulls(21) + "[7,8,]]", true, [](AllTypes* m) { m->add_r_int32(7), m->add_r_int32(8); }},
      {"[" + Nulls(21) + "[7][8]]", true, [](AllTypes* m) { m->add_r_int32(7), m->add_r_int32(8); }},
      {"[" + Nulls(21) + "[]]", true, [](AllTypes*) {}},
      {"[" + Nulls(21) + "[null]]", false, [](AllTypes*) {}},
      {"[" + Nulls(21) + "[7,null]]", false, [](AllTypes* m) { m->add_r_int32(7); }},
      {"[" + Nulls(21) + "[,7]]", false, [](AllTypes*) {}},
      {"[" + Nulls(21) + "[\"7\"]]", false, [](AllTypes*) {}},
      {"[" + Nulls(21) + "[7 8]]", false, [](AllTypes*) {}},
      {"[" + Nulls(21) + "7]", false, [](AllTypes*) {}},
      {"[" + Nulls(21) + "[7,8]", false, [](AllTypes* m) { m->add_r_int32(7), m->add_r_int32(8); }},
      {"[" + Nulls(28) + "[\"1\",\"2\"]]", true, [](AllTypes* m) { m->add_r_fixed64(1), m->add_r_fixed64(2); }},
      {"[" + Nulls(28) + "[1]]", false, [](AllTypes*) {}},
      {"[" + Nulls(31) + "[1,null,2]]", false, [](AllTypes* m) { m->add_r_float(1); }},
      {"[" + Nulls(31) + "[Infinity]]", true, [](AllTypes* m) { m->add_r_float(kInf); }},
      {"[" + Nulls(33) + "[1,0]]", true, [](AllTypes* m) { m->add_r_bool(true), m->add_r_bool(false); }},
      {"[" + Nulls(33) + "[true]]", false, [](AllTypes*) {}},
      {"[" + Nulls(34) + "[\"a\",\"\"]]", true, [](AllTypes* m) { m->add_r_string("a"), m->add_r_string(""); }},
      {"[" + Nulls(34) + "[1]]", false, [](AllTypes*) {}},
      {"[" + Nulls(36) + "[7,-3,12]]", true,
       [](AllTypes* m) {
         // The array is [7,-3,12]: BLUE is 7, DARK is -3, and 12 is no declared colour but is kept
         // as a number, in its place among the others.
         m->add_r_color(pblite_test::BLUE), m->add_r_color(pblite_test::DARK);
         m->add_r_color(static_cast<pblite_test::Color>(12));
       }},
      {"[" + Nulls(37) + "[[null,1],[]]]", true, [](AllTypes* m) { m->add_r_nested()->set_a(1), m->add_r_nested(); }},
      {"[" + Nulls(37) + "[null]]", false, [](AllTypes*) {}},
      {"[" + Nulls(37) + "[[]1]]", false, [](AllTypes* m) { m->add_r_nested(); }},
      {"[" + Nulls(37) + "[]]", true, [](AllTypes*) {}},
      {"[" + Nulls(41) + "[1,2]]", true, [](AllTypes* m) { m->add_p_int32(1), m->add_p_int32(2); }},
      // Oneofs and keyword names.
      {"[" + Nulls(60) + "1,\"s\"]", true, [](AllTypes* m) { m->set_choice_string("s"); }},
      {"[" + Nulls(70) + "1,[\"d\"]]", true, [](AllTypes* m) { m->set_operator_(1), m->add_delete_("d"); }},
      {"[" + Nulls(1202) + "3]", true, [](AllTypes* m) { m->set_far(3); }},
      {"[" + Nulls(1203) + "3]", false, [](AllTypes*) {}},
  };
  for (const auto& c : cases) {
    // New messages for each row; since parsing merges, a reused one would carry values over from
    // the row before.
    AllTypes parsed, expected;
    EXPECT_EQ(parsed.ParsePartialFromPbLiteString(c.text), c.ok) << c.text;
    c.expected(&expected);
    // Equality covers presence as well as values. For "[null,-0.5]" the number is cut to 0 and the
    // field must be set to 0; a message with the field unset would not match.
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, expected)) << c.text << "\nparsed:\n"
                                                              << Debug(parsed) << "expected:\n"
                                                              << Debug(expected);
  }
}

// Parsing into a message that already has contents: a singular value is replaced, a repeated field
// grows at its end, a submessage is merged field by field, and null changes nothing.
TEST(PbLiteMethodsTest, NullLeavesAndValuesMerge) {
  AllTypes m;
  m.set_f_int32(3);
  m.add_r_int32(1);
  m.add_r_int32(2);
  m.mutable_f_nested()->set_b(2);
  m.set_f_string("kept");
  ASSERT_TRUE(m.ParsePartialFromPbLiteString("[null,5]"));
  // The fourteen nulls cover places 0 to 13; the next one falls on field 14, the string, which
  // must keep its text. Field 17 then gets only `a`, so the `b` set earlier has to survive.
  ASSERT_TRUE(m.ParsePartialFromPbLiteString("[" + Nulls(14) + "null,null,null,[null,1]]"));
  // Appends to the two elements already present, so the expected list is 1, 2, 7 and not 7 alone.
  ASSERT_TRUE(m.ParsePartialFromPbLiteString("[" + Nulls(21) + "[7]]"));
  AllTypes expected;
  expected.set_f_int32(5);
  expected.add_r_int32(1);
  expected.add_r_int32(2);
  expected.add_r_int32(7);
  expected.mutable_f_nested()->set_a(1);
  expected.mutable_f_nested()->set_b(2);
  expected.set_f_string("kept");
  EXPECT_TRUE(MessageDifferencer::Equals(m, expected)) << Debug(m);
}

TEST(PbLiteMethodsTest, ParseRefusesNegativeSizes) {
  AllTypes m;
  // The text is exactly eight characters long and the size ends with the closing bracket. The
  // array form takes no terminating NUL into account.
  EXPECT_TRUE(m.ParsePartialFromPbLiteArray("[null,5]", 8));
  EXPECT_EQ(m.f_int32(), 5);
  // The size test in the generated method returns before a reader is built, so the pointer is not
  // used.
  EXPECT_FALSE(m.ParsePartialFromPbLiteArray("[null,6]", -1));
  EXPECT_FALSE(m.ParsePartialFromPbLiteArray("[null,6]", 7));  // ends before the "]"
}

// Two messages stand back to back in one stream, and each call must consume exactly its own.
// Callers can therefore read a sequence of messages without any framing.
TEST(PbLiteMethodsTest, StreamsLeaveWhatFollowsTheMessage) {
  const std::string text = "[null,5][null,6]";
  // With no block size the stream hands out all sixteen bytes as a single buffer. The first parse
  // thus sees the second message too and must give those bytes back.
  ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  AllTypes first, second;
  ASSERT_TRUE(first.MergePartialFromPbLiteStream(true, &in));
  // Starts at offset 8, the second opening bracket; it would fail if the first call had kept the
  // rest of the buffer.
  ASSERT_TRUE(second.MergePartialFromPbLiteStream(true, &in));
  EXPECT_EQ(first.f_int32(), 5);
  EXPECT_EQ(second.f_int32(), 6);
}

// The stream methods take the form of booleans as an argument, while the string methods fix it to
// 1 and 0. The choice is made once and must reach nested messages and repeated fields, hence the
// three places set here.
TEST(PbLiteMethodsTest, BooleanWordsHoldForTheWholeText) {
  AllTypes m;
  m.set_f_bool(true);
  m.mutable_f_nested()->set_on(false);
  m.add_r_bool(true);
  std::string text;
  {
    // The inner block ends the stream's life before the text is looked at.
    StringOutputStream out(&text);
    ASSERT_TRUE(m.SerializePartialToPbLiteStream(false, &out));
  }
  // `true` is field 13, three nulls cover 14 to 16, the nested message is field 17 with its
  // boolean at place 4, and fifteen nulls cover 18 to 32 ahead of the repeated field 33.
  EXPECT_EQ(text, "[" + Nulls(13) + "true,null,null,null,[null,null,null,null,false]," + Nulls(15) + "[true]]");

  AllTypes words;
  ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  // The reader has to be told the same form that the writer used; nothing in the text announces
  // it.
  ASSERT_TRUE(words.MergePartialFromPbLiteStream(false, &in));
  EXPECT_TRUE(MessageDifferencer::Equals(words, m)) << Debug(words);

  // Numbers are no booleans in this form, and words none in the other.
  const std::string numeric = "[" + Nulls(13) + "1]";
  ArrayInputStream numeric_in(numeric.data(), static_cast<int>(numeric.size()));
  EXPECT_FALSE(AllTypes().MergePartialFromPbLiteStream(false, &numeric_in));
  // The string form expects 1 and 0, so it stops at the first `true`.
  EXPECT_FALSE(AllTypes().ParsePartialFromPbLiteString(text));
}

// The binary parser serves as the yardstick instead of a number written into the test. The depths
// lie on both sides of protobuf's default recursion limit of 100, so an error of one level in
// either direction would show.
TEST(PbLiteMethodsTest, NestingIsLimitedLikeTheBinaryParser) {
  for (int depth : {99, 100, 101, 102}) {
    pblite_test::Recursive top;
    pblite_test::Recursive* m = &top;
    // Each step descends one level, so `depth` counts the messages below `top` and leaves `top`
    // itself out.
    for (int i = 0; i < depth; ++i) m = m->mutable_child();
    m->set_value(1);
    std::string binary, text;
    ASSERT_TRUE(top.SerializePartialToString(&binary));
    // Writing must succeed at each of these depths, including those that the parser then refuses.
    ASSERT_TRUE(top.SerializePartialToPbLiteString(&text));
    pblite_test::Recursive from_binary, from_text;
    // Compares two verdicts, not a fixed answer: the test passes where both parsers accept and
    // where both refuse.
    EXPECT_EQ(from_text.ParsePartialFromPbLiteString(text), from_binary.ParsePartialFromString(binary))
        << depth << " nested messages";
  }
  // Far past the limit the parse fails without exhausting the stack.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_FALSE(pblite_test::Recursive().ParsePartialFromPbLiteString(deep));
}

// Checks the generated code in three ways on the same message: its text against that of
// ReflectionWrite, the parse of that text against the original, and the parse of the text cut into
// small buffers.
TEST(PbLiteMethodsTest, RandomMessagesMatchTheOracleAndRoundTrip) {
  // The fixed seed gives the same sequence of random numbers in each run, so a failure can be
  // repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 3000; ++i) {
    AllTypes m;
    // The checks below put conditions on what is filled in: strings and bytes must be valid UTF-8,
    // or the write fails, and there must be no NaN, which is written as null and would come back
    // as an unset field.
    syncer::testing::FillRandomly(&m, &random);
    std::string text, oracle;
    ASSERT_TRUE(m.SerializePartialToPbLiteString(&text)) << Debug(m);
    ASSERT_TRUE(pblite_test::ReflectionWrite(m, &oracle));
    // The texts must agree byte for byte, so the order of fields, the count of nulls and the
    // digits of numbers are all compared.
    ASSERT_EQ(text, oracle) << Debug(m);

    AllTypes back;
    // A failed ASSERT ends the whole test, so only the first bad message is reported, with its
    // text.
    ASSERT_TRUE(back.ParsePartialFromPbLiteString(text)) << text;
    ASSERT_TRUE(MessageDifferencer::Equals(back, m)) << text << "\n" << Debug(back) << Debug(m);

    // The text cut into buffers of every small size reads the same.
    for (int block : {1, 2, 5, 64}) {
      // A fresh message for each block size; parsing twice into the same one would double its
      // repeated fields.
      AllTypes chunked;
      // With blocks of one byte each number, keyword and escape is split between buffers, so the
      // reader has to put tokens together across them.
      ArrayInputStream in(text.data(), static_cast<int>(text.size()), block);
      // `true` matches the text, which came from the string method and so has its booleans as 1
      // and 0.
      ASSERT_TRUE(chunked.MergePartialFromPbLiteStream(true, &in)) << block << " " << text;
      ASSERT_TRUE(MessageDifferencer::Equals(chunked, m)) << block;
    }
  }
}

// Lite messages have no reflection, so neither MessageDifferencer nor ReflectionWrite can be used
// on them. The text is compared with a literal, and the parsed message through its binary form.
TEST(PbLiteMethodsTest, LiteMessagesRoundTrip) {
  pblite_test::LiteMessage m;
  m.set_number(-7);
  m.set_text("t\xE2\x80\xA9");
  // A number the enum does not declare; it must pass through the text in both directions, as the
  // check of mode() at the end confirms.
  m.set_mode(static_cast<pblite_test::Mode>(42));
  m.add_items()->set_name("a");
  m.add_items()->set_mode(pblite_test::ON);
  // Setting the submessage without any field is enough for presence, so it appears as [] and not
  // as null.
  m.mutable_item();
  // A full-runtime message inside a lite one. The shared bodies are plain functions found by
  // argument type, so the runtimes can mix in one text.
  m.mutable_full()->mutable_child()->set_value(3);
  m.add_modes(pblite_test::ON);
  m.add_modes(pblite_test::OFF);
  m.set_flag(true);
  // Doubles are written with up to 21 significant digits, here 1.00000000000000002506e-300. That
  // is more than the 17 needed to read the same double back.
  m.set_ratio(-1e-300);
  m.set_stamp(1);
  // The length is given because the value starts with a NUL byte, at which a plain literal would
  // end.
  m.set_data(std::string("\0\x7f", 2));
  std::string text;
  ASSERT_TRUE(m.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text,
            "[null,-7,\"t\\u2029\",42,[[null,\"a\"],[null,null,1]],[],[null,[null,null,3]],[1,0],1,"
            "-1.00000000000000002506e-300,\"1\",\"\\u0000\x7f\"]");
  pblite_test::LiteMessage back;
  ASSERT_TRUE(back.ParsePartialFromPbLiteString(text));
  // Both sides come from the same class in the same process, so equal fields give equal bytes.
  EXPECT_EQ(back.SerializePartialAsString(), m.SerializePartialAsString());
  EXPECT_EQ(back.mode(), 42);

  // A container without fields of its own writes and reads the empty array.
  pblite_test::LiteContainer container;
  ASSERT_TRUE(container.SerializePartialToPbLiteString(&text));
  EXPECT_EQ(text, "[]");
  // A null is accepted even where no field exists; the next line shows that a value at an
  // undeclared index is not.
  EXPECT_TRUE(container.ParsePartialFromPbLiteString("[null]"));
  EXPECT_FALSE(container.ParsePartialFromPbLiteString("[null,1]"));
}

// The lite runtime keeps data it does not recognise and writes it out again. The test shows that
// this happens, and that DiscardUnknownFields() removes it at every lite level but leaves
// full-runtime messages alone.
TEST(PbLiteMethodsTest, LiteBinaryParsesDropUnknownFieldsOnDiscard) {
  pblite_test::LiteMessage source;
  source.set_number(5);
  source.set_text("x");
  const std::string bytes = source.SerializeAsString();

  // A container parsed from another message's bytes serialises to nothing.
  pblite_test::LiteContainer container;
  // The container declares no fields, so both fields of the source end up among its unknown ones
  // and the parse still succeeds.
  ASSERT_TRUE(container.ParseFromString(bytes));
  EXPECT_FALSE(container.SerializeAsString().empty());  // what the runtime keeps
  container.DiscardUnknownFields();
  EXPECT_EQ(container.SerializeAsString(), "");

  // An undeclared enum number read from binary does not come back.
  pblite_test::LiteMessage with_unknown_enums;
  // The same undeclared number goes into a singular field, a message in a list, a singular
  // submessage and a repeated enum, so each path of the generated discard code has something to
  // remove.
  with_unknown_enums.set_mode(static_cast<pblite_test::Mode>(9));
  with_unknown_enums.add_items()->set_mode(static_cast<pblite_test::Mode>(9));
  with_unknown_enums.mutable_item()->set_mode(static_cast<pblite_test::Mode>(9));
  with_unknown_enums.add_modes(static_cast<pblite_test::Mode>(9));
  with_unknown_enums.add_modes(pblite_test::ON);
  // A full-runtime message inside keeps its unknown fields.
  pblite_test::Sparse other;
  // Only field 3 is set, and the type of full() does not declare that number. Its bytes therefore
  // become an unknown field there.
  other.set_third(7);
  ASSERT_TRUE(with_unknown_enums.mutable_full()->ParseFromString(other.SerializeAsString()));
  pblite_test::LiteMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(with_unknown_enums.SerializeAsString()));
  // Reading from binary moves the undeclared number out of the field and into the unknown ones,
  // whereas the text form keeps it in the field.
  EXPECT_FALSE(parsed.has_mode());
  parsed.DiscardUnknownFields();
  pblite_test::LiteMessage expected;
  // Discarding removes the enum values but not the messages that held them: one empty element
  // stays in the list, the submessage stays present, and the repeated enum keeps just ON.
  expected.add_items();
  expected.mutable_item();
  expected.add_modes(pblite_test::ON);
  ASSERT_TRUE(expected.mutable_full()->ParseFromString(other.SerializeAsString()));
  // The binary form would include unknown fields left over at any level, so equal bytes show that
  // none remain except those also given to `expected`.
  EXPECT_EQ(parsed.SerializeAsString(), expected.SerializeAsString());
  // Field 3 from the other message is still there, because the generated code skips fields whose
  // type comes from a full-runtime file.
  EXPECT_EQ(parsed.full().GetReflection()->GetUnknownFields(parsed.full()).field_count(), 1);
}

}  // namespace
