// Thread and document creation: a conversation with its members, its
// invitations, its placements in folders and a first message, or the
// existing one-to-one chat with the one person named; and a document thread
// with its document, the creator's membership and its placements.
//
// Everything is made locally under temporary ids with the dirty mark 1, and
// written in one batch at the end of the call; the upload gives the objects
// their server ids later. Nothing is written when the call fails. The ids of
// users, folders and documents that the page names are checked for their
// form before anything is read (page_ids.h): a wrong one is a logged false.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/object_factories.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/storage.h"
#include "teams_common.pb.h"
#include "threads_common.pb.h"

namespace syncer {

namespace {

using ThreadClass = proto::threads::ThreadEnum;
using SaveList = std::vector<const google::protobuf::Message*>;

// The inbox title of a chat with neither a title nor a readable name, and of a new document, whose
// requested title goes to the Document object instead.
constexpr char kUntitled[] = "Untitled";

// The inbox title of a chat from the names of the others: three at most,
// then " + " and how many more.
std::string JoinedNames(const std::vector<std::string>& names) {
  // The names Ann, Bob, Cid, Dot and Eve give "Ann, Bob, Cid + 2"; an empty list gives an empty
  // string. The comma depends on the text so far and not on the index, so an empty first name
  // leaves no comma at the front.
  std::string text;
  for (size_t i = 0; i < names.size() && i < 3; ++i) {
    if (!text.empty()) text += ", ";
    text += names[i];
  }
  if (names.size() > 3) text += " + " + std::to_string(names.size() - 3);
  return text;
}

// A new membership of the signed-in user in a thread made now.
std::shared_ptr<ThreadMember> CreatorMembership(const std::string& thread_id, const std::string& user_id, int64_t now) {
  // The thread is its own root here, hence the same id in both fields. No access level is set,
  // unlike the memberships StartThread makes for the recipients with OWN.
  auto member = std::make_shared<ThreadMember>();
  member->set_id(ID::NewTempId(proto::id::THREAD_MEMBER));
  member->add_dirty(1);
  member->set_thread_id(thread_id);
  member->set_root_id(thread_id);
  member->set_user_id(user_id);
  member->set_added_usec(now);
  member->set_added_by(user_id);
  member->set_level(proto::threads::ThreadMemberEnum::PARTICIPANT);
  return member;
}

}  // namespace

// Tries the existing chat first and hands the message to SendMessage when there is one. Otherwise
// it builds the thread, memberships, placements, invitations and first message in local variables,
// and a single SaveObjects call at the end writes them.
bool Handlers::StartThread(const proto::handlers::StartThread_Request& request,
                           proto::handlers::StartThread_Response* response, Changes* changes) {
  for (const std::string& user_id : request.user_ids()) {
    if (!CheckPageId("START_THREAD", "recipient", user_id, proto::id::USER)) return false;
  }
  for (const std::string& folder_id : request.folder_ids()) {
    if (!CheckPageId("START_THREAD", "folder", folder_id, proto::id::FOLDER)) return false;
  }
  // Held until the call returns, so the reads, the SendMessage path and the final save all run
  // inside one scope.
  Storage::EditScope scope(database_->storage());

  // One person named and nothing else that would make the thread new: the
  // chat with that person, when there is one, takes the message.
  const bool chat_class = !request.has_thread_class() || request.thread_class() == ThreadClass::TWO_PERSON_CHAT ||
                          request.thread_class() == ThreadClass::GROUP_CHAT;
  // The title counts by presence: one sent as "" already asks for a new thread, though the code
  // below stores only a title that is not empty.
  if (request.user_ids_size() == 1 && request.contacts_size() == 0 && !request.has_title() &&
      request.folder_ids_size() == 0 && chat_class) {
    std::string contact_id;
    Contact contact;
    // The way goes from the user id to the contact, and from the contact to its thread. When a
    // step finds nothing the call does not fail; it goes on to make a new thread.
    if (database_->autocomplete()->GetContactIdForUserId(request.user_ids(0), &contact_id) &&
        database_->storage()->Read(contact_id, &contact, true) && contact.has_thread_id()) {
      // Set before the message is looked at, so the page gets the chat's id even when it sends no
      // message.
      response->set_thread_id(contact.thread_id());
      if (!request.has_message()) return true;
      proto::handlers::SendMessage_Request send;
      *send.mutable_message() = request.message();
      // Replaces whatever thread the page's message names, so the message goes to the chat just
      // found.
      send.mutable_message()->set_thread_id(contact.thread_id());
      proto::handlers::SendMessage_Response sent;
      return SendMessage(send, &sent, changes);
    }
  }

  // One reading of the clock serves the inbox position, the creator's membership and the first
  // message, so their times are equal.
  const int64_t now = timestamp();
  Thread thread;
  thread.set_id(ID::NewTempId(proto::id::THREAD));
  thread.add_dirty(1);
  thread.set_author_id(user_id_);
  // An absent class is not a channel.
  if (request.thread_class() != ThreadClass::CHANNEL) thread.set_inbox_position(now);
  thread.add_permits(proto::access::ALL);
  thread.add_reachable_permits(proto::access::ALL);
  // An empty title stays unset, and the choice of the effective title below relies on that through
  // has_title().
  if (!request.title().empty()) thread.set_title(request.title());

  if (request.has_thread_class()) {
    thread.set_thread_class(request.thread_class());
  } else {
    // Counts the ids as sent, the user's own included: the user and Ann make two people and so a
    // group chat, though Ann is the only other member. With nobody named and no folder the class
    // stays unset.
    const int people = request.user_ids_size() + request.contacts_size();
    const bool filed = request.folder_ids_size() > 0;
    if (people == 1) {
      thread.set_thread_class(filed ? ThreadClass::GROUP_CHAT : ThreadClass::TWO_PERSON_CHAT);
    } else if (people >= 2 || filed) {
      thread.set_thread_class(ThreadClass::GROUP_CHAT);
    }
  }
  response->set_thread_id(thread.id());

  // Made apart from the recipients; the loop over them skips the user's own id, so the creator
  // does not get a second membership.
  const std::shared_ptr<ThreadMember> creator = CreatorMembership(thread.id(), user_id_, now);

  std::vector<std::shared_ptr<FolderObject>> placements;
  for (const std::string& folder_id : request.folder_ids()) {
    Folder folder;
    // A folder that is not stored is passed over and the thread is still made, whereas
    // CreateDocument fails in that case. The placements get no position here.
    if (!database_->storage()->Read(folder_id, &folder, true)) continue;
    placements.push_back(CreateFolderObject(folder.id(), thread.id(), proto::access::ThreadAccess::OWN));
  }

  Thread_InboxRecord* inbox = thread.mutable_inbox_record();
  ::syncer::Message first;
  if (request.has_message()) {
    // The page's message is copied whole, so its text and type stay, and then its identity,
    // thread, author and time are overwritten. The snippet is copied only after that, so the inbox
    // record carries the same id as the stored message.
    first = request.message();
    first.set_id(ID::NewTempId(proto::id::MESSAGE));
    first.add_dirty(1);
    first.set_thread_id(thread.id());
    first.set_root_id(thread.id());
    first.set_created_usec(now);
    first.set_author_id(user_id_);
    *inbox->mutable_snippet_message() = first;
  }

  // Also counts the user's own id. With several, the others appear by first name and the user's
  // picture leads; with one, the title is the full name and there is no picture of the user.
  const bool several = request.user_ids_size() > 1;
  if (several) inbox->add_snippet_picture_user_ids(user_id_);
  std::vector<std::shared_ptr<ThreadMember>> members;
  std::vector<std::string> names;
  for (const std::string& user_id : request.user_ids()) {
    if (user_id == user_id_) continue;
    members.push_back(CreateThreadMember(thread.id(), user_id, proto::access::ThreadAccess::OWN));
    inbox->add_snippet_picture_user_ids(user_id);
    User user;
    // A recipient whose user is not stored still gets a membership and a picture id, but adds
    // nothing to the title or to the count after " + ".
    if (database_->storage()->Read(user_id, &user, true)) names.push_back(several ? user.first_name() : user.name());
  }
  inbox->set_title_from_other_user_names(JoinedNames(names));
  if (thread.has_title()) {
    inbox->set_effective_title(thread.title());
  } else {
    // Invited contacts give no names, so a thread with invitees alone is "Untitled".
    inbox->set_effective_title(names.empty() ? kUntitled : inbox->title_from_other_user_names());
  }

  std::vector<std::shared_ptr<InvitedThreadMember>> invitations;
  for (const proto::users::AddressBookContact& contact : request.contacts()) {
    invitations.push_back(CreateInvitedThreadMember(thread.id(), contact, proto::access::ThreadAccess::OWN));
  }

  // The recipients are counted from the memberships made, without the creator or the user's own
  // id. This is recorded before the save, whatever the save returns.
  metrics_->Record("start_thread", {{"num_recipients", std::to_string(members.size())},
                                    {"num_invitees", std::to_string(invitations.size())}});
  // The list holds plain pointers; the objects belong to the locals of this function, which must
  // live until SaveObjects returns.
  SaveList objects = {&thread, creator.get()};
  for (const auto& placement : placements) objects.push_back(placement.get());
  if (request.has_message()) objects.push_back(&first);
  for (const auto& member : members) objects.push_back(member.get());
  for (const auto& invitation : invitations) objects.push_back(invitation.get());
  return database_->storage()->SaveObjects(objects, changes);
}

// Everything that can refuse the request comes first: the user, the form of the ids, the folder
// and its workgroups. After that the objects are built in memory and only the save itself can
// fail.
bool Handlers::CreateDocument(const proto::handlers::CreateDocument_Request& request,
                              proto::handlers::CreateDocument_Response* response, Changes* changes) {
  // The edge positions of the folders stay free until the placements are
  // saved.
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false)) return false;
  // Presence decides: a folder id sent empty does not fall back to the personal folder but goes to
  // the check as it is.
  const std::string& folder_id = request.has_folder_id() ? request.folder_id() : user.personal_folder_id();
  if (!CheckPageId("CREATE_DOCUMENT", "folder", folder_id, proto::id::FOLDER)) return false;
  if (!request.copy_document_id().empty() &&
      !CheckPageId("CREATE_DOCUMENT", "copied document", request.copy_document_id(), proto::id::DOCUMENT)) {
    return false;
  }
  Folder folder;
  if (!database_->storage()->Read(folder_id, &folder, true)) return false;
  std::vector<std::shared_ptr<Workgroup>> workgroups;
  if (!GetFolderWorkgroups(folder, &workgroups)) return false;
  const bool personal = folder.folder_type() != proto::folders::FolderEnum::SHARED;

  // A document starred on creation is also filed among the user's own; one
  // made in a folder whose members the user is not among, of a workgroup
  // the whole company may edit, also goes to the user's archive.
  std::string second_folder_id;
  // The starred folder is settled first, so the archive rule is not tried for it.
  if (folder.id() == user.starred_folder_id()) {
    second_folder_id = user.personal_folder_id();
  } else if (folder.inherit_mode() == proto::folders::FolderEnum::INHERIT) {
    std::set<std::string> parent_members;
    // Collected from the parent and not from the folder itself: being a member of the folder alone
    // does not keep the document out of the archive.
    CollectFolderMemberUserIds(folder.parent_id(), &parent_members);
    if (!parent_members.count(user_id_)) {
      for (const auto& workgroup : workgroups) {
        if (workgroup->company_id() != user.company_id() || !workgroup->has_company_privacy_settings()) continue;
        const proto::teams::CompanyPrivacySettings& privacy = workgroup->company_privacy_settings();
        if (privacy.privacy_type() == proto::teams::WorkgroupEnum::OPEN &&
            privacy.company_mode() == proto::teams::WorkgroupEnum::EDIT) {
          second_folder_id = user.archive_folder_id();
          break;
        }
      }
    }
  }

  const int64_t now = timestamp();
  // The same characters go into the thread's id and the document's shard_chars, so they are drawn
  // once and kept.
  const std::string shard_chars = Base64UrlEncode15Bits(GenerateRandom15Bits());
  Thread thread;
  thread.set_id(ID::NewTempThreadId(shard_chars));
  thread.add_dirty(1);
  thread.set_author_id(user_id_);
  thread.set_inbox_position(now);
  thread.add_permits(proto::access::ALL);
  thread.add_reachable_permits(proto::access::ALL);
  thread.set_personal(personal);
  if (request.has_template_mode()) {
    thread.set_template_mode(request.template_mode());
    thread.set_draft_template_creator_id(user_id_);
  }
  response->set_thread_id(thread.id());

  Document document;
  document.set_id(ID::NewTempId(proto::id::DOCUMENT));
  document.add_dirty(1);
  document.set_thread_id(thread.id());
  document.set_root_id(thread.id());
  document.set_title(request.title());
  document.set_updated_usec(now);
  document.set_has_spreadsheets_cell_formats(true);
  // Set without asking whether the request has them, so this field and the country code are
  // present in the document even at their default values.
  document.set_has_10x_format(request.has_10x_format());
  document.set_country_code(request.country_code());
  document.set_shard_chars(shard_chars);
  if (!request.copy_document_id().empty()) {
    // The source's id is kept even when the source is not stored. The styles, the cell status and
    // the import mark then stay unset, and the defaults of the other branch do not apply either.
    document.set_copy_document_id(request.copy_document_id());
    Document source;
    if (database_->storage()->Read(request.copy_document_id(), &source, true)) {
      if (source.table_metadatas().metadatas_size() > 0) {
        document.set_copy_cells_status(proto::threads::CopyCellsStatus::INCOMPLETE);
      }
      if (source.has_document_style_options()) {
        *document.mutable_document_style_options() = source.document_style_options();
      }
      if (source.import_range_metadatas_size() > 0) document.set_need_refetch_formula_import(true);
    }
  } else {
    // False is written out so that the options are present in a document that is no copy.
    document.mutable_document_style_options()->set_capitalize_h3(false);
    document.mutable_document_style_options()->set_bold_checklist_parents(false);
  }
  // The request's theme comes before the user's default, and the rollout decides only when both
  // are absent.
  if (request.has_theme_type()) {
    document.mutable_theme()->set_type(request.theme_type());
  } else if (user.user_preferences().has_default_theme()) {
    document.mutable_theme()->set_type(user.user_preferences().default_theme().type());
  } else {
    proto::rollouts::RolloutState rollouts;
    database_->preferences()->GetRolloutState(&rollouts);
    document.mutable_theme()->set_type(rollouts.use_system_fonts() ? proto::threads::Theme::SYSTEM_THEME
                                                                   : proto::threads::Theme::VELMORA_THEME);
  }
  if (request.has_miniapp_mode_type() && request.miniapp_mode_type() != proto::threads::MiniAppMode::NONE) {
    document.mutable_miniapp_mode()->set_type(request.miniapp_mode_type());
  }
  if (request.has_print_options()) *document.mutable_print_options() = request.print_options();
  thread.set_document_id(document.id());

  std::shared_ptr<ThreadMember> member = CreatorMembership(thread.id(), user_id_, now);
  // The level is copied even if the folder has none set, so the field is always present on this
  // membership; the settings are copied only when the folder has them.
  member->set_folder_notification_level(folder.notification_level());
  if (folder.has_notification_settings()) {
    *member->mutable_folder_notification_settings() = folder.notification_settings();
  }

  const bool at_end = request.append_to_folder();
  std::shared_ptr<FolderObject> placement =
      CreateFolderObject(folder.id(), thread.id(), proto::access::ThreadAccess::OWN);
  // The second placement asks for the edge of its own folder, since a position has meaning only
  // among the placements of one folder.
  placement->set_position(PositionAtEdgeOfFolder(folder.id(), at_end));
  std::shared_ptr<FolderObject> second_placement;
  if (!second_folder_id.empty()) {
    second_placement = CreateFolderObject(second_folder_id, thread.id(), proto::access::ThreadAccess::OWN);
    second_placement->set_position(PositionAtEdgeOfFolder(second_folder_id, at_end));
  }

  Thread_InboxRecord* inbox = thread.mutable_inbox_record();
  inbox->set_effective_title(kUntitled);
  if (!personal) {
    // The creator first, then the folder's members by id: three faces.
    inbox->add_snippet_picture_user_ids(user_id_);
    // The set is ordered by id, which makes the choice of faces the same for the same members. The
    // limit is tested before each addition, so at most two members follow the creator.
    std::set<std::string> folder_members;
    CollectFolderMemberUserIds(folder.id(), &folder_members);
    for (const std::string& member_id : folder_members) {
      if (inbox->snippet_picture_user_ids_size() >= 3) break;
      if (member_id != user_id_) inbox->add_snippet_picture_user_ids(member_id);
    }
  }
  // Unlike the document's field, this one also takes the mode NONE.
  if (request.has_miniapp_mode_type()) inbox->set_miniapp_mode_type(request.miniapp_mode_type());

  metrics_->Record("create_document", {{"folder_id", folder.id()}});
  // Four objects, or five with the second placement, go into one batch, because the thread and the
  // document refer to each other by temporary id.
  SaveList objects = {&thread, &document, member.get(), placement.get()};
  if (second_placement) objects.push_back(second_placement.get());
  return database_->storage()->SaveObjects(objects, changes);
}

}  // namespace syncer
