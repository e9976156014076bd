/*
 * Checks the call texts and quoted arguments that Editor builds, both as exact strings and by
 * decoding them again. Push, Answer and Quoted each run one Editor function and hand back its
 * text, and Unquote turns a quoted argument back into bytes, so a test can compare what would
 * reach the page with the message's own binary form. Generated messages supply realistic input,
 * while RawMessage supplies byte strings of any length and a serialisation that fails. The tests
 * share no state of their own; the one that replaces the process locale puts it back.
 */
#include "syncer/app/editor.h"

#include <climits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include "bridge.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/base64.h"
#include "testing/log_capture.h"

namespace {

using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;

// A message whose binary form is the given bytes, so that any length can be
// encoded; or one that claims a size beyond the wire format's limit, so that
// serialising it fails.
class RawMessage : public google::protobuf::MessageLite {
 public:
  // The size comes from the member bytes_, since the parameter has already been moved from when
  // claimed_size_ is set.
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)), claimed_size_(bytes_.size()) {}
  RawMessage(std::string bytes, size_t claimed_size) : bytes_(std::move(bytes)), claimed_size_(claimed_size) {}

  std::string GetTypeName() const override { return "test.RawMessage"; }
  MessageLite* New(google::protobuf::Arena*) const override { return new RawMessage(bytes_); }
  void Clear() override { bytes_.clear(); }
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite& other) override {
    bytes_ += static_cast<const RawMessage&>(other).bytes_;
  }
  // Protobuf asks for this size before it writes and gives up above INT_MAX, so a false claim
  // makes serialising fail without allocating two gigabytes.
  size_t ByteSizeLong() const override { return claimed_size_; }
  int GetCachedSize() const override { return static_cast<int>(bytes_.size()); }
  uint8_t* _InternalSerialize(uint8_t* target, google::protobuf::io::EpsCopyOutputStream* stream) const override {
    return stream->WriteRaw(bytes_.data(), static_cast<int>(bytes_.size()), target);
  }

 private:
  // Must stay declared before claimed_size_: members are initialised in declaration order, and the
  // first constructor reads this one's length.
  std::string bytes_;
  size_t claimed_size_;
};

// A failure is recorded without ending the test; the text returned is then empty, so the caller's
// comparison fails as well.
std::string Push(const google::protobuf::MessageLite& message) {
  std::string text;
  EXPECT_TRUE(syncer::Editor::GetJavaScriptBinary(message, &text));
  return text;
}

std::string Answer(int request_id, const google::protobuf::MessageLite& message) {
  std::string text;
  EXPECT_TRUE(syncer::Editor::GetJavaScriptBinary(request_id, message, &text));
  return text;
}

std::string Quoted(const google::protobuf::MessageLite& message) {
  std::ostringstream out;
  EXPECT_TRUE(syncer::Editor::OutputBinary(message, out));
  return out.str();
}

// The bytes that a quoted Base64 argument stands for, or "<not quoted Base64>".
std::string Unquote(const std::string& quoted) {
  // The length test comes first because a lone quote is both front and back, and would otherwise
  // pass as a quoted text.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return "<not quoted Base64>";
  const std::string text = quoted.substr(1, quoted.size() - 2);
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text has
  // room for the result, which is then cut to the decoded length.
  std::string bytes(text.size(), '\0');
  const size_t n = Base64Decode(bytes.data(), bytes.size(), text.data(), text.size());
  if (n == kBase64DecodeError) return "<not quoted Base64>";
  bytes.resize(n);
  return bytes;
}

// Takes a plain number so that a test can state the expected bytes: op 11 is written as 08 0B,
// which is "CAs=" in Base64.
ToJs BareToJs(int op) {
  ToJs message;
  message.set_op(static_cast<ToJs::Op>(op));
  return message;
}

FromJsResponse ExportAnswer(bool success) {
  FromJsResponse answer;
  answer.mutable_export_to_file()->set_success(success);
  return answer;
}

TEST(EditorTest, CallTexts) {
  // FA 05 is the tag, 02 the payload's length and 08 01 the true flag. The first six bits of FA
  // are 62, which the standard Base64 alphabet writes as '+' and the URL alphabet as '-', so this
  // message also pins the alphabet.
  const FromJsResponse exported = ExportAnswer(true);  // FA 05 02 08 01
  // With no field set the binary form has no bytes, yet the argument must still appear as a pair
  // of quotes.
  const FromJsResponse empty;
  const ToJs bare = BareToJs(11);  // 08 0B
  struct {
    std::string text, expected;
  } cases[] = {
      {Push(bare), R"(platform.native.bridge.handleToJsMessageBinary("CAs="))"},
      {Answer(7, exported), R"(platform.native.bridge.invokeResponseCallbackBinary(7,"+gUCCAE="))"},
      {Answer(5, empty), R"(platform.native.bridge.invokeResponseCallbackBinary(5,""))"},
      {Answer(-1, exported), R"(platform.native.bridge.invokeResponseCallbackBinary(-1,"+gUCCAE="))"},
      {Answer(0, bare), R"(platform.native.bridge.invokeResponseCallbackBinary(0,"CAs="))"},
      {Answer(INT_MAX, bare), R"(platform.native.bridge.invokeResponseCallbackBinary(2147483647,"CAs="))"},
      {Answer(INT_MIN, bare), R"(platform.native.bridge.invokeResponseCallbackBinary(-2147483648,"CAs="))"},
      {Push(empty), R"(platform.native.bridge.handleToJsMessageBinary(""))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(EditorTest, QuotedMessageIsTheBase64OfEveryByte) {
  // Every length around the padding boundaries, with bytes that are not text.
  std::string bytes;
  for (int n = 0; n <= 10; ++n) {
    const std::string quoted = Quoted(RawMessage(bytes));
    SCOPED_TRACE(n);
    // Two quotes plus four characters for each group of three bytes begun: 4 bytes make 2 groups,
    // so 2 + 4 * 2 = 10.
    EXPECT_EQ(quoted.size(), 2 + 4 * ((bytes.size() + 2) / 3));
    // The outer remainder turns 3 into 0 for whole groups: 3 bytes give (3 - 0) % 3 = 0, 4 bytes
    // give (3 - 1) % 3 = 2.
    const size_t padding = (3 - bytes.size() % 3) % 3;
    // Takes the characters just before the closing quote, hence the extra 1.
    const std::string tail = quoted.substr(quoted.size() - 1 - padding, padding);
    EXPECT_EQ(tail, std::string(padding, '='));
    EXPECT_EQ(Unquote(quoted), bytes);
    // Grows the input for the next round, so round n encodes n bytes. The steps of 37 give FF, DA,
    // B5 and so on, which exercises high bits that a signed char could spoil.
    bytes.push_back(static_cast<char>(0xff - 37 * n));
  }
  EXPECT_EQ(Quoted(RawMessage("\x08")), R"("CA==")");
  EXPECT_EQ(Quoted(RawMessage("\x08\x0b")), R"("CAs=")");
}

TEST(EditorTest, IncompleteMessagesGoOutAsTheyAre) {
  // No op and a payload without its required thread id: the page's parser
  // decides what to make of it, the engine does not hold it back.
  ToJs message;
  message.mutable_open_chat_mole()->set_message_id("m");
  // Guards the premise: were the message complete, the test would pass without showing anything
  // about partial serialisation.
  ASSERT_FALSE(message.IsInitialized());
  std::string bytes;
  ASSERT_TRUE(message.SerializePartialToString(&bytes));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(Unquote(Quoted(message)), bytes);
  const std::string push = Push(message);
  EXPECT_EQ(push, "platform.native.bridge.handleToJsMessageBinary(" + Quoted(message) + ")");
}

TEST(EditorTest, StartUpOptionsAreOnlyTheQuotedMessage) {
  syncer::InitOptions options;
  options.set_user_id("u1");
  options.mutable_environment()->set_system_version("10.0");
  const std::string quoted = Quoted(options);
  EXPECT_EQ(quoted.front(), '"');
  EXPECT_EQ(quoted.back(), '"');
  // Base64 has no parenthesis, so finding one would mean that a call had been wrapped around the
  // message.
  EXPECT_EQ(quoted.find('('), std::string::npos);
  syncer::InitOptions parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unquote(quoted)));
  EXPECT_EQ(parsed.user_id(), "u1");
  EXPECT_EQ(parsed.environment().system_version(), "10.0");
}

// Strings that reach the page come from the store, the server and other
// pages, and need not be UTF-8. The call texts carry them in the binary form
// under Base64, so every text is printable ASCII whatever the strings hold,
// and the page gets their bytes exactly as they were stored.
TEST(EditorTest, StringsThatAreNoUtf8GoOutAsTheirBytesInAsciiTexts) {
  // In order: a byte that UTF-8 never uses, a lone continuation byte, a sequence cut short, an
  // encoded surrogate, a lead byte followed by a quote, and a five-byte form. The quote would also
  // end a JavaScript string early if it went out raw.
  const std::string not_utf8[] = {"\xFF",         "\x80",         "cut \xE2\x82",
                                  "\xED\xA0\x80", "quote \xC3\"", "\xF8\x80\x80\x80\x80"};
  for (const std::string& bytes : not_utf8) {
    SCOPED_TRACE(&bytes - not_utf8);
    ToJs push;
    push.set_op(ToJs::OPEN_CHAT_MOLE);
    push.mutable_open_chat_mole()->set_thread_id(bytes);
    FromJsResponse answer;
    answer.mutable_call_handler()->set_success(true);
    answer.mutable_call_handler()->set_response_binary(bytes);
    syncer::InitOptions options;
    options.set_user_id(bytes);
    const struct {
      std::string text;
      std::string quoted;  // the message's argument within the text
      std::string bytes;   // the message's binary form
    } texts[] = {
        {Push(push), Quoted(push), push.SerializePartialAsString()},
        {Answer(3, answer), Quoted(answer), answer.SerializePartialAsString()},
        {Quoted(options), Quoted(options), options.SerializePartialAsString()},
    };
    for (const auto& t : texts) {
      // Holds whether char is signed or not: a byte from 80 up is either negative or above 7F, and
      // fails one of the two bounds.
      for (char c : t.text) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(c);
      EXPECT_NE(t.text.find(t.quoted), std::string::npos);
      EXPECT_EQ(Unquote(t.quoted), t.bytes);
      // Protobuf stores a string field as its length and then its raw bytes, so the input must
      // occur unchanged within the binary form.
      EXPECT_NE(t.bytes.find(bytes), std::string::npos);
    }
  }
}

TEST(EditorTest, OutputBinaryAppendsToWhatTheStreamHolds) {
  std::ostringstream out;
  out << "x=";
  ASSERT_TRUE(syncer::Editor::OutputBinary(BareToJs(11), out));
  ASSERT_TRUE(syncer::Editor::OutputBinary(BareToJs(11), out));
  // The two arguments touch because OutputBinary adds no separator; a caller that writes several
  // has to supply its own.
  EXPECT_EQ(out.str(), R"(x="CAs=""CAs=")");
}

TEST(EditorTest, FailedSerialisationLeavesEverythingAsItWas) {
  syncer::testing::LogCapture log;
  // Converted to size_t before the addition, since INT_MAX + 1 in int would overflow. This is the
  // smallest size that protobuf refuses.
  const RawMessage too_large("", size_t{INT_MAX} + 1);

  std::ostringstream out;
  out << "before";
  EXPECT_FALSE(syncer::Editor::OutputBinary(too_large, out));
  EXPECT_EQ(out.str(), "before");

  // Text from before the call shows that the output is replaced only on success; an empty string
  // could not tell "untouched" from "cleared".
  std::string text = "earlier text";
  EXPECT_FALSE(syncer::Editor::GetJavaScriptBinary(too_large, &text));
  EXPECT_EQ(text, "earlier text");
  EXPECT_FALSE(syncer::Editor::GetJavaScriptBinary(3, too_large, &text));
  EXPECT_EQ(text, "earlier text");
  EXPECT_TRUE(log.Contains("test.RawMessage"));
}

// Groups thousands with a comma, as some host cultures do.
class GroupingPunctuation : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  // The character with value 3, not the digit: numpunct reads each char of the string as a group
  // size.
  std::string do_grouping() const override { return "\3"; }
};

TEST(EditorTest, RequestIdIsPlainDigitsUnderAnyProcessLocale) {
  // The new locale owns the facet and deletes it. A stream created while it is global would write
  // the id as -1,234,567, which JavaScript would read as three arguments.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
  const std::string text = Answer(-1234567, FromJsResponse());
  // Restored before the check, so that neither a failure message nor a later test runs under the
  // grouping locale.
  std::locale::global(previous);
  EXPECT_EQ(text, R"(platform.native.bridge.invokeResponseCallbackBinary(-1234567,""))");
}

}  // namespace
