// The messages between the page and the engine: the op tables of the two
// envelopes, what makes a message complete, how unknown numbers and undeclared
// enum values are read, and the exact bytes of the forms the page relies on.
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "bridge.pb.h"
#include "syncer.pb.h"

namespace {

namespace bridge = proto::bridge;
using namespace std::string_literals;
using google::protobuf::MessageLite;

// Many cases below fail a checked parse on purpose; the runtime would log
// each of them.
class QuietRuntime : public ::testing::Environment {
 public:
  // The silencer suppresses the runtime's log for as long as it exists, so its lifetime has to
  // span all the tests: it is created here, before the first one, and destroyed in TearDown.
  void SetUp() override { silencer_ = std::make_unique<google::protobuf::LogSilencer>(); }
  void TearDown() override { silencer_.reset(); }

 private:
  // A pointer rather than a plain member, because the environment object is built during static
  // initialisation, while the silencing should only start in SetUp and end in TearDown.
  std::unique_ptr<google::protobuf::LogSilencer> silencer_;
};
// The registration has to happen before the tests are run, and initialising a namespace-scope
// constant does that without a main function here. The pointer itself is not read again;
// googletest takes ownership of the environment and deletes it.
const auto* const kQuietRuntime = ::testing::AddGlobalTestEnvironment(new QuietRuntime);

// Wire-format pieces, written out by hand so that the expectations do not
// depend on the serialiser under test.
std::string Varint(uint64_t value) {
  // Seven bits go out at a time, lowest first, with the top bit set on every byte but the last.
  // For 300 (0x12C) the loop writes AC and leaves 2, so the result is AC 02. Zero skips the loop
  // and still gives one byte, 00.
  std::string out;
  while (value >= 0x80) {
    // The cast keeps only the low eight bits, so the higher bits of `value` need no masking; they
    // are still there for the shift that follows.
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
// The shift binds tighter than the `|`, so the field number sits above the three bits of the wire
// type. Field 13 with type 2 gives 106, the single byte 6A; field 95 with type 2 gives 762, which
// takes two bytes, FA 05.
std::string Key(int field, int wire_type) { return Varint(static_cast<uint64_t>(field) << 3 | wire_type); }
// A varint field; a negative int32 is sign-extended, as the wire format has it.
std::string V(int field, int64_t value) { return Key(field, 0) + Varint(static_cast<uint64_t>(value)); }
// The length counts the bytes of the content, not those of its key. An empty string still gives a
// key and a zero length, which is how the cases below make a field present but empty.
std::string S(int field, const std::string& bytes) { return Key(field, 2) + Varint(bytes.size()) + bytes; }
// The wire format stores fixed-width numbers with the lowest byte first. Copying the memory of the
// float gives that order on a little-endian machine: 1.5 becomes 00 00 C0 3F.
std::string F(int field, float value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  return Key(field, 5) + std::string(bytes, 4);
}
// As F, but eight bytes wide under wire type 1, for double fields; the two must not be swapped,
// since a field read under another wire type counts as unknown.
std::string D(int field, double value) {
  char bytes[8];
  std::memcpy(bytes, &value, 8);
  return Key(field, 1) + std::string(bytes, 8);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not turn negative, which would
  // make the shifted value a negative index into the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Serialized(const MessageLite& message) {
  std::string bytes;
  // The partial form writes a message even when required fields are missing. Many helpers and
  // cases here build such messages on purpose, and the checked form would refuse them.
  EXPECT_TRUE(message.SerializePartialToString(&bytes));
  return bytes;
}

// A FromJs with this op, request id 1 and `payload` in the field of the op's
// number; a ToJs likewise without the request id.
std::string FromJsWire(int op, const std::string& payload) { return V(1, op) + V(2, 1) + S(op, payload); }
// The op doubles as the field number of the payload, so ToJsWire(76, x) is 08 4C followed by x in
// field 76. Passing a number that is no op gives bytes whose checked parse fails for want of an
// op.
std::string ToJsWire(int op, const std::string& payload) { return V(1, op) + S(op, payload); }

// Both ends are included, so Range(53, 57) holds five numbers. A `first` above `last` gives the
// empty set.
std::set<int> Range(int first, int last) {
  std::set<int> out;
  for (int n = first; n <= last; ++n) out.insert(n);
  return out;
}
// Numbers that occur in more than one of the sets are kept once, so an overlap between the listed
// ranges would show up only in the size checks of the tests.
std::set<int> Union(std::initializer_list<std::set<int>> sets) {
  std::set<int> out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}
// `a` is taken by value, so the caller's set stays as it was. Numbers of `b` that are not in `a`
// are ignored, which is why the tests subtract in both directions to find a difference on either
// side.
std::set<int> Minus(std::set<int> a, const std::set<int>& b) {
  for (int n : b) a.erase(n);
  return a;
}

// The op numbers of the protocol.
const std::set<int> kFromJsOps = Minus(Range(10, 150), {37,  46,  103, 105, 108, 109, 110, 112, 113, 115, 116,
                                                        118, 126, 130, 131, 132, 133, 134, 135, 138, 139});
// Ops that carry no payload field. They are a subset of kFromJsOps: 50 of the 120, which leaves
// the 70 payload fields that the tests count. An op that gains a payload has to leave this set.
const std::set<int> kFromJsBareOps =
    Union({{10, 11, 12, 15, 16, 17, 20, 29, 30, 32, 36, 38, 40, 41, 43, 44, 45, 52, 60, 62, 64},
           Range(66, 74),
           {76},
           Range(78, 83),
           {85, 98, 107, 114, 117, 119, 120},
           Range(122, 125),
           {147, 148}});
// The ranges add up to 69 + 2 + 15 + 3 + 11 + 6 + 2 = 108 numbers, the size that the enum test
// expects.
const std::set<int> kToJsOps =
    Union({Range(10, 78), {81, 82}, Range(85, 99), {126, 127, 128}, Range(130, 140), Range(142, 147), {151, 152}});
// The 39 ToJs ops without a payload; the other 69 of the 108 each have a field at their own
// number.
const std::set<int> kToJsBareOps = Union({{11, 19, 20, 22, 23, 27, 31, 33, 34, 45, 48},
                                          Range(53, 57),
                                          {60, 61, 63, 64, 66, 67, 68, 78, 81, 82, 86, 91, 93, 97, 98},
                                          {126, 128, 130, 131, 142, 143, 144, 146}});
// An answer has no op of its own: the field that is present tells which request it answers. Each
// of these numbers is also a FromJs op that carries a payload.
const std::set<int> kAnswerFields = {63, 86, 94, 95, 96, 99, 102, 121, 128};

// The field numbers at which `prefix` followed by a length-delimited field is
// read as a message: a body that cannot parse (a cut-off varint) fails the
// whole parse there, while an unknown field is skipped unread.
std::set<int> MessageFieldNumbers(const MessageLite& type, const std::string& prefix) {
  // New() makes an empty message of the same concrete type as `type`, so one function can probe
  // any of the envelopes through the base class.
  std::set<int> out;
  std::unique_ptr<MessageLite> message(type.New());
  // The upper bound lies well above the highest op number, 152, so a payload field at a number
  // that is no op would be found too.
  for (int field = 1; field <= 300; ++field) {
    // The content is the single byte 80, which announces a further varint byte that never comes.
    // The same message object serves every round because each parse clears it first, whether or
    // not the one before failed.
    if (!message->ParsePartialFromString(prefix + S(field, "\x80"))) out.insert(field);
  }
  return out;
}

TEST(BridgeOpsTest, EnumsHoldExactlyTheOpNumbers) {
  std::set<int> from_js, to_js;
  // The probe starts below zero and runs past the highest op, so stray values on either side of
  // the expected numbers would also be caught.
  for (int n = -2; n <= 300; ++n) {
    if (bridge::FromJs_Op_IsValid(n)) from_js.insert(n);
    if (bridge::ToJs_Op_IsValid(n)) to_js.insert(n);
  }
  EXPECT_EQ(from_js, kFromJsOps);
  EXPECT_EQ(to_js, kToJsOps);
  // The sizes are stated apart from the sets so that a slip in the set arithmetic above cannot go
  // unnoticed: 10 to 150 is 141 numbers, and taking out the 21 listed gaps leaves 120.
  EXPECT_EQ(from_js.size(), 120u);
  EXPECT_EQ(to_js.size(), 108u);
  // The first value is the default of op.
  EXPECT_EQ(bridge::FromJs().op(), 10);
  EXPECT_EQ(bridge::ToJs().op(), 10);
  // MIN is the smallest declared value, whereas the default is the one declared first. Both are 10
  // here, but reordering the enum would change only the default.
  EXPECT_EQ(bridge::FromJs::Op_MIN, 10);
  EXPECT_EQ(bridge::ToJs::Op_MIN, 10);
  EXPECT_EQ(bridge::FromJs::SIGN_OUT, 62);
  EXPECT_EQ(bridge::FromJs::PASTE, 120);
}

TEST(BridgeOpsTest, EveryPayloadSitsAtItsOpAndBareOpsHaveNone) {
  // The two subtractions together pin the layout: the first shows that no payload field lies
  // outside the ops, the second that the ops without a field are exactly the bare ones. A new
  // payload op therefore needs its enum value, its field and the sets above changed together.
  const std::set<int> from_js = MessageFieldNumbers(bridge::FromJs::default_instance(), V(1, 10) + V(2, 0));
  EXPECT_EQ(from_js.size(), 70u);
  EXPECT_EQ(Minus(from_js, kFromJsOps), std::set<int>()) << "payload fields that are not ops";
  EXPECT_EQ(Minus(kFromJsOps, from_js), kFromJsBareOps);

  const std::set<int> to_js = MessageFieldNumbers(bridge::ToJs::default_instance(), V(1, 10));
  EXPECT_EQ(to_js.size(), 69u);
  EXPECT_EQ(Minus(to_js, kToJsOps), std::set<int>()) << "payload fields that are not ops";
  EXPECT_EQ(Minus(kToJsOps, to_js), kToJsBareOps);

  // The prefix is empty because an answer has no op or request id to put in front. The numbers are
  // compared as a whole set, so a tenth answer field would fail here.
  EXPECT_EQ(MessageFieldNumbers(bridge::FromJsResponse::default_instance(), ""), kAnswerFields);
}

TEST(BridgeOpsTest, SharedAndEngineTypedPayloads) {
  // Two ops share one payload class in each of these pairs.
  static_assert(std::is_same_v<decltype(bridge::FromJs().spreadsheet_remap_id()),
                               decltype(bridge::FromJs().spreadsheet_remap_id_27())>);
  // The comparison happens at compile time and the accessors are never run, so giving one of the
  // two fields a class of its own breaks the build rather than a test.
  static_assert(std::is_same_v<decltype(bridge::FromJs().hybrid_window_open()),
                               decltype(bridge::FromJs().hybrid_window_open_92())>);
  // The payloads that are the engine's own records.
  static_assert(std::is_same_v<decltype(bridge::FromJs().load_data()), const syncer::LoadData_Request&>);
  // The engine's record is embedded directly, not copied into a bridge class of the same shape.
  // That is what allows such a record to be lent to an envelope and taken back, as a test below
  // does with the load answer.
  static_assert(std::is_same_v<decltype(bridge::FromJs().call_handler()), const syncer::CallHandler_Request&>);
  static_assert(std::is_same_v<decltype(bridge::FromJsResponse().load_data()), const syncer::LoadData_Response&>);
  static_assert(std::is_same_v<decltype(bridge::FromJsResponse().call_handler()), const syncer::CallHandler_Response&>);
  static_assert(
      std::is_same_v<decltype(bridge::ToJs().receive_transient_sections()), const syncer::TransientSections&>);

  const std::string remap = S(1, "old") + S(2, "new");
  for (int op : {26, 27}) {
    bridge::FromJs message;
    ASSERT_TRUE(message.ParseFromString(FromJsWire(op, remap))) << op;
    // The reference can bind to either branch without a copy only because both accessors return
    // the same type, which the assertions above establish.
    const auto& payload = op == 26 ? message.spreadsheet_remap_id() : message.spreadsheet_remap_id_27();
    EXPECT_EQ(payload.new_id(), "new") << op;
  }
}

TEST(BridgeEnvelopeTest, ParsingFromJs) {
  // `op` and `request_id` are looked at only in the cases that parse; in the others they are
  // fillers. An op outside the enum counts as an unknown field, so 37 alone leaves the required op
  // missing, while 37 after 13 leaves 13 in place. Two occurrences of one payload are merged, so
  // the halves of op 13 make a complete message together.
  struct {
    const char* what;
    std::string wire;
    bool parses;
    int op, request_id;
  } cases[] = {
      {"sign-out signal", "\x08\x3e\x10\x03", true, 62, 3},
      {"no request id", "\x08\x3e", false, 0, 0},
      {"no op", "\x10\x03", false, 0, 0},
      {"op not in the enum", V(1, 37) + V(2, 1), false, 0, 0},
      {"undeclared op keeps the earlier one", V(1, 13) + V(1, 37) + V(2, 1), true, 13, 1},
      {"last op wins", V(1, 42) + V(1, 13) + V(2, 1), true, 13, 1},
      {"payload left out", V(1, 42) + V(2, 1), true, 42, 1},
      {"payload of another op beside", FromJsWire(13, V(1, 1) + V(2, 0)) + S(42, S(1, "u")), true, 13, 1},
      {"payload split in two", FromJsWire(13, V(1, 1)) + S(13, V(2, 0)), true, 13, 1},
      {"incomplete payload", FromJsWire(13, V(1, 1)), false, 0, 0},
      {"negative request id", V(1, 10) + V(2, -1), true, 10, -1},
      {"unknown field", V(1, 62) + V(2, 3) + V(37, 5) + S(500, "x"), true, 62, 3},
      {"op with another wire type", S(1, "\x3e") + V(2, 3), false, 0, 0},
      {"end-group tag", "\x08\x3e\x10\x03\x0c", false, 0, 0},
      {"cut off in a varint", "\x08\x3e\x10", false, 0, 0},
      {"length past the end", V(1, 13) + V(2, 1) + "\x6a\x05\x08\x01", false, 0, 0},
      {"varint of eleven bytes", "\x08\x3e\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false, 0, 0},
  };
  for (const auto& c : cases) {
    bridge::FromJs message;
    // The parse is the checked one: it fails for malformed bytes and for missing required fields
    // alike. The size is passed on its own, so the bytes need no terminator.
    EXPECT_EQ(message.ParseFromArray(c.wire.data(), static_cast<int>(c.wire.size())), c.parses) << c.what;
    // After a failed parse the message may hold whatever was read before the error, so its fields
    // are not examined.
    if (!c.parses) continue;
    EXPECT_EQ(message.op(), c.op) << c.what;
    EXPECT_EQ(message.request_id(), c.request_id) << c.what;
  }
}

TEST(BridgeEnvelopeTest, ParsingToJsAndAnswers) {
  // `push` is reused on purpose: each parse clears it first. Were the op 11 of the first parse to
  // survive, the parse of the empty string below would find an op and succeed.
  bridge::ToJs push;
  EXPECT_TRUE(push.ParseFromString("\x08\x0b"));
  EXPECT_EQ(push.op(), 11);
  EXPECT_FALSE(push.ParseFromString(V(1, 79))) << "79 is not a ToJs op";
  EXPECT_FALSE(push.ParseFromString("")) << "op is required";

  bridge::FromJsResponse answer;
  EXPECT_TRUE(answer.ParseFromString("")) << "an answer without payload is valid";
  // The answer envelope requires nothing, but a payload that is present must be complete. An empty
  // field 94 therefore fails, although leaving the field out altogether succeeds.
  EXPECT_FALSE(answer.ParseFromString(S(94, ""))) << "run_modal_dialog without its value";
  EXPECT_TRUE(answer.ParseFromString(S(94, V(1, 2))));
  EXPECT_EQ(answer.run_modal_dialog().value(), 2);
}

TEST(BridgeEnvelopeTest, AbsentPayloadReadsAsDefaults) {
  bridge::FromJs message;
  ASSERT_TRUE(message.ParseFromString(V(1, 42) + V(2, 1)));
  EXPECT_FALSE(message.has_open_link());
  // Comparing addresses shows that reading an absent payload allocates nothing and hands out the
  // shared default instance. The caller can read through it without a check, but has to ask
  // has_open_link() to tell an absent payload from an empty one.
  EXPECT_EQ(&message.open_link(), &bridge::FromJs_OpenLink::default_instance());
  EXPECT_FALSE(message.open_link().has_url());
  EXPECT_EQ(message.open_link().url(), "");
}

TEST(BridgeEnvelopeTest, LentAnswerPayloadIsHandedBack) {
  syncer::LoadData_Response response;
  response.mutable_objects()->add_threads()->set_id("t1");
  const std::string body = Serialized(response);
  std::string written;
  {
    // The inner scope ends the life of the answer before `response` is read again, so the last
    // expectation also shows that destroying the answer left the lent record intact.
    bridge::FromJsResponse answer;
    // The answer now regards `response` as its own and would delete it when destroyed. The object
    // lives on the stack, so it must be released before the scope ends, on every path.
    answer.set_allocated_load_data(&response);
    EXPECT_TRUE(answer.has_load_data());
    written = Serialized(answer);
    // Release returns the same pointer without a copy and clears the field, so the answer no
    // longer refers to the record when it is destroyed.
    EXPECT_EQ(answer.release_load_data(), &response);
    EXPECT_FALSE(answer.has_load_data());
  }
  EXPECT_EQ(written, S(63, body));
  EXPECT_EQ(response.objects().threads(0).id(), "t1");
}

// `Fill` receives the new message by reference and sets what the case needs. The message type has
// to be named at the call, while the type of the lambda is deduced. Required fields may be left
// unset, since Serialized does not check them.
template <class M, class Fill>
std::string Built(Fill fill) {
  M message;
  fill(message);
  return Serialized(message);
}

// What the page relies on, byte for byte.
TEST(BridgeEncodingTest, Bytes) {
  // The length is given because the second byte is a zero, at which the constructor without a
  // length would stop.
  const std::string raw("\xff\x00\xfe\x80", 4);
  // Where an expected literal holds a zero byte, the `s` suffix keeps the whole of it; a plain
  // literal would be cut at that byte. The expectations with escapes are spelt out in full, the
  // others are composed from the wire helpers above.
  struct {
    const char* what;
    std::string built, expected;
  } cases[] = {
      {"sign-out", Built<bridge::FromJs>([](auto& m) {
         m.set_op(bridge::FromJs::SIGN_OUT);
         m.set_request_id(3);
       }),
       "\x08\x3e\x10\x03"s},
      {"request id -1 in ten bytes", Built<bridge::FromJs>([](auto& m) {
         m.set_op(bridge::FromJs::OP_10);
         // A negative int32 is widened to 64 bits before it is written, so -1 takes nine bytes FF
         // and a final 01 after its key, not the five bytes that 32 bits would need.
         m.set_request_id(-1);
       }),
       "\x08\x0a\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"answer without payload", Serialized(bridge::FromJsResponse()), ""s},
      {"export answer", Built<bridge::FromJsResponse>([](auto& m) { m.mutable_export_to_file()->set_success(true); }),
       "\xfa\x05\x02\x08\x01"s},
      {"bare push", Built<bridge::ToJs>([](auto& m) { m.set_op(bridge::ToJs::OP_11); }), "\x08\x0b"s},
      {"empty network update", Built<bridge::ToJs>([](auto& m) {
         m.set_op(bridge::ToJs::UPDATE_FROM_NETWORK);
         // Calling the mutable accessor is enough to make the payload present, even though nothing
         // is set in it. It is written as key B2 04 and length 00; without the call only the op
         // would go out.
         m.mutable_update_from_network();
       }),
       "\x08\x46\xb2\x04\x00"s},
      {"shortcut without modifier", Built<bridge::ToJs_InvokeKeyboardShortcut>([](auto& m) {
         m.set_key("k");
         // Setting the field to zero still marks it as set, so it is written as 10 00. A reader
         // that requires the modifiers accepts this form but not one with the field left out.
         m.set_modifiers(bridge::ToJs_InvokeKeyboardShortcut::NONE);
       }),
       S(1, "k") + V(2, 0)},
      {"shift and ctrl", Built<bridge::ToJs_InvokeKeyboardShortcut>([](auto& m) {
         m.set_key("k");
         // The modifiers are bits joined into one number: SHIFT and CTRL together give 9, written
         // as the single byte 09 after its key.
         m.set_modifiers(bridge::ToJs_InvokeKeyboardShortcut::SHIFT | bridge::ToJs_InvokeKeyboardShortcut::CTRL);
       }),
       S(1, "k") + V(2, 9)},
      {"chat mole without message", Built<bridge::ToJs_OpenChatMole>([](auto& m) { m.set_thread_id("t"); }), S(1, "t")},
      {"chat mole with empty message id", Built<bridge::ToJs_OpenChatMole>([](auto& m) {
         m.set_thread_id("t");
         // An empty string that was set differs on the wire from one that was not: it adds 12 00,
         // where the case before this one ends after the thread id.
         m.set_message_id("");
       }),
       S(1, "t") + S(2, "")},
      {"float", Built<bridge::ToJs_SetEnvironment>([](auto& m) { m.set_value_8(1.5f); }), "\x45\x00\x00\xc0\x3f"s},
      {"repeated text", Built<bridge::ToJs_SetEnvironment>([](auto& m) {
         // Each element of a repeated string gets its own key, 5A, in the order of adding; there
         // is no count and no list wrapper.
         m.add_texts_11("a");
         m.add_texts_11("b");
       }),
       "\x5a\x01\x61\x5a\x01\x62"s},
      {"record view configuration", Built<bridge::ToJs_LoadKestraneRecordView_Configuration>([](auto& m) {
         m.set_flag_1(true);
         // Fields are written in the order of their numbers, not of the calls: 8 is set before 6
         // here, yet 32 01 78 precedes 40 01 in the expected bytes.
         m.set_flag_8(true);
         m.add_texts_6("x");
       }),
       "\x08\x01\x32\x01\x78\x40\x01"s},
      {"negative int32", Built<bridge::ToJs_SpreadsheetMoveCell>([](auto& m) { m.set_number_2(-1); }),
       "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"s},
      {"negative int32 again",
       Built<bridge::FromJs_UpdateRecordSubscriptionNavigationHistory>([](auto& m) { m.set_value_1(-1); }), V(1, -1)},
      {"buttons", Built<bridge::FromJs_RunModalDialog>([](auto& m) {
         for (const char* b : {"Yes", "No", "Cancel"}) m.add_buttons(b);
       }),
       S(3, "Yes") + S(3, "No") + S(3, "Cancel")},
      {"only the column", Built<bridge::CellReference>([](auto& m) { m.mutable_column()->set_id("c"); }),
       "\x2a\x03\x0a\x01\x63"s},
      {"empty cell reference", Serialized(bridge::CellReference()), ""s},
      {"empty record view", Serialized(bridge::ToJs_LoadKestraneRecordView()), ""s},
      {"default-true flag left out", Built<bridge::FromJs_SpreadsheetInsertText>([](auto& m) {
         m.set_text("a");
         // This false is written because it was set. flag_3, whose default is true, is not touched
         // and so not written, and the reader fills in the true itself.
         m.set_flag_2(false);
       }),
       S(1, "a") + V(2, 0)},
      {"repeated enum unpacked", Built<bridge::FromJs_MiniAppTypesDidChange>([](auto& m) {
         // The values are 1 and 4, and each is written under its own key as 08 01 08 04. The
         // reading side takes the packed form as well, which a test below covers.
         m.add_types(proto::threads::MiniAppMode::SPREADSHEET);
         m.add_types(proto::threads::MiniAppMode::ELEMENT);
         m.set_type(proto::threads::MiniAppMode::NONE);
       }),
       V(1, 1) + V(1, 4) + V(2, 0)},
      {"raw bytes", Built<bridge::ToJs_ImageSectionPickUploaded>([&](auto& m) {
         m.set_text_1("i");
         m.set_data_3(raw);
       }),
       S(1, "i") + S(3, raw)},
  };
  // Both sides are turned into hex so that a failure prints readable byte pairs instead of raw
  // control characters.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.built), Hex(c.expected)) << c.what;
}

TEST(BridgeEncodingTest, RawBytesSurviveARoundTrip) {
  std::string every_byte;
  // The counter is an int because an eight-bit one could never reach 256 and would loop forever.
  // The 256 bytes include zero and sequences that are not valid UTF-8, so a field treated as text
  // or as a terminated string would not come back whole.
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  bridge::ToJs_VideoSectionPickUploaded sent;
  sent.set_text_1("v");
  sent.set_data_3(every_byte);
  bridge::ToJs_VideoSectionPickUploaded read;
  ASSERT_TRUE(read.ParseFromString(Serialized(sent)));
  EXPECT_EQ(read.data_3(), every_byte);
}

// Defaults that are not the type's zero.
TEST(BridgeDefaultsTest, ReadsOfAbsentFields) {
  // Reading an unset field gives its declared default. Code that tests only the value of flag_3
  // therefore sees true for a message in which the page said nothing about it.
  EXPECT_TRUE(bridge::FromJs_SpreadsheetInsertText().flag_3());
  EXPECT_TRUE(bridge::FromJs_AnnotationOpenUpdateTabContinuation().flag_18());
  EXPECT_EQ(bridge::ToJs_AutocompleteDidSelectResult().type(), proto::autocomplete::INCLUDE_SELF);
  EXPECT_EQ(bridge::ToJs_AutocompleteDidSelectResult().type(), 1);
  EXPECT_EQ(bridge::FromJs_ExportToFile().file_type(), bridge::PDF);
  EXPECT_EQ(bridge::ToJs_SetEnvironment().color_theme(), proto::users::UserPreferences::LIGHT);

  bridge::ToJs_AutocompleteDidSelectResult result;
  // `type` has a default to read, but a default does not satisfy a required field. The message
  // becomes complete only once both `type` and `text_2` have been set explicitly.
  EXPECT_FALSE(result.IsInitialized());
  result.set_type(proto::autocomplete::USER);
  EXPECT_FALSE(result.IsInitialized());
  result.set_text_2("u");
  EXPECT_TRUE(result.IsInitialized());
}

TEST(BridgeNamesTest, TypeNamesAreTheDottedFullNames) {
  struct {
    // A reference is enough, because default instances live as long as the program. Nested classes
    // join their names with underscores in C++ but with dots in the full name, and the cases go
    // down to two levels of nesting.
    const MessageLite& message;
    const char* name;
  } cases[] = {
      {bridge::FromJs::default_instance(), "proto.bridge.FromJs"},
      {bridge::ToJs::default_instance(), "proto.bridge.ToJs"},
      {bridge::FromJsResponse::default_instance(), "proto.bridge.FromJsResponse"},
      {bridge::FromJsResponse_ExportToFile::default_instance(), "proto.bridge.FromJsResponse.ExportToFile"},
      {bridge::ToJs_OpenChatMole::default_instance(), "proto.bridge.ToJs.OpenChatMole"},
      {bridge::FromJs_HybridWindowOpen_Anchor::default_instance(), "proto.bridge.FromJs.HybridWindowOpen.Anchor"},
      {bridge::ToJs_AutocompleteDidSelectResult_ExtraAutocompleteInfo::default_instance(),
       "proto.bridge.ToJs.AutocompleteDidSelectResult.ExtraAutocompleteInfo"},
      {bridge::CellReference::default_instance(), "proto.bridge.CellReference"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.GetTypeName(), c.name);
}

// The unchecked parse lets a case give only the field it is about. A failed parse is reported with
// its bytes, but the function still returns the message as far as it was read.
template <class M>
M Parsed(const std::string& wire) {
  M message;
  EXPECT_TRUE(message.ParsePartialFromString(wire)) << Hex(wire);
  return message;
}

// A value that its enum does not declare leaves the field unset; each line
// has a declared value beside it, so that the reading itself is shown to work.
TEST(BridgeEnumTest, UndeclaredValuesLeaveTheFieldUnset) {
  // The two numbers sit on either side of a boundary of the enum: 14 is the first value past the
  // declared ones that is tried, 13 is still accepted. Declaring a new value makes such a line
  // fail, and it then has to move on with the enum.
  EXPECT_FALSE(Parsed<bridge::CellReference>(V(3, 14)).has_section_type());
  EXPECT_TRUE(Parsed<bridge::CellReference>(V(3, 13)).has_section_type());
  EXPECT_FALSE(Parsed<bridge::CellReference>(V(9, 4)).has_result_type());
  EXPECT_TRUE(Parsed<bridge::CellReference>(V(9, 3)).has_result_type());
  EXPECT_FALSE(Parsed<bridge::CellReference>(V(10, 10)).has_format_type());
  EXPECT_TRUE(Parsed<bridge::CellReference>(V(10, 9)).has_format_type());
  // Here the refused number is the smaller one: 15 is a gap in the styles and 16 is declared
  // again, so a plain range check against the largest value would not do. The arrow direction
  // below has such a gap at 1.
  EXPECT_FALSE(Parsed<bridge::FromJs_FocusedSectionOrStyleDidChange>(V(2, 15)).has_style());
  EXPECT_TRUE(Parsed<bridge::FromJs_FocusedSectionOrStyleDidChange>(V(2, 16)).has_style());
  EXPECT_FALSE(Parsed<bridge::FromJs_AnnotationOpenUpdateTabContinuation>(V(19, 2)).has_activity_class());
  EXPECT_TRUE(Parsed<bridge::FromJs_AnnotationOpenUpdateTabContinuation>(V(19, 1)).has_activity_class());
  EXPECT_FALSE(Parsed<bridge::FromJs_TriggerHapticFeedback>(V(1, 3)).has_type());
  EXPECT_TRUE(Parsed<bridge::FromJs_TriggerHapticFeedback>(V(1, 2)).has_type());
  EXPECT_FALSE(Parsed<bridge::FromJs_HybridWindowOpen>(V(5, 1)).has_arrow_direction());
  EXPECT_TRUE(Parsed<bridge::FromJs_HybridWindowOpen>(V(5, 2)).has_arrow_direction());

  const auto export_4 = Parsed<bridge::FromJs_ExportToFile>(V(3, 4));
  // The unset field reads as PDF, so a request for an unknown kind looks like one for PDF unless
  // has_file_type() is asked first.
  EXPECT_FALSE(export_4.has_file_type());
  EXPECT_EQ(export_4.file_type(), bridge::PDF);
  EXPECT_EQ(Parsed<bridge::FromJs_ExportToFile>(V(3, 3)).file_type(), bridge::TYPE_3);
  EXPECT_EQ(Parsed<bridge::FromJs_ExportToFile>(V(3, 6)).file_type(), bridge::CSV);
  // The ToJs form of the export keeps its kind in field 2, whose key is 10, while the FromJs form
  // above has it in field 3. The enum, and so the gap at 4, is the same.
  EXPECT_FALSE(Parsed<bridge::ToJs_ExportToFile>("\x10\x04").has_file_type());
  EXPECT_EQ(Parsed<bridge::ToJs_ExportToFile>("\x10\x03").file_type(), bridge::TYPE_3);

  EXPECT_FALSE(Parsed<bridge::ToJs_SetColorTheme>("\x08\x07").has_color_theme());
  EXPECT_EQ(Parsed<bridge::ToJs_SetColorTheme>("\x08\x01").color_theme(), proto::users::UserPreferences::DARK);
  EXPECT_FALSE(Parsed<bridge::ToJs_SetEnvironment>(V(12, 6)).has_color_theme());
  EXPECT_TRUE(Parsed<bridge::ToJs_SetEnvironment>(V(12, 5)).has_color_theme());
  // The same style numbers as in the FromJs message above: 0F is the undeclared 15, and 26 is 38,
  // which is declared.
  EXPECT_FALSE(Parsed<bridge::ToJs_FocusedSectionSetStyle>("\x08\x0f").has_style());
  EXPECT_EQ(Parsed<bridge::ToJs_FocusedSectionSetStyle>("\x08\x26").style(), 38);
  EXPECT_FALSE(Parsed<bridge::ToJs_TriggerFormatInspectorAction>("\x08\x02").has_action());
  EXPECT_EQ(Parsed<bridge::ToJs_TriggerFormatInspectorAction>("\x08\x01").action(),
            bridge::ToJs_TriggerFormatInspectorAction::ACTION_1);
  EXPECT_FALSE(Parsed<bridge::ToJs_FocusedSectionSetTextAlignment>("\x08\x07").has_text_alignment());
  EXPECT_TRUE(Parsed<bridge::ToJs_FocusedSectionSetTextAlignment>("\x08\x06").has_text_alignment());

  const auto result_3 = Parsed<bridge::ToJs_AutocompleteDidSelectResult>(V(1, 3));
  EXPECT_FALSE(result_3.has_type());
  // An undeclared kind reads as 1, the default, just as if the field had been absent. The declared
  // kinds are sparse, with 34 and 0x4000000 among them, so nearness to a declared number says
  // nothing about validity.
  EXPECT_EQ(result_3.type(), 1);
  EXPECT_EQ(Parsed<bridge::ToJs_AutocompleteDidSelectResult>(V(1, 34)).type(), 34);
  EXPECT_EQ(Parsed<bridge::ToJs_AutocompleteDidSelectResult>(V(1, 0x4000000)).type(), 0x4000000);
  EXPECT_FALSE(Parsed<bridge::ToJs_LoadRecordNotificationView>(V(6, 3)).has_creation_reason());
  EXPECT_EQ(Parsed<bridge::ToJs_LoadRecordNotificationView>(V(6, 2)).creation_reason(), proto::kestrane::SHARED);
}

TEST(BridgeEnumTest, RepeatedEnumTakesBothFormsAndDropsUndeclaredValues) {
  // Packed, the three values share one key and length, 0A 03 00 02 04; unpacked, each has its own
  // key, 08 00 08 02 08 04. In both forms the undeclared 2 is dropped without disturbing its
  // neighbours, so 0 and 4 move up to indices 0 and 1.
  const std::string packed = S(1, Varint(0) + Varint(2) + Varint(4));
  const std::string unpacked = V(1, 0) + V(1, 2) + V(1, 4);
  for (const std::string& types : {packed, unpacked}) {
    const auto message = Parsed<bridge::FromJs_MiniAppTypesDidChange>(types + V(2, 1));
    // An assertion that stops the test, because the lines after it index the list and must not run
    // when it is shorter.
    ASSERT_EQ(message.types_size(), 2) << Hex(types);
    EXPECT_EQ(message.types(0), proto::threads::MiniAppMode::NONE);
    EXPECT_EQ(message.types(1), proto::threads::MiniAppMode::ELEMENT);
    EXPECT_TRUE(message.IsInitialized());
  }
}

// A section whose layout holds a layer entry without its required id: the
// engine's records that can carry one are incomplete with it inside.
syncer::Section IncompleteSection() {
  syncer::Section section;
  section.set_id("s1");
  // The chain creates each level on the way down, so the entry exists but its id was never set.
  // The section's own id is set above, which puts the gap deep inside and shows that the
  // completeness check descends.
  section.mutable_content()->mutable_layout_grid()->add_layers()->add_sections();
  return section;
}
// The section is wrapped once more and written without the check. The result parses as a payload
// but is never complete, wherever a case embeds it.
std::string IncompletePayload() {
  syncer::Payload payload;
  *payload.add_sections() = IncompleteSection();
  return Serialized(payload);
}
std::string IncompleteDocumentData() {
  syncer::DocumentData data;
  *data.add_sections() = IncompleteSection();
  return Serialized(data);
}
// Field 4 of the transient sections carries document data, so the missing id ends up one message
// deeper still.
std::string IncompleteTransientSections() { return S(4, IncompleteDocumentData()); }

// A row or column of a cell. Without the flag, field 3 is absent and the axis is incomplete, which
// in turn makes the cell that holds it incomplete.
std::string Axis(bool with_flag = true) { return S(1, "r") + S(2, "1") + (with_flag ? V(3, 1) : ""); }
// The defaults give a complete cell, and a case changes one argument to break or extend one thing.
// Cell(14) loses its section type to an undeclared number and so lacks a required field, while
// `rest` appends optional fields at the end. Fields 6 to 8 are empty but present, which is enough
// for required ones.
std::string Cell(int section_type = 0, int result_type = 0, const std::string& row = Axis(),
                 const std::string& rest = "") {
  return S(1, "c") + S(2, "A1") + V(3, section_type) + S(4, row) + S(5, Axis()) + S(6, "") + S(7, "") + S(8, "") +
         V(9, result_type) + rest;
}
const std::string kAnnotation = V(1, 1) + V(2, 5);
// The last field has to stay F(15, 7): one case cuts off the final five bytes, a one-byte key and
// a four-byte float, to remove exactly that field.
const std::string kTabContinuation = V(1, 1) + S(2, "t") + F(3, 1) + F(4, 2) + F(5, 3) + F(6, 4) + V(7, 0) + V(8, 0) +
                                     V(9, 0) + V(11, 1) + V(12, 1) + F(13, 5) + F(14, 6) + F(15, 7);
// Field 3 is left out because the schema does not declare it; a case adds it to show that an
// undeclared field does no harm to completeness. These strings must stay above the case table,
// which copies them while it is being initialised.
const std::string kImagePick = S(1, "s") + S(2, "x") + D(4, 1) + D(5, 2) + D(6, 3) + D(7, 4);

// The message that a case is wrapped in for its second check. With kNone the bytes are checked on
// their own only, either because no single field is named or because the wire is already a whole
// envelope.
enum Envelope { kNone, kFromJs, kToJs, kAnswer };

struct PayloadCase {
  const char* what;
  // A default instance that serves only as a prototype: the test calls New() on it and leaves the
  // instance itself unchanged.
  const MessageLite& type;
  Envelope envelope;
  int field;  // where the envelope carries it
  std::string wire;
  // The expected outcome of the completeness check, of the checked parse and of the parse inside
  // the envelope, which all have to agree.
  bool complete;
};

// Each wire must be well formed, because the test first parses it without the check; cases of
// broken bytes belong to the envelope tests. An undeclared value makes a message incomplete only
// where its field is required: Cell(14) fails, while a cell with the undeclared format 10 is
// complete.
const PayloadCase kPayloadCases[] = {
    // Shared messages.
    {"empty cell", bridge::CellReference::default_instance(), kNone, 0, "", false},
    {"cell", bridge::CellReference::default_instance(), kNone, 0, Cell(), true},
    {"row without its flag", bridge::CellReference::default_instance(), kNone, 0, Cell(0, 0, Axis(false)), false},
    {"undeclared section type", bridge::CellReference::default_instance(), kNone, 0, Cell(14), false},
    {"undeclared result type", bridge::CellReference::default_instance(), kNone, 0, Cell(0, 4), false},
    {"undeclared optional format", bridge::CellReference::default_instance(), kNone, 0, Cell(0, 0, Axis(), V(10, 10)),
     true},
    {"empty clipboard", bridge::Clipboard::default_instance(), kNone, 0, "", true},
    {"clipboard with an unknown field", bridge::Clipboard::default_instance(), kNone, 0, S(1, "a") + S(4, "b"), true},
    {"empty export record", bridge::ExportDocumentData::default_instance(), kNone, 0, "", true},
    {"annotation state without value", bridge::AnnotationState::default_instance(), kNone, 0, V(1, 1), false},

    // Spreadsheets and mini apps.
    {"focus with its two fields", bridge::FromJs_SpreadsheetFocusDidChange::default_instance(), kFromJs, 18,
     V(4, 1) + S(5, "x"), true},
    {"focus with a cell without row", bridge::FromJs_SpreadsheetFocusDidChange::default_instance(), kFromJs, 18,
     V(4, 1) + S(5, "x") +
         S(1, S(1, "c") + S(2, "A1") + V(3, 0) + S(5, Axis()) + S(6, "") + S(7, "") + S(8, "") + V(9, 0)),
     false},
    {"focus with a cell and commands", bridge::FromJs_SpreadsheetFocusDidChange::default_instance(), kFromJs, 18,
     S(1, Cell()) + S(3, S(1, "bold")) + V(4, 0) + S(5, ""), true},
    {"cell editor without cell", bridge::FromJs_SpreadsheetCellEditorStart::default_instance(), kFromJs, 19, S(2, "x"),
     false},
    {"cell editor", bridge::FromJs_SpreadsheetCellEditorStart::default_instance(), kFromJs, 19,
     S(1, Cell()) + S(2, "x"), true},
    {"scroll without second float", bridge::FromJs_SpreadsheetScrollToCell::default_instance(), kFromJs, 21, F(3, 1),
     false},
    {"insert text", bridge::FromJs_SpreadsheetInsertText::default_instance(), kFromJs, 22, S(1, "a") + V(2, 0), true},
    {"insert text without flag_2", bridge::FromJs_SpreadsheetInsertText::default_instance(), kFromJs, 22,
     S(1, "a") + V(3, 0), false},
    {"range without end", bridge::FromJs_SpreadsheetHighlightFormula::default_instance(), kFromJs, 24,
     S(1, V(1, 0) + V(2, 3)) + S(2, V(1, 0)), false},
    {"clipboard menu without text", bridge::FromJs_SpreadsheetShowClipboardMenu::default_instance(), kFromJs, 25,
     F(2, 0) + F(3, 0) + F(4, 1) + F(5, 1), false},
    {"remap in 27 without new id", bridge::FromJs_SpreadsheetRemapId::default_instance(), kFromJs, 27, S(1, "a"),
     false},
    {"mini app section without flag", bridge::FromJs_MiniAppModeDidStart::default_instance(), kFromJs, 31,
     V(1, 1) + V(2, 0) + S(3, S(1, "s") + S(2, "x")), false},
    {"mini app types", bridge::FromJs_MiniAppTypesDidChange::default_instance(), kFromJs, 33,
     S(1, Varint(0) + Varint(2) + Varint(4)) + V(2, 5), true},
    {"mini app type undeclared", bridge::FromJs_MiniAppTypesDidChange::default_instance(), kFromJs, 33, V(2, 3), false},

    // Editing, sections and input.
    {"focused section with only its annotation state",
     bridge::FromJs_FocusedSectionOrStyleDidChange::default_instance(), kFromJs, 55, S(4, kAnnotation), true},
    {"focused section without annotation state", bridge::FromJs_FocusedSectionOrStyleDidChange::default_instance(),
     kFromJs, 55, S(1, "s") + V(2, 1), false},
    {"focused section with undeclared style", bridge::FromJs_FocusedSectionOrStyleDidChange::default_instance(),
     kFromJs, 55, V(2, 15) + S(4, kAnnotation), true},
    {"editing menu command without title", bridge::FromJs_EditingMenuUpdate::default_instance(), kFromJs, 56,
     S(1, S(1, "cut")) + S(2, kAnnotation), false},
    {"clipboard data with empty clipboard", bridge::FromJs_SetClipboardData::default_instance(), kFromJs, 57, S(1, ""),
     true},
    {"clipboard data without clipboard", bridge::FromJs_SetClipboardData::default_instance(), kFromJs, 57, "", false},
    {"section update with an incomplete document", bridge::FromJs_UpdateSections::default_instance(), kFromJs, 59,
     S(1, "a") + S(2, "b") + S(3, IncompleteDocumentData()), false},
    {"section update", bridge::FromJs_UpdateSections::default_instance(), kFromJs, 59, S(1, "a") + S(2, "b") + S(3, ""),
     true},
    {"image pick with a field 3", bridge::FromJs_ImageSectionPick::default_instance(), kFromJs, 49,
     kImagePick + S(3, "z"), true},
    {"image pick without value_7", bridge::FromJs_ImageSectionPick::default_instance(), kFromJs, 49,
     S(1, "s") + S(2, "x") + D(4, 1) + D(5, 2) + D(6, 3), false},
    {"undo state without can_redo", bridge::FromJs_LocalHistoryStateChange::default_instance(), kFromJs, 13, V(1, 1),
     false},
    {"rich compose without message", bridge::FromJs_UpdateRichComposeMessage::default_instance(), kFromJs, 111, "",
     false},
    {"composition without flag", bridge::FromJs_ImeAddComposition::default_instance(), kFromJs, 75,
     S(1, "k") + V(2, 0) + V(3, 1), false},

    // Annotations, autocomplete and view state.
    {"tab continuation", bridge::FromJs_AnnotationOpenUpdateTabContinuation::default_instance(), kFromJs, 51,
     kTabContinuation, true},
    {"tab continuation with undeclared class", bridge::FromJs_AnnotationOpenUpdateTabContinuation::default_instance(),
     kFromJs, 51, kTabContinuation + V(19, 2), true},
    {"tab continuation without value_15", bridge::FromJs_AnnotationOpenUpdateTabContinuation::default_instance(),
     kFromJs, 51, kTabContinuation.substr(0, kTabContinuation.size() - 5), false},
    {"haptic type undeclared", bridge::FromJs_TriggerHapticFeedback::default_instance(), kFromJs, 35, V(1, 3), true},
    {"autocomplete with empty results", bridge::FromJs_AutocompleteShowResults::default_instance(), kFromJs, 28,
     S(1, "q") + S(2, ""), true},
    {"autocomplete without results", bridge::FromJs_AutocompleteShowResults::default_instance(), kFromJs, 28, S(1, "q"),
     false},
    {"empty full screen", bridge::FromJs_SetFullscreen::default_instance(), kFromJs, 140, "", true},
    {"empty reader mode", bridge::FromJs_SetReaderMode::default_instance(), kFromJs, 53, "", false},
    {"view state without flag_4", bridge::FromJs_ViewStateChange::default_instance(), kFromJs, 127, V(2, 0) + V(3, 0),
     false},

    // Windows, navigation, files and dialogs.
    {"link without url", bridge::FromJs_OpenLink::default_instance(), kFromJs, 42, "", false},
    {"export of undeclared kind", bridge::FromJs_ExportToFile::default_instance(), kFromJs, 95, V(3, 4), true},
    {"hybrid window without id", bridge::FromJs_HybridWindowOpen::default_instance(), kFromJs, 90, V(2, 1), false},
    {"hybrid window in 92 with only its id", bridge::FromJs_HybridWindowOpen::default_instance(), kFromJs, 92, V(1, 7),
     true},
    {"foreground with fields 3 and 4", bridge::FromJs_SetForegroundObject::default_instance(), kFromJs, 88,
     S(1, "t") + S(3, "x") + V(4, 1) + V(5, 1), true},
    {"empty lightbox", bridge::FromJs_OpenLightbox::default_instance(), kFromJs, 102, "", true},

    // Presence, records and Nubits.
    {"transient sections with only a packet", bridge::FromJs_SendTransientSections::default_instance(), kFromJs, 58,
     S(2, "p"), false},
    {"transient sections with only text_1", bridge::FromJs_SendTransientSections::default_instance(), kFromJs, 58,
     S(1, ""), true},
    {"transient sections that are incomplete", bridge::FromJs_SendTransientSections::default_instance(), kFromJs, 58,
     S(1, "") + S(3, IncompleteTransientSections()), false},
    {"empty presence", bridge::FromJs_SendPresence::default_instance(), kFromJs, 89, "", true},
    {"nubits without commands", bridge::FromJs_NubitsCommandsChanged::default_instance(), kFromJs, 150, S(1, "n"),
     true},
    {"nubits without text", bridge::FromJs_NubitsCommandsChanged::default_instance(), kFromJs, 150, S(2, S(1, "c")),
     false},
    // A command has no required field, at any depth of its children.
    {"nubits with nested commands", bridge::FromJs_NubitsCommandsChanged::default_instance(), kFromJs, 150,
     S(1, "n") + S(2, S(4, S(4, "") + S(5, "d"))), true},
    {"navigation config without text_1", bridge::FromJs_UpdateRecordSubscriptionNavigationConfig::default_instance(),
     kFromJs, 143, S(2, "x"), false},

    // Engine updates and host requests.
    {"network update without changes", bridge::ToJs_UpdateFromNetwork::default_instance(), kToJs, 70, "", true},
    {"network update with incomplete changes", bridge::ToJs_UpdateFromNetwork::default_instance(), kToJs, 70,
     S(1, S(7, IncompletePayload())), false},
    {"handler update with incomplete changes", bridge::ToJs_UpdateFromHandler::default_instance(), kToJs, 71,
     S(1, S(7, IncompletePayload())), false},
    {"empty unsaved changes", bridge::ToJs_UpdateUnsavedChanges::default_instance(), kToJs, 87, "", true},
    {"shortcut without modifiers", bridge::ToJs_InvokeKeyboardShortcut::default_instance(), kToJs, 74, S(1, "k"),
     false},
    {"shortcut with no modifier", bridge::ToJs_InvokeKeyboardShortcut::default_instance(), kToJs, 74,
     S(1, "k") + V(2, 0), true},
    {"chat mole without thread", bridge::ToJs_OpenChatMole::default_instance(), kToJs, 30, S(2, "m"), false},
    {"rich compose without message", bridge::ToJs_LoadRichCompose::default_instance(), kToJs, 96, V(2, 1), false},
    {"incomplete transient sections", bridge::ToJs::default_instance(), kNone, 0,
     V(1, 75) + S(75, IncompleteTransientSections()), false},

    // Environment, windows and files.
    {"environment", bridge::ToJs_SetEnvironment::default_instance(), kToJs, 10, S(1, "") + S(2, "") + S(3, ""), true},
    {"environment without text_3", bridge::ToJs_SetEnvironment::default_instance(), kToJs, 10, S(1, "") + S(2, ""),
     false},
    {"environment with incomplete options", bridge::ToJs_SetEnvironment::default_instance(), kToJs, 10,
     S(1, S(3, S(2, IncompletePayload()))) + S(2, "") + S(3, ""), false},
    {"colour theme undeclared", bridge::ToJs_SetColorTheme::default_instance(), kToJs, 73, "\x08\x07", false},
    {"colour theme", bridge::ToJs_SetColorTheme::default_instance(), kToJs, 73, "\x08\x01", true},
    {"keyboard with only field 2", bridge::ToJs_SetIosKeyboard::default_instance(), kToJs, 134, S(2, ""), true},
    {"keyboard with only field 1", bridge::ToJs_SetIosKeyboard::default_instance(), kToJs, 134, S(1, ""), false},
    {"empty print", bridge::ToJs_PrintDocument::default_instance(), kToJs, 94, "", true},
    {"paste without clipboard", bridge::ToJs_PasteClipboardData::default_instance(), kToJs, 90, "", false},
    {"dismiss without flag_3", bridge::ToJs_HybridWindowImplicitDismiss::default_instance(), kToJs, 72,
     V(1, 1) + V(2, 0), false},

    // Spreadsheets, sections and editing.
    {"scroll without cell", bridge::ToJs_SpreadsheetScrollToCell::default_instance(), kToJs, 12, S(2, "") + V(3, 0),
     true},
    {"edit with incomplete cell", bridge::ToJs_SpreadsheetEditCellValue::default_instance(), kToJs, 13,
     S(1, Cell(0, 0, Axis(false))) + S(2, "v") + V(3, 0) + V(4, 0), false},
    {"edit without mentions", bridge::ToJs_SpreadsheetEditCellValue::default_instance(), kToJs, 13,
     S(1, Cell()) + S(2, "v") + V(3, 0) + V(4, 0), true},
    {"move without cell", bridge::ToJs_SpreadsheetMoveCell::default_instance(), kToJs, 15, V(2, -1) + V(3, 0), false},
    {"style 15", bridge::ToJs_FocusedSectionSetStyle::default_instance(), kToJs, 50, "\x08\x0f", false},
    {"style 38", bridge::ToJs_FocusedSectionSetStyle::default_instance(), kToJs, 50, "\x08\x26", true},
    {"action 2", bridge::ToJs_TriggerFormatInspectorAction::default_instance(), kToJs, 88, "\x08\x02", false},
    {"action 1", bridge::ToJs_TriggerFormatInspectorAction::default_instance(), kToJs, 88, "\x08\x01", true},
    {"alignment 7", bridge::ToJs_FocusedSectionSetTextAlignment::default_instance(), kToJs, 99, "\x08\x07", false},
    {"section visible with only its id", bridge::ToJs_MakeSectionVisible::default_instance(), kToJs, 29, S(1, "s"),
     true},
    {"selection with only field 1", bridge::ToJs_ImeOnSetSelectionChanged::default_instance(), kToJs, 26, V(1, 0),
     false},
    {"paste without text", bridge::ToJs_SpreadsheetHandlePaste::default_instance(), kToJs, 18, S(1, ""), false},

    // Media, annotations, autocomplete and records.
    {"selected result of undeclared kind", bridge::ToJs_AutocompleteDidSelectResult::default_instance(), kToJs, 21,
     V(1, 3) + S(2, "x"), false},
    {"selected result of kind 34", bridge::ToJs_AutocompleteDidSelectResult::default_instance(), kToJs, 21,
     V(1, 34) + S(2, "x"), true},
    {"open tab with a field 2", bridge::ToJs_AnnotationOpenTab::default_instance(), kToJs, 40,
     S(1, "a") + S(2, "b") + V(3, 1), true},
    {"open tab without flag", bridge::ToJs_AnnotationOpenTab::default_instance(), kToJs, 40, S(1, "a"), false},
    {"empty record view", bridge::ToJs_LoadKestraneRecordView::default_instance(), kToJs, 92, "", true},
    {"notification view with undeclared reason", bridge::ToJs_LoadRecordNotificationView::default_instance(), kToJs,
     140, S(1, "r") + V(6, 3), true},
    {"empty finish editing", bridge::ToJs_FinishRecordEditing::default_instance(), kToJs, 145, "", true},
    {"selected field without text_2", bridge::ToJs_KtrnRecordControlSetSelectedField::default_instance(), kToJs, 151,
     S(1, "f"), false},

    // Answers.
    {"modal answer without value", bridge::FromJsResponse_RunModalDialog::default_instance(), kAnswer, 94, "", false},
    {"load answer with incomplete objects", bridge::FromJsResponse::default_instance(), kNone, 0,
     S(63, S(2, IncompletePayload())), false},
    {"handler answer with incomplete changes", bridge::FromJsResponse::default_instance(), kNone, 0,
     S(86, V(1, 1) + S(3, S(7, IncompletePayload()))), false},
    {"empty import answer", bridge::FromJsResponse_ImportFile::default_instance(), kAnswer, 96, "", true},
};

TEST(BridgeCompletenessTest, Payloads) {
  for (const PayloadCase& c : kPayloadCases) {
    // The description of the case is attached to every failure in this round, since the
    // expectations below are the same for all cases.
    SCOPED_TRACE(c.what);
    std::unique_ptr<MessageLite> message(c.type.New());
    // A failure here ends the whole test, not only this round, so the cases after it are not run.
    ASSERT_TRUE(message->ParsePartialFromString(c.wire)) << "bytes that parse without the check";
    // The same bytes are judged twice, once on the message that was just parsed and once by a
    // fresh checked parse. The first shows that a refusal below comes from a missing field and not
    // from malformed bytes.
    EXPECT_EQ(message->IsInitialized(), c.complete);
    EXPECT_EQ(message->ParseFromString(c.wire), c.complete);
    std::string envelope_wire;
    std::unique_ptr<MessageLite> envelope;
    switch (c.envelope) {
      case kNone:
        // This goes on with the next case of the loop; it does not merely leave the switch, so the
        // envelope below is never null when it is used.
        continue;
      case kFromJs:
        envelope.reset(new bridge::FromJs);
        // The wrapper supplies the op and the request id, so the payload is the only part that can
        // be incomplete, and the envelope's result must equal the payload's.
        envelope_wire = FromJsWire(c.field, c.wire);
        break;
      case kToJs:
        envelope.reset(new bridge::ToJs);
        envelope_wire = ToJsWire(c.field, c.wire);
        break;
      case kAnswer:
        envelope.reset(new bridge::FromJsResponse);
        envelope_wire = S(c.field, c.wire);
        break;
    }
    EXPECT_EQ(envelope->ParseFromString(envelope_wire), c.complete) << "inside its envelope";
  }
}

// The bytes of `message` after a trip through the PbLite text form.
template <class M>
std::string TextRoundTrip(const MessageLite& message) {
  std::string text;
  // The cast is unchecked, so `message` really has to be an M; the table of cases below pairs each
  // message with its own instantiation. Failures come back as a readable text, which cannot equal
  // the expected bytes and so fails the comparison.
  if (!static_cast<const M&>(message).SerializePartialToPbLiteString(&text)) return "<not written>";
  M read;
  if (!read.ParsePartialFromPbLiteString(text)) return "<not read back: " + text + ">";
  return Serialized(read);
}

// What the engine writes again after it read `wire`: a lite bridge message
// keeps no field it does not know and no undeclared enum value, as the page's
// own parser keeps none; the engine's full-runtime records embedded in it keep
// theirs.
template <class M>
std::string Rewritten(const std::string& wire) {
  M message;
  // Required fields may be missing here, as most cases give only a fragment. The check would
  // refuse those before anything could be dropped.
  if (!message.ParsePartialFromString(wire)) return "<does not parse>";
  message.DiscardUnknownFields();
  return Serialized(message);
}

TEST(BridgeUnknownFieldsTest, ReadingDropsWhatTheSchemaDoesNotDeclare) {
  const std::string pick = S(1, "s") + S(2, "x") + D(4, 1) + D(5, 2) + D(6, 3) + D(7, 4);
  struct {
    const char* what;
    // A pointer to an instantiation of Rewritten, so that a single table can cover many message
    // types. Unknown numbers, known numbers with another wire type and undeclared enum values all
    // end up among the unknown fields, and the discard drops them together. A packed list comes
    // back unpacked: 0, 2 and 4 in one field return as 08 00 08 04.
    std::string (*rewrite)(const std::string&);
    std::string wire, rewritten;
  } cases[] = {
      {"clipboard field 4", Rewritten<bridge::Clipboard>, S(1, "a") + S(4, "b"), S(1, "a")},
      {"image pick field 3", Rewritten<bridge::FromJs_ImageSectionPick>, S(3, "z") + pick, pick},
      {"foreground fields 3 and 4", Rewritten<bridge::FromJs_SetForegroundObject>,
       S(1, "t") + S(3, "x") + V(4, 1) + V(6, 1), S(1, "t") + V(6, 1)},
      {"diagnostics report field 1", Rewritten<bridge::ToJs_DebugSendSyncerDiagnosticsReport>, S(1, "x") + S(2, "y"),
       S(2, "y")},
      {"open tab field 2", Rewritten<bridge::ToJs_AnnotationOpenTab>,
       S(1, "a") + S(2, "b") + V(3, 1) + V(4, 2) + S(5, "c"), S(1, "a") + V(3, 1) + V(4, 2) + S(5, "c")},
      {"field numbers far out", Rewritten<bridge::FromJs_OpenLink>, S(1, "u") + V(536870911, 1) + F(1000, 1) + D(2, 3),
       S(1, "u")},
      {"known number, other wire type", Rewritten<bridge::FromJs_OpenLink>, V(1, 5), ""},
      {"undeclared section type", Rewritten<bridge::CellReference>, V(3, 14) + S(1, "c"), S(1, "c")},
      {"undeclared style", Rewritten<bridge::FromJs_FocusedSectionOrStyleDidChange>, V(2, 15) + S(4, kAnnotation),
       S(4, kAnnotation)},
      {"undeclared mini-app types, packed", Rewritten<bridge::FromJs_MiniAppTypesDidChange>,
       S(1, Varint(0) + Varint(2) + Varint(4)) + V(2, 1), V(1, 0) + V(1, 4) + V(2, 1)},
      {"undeclared export kind", Rewritten<bridge::FromJs_ExportToFile>, V(3, 4), ""},
      {"undeclared arrow direction", Rewritten<bridge::FromJs_HybridWindowOpen>, V(1, 7) + V(5, 1), V(1, 7)},
      {"undeclared activity class", Rewritten<bridge::FromJs_AnnotationOpenUpdateTabContinuation>,
       kTabContinuation + V(19, 2), kTabContinuation},
      {"undeclared haptic type", Rewritten<bridge::FromJs_TriggerHapticFeedback>, V(1, 3) + V(2, 2), V(2, 2)},
      {"undeclared creation reason", Rewritten<bridge::ToJs_LoadRecordNotificationView>, S(1, "r") + V(6, 3),
       S(1, "r")},
      {"undeclared autocomplete kind", Rewritten<bridge::ToJs_AutocompleteDidSelectResult>, V(1, 3) + S(2, "x"),
       S(2, "x")},
      {"undeclared colour theme", Rewritten<bridge::ToJs_SetColorTheme>, "\x08\x07"s, ""},
      {"undeclared op after a declared one", Rewritten<bridge::FromJs>, V(1, 13) + V(1, 37) + V(2, 1),
       V(1, 13) + V(2, 1)},
      {"inside the envelope and its payload", Rewritten<bridge::FromJs>,
       FromJsWire(42, S(1, "u") + V(9, 1)) + V(200, 1), FromJsWire(42, S(1, "u"))},
      {"inside each element of a list", Rewritten<bridge::FromJs_SpreadsheetHighlightFormula>,
       S(1, V(1, 0) + V(2, 3) + V(3, 9)) + S(1, V(1, 4) + S(7, "") + V(2, 5)),
       S(1, V(1, 0) + V(2, 3)) + S(1, V(1, 4) + V(2, 5))},
      {"inside the commands of another lite schema", Rewritten<bridge::FromJs_SpreadsheetCommandsDidChange>,
       S(1, S(1, "a") + V(6, 1) + S(4, S(2, "b") + V(7, 1))), S(1, S(1, "a") + S(4, S(2, "b")))},
      {"inside a ToJs payload", Rewritten<bridge::ToJs>, ToJsWire(76, S(1, "m") + S(2, "n")) + V(3, 0),
       ToJsWire(76, S(1, "m"))},
      {"inside an answer", Rewritten<bridge::FromJsResponse>, S(96, S(1, "t") + V(3, 1)) + V(1, 1), S(96, S(1, "t"))},
      // The engine's own records are full-runtime messages, which keep what
      // they do not know wherever they are.
      {"inside a handler request", Rewritten<bridge::FromJs>,
       FromJsWire(86, V(1, 2) + S(5, "req") + S(99, "kept")) + V(300, 1),
       FromJsWire(86, V(1, 2) + S(5, "req") + S(99, "kept"))},
      {"inside a handler answer", Rewritten<bridge::FromJsResponse>, S(86, V(1, 1) + V(99, 7)),
       S(86, V(1, 1) + V(99, 7))},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.rewrite(c.wire)), Hex(c.rewritten)) << c.what;

  // The discard is what drops them: the runtime alone keeps unknown fields.
  const auto kept = Parsed<bridge::Clipboard>(S(1, "a") + S(4, "b"));
  // Parsed makes no discard, and field 4 comes out again as it went in. Code that forwards a
  // message has to discard explicitly if undeclared content must not travel on.
  EXPECT_EQ(Hex(Serialized(kept)), Hex(S(1, "a") + S(4, "b")));
}

// The page and the engine exchange the envelopes in the binary form, but the
// bridge messages have the text form too.
TEST(BridgePbLiteTest, EnvelopesInTheTextForm) {
  bridge::FromJs sign_out;
  sign_out.set_op(bridge::FromJs::SIGN_OUT);
  sign_out.set_request_id(3);
  std::string text;
  ASSERT_TRUE(sign_out.SerializePartialToPbLiteString(&text));
  // The text form is an array in which a value's position is its field number. Position 0 belongs
  // to no field and holds null, so the op is at 1 and the request id at 2.
  EXPECT_EQ(text, "[null,62,3]");

  bridge::ToJs shortcut;
  shortcut.set_op(bridge::ToJs::INVOKE_KEYBOARD_SHORTCUT);
  shortcut.mutable_invoke_keyboard_shortcut()->set_key("k");
  shortcut.mutable_invoke_keyboard_shortcut()->set_modifiers(9);
  ASSERT_TRUE(shortcut.SerializePartialToPbLiteString(&text));
  std::string nulls;
  // Every unset field before the payload takes a null of its own. The payload sits at position 74,
  // its op number, after 72 nulls for fields 2 to 73. The payload is an array of the same kind,
  // with its own null in front.
  for (int i = 2; i < 74; ++i) nulls += "null,";
  EXPECT_EQ(text, "[null,74," + nulls + "[null,\"k\",9]]");

  // Messages of every kind of field, and the engine's records inside, come
  // back from the text form to the same bytes.
  bridge::FromJs handler_call;
  handler_call.set_op(bridge::FromJs::CALL_HANDLER);
  // A negative number, so that the sign has to survive both the text and the ten-byte binary form.
  handler_call.set_request_id(-8);
  handler_call.mutable_call_handler()->set_handler(static_cast<proto::handlers::Handler>(1));
  // The length is given so that the final zero byte belongs to the value. Binary content of this
  // kind cannot stand in the text as it is and has to come back byte for byte.
  handler_call.mutable_call_handler()->set_request_binary(std::string("\x0a\x02hi\x00", 5));
  bridge::ToJs environment;
  environment.set_op(bridge::ToJs::SET_ENVIRONMENT);
  bridge::ToJs_SetEnvironment* env = environment.mutable_set_environment();
  env->mutable_init_options()->set_user_id("u1");
  // An accented letter in two UTF-8 bytes, a quote and a backslash; the last two would end or
  // distort the string in the text form if they were not escaped.
  env->set_text_2("\xc3\xa9\"\\");
  // This value and the next are exact in binary, so their decimal text gives back the same bits.
  env->set_value_8(1.5f);
  env->set_value_10(-0.25);
  env->set_number_9(-7);
  env->add_texts_11("a");
  // The empty element must survive as an element of its own; a writer that skipped empty strings
  // would shorten the list.
  env->add_texts_11("");
  env->set_color_theme(proto::users::UserPreferences::DARK);
  bridge::FromJs types;
  types.set_op(bridge::FromJs::MINI_APP_TYPES_DID_CHANGE);
  types.set_request_id(1);
  types.mutable_mini_app_types_did_change()->add_types(proto::threads::MiniAppMode::ELEMENT);
  types.mutable_mini_app_types_did_change()->set_type(proto::threads::MiniAppMode::NONE);
  bridge::FromJsResponse exported;
  exported.mutable_export_to_file()->set_success(true);
  // Commands nested three levels deep, which the engine carries unread.
  bridge::FromJs commands;
  commands.set_op(bridge::FromJs::SPREADSHEET_COMMANDS_DID_CHANGE);
  commands.set_request_id(2);
  proto::parts::UiCommand* top = commands.mutable_spreadsheet_commands_did_change()->add_commands();
  top->set_id("top");
  top->set_flags(0x3);
  proto::parts::UiCommand* middle = top->add_children();
  middle->set_label("middle");
  // `middle` is used again after this second child is added. That is allowed because a repeated
  // message field keeps its elements in place as it grows, so pointers to earlier ones remain
  // valid.
  top->add_children()->set_detail("sibling");
  proto::parts::UiCommand* leaf = middle->add_children();
  leaf->set_id("leaf");
  // The bytes of U+2028, a line separator, which is legal in JSON strings but has been a line end
  // in JavaScript ones.
  leaf->set_label("\xe2\x80\xa8");
  leaf->set_flags(-1);

  struct {
    const char* what;
    const MessageLite& message;
    // Each function must be instantiated for the actual type of the message beside it, since it
    // casts without a check.
    std::string (*round_trip)(const MessageLite&);
  } cases[] = {
      {"handler call", handler_call, TextRoundTrip<bridge::FromJs>},
      {"environment", environment, TextRoundTrip<bridge::ToJs>},
      {"repeated enum", types, TextRoundTrip<bridge::FromJs>},
      {"answer", exported, TextRoundTrip<bridge::FromJsResponse>},
      {"nested commands", commands, TextRoundTrip<bridge::FromJs>},
  };
  // The comparison is on serialised bytes, so it covers each field that was set, including
  // presence and the order of lists, without naming them one by one.
  for (const auto& c : cases) EXPECT_EQ(Hex(c.round_trip(c.message)), Hex(Serialized(c.message))) << c.what;

  // The binary form carries the same tree whole.
  bridge::FromJs commands_back;
  ASSERT_TRUE(commands_back.ParseFromString(Serialized(commands)));
  // The sizes are asserted before each step down, because indexing past the end of a repeated
  // field is not allowed.
  ASSERT_EQ(commands_back.spreadsheet_commands_did_change().commands_size(), 1);
  const proto::parts::UiCommand& top_back = commands_back.spreadsheet_commands_did_change().commands(0);
  ASSERT_EQ(top_back.children_size(), 2);
  ASSERT_EQ(top_back.children(0).children_size(), 1);
  // The path through index 0 twice leads from `top` over `middle` to `leaf`, while the sibling is
  // at index 1, so the order of the children is checked along with the depth.
  EXPECT_EQ(top_back.children(0).children(0).id(), "leaf");
  EXPECT_EQ(top_back.children(0).children(0).flags(), -1);
  EXPECT_EQ(top_back.children(1).detail(), "sibling");
  EXPECT_EQ(Hex(Serialized(commands_back)), Hex(Serialized(commands)));
}

TEST(BridgeLimitsTest, NestingDeeperThanTheRuntimeAllowsFails) {
  // `depth` counts the commands: the innermost holds only its id, and each of the depth - 1 rounds
  // wraps the result as a child in field 4. nested(1) is a single command without children.
  auto nested = [](int depth) {
    std::string command = S(1, "leaf");
    for (int i = 1; i < depth; ++i) command = S(4, command);
    return FromJsWire(23, S(1, command));
  };
  bridge::FromJs message;
  // The payload adds one level to the commands, so this nests 51 messages inside the envelope,
  // below the runtime's default limit of 100.
  EXPECT_TRUE(message.ParseFromString(nested(50)));
  // With 201 levels the parser gives up at its limit and reports failure, although the bytes are
  // well formed. Raising or lowering the limit between these two depths would leave the test
  // unaffected.
  EXPECT_FALSE(message.ParseFromString(nested(200)));
}

}  // namespace
