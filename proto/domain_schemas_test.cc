// Behaviour of the generated domain classes that the engine relies on:
// declared defaults, enums without a zero, required fields, unknown enum
// numbers and declaration order.
#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "access.pb.h"
#include "ekm_common.pb.h"
#include "experiment_common.pb.h"
#include "feedback.pb.h"
#include "files.pb.h"
#include "formula.pb.h"
#include "fragments.pb.h"
#include "kestrane.pb.h"
#include "metrics.pb.h"
#include "rollouts.pb.h"
#include "section.pb.h"
#include "teams_common.pb.h"
#include "threads_common.pb.h"
#include "users_common.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A singular field's current value as text: enum values by name.
std::string ValueText(const Message& message, const FieldDescriptor* field) {
  const auto* reflection = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return reflection->GetBool(message, field) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return reflection->GetEnum(message, field)->name();
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(reflection->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(reflection->GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(reflection->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(reflection->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return std::to_string(reflection->GetFloat(message, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return std::to_string(reflection->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_STRING:
      return "\"" + reflection->GetString(message, field) + "\"";
    default:
      return "<message>";
  }
}

struct DefaultCase {
  const Message* prototype;
  const char* field;
  std::string value;
  bool declared;  // whether the schema declares the default
};

TEST(DomainSchemasTest, UnsetFieldsReadTheirDefaultsAfterParsingNothing) {
  using proto::section::Section;
  const DefaultCase cases[] = {
      {&proto::files::Video::default_instance(), "transcoding_status", "NOT_TRANSCODED_VERSION", true},
      {&proto::formula::CellFormat::default_instance(), "scientific_fallback", "true", true},
      {&proto::formula::CellFormat::default_instance(), "currency_symbol_is_prefix", "true", true},
      {&proto::formula::CellFormat::default_instance(), "type", "TEXT", true},
      {&proto::access::LinkSettings::default_instance(), "enable_request_access", "true", true},
      {&proto::access::LinkSettings_ViewSettings::default_instance(), "allow_join", "true", true},
      {&proto::access::AccessUpdate::default_instance(), "thread_access_level", "OWN", true},
      {&proto::feedback::LikeState::default_instance(), "liked", "true", true},
      {&proto::feedback::LikeState::default_instance(), "emoji_name", "\"thumbsup\"", true},
      {&proto::rollouts::ExperimentState::default_instance(), "compact_navigation", "true", true},
      {&proto::rollouts::RolloutSpec_Rule::default_instance(), "permillage", "1000", true},
      {&Section::Attributes::default_instance(), "vertical_alignment", "MIDDLE", true},
      {&Section::MaxCache::default_instance(), "manually_set_value", "-1.000000", true},
      {&Section::ContentTableColumn::default_instance(), "width", "6.000000", true},
      {&Section::ContentLayoutGrid::default_instance(), "col_count", "1920", true},
      {&Section::ContentSlide::Wallpaper::default_instance(), "color", "\"ffffff\"", true},
      {&Section::ContentText::default_instance(), "text", "\"\"", true},
      {&proto::kestrane::GetKestraneRecordsRequest_ListViewRecordsParams::default_instance(), "page_size", "12", true},
      {&proto::kestrane::RecordDescribe_FieldMetadata::default_instance(), "required", "true", true},
      {&proto::users::SignupChannel::default_instance(), "device", "UNKNOWN", true},
      {&proto::users::UserPreferences::default_instance(), "color_theme", "SYSTEM", true},
      {&proto::teams::CompanyPrivacySettings::default_instance(), "privacy_type", "SECRET", true},
      {&proto::threads::Paragraph::default_instance(), "style", "PLATFORM_FONT", true},
      // Enums without a zero, or whose zero is not declared first, read as
      // their first declared value.
      {&proto::ekm::EncryptedValue::default_instance(), "algorithm", "IDENTITY", false},
      {&proto::experiment::ClientExperimentSpec_Config::default_instance(), "experiment", "NO_OP", false},
      {&proto::metrics::ClientperfMetric::default_instance(), "metric", "INBOX_PERMALINK_END_TO_END", false},
      {&Section::ContentFeedbackSticker::default_instance(), "type", "POLL", false},
      {&proto::threads::Integration::default_instance(), "type", "LINK_DEPRECATED", false},
      // Negative first values.
      {&proto::fragments::Fragment_Thread::default_instance(), "thread_class", "NONE", false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Message> message(c.prototype->New());
    ASSERT_TRUE(message->ParseFromString(""));
    const auto* field = message->GetDescriptor()->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << message->GetTypeName() << "." << c.field;
    const std::string where = message->GetTypeName() + "." + c.field;
    EXPECT_FALSE(message->GetReflection()->HasField(*message, field)) << where;
    EXPECT_EQ(ValueText(*message, field), c.value) << where;
    EXPECT_EQ(field->has_default_value(), c.declared) << where;
  }
}

TEST(DomainSchemasTest, NegativeAndUnorderedEnumNumbers) {
  // Declared first, though not the lowest number.
  EXPECT_EQ(proto::experiment::ExperimentEnum_Type_descriptor()->value(0)->number(), 1);
  EXPECT_TRUE(proto::experiment::ExperimentEnum_Type_IsValid(0));
  EXPECT_EQ(proto::folders::FolderMemberEnum_Level_descriptor()->value(0)->number(), -10);
  EXPECT_TRUE(proto::folders::InvitedFolderMemberEnum_Level_IsValid(-5));
  EXPECT_FALSE(proto::folders::InvitedFolderMemberEnum_Level_IsValid(-1));
  // Reading the negative default writes nothing.
  proto::fragments::Fragment_Thread thread;
  EXPECT_EQ(thread.thread_class(), -10);
  EXPECT_EQ(thread.ByteSizeLong(), 0u);
}

TEST(DomainSchemasTest, MissingRequiredSectionIdFailsOnlyTheCheckingParse) {
  proto::section::Section section;
  section.set_id("abcACAfghij");
  auto* layer = section.mutable_content()->mutable_layout_grid()->add_layers();
  layer->add_sections();  // no section_id
  std::string bytes;
  ASSERT_TRUE(section.SerializePartialToString(&bytes));
  EXPECT_FALSE(section.IsInitialized());

  proto::section::Section parsed;
  EXPECT_FALSE(parsed.ParseFromString(bytes));
  EXPECT_TRUE(parsed.ParsePartialFromString(bytes));
  EXPECT_EQ(parsed.content().layout_grid().layers(0).sections_size(), 1);

  layer->mutable_sections(0)->set_section_id("abcACAxyzab");
  ASSERT_TRUE(section.SerializeToString(&bytes));
  EXPECT_TRUE(parsed.ParseFromString(bytes));
}

TEST(DomainSchemasTest, UndeclaredEnumNumbersStayUnknownAndSurviveARoundTrip) {
  // Field 3 of EncryptedValue (algorithm) holding 99, which no value declares.
  const std::string wire = std::string("\x18\x63", 2);
  proto::ekm::EncryptedValue value;
  ASSERT_TRUE(value.ParseFromString(wire));
  EXPECT_FALSE(value.has_algorithm());
  EXPECT_EQ(value.GetReflection()->GetUnknownFields(value).field_count(), 1);
  EXPECT_EQ(value.SerializeAsString(), wire);
}

TEST(DomainSchemasTest, AliasedNamesShareANumber) {
  const auto* limits = proto::threads::RTMLLimits_Limit_descriptor();
  EXPECT_EQ(limits->FindValueByName("THREAD_SECTION_SNIPPET")->number(), 512);
  // A lookup by number gives the first name declared for it.
  EXPECT_EQ(limits->FindValueByNumber(512)->name(), "THUMBNAIL");
  EXPECT_EQ(limits->FindValueByNumber(10240)->name(), "ANNOTATION");
  EXPECT_EQ(proto::threads::RTMLLimits::MESSAGE, proto::threads::RTMLLimits::DIFF_ITEM);
}

TEST(DomainSchemasTest, DeclarationOrderIsKeptWhileTheWireFollowsNumbers) {
  // CellFormat declares field 10 (custom_date_format) right after field 4.
  const auto* format = proto::formula::CellFormat::descriptor();
  ASSERT_EQ(format->field(4)->number(), 10);
  EXPECT_EQ(format->field(5)->number(), 5);

  proto::formula::CellFormat cell;
  cell.set_decimals(2);                 // field 2
  cell.mutable_custom_date_format();    // field 10
  cell.set_scientific_fallback(false);  // field 5
  EXPECT_EQ(cell.SerializeAsString(), std::string("\x10\x02\x28\x00\x52\x00", 6));

  // Section.Type declares FORMULA_TYPE (10) late.
  const auto* types = proto::section::Section_Type_descriptor();
  EXPECT_GT(types->FindValueByName("FORMULA_TYPE")->index(), types->FindValueByNumber(24)->index());
}

}  // namespace
