#include "syncer/core/runtime/lite_message.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "bridge.pb.h"
#include "syncer.pb.h"
#include "testing/wire_bytes.h"

namespace syncer {
namespace {

namespace bridge = proto::bridge;

static_assert(LiteMessage<bridge::Clipboard>);
// Full-runtime classes keep their unknown fields and have no door here.
static_assert(!LiteMessage<Thread>);

using testing::wire::F;
using testing::wire::Key;
using testing::wire::S;
using testing::wire::V;

// What the schema does not declare is gone after the parse, also inside
// nested messages, while what it declares stays.
TEST(LiteMessageTest, UnknownFieldsAreDroppedAtEveryDepth) {
  bridge::Clipboard clipboard;
  ASSERT_TRUE(ParseLiteMessage(S(1, "a") + S(4, "junk") + V(9, 7), &clipboard));
  EXPECT_EQ(clipboard.text_1(), "a");
  EXPECT_EQ(clipboard.SerializeAsString(), S(1, "a"));

  const std::string sizes = F(2, 1) + F(3, 2) + F(4, 3) + F(5, 4) + S(6, "t");
  bridge::FromJs_SpreadsheetShowClipboardMenu menu;
  ASSERT_TRUE(ParseLiteMessage(S(1, S(2, "b") + S(4, "junk")) + sizes + V(20, 1), &menu));
  EXPECT_EQ(menu.clipboard().text_2(), "b");
  EXPECT_EQ(menu.SerializeAsString(), S(1, S(2, "b")) + sizes);
}

TEST(LiteMessageTest, RequiredFieldsAreCheckedOnlyByTheCheckingForm) {
  const std::string without_value = V(1, 1) + S(7, "junk");
  bridge::AnnotationState state;
  EXPECT_FALSE(ParseLiteMessage(without_value, &state));
  ASSERT_TRUE(ParsePartialLiteMessage(without_value, &state));
  EXPECT_TRUE(state.flag_1());
  EXPECT_FALSE(state.has_value_2());
  EXPECT_EQ(state.SerializePartialAsString(), V(1, 1));
  ASSERT_TRUE(ParseLiteMessage(V(1, 0) + V(2, 5), &state));
  EXPECT_EQ(state.value_2(), 5);
}

TEST(LiteMessageTest, BytesThatDoNotParseAreRefused) {
  bridge::Clipboard clipboard;
  for (const std::string& bytes : {std::string("\xff"), S(1, "abc").substr(0, 3), Key(1, 7)}) {
    EXPECT_FALSE(ParseLiteMessage(bytes, &clipboard));
    EXPECT_FALSE(ParsePartialLiteMessage(bytes, &clipboard));
  }
  // A parse replaces what the message held.
  clipboard.set_text_3("old");
  ASSERT_TRUE(ParseLiteMessage(std::string(), &clipboard));
  EXPECT_FALSE(clipboard.has_text_3());
}

}  // namespace
}  // namespace syncer
