/*
 * Fills a database with one small workspace and gives out the ids in it. The ids are built once,
 * and both the listing and the seeding read that shared set, so an id named in an input matches a
 * stored object. Seeding gathers the server's objects in one payload, applies it as a network
 * response, and only then saves a renamed copy of the document thread as a local edit on top of
 * what the response stored.
 */
#include "testing/fuzz/handler_calls/seed_store.h"

#include "api.pb.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"

namespace syncer::fuzz {

namespace {

using proto::folders::FolderEnum;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;

// The six-character names all differ, so that two objects of one type, such as the threads chat01
// and thrd01, get ids of their own. A new object needs an unused name here.
SeedIds MakeIds() {
  SeedIds ids;
  ids.other_user = ServerId(proto::id::USER, "other1");
  ids.personal = ServerId(proto::id::FOLDER, "persnl");
  ids.desktop = ServerId(proto::id::FOLDER, "desktp");
  ids.archive = ServerId(proto::id::FOLDER, "archiv");
  ids.trash = ServerId(proto::id::FOLDER, "trash1");
  ids.sidebar = ServerId(proto::id::FOLDER, "sideb1");
  ids.starred = ServerId(proto::id::FOLDER, "starrd");
  ids.shared_root = ServerId(proto::id::FOLDER, "shared");
  ids.child_folder = ServerId(proto::id::FOLDER, "child1");
  ids.root_member = ServerId(proto::id::FOLDER_MEMBER, "fmemb1");
  ids.company = ServerId(proto::id::COMPANY, "comp01");
  ids.company_member = ServerId(proto::id::COMPANY_MEMBER, "cmemb1");
  ids.other_company_member = ServerId(proto::id::COMPANY_MEMBER, "cmemb2");
  ids.workgroup = ServerId(proto::id::WORKGROUP, "wgrp01");
  ids.workgroup_member = ServerId(proto::id::WORKGROUP_MEMBER, "wmemb1");
  ids.other_workgroup_member = ServerId(proto::id::WORKGROUP_MEMBER, "wmemb2");
  ids.chat = ServerId(proto::id::THREAD, "chat01");
  ids.chat_self_member = ServerId(proto::id::THREAD_MEMBER, "tmemb1");
  ids.chat_other_member = ServerId(proto::id::THREAD_MEMBER, "tmemb2");
  ids.message = ServerId(proto::id::MESSAGE, "mesg01");
  ids.reply = ServerId(proto::id::MESSAGE, "mesg02");
  ids.signal = ServerId(proto::id::SIGNAL, "sign01");
  ids.doc_thread = ServerId(proto::id::THREAD, "thrd01");
  ids.document = ServerId(proto::id::DOCUMENT, "docu01");
  ids.section = ServerId(proto::id::SECTION, "sect01");
  ids.checklist_section = ServerId(proto::id::SECTION, "sect02");
  ids.contact = ServerId(proto::id::CONTACT, "cntct1");
  ids.chat_placement = ServerId(proto::id::FOLDER_OBJECT, "place1");
  ids.doc_placement = ServerId(proto::id::FOLDER_OBJECT, "place2");
  ids.personal_placement = ServerId(proto::id::FOLDER_OBJECT, "place3");
  return ids;
}

// Returns the folder, which the payload owns, so the caller can set what differs. Passing an id as
// its own root makes a top folder. The path starts as the folder's own id, so a nested folder has
// to overwrite it, as the child folder does.
Folder* AddFolder(Payload* payload, const std::string& id, const std::string& root, FolderEnum::Type type) {
  Folder* folder = ServerCopy(payload->add_folders(), id, root);
  folder->set_folder_type(type);
  folder->set_full_path(id);
  folder->set_creator_id(kSelf);
  // The title leaves out the first five characters of the id; substr throws on an id shorter than
  // that.
  folder->set_title("Folder " + id.substr(5));
  return folder;
}

FolderObject* AddPlacement(Payload* payload, const std::string& id, const std::string& folder_id,
                           const std::string& object_id, const std::string& position) {
  FolderObject* placement = ServerCopy(payload->add_folder_objects(), id, folder_id);
  placement->set_folder_id(folder_id);
  placement->set_object_id(object_id);
  placement->set_object_type(proto::folders::FolderObjectEnum::THREAD);
  placement->set_position(position);
  return placement;
}

// A second, fixed time, so that every input sees the same store.
constexpr int64_t kCreatedUsec = 1690000000000000;

}  // namespace

// Built on the first call and never deleted, so references and c_str() pointers taken from it stay
// valid until the process ends, even while static objects are being destroyed.
const SeedIds& Ids() {
  static const SeedIds* const ids = new SeedIds(MakeIds());
  return *ids;
}

// This list is kept by hand: a new field of SeedIds is missing from it until it is added here too.
std::vector<std::string> AllIds() {
  const SeedIds& i = Ids();
  return {kSelf,
          i.other_user,
          i.personal,
          i.desktop,
          i.archive,
          i.trash,
          i.sidebar,
          i.starred,
          i.shared_root,
          i.child_folder,
          i.root_member,
          i.company,
          i.company_member,
          i.other_company_member,
          i.workgroup,
          i.workgroup_member,
          i.other_workgroup_member,
          i.chat,
          i.chat_self_member,
          i.chat_other_member,
          i.message,
          i.reply,
          i.signal,
          i.doc_thread,
          i.document,
          i.section,
          i.checklist_section,
          i.contact,
          i.chat_placement,
          i.doc_placement,
          i.personal_placement};
}

// An object may name one that is added later, as the shared root does its workgroup, since all go
// in with one call. If the second write fails, the server copies are already stored.
bool SeedStore(Database* database) {
  const SeedIds& i = Ids();
  Payload payload;

  User* self = ServerCopy(payload.add_users(), kSelf, kSelf);
  self->set_name("Self Person");
  self->set_first_name("Self");
  // These six ids have to match the folders added in the loop below, which gives each its class.
  self->set_personal_folder_id(i.personal);
  self->set_desktop_folder_id(i.desktop);
  self->set_archive_folder_id(i.archive);
  self->set_trash_folder_id(i.trash);
  self->set_sidebar_folder_id(i.sidebar);
  self->set_starred_folder_id(i.starred);
  const std::pair<const std::string*, FolderEnum::Class> classes[] = {
      {&i.personal, FolderEnum::PERSONAL}, {&i.desktop, FolderEnum::DESKTOP}, {&i.archive, FolderEnum::ARCHIVE},
      {&i.trash, FolderEnum::TRASH},       {&i.sidebar, FolderEnum::SIDEBAR}, {&i.starred, FolderEnum::STARRED}};
  for (const auto& [id, folder_class] : classes) {
    AddFolder(&payload, *id, *id, FolderEnum::PRIVATE)->set_folder_class(folder_class);
  }
  User* other = ServerCopy(payload.add_users(), i.other_user, i.other_user);
  other->set_name("Other Person");
  other->set_first_name("Other");

  Company* company = ServerCopy(payload.add_companies(), i.company, i.company);
  company->set_name("Example Company");
  // The first pair fixes the element type, an id pointer and a C string, and the second is
  // converted to it.
  for (const auto& [id, user] :
       {std::pair{&i.company_member, kSelf}, {&i.other_company_member, i.other_user.c_str()}}) {
    CompanyMember* member = ServerCopy(payload.add_company_members(), *id, i.company);
    member->set_company_id(i.company);
    member->set_user_id(user);
  }

  Folder* root = AddFolder(&payload, i.shared_root, i.shared_root, FolderEnum::SHARED);
  // The shared root and the workgroup name each other, so this id and the workgroup's folder_id
  // have to change together.
  root->set_workgroup_id(i.workgroup);
  Folder* child = AddFolder(&payload, i.child_folder, i.shared_root, FolderEnum::SHARED);
  child->set_parent_id(i.shared_root);
  child->set_full_path(i.shared_root + "," + i.child_folder);
  FolderMember* folder_member = ServerCopy(payload.add_folder_members(), i.root_member, i.shared_root);
  folder_member->set_folder_id(i.shared_root);
  folder_member->set_user_id(kSelf);

  Workgroup* workgroup = ServerCopy(payload.add_workgroups(), i.workgroup, i.workgroup);
  workgroup->set_name("Team");
  workgroup->set_folder_id(i.shared_root);
  workgroup->set_company_id(i.company);
  for (const auto& [id, user] :
       {std::pair{&i.workgroup_member, kSelf}, {&i.other_workgroup_member, i.other_user.c_str()}}) {
    WorkgroupMember* member = ServerCopy(payload.add_workgroup_members(), *id, i.workgroup);
    member->set_workgroup_id(i.workgroup);
    member->set_user_id(user);
  }

  Thread* chat = ServerCopy(payload.add_threads(), i.chat, i.chat);
  chat->set_title("Chat");
  chat->set_author_id(kSelf);
  for (const auto& [id, user] : {std::pair{&i.chat_self_member, kSelf}, {&i.chat_other_member, i.other_user.c_str()}}) {
    ThreadMember* member = ServerCopy(payload.add_thread_members(), *id, i.chat);
    member->set_thread_id(i.chat);
    member->set_user_id(user);
  }
  Message* message = ServerCopy(payload.add_messages(), i.message, i.chat);
  message->set_thread_id(i.chat);
  message->set_created_usec(kCreatedUsec);
  message->set_author_id(kSelf);
  message->set_text("hello there");
  Message* reply = ServerCopy(payload.add_messages(), i.reply, i.chat, 2);
  reply->set_thread_id(i.chat);
  // One second after the first message, in microseconds: 1690000001000000.
  reply->set_created_usec(kCreatedUsec + 1000000);
  reply->set_author_id(i.other_user);
  reply->set_text("hello back");
  // The signal points at the second user's reply, not at the signed-in user's own message, and
  // shows the reply's creation time.
  Signal* signal = ServerCopy(payload.add_signals(), i.signal, i.signal);
  signal->set_thread_id(i.chat);
  signal->set_message_id(i.reply);
  signal->set_display_usec(kCreatedUsec + 1000000);

  Thread* doc_thread = ServerCopy(payload.add_threads(), i.doc_thread, i.doc_thread);
  doc_thread->set_title("Plans");
  doc_thread->set_author_id(kSelf);
  doc_thread->set_document_id(i.document);
  // The document and its sections are rooted at the thread, and the thread and the document each
  // hold the other's id.
  ServerCopy(payload.add_documents(), i.document, i.doc_thread)->set_thread_id(i.doc_thread);
  const std::pair<const std::string*, const char*> sections[] = {{&i.section, "a"}, {&i.checklist_section, "b"}};
  for (const auto& [id, position] : sections) {
    Section* section = ServerCopy(payload.add_sections(), *id, i.doc_thread);
    section->set_thread_id(i.doc_thread);
    section->set_document_id(i.document);
    section->set_position(position);
    section->set_position_path(position);
    section->set_author_id(kSelf);
  }
  // Index 1 is checklist_section, the second entry of the array above; reordering that array would
  // mark the other section.
  payload.mutable_sections(1)->set_in_checklist(true);

  Contact* contact = ServerCopy(payload.add_contacts(), i.contact, i.contact);
  contact->set_user_id(i.other_user);
  contact->set_thread_id(i.chat);
  contact->set_affinity(2.5);

  // The document thread lies in two folders, the shared child and the personal one. All three
  // placements can use position "m" because each is the only one in its folder.
  AddPlacement(&payload, i.chat_placement, i.shared_root, i.chat, "m");
  AddPlacement(&payload, i.doc_placement, i.child_folder, i.doc_thread, "m");
  AddPlacement(&payload, i.personal_placement, i.personal, i.doc_thread, "m");

  // The payload is copied, not moved, because the local edit below starts from one of its threads.
  proto::api::SyncerResponse response;
  *response.mutable_payloads() = payload;
  Changes applied(Changes::NETWORK);
  if (!database->ApplySyncerResponse(response, &applied, Source::PARTIAL)) return false;

  // A local edit the upload has not taken yet: the document thread renamed.
  Thread renamed = payload.threads(1);
  // The copy comes from index 1, the thread added after the chat. It differs from the server's
  // copy only in its title and in the dirty list, which holds the title's field number to mark the
  // local change.
  renamed.set_title("Plans, renamed");
  renamed.add_dirty(Thread::kTitleFieldNumber);
  Changes saved(Changes::LOCAL);
  return database->SaveObjects({&renamed}, &saved);
}

}  // namespace syncer::fuzz
