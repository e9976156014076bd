// The folder families' tests over a real account database: the conversation
// fixture with the signed-in user's own folders (personal, desktop, archive,
// trash, sidebar, starred) stored as the server's copies, builders of the
// folders, memberships, invitations and workgroups the server sends, a
// folder made here whose temporary id the server has replaced since, and
// folder listings read back as the page reads them.
#ifndef TESTING_FOLDER_FIXTURE_H_
#define TESTING_FOLDER_FIXTURE_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/conversation_fixture.h"

namespace syncer::testing {

class FolderFixture : public ConversationFixture {
 protected:
  using FolderEnum = proto::folders::FolderEnum;

  const std::string personal_ = ServerId(proto::id::FOLDER, "persnl");
  const std::string desktop_ = ServerId(proto::id::FOLDER, "desktp");
  const std::string archive_ = ServerId(proto::id::FOLDER, "archiv");
  const std::string trash_ = ServerId(proto::id::FOLDER, "trash1");
  const std::string sidebar_ = ServerId(proto::id::FOLDER, "sideb1");
  const std::string starred_ = ServerId(proto::id::FOLDER, "starrd");

  // The signed-in user with its own folders, each of its class.
  User* StoreSelfWithFolders(Payload* payload) {
    User* user = StoreSelf(payload);
    user->set_personal_folder_id(personal_);
    user->set_desktop_folder_id(desktop_);
    user->set_archive_folder_id(archive_);
    user->set_trash_folder_id(trash_);
    user->set_sidebar_folder_id(sidebar_);
    user->set_starred_folder_id(starred_);
    AddClassFolder(payload, personal_, FolderEnum::PERSONAL);
    AddClassFolder(payload, desktop_, FolderEnum::DESKTOP);
    AddClassFolder(payload, archive_, FolderEnum::ARCHIVE);
    AddClassFolder(payload, trash_, FolderEnum::TRASH);
    AddClassFolder(payload, sidebar_, FolderEnum::SIDEBAR);
    AddClassFolder(payload, starred_, FolderEnum::STARRED);
    return user;
  }
  void StoreSelfWithFolders() {
    Payload payload;
    StoreSelfWithFolders(&payload);
    ASSERT_TRUE(Apply(payload));
  }

  Folder* AddClassFolder(Payload* payload, const std::string& id, FolderEnum::Class folder_class,
                         FolderEnum::Type type = FolderEnum::PRIVATE) {
    Folder* folder = AddFolder(payload, id, type);
    folder->set_folder_class(folder_class);
    folder->set_creator_id(kUserId);
    return folder;
  }
  // A folder below `parent`, with the full path of a child of a root.
  Folder* AddChildFolder(Payload* payload, const std::string& id, const std::string& parent,
                         FolderEnum::Type type = FolderEnum::SHARED) {
    Folder* folder = AddFolder(payload, id, type);
    folder->set_parent_id(parent);
    folder->set_full_path(parent + "," + id);
    return folder;
  }
  FolderMember* AddFolderMember(Payload* payload, const std::string& id, const std::string& folder_id,
                                const std::string& user_id) {
    FolderMember* member = ServerCopy(payload->add_folder_members(), id, folder_id);
    member->set_folder_id(folder_id);
    member->set_user_id(user_id);
    return member;
  }
  InvitedFolderMember* AddInvitation(Payload* payload, const std::string& id, const std::string& folder_id,
                                     const std::string& email) {
    InvitedFolderMember* invited = ServerCopy(payload->add_invited_folder_members(), id, folder_id);
    invited->set_folder_id(folder_id);
    invited->set_email(email);
    invited->set_contact_info(email);
    return invited;
  }
  Workgroup* AddWorkgroup(Payload* payload, const std::string& id, const std::string& folder_id,
                          const std::string& company_id) {
    Workgroup* workgroup = ServerCopy(payload->add_workgroups(), id, id);
    workgroup->set_folder_id(folder_id);
    workgroup->set_company_id(company_id);
    return workgroup;
  }
  WorkgroupMember* AddWorkgroupMember(Payload* payload, const std::string& id, const std::string& workgroup_id,
                                      const std::string& user_id) {
    WorkgroupMember* member = ServerCopy(payload->add_workgroup_members(), id, workgroup_id);
    member->set_workgroup_id(workgroup_id);
    member->set_user_id(user_id);
    return member;
  }

  // A shared root folder made here under a temporary id, which the upload
  // has since replaced by `server_id`; returns the temporary id.
  std::string StoreRenamedFolder(const std::string& server_id) {
    const std::string temp = "temp:O" + std::string(31, 'c');
    Folder local;
    local.set_id(temp);
    local.set_folder_type(FolderEnum::SHARED);
    local.set_full_path(temp);
    local.add_dirty(1);
    EXPECT_TRUE(Save({&local}));
    Payload sent;
    std::string client_id;
    int64_t sequence;
    Changes claimed(Changes::NETWORK);
    EXPECT_TRUE(database_->storage()->ClaimDirtyObjects(&sent, &client_id, &sequence, &claimed));
    Payload answer;
    Folder* server = ServerCopy(answer.add_folders(), server_id, server_id);
    server->set_temp_id(temp);
    server->set_folder_type(FolderEnum::SHARED);
    server->set_full_path(server_id);
    EXPECT_TRUE(database_->storage()->SavePayloads(sent, answer, &claimed));
    return temp;
  }

  // The folder's listing, top first.
  std::vector<std::string> Listing(const std::string& folder_id) { return Listed("FolderObject/folder/" + folder_id); }
  // The objects of the folder's listing, top first.
  std::vector<std::string> ListedObjects(const std::string& folder_id) {
    std::vector<std::string> objects;
    for (const std::string& id : Listing(folder_id)) objects.push_back(Stored<FolderObject>(id).object_id());
    return objects;
  }
  // The live placements of an object, in any folder.
  std::vector<FolderObject> PlacementsOf(const std::string& object_id) {
    std::vector<FolderObject> placements;
    for (const std::string& id : Listed("FolderObject/object/" + object_id)) {
      placements.push_back(Stored<FolderObject>(id));
    }
    return placements;
  }
};

}  // namespace syncer::testing

#endif  // TESTING_FOLDER_FIXTURE_H_
