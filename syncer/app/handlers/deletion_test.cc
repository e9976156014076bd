// Deletion and archiving through Call, over the user's own folders, folders,
// threads, placements, memberships and invitations stored as the server's
// copies: a shared folder archived (once or again), a folder deleted out of
// every folder (also when folders file each other), a thread deleted with
// or without a document (into the trash, with one deletion id) and a
// channel, and the calls refused; what each left in the store, its dirty
// lists, the folder, placement, member and invitation lists, the metrics
// and the change record.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/order.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/folder_fixture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using proto::folders::FolderObjectEnum;
using proto::folders::InvitedFolderMemberEnum;
using syncer::testing::DirtyList;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// The tests store a small tree of folders, placements and memberships as server copies, make one
// call through the helpers, and then compare three views of the outcome: the stored objects with
// their dirty lists, the index listings, and the ids in the change record. A deleted object stays
// readable with Stored while it drops out of the listings and of PlacementsOf, so both are
// checked. StoreFolders comes before StoreThread, whose placements lie in folders the former
// stores. The numbers in the expected dirty lists are protobuf field numbers, in the order in
// which the handler added them.
class DeletionTest : public syncer::testing::FolderFixture {
 protected:
  const std::string shared_ = ServerId(proto::id::FOLDER, "shared");
  const std::string parent_ = ServerId(proto::id::FOLDER, "parent");
  const std::string other_folder_ = ServerId(proto::id::FOLDER, "otherf");
  const std::string in_parent_ = ServerId(proto::id::FOLDER_OBJECT, "inpart");
  const std::string in_other_ = ServerId(proto::id::FOLDER_OBJECT, "inothr");
  const std::string other_ = ServerId(proto::id::USER, "other1");
  const std::string own_membership_ = ServerId(proto::id::FOLDER_MEMBER, "memslf");
  const std::string other_membership_ = ServerId(proto::id::FOLDER_MEMBER, "memoth");
  const std::string pending_ = ServerId(proto::id::INVITED_FOLDER_MEMBER, "pendng");
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  // StoreFolders adds a placement for this thread and for the trashed one, but no Thread record.
  // They are the neighbours that show whether a newly filed object lands above what was there.
  const std::string archived_thread_ = ServerId(proto::id::THREAD, "archvd");
  const std::string trashed_thread_ = ServerId(proto::id::THREAD, "trashd");

  // The user with its folders, the archive and the trash each holding one
  // thread at "m"; a shared folder below `parent_`, placed there and in
  // `other_folder_`, with the user and `other_` as members and one pending
  // invitation.
  void StoreFolders() {
    Payload payload;
    StoreSelfWithFolders(&payload);
    AddUser(&payload, other_, "Other Person", "Other");
    AddFolder(&payload, parent_, FolderEnum::SHARED);
    AddFolder(&payload, other_folder_, FolderEnum::PRIVATE);
    // The parent is a field of the folder itself, apart from the placements added next. Archiving
    // has to change both: the field to the archive, the placements to a single one there.
    AddChildFolder(&payload, shared_, parent_);
    AddPlacement(&payload, in_parent_, parent_, shared_, "k", FolderObjectEnum::FOLDER);
    AddPlacement(&payload, in_other_, other_folder_, shared_, "k", FolderObjectEnum::FOLDER);
    AddFolderMember(&payload, own_membership_, shared_, kUserId);
    AddFolderMember(&payload, other_membership_, shared_, other_);
    AddInvitation(&payload, pending_, shared_, "pending@example.org");
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "archvd"), archive_, archived_thread_, "m");
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "trashd"), trash_, trashed_thread_, "m");
    ASSERT_TRUE(Apply(payload));
  }

  // A thread placed in `parent_` and `other_folder_`, of `thread_class`, with
  // a document when `with_document`.
  void StoreThread(bool with_document, proto::threads::ThreadEnum::Class thread_class) {
    Payload payload;
    Thread* thread = AddThread(&payload, thread_);
    if (with_document) thread->set_document_id(ServerId(proto::id::DOCUMENT, "docmnt"));
    thread->set_thread_class(thread_class);
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "thrdp1"), parent_, thread_, "d");
    AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, "thrdp2"), other_folder_, thread_, "d");
    ASSERT_TRUE(Apply(payload));
  }

  template <typename Request>
  bool Archive(const Request& request, Changes* changes = nullptr) {
    proto::handlers::FolderDeleteAndArchive_Response response;
    return Call(proto::handlers::FOLDER_DELETE_AND_ARCHIVE, request, &response, changes);
  }
  bool ArchiveFolder(const std::string& folder_id, Changes* changes = nullptr) {
    proto::handlers::FolderDeleteAndArchive_Request request;
    request.set_folder_id(folder_id);
    return Archive(request, changes);
  }
  bool DeleteFolder(const std::string& folder_id, Changes* changes = nullptr) {
    proto::handlers::DeleteFolder_Request request;
    request.set_folder_id(folder_id);
    proto::handlers::DeleteFolder_Response response;
    return Call(proto::handlers::DELETE_FOLDER, request, &response, changes);
  }
  bool DeleteThread(const std::string& thread_id, Changes* changes = nullptr) {
    proto::handlers::DeleteThread_Request request;
    request.set_thread_id(thread_id);
    proto::handlers::DeleteThread_Response response;
    return Call(proto::handlers::DELETE_THREAD, request, &response, changes);
  }
  // The placement stored under the server id of `tail`, live or not.
  FolderObject Placement(const std::string& tail) {
    return Stored<FolderObject>(ServerId(proto::id::FOLDER_OBJECT, tail));
  }
};

TEST_F(DeletionTest, ArchivingFilesASharedFolderInTheArchiveAloneAndCutsEverybodyElseOff) {
  StoreFolders();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(ArchiveFolder(shared_, &changes));

  // At the top of the archive, placed nowhere else.
  EXPECT_THAT(ListedObjects(archive_), ElementsAre(shared_, archived_thread_));
  // Two older placements are still stored, as the loop below reads them, but they are deleted and
  // so not counted here.
  const std::vector<FolderObject> placements = PlacementsOf(shared_);
  ASSERT_THAT(placements, SizeIs(1));
  const FolderObject& archived = placements[0];
  EXPECT_EQ(archived.folder_id(), archive_);
  EXPECT_EQ(archived.object_type(), FolderObjectEnum::FOLDER);
  // The top position is generated from the "m" of the thread already in the archive, with no bound
  // on the other side, and lists ahead of it.
  EXPECT_EQ(archived.position(), Order::Generate("m", ""));
  EXPECT_EQ(DirtyList(archived.dirty()), std::vector<int>{1});
  EXPECT_THAT(Listing(parent_), IsEmpty());
  EXPECT_THAT(Listing(other_folder_), IsEmpty());
  for (const std::string& id : {in_parent_, in_other_}) {
    const FolderObject removed = Stored<FolderObject>(id);
    EXPECT_TRUE(removed.deleted());
    // Archiving marks field 3, deleted, and leaves the position alone. Deleting a folder goes
    // through RemoveObjectFromFolders, which empties the position too and so gives 9 and 3.
    EXPECT_EQ(DirtyList(removed.dirty()), std::vector<int>{3});
  }

  // Archived, not deleted: it hangs from the archive folder now.
  const Folder folder = Stored<Folder>(shared_);
  EXPECT_FALSE(folder.deleted());
  EXPECT_TRUE(folder.delete_and_archive());
  EXPECT_EQ(folder.parent_id(), archive_);
  // Field 10 is the parent, marked because it changed from `parent_` to the archive. The
  // delete_and_archive flag is set without a mark, so it does not appear here.
  EXPECT_EQ(DirtyList(folder.dirty()), std::vector<int>{10});

  // Only the user's own membership is left; the invitation is withdrawn.
  EXPECT_THAT(Listed("FolderMember/" + shared_), ElementsAre(own_membership_));
  // The handler passes over the membership whose user is the signed-in one, so this record is not
  // written at all.
  EXPECT_THAT(DirtyList(Stored<FolderMember>(own_membership_).dirty()), IsEmpty());
  const FolderMember cut_off = Stored<FolderMember>(other_membership_);
  EXPECT_TRUE(cut_off.deleted());
  EXPECT_EQ(DirtyList(cut_off.dirty()), std::vector<int>{3});
  EXPECT_THAT(Listed("InvitedFolderMember/" + shared_), IsEmpty());
  const InvitedFolderMember withdrawn = Stored<InvitedFolderMember>(pending_);
  // An invitation is withdrawn by its level, not by a deleted flag; that alone takes it out of the
  // listing. Field 9 is the level here, whereas on a placement 9 is the position.
  EXPECT_EQ(withdrawn.level(), InvitedFolderMemberEnum::REMOVED);
  EXPECT_EQ(DirtyList(withdrawn.dirty()), std::vector<int>{9});

  // Six objects are written: the new placement, the folder, its two old placements, the other
  // member and the invitation. The user's own membership and the archive folder itself are not
  // among them.
  EXPECT_THAT(Tell(changes).ids,
              UnorderedElementsAre(archived.id(), shared_, in_parent_, in_other_, other_membership_, pending_));
}

// The archive's placement this replica lists may be stale (another device
// may have moved the folder out of the archive since, unseen here), so the
// folder gets a placement of its own at the top of the archive and the
// listed one goes with the others: the folder ends in the archive once,
// whatever the server held.
TEST_F(DeletionTest, ArchivingAnArchivedFolderPlacesItAnewAndKeepsItsParent) {
  StoreFolders();
  const std::string listed = ServerId(proto::id::FOLDER_OBJECT, "inarch");
  Payload payload;
  // Stores the shared folder again, now with the archive as its parent. The empty dirty list
  // expected below rests on this copy having replaced the one from StoreFolders: with `parent_`
  // still in the field, the handler would mark field 10.
  Folder* folder = AddChildFolder(&payload, shared_, archive_);
  folder->set_sequence(2);
  // The folder now has three live placements: this one, which the handler sorts into `in_archive`,
  // and the two from StoreFolders, which go into `elsewhere`. One new placement must replace them
  // all.
  AddPlacement(&payload, listed, archive_, shared_, "a", FolderObjectEnum::FOLDER);
  ASSERT_TRUE(Apply(payload));
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(ArchiveFolder(shared_, &changes));

  const std::vector<FolderObject> placements = PlacementsOf(shared_);
  ASSERT_THAT(placements, SizeIs(1));
  const FolderObject& archived = placements[0];
  EXPECT_EQ(archived.folder_id(), archive_);
  EXPECT_EQ(DirtyList(archived.dirty()), std::vector<int>{1});
  // The new placement leads the thread at "m", although the old one stood at "a": its place is
  // worked out from the top of the listing, not taken over from the placement it replaces.
  EXPECT_THAT(Listing(archive_), ElementsAre(archived.id(), ServerId(proto::id::FOLDER_OBJECT, "archvd")));
  const FolderObject gone = Stored<FolderObject>(listed);
  EXPECT_TRUE(gone.deleted());
  EXPECT_EQ(DirtyList(gone.dirty()), std::vector<int>{3});
  EXPECT_TRUE(Stored<FolderObject>(in_parent_).deleted());
  EXPECT_TRUE(Stored<FolderObject>(in_other_).deleted());
  // Written for its local mark, with no mark for the upload.
  const Folder stored = Stored<Folder>(shared_);
  EXPECT_TRUE(stored.delete_and_archive());
  // The parent already was the archive, so the handler adds no mark, yet it still saves the folder
  // for the flag. That is why the id is in the change record while the dirty list is empty.
  EXPECT_THAT(DirtyList(stored.dirty()), IsEmpty());
  EXPECT_THAT(Tell(changes).ids, Contains(shared_));
  EXPECT_THAT(Tell(changes).ids, Contains(listed));
}

TEST_F(DeletionTest, OnlyASharedFolderIsArchivedAndOnlyIntoAnArchiveFolder) {
  StoreFolders();
  const std::string private_folder = ServerId(proto::id::FOLDER, "privat");
  Payload payload;
  AddFolder(&payload, private_folder, FolderEnum::PRIVATE);
  ASSERT_TRUE(Apply(payload));
  struct Case {
    const char* name;
    std::string folder;
    bool archive_folder;
  };
  // Each case stops at a different check: the private folder at its type, the absent one at the
  // read, the thread id at the check of the id's form before anything is read, and the last at the
  // user's empty archive folder id.
  const Case cases[] = {
      {"a private folder", private_folder, true},
      {"a folder that is not stored", ServerId(proto::id::FOLDER, "absent"), true},
      {"a thread for a folder", ServerId(proto::id::THREAD, "thrd01"), true},
      {"a user without an archive folder", shared_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This replaces the stored user for the rest of the test, so the case has to stay last: any
    // case after it would be refused for the missing archive folder instead of its own reason.
    if (!c.archive_folder) {
      Payload self;
      StoreSelf(&self, 2);
      ASSERT_TRUE(Apply(self));
    }
    // Taken after the case's own setup, so that a difference afterwards can come from the refused
    // call alone.
    const std::vector<std::string> dirty_before = DirtyKeys();
    Changes changes(Changes::LOCAL);
    proto::handlers::FolderDeleteAndArchive_Request request;
    request.set_folder_id(c.folder);
    EXPECT_FALSE(Archive(request, &changes));
    EXPECT_EQ(DirtyKeys(), dirty_before);
    EXPECT_THAT(Tell(changes).ids, IsEmpty());
  }
  // The shared folder was named in the last case and still has both placements and both
  // memberships from StoreFolders.
  EXPECT_THAT(PlacementsOf(shared_), SizeIs(2));
  EXPECT_THAT(Listed("FolderMember/" + shared_), SizeIs(2));
}

TEST_F(DeletionTest, ADeletedFolderLeavesEveryFolderItWasPlacedIn) {
  StoreFolders();
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(DeleteFolder(shared_, &changes));

  const Folder folder = Stored<Folder>(shared_);
  EXPECT_TRUE(folder.deleted());
  EXPECT_EQ(DirtyList(folder.dirty()), std::vector<int>{3});
  EXPECT_THAT(PlacementsOf(shared_), IsEmpty());
  EXPECT_THAT(Listing(parent_), IsEmpty());
  EXPECT_THAT(Listing(other_folder_), IsEmpty());
  for (const std::string& id : {in_parent_, in_other_}) {
    const FolderObject removed = Stored<FolderObject>(id);
    EXPECT_TRUE(removed.deleted());
    // The position is set to an empty string, not cleared, so the field is present and empty.
    EXPECT_TRUE(removed.has_position());
    EXPECT_EQ(removed.position(), "");
    // DeleteFolder passes an empty deletion id, and RemoveObjectFromFolders then leaves the field
    // unset.
    EXPECT_FALSE(removed.has_deletion_id());
    // The position is marked before the deleted flag, and the lists are compared in order, so {3,
    // 9} would not match.
    EXPECT_EQ(DirtyList(removed.dirty()), (std::vector<int>{9, 3}));
  }
  // Its members and invitations are the server's to settle.
  EXPECT_THAT(Listed("FolderMember/" + shared_), SizeIs(2));
  EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(shared_, in_parent_, in_other_));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("delete_folder folder_id=" + shared_));

  const std::vector<std::string> dirty_before = DirtyKeys();
  // The read fails before the first write, so the refused call leaves no new dirty key.
  EXPECT_FALSE(DeleteFolder(ServerId(proto::id::FOLDER, "absent")));
  EXPECT_EQ(DirtyKeys(), dirty_before);
}

TEST_F(DeletionTest, AFolderInATreeThatLoopsIsDeletedWithItsOwnPlacementsOnly) {
  StoreSelfWithFolders();
  struct Case {
    const char* name;
    // Folder tails, each the parent of the next and the last of the first;
    // each is placed in its parent.
    std::vector<std::string> ring;
  };
  // The tails differ from case to case because the store is kept between them: a ring that shared
  // ids with an earlier one would meet folders already deleted.
  const Case cases[] = {
      {"a collection filed in itself", {"collec"}},
      {"two folders filing each other", {"ringa1", "ringb1"}},
      {"three folders in a ring", {"ringa2", "ringb2", "ringc2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Payload payload;
    std::vector<std::string> ids;
    for (const std::string& tail : c.ring) ids.push_back(ServerId(proto::id::FOLDER, tail));
    for (size_t i = 0; i < ids.size(); ++i) {
      // The parent is the one before in the ring: of three folders, 0 hangs from 2, 1 from 0 and 2
      // from 1, and a ring of one hangs from itself. The size is added before 1 is taken away
      // because `i` is unsigned: 0 - 1 would wrap to a huge number whose remainder by 3 is 0,
      // making folder 0 its own parent.
      const std::string& parent = ids[(i + ids.size() - 1) % ids.size()];
      AddChildFolder(&payload, ids[i], parent)->set_folder_class(FolderEnum::COLLECTION);
      // The placement takes the tail of the folder it places, so Placement(c.ring[0]) below finds
      // the first folder's one.
      AddPlacement(&payload, ServerId(proto::id::FOLDER_OBJECT, c.ring[i]), parent, ids[i], "k",
                   FolderObjectEnum::FOLDER);
    }
    ASSERT_TRUE(Apply(payload));
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(DeleteFolder(ids[0], &changes));

    EXPECT_TRUE(Stored<Folder>(ids[0]).deleted());
    EXPECT_THAT(PlacementsOf(ids[0]), IsEmpty());
    const FolderObject removed = Placement(c.ring[0]);
    EXPECT_TRUE(removed.deleted());
    // The rest of the ring is left as it stands.
    for (size_t i = 1; i < ids.size(); ++i) {
      EXPECT_FALSE(Stored<Folder>(ids[i]).deleted());
      EXPECT_THAT(PlacementsOf(ids[i]), SizeIs(1));
    }
    // Exactly two writes, whatever the length of the ring: the folder and its one placement. A
    // walk down the tree would add the ids of the other folders.
    EXPECT_THAT(Tell(changes).ids, UnorderedElementsAre(ids[0], removed.id()));
    TakeMetrics(handlers_->metrics());
  }
}

TEST_F(DeletionTest, ADeletedDocumentGoesToTheTopOfTheTrashUnderOneDeletionId) {
  StoreFolders();
  StoreThread(true, proto::threads::ThreadEnum::DOCUMENT);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(DeleteThread(thread_, &changes));

  const Thread thread = Stored<Thread>(thread_);
  EXPECT_TRUE(thread.deleted());
  // The id is the first 12 characters of a random hex string.
  EXPECT_THAT(thread.deletion_id(), MatchesRegex("[0-9a-f]{12}"));
  // The deletion id is stored on the thread without a mark of its own; the deleted flag, field 3,
  // is the one mark.
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{3});
  for (const std::string& tail : {"thrdp1", "thrdp2"}) {
    const FolderObject removed = Placement(tail);
    EXPECT_TRUE(removed.deleted());
    EXPECT_EQ(removed.position(), "");
    EXPECT_EQ(removed.deletion_id(), thread.deletion_id());
    EXPECT_EQ(DirtyList(removed.dirty()), (std::vector<int>{9, 3}));
  }
  // The shared folder's placements stay: those removed are looked up by the thread's id, not by
  // the folder they lie in.
  EXPECT_THAT(Listing(parent_), ElementsAre(in_parent_));
  EXPECT_THAT(Listing(other_folder_), ElementsAre(in_other_));

  EXPECT_THAT(ListedObjects(trash_), ElementsAre(thread_, trashed_thread_));
  // The trash placement outlives the deletion because the handler makes it after
  // RemoveObjectFromFolders. Made before, it would be among the thread's placements and be deleted
  // with them.
  const std::vector<FolderObject> placements = PlacementsOf(thread_);
  ASSERT_THAT(placements, SizeIs(1));
  const FolderObject& trashed = placements[0];
  EXPECT_EQ(trashed.folder_id(), trash_);
  EXPECT_EQ(trashed.position(), Order::Generate("m", ""));
  EXPECT_EQ(trashed.deletion_id(), thread.deletion_id());
  EXPECT_EQ(trashed.thread_access_level(), proto::access::ThreadAccess::OWN);
  // A new placement carries the single mark 1, although its deletion id and position are set after
  // it was created.
  EXPECT_EQ(DirtyList(trashed.dirty()), std::vector<int>{1});
  EXPECT_THAT(Tell(changes).ids,
              UnorderedElementsAre(thread_, Placement("thrdp1").id(), Placement("thrdp2").id(), trashed.id()));
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("delete_thread thread_id=" + thread_));

  // Another deletion, another id.
  const std::string second = ServerId(proto::id::THREAD, "second");
  Payload payload;
  AddThread(&payload, second)->set_document_id(ServerId(proto::id::DOCUMENT, "second"));
  ASSERT_TRUE(Apply(payload));
  // This thread was given no placement, so nothing is removed from a folder, but having a document
  // is enough for it to get a deletion id.
  ASSERT_TRUE(DeleteThread(second));
  EXPECT_NE(Stored<Thread>(second).deletion_id(), thread.deletion_id());
}

TEST_F(DeletionTest, AThreadWithoutADocumentLeavesItsFoldersWithoutATrashPlacement) {
  StoreFolders();
  StoreThread(false, proto::threads::ThreadEnum::GROUP_CHAT);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(DeleteThread(thread_, &changes));

  const Thread thread = Stored<Thread>(thread_);
  EXPECT_TRUE(thread.deleted());
  // Without a document the handler still sets the field, to an empty string, so it is present on
  // the thread. The placements below lack it, as an empty id is not copied to them.
  EXPECT_TRUE(thread.has_deletion_id());
  EXPECT_EQ(thread.deletion_id(), "");
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{3});
  for (const std::string& tail : {"thrdp1", "thrdp2"}) {
    const FolderObject removed = Placement(tail);
    EXPECT_TRUE(removed.deleted());
    EXPECT_FALSE(removed.has_deletion_id());
  }
  EXPECT_THAT(PlacementsOf(thread_), IsEmpty());
  EXPECT_THAT(ListedObjects(trash_), ElementsAre(trashed_thread_));
  // The sidebar is written again for a channel only, and this thread is a group chat.
  EXPECT_THAT(Tell(changes).ids, Not(Contains(sidebar_)));
}

TEST_F(DeletionTest, ADeletedChannelWritesTheSidebarAgainUnchanged) {
  StoreFolders();
  StoreThread(false, proto::threads::ThreadEnum::CHANNEL);
  // Kept to compare byte for byte: the handler saves the sidebar as it read it, so the change
  // record names it while its contents stay the same.
  const Folder before = Stored<Folder>(sidebar_);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(DeleteThread(thread_, &changes));

  EXPECT_THAT(Tell(changes).ids, Contains(sidebar_));
  const Folder after = Stored<Folder>(sidebar_);
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());
  // The sidebar is saved without any dirty mark, so it is not queued among the dirty keys.
  EXPECT_THAT(DirtyKeys(), Not(Contains(DirtyKey(sidebar_))));
}

TEST_F(DeletionTest, AThreadDeletionThatFailsPartWayKeepsWhatWasWritten) {
  StoreFolders();
  StoreThread(true, proto::threads::ThreadEnum::DOCUMENT);
  // The thread is written; its placements are not.
  env_.FailLogWritesAfter(1);
  EXPECT_FALSE(DeleteThread(thread_));
  // Switched off again so that the calls further down are refused for their ids and not for a
  // failing log.
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(Stored<Thread>(thread_).deleted());
  // The placements are saved in one call, so its failure leaves both live, and the handler returns
  // before it files anything in the trash.
  EXPECT_THAT(PlacementsOf(thread_), SizeIs(2));
  EXPECT_THAT(ListedObjects(trash_), ElementsAre(trashed_thread_));

  const std::vector<std::string> dirty_before = DirtyKeys();
  Changes changes(Changes::LOCAL);
  // The first id has the right form but names nothing stored, so the read fails. The second has
  // the thread's tail under the folder type and is turned away before any read. Neither reaches a
  // write.
  EXPECT_FALSE(DeleteThread(ServerId(proto::id::THREAD, "absent"), &changes));
  EXPECT_FALSE(DeleteThread(ServerId(proto::id::FOLDER, "thrd01"), &changes));
  EXPECT_EQ(DirtyKeys(), dirty_before);
  EXPECT_THAT(Tell(changes).ids, IsEmpty());
}

}  // namespace
}  // namespace syncer
