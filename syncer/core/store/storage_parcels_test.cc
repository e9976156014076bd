/*
 * Drives the parcel methods of Storage against a real database and checks the keys left behind,
 * the wake-ups and metrics the delegate counted, and the captured log. Most tests put entries
 * directly under their database keys, run a method inside a write pass, and read the database
 * back. Methods that take a batch get one from the test, which the fixture's Commit writes;
 * ReferenceParcels, SaveParcel and MigrateResourceParcels open and commit passes of their own.
 * Switching log writes to fail shows what a failed commit leaves and reports. The later tests
 * extend the same fixture with announcements and manifests.
 */
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/log_capture.h"
#include "testing/storage_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kDocumentId = "abcABAdocum";

// Stores parcels and requests without going through the version checks of Storage, so that a test
// decides exactly which versions a method finds.
class ParcelTest : public syncer::testing::StorageFixture {
 protected:
  void SetUp() override { storage_.set_network_delegate(&delegate_); }

  // The record carries no type or key, as those are part of its database key; WritePayload stores
  // its parcels in the same form.
  void StoreParcel(Parcel_Type type, const std::string& key, const std::string& version, uint64_t hash) {
    Parcel parcel;
    parcel.set_version(version);
    parcel.set_hash(hash);
    Put(ParcelKey(type, key), parcel);
  }
  // Unlike a stored parcel, a request repeats its type, key and version in the value, because
  // DeleteParcelDownloads compares the key and version it reads from there.
  void StoreRequest(Parcel_Type type, const std::string& key, const std::string& version) {
    Parcel request;
    request.set_type(type);
    request.set_key(key);
    request.set_version(version);
    Put(ParcelDownloadKey(type, key, version), request);
  }
  // Lists the keys through a plain iterator, so the checks do not depend on ReadDownloadParcels.
  // They come in byte order, which puts version "10" before "6".
  std::vector<std::string> RequestKeys() {
    std::vector<std::string> keys;
    std::unique_ptr<leveldb::Iterator> it(test_.db()->NewIterator(db::ReadOptions()));
    // An iterator runs on past the prefix to the end of the database, so the loop has to test each
    // key.
    for (it->Seek("parcel/download/"); it->Valid() && it->key().starts_with("parcel/download/"); it->Next()) {
      keys.push_back(it->key().ToString());
    }
    return keys;
  }
  // One write pass that references the version.
  void Reference(Parcel_Type type, const std::string& key, const std::string& version) {
    leveldb::WriteBatch batch;
    {
      // The pass supplies the write state that ReferenceParcel insists on; its end, at the closing
      // brace, comes before the caller looks at the delegate.
      WritePass pass(&storage_);
      storage_.ReferenceParcel(&batch, type, key, version);
      Commit(&batch);
    }
  }
};

TEST_F(ParcelTest, OnlyANewerVersionIsRequested) {
  StoreParcel(Parcel::THUMBNAIL, kDocumentId, "10", 1234);
  Reference(Parcel::THUMBNAIL, kDocumentId, "9");
  Reference(Parcel::THUMBNAIL, kDocumentId, "10");
  // "9" is older than the stored "10" and "10" is equal to it, so both references return before a
  // request is put or the wake-up is marked.
  EXPECT_TRUE(RequestKeys().empty());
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
  EXPECT_TRUE(requests[0].has_hash());
  // The request for "11" carries the hash of the stored version "10", not one of the version it
  // asks for.
  EXPECT_EQ(requests[0].hash(), 1234u);
  EXPECT_FALSE(requests[0].has_data());
}

TEST_F(ParcelTest, AMissingParcelIsRequestedWithoutAHash) {
  Reference(Parcel::ELEMENT_RESOURCE_MANIFEST, "manifest", "1");
  google::protobuf::RepeatedPtrField<Parcel> requests;
  ASSERT_TRUE(storage_.ReadDownloadParcels(&requests));
  ASSERT_EQ(requests.size(), 1);
  // With nothing stored the field stays unset, which is different from a hash of zero.
  EXPECT_FALSE(requests[0].has_hash());
}

TEST_F(ParcelTest, TypesWithoutAVersionOrderAreNotTracked) {
  // ParcelType::Get gives no order for these numbers, so ReferenceParcel stops before it reads or
  // requests anything.
  for (int number : {1, 3, 6, 30}) {
    leveldb::WriteBatch batch;
    {
      WritePass pass(&storage_);
      Storage::WriteState& state = *pass.state();
      const auto type = static_cast<Parcel_Type>(number);
      state.dereferenced_parcels()->insert({type, "k"});
      storage_.ReferenceParcel(&batch, type, "k", "1");
      // Referenced again, so no longer dereferenced.
      EXPECT_TRUE(state.dereferenced_parcels()->empty());
    }
    // A batch has a fixed size even when empty, so equality with a new one shows that nothing was
    // put or deleted.
    EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize()) << number;
  }
  EXPECT_EQ(delegate_.fetch_parcels(), 0);
}

TEST_F(ParcelTest, ADereferenceAndAReferenceInOnePassCancel) {
  StoreParcel(Parcel::THUMBNAIL, kDocumentId, "5", 1);
  LogCapture log;
  leveldb::WriteBatch batch;
  {
    WritePass pass(&storage_);
    Storage::WriteState& state = *pass.state();
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, kDocumentId});
    // Version "5" is already stored, so this adds no request; its only effect is to take the
    // parcel out of the dereferenced set, which leaves the next call nothing to delete.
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
  // Two waiting versions show that a dereference removes each of them and not just the newest.
  StoreRequest(Parcel::THUMBNAIL, kDocumentId, "7");
  StoreRequest(Parcel::THUMBNAIL, "other", "6");
  LogCapture log;
  leveldb::WriteBatch batch;
  {
    WritePass pass(&storage_);
    Storage::WriteState& state = *pass.state();
    state.dereferenced_parcels()->insert({Parcel::THUMBNAIL, kDocumentId});
    storage_.DeleteDereferencedParcels(&batch);
    // The set has to be empty before the pass ends, or the parcels left in it would be logged as
    // remaining.
    EXPECT_TRUE(state.dereferenced_parcels()->empty());
    Commit(&batch);
  }
  EXPECT_FALSE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
  EXPECT_TRUE(Exists(ParcelKey(Parcel::THUMBNAIL, "other")));
  EXPECT_EQ(RequestKeys(), std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, "other", "6")});
  EXPECT_FALSE(log.Contains("dereferenced parcels remaining"));
}

TEST_F(ParcelTest, DeleteParcelDownloadsUpToAVersion) {
  for (const char* version : {"4", "5", "6", "10"}) StoreRequest(Parcel::KESTRANE_RECORD_DESCRIBE, "k", version);
  // Another key whose name begins with "k/": its requests share the prefix.
  StoreRequest(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1");
  leveldb::WriteBatch batch;
  {
    WritePass pass(&storage_);
    // The bound is inclusive, so "4" and "5" go. "10" stays although its text sorts before "5",
    // which a plain string comparison would get wrong.
    storage_.DeleteParcelDownloads(&batch, Parcel::KESTRANE_RECORD_DESCRIBE, "k", "5");
  }
  Commit(&batch);
  EXPECT_EQ(RequestKeys(), (std::vector<std::string>{ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k", "10"),
                                                     ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k", "6"),
                                                     ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1")}));
  leveldb::WriteBatch all;
  {
    WritePass pass(&storage_);
    // Without a bound the remaining "6" and "10" go too, while the request of "k/x" survives
    // because its own key is compared.
    storage_.DeleteParcelDownloads(&all, Parcel::KESTRANE_RECORD_DESCRIBE, "k", "");
  }
  Commit(&all);
  EXPECT_EQ(RequestKeys(), std::vector<std::string>{ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k/x", "1")});
}

TEST_F(ParcelTest, Listings) {
  google::protobuf::RepeatedPtrField<Parcel> requests;
  // A leftover element shows that the listing clears its output even when it finds nothing.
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
  // A value that does not parse sits beside a good one, to show that a listing logs it, skips it
  // and goes on.
  PutRaw(ParcelPendingKey(Parcel::THUMBNAIL, "q"), "\xff");
  Parcel manifest;
  manifest.set_data("m");
  Put(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "m1"), manifest);
  // A thumbnail stored with the same content must not turn up in the manifest listing.
  Put(ParcelKey(Parcel::THUMBNAIL, "t1"), manifest);

  LogCapture log;
  // The vector starts with one element, so a size of 2 afterwards proves that this listing
  // appends.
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

TEST_F(ParcelTest, ABoundedListingStopsAtItsCountAndEachRequestCanBeLookedUp) {
  // Stored out of order on purpose: the database sorts its keys, so a limit of 2 yields "a" and
  // "b" whatever came first.
  for (const char* key : {"c", "a", "d", "b"}) StoreRequest(Parcel::THUMBNAIL, key, "1");
  google::protobuf::RepeatedPtrField<Parcel> requests;
  requests.Add()->set_key("stale");
  ASSERT_TRUE(storage_.ReadDownloadParcels(&requests, 2));
  ASSERT_EQ(requests.size(), 2);  // replaced, in key order
  EXPECT_EQ(requests[0].key(), "a");
  EXPECT_EQ(requests[1].key(), "b");
  // A limit above the number of entries is no error; the scan ends after the 4 that exist.
  ASSERT_TRUE(storage_.ReadDownloadParcels(&requests, 10));
  EXPECT_EQ(requests.size(), 4);

  // A request is found by its type, key and version alone.
  Parcel asked;
  asked.set_type(Parcel::THUMBNAIL);
  asked.set_key("b");
  asked.set_version("1");
  EXPECT_TRUE(storage_.HasDownloadParcel(asked));
  // The version is part of the request's key, so asking for "2" does not find the request for "1".
  asked.set_version("2");
  EXPECT_FALSE(storage_.HasDownloadParcel(asked));
  asked.set_version("1");
  leveldb::WriteBatch batch;
  {
    WritePass pass(&storage_);
    storage_.DeleteParcelDownloads(&batch, Parcel::THUMBNAIL, "b", "1");
    Commit(&batch);
  }
  EXPECT_FALSE(storage_.HasDownloadParcel(asked));
  // Deleting the request of "b" must leave those of the other keys in place.
  asked.set_key("c");
  EXPECT_TRUE(storage_.HasDownloadParcel(asked));
}

TEST_F(ParcelTest, ReferenceParcelsIsOneLockedPass) {
  // "b" has an older copy and "a" has none; both need version "10", so both are requested.
  StoreParcel(Parcel::THUMBNAIL, "b", "9", 1);
  EXPECT_TRUE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, "a"}, {Parcel::THUMBNAIL, "b"}}, "10"));
  EXPECT_EQ(RequestKeys(), (std::vector<std::string>{ParcelDownloadKey(Parcel::THUMBNAIL, "a", "10"),
                                                     ParcelDownloadKey(Parcel::THUMBNAIL, "b", "10")}));
  // Two requests from one pass cause a single wake-up, because the pass holds a flag and not a
  // count.
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
}

// The wake-up follows the commit even when the commit failed.
TEST_F(ParcelTest, AFailedPassStillWakesTheParcelsLoop) {
  LogCapture log;
  // LevelDB appends a batch to its log before applying it, so a failing log write makes the commit
  // fail and the batch leaves no trace.
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, "a"}}, "1"));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(RequestKeys().empty());
  // The wake-up was marked while the batch was being filled, so it goes out even though no request
  // was stored.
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
  // The pass has taken its write state down by the time the call returns; one left behind would
  // stop the process at the next pass.
  EXPECT_EQ(storage_.write_state(), nullptr);

  LogCapture log;
  env_.set_fail_log_writes(true);
  Changes failed(Changes::LOCAL);
  EXPECT_FALSE(storage_.EnableThumbnailParcels(&failed));
  env_.set_fail_log_writes(false);
  // The caller learns of the failed write through the Changes it handed in as well as through the
  // result.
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
        // Thread and pass number together make each key unique, so no pass finds a parcel of
        // another and the totals can be exact.
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(storage_.ReferenceParcels({{Parcel::THUMBNAIL, key}}, "1"));
        std::vector<Parcel> parcels;
        // The closing slash matters: without it the prefix for "1-2" would also match the requests
        // of "1-20" to "1-24".
        storage_.ReadParcelsWithPrefix("parcel/download/A/" + key + "/", &parcels);
        EXPECT_EQ(parcels.size(), 1u);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads with 25 passes each leave 200 requests. The wake-ups below come to 200 as well, one
  // for each pass.
  EXPECT_EQ(RequestKeys().size(), static_cast<size_t>(kThreads * kPasses));
  EXPECT_EQ(delegate_.fetch_parcels(), kThreads * kPasses);
}

// ---- parcels that arrive

Parcel MakeParcel(Parcel_Type type, const std::string& key, const std::string& version, const std::string& data) {
  Parcel parcel;
  parcel.set_type(type);
  parcel.set_key(key);
  parcel.set_version(version);
  // A fixed hash lets the migration test check that rewriting a parcel's data leaves the rest of
  // it alone.
  parcel.set_hash(77);
  parcel.set_data(data);
  return parcel;
}

// Adds what the arrival tests need: reading raw values and versions back by database key, and
// announcing a parcel in a write pass of its own.
class ArrivingParcelTest : public ParcelTest {
 protected:
  std::string Value(const std::string& key) {
    std::string value;
    // Any failed read gives the marker, which no stored parcel here serialises to, so tests can
    // compare against it directly.
    if (!test_.db()->Get(db::ReadOptions(), key, &value).ok()) return "<missing>";
    return value;
  }
  // The version stored under the key, or "<missing>".
  std::string VersionAt(const std::string& key) {
    const std::string value = Value(key);
    if (value == "<missing>") return value;
    Parcel parcel;
    EXPECT_TRUE(parcel.ParseFromString(value));
    return parcel.version();
  }
  // Returns what SavePendingParcel answered. The batch is committed either way; after a refusal it
  // is empty and changes nothing.
  bool Announce(const Parcel& parcel) {
    leveldb::WriteBatch batch;
    bool queued = false;
    {
      WritePass pass(&storage_);
      queued = storage_.SavePendingParcel(parcel, &batch);
      Commit(&batch);
    }
    return queued;
  }
};

// An announced parcel waits only when it is newer than both what is stored
// and what already waits; '10' orders after '9'.
TEST_F(ArrivingParcelTest, AnAnnouncedParcelIsQueuedWhenItIsNewer) {
  struct Case {
    const char* name;
    std::string stored;   // data version, empty: none
    std::string pending;  // pending version, empty: none
    std::string announced;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"nothing stored", "", "", "1", true},           {"same as stored", "5", "", "5", false},
      {"older than stored", "10", "", "9", false},     {"longer than stored", "9", "", "10", true},
      {"already waiting", "", "3", "3", false},        {"newer than what waits", "", "3", "4", true},
      {"older than what waits", "2", "7", "5", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own for each case keeps the entries of earlier cases out of the comparison.
    const std::string key = "manifest-" + std::to_string(n++);
    if (!c.stored.empty()) StoreParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, key, c.stored, 1);
    if (!c.pending.empty()) {
      Put(ParcelPendingKey(Parcel::ELEMENT_RESOURCE_MANIFEST, key),
          MakeParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, key, c.pending, ""));
    }
    const Parcel announced = MakeParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, key, c.announced, "");
    // Both checks have to pass. In the last case "5" is newer than the stored "2" but older than
    // the waiting "7", so it is refused.
    EXPECT_EQ(Announce(announced), c.queued);
    // A refused announcement must leave the earlier pending entry as it was, or no entry when
    // there was none.
    const std::string expected = c.queued ? c.announced : (c.pending.empty() ? "<missing>" : c.pending);
    EXPECT_EQ(VersionAt(ParcelPendingKey(Parcel::ELEMENT_RESOURCE_MANIFEST, key)), expected);
    // A second announcement of the same version is not queued again.
    if (c.queued) EXPECT_FALSE(Announce(announced));
  }
}

TEST_F(ArrivingParcelTest, TypesWithoutAVersionOrderAreRefused) {
  for (int number : {1, 3, 6}) {
    SCOPED_TRACE(number);
    const auto type = static_cast<Parcel_Type>(number);
    const Parcel parcel = MakeParcel(type, "k", "1", "data");
    EXPECT_FALSE(Announce(parcel));
    // Even with an entry already waiting under its key.
    Put(ParcelPendingKey(type, "k"), parcel);
    Changes changes(Changes::NETWORK);
    // SaveParcel returns before it opens a pass, so the waiting entry stays, nothing is stored and
    // no change is recorded.
    EXPECT_FALSE(storage_.SaveParcel(parcel, &changes));
    EXPECT_TRUE(Exists(ParcelPendingKey(type, "k")));
    EXPECT_FALSE(Exists(ParcelKey(type, "k")));
    EXPECT_TRUE(changes.empty(false));
  }
  LogCapture log;
  WritePass pass(&storage_);
  // The missing batch is noticed before the parcel is looked at, so even a type that has a version
  // order is refused.
  EXPECT_FALSE(storage_.SavePendingParcel(MakeParcel(Parcel::THUMBNAIL, "k", "1", ""), nullptr));
  EXPECT_TRUE(log.Contains("SavePendingParcel without a batch"));
}

// A fetched parcel is saved only against a pending entry of exactly its
// version; the stored one is replaced only by a newer version.
TEST_F(ArrivingParcelTest, AFetchedParcelIsStoredByVersion) {
  struct Case {
    const char* name;
    std::string stored;   // data version, empty: none
    std::string pending;  // empty: none
    std::string fetched;
    bool saved;  // the result
    std::string data_version;
  };
  // The third case separates the result from the storing: "5" matches its pending entry, so the
  // call succeeds, yet the newer stored "7" stays.
  const std::vector<Case> cases = {
      {"new parcel", "", "5", "5", true, "5"},
      {"replaces an older one", "4", "5", "5", true, "5"},
      {"older than the stored one", "7", "5", "5", true, "7"},
      {"another version waits", "", "12", "13", false, "<missing>"},
      {"nothing waits", "3", "", "5", false, "3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "d-" + std::to_string(n++);
    if (!c.stored.empty()) StoreParcel(Parcel::KESTRANE_RECORD_DESCRIBE, key, c.stored, 1);
    if (!c.pending.empty()) {
      Put(ParcelPendingKey(Parcel::KESTRANE_RECORD_DESCRIBE, key),
          MakeParcel(Parcel::KESTRANE_RECORD_DESCRIBE, key, c.pending, ""));
    }
    const Parcel fetched = MakeParcel(Parcel::KESTRANE_RECORD_DESCRIBE, key, c.fetched, "describe " + key);
    Changes changes(Changes::NETWORK);
    EXPECT_EQ(storage_.SaveParcel(fetched, &changes), c.saved);
    EXPECT_EQ(VersionAt(ParcelKey(Parcel::KESTRANE_RECORD_DESCRIBE, key)), c.data_version);
    // The pending entry goes only with a fetch of its own version.
    EXPECT_EQ(Exists(ParcelPendingKey(Parcel::KESTRANE_RECORD_DESCRIBE, key)), !c.saved && !c.pending.empty());

    ChangesData data;
    changes.Serialize(&data, false);
    // Success alone does not mean the parcel was written: with "7" stored and "5" fetched the
    // result is true but the versions differ, so no parcel may be reported.
    const bool stored_now = c.saved && c.data_version == c.fetched;
    ASSERT_EQ(data.data().parcels_size(), stored_now ? 1 : 0);
    if (stored_now) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(data.data().parcels(0), fetched));
      Parcel read;
      // Reading through Storage as well shows that the stored bytes are usable, not only that
      // their version matches.
      ASSERT_TRUE(storage_.ReadParcel(Parcel::KESTRANE_RECORD_DESCRIBE, &read, key));
      EXPECT_EQ(read.data(), "describe " + key);
    }
  }
}

TEST_F(ArrivingParcelTest, AFailedSaveKeepsThePendingEntryAndReportsNoParcel) {
  Put(ParcelPendingKey(Parcel::THUMBNAIL, kDocumentId), MakeParcel(Parcel::THUMBNAIL, kDocumentId, "2", ""));
  LogCapture log;
  Changes changes(Changes::NETWORK);
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.SaveParcel(MakeParcel(Parcel::THUMBNAIL, kDocumentId, "2", "png"), &changes));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_TRUE(log.Contains("DB write error: "));
  // Removing the pending entry and storing the data share one batch, so the failure undoes both
  // and the parcel can still be saved later.
  EXPECT_TRUE(Exists(ParcelPendingKey(Parcel::THUMBNAIL, kDocumentId)));
  EXPECT_FALSE(Exists(ParcelKey(Parcel::THUMBNAIL, kDocumentId)));
  ChangesData data;
  changes.Serialize(&data, false);
  // SaveParcel adds the parcel to the changes only after a successful commit, so the failure is
  // reported without it.
  EXPECT_EQ(data.data().parcels_size(), 0);
}

// Fills nested and repeated messages, numbers, a flag and strings, so that a field lost on the way
// through PbLite shows up in the comparison.
ElementResourceManifest MakeManifest(int64_t sequence) {
  ElementResourceManifest manifest;
  proto::elements::StaticResource* js = manifest.add_js_files();
  js->set_name("main.js");
  js->set_type(proto::elements::StaticResource::JAVASCRIPT);
  js->set_size(1234);
  js->set_hash("a1b2c3");
  manifest.add_resource_domains("cdn.example.net");
  manifest.set_resources_sequence(sequence);
  manifest.set_initial_height(480);
  manifest.set_allow_popups(true);
  // Quotes and brackets inside the strings check that the text form escapes them and reads them
  // back unchanged.
  manifest.set_serialized_config_params("{\"a\":[1,2]}");
  manifest.mutable_beta_info()->set_version_number(3);
  manifest.mutable_beta_info()->set_version_name("beta \"three\"");
  return manifest;
}

// Builds a manifest parcel in the old form: the parcel itself is binary, but its data field holds
// the manifest as PbLite text.
Parcel PbLiteManifestParcel(const std::string& key, int64_t sequence) {
  std::string text;
  EXPECT_TRUE(MakeManifest(sequence).SerializePartialToPbLiteString(&text));
  return MakeParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, key, "1", text);
}

TEST_F(ArrivingParcelTest, ManifestsStoredAsPbLiteAreRewrittenAsBinary) {
  const std::string pending_key = ParcelPendingKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "m1");
  const std::string data_key = ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "m2");
  const std::string broken_key = ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "broken");
  const std::string thumbnail_key = ParcelKey(Parcel::THUMBNAIL, "m3");
  const std::string pending_thumbnail_key = ParcelPendingKey(Parcel::THUMBNAIL, "m4");
  Put(pending_key, PbLiteManifestParcel("m1", 1));
  Put(data_key, PbLiteManifestParcel("m2", 2));
  // The list is cut off, so the text does not parse and the parcel has to come through untouched.
  Put(broken_key, MakeParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, "broken", "1", "[1,"));
  // Thumbnails get data that would convert, to prove that the migration goes by the type in the
  // key and not by whether the content parses.
  Put(thumbnail_key, PbLiteManifestParcel("m3", 3));
  Put(pending_thumbnail_key, PbLiteManifestParcel("m4", 4));
  // The raw bytes are kept for comparison, because even a rewrite with equal meaning would count
  // as a change.
  const std::string broken = Value(broken_key);
  const std::string thumbnail = Value(thumbnail_key);
  const std::string pending_thumbnail = Value(pending_thumbnail_key);

  LogCapture log;
  EXPECT_TRUE(storage_.MigrateResourceParcels());
  for (const auto& [key, sequence] : {std::pair{pending_key, 1}, std::pair{data_key, 2}}) {
    SCOPED_TRACE(key);
    Parcel parcel;
    ASSERT_TRUE(parcel.ParseFromString(Value(key)));
    EXPECT_EQ(parcel.version(), "1");
    // Version and hash survive, since only the data field is rewritten.
    EXPECT_EQ(parcel.hash(), 77u);
    ElementResourceManifest manifest;
    ASSERT_TRUE(manifest.ParseFromString(parcel.data()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(manifest, MakeManifest(sequence)));
  }
  // The manifest that does not read is kept as it was, beside the others.
  EXPECT_EQ(Value(broken_key), broken);
  EXPECT_TRUE(log.Contains("Failed to deserialize resource manifest parcel (broken) when migrating; keeping it"));
  EXPECT_EQ(Value(thumbnail_key), thumbnail);
  EXPECT_EQ(Value(pending_thumbnail_key), pending_thumbnail);

  // A second run changes nothing: binary manifests are no PbLite text.
  const std::string migrated = Value(data_key);
  // The run succeeds although none of the manifests parses as PbLite any more: a parcel that does
  // not parse is kept and logged, and only a broken scan or a failed commit makes the result
  // false.
  EXPECT_TRUE(storage_.MigrateResourceParcels());
  EXPECT_EQ(Value(data_key), migrated);
  EXPECT_EQ(Value(broken_key), broken);
}

TEST_F(ArrivingParcelTest, AFailedMigrationLeavesEveryManifestAsItWas) {
  const std::string data_key = ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "m1");
  Put(data_key, PbLiteManifestParcel("m1", 1));
  const std::string before = Value(data_key);
  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(storage_.MigrateResourceParcels());
  env_.set_fail_log_writes(false);
  // All rewrites wait in one batch, so a failed commit leaves the old form in place for another
  // run.
  EXPECT_EQ(Value(data_key), before);
  EXPECT_TRUE(log.Contains("DB write error: "));

  Parcel parcel = PbLiteManifestParcel("m1", 1);
  {
    WritePass pass(&storage_);
    // A missing batch and a missing parcel are both refused with a log line, before the parcel is
    // touched.
    storage_.MigrateResourceParcel(&parcel, data_key, nullptr);
    storage_.MigrateResourceParcel(nullptr, data_key, nullptr);
  }
  EXPECT_TRUE(log.Contains("MigrateResourceParcel needs a parcel and a batch"));
  EXPECT_EQ(Value(data_key), before);
}

}  // namespace
}  // namespace syncer
