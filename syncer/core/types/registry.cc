/*
 * Maps type numbers, ids and messages to behaviour objects, and ties the lists of a payload to the
 * same types. Type::Get makes a new object that the caller owns, while Type::Of answers from a
 * table that is filled once through Type::Get. ForEachType visits the table's objects, whereas the
 * payload walk makes one object per list from the list's class. A type with a walked list
 * therefore stands in three places that have to agree: the switch in Type::Get, the chain in
 * ForEachPayloadObject and the switch in AddObjectToPayload.
 */
#include "syncer/core/types/registry.h"

#include "syncer/core/runtime/id.h"
#include "syncer/core/types/document.h"
#include "syncer/core/types/element.h"
#include "syncer/core/types/folder.h"
#include "syncer/core/types/membership.h"
#include "syncer/core/types/message.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/team.h"
#include "syncer/core/types/thread.h"
#include "syncer/core/types/unknown_type.h"
#include "syncer/core/types/user.h"

namespace syncer {

namespace {

// ForEachType stops here, so a type declared with a higher number is not visited until this is
// raised.
constexpr int kHighestProbedType = 94;
// Shorter ids cannot carry a type.
constexpr size_t kShortestTypedId = 6;
// The numbers with a shared behaviour object of their own: the -1 of a
// message without an id, and everything an id can decode to, with room.
constexpr int kLowestSharedType = -1;
constexpr int kHighestSharedType = 127;

// The table is built by the first call; C++ lets one thread initialise a function-local static
// while others wait, so no lock is needed here. It has 129 entries, with number n at index n + 1:
// -1 at 0, THREAD (0) at 1, 127 at 128.
const Type* const* SharedTypes() {
  static const Type* const* const table = [] {
    auto* made = new const Type*[kHighestSharedType - kLowestSharedType + 1];
    for (int number = kLowestSharedType; number <= kHighestSharedType; ++number) {
      // Ownership is given up for good: the objects live until the process ends, so a reference
      // from Type::Of never dangles, not even while other statics are destroyed.
      made[number - kLowestSharedType] = Type::Get(static_cast<proto::id::Type>(number)).release();
    }
    return made;
  }();
  return table;
}

// One behaviour object serves the whole list and lives in this stack frame, so a callback must not
// keep the reference to it. The class comes from the list and not from the id: an object with an
// empty or foreign id is still reported as the list's type.
template <typename Class, typename Object>
bool WalkList(const google::protobuf::RepeatedPtrField<Object>& list, const PayloadObjectCallback& callback) {
  const Class type;
  for (const Object& object : list) {
    if (!callback(object.id(), type, object)) return false;
  }
  return true;
}

}  // namespace

// Never returns null. A number without a case gets an UnknownType that carries the number, so
// type() still answers with what was asked for.
std::unique_ptr<Type> Type::Get(proto::id::Type type) {
  using namespace proto::id;
  switch (type) {
    case THREAD:
      return std::make_unique<types::Thread>();
    case DOCUMENT:
      return std::make_unique<types::Document>();
    case SECTION:
      return std::make_unique<types::Section>();
    case MESSAGE:
      return std::make_unique<types::Message>();
    case USER:
      return std::make_unique<types::User>();
    case THREAD_MEMBER:
      return std::make_unique<types::ThreadMember>();
    case CONTACT:
      return std::make_unique<types::Contact>();
    case FOLDER:
      return std::make_unique<types::Folder>();
    case FOLDER_MEMBER:
      return std::make_unique<types::FolderMember>();
    case FOLDER_OBJECT:
      return std::make_unique<types::FolderObject>();
    case WORKGROUP:
      return std::make_unique<types::Workgroup>();
    case WORKGROUP_MEMBER:
      return std::make_unique<types::WorkgroupMember>();
    case INVITED_THREAD_MEMBER:
      return std::make_unique<types::InvitedThreadMember>();
    case INVITED_FOLDER_MEMBER:
      return std::make_unique<types::InvitedFolderMember>();
    case SERVICE_IMPORT:
      return std::make_unique<types::ServiceImport>();
    case FOLDER_USER:
      return std::make_unique<types::FolderUser>();
    case USER_REQUEST:
      return std::make_unique<types::UserRequest>();
    case COMPANY:
      return std::make_unique<types::Company>();
    case COMPANY_MEMBER:
      return std::make_unique<types::CompanyMember>();
    case SIGNAL:
      return std::make_unique<types::Signal>();
    case INVITED_COMPANY_MEMBER:
      return std::make_unique<types::InvitedCompanyMember>();
    case ELEMENT_CONFIG:
      return std::make_unique<types::ElementConfig>();
    case CELL_SECTION:
      return std::make_unique<types::CellSection>();
    case KESTRANE_RECORD:
      return std::make_unique<types::KestraneRecord>();
    case KESTRANE_RECORD_VIEW:
      return std::make_unique<types::KestraneRecordView>();
    case KESTRANE_RECORD_DESCRIBE_VIEW:
      return std::make_unique<types::KestraneRecordDescribeView>();
    case KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW:
      return std::make_unique<types::KestraneRecordDescribeLayoutsView>();
    default:
      return std::make_unique<types::UnknownType>(type);
  }
}

std::unique_ptr<Type> Type::Get(const leveldb::Slice& id) { return Get(ID::Type(id)); }

// The type is read from the id inside the message and not from the message's class: a Thread
// message that holds a user id gives the User object.
std::unique_ptr<Type> Type::Get(const google::protobuf::Message& message) {
  // The base read copes with a message that has no string field 1.
  const std::string id = types::UnknownType(-1).id(message);
  // "abcde" has five characters and gives -1 without being decoded; "abcdef" has six, is decoded
  // and gives ID::kNoType.
  if (id.size() < kShortestTypedId) return std::make_unique<types::UnknownType>(-1);
  return Get(ID::Type(id));
}

const Type& Type::Of(proto::id::Type type) {
  int number = type;
  // Numbers outside the table share one object, so for 128 the result's type() is ID::kNoType and
  // not 128, unlike with Type::Get. ID::kNoType must itself lie within the table's bounds.
  if (number < kLowestSharedType || number > kHighestSharedType) number = ID::kNoType;
  return *SharedTypes()[number - kLowestSharedType];
}

void ForEachType(const std::function<void(const Type&)>& callback) {
  for (int i = 0; i <= kHighestProbedType; ++i) {
    // The table has objects for undeclared numbers too, and they are passed over here. A declared
    // number without a class is still visited, as an UnknownType.
    if (!proto::id::Type_IsValid(i)) continue;
    callback(Type::Of(static_cast<proto::id::Type>(i)));
  }
}

// The && chain ends at the first false, so neither the rest of that list nor a later list is
// visited. An empty list counts as true and lets the walk go on. The order of the operands is the
// order callers see, and a new list has to be added by hand.
bool ForEachPayloadObject(const Payload& payload, const PayloadObjectCallback& callback) {
  return WalkList<types::Thread>(payload.threads(), callback) &&
         WalkList<types::Document>(payload.documents(), callback) &&
         WalkList<types::Section>(payload.sections(), callback) &&
         WalkList<types::Message>(payload.messages(), callback) &&
         WalkList<types::ThreadMember>(payload.thread_members(), callback) &&
         WalkList<types::InvitedThreadMember>(payload.invited_thread_members(), callback) &&
         WalkList<types::FolderObject>(payload.folder_objects(), callback) &&
         WalkList<types::Folder>(payload.folders(), callback) &&
         WalkList<types::FolderMember>(payload.folder_members(), callback) &&
         WalkList<types::InvitedFolderMember>(payload.invited_folder_members(), callback) &&
         WalkList<types::FolderUser>(payload.folder_users(), callback) &&
         WalkList<types::User>(payload.users(), callback) && WalkList<types::Signal>(payload.signals(), callback) &&
         WalkList<types::Contact>(payload.contacts(), callback) &&
         WalkList<types::UserRequest>(payload.user_requests(), callback) &&
         WalkList<types::ServiceImport>(payload.service_imports(), callback) &&
         WalkList<types::Workgroup>(payload.workgroups(), callback) &&
         WalkList<types::WorkgroupMember>(payload.workgroup_members(), callback) &&
         WalkList<types::Company>(payload.companies(), callback) &&
         WalkList<types::CompanyMember>(payload.company_members(), callback) &&
         WalkList<types::InvitedCompanyMember>(payload.invited_company_members(), callback) &&
         WalkList<types::ElementConfig>(payload.element_configs(), callback) &&
         WalkList<types::KestraneRecord>(payload.kestrane_records(), callback) &&
         WalkList<types::KestraneRecordView>(payload.kestrane_record_views(), callback) &&
         WalkList<types::KestraneRecordDescribeView>(payload.kestrane_record_describe_views(), callback) &&
         WalkList<types::KestraneRecordDescribeLayoutsView>(payload.kestrane_record_describe_layouts_views(), callback);
}

// Pointers returned earlier stay valid while a list grows, because a repeated message field holds
// its elements by pointer. RemoveLastObjectFromPayload can undo the call until something else is
// appended to the same list.
google::protobuf::Message* AddObjectToPayload(Payload* payload, const leveldb::Slice& id) {
  using namespace proto::id;
  switch (ID::Type(id)) {
    case THREAD:
      return payload->add_threads();
    case DOCUMENT:
      return payload->add_documents();
    case SECTION:
      return payload->add_sections();
    case MESSAGE:
      return payload->add_messages();
    case USER:
      return payload->add_users();
    case THREAD_MEMBER:
      return payload->add_thread_members();
    case CONTACT:
      return payload->add_contacts();
    case FOLDER:
      return payload->add_folders();
    case FOLDER_MEMBER:
      return payload->add_folder_members();
    case FOLDER_OBJECT:
      return payload->add_folder_objects();
    case WORKGROUP:
      return payload->add_workgroups();
    case WORKGROUP_MEMBER:
      return payload->add_workgroup_members();
    case INVITED_THREAD_MEMBER:
      return payload->add_invited_thread_members();
    case INVITED_FOLDER_MEMBER:
      return payload->add_invited_folder_members();
    case SERVICE_IMPORT:
      return payload->add_service_imports();
    case FOLDER_USER:
      return payload->add_folder_users();
    case USER_REQUEST:
      return payload->add_user_requests();
    case COMPANY:
      return payload->add_companies();
    case COMPANY_MEMBER:
      return payload->add_company_members();
    case SIGNAL:
      return payload->add_signals();
    case INVITED_COMPANY_MEMBER:
      return payload->add_invited_company_members();
    case ELEMENT_CONFIG:
      return payload->add_element_configs();
    case KESTRANE_RECORD:
      return payload->add_kestrane_records();
    case KESTRANE_RECORD_VIEW:
      return payload->add_kestrane_record_views();
    case KESTRANE_RECORD_DESCRIBE_VIEW:
      return payload->add_kestrane_record_describe_views();
    case KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW:
      return payload->add_kestrane_record_describe_layouts_views();
    // Cell sections end up here as well, although Type::Get has a class for them. No add call has
    // run at this point, which is what keeps the payload unchanged.
    default:
      return nullptr;
  }
}

// Finds the list by reflection and the object by its address, so a different message with equal
// content is not removed. A list of the right message type that ends in another object does not
// end the search.
void RemoveLastObjectFromPayload(Payload* payload, const google::protobuf::Message* object) {
  const google::protobuf::Descriptor* descriptor = payload->GetDescriptor();
  const google::protobuf::Reflection* reflection = payload->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    // message_type() is null for scalar fields, so this check also keeps GetRepeatedMessage away
    // from repeated strings and numbers.
    if (!field->is_repeated() || field->message_type() != object->GetDescriptor()) continue;
    const int size = reflection->FieldSize(*payload, field);
    // The size is tested first, because an empty list would be read at index -1.
    if (size > 0 && &reflection->GetRepeatedMessage(*payload, field, size - 1) == object) {
      reflection->RemoveLast(payload, field);
      // The object must not be used after its removal, and another round of the loop would read
      // its descriptor again.
      return;
    }
  }
}

}  // namespace syncer
