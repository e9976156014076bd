/*
 * Exercises the element resource store against a real folder and the fixture's database: manifests
 * go in as stored parcels, files as plain files, and the tests then check lookups, hashes, log
 * lines and what is left in the folder. Because a store tries its initialisation once, on the
 * first call that needs it, a test has to put its manifests and files in place before that call.
 * Log captures are opened at the point from which messages count, so exact message lists leave out
 * what came earlier.
 */
#include "syncer/app/element_resource_store.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/core/store/keys.h"
#include "testing/database_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

// Both ids are 11 ASCII letters or digits, the form IsElementConfigId demands; with another length
// their resources would be refused.
constexpr char kConfig[] = "abcAjAelem1";
constexpr char kOtherConfig[] = "abcAjAelem2";

// A manifest parcel of `config` at `sequence` with one script per entry
// (name to hash).
Parcel Manifest(const std::string& config, int64_t sequence,
                const std::vector<std::pair<std::string, std::string>>& scripts) {
  ElementResourceManifest manifest;
  // The sequence becomes the front of each resource key: sequence 7 and name "a.js" give "7:a.js".
  manifest.set_resources_sequence(sequence);
  for (const auto& [name, hash] : scripts) {
    proto::elements::StaticResource* resource = manifest.add_js_files();
    resource->set_name(name);
    resource->set_hash(hash);
  }
  Parcel parcel;
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  // The config id travels as the parcel's key, so a malformed id passed here reaches the check in
  // ExtractHashes.
  parcel.set_key(config);
  parcel.set_version(std::to_string(sequence));
  parcel.set_data(manifest.SerializeAsString());
  return parcel;
}

class ElementResourceStoreTest : public testing::DatabaseFixture {
 protected:
  ElementResourceStoreTest() : directory_(data_ + "/abcAEAself1.staticResources") {}

  // A manifest stored as a data parcel, as the pending-parcels loop leaves
  // it.
  void StoreManifest(const Parcel& parcel) {
    // The whole parcel is serialised around the already serialised manifest, so a reader has to
    // parse twice: the parcel, then its data.
    Put(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, parcel.key()), parcel.SerializeAsString());
  }
  void WriteFile(const std::string& name, const std::string& text = "file") {
    // Makes the folder if needed, so files can be laid down before a store exists.
    fs::create_directories(directory_);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the store looks.
    std::ofstream(directory_ + "/" + name) << text;
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    // The iterator throws when the folder is missing, so a store or WriteFile must have made it
    // first. Sub-folders are listed too.
    for (const auto& entry : fs::directory_iterator(directory_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare with ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Kept on the heap by the fixture: a store logs with its lock held, and one
  // on the stack would share its address with the log capture of a later
  // test, which ThreadSanitizer would take for one lock taken in two orders.
  ElementResourceStore& NewStore(const std::string& directory) {
    // The store holds a bare database pointer. stores_ belongs to the derived fixture, so the
    // stores are destroyed before the base class releases the database.
    stores_.push_back(std::make_unique<ElementResourceStore>(database_.get(), directory));
    return *stores_.back();
  }

  const std::string directory_;
  std::vector<std::unique_ptr<ElementResourceStore>> stores_;
};

TEST_F(ElementResourceStoreTest, WithoutAFolderItFailsQuietlyAndForGood) {
  LogCapture log;
  ElementResourceStore& store = NewStore("");
  EXPECT_FALSE(store.Initialize());
  EXPECT_FALSE(store.Initialize());
  std::string path;
  EXPECT_FALSE(store.GetLocalResourcePath(kConfig, "1", "a.js", &path));
  EXPECT_TRUE(path.empty());
  // Covers the lookup as well as both Initialize calls: with no folder, even a failed lookup logs
  // nothing.
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(ElementResourceStoreTest, AFolderThatCannotBeMadeFailsWithALogLine) {
  LogCapture log;
  // Two levels are missing and the store makes just the last one, so the absent parent is what
  // causes the failure.
  ElementResourceStore& store = NewStore(data_ + "/missing/parent");
  EXPECT_FALSE(store.Initialize());
  EXPECT_TRUE(log.Contains("Couldn't create resource directory: " + data_ + "/missing/parent"));
}

TEST_F(ElementResourceStoreTest, FilesAreFoundByVersionAndPathThroughTheirHashes) {
  // Three situations in one manifest: h1 will have a file, h2 is known but has none, and the last
  // resource has an empty hash.
  StoreManifest(Manifest(kConfig, 7, {{"a.js", "h1"}, {"lib/b.js", "h2"}, {"empty.js", ""}}));
  WriteFile(std::string(kConfig) + "-h1");
  ElementResourceStore& store = NewStore(directory_);
  ASSERT_TRUE(store.Initialize());

  std::string path;
  EXPECT_TRUE(store.GetLocalResourcePath(kConfig, "7", "a.js", &path));
  EXPECT_EQ(path, directory_ + "/" + kConfig + "-h1");
  // A path is built from the id and hash alone; h2 gets one although HasFile denies the file
  // below.
  EXPECT_EQ(store.GetFilePath(kConfig, "h2"), directory_ + "/" + kConfig + "-h2");
  EXPECT_TRUE(store.HasFile(kConfig, "h1"));
  EXPECT_FALSE(store.HasFile(kConfig, "h2"));

  ElementResourceStore::Hashes hashes;
  store.GetHashes(kConfig, &hashes);
  // A resource without a hash is not recorded.
  EXPECT_THAT(hashes, ElementsAre(Pair("7:a.js", "h1"), Pair("7:lib/b.js", "h2")));

  LogCapture log;
  // The lookup appends to its output, so the earlier result must go before the emptiness check.
  path.clear();
  EXPECT_FALSE(store.GetLocalResourcePath(kConfig, "7", "lib/b.js", &path));
  // Version 8 makes the key "8:a.js", which is unknown, hence the empty hash at the end of the
  // second message.
  EXPECT_FALSE(store.GetLocalResourcePath(kConfig, "8", "a.js", &path));
  EXPECT_TRUE(path.empty());
  EXPECT_THAT(log.messages(),
              ElementsAre("Element Resource(abcAjAelem1 v7): Unable to find file for path lib/b.js with hash: h2",
                          "Element Resource(abcAjAelem1 v8): Unable to find file for path a.js with hash: "));
}

TEST_F(ElementResourceStoreTest, HashesOnlyGrowAndAKeyKeepsItsFirstHash) {
  StoreManifest(Manifest(kConfig, 7, {{"a.js", "h1"}}));
  ElementResourceStore& store = NewStore(directory_);
  ASSERT_TRUE(store.Initialize());
  ElementResourceStore::ConfigHashes later;
  ASSERT_TRUE(ElementResourceStore::ExtractHashes(Manifest(kConfig, 8, {{"a.js", "h8"}}), &later[kConfig]));
  // Collides with the key learned at initialisation; the merge must leave h1 there, while "8:a.js"
  // is new and goes in.
  later[kConfig]["7:a.js"] = "replaced";
  later[kOtherConfig]["1:c.js"] = "h3";
  store.MergeHashes(later);

  ElementResourceStore::Hashes hashes;
  store.GetHashes(kConfig, &hashes);
  EXPECT_THAT(hashes, ElementsAre(Pair("7:a.js", "h1"), Pair("8:a.js", "h8")));
  // The caller's map already has the key, so "mine" must win over the store's h3.
  hashes = {{"1:c.js", "mine"}};
  store.GetHashes(kOtherConfig, &hashes);
  EXPECT_THAT(hashes, ElementsAre(Pair("1:c.js", "mine")));
}

TEST_F(ElementResourceStoreTest, InitialisationRemovesOnlyTheStoresOwnFilesThatNoHashNames) {
  StoreManifest(Manifest(kConfig, 7, {{"a.js", "h1"}}));
  const std::string config = kConfig;
  WriteFile(config + "-h1");
  WriteFile(config + "-h9");                         // a hash no manifest names
  WriteFile(config + "-h1.tmp");                     // an old download's leftover
  WriteFile(config + "-h1.0123456789abcdef.tmp");    // a download of the client's
  WriteFile(std::string(kOtherConfig) + "-hash_-");  // another config's, no longer named
  WriteFile("notes.txt");
  // Starts like a resource file, but ".bak" is neither part of a hash nor the temporary suffix, so
  // it stays.
  WriteFile(config + "-h1.bak");
  WriteFile("short-h1");
  // The name has the store's form, but it is a folder, and the clean-up removes files alone.
  fs::create_directories(directory_ + "/" + config + "-folder");
  // A link of the store's form is removed itself, never what it points at.
  std::ofstream(data_ + "/outside") << "kept";
  fs::create_symlink(data_ + "/outside", directory_ + "/" + config + "-link");

  ElementResourceStore& store = NewStore(directory_);
  ASSERT_TRUE(store.Initialize());
  EXPECT_THAT(Files(), ElementsAre(config + "-folder", config + "-h1", config + "-h1.bak", "notes.txt", "short-h1"));
  EXPECT_TRUE(fs::exists(data_ + "/outside"));
}

TEST_F(ElementResourceStoreTest, NothingIsRemovedWhenAStoredManifestCannotBeRead) {
  StoreManifest(Manifest(kConfig, 7, {{"a.js", "h1"}}));
  Parcel broken = Manifest(kOtherConfig, 1, {});
  // Fails at the first byte: "n" is 110, which is 13 * 8 + 6, and 6 is not a protobuf wire type.
  broken.set_data("not a manifest");
  StoreManifest(broken);
  const std::string stray = std::string(kOtherConfig) + "-h5";
  WriteFile(stray);
  LogCapture log;
  ElementResourceStore& store = NewStore(directory_);
  // An unreadable manifest does not make the store unusable; it just cancels the clean-up, since
  // the stray file might be one that manifest names.
  ASSERT_TRUE(store.Initialize());
  EXPECT_THAT(Files(), ElementsAre(stray));
  EXPECT_TRUE(log.Contains("Encountered error when parsing parcel data for abcAjAelem2"));
}

// With no manifests the set of known hashes is empty, which must not be taken to mean that the
// files present are unused.
TEST_F(ElementResourceStoreTest, AFreshDatabaseInitialisesAndRemovesNothing) {
  const std::string stray = std::string(kConfig) + "-h5";
  WriteFile(stray);
  ElementResourceStore& store = NewStore(directory_);
  ASSERT_TRUE(store.Initialize());
  EXPECT_THAT(Files(), ElementsAre(stray));
}

// The config id and the hash come from the server: neither may make a path
// outside the folder, nor a name the clean-up would not know as the store's.
TEST_F(ElementResourceStoreTest, IdsAndHashesNotOfTheirFormsNeverBecomeFileNames) {
  struct Case {
    const char* name;
    std::string config;
    std::string hash;
  };
  // Each case spoils one part and keeps the other valid. The climbing id and the one with a space
  // are both 11 characters long, so their characters alone must get them refused. The NUL case
  // passes its length explicitly; without it the string would end at the valid "h1".
  const std::vector<Case> cases = {
      {"a hash that climbs", kConfig, "../../../etc/passwd"},
      {"a hash with a separator", kConfig, "a/b"},
      {"a hash with a dot", kConfig, "h1.tmp"},
      {"a hash too long", kConfig, std::string(ElementResourceStore::kMaxHashLength + 1, 'a')},
      {"a hash with a NUL", kConfig, std::string("h1\0x", 4)},
      {"a config id that climbs", "../../etc/x", "h1"},
      {"a config id too short", "abcAj", "h1"},
      {"a config id with a space", "abcAj elem1", "h1"},
  };
  ElementResourceStore& store = NewStore(directory_);
  ASSERT_TRUE(store.Initialize());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ElementResourceStore::Hashes hashes;
    // Still true: the parcel parses, and refusing a resource is not a parse failure.
    EXPECT_TRUE(
        ElementResourceStore::ExtractHashes(Manifest(c.config, 1, {{"a.js", c.hash}, {"b.js", "h2"}}), &hashes));
    // A bad hash costs just its own resource, so b.js survives; a bad config id costs the whole
    // parcel.
    if (c.config == kConfig) {
      EXPECT_THAT(hashes, ElementsAre(Pair("1:b.js", "h2")));
    } else {
      EXPECT_THAT(hashes, IsEmpty());
    }
    EXPECT_TRUE(log.Contains("Refusing element resource a.js of "));
    EXPECT_EQ(store.GetFilePath(c.config, c.hash), "");
    EXPECT_FALSE(store.HasFile(c.config, c.hash));
  }
  EXPECT_THAT(Files(), IsEmpty());
  // The forms themselves.
  EXPECT_TRUE(ElementResourceStore::IsResourceHash("0f3A-_z"));
  // Exactly 128 characters pass; the 129 of the case above do not.
  EXPECT_TRUE(ElementResourceStore::IsResourceHash(std::string(ElementResourceStore::kMaxHashLength, 'a')));
  EXPECT_FALSE(ElementResourceStore::IsResourceHash(""));
  EXPECT_TRUE(ElementResourceStore::IsElementConfigId(kConfig));
  EXPECT_FALSE(ElementResourceStore::IsElementConfigId("abcAjAelem1x"));
}

// The host's threads ask for paths while the pending-parcels loop merges:
// every first caller may initialise, and all agree on one outcome.
TEST_F(ElementResourceStoreTest, ConcurrentFirstCallsInitialiseOnceAndAgree) {
  StoreManifest(Manifest(kConfig, 7, {{"a.js", "h1"}}));
  WriteFile(std::string(kConfig) + "-h1");
  WriteFile(std::string(kConfig) + "-stale");
  ElementResourceStore& store = NewStore(directory_);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Ints rather than bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring entries would race.
  std::vector<int> found(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      std::string path;
      if (i % 2 == 0) {
        found[i] = store.GetLocalResourcePath(kConfig, "7", "a.js", &path) && !path.empty();
      } else {
        found[i] = store.Initialize();
        // Merging is allowed on an initialised store alone, so this has to follow Initialize.
        ElementResourceStore::ConfigHashes more;
        // The odd threads offer h1, h3, h5 and h7 for one key. Whichever merges first wins, so the
        // checks below count two keys without fixing this one's value.
        more[kConfig]["8:a.js"] = "h" + std::to_string(i);
        store.MergeHashes(more);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(found, ::testing::Each(1));
  EXPECT_THAT(Files(), ElementsAre(std::string(kConfig) + "-h1"));
  ElementResourceStore::Hashes hashes;
  store.GetHashes(kConfig, &hashes);
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes["7:a.js"], "h1");
}

TEST_F(ElementResourceStoreTest, AnExistingFolderIsAcceptedAndAFileInItsPlaceIsNot) {
  fs::create_directories(directory_);
  EXPECT_TRUE(EnsureDirectoryExists(directory_));
  std::ofstream(data_ + "/file") << "x";
  // Something exists at the path, but it is no folder, so existence alone must not count as
  // success.
  EXPECT_FALSE(EnsureDirectoryExists(data_ + "/file"));
  EXPECT_TRUE(EnsureDirectoryExists(data_ + "/new"));
  EXPECT_TRUE(fs::is_directory(data_ + "/new"));
}

}  // namespace
}  // namespace syncer
