/*
 * Checks the registry, the parcel version order and the constant sets against expectations written
 * out by hand. Several registry tests draw on kKnown, which gives the expected message and list
 * for a type number, and on IdOfType, which builds an id that decodes to a number. Both have to
 * cover the same types, since the payload tests feed the numbers of one into the other. Messages
 * and lists are looked up by name through protobuf reflection, so a mix-up between two of them
 * shows up as a wrong name or an empty list.
 */
#include "syncer/core/types/registry.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/types/parcel_type.h"
#include "syncer/core/types/sets.h"

namespace syncer {
namespace {

using proto::id::Type_IsValid;

// The types with a class of their own, with their message and payload list.
struct KnownCase {
  // Written as a plain number and not as an enum constant, so that a renumbered type makes a test
  // fail.
  int type;
  const char* message;
  const char* list;  // null: no payload list
};

// A type that gets a class in Type::Get needs a row here, since a number without one is expected
// to have a null New(). Numbers 2 and 79 share the Section message, but only 2 has a list.
const KnownCase kKnown[] = {
    {0, "syncer.Thread", "threads"},
    {1, "syncer.Document", "documents"},
    {2, "syncer.Section", "sections"},
    {3, "syncer.Message", "messages"},
    {4, "syncer.User", "users"},
    {5, "syncer.ThreadMember", "thread_members"},
    {9, "syncer.Contact", "contacts"},
    {14, "syncer.Folder", "folders"},
    {15, "syncer.FolderMember", "folder_members"},
    {16, "syncer.FolderObject", "folder_objects"},
    {17, "syncer.Workgroup", "workgroups"},
    {18, "syncer.WorkgroupMember", "workgroup_members"},
    {22, "syncer.InvitedThreadMember", "invited_thread_members"},
    {23, "syncer.InvitedFolderMember", "invited_folder_members"},
    {25, "syncer.ServiceImport", "service_imports"},
    {26, "syncer.FolderUser", "folder_users"},
    {27, "syncer.UserRequest", "user_requests"},
    {28, "syncer.Company", "companies"},
    {29, "syncer.CompanyMember", "company_members"},
    {30, "syncer.Signal", "signals"},
    {33, "syncer.InvitedCompanyMember", "invited_company_members"},
    {35, "syncer.ElementConfig", "element_configs"},
    {79, "syncer.Section", nullptr},
    {84, "syncer.KestraneRecord", "kestrane_records"},
    {88, "syncer.KestraneRecordView", "kestrane_record_views"},
    {89, "syncer.KestraneRecordDescribeView", "kestrane_record_describe_views"},
    {90, "syncer.KestraneRecordDescribeLayoutsView", "kestrane_record_describe_layouts_views"},
};

const KnownCase* FindKnown(int type) {
  for (const KnownCase& c : kKnown) {
    if (c.type == type) return &c;
  }
  // Null tells the caller to expect an UnknownType.
  return nullptr;
}

// An id of each storable form that decodes to `type`.
std::string IdOfType(int type) {
  switch (type) {
    case 79:
      return "s:row;col";
    case 84:
      return "kr:record";
    case 88:
      return "kr-v:" + std::string(15, 'o') + "/" + std::string(18, 'r') + "/abcAEAfghij";
    case 89:
      // 89 and 90 share a prefix and differ in the number of parts after it: three here, five
      // below.
      return "krd-v:a/b/c";
    case 90:
      return "krd-v:a/b/c/d/e";
    default:
      // Eleven characters with the type's character in fifth place, as in "abcAEAfghij", which
      // decodes to USER.
      return std::string("abcA") + ID::CharFromType(static_cast<proto::id::Type>(type)) + "AAAAAA";
  }
}

// The range goes one step beyond 0 to 94 on both sides, which takes in the -1 of a message without
// an id and the 95 of ID::kNoType. type() has to echo each number, even an undeclared one, while
// New() tells a real class from an UnknownType.
TEST(RegistryTest, EveryTypeNumberGetsItsClassOrAnUnknownType) {
  for (int number = -1; number <= 95; ++number) {
    SCOPED_TRACE(number);
    std::unique_ptr<Type> type = Type::Get(static_cast<proto::id::Type>(number));
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->type(), number);
    std::unique_ptr<google::protobuf::Message> message = type->New();
    const KnownCase* known = FindKnown(number);
    if (known) {
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->GetDescriptor()->full_name(), known->message);
    } else {
      EXPECT_EQ(message, nullptr);
    }
  }
  EXPECT_EQ(Type::Get(proto::id::FOLDER_WORKGROUP)->New(), nullptr);
}

// The shared objects answer as Get's do, one object per number, and every
// number outside the table shares the object of 95.
TEST(RegistryTest, SharedBehaviourObjectsMatchGet) {
  for (int number = -1; number <= 127; ++number) {
    SCOPED_TRACE(number);
    const auto type = static_cast<proto::id::Type>(number);
    const Type& shared = Type::Of(type);
    // Compares addresses: the second lookup has to give the very same object and not just an equal
    // one.
    EXPECT_EQ(&Type::Of(type), &shared);
    EXPECT_EQ(shared.type(), number);
    std::unique_ptr<Type> made = Type::Get(type);
    // Through a reference to a polymorphic class, typeid names the dynamic class, so this compares
    // the classes behind the two base references.
    EXPECT_EQ(typeid(shared), typeid(*made));
    EXPECT_EQ(shared.New() == nullptr, made->New() == nullptr);
  }
  // -2 and 128 lie one step outside the table's ends and the other two far outside, where an
  // unchecked index would leave its 129 entries.
  for (int number : {-2, 128, 1 << 20, INT32_MIN}) {
    EXPECT_EQ(&Type::Of(static_cast<proto::id::Type>(number)), &Type::Of(ID::kNoType)) << number;
  }
  EXPECT_EQ(Type::Of(ID::kNoType).type(), 95);
}

TEST(RegistryTest, GetByIdAndByMessage) {
  EXPECT_EQ(Type::Get(leveldb::Slice("abcAAAfghij"))->type(), proto::id::THREAD);
  EXPECT_EQ(Type::Get(leveldb::Slice("temp:Dxyz"))->type(), proto::id::MESSAGE);
  EXPECT_EQ(Type::Get(leveldb::Slice("no form at all"))->type(), 95);
  // The overload for ids has no length rule: an empty id gives 95 here but -1 when it is read from
  // a message.
  EXPECT_EQ(Type::Get(leveldb::Slice(""))->type(), 95);

  struct MessageCase {
    std::string id;
    int type;
  };
  // The cases lie on both sides of the six-character limit: "s:r;c" has five characters and gives
  // -1, while "s:row;c" has seven and is decoded to CELL_SECTION.
  for (const MessageCase& c : {MessageCase{"", -1}, MessageCase{"abcde", -1}, MessageCase{"abcdef", 95},
                               MessageCase{"abcAEAfghij", proto::id::USER}, MessageCase{"s:r;c", -1},
                               MessageCase{"s:row;c", proto::id::CELL_SECTION}}) {
    // A Thread carries every one of these ids, so the expected types can only come from the id.
    Thread message;
    message.set_id(c.id);
    EXPECT_EQ(Type::Get(static_cast<const google::protobuf::Message&>(message))->type(), c.type) << c.id;
  }
  // A message whose field 1 is no string has no id.
  Parcel parcel;
  parcel.set_type(Parcel::KESTRANE_MESSAGE_DATA);
  EXPECT_EQ(Type::Get(static_cast<const google::protobuf::Message&>(parcel))->type(), -1);
}

TEST(RegistryTest, ForEachTypeVisitsTheDeclaredNumbersInOrder) {
  std::vector<int> visited;
  ForEachType([&](const Type& type) { visited.push_back(type.type()); });
  std::vector<int> declared;
  // This bound mirrors kHighestProbedType and has to move together with it.
  for (int i = 0; i <= 94; ++i) {
    if (Type_IsValid(i)) declared.push_back(i);
  }
  EXPECT_EQ(visited, declared);
  EXPECT_EQ(visited.front(), 0);
  // 6 is a gap in the enum: Type::Of has an object for it, yet the walk must leave it out.
  EXPECT_EQ(std::count(visited.begin(), visited.end(), 6), 0);
}

// One object in every list, walk order by list position.
TEST(RegistryTest, PayloadWalkFollowsTheListOrder) {
  // The order of the chain in ForEachPayloadObject, written as type numbers. 22 comes right after
  // 5, and 4 only after 26, so a walk in numeric order would fail. The 26 entries are the rows of
  // kKnown without 79, which has no list.
  const std::vector<int> walk_order = {0, 1,  2,  3,  5,  22, 16, 14, 15, 23, 26, 4,  30,
                                       9, 27, 25, 17, 18, 28, 29, 33, 35, 84, 88, 89, 90};
  Payload payload;
  // Filled in reverse walk order, so that filling order cannot pass for
  // walk order.
  for (auto it = walk_order.rbegin(); it != walk_order.rend(); ++it) {
    google::protobuf::Message* object = AddObjectToPayload(&payload, IdOfType(*it));
    ASSERT_NE(object, nullptr) << *it;
    // The object is known only as a Message here, so the id is set through reflection. This needs
    // string field 1 to be present in each listed message type.
    object->GetReflection()->SetString(object, object->GetDescriptor()->FindFieldByNumber(1), IdOfType(*it));
  }
  // Lists that are never walked.
  payload.add_folder_workgroups()->set_id(IdOfType(31));
  payload.add_collabs()->set_id(IdOfType(0));
  payload.add_document_cell_sections()->add_cell_sections()->set_id("s:row;col");

  std::vector<int> visited;
  EXPECT_TRUE(ForEachPayloadObject(
      payload, [&](const std::string& id, const Type& type, const google::protobuf::Message& object) {
        EXPECT_EQ(type.id(object), id);
        // Holds because the payload was filled with ids that match their lists; the walk itself
        // does not compare the two.
        EXPECT_EQ(ID::Type(id), type.type());
        visited.push_back(type.type());
        return true;
      }));
  EXPECT_EQ(visited, walk_order);
}

TEST(RegistryTest, PayloadWalkStopsAtTheFirstFalse) {
  Payload payload;
  // The message is added first, but threads are walked before messages, so the single visit has to
  // be the first thread. The second thread shows that a false stops the walk within a list, and
  // the message shows that it stops later lists too.
  payload.add_messages()->set_id(IdOfType(3));
  payload.add_threads()->set_id(IdOfType(0));
  payload.add_threads()->set_id("second thread");
  std::vector<std::string> visited;
  EXPECT_FALSE(ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const google::protobuf::Message&) {
    visited.push_back(id);
    return false;
  }));
  EXPECT_EQ(visited, std::vector<std::string>{IdOfType(0)});

  // The callback would return false, so a result of true also shows that it was never called.
  EXPECT_TRUE(ForEachPayloadObject(Payload(), [](const std::string&, const Type&, const google::protobuf::Message&) {
    ADD_FAILURE() << "empty payload visited";
    return false;
  }));
}

TEST(RegistryTest, AddObjectToPayloadPicksTheListOfTheIdsType) {
  for (const KnownCase& c : kKnown) {
    SCOPED_TRACE(c.type);
    // A new payload for each row, so that a list size of one can only come from this row's call.
    Payload payload;
    google::protobuf::Message* added = AddObjectToPayload(&payload, IdOfType(c.type));
    if (!c.list) {
      EXPECT_EQ(added, nullptr);
      // Even an empty element of a repeated field takes up tag and length bytes, so a size of zero
      // shows that no list was touched.
      EXPECT_EQ(payload.ByteSizeLong(), 0u);
      continue;
    }
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetDescriptor()->full_name(), c.message);
    const google::protobuf::FieldDescriptor* list = Payload::descriptor()->FindFieldByName(c.list);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(payload.GetReflection()->FieldSize(payload, list), 1);
    // The same address means that the payload holds the returned object itself, so what the caller
    // fills in later ends up in the payload.
    EXPECT_EQ(&payload.GetReflection()->GetRepeatedMessage(payload, list, 0), added);
    // The id is the caller's to fill.
    EXPECT_EQ(added->ByteSizeLong(), 0u);
  }
  // None of these ids has a list to go to. Number 31 is the type whose id the walk test puts into
  // folder_workgroups, a list that AddObjectToPayload does not fill.
  for (const std::string& id :
       {IdOfType(31), IdOfType(36), std::string("temp:s:r;c1"), std::string("?"), std::string("abcAGAfghij")}) {
    Payload payload;
    EXPECT_EQ(AddObjectToPayload(&payload, id), nullptr) << id;
    EXPECT_EQ(payload.ByteSizeLong(), 0u);
  }
}

TEST(RegistryTest, RemoveLastObjectTakesBackOnlyTheLastElementOfItsList) {
  for (const KnownCase& c : kKnown) {
    // Without a list there is nothing to append, and AddObjectToPayload would return null.
    if (!c.list) continue;
    SCOPED_TRACE(c.type);
    Payload payload;
    const google::protobuf::FieldDescriptor* list = Payload::descriptor()->FindFieldByName(c.list);
    ASSERT_NE(list, nullptr);
    // It takes two elements to tell the last one from the rest. The pointer to the first is used
    // again after the second is appended and after it is removed.
    google::protobuf::Message* first = AddObjectToPayload(&payload, IdOfType(c.type));
    google::protobuf::Message* second = AddObjectToPayload(&payload, IdOfType(c.type));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // An element that is not the last one of its list stays.
    RemoveLastObjectFromPayload(&payload, first);
    ASSERT_EQ(payload.GetReflection()->FieldSize(payload, list), 2);
    RemoveLastObjectFromPayload(&payload, second);
    ASSERT_EQ(payload.GetReflection()->FieldSize(payload, list), 1);
    EXPECT_EQ(&payload.GetReflection()->GetRepeatedMessage(payload, list, 0), first);
    // A message the payload does not hold changes nothing.
    const std::unique_ptr<google::protobuf::Message> stranger(first->New());
    // The stranger has the same message type as `first` and is just as empty, so only the
    // comparison of addresses keeps `first` in the list.
    RemoveLastObjectFromPayload(&payload, stranger.get());
    EXPECT_EQ(payload.GetReflection()->FieldSize(payload, list), 1);
  }
}

TEST(ParcelTypeTest, OnlyTheFourDeclaredTypesHaveAnOrder) {
  for (int number = -1; number <= 30; ++number) {
    // 1 and 3 lie between the declared numbers and have to give null, so a mere range check in
    // ParcelType::Get would fail here.
    const bool declared = number == 0 || number == 2 || number == 4 || number == 5;
    EXPECT_EQ(ParcelType::Get(static_cast<Parcel_Type>(number)) != nullptr, declared) << number;
  }
}

TEST(ParcelTypeTest, ShorterVersionsOrderFirstThenBytes) {
  struct Case {
    std::string a, b;
    bool less;
  };
  // Some cases are no decimal numbers and pin the bare rule. "b" orders before "aa" because one
  // byte is fewer than two. "\x01" orders before "\xff" because 1 is less than 255; compared as
  // signed bytes, 0xff would be -1 and come first. Equal versions, empty ones included, are not
  // less than each other.
  const Case cases[] = {
      {"9", "10", true},      {"10", "9", false},      {"999", "1000", true}, {"1000", "999", false},
      {"10", "10", false},    {"", "0", true},         {"", "", false},       {"abc", "abd", true},
      {"abd", "abc", false},  {"b", "aa", true},       {"aa", "b", false},    {"\xff", "\x01\x01", true},
      {"\x01", "\xff", true}, {"\xff", "\x01", false},
  };
  std::unique_ptr<ParcelType> order = ParcelType::Get(Parcel::THUMBNAIL);
  for (const Case& c : cases) EXPECT_EQ(order->VersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(SetsTest, Members) {
  using proto::section::Section;
  for (auto type : {Section::LIST_TYPE, Section::TABLE_ROW_TYPE, Section::TABLE_BODY_TYPE, Section::TABLE_COL_TYPE,
                    Section::ELEMENT_BODY_TYPE, Section::PRESENTATION_TYPE}) {
    EXPECT_TRUE(IsContainerSectionType(type)) << type;
  }
  for (auto type : {Section::TEXT_TYPE, Section::IMAGE_TYPE}) EXPECT_FALSE(IsContainerSectionType(type)) << type;
  // With the membership checks above, the size catches a type that is added to the set later.
  EXPECT_EQ(CONTAINER_SECTION_TYPES_.size(), 6u);

  // Only some members are checked by name below, so the size has to catch an addition or a removal
  // among the others.
  EXPECT_EQ(INITIAL_PAYLOAD_TYPES_.size(), 14u);
  for (auto type : {proto::id::SECTION, proto::id::MESSAGE, proto::id::THREAD_MEMBER}) {
    EXPECT_FALSE(INITIAL_PAYLOAD_TYPES_.count(type)) << type;
  }
  for (auto type : {proto::id::ELEMENT_CONFIG, proto::id::INVITED_COMPANY_MEMBER, proto::id::THREAD}) {
    EXPECT_TRUE(INITIAL_PAYLOAD_TYPES_.count(type)) << type;
  }
  EXPECT_EQ(THREAD_AND_SIGNAL_TYPES_, (std::set<proto::id::Type>{proto::id::THREAD, proto::id::SIGNAL}));
  EXPECT_EQ(MERGE_SKIPPED_SECTION_FIELDS_, (std::set<int>{1, 2, 20}));
  EXPECT_EQ(DEFAULT_FRAGMENT_COLLECTIONS_.size(), 4u);
}

}  // namespace
}  // namespace syncer
