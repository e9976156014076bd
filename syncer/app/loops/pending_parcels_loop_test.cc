/*
 * Exercises the loop that turns pending manifests into stored ones by bringing in the resource
 * files they name. Tests write a pending parcel straight into the store, start the loop and wait
 * for the second it will sleep until. They then compare the pending key, the files on disk, the
 * requests made and the changes applied. The last test puts the parcels loop in front, so that the
 * pending entry comes from a real fetch. Files and server answers must be in place before the loop
 * starts, since its first pass may run at once.
 */
#include "syncer/app/loops/pending_parcels_loop.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/element_resource_store.h"
#include "syncer/app/loops/parcels_loop.h"
#include "syncer/core/store/keys.h"
#include "testing/log_capture.h"
#include "testing/loop_fixture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
namespace fs = std::filesystem;

constexpr char kConfig[] = "abcAjAelem1";

// Builds a manifest with one CSS entry per pair of name and hash. The sequence turns up later in
// the keys of the learned hashes, as in "3:a.css".
ElementResourceManifest Manifest(int64_t sequence, const std::vector<std::pair<std::string, std::string>>& files) {
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(sequence);
  for (const auto& [name, hash] : files) {
    proto::elements::StaticResource* resource = manifest.add_css_files();
    resource->set_name(name);
    resource->set_hash(hash);
  }
  return manifest;
}

// The data goes in as given, so that a test can pass the wire form, PbLite text or something that
// is neither.
Parcel ManifestParcel(const std::string& data, const std::string& version = "3") {
  Parcel parcel;
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  parcel.set_key(kConfig);
  parcel.set_version(version);
  parcel.set_data(data);
  return parcel;
}

class PendingParcelsLoopTest : public testing::LoopFixture {
 protected:
  // A parcel fetched and waiting for local work, as the store leaves it.
  void PutPending(const Parcel& parcel) {
    // Writes under the pending key directly, so no fetch is needed and nothing wakes the loop; the
    // tests start it themselves.
    Put(ParcelPendingKey(parcel.type(), parcel.key()), parcel.SerializeAsString());
  }
  bool Pending(Parcel_Type type, const std::string& key) { return Exists(ParcelPendingKey(type, key)); }
  // Must give the same path as the store's GetFilePath(), because tests also plant files here for
  // the loop to find.
  std::string FileOf(const std::string& hash) { return directory_ + "/" + kConfig + "-" + hash; }
  // A file that is not there reads as an empty string, so a comparison with the expected text
  // fails instead of the read.
  std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t CdnRequests(const std::string& hash) { return CountRequests("/" + hash); }

  // The order of these three members matters: the store needs the directory and the loop needs the
  // store. They are destroyed in reverse, so the loop has stopped before the store goes.
  const std::string directory_ = data_ + "/abcAEAself1.staticResources";
  ElementResourceStore store_{database_.get(), directory_};
  PendingParcelsLoop loop_{&api_, database_.get(), &host_, &store_};
};

TEST_F(PendingParcelsLoopTest, AManifestsFilesAreDownloadedAndThenTheManifestIsStored) {
  server_.ServeCdnFile("hashA", "a {}");
  server_.ServeCdnFile("hashB", "b {}");
  PutPending(ManifestParcel(Manifest(3, {{"a.css", "hashA"}, {"b.css", "hashB"}}).SerializeAsString()));
  StartNow(&loop_);
  // The manifest stored, then a pass that finds nothing pending.
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));

  EXPECT_EQ(Contents(FileOf("hashA")), "a {}");
  EXPECT_EQ(Contents(FileOf("hashB")), "b {}");
  EXPECT_FALSE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  Parcel stored;
  ASSERT_TRUE(database_->LoadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig, &stored));
  EXPECT_EQ(stored.version(), "3");
  // Only the pass that saved the manifest has changes to hand over; the idle pass after it adds
  // none.
  ASSERT_EQ(host_.applied().size(), 1u);
  // The store serves the files by path.
  std::string path;
  EXPECT_TRUE(store_.GetLocalResourcePath(kConfig, "3", "b.css", &path));
  EXPECT_EQ(path, FileOf("hashB"));
  // The CDN was asked without credentials (it refuses them).
  EXPECT_EQ(CdnRequests("hashA"), 1u);
  EXPECT_FALSE(server_.requests()[0].has_header("Authorization"));
}

TEST_F(PendingParcelsLoopTest, AManifestWhoseFilesAreThereIsStoredWithoutADownload) {
  // The loop has not run yet, so the folder may not exist, and opening a file in a missing folder
  // would fail without a word.
  fs::create_directories(directory_);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // loop starts. Its text is arbitrary: a file at this path is enough to count as there.
  std::ofstream(FileOf("hashA")) << "there";
  PutPending(ManifestParcel(Manifest(3, {{"a.css", "hashA"}}).SerializeAsString()));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
}

TEST_F(PendingParcelsLoopTest, AFileThatWillNotDownloadKeepsItsManifestPendingAndTheOthersAreFetchedOnce) {
  server_.ServeCdnFile("hashA", "a {}");
  PutPending(ManifestParcel(Manifest(3, {{"a.css", "hashA"}, {"gone.css", "hashGone"}}).SerializeAsString()));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  // The pass at second 60 fails on the same file again and sleeps another minute, until 120.
  ASSERT_TRUE(RunPassAt(&loop_, 60, 120));
  EXPECT_EQ(CdnRequests("hashA"), 1u);
  // One try in each of the two passes. hashA was there by the second pass and was skipped, which
  // is why its count stays at 1.
  EXPECT_EQ(CdnRequests("hashGone"), 2u);
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_THAT(host_.applied(), IsEmpty());

  // Once the file is there, the next pass finishes the manifest.
  server_.ServeCdnFile("hashGone", "back");
  // This pass downloads the file and saves the manifest, which schedules another pass with no
  // delay. That one finds nothing pending and sleeps until 120 + 60 = 180.
  ASSERT_TRUE(RunPassAt(&loop_, 120, 180));
  EXPECT_FALSE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_EQ(CdnRequests("hashA"), 1u);
}

TEST_F(PendingParcelsLoopTest, AManifestInPbLiteIsRewrittenToTheWireFormAndStored) {
  LogCapture log;
  server_.ServeCdnFile("hashA", "a {}");
  std::string pblite;
  ASSERT_TRUE(Manifest(3, {{"a.css", "hashA"}}).SerializePartialToPbLiteString(&pblite));
  PutPending(ManifestParcel(pblite));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_TRUE(log.Contains("Found pending parcel key: abcAjAelem1 with PbLite data; attempting to reserialize"));
  Parcel stored;
  ASSERT_TRUE(database_->LoadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig, &stored));
  ElementResourceManifest manifest;
  // Parsing as wire form proves the rewrite was saved: the loop replaces the data in the same
  // parcel object that it then hands to SaveParcel().
  ASSERT_TRUE(manifest.ParseFromString(stored.data()));
  EXPECT_EQ(manifest.css_files(0).hash(), "hashA");
  EXPECT_TRUE(fs::exists(FileOf("hashA")));
}

TEST_F(PendingParcelsLoopTest, WhatIsNoManifestStaysPendingAndIsLogged) {
  LogCapture log;
  // Neither the wire form nor PbLite, so both attempts to read it fail and the manifest counts as
  // not processed.
  PutPending(ManifestParcel("[not, pblite"));
  Parcel thumbnail;
  thumbnail.set_type(Parcel::THUMBNAIL);
  thumbnail.set_key("abcABAdoc01");
  thumbnail.set_version("1");
  // A second parcel that cannot be finished: the pass must go on after the first failure to reach
  // both, and either one alone is enough for the minute's delay.
  PutPending(thumbnail);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_TRUE(Pending(Parcel::THUMBNAIL, "abcABAdoc01"));
  // The type is logged as its number, and 0 is that of THUMBNAIL.
  EXPECT_TRUE(log.Contains("Found pending parcel of unexpected type: 0 key: abcABAdoc01"));
  EXPECT_TRUE(log.Contains("Encountered error when parsing parcel data for abcAjAelem1"));
}

// A finished manifest whose save the store cannot write stays pending and is
// tried again a minute later: a store that refuses every write does not keep
// the loop busy passing over it again and again.
TEST_F(PendingParcelsLoopTest, AManifestWhoseSaveCannotBeWrittenIsTriedAgainAMinuteLater) {
  fs::create_directories(directory_);
  std::ofstream(FileOf("hashA")) << "there";
  PutPending(ManifestParcel(Manifest(3, {{"a.css", "hashA"}}).SerializeAsString()));
  // Set after PutPending(), which has to write to the store itself, and before the start, so that
  // the first save is the write that fails.
  env_.set_fail_log_writes(true);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  // Lifted only once the loop sleeps, so the change cannot fall in the middle of the failing pass.
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_THAT(host_.applied(), IsEmpty());

  ASSERT_TRUE(RunPassAt(&loop_, 60, 120));
  EXPECT_FALSE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  Parcel stored;
  EXPECT_TRUE(database_->LoadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig, &stored));
  // The failed save applied nothing, so this single entry comes from the second pass.
  EXPECT_EQ(host_.applied().size(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PendingParcelsLoopTest, WithoutAResourceFolderNothingIsProcessedOrScheduled) {
  ElementResourceStore no_folder(database_.get(), "");
  // A loop of its own, because the fixture's is tied to a store with a folder. Declared after that
  // store, it is destroyed, and so stopped, first.
  PendingParcelsLoop loop(&api_, database_.get(), &host_, &no_folder);
  server_.ServeCdnFile("hashA", "a {}");
  PutPending(ManifestParcel(Manifest(3, {{"a.css", "hashA"}}).SerializeAsString()));
  StartNow(&loop);
  // The pass returns before it schedules anything, hence 0 here where an idle or failed pass would
  // give 60.
  ASSERT_TRUE(AwaitAsleepAt(&loop, 0));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
}

// The whole road: a write refers to a manifest, the parcels loop fetches it,
// the store keeps it pending and asks for the pending-parcels loop (which the
// application wakes), and that loop brings its files in.
TEST_F(PendingParcelsLoopTest, AFetchedManifestIsProcessedIntoResourceFiles) {
  // Names the same key and version as the manifest that the server answers with below.
  ASSERT_TRUE(database_->storage()->ReferenceParcels({{Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig}}, "3"));
  proto::api::SyncerResponse fetched;
  *fetched.mutable_payloads()->add_parcels() =
      ManifestParcel(Manifest(3, {{"a.css", "hashA"}, {"b.css", "hashB"}}).SerializeAsString());
  server_.Script("/2/get-parcels", Reply(fetched));
  server_.ServeCdnFile("hashA", "a {}");
  server_.ServeCdnFile("hashB", "b {}");

  ParcelsLoop parcels(&api_, database_.get(), &host_);
  // Taken before the start, so that the later comparison counts only requests caused by this
  // fetch.
  const int asked_before = delegate_.process_pending_parcels();
  StartNow(&parcels);
  ASSERT_TRUE(AwaitAsleepAt(&parcels, 60));
  // Fetching alone does not store a manifest: it waits under the pending key until its files are
  // there.
  EXPECT_TRUE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_GT(delegate_.process_pending_parcels(), asked_before);

  // The test takes the application's part here and starts the second loop by hand.
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_FALSE(Pending(Parcel::ELEMENT_RESOURCE_MANIFEST, kConfig));
  EXPECT_EQ(Contents(FileOf("hashA")), "a {}");
  EXPECT_EQ(Contents(FileOf("hashB")), "b {}");
  ElementResourceStore::Hashes hashes;
  store_.GetHashes(kConfig, &hashes);
  // Each key joins the number 3 and the file name, and the value is the hash that also ends the
  // file's name on disk.
  EXPECT_THAT(hashes, ElementsAre(Pair("3:a.css", "hashA"), Pair("3:b.css", "hashB")));
  parcels.Stop();
}

}  // namespace
}  // namespace syncer
