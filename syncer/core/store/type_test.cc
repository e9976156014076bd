#include "syncer/core/store/type.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/thread.h"
#include "syncer/core/types/unknown_type.h"

namespace syncer {
namespace {

// Every header field set to a distinct value.
Thread FullThread() {
  Thread thread;
  thread.set_id("abcAAAfghij");
  thread.set_sequence(7);
  thread.set_overlay_sequence(9);
  thread.set_deleted(true);
  thread.set_temp_id("temp:Aabc");
  thread.set_root_id("abcAOAfghij");
  thread.set_part_checksum(0xfedcba9876543210ULL);
  thread.set_modality(42);
  thread.set_is_guest(true);
  thread.add_dirty(3);
  thread.add_pending(0);
  return thread;
}

// The reflective reads and the direct reads must agree on every field.
TEST(TypeTest, ReflectionAndDirectReadsAgree) {
  const Thread thread = FullThread();
  const types::UnknownType reflective(0);
  const types::Thread direct;
  for (const Type* type : {static_cast<const Type*>(&reflective), static_cast<const Type*>(&direct)}) {
    SCOPED_TRACE(type == &direct ? "KnownType" : "UnknownType");
    EXPECT_EQ(type->id(thread), "abcAAAfghij");
    EXPECT_EQ(type->sequence(thread), 7);
    EXPECT_EQ(type->overlay_sequence(thread), 9);
    EXPECT_TRUE(type->deleted(thread));
    EXPECT_EQ(type->temp_id(thread), "temp:Aabc");
    EXPECT_EQ(type->root_id(thread), "abcAOAfghij");
    EXPECT_EQ(type->part_checksum(thread), 0xfedcba9876543210ULL);
    EXPECT_EQ(type->modality(thread), 42u);
    EXPECT_TRUE(type->is_guest(thread));
    EXPECT_TRUE(type->is_dirty(thread));
    // A pending list of one 0 is still not empty.
    EXPECT_TRUE(type->is_pending(thread));
  }
  const Thread empty;
  EXPECT_FALSE(direct.is_dirty(empty));
  EXPECT_FALSE(reflective.is_pending(empty));
}

TEST(TypeTest, RootIdPresentButEmptyDiffersBetweenTheReads) {
  Thread thread;
  thread.set_id("abcAAAfghij");
  EXPECT_EQ(types::Thread().root_id(thread), "abcAAAfghij");
  EXPECT_EQ(types::UnknownType(0).root_id(thread), "abcAAAfghij");
  thread.set_root_id("");
  EXPECT_EQ(types::Thread().root_id(thread), "");
  EXPECT_EQ(types::UnknownType(0).root_id(thread), "abcAAAfghij");
}

TEST(TypeTest, SectionTempIdIsField17) {
  Section section;
  section.set_temp_id("temp:Cxyz");
  EXPECT_EQ(types::Section().temp_id(section), "temp:Cxyz");
  EXPECT_EQ(types::CellSection().temp_id(section), "temp:Cxyz");
  // Reflection looks for field 100, which a section does not have.
  EXPECT_EQ(types::UnknownType(2).temp_id(section), "");
}

// Messages without a header field, or with one of another type, read as
// defaults instead of failing.
TEST(TypeTest, MissingOrForeignHeaderFieldsReadAsDefaults) {
  Collab collab;
  collab.set_id("abcAAAfghij");
  collab.set_sequence(3);
  const types::UnknownType collab_type(92);
  EXPECT_EQ(collab_type.temp_id(collab), "");
  EXPECT_EQ(collab_type.sequence(collab), 3);

  // Field 1 of a Parcel is an enum, field 2 a string, 3 a string, 4 a uint64.
  Parcel parcel;
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  parcel.set_key("k");
  parcel.set_hash(5);
  const types::UnknownType any(-1);
  EXPECT_EQ(any.id(parcel), "");
  EXPECT_EQ(any.sequence(parcel), 0);
  EXPECT_FALSE(any.deleted(parcel));
  EXPECT_FALSE(any.is_dirty(parcel));
  EXPECT_FALSE(any.is_pending(parcel));
  EXPECT_EQ(any.part_checksum(parcel), 0u);
  EXPECT_EQ(any.root_id(parcel), "");
}

// A known type handed a message of another class reads it by reflection
// rather than casting it.
TEST(TypeTest, KnownTypeReadsAMessageOfAnotherClass) {
  Document document;
  document.set_id("abcABAfghij");
  document.set_sequence(11);
  document.add_dirty(4);
  const types::Thread thread_type;
  EXPECT_EQ(thread_type.id(document), "abcABAfghij");
  EXPECT_EQ(thread_type.sequence(document), 11);
  EXPECT_TRUE(thread_type.is_dirty(document));
  EXPECT_EQ(thread_type.root_id(document), "abcABAfghij");
}

TEST(TypeTest, InvalidateChecksumsSetsBothMarks) {
  Thread thread;
  types::UnknownType(0).InvalidateChecksums(&thread);
  EXPECT_TRUE(thread.has_part_checksum());
  EXPECT_TRUE(thread.has_modality());
  EXPECT_EQ(thread.part_checksum(), 666u);
  EXPECT_EQ(thread.modality(), 666u);

  // A message without the fields is left alone.
  Parcel parcel;
  types::UnknownType(-1).InvalidateChecksums(&parcel);
  EXPECT_EQ(parcel.ByteSizeLong(), 0u);
}

class RefreshCounter : public types::UnknownType {
 public:
  RefreshCounter() : UnknownType(0) {}
  void RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const override {
    ++calls;
    last_storage = storage;
    last_changes = changes;
  }
  mutable int calls = 0;
  mutable Storage* last_storage = nullptr;
  mutable Changes* last_changes = reinterpret_cast<Changes*>(1);
};

TEST(TypeTest, InitializeLocalIndexesRefreshesWithoutAChangeRecord) {
  RefreshCounter type;
  Payload payload;
  Storage* storage = reinterpret_cast<Storage*>(&payload);
  type.InitializeLocalIndexes(storage, nullptr, &payload);
  EXPECT_EQ(type.calls, 1);
  EXPECT_EQ(type.last_storage, storage);
  EXPECT_EQ(type.last_changes, nullptr);
}

// Every upkeep operation of `type` without a store: there is no storage lock
// to hold, which the thread-safety analysis would otherwise ask for.
void UpkeepWithoutAStore(const Type& type, leveldb::WriteBatch* batch, const Thread& thread) NO_THREAD_SAFETY_ANALYSIS {
  type.UpdateIndexes(batch, nullptr, nullptr, "user", thread, false, nullptr);
  type.UpdateParcels(batch, nullptr, thread, true, nullptr);
  type.ReplaceTempId(batch, nullptr, thread, "temp:Aabc", "abcAAAfghij", nullptr);
  type.UpdateChecksum(batch, thread, nullptr, Source::LOCAL);
}

TEST(TypeTest, UnknownTypeHasNoMessageAndNoUpkeep) {
  const types::UnknownType type(31);
  EXPECT_EQ(type.type(), 31);
  EXPECT_EQ(type.New(), nullptr);
  // The upkeep operations touch neither the batch nor the change record.
  leveldb::WriteBatch batch;
  UpkeepWithoutAStore(type, &batch, FullThread());
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());
}

}  // namespace
}  // namespace syncer
