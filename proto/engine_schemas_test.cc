// The engine's own records: the common header every stored object carries,
// the payload lists that hold them, the handler enum, and the defaults and
// enums that read otherwise than zero.
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

struct StoredObject {
  const char* message;
  int payload_field;  // the syncer.Payload list that carries it
  bool has_temp_id_and_merged_state;
  bool has_source;
  bool section_layout;  // temp_id 17, merged_state 18
};

const StoredObject kStoredObjects[] = {
    {"Thread", 3, true, true, false},
    {"Document", 6, true, true, false},
    {"Section", 7, true, true, true},
    {"Message", 5, true, true, false},
    {"User", 1, true, true, false},
    {"ThreadMember", 4, true, true, false},
    {"Contact", 2, true, true, false},
    {"Folder", 8, true, true, false},
    {"FolderMember", 10, true, true, false},
    {"FolderObject", 9, true, true, false},
    {"Workgroup", 23, true, true, false},
    {"WorkgroupMember", 24, true, true, false},
    {"InvitedThreadMember", 16, true, true, false},
    {"InvitedFolderMember", 17, true, true, false},
    {"ServiceImport", 20, true, true, false},
    {"FolderUser", 22, true, true, false},
    {"UserRequest", 27, true, true, false},
    {"Company", 25, true, true, false},
    {"CompanyMember", 26, true, true, false},
    {"Signal", 21, true, true, false},
    {"FolderWorkgroup", 30, true, true, false},
    {"InvitedCompanyMember", 35, true, true, false},
    {"ElementConfig", 45, true, false, false},
    {"KestraneRecord", 49, true, true, false},
    {"KestraneRecordView", 51, true, true, false},
    {"KestraneRecordDescribeView", 52, true, true, false},
    {"KestraneRecordDescribeLayoutsView", 53, true, true, false},
    {"Collab", 54, false, false, false},
};

void ExpectField(const Descriptor* message, const char* name, int number, FieldDescriptor::Type type,
                 FieldDescriptor::Label label = FieldDescriptor::LABEL_OPTIONAL) {
  const FieldDescriptor* field = message->FindFieldByName(name);
  ASSERT_NE(field, nullptr) << message->full_name() << "." << name;
  EXPECT_EQ(field->number(), number) << message->full_name() << "." << name;
  EXPECT_EQ(field->type(), type) << message->full_name() << "." << name;
  EXPECT_EQ(field->label(), label) << message->full_name() << "." << name;
}

TEST(EngineSchemasTest, EveryStoredObjectCarriesTheCommonHeader) {
  const Descriptor* payload = syncer::Payload::descriptor();
  std::set<const Descriptor*> seen;
  for (const auto& object : kStoredObjects) {
    const FieldDescriptor* list = payload->FindFieldByNumber(object.payload_field);
    ASSERT_NE(list, nullptr) << object.message;
    ASSERT_TRUE(list->is_repeated());
    const Descriptor* message = list->message_type();
    ASSERT_EQ(message->full_name(), std::string("syncer.") + object.message);
    seen.insert(message);

    using T = FieldDescriptor;
    ExpectField(message, "id", 1, T::TYPE_STRING);
    ExpectField(message, "sequence", 2, T::TYPE_INT64);
    ExpectField(message, "deleted", 3, T::TYPE_BOOL);
    ExpectField(message, "dirty", 4, T::TYPE_INT32, T::LABEL_REPEATED);
    ExpectField(message, "pending", 5, T::TYPE_INT32, T::LABEL_REPEATED);
    EXPECT_TRUE(message->FindFieldByNumber(4)->is_packed()) << object.message;
    EXPECT_TRUE(message->FindFieldByNumber(5)->is_packed()) << object.message;
    ExpectField(message, "root_id", 102, T::TYPE_STRING);
    ExpectField(message, "part_checksum", 103, T::TYPE_FIXED64);
    ExpectField(message, "modality", 104, T::TYPE_FIXED64);
    ExpectField(message, "is_guest", 105, T::TYPE_BOOL);
    ExpectField(message, "overlay_sequence", 115, T::TYPE_INT64);
    // The sequence and deleted defaults are declared, so they reach the page's code generator.
    EXPECT_TRUE(message->FindFieldByNumber(2)->has_default_value()) << object.message;

    if (object.has_temp_id_and_merged_state) {
      const int temp_id = object.section_layout ? 17 : 100;
      const int merged_state = object.section_layout ? 18 : 101;
      ExpectField(message, "temp_id", temp_id, T::TYPE_STRING);
      ExpectField(message, "merged_state", merged_state, T::TYPE_ENUM);
      EXPECT_EQ(message->FindFieldByNumber(merged_state)->default_value_enum()->name(), "NETWORK");
    } else {
      EXPECT_EQ(message->FindFieldByName("temp_id"), nullptr) << object.message;
      EXPECT_EQ(message->FindFieldByName("merged_state"), nullptr) << object.message;
    }
    if (object.section_layout) {
      EXPECT_EQ(message->FindFieldByNumber(100), nullptr);
      EXPECT_EQ(message->FindFieldByNumber(101), nullptr);
    }
    const FieldDescriptor* source = message->FindFieldByName("source");
    if (object.has_source) {
      ASSERT_NE(source, nullptr) << object.message;
      EXPECT_EQ(source->number(), 300);
      EXPECT_EQ(source->enum_type(), syncer::Source_Type_descriptor());
      EXPECT_EQ(source->default_value_enum()->number(), syncer::Source::CHECKSUM);
    } else {
      EXPECT_EQ(source, nullptr) << object.message;
    }
  }
  EXPECT_EQ(seen.size(), 28u);

  // Tasks travel in a payload list too, but carry no header.
  const FieldDescriptor* tasks = payload->FindFieldByNumber(47);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(tasks->message_type(), syncer::Task::descriptor());
  EXPECT_EQ(syncer::Task::descriptor()->FindFieldByName("sequence"), nullptr);
}

TEST(EngineSchemasTest, UnsetFieldsThatReadOtherwiseThanZero) {
  syncer::Thread thread;
  ASSERT_TRUE(thread.ParseFromString(""));
  EXPECT_EQ(thread.source(), syncer::Source::CHECKSUM);
  EXPECT_FALSE(thread.has_source());
  EXPECT_EQ(thread.merged_state(), syncer::MergedState::NETWORK);
  syncer::Section section;
  EXPECT_EQ(section.source(), syncer::Source::CHECKSUM);

  syncer::InitOptions_Environment environment;
  EXPECT_EQ(environment.type(), syncer::InitOptions_Environment::DESKTOP_NATIVE);
  // No declared default: the first value of the device enum.
  EXPECT_EQ(environment.device_type(), proto::http::Device_Type_descriptor()->value(0)->number());
  EXPECT_FALSE(environment.has_device_type());

  proto::api::ImportServiceAddressBookRequest import;
  EXPECT_EQ(import.service(), proto::users::ServiceImportEnum::GOOGLE);
  EXPECT_EQ(import.service(), 2);
  proto::api::AccountResponse account;
  EXPECT_EQ(account.type(), proto::api::AccountResponse::DONE);
  EXPECT_EQ(account.type(), 8);

  // Enums without a zero read as their first value.
  syncer::Session session;
  EXPECT_EQ(session.shutdown_reason(), syncer::Session::IDLE_TIMEOUT);
  EXPECT_NE(session.shutdown_reason(), 0);
  syncer::Notification notification;
  EXPECT_EQ(notification.type(), syncer::Notification::MESSAGE);
  EXPECT_FALSE(syncer::Session_ShutdownReason_IsValid(0));
  EXPECT_FALSE(syncer::Notification_Type_IsValid(0));
}

TEST(EngineSchemasTest, TheHandlerEnumHoldsExactlyItsNumbers) {
  int valid = 0;
  for (int n = -200; n < 400; ++n) valid += proto::handlers::Handler_IsValid(n);
  EXPECT_EQ(valid, 128);
  for (int n : {0, 42, 163, 165}) EXPECT_TRUE(proto::handlers::Handler_IsValid(n)) << n;
  for (int n : {4, 8, 13, 156, 166, -1}) EXPECT_FALSE(proto::handlers::Handler_IsValid(n)) << n;

  EXPECT_EQ(proto::handlers::Handler_Name(proto::handlers::LOAD_LOG_MESSAGES), "LOAD_LOG_MESSAGES");
  proto::handlers::Handler handler;
  ASSERT_TRUE(proto::handlers::Handler_Parse("CHECK_FOLDER_MEMBER_LIMIT", &handler));
  EXPECT_EQ(handler, 165);
  EXPECT_EQ(proto::handlers::Handler_descriptor()->FindValueByNumber(89)->name(), "LOAD_OBJECT");
  EXPECT_EQ(syncer::CallHandler_Request::descriptor()->FindFieldByName("handler")->enum_type(),
            proto::handlers::Handler_descriptor());
}

TEST(EngineSchemasTest, AliasedLoadSizes) {
  const auto* sizes = syncer::LoadData_Sizes_descriptor();
  EXPECT_EQ(sizes->value(0)->number(), 30);
  EXPECT_EQ(sizes->FindValueByName("SIGNALS_INITIAL_CHUNK_SIZE")->number(), 20);
  EXPECT_EQ(sizes->FindValueByName("FULL_TEXT_SEARCH_CONTINUATION_CHUNK_SIZE")->number(), 20);
  EXPECT_EQ(sizes->FindValueByNumber(20)->name(), "INBOX_CONTINUATION_CHUNK_SIZE");
  EXPECT_EQ(sizes->FindValueByNumber(50)->name(), "FOLDER_GRID_CONTINUATION_CHUNK_SIZE");
  EXPECT_EQ(syncer::LoadData::SHARED_DOCUMENTS_INITIAL_CHUNK_SIZE, 50);
  EXPECT_FALSE(syncer::LoadData_Sizes_IsValid(0));
}

int CountMessages(const Descriptor* message) {
  int count = 1;
  for (int i = 0; i < message->nested_type_count(); ++i) count += CountMessages(message->nested_type(i));
  return count;
}

TEST(EngineSchemasTest, FilesHoldEveryMessage) {
  for (const auto& [file, expected] : {std::pair{syncer::Thread::descriptor()->file(), 144},
                                       std::pair{proto::api::SyncerResponse::descriptor()->file(), 155}}) {
    int count = 0;
    for (int i = 0; i < file->message_type_count(); ++i) count += CountMessages(file->message_type(i));
    EXPECT_EQ(count, expected) << file->name();
  }
}

TEST(EngineSchemasTest, UnknownEnumNumbersOfStoredObjectsSurvive) {
  // A server newer than this client may send a source this client does not
  // know; the stored bytes keep it.
  syncer::Thread thread;
  thread.set_id("abcAAAfghij");
  std::string bytes = thread.SerializeAsString();
  bytes += std::string("\xe0\x12\x0f", 3);  // field 300, varint 15: no Source.Type has it
  syncer::Thread parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_FALSE(parsed.has_source());
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

}  // namespace
