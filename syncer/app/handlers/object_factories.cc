/*
 * Builds the membership, invitation and folder placement objects that the handlers create locally,
 * before the server has seen them. The creators start from one helper that gives the temporary id,
 * the root and the dirty mark, and then fill in the fields of their own type; both invitations
 * share the copying of the contact. Two more functions deal with placements alone: one derives a
 * repeatable id from a folder and an object, the other carries chosen fields from one placement to
 * another. Nothing is written to the store here, so a caller has to save what it gets.
 */
#include "syncer/app/handlers/object_factories.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "folders_common.pb.h"
#include "id.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "teams_common.pb.h"

namespace syncer {
namespace {

// A new object of the page's making: a temporary id of its type, filed under
// `root_id`, every field of it dirty until the server has it.
template <typename Object>
std::shared_ptr<Object> NewLocalObject(proto::id::Type type, const std::string& root_id) {
  auto object = std::make_shared<Object>();
  object->set_id(ID::NewTempId(type));
  // The single mark 1 covers the fields that the creators set afterwards, so they add no marks of
  // their own.
  object->add_dirty(1);
  object->set_root_id(root_id);
  return object;
}

// What an invitation of a thread or a folder keeps of the contact invited.
template <typename Invited>
void CopyInvitedContact(const proto::users::AddressBookContact& contact, Invited* invited) {
  // The first email and the first phone number are taken and further ones dropped. A contact with
  // neither leaves these fields absent.
  if (contact.emails_size() > 0) {
    invited->set_email(contact.emails(0));
    invited->set_contact_info(contact.emails(0));
  }
  // The phone number wins the contact info.
  if (contact.phone_numbers_size() > 0) {
    // This block must follow the one for emails: a contact with both keeps both, and its contact
    // info ends up as the phone number.
    invited->set_phone(contact.phone_numbers(0));
    invited->set_contact_info(contact.phone_numbers(0));
  }
  if (contact.has_name()) invited->set_name(contact.name());
  if (contact.suppress_invite_notification()) invited->set_suppress_notification(true);
  if (contact.has_lightweight_invited_company_member_id()) {
    invited->set_lightweight_invited_company_member_id(contact.lightweight_invited_company_member_id());
  }
}

// FNV-1a over the bytes, from `hash`.
uint64_t Fnv1a(std::string_view bytes, uint64_t hash) {
  for (const char c : bytes) {
    // The cast matters where char is signed: byte 0x80 would otherwise widen to 0xffffffffffffff80
    // and flip the upper bits of the hash. The product wraps modulo 2^64, as the hash intends.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace

// The same folder and object give the same id on every call, unlike the ids that NewLocalObject
// takes from ID::NewTempId.
std::string MovePlacementId(const std::string& folder_id, const std::string& object_id) {
  // The folder's id, a byte no id holds, the object's: no two pairs give
  // the same key. Two hashes of it fill the digits of a temporary id.
  std::string key = folder_id;
  // Without a separator, "ab" with "c" and "a" with "bc" would both hash as "abc".
  key.push_back('\0');
  key += object_id;
  const uint64_t first = Fnv1a(key, 0xcbf29ce484222325ull);
  // The start value depends on the first hash, so the second half of the id is not a repeat of the
  // first.
  const uint64_t second = Fnv1a(key, first ^ 0x9e3779b97f4a7c15ull);
  char digits[33];
  // Zero padding keeps each hash at 16 digits even when it is small, so the two always fill 32
  // places and the terminating zero takes the 33rd.
  std::snprintf(digits, sizeof(digits), "%016" PRIx64 "%016" PRIx64, first, second);
  std::string id = "temp:" + std::string(digits, 32);
  // Index 5 is the first place after "temp:". The type's letter overwrites the top digit of the
  // first hash there, so the id keeps its length.
  id[5] = ID::CharFromType(proto::id::FOLDER_OBJECT);
  return id;
}

// Makes the listed fields of `to` equal to those of `from` and leaves its other fields alone. With
// `mark`, each field that changed is also added to the dirty list by its number.
void KeepPlacementFields(const FolderObject& from, FolderObject* to, bool mark) {
  static constexpr int kKept[] = {
      FolderObject::kVisibilityFieldNumber,        FolderObject::kAffinityObjectTypeFieldNumber,
      FolderObject::kCreatedUsecFieldNumber,       FolderObject::kAffinityObjectIdFieldNumber,
      FolderObject::kLinkSharedFieldNumber,        FolderObject::kLinkSharedDataFieldNumber,
      FolderObject::kDocumentIdFieldNumber,        FolderObject::kDocumentTitleFieldNumber,
      FolderObject::kThreadAccessLevelFieldNumber,
  };
  const google::protobuf::Descriptor* descriptor = FolderObject::descriptor();
  const google::protobuf::Reflection* reflection = FolderObject::GetReflection();
  google::protobuf::util::MessageDifferencer differencer;
  for (const int number : kKept) {
    const google::protobuf::FieldDescriptor* field = descriptor->FindFieldByNumber(number);
    // The comparison looks at this one field on both sides. Equal fields are skipped, so they get
    // no mark.
    if (differencer.CompareWithFields(from, *to, {field}, {field})) continue;
    // SwapFields changes both sides and `from` is const, so the swap works on a copy. A field
    // absent in `from` thereby becomes absent in `to` as well.
    FolderObject copy = from;
    reflection->SwapFields(to, &copy, {field});
    if (mark) to->add_dirty(number);
  }
}

bool CanPlaceInFolder(const std::string& object_id) {
  const proto::id::Type type = ID::Type(object_id);
  return type == proto::id::FOLDER || type == proto::id::THREAD || type == proto::id::CONTACT;
}

std::shared_ptr<FolderObject> CreateFolderObject(const std::string& folder_id, const std::string& object_id,
                                                 const proto::access::ThreadAccess_Level& level) {
  // The default branch of the switch relies on this check: with other types ruled out, what is
  // neither a thread nor a folder is a contact.
  CHECK(CanPlaceInFolder(object_id));
  auto placement = NewLocalObject<FolderObject>(proto::id::FOLDER_OBJECT, folder_id);
  placement->set_folder_id(folder_id);
  placement->set_object_id(object_id);
  const proto::id::Type type = ID::Type(object_id);
  // The level applies to threads; for a folder or a contact the argument is ignored and the field
  // stays absent.
  if (type == proto::id::THREAD) placement->set_thread_access_level(level);
  switch (type) {
    case proto::id::THREAD:
      placement->set_object_type(proto::folders::FolderObjectEnum::THREAD);
      break;
    case proto::id::FOLDER:
      placement->set_object_type(proto::folders::FolderObjectEnum::FOLDER);
      break;
    default:
      placement->set_object_type(proto::folders::FolderObjectEnum::CONTACT);
      break;
  }
  return placement;
}

std::shared_ptr<ThreadMember> CreateThreadMember(const std::string& thread_id, const std::string& user_id,
                                                 const proto::access::ThreadAccess_Level& level) {
  auto member = NewLocalObject<ThreadMember>(proto::id::THREAD_MEMBER, thread_id);
  member->set_thread_id(thread_id);
  member->set_user_id(user_id);
  member->set_added_usec(timestamp());
  member->set_level(proto::threads::ThreadMemberEnum::RECIPIENT);
  member->set_thread_access_level(level);
  member->set_seen_message_sequence(-1);
  return member;
}

std::shared_ptr<InvitedThreadMember> CreateInvitedThreadMember(const std::string& thread_id,
                                                               const proto::users::AddressBookContact& contact,
                                                               const proto::access::ThreadAccess_Level& level) {
  // The person invited is known by contact data, so no user id is set, in contrast to
  // CreateThreadMember.
  auto invited = NewLocalObject<InvitedThreadMember>(proto::id::INVITED_THREAD_MEMBER, thread_id);
  invited->set_thread_id(thread_id);
  CopyInvitedContact(contact, invited.get());
  invited->set_thread_access_level(level);
  return invited;
}

// ---- Folder and workgroup memberships

std::shared_ptr<FolderMember> CreateFolderMember(const std::string& folder_id, const std::string& user_id) {
  auto member = NewLocalObject<FolderMember>(proto::id::FOLDER_MEMBER, folder_id);
  member->set_folder_id(folder_id);
  member->set_user_id(user_id);
  member->set_created_usec(timestamp());
  member->set_level(proto::folders::FolderMemberEnum::MEMBER);
  return member;
}

// Unlike an invitation to a thread, this one takes no access level.
std::shared_ptr<InvitedFolderMember> CreateInvitedFolderMember(const std::string& folder_id,
                                                               const proto::users::AddressBookContact& contact) {
  auto invited = NewLocalObject<InvitedFolderMember>(proto::id::INVITED_FOLDER_MEMBER, folder_id);
  invited->set_folder_id(folder_id);
  CopyInvitedContact(contact, invited.get());
  return invited;
}

// Unlike a folder membership, this one gets no creation time.
std::shared_ptr<WorkgroupMember> CreateWorkgroupMember(const std::string& workgroup_id, const std::string& user_id) {
  auto member = NewLocalObject<WorkgroupMember>(proto::id::WORKGROUP_MEMBER, workgroup_id);
  member->set_workgroup_id(workgroup_id);
  member->set_user_id(user_id);
  member->set_level(proto::teams::WorkgroupMemberEnum::MEMBER);
  return member;
}

}  // namespace syncer
