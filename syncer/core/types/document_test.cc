/*
 * Writes documents through the fixture and checks what the document type leaves behind: download
 * requests and parcels in the store, section lists and sections after an id replacement, and the
 * thread and table entries of the local indexes. Requests are compared by their full keys, which
 * carry the version, so a wrong version fails as surely as a missing request.
 */
#include "syncer/core/types/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

// The first two ids stand for one document, after and before the server has named it.
const std::string kDocumentId = "abcABAdocum";
const std::string kTempDocumentId = "temp:B0123456789abcdef0123456789abcde";
const std::string kThreadId = "abcAAAthrd1";

// The tests vary the id and updated_usec; the latter decides which thumbnail version is asked for.
Document MakeDocument(const std::string& id, int64_t updated_usec) {
  Document document;
  document.set_id(id);
  document.set_sequence(1);
  document.set_part_checksum(6);
  document.set_thread_id(kThreadId);
  document.set_updated_usec(updated_usec);
  return document;
}

class DocumentTest : public syncer::testing::WriteFixture {
 protected:
  // Puts the parcel record straight under its key, so a thumbnail is already there before the
  // first document write.
  void StoreThumbnail(const std::string& version) {
    Parcel parcel;
    parcel.set_version(version);
    parcel.set_hash(77);
    Put(ParcelKey(Parcel::THUMBNAIL, kDocumentId), parcel.SerializeAsString());
  }
  // Returns the requests for all parcels, so a stray one makes a comparison fail too.
  std::vector<std::string> Requests() { return Keys(kParcelDownloadPrefix); }
  std::string Request(const std::string& version) { return ParcelDownloadKey(Parcel::THUMBNAIL, kDocumentId, version); }
};

// The switch is never turned on here, so UpdateParcels returns before it looks at the message. The
// write at 20 asks for nothing, and the deletion at 30 leaves the parcel of version "10" in place.
TEST_F(DocumentTest, WithThumbnailsOffNothingIsReferencedOrReleased) {
  StoreThumbnail("10");
  ASSERT_TRUE(Write(MakeDocument(kDocumentId, 20)));
  Document deleted = MakeDocument(kDocumentId, 30);
  deleted.set_deleted(true);
  ASSERT_TRUE(Write(deleted));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
}

// The steps share one store and build on each other, so their order matters. With "10" stored, the
// write at 20 adds a request, the equal copy adds none, 9 is below the stored 10 and adds none,
// and 30 adds a second request beside the first.
TEST_F(DocumentTest, TheThumbnailFollowsTheDocumentsVersion) {
  storage_.set_thumbnail_parcels_enabled(true);
  struct Step {
    const char* name;
    Document document;
    std::vector<std::string> requests;
    bool parcel_kept;
  };
  // Its version 40 is the newest of all, yet no request for "40" may appear: a deleted document
  // returns before the parcel is referenced.
  Document deleted = MakeDocument(kDocumentId, 40);
  deleted.set_deleted(true);
  const Step steps[] = {
      // The stored version "10" is older than 20.
      {"new, newer than the stored thumbnail", MakeDocument(kDocumentId, 20), {Request("20")}, true},
      {"replaced by an equal copy", MakeDocument(kDocumentId, 20), {Request("20")}, true},
      {"replaced by an older copy than the thumbnail", MakeDocument(kDocumentId, 9), {Request("20")}, true},
      {"replaced by a newer copy", MakeDocument(kDocumentId, 30), {Request("20"), Request("30")}, true},
      // Dereferenced and not referenced again: the pass deletes the parcel
      // and every request of it.
      {"deleted", deleted, {}, false},
  };
  StoreThumbnail("10");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(Write(step.document));
    EXPECT_EQ(Requests(), step.requests);
    EXPECT_EQ(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)), step.parcel_kept);
  }
}

// The first write asks for nothing, because UpdateParcels returns for a temporary id. The
// replacement keeps updated_usec at 5, so the request that then appears is for version "5" under
// the server id.
TEST_F(DocumentTest, ADocumentUnderItsTemporaryIdWaitsForItsServerIdsThumbnail) {
  storage_.set_thumbnail_parcels_enabled(true);
  Document local = MakeDocument(kTempDocumentId, 5);
  local.add_dirty(7);
  ASSERT_TRUE(Write(local));
  EXPECT_TRUE(Requests().empty());

  Document server = MakeDocument(kDocumentId, 5);
  server.set_temp_id(kTempDocumentId);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(kTempDocumentId, server, &changes));
  EXPECT_EQ(Requests(), std::vector<std::string>{Request("5")});
  Parcel request;
  ASSERT_TRUE(request.ParseFromString(Get(Request("5"))));
  EXPECT_EQ(request.type(), Parcel::THUMBNAIL);
  EXPECT_EQ(request.key(), kDocumentId);
  EXPECT_FALSE(request.has_hash());
}

// Both sections name the document by its temporary id and both stand in its list. The two list
// entries move to the new id, but only the section that is itself under a temporary id gets its
// document_id rewritten.
TEST_F(DocumentTest, ANewDocumentsSectionsFollowItsServerId) {
  Document local = MakeDocument(kTempDocumentId, 5);
  local.add_dirty(7);
  Section unsaved;
  unsaved.set_id("temp:C0123456789abcdef0123456789abc01");
  unsaved.set_document_id(kTempDocumentId);
  unsaved.set_thread_id(kThreadId);
  unsaved.set_position_path("a");
  unsaved.add_dirty(8);
  Section saved;  // already under its server id: the server sends it anew
  saved.set_id("abcACAsect1");
  saved.set_document_id(kTempDocumentId);
  saved.set_thread_id(kThreadId);
  saved.set_position_path("b");
  saved.add_dirty(8);
  ASSERT_TRUE(Write({&local, &unsaved, &saved}, nullptr));

  Document server = MakeDocument(kDocumentId, 5);
  server.set_temp_id(kTempDocumentId);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(kTempDocumentId, server, &changes));
  // Goes through the whole store: the temporary id may remain in just one key, the one made by
  // TempIdKey. Values are not searched, as the saved section still holds the old id in its value.
  for (const std::string& key : Keys("")) {
    if (key.find(kTempDocumentId) != std::string::npos) EXPECT_EQ(key, TempIdKey(kTempDocumentId));
  }
  EXPECT_TRUE(Exists(IndexKey("Section/" + kDocumentId, "a", unsaved.id())));
  EXPECT_TRUE(Exists(IndexKey("Section/" + kDocumentId, "b", saved.id())));
  Section stored;
  ASSERT_TRUE(storage_.Read(unsaved.id(), &stored, false));
  EXPECT_EQ(stored.document_id(), kDocumentId);
  ASSERT_TRUE(storage_.Read(saved.id(), &stored, false));
  EXPECT_EQ(stored.document_id(), kTempDocumentId);
  ChangesData data;
  changes.Serialize(&data, false);
  // Two entries moved, but the rename is reported once, for the list as a whole.
  ASSERT_EQ(data.index_temp_ids_size(), 1);
  EXPECT_EQ(data.index_temp_ids(0).temp_id(), "Section/" + kTempDocumentId);
  EXPECT_EQ(data.index_temp_ids(0).real_id(), "Section/" + kDocumentId);
}

TEST_F(DocumentTest, TheLocalIndexesKnowItsThreadAndItsTables) {
  Document document = MakeDocument(kDocumentId, 5);
  document.mutable_table_metadatas()->add_metadatas()->set_table_id("t1");
  ASSERT_TRUE(Write(document));
  std::string thread_id;
  ASSERT_TRUE(local_indexes_.GetThreadIdForDocument(kDocumentId, &thread_id));
  EXPECT_EQ(thread_id, kThreadId);
  std::vector<std::string> with_tables;
  // No document was written for the second thread, so the filter has one id to keep and one to
  // drop.
  local_indexes_.autocomplete()->FilterThreadsWithTables({kThreadId, "abcAAAthrd2"}, &with_tables);
  EXPECT_EQ(with_tables, std::vector<std::string>{kThreadId});

  // A deleted document keeps its thread; its table is gone.
  document.set_deleted(true);
  document.mutable_table_metadatas()->mutable_metadatas(0)->set_deleted(true);
  ASSERT_TRUE(Write(document));
  ASSERT_TRUE(local_indexes_.GetThreadIdForDocument(kDocumentId, &thread_id));
  EXPECT_EQ(thread_id, kThreadId);
  // Emptied so that the thread found by the first query cannot be mistaken for a result of the
  // second.
  with_tables.clear();
  local_indexes_.autocomplete()->FilterThreadsWithTables({kThreadId}, &with_tables);
  EXPECT_TRUE(with_tables.empty());
}

TEST_F(DocumentTest, StartUpFillsTheLocalIndexesFromTheLoadedDocuments) {
  Payload payload;
  *payload.add_documents() = MakeDocument(kDocumentId, 5);
  Document* other = payload.add_documents();
  *other = MakeDocument("abcABAdocu2", 5);
  other->clear_thread_id();
  // types::Document is the behaviour object; the plain Document used elsewhere in these tests is
  // the message. It is called directly, without a write, which is why the store must still be
  // empty at the end.
  types::Document().InitializeLocalIndexes(&storage_, &local_indexes_, &payload);
  std::string thread_id;
  ASSERT_TRUE(local_indexes_.GetThreadIdForDocument(kDocumentId, &thread_id));
  EXPECT_EQ(thread_id, kThreadId);
  // An empty thread id is kept as it is.
  ASSERT_TRUE(local_indexes_.GetThreadIdForDocument("abcABAdocu2", &thread_id));
  // thread_id held kThreadId from the lookup before, so an empty string shows that the second
  // lookup set it.
  EXPECT_EQ(thread_id, "");
  EXPECT_TRUE(Keys("").empty());
}

}  // namespace
}  // namespace syncer
