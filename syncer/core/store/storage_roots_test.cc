/*
 * Exercises Storage::LoadRoot and Storage::ForceResyncForType on the store that PayloadFixture
 * sets up. The tests first write objects through the fixture, then call one of the two methods and
 * check what it left: the elements of a Root, the stored objects, their checksum records, the
 * root's receipt or the log. Listings are compared whole and in order, so a change in the order of
 * types or key ranges fails them as much as a missing element. Setup that must not count, such as
 * earlier log records or injected write failures, is cleared or switched on only after the seed
 * writes.
 */
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "testing/log_capture.h"
#include "testing/payload_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// For most types LoadRoot seeks by the root id's first three characters, here "abc". Child ids
// must start with them, or carry them right after "temp:C:", to fall in a scanned range.
constexpr char kThread[] = "abcAAAthrd1";

using Element = std::tuple<std::string, int, int64_t>;

std::vector<Element> Elements(const Root& root) {
  std::vector<Element> elements;
  for (const Root_Element& element : root.elements()) {
    elements.emplace_back(element.id(), element.id_type(), element.sequence());
  }
  return elements;
}

class RootsTest : public syncer::testing::PayloadFixture {
 protected:
  // An object of the thread's family, under the thread.
  template <typename T>
  void StoreChild(const std::string& id, int64_t sequence, const std::string& root_id = kThread) {
    T object;
    object.set_id(id);
    object.set_sequence(sequence);
    object.set_root_id(root_id);
    // A section's root is its thread.
    if constexpr (std::is_same_v<T, Section>) object.set_thread_id(root_id);
    object.set_part_checksum(sequence);
    // A fatal assertion leaves only this helper: the calling test goes on and fails later on the
    // missing object as well.
    ASSERT_TRUE(Write(object));
  }
};

// A thread's listing holds every object of its family whose root it is, in
// type order, then the cells of its rows that have server ids.
TEST_F(RootsTest, AThreadsListingHoldsItsFamilyAndItsCells) {
  ASSERT_TRUE(Write(MakeThread(kThread, 7, "thread")));
  StoreChild<Document>("abcABAdoc01", 2);
  StoreChild<Section>("abcACAsec01", 3);
  // Found through the second prefix that sections get, "temp:C:" plus "abc", so it is listed after
  // the section with a server id.
  StoreChild<Section>("temp:C:abc0123456789abcdef0123456789", 0);
  StoreChild<Message>("abcADAmsg01", 4);
  StoreChild<ThreadMember>("abcAFAmem01", 5);
  StoreChild<InvitedThreadMember>("abcAWAinv01", 6);
  // This id does not begin with "abc". The scan covers every record view instead, and the root id
  // stored in the object selects it.
  StoreChild<KestraneRecordView>("kr-v:00D000000000001/001000000000001/abcAEAuser1/" + std::string(kThread), 8);
  // Another root sharing the first characters, and a section of no root's.
  StoreChild<Message>("abcADAmsg02", 4, "abcAAAthrd2");
  CellChunk chunk;
  chunk.set_thread_id(kThread);
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id("abcACArow01");
  CellChunk_Cell* cell = row->add_cells();
  cell->set_col_id("abcACAcol01");
  *cell->mutable_cell_section() = MakeCell("abcACArow01", "abcACAcol01", 9, "server cell");
  CellChunk_Cell* unsaved = row->add_cells();
  unsaved->set_col_id("temp:C0123456789abcdef0123456789abcd2");
  *unsaved->mutable_cell_section() = MakeCell("abcACArow01", "abcACAcol02", 0, "new cell");
  // A cell whose column is new has a temporary id of its own.
  unsaved->mutable_cell_section()->set_id("temp:s:abcACArow01;temp:C0123456789abcdef0123456789abcd2");
  leveldb::WriteBatch batch;
  // This only fills the batch. LoadRoot scans the database, so the rows must be committed before
  // it runs.
  WriteCellChunk(kThread, "abcACArow01", chunk, &batch, nullptr);
  CommitBatch(&batch);

  Root root;
  storage_.LoadRoot(kThread, &root);
  // Two stored items are absent: "abcADAmsg02" lies in the scanned message range but names another
  // root, and the unsaved cell has a temporary id.
  EXPECT_THAT(
      Elements(root),
      ElementsAre(Element{kThread, proto::id::THREAD, 7}, Element{"abcABAdoc01", proto::id::DOCUMENT, 2},
                  Element{"abcACAsec01", proto::id::SECTION, 3},
                  Element{"temp:C:abc0123456789abcdef0123456789", proto::id::SECTION, 0},
                  Element{"abcADAmsg01", proto::id::MESSAGE, 4}, Element{"abcAFAmem01", proto::id::THREAD_MEMBER, 5},
                  Element{"abcAWAinv01", proto::id::INVITED_THREAD_MEMBER, 6},
                  Element{"kr-v:00D000000000001/001000000000001/abcAEAuser1/" + std::string(kThread),
                          proto::id::KESTRANE_RECORD_VIEW, 8},
                  Element{"s:abcACArow01;abcACAcol01", proto::id::CELL_SECTION, 9}));
  // LoadRoot only adds elements; naming the root is left to its caller.
  EXPECT_FALSE(root.has_root_id());
}

TEST_F(RootsTest, ARootOfNoFamilyListsNothing) {
  // The message is its own root, so a scan of messages would list it. The result is empty because
  // a message id has no family types to scan.
  StoreChild<Message>("abcADAmsg01", 4, "abcADAmsg01");
  Root root;
  storage_.LoadRoot("abcADAmsg01", &root);
  EXPECT_THAT(root.elements(), IsEmpty());
}

// A forced resync marks what the filter accepts with 666 and writes it
// again: its checksum records then name the mark, and its root's receipt is
// dropped. The next server copy of the same sequence has another modality and
// replaces the marked one.
TEST_F(RootsTest, AForcedResyncMarksObjectsSoThatTheServerCopyReplacesThem) {
  Thread marked = MakeThread("abcAAAthrd1", 5, "local");
  // The server copy below also has sequence 5 and modality 3, so without the mark the two would
  // agree in both.
  marked.set_modality(3);
  Thread other = MakeThread("abcAAAthrd2", 5, "other");
  Thread edited = MakeThread("abcAAAthrd3", 5, "edited");
  ASSERT_TRUE(Write(edited));
  edited.add_dirty(6);
  ASSERT_TRUE(Write({&marked, &other, &edited}, nullptr));
  proto::api::RootData receipt;
  receipt.set_root_id("abcAAAthrd1");
  receipt.mutable_receipt()->set_version(1);
  ASSERT_TRUE(checksum_.StoreReceipt(receipt, nullptr));
  Root before;
  checksum_.CopyRootReceipt("abcAAAthrd1", &before);
  // Without this check, the missing receipt after the resync would prove nothing.
  ASSERT_TRUE(before.has_receipt());

  // The filter sees each object as parsed, before its checksums are marked. The cast holds because
  // a resync of THREAD parses into a Thread.
  ASSERT_TRUE(storage_.ForceResyncForType(proto::id::THREAD, [](const google::protobuf::Message& object) {
    return static_cast<const Thread&>(object).id() != "abcAAAthrd2";
  }));

  const Thread now = Stored<Thread>("abcAAAthrd1");
  EXPECT_EQ(now.part_checksum(), Type::kForcedResyncMark);
  EXPECT_EQ(now.modality(), Type::kForcedResyncMark);
  EXPECT_EQ(now.title(), "local");
  ChecksumValue value;
  checksum_.ReadObjectChecksum("abcAAAthrd1", &value);
  EXPECT_EQ(value.hash(), Type::kForcedResyncMark);
  Root with_receipt;
  checksum_.CopyRootReceipt("abcAAAthrd1", &with_receipt);
  EXPECT_FALSE(with_receipt.has_receipt());
  EXPECT_EQ(Stored<Thread>("abcAAAthrd2").part_checksum(), 1005u);
  // The edit stays and waits for its upload.
  const Thread still_edited = Stored<Thread>("abcAAAthrd3");
  EXPECT_EQ(still_edited.modality(), Type::kForcedResyncMark);
  EXPECT_THAT(List(still_edited.dirty()), ElementsAre(6));
  EXPECT_TRUE(Exists(DirtyKey("abcAAAthrd3")));

  Payload payload;
  Thread* server = payload.add_threads();
  *server = MakeThread("abcAAAthrd1", 5, "server");
  server->set_modality(3);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(storage_.WritePayload(payload, &changes, Source::CHECKSUM));
  EXPECT_EQ(Stored<Thread>("abcAAAthrd1").title(), "server");
  checksum_.ReadObjectChecksum("abcAAAthrd1", &value);
  // The checksum record follows the object: 666 after the resync, 1005 again once the server copy
  // is stored.
  EXPECT_EQ(value.hash(), 1005u);
}

TEST_F(RootsTest, AForcedResyncWithNothingToMarkWritesNothing) {
  ASSERT_TRUE(Write(MakeThread("abcAAAthrd1", 5, "local")));
  // Drops the records of the seed write, so that the check below counts only what the resyncs
  // write.
  env_.ClearLogRecords();
  EXPECT_TRUE(storage_.ForceResyncForType(proto::id::THREAD, [](const google::protobuf::Message&) { return false; }));
  // A null filter accepts every object, but no folder is stored, so the loop never runs and the
  // result stays true.
  EXPECT_TRUE(storage_.ForceResyncForType(proto::id::FOLDER, nullptr));
  EXPECT_THAT(env_.log_records(), IsEmpty());
  EXPECT_EQ(Stored<Thread>("abcAAAthrd1").part_checksum(), 1005u);

  LogCapture log;
  // A type that cannot be scanned is an error, unlike one that merely has no objects: the call
  // logs and returns false before it takes the lock.
  EXPECT_FALSE(storage_.ForceResyncForType(proto::id::CELL_SECTION, nullptr));
  EXPECT_FALSE(storage_.ForceResyncForType(proto::id::NAVIGATION_OBJECT, nullptr));
  EXPECT_TRUE(log.Contains("No stored objects of type 79 to resync"));
}

TEST_F(RootsTest, AFailedRewriteIsReported) {
  ASSERT_TRUE(Write(MakeThread("abcAAAthrd1", 5, "local")));
  // Switched on after the seed write, so the commit that fails is the resync's own.
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.ForceResyncForType(proto::id::THREAD, nullptr));
  env_.set_fail_log_writes(false);
  // The mark was set on the parsed copy only; with its batch refused, the stored thread keeps its
  // old checksum.
  EXPECT_EQ(Stored<Thread>("abcAAAthrd1").part_checksum(), 1005u);
  ASSERT_FALSE(delegate_.metrics().empty());
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
}

}  // namespace
}  // namespace syncer
