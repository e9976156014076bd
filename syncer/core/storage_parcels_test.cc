/*
 * Runs a Storage over a leveldb test database to check how references to parcel versions turn into
 * download requests, how dereferenced parcels and their requests go away, and how the listings
 * read rows back. The tests seed rows directly, run a write pass or a Storage call, then compare
 * the keys left under "parcel/download/" and the fetches counted by the delegate. Where a test
 * opens a write state itself, it commits its batch while that state is still alive. The last tests
 * cover failing writes and passes from several threads.
 */
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/changes.h"
#include "syncer/core/keys.h"
#include "syncer/core/storage.h"
#include "testing/log_capture.h"
#include "testing/storage_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kDocumentId = "abcABAdocum";

class ParcelTest : public syncer::testing::StorageFixture {
 protected:
  void SetUp() override { storage_.set_network_delegate(&delegate_); }

  // Writes the row directly, so no request and no wake-up come of it. Type and key go into the
  // row's key only, not into the message.
  void StoreParcel(Parcel_Type type, const std::string& key, const std::string& version, uint64_t hash) {
    Parcel parcel;
    parcel.set_version(version);
    parcel.set_hash(hash);
    Put(ParcelKey(type, key), parcel);
  }
  // The version is part of the row's key as well as of the message, so requests for several
  // versions of one parcel can stand side by side.
  void StoreRequest(Parcel_Type type, const std::string& key, const std::string& version) {
    Parcel request;
    request.set_type(type);
    request.set_key(key);
    request.set_version(version);
    Put(ParcelDownloadKey(type, key, version), request);
  }
  // Keys come back in the database's byte order, not in version order, and expected lists must be
  // written that way: "10" comes before "6".
  std::vector<std::string> RequestKeys() {
    std::vector<std::string> keys;
    std::unique_ptr<leveldb::Iterator> it(test_.db()->NewIterator(db::ReadOptions()));
    // Seek stops at the first key at or after the prefix, which may lie beyond it; the starts_with
    // test ends the scan there.
    for (it->Seek("parcel/download/"); it->Valid() && it->key().starts_with("parcel/download/"); it->Next()) {
      keys.push_back(it->key().ToString());
    }
    return keys;
  }
  // One write pass that references the version.
  void Reference(Parcel_Type type, const std::string& key, const std::string& version) {
    // The inner braces end the write state before the caller goes on, so that a second Reference
    // can open its own.
    leveldb::WriteBatch batch;
    {
      Storage::WriteState state(&storage_);
      storage_.ReferenceParcel(&batch, type, key, version);
      Commit(&batch);
    }
  }
};

// Versions compare as numbers. With "10" stored, "9" would win as text, yet neither it nor the
// equal "10" leaves a request; "11" does.
TEST_F(ParcelTest, OnlyANewerVersionIsRequested) {
  StoreParcel(Parcel::THUMBNAIL, kDocumentId, "10", 1234);
  Reference(Parcel::THUMBNAIL, kDocumentId, "9");
  Reference(Parcel::THUMBNAIL, kDocumentId, "10");
  EXPECT_TRUE(RequestKeys().empty());
  // Passes that request nothing do not wake the delegate either.
  EXPECT_EQ(delegate_.fetch_parcels(), 0);

  Reference(Parcel::THUMBNAIL, kDocumentId, "11");
  EXPECT_EQ(RequestKeys(), std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, kDocumentId, "11")});
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
  google::protobuf::RepeatedPtrField<Parcel> requests;
  ASSERT_TRUE(storage_.ReadDownloadParcels(&requests));
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].type(), Parcel::THUMBNAIL);
  EXPECT_EQ(requests[0].key(), kDocumentId);
  EXPECT_EQ(requests[0].version(), "11");
  // The request carries the hash of the stored version 10, though it asks for version 11. Its type
  // and key must come from the reference, as the stored message has neither.
  EXPECT_TRUE(requests[0].has_hash());
  EXPECT_EQ(requests[0].hash(), 1234u);
  EXPECT_FALSE(requests[0].has_data());
}

TEST_F(ParcelTest, AMissingParcelIsRequestedWithoutAHash) {
  Reference(Parcel::ELEMENT_RESOURCE_MANIFEST, "manifest", "1");
  google::protobuf::RepeatedPtrField<Parcel> requests;
  ASSERT_TRUE(storage_.ReadDownloadParcels(&requests));
  ASSERT_EQ(requests.size(), 1);
  EXPECT_FALSE(requests[0].has_hash());
}

// For these type numbers a reference still takes the parcel out of the dereferenced set, but it
// puts nothing in the batch and causes no fetch.
TEST_F(ParcelTest, TypesWithoutAVersionOrderAreNotTracked) {
  for (int number : {1, 3, 6, 30}) {
    leveldb::WriteBatch batch;
    {
      Storage::WriteState state(&storage_);
      const auto type = static_cast<Parcel_Type>(number);
      state.dereferenced_parcels()->insert({type, "k"});
      storage_.ReferenceParcel(&batch, type, "k", "1");
      // Referenced again, so no longer dereferenced.
      EXPECT_TRUE(state.dereferenced_parcels()->empty());
    }
    // A batch as large as a newly made one holds no operations.
    EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize()) << number;
  }
  EXPECT_EQ(delegate_.fetch_parcels(), 0);
}

TEST_F(ParcelTest, ADereferenceAndAReferenceInOnePassCancel) {
  StoreParcel(Parcel::THUMBNAIL, kDocumentId, "5", 1);
  // Declared before the write state, the capture outlives it and also sees what is logged as the
  // state ends.
  LogCapture log;
  leveldb::WriteBatch batch;
  {
    Storage::WriteState state(&storage_);
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, kDocumentId});
    // Version 5 is already stored, so this requests nothing; its effect is to take the entry out
    // of the set, which leaves the deletion below nothing to remove.
    storage_.ReferenceParcel(&batch, Parcel::THUMBNAIL, kDocumentId, "5");
    storage_.DeleteDereferencedParcels(&batch);
    Commit(&batch);
  }
  EXPECT_TRUE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
  EXPECT_FALSE(log.Contains("dereferenced parcels remaining"));
}

TEST_F(ParcelTest, DereferencedParcelsGoWithAllTheirRequests) {
  StoreParcel(Parcel::THUMBNAIL, kDocumentId, "5", 1);
  StoreParcel(Parcel::THUMBNAIL, "other", "5", 1);
  StoreRequest(Parcel::THUMBNAIL, kDocumentId, "6");
  StoreRequest(Parcel::THUMBNAIL, kDocumentId, "7");
  StoreRequest(Parcel::THUMBNAIL, "other", "6");
  LogCapture log;
  leveldb::WriteBatch batch;
  {
    Storage::WriteState state(&storage_);
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, kDocumentId});
    storage_.DeleteDereferencedParcels(&batch);
    // The deletion empties the set itself, before the batch is committed.
    EXPECT_TRUE(state.dereferenced_parcels()->empty());
    Commit(&batch);
  }
  EXPECT_FALSE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
  EXPECT_TRUE(Exists(ParcelKey(Parcel::THUMBNAIL, "other")));
  EXPECT_EQ(RequestKeys(), std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, "other", "6")});
  EXPECT_FALSE(log.Contains("dereferenced parcels remaining"));
}

// The limit is inclusive and numeric: "5" removes 4 and 5 but keeps 6 and 10, although "10" sorts
// before "5" as text.
TEST_F(ParcelTest, DeleteParcelDownloadsUpToAVersion) {
  for (const char* version : {"4", "5", "6", "10"}) StoreRequest(Parcel::KESTRANE_RECORD_DESCRIBE, "k", version);
  // Another key whose name begins with "k/": its requests share the prefix.
  StoreRequest(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1");
  leveldb::WriteBatch batch;
  storage_.DeleteParcelDownloads(&batch, Parcel::KESTRANE_RECORD_DESCRIBE, "k", "5");
  Commit(&batch);
  EXPECT_EQ(RequestKeys(), (std::vector<std::string>{ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k", "10"),
                                                     ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k", "6"),
                                                     ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1")}));
  // This second call takes the two requests for "k" that were left, 6 and 10, and must still spare
  // the one for "k/x".
  leveldb::WriteBatch all;
  storage_.DeleteParcelDownloads(&all, Parcel::KESTRANE_RECORD_DESCRIBE, "k", "");
  Commit(&all);
  EXPECT_EQ(RequestKeys(), std::vector<std::string>{ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1")});
}

TEST_F(ParcelTest, Listings) {
  google::protobuf::RepeatedPtrField<Parcel> requests;
  // The stale entry shows that the output is cleared first, even when nothing is found and the
  // result is false.
  requests.Add()->set_key("stale");
  EXPECT_FALSE(storage_.ReadDownloadParcels(&requests));
  EXPECT_TRUE(requests.empty());
  StoreRequest(Parcel::THUMBNAIL, "a", "1");
  requests.Add()->set_key("stale");
  EXPECT_TRUE(storage_.ReadDownloadParcels(&requests));
  ASSERT_EQ(requests.size(), 1);
  EXPECT_EQ(requests[0].key(), "a");

  Parcel pending;
  pending.set_key("p");
  Put(ParcelPendingKey(Parcel::THUMBNAIL, "p"), pending);
  // A lone 0xff is a varint cut short, so protobuf cannot parse it. One such row must not fail the
  // whole listing.
  PutRaw(ParcelPendingKey(Parcel::THUMBNAIL, "q"), "\xff");
  Parcel manifest;
  manifest.set_data("m");
  Put(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "m1"), manifest);
  Put(ParcelKey(Parcel::THUMBNAIL, "t1"), manifest);

  LogCapture log;
  // Unlike ReadDownloadParcels, this listing keeps what the vector holds: one element before, two
  // after, with "p" at index 1.
  std::vector<Parcel> parcels(1);
  EXPECT_TRUE(storage_.ReadPendingParcels(&parcels));
  ASSERT_EQ(parcels.size(), 2u);  // appended, the bad value skipped
  EXPECT_EQ(parcels[1].key(), "p");
  EXPECT_TRUE(log.Contains("does not parse as syncer.Parcel"));
  parcels.clear();
  EXPECT_TRUE(storage_.ReadElementResourceManifestParcels(&parcels));
  ASSERT_EQ(parcels.size(), 1u);
  EXPECT_EQ(parcels[0].data(), "m");
  EXPECT_FALSE(storage_.ReadParcelsWithPrefix("parcel/nothing/", &parcels));
}

// Both parcels need version 10, "a" because it is missing and "b" because it has 9, yet the pass
// wakes the delegate once, not once per parcel.
TEST_F(ParcelTest, ReferenceParcelsIsOneLockedPass) {
  StoreParcel(Parcel::THUMBNAIL, "b", "9", 1);
  EXPECT_TRUE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, "a"}, {Parcel::THUMBNAIL, "b"}}, "10"));
  EXPECT_EQ(RequestKeys(), (std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, "a", "10"),
                                                     ParcelDownloadKey(Parcel::THUMBNAIL, "b", "10")}));
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
}

// The wake-up follows the commit even when the commit failed.
TEST_F(ParcelTest, AFailedPassStillWakesTheParcelsLoop) {
  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, "a"}}, "1"));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(RequestKeys().empty());
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  EXPECT_TRUE(log.Contains("DB write error: "));
}

TEST_F(ParcelTest, EnableThumbnailParcelsRunsOnePassOverTheDocuments) {
  Document document;
  document.set_id(kDocumentId);
  PutObject(document);
  Changes changes(Changes::LOCAL);
  EXPECT_TRUE(storage_.EnableThumbnailParcels(&changes));
  EXPECT_FALSE(changes.leveldb_write_error());
  EXPECT_EQ(storage_.write_state(), nullptr);

  LogCapture log;
  env_.set_fail_log_writes(true);
  // A fresh record, so the error flag can only come from this failing pass.
  Changes failed(Changes::LOCAL);
  EXPECT_FALSE(storage_.EnableThumbnailParcels(&failed));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(failed.leveldb_write_error());
}

// Write passes from many threads queue on the storage lock; two write states
// at once would stop the process.
TEST_F(ParcelTest, ConcurrentPassesAreSerialised) {
  constexpr int kThreads = 8;
  constexpr int kPasses = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPasses; ++i) {
        // Keys run from "0-0" to "7-24", all different, so the 8 * 25 passes must leave 200
        // requests and 200 fetches.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, key}}, "1"));
        std::vector<Parcel> parcels;
        // The closing slash keeps "1-2" from also matching "1-20" to "1-24". Finding exactly one
        // row shows that the pass had committed by the time it returned.
        storage_.ReadParcelsWithPrefix("parcel/download/A/" + key + "/", &parcels);
        EXPECT_EQ(parcels.size(), 1u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(RequestKeys().size(), static_cast<size_t>(kThreads * kPasses));
  EXPECT_EQ(delegate_.fetch_parcels(), kThreads * kPasses);
}

}  // namespace
}  // namespace syncer
