// Element config inspection through Call: the stored and pending manifests of
// an element over a database filled through the store's write paths, and the
// resource files an application's resource store knows of.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/metrics.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/handlers_testing.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::IsEmpty;

// An application whose resource store is a folder of files named by hash,
// with the resource names given by the test. Nothing here may reach the
// server or the update path: each of those fails the test.
class ResourceFolderApplication : public ApplicationInterface {
 public:
  ResourceFolderApplication(std::filesystem::path folder, std::map<std::string, std::string> hashes)
      : folder_(std::move(folder)), hashes_(std::move(hashes)) {}

  API* api() override {
    ADD_FAILURE() << "the API client was asked for";
    return nullptr;
  }
  Metrics* metrics() override { return &metrics_; }
  bool UpdateFromNetwork(const proto::api::SyncerResponse&, Source_Type) override {
    ADD_FAILURE() << "an update from the network";
    return false;
  }
  bool UpdateFromNetwork(const proto::api::SyncerResponse&, Source_Type, const std::string&, Changes*) override {
    ADD_FAILURE() << "an update from the network";
    return false;
  }
  bool UpdateInbox(bool) override {
    ADD_FAILURE() << "an inbox update";
    return false;
  }
  void GetElementResourceHashes(const std::string& element_config_id,
                                std::map<std::string, std::string>* hashes) override {
    *hashes = element_config_id == kElement ? hashes_ : std::map<std::string, std::string>();
  }
  bool HasElementResourceFile(const std::string& element_config_id, const std::string& hash) override {
    return element_config_id == kElement && std::filesystem::exists(folder_ / hash);
  }
  bool GetLocalElementResourcePath(const std::string&, const std::string&, const std::string&, std::string*) override {
    ADD_FAILURE() << "a resource path was asked for";
    return false;
  }

  static constexpr char kElement[] = "abcAjelcfg1";

 private:
  const std::filesystem::path folder_;
  const std::map<std::string, std::string> hashes_;
  Metrics metrics_;
};

class ElementConfigsTest : public syncer::testing::HandlersFixture {
 protected:
  static constexpr const char* kElement = ResourceFolderApplication::kElement;

  proto::handlers::DebugElementConfig_Response Inspect(const std::string& id) {
    proto::handlers::DebugElementConfig_Request request;
    request.set_element_config_id(id);
    proto::handlers::DebugElementConfig_Response response;
    EXPECT_TRUE(Call(proto::handlers::DEBUG_ELEMENT_CONFIG, request, &response));
    return response;
  }
  static Parcel ManifestParcel(const std::string& key, const std::string& version, int64_t sequence) {
    ElementResourceManifest manifest;
    manifest.set_resources_sequence(sequence);
    manifest.add_js_files()->set_name("main.js");
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(key);
    parcel.set_version(version);
    parcel.set_hash(1000 + std::stoi(version));
    parcel.set_data(manifest.SerializeAsString());
    return parcel;
  }
  // A parcel announced by the server and waiting, as a payload leaves it.
  void Announce(const Parcel& parcel) {
    Payload payload;
    *payload.add_parcels() = parcel;
    ASSERT_TRUE(Apply(payload));
  }
};

TEST_F(ElementConfigsTest, NothingStoredGivesAnEmptyManifestParcelAndNothingElse) {
  const proto::handlers::DebugElementConfig_Response response = Inspect(kElement);
  EXPECT_TRUE(response.has_manifest_parcel());
  EXPECT_EQ(response.manifest_parcel().ByteSizeLong(), 0u);
  EXPECT_FALSE(response.has_manifest());
  EXPECT_FALSE(response.has_pending_manifest_parcel());
  EXPECT_FALSE(response.has_pending_manifest());
  // No application, no resource store.
  EXPECT_THAT(response.resource_hashes(), IsEmpty());
}

TEST_F(ElementConfigsTest, TheStoredManifestComesWithoutItsData) {
  const Parcel stored = ManifestParcel(kElement, "3", 7);
  Announce(stored);
  Changes fetched(Changes::NETWORK);
  ASSERT_TRUE(database_->SaveParcel(stored, &fetched));

  const proto::handlers::DebugElementConfig_Response response = Inspect(kElement);
  EXPECT_EQ(response.manifest_parcel().type(), Parcel::ELEMENT_RESOURCE_MANIFEST);
  EXPECT_EQ(response.manifest_parcel().key(), kElement);
  EXPECT_EQ(response.manifest_parcel().version(), "3");
  EXPECT_EQ(response.manifest_parcel().hash(), 1003u);
  EXPECT_FALSE(response.manifest_parcel().has_data());
  EXPECT_EQ(response.manifest().resources_sequence(), 7);
  EXPECT_EQ(response.manifest().js_files(0).name(), "main.js");
  // Fetched, it waits no more.
  EXPECT_FALSE(response.has_pending_manifest_parcel());
}

TEST_F(ElementConfigsTest, OfSeveralPendingParcelsTheLastInTheStoresOrderIsReported) {
  Announce(ManifestParcel(kElement, "4", 5));
  Announce(ManifestParcel(ServerId(proto::id::ELEMENT_CONFIG, "other1"), "9", 99));
  // A waiting parcel of another type under the same key.
  Parcel describe = ManifestParcel(kElement, "6", 9);
  describe.set_type(Parcel::KESTRANE_RECORD_DESCRIBE);
  {
    WritePass pass(database_->storage());
    ASSERT_TRUE(database_->storage()->SavePendingParcel(describe, pass.batch()));
    ASSERT_TRUE(pass.Commit(nullptr));
  }

  const proto::handlers::DebugElementConfig_Response response = Inspect(kElement);
  EXPECT_EQ(response.pending_manifest_parcel().type(), Parcel::KESTRANE_RECORD_DESCRIBE);
  EXPECT_EQ(response.pending_manifest_parcel().version(), "6");
  EXPECT_FALSE(response.pending_manifest_parcel().has_data());
  EXPECT_EQ(response.pending_manifest().resources_sequence(), 9);
  EXPECT_EQ(response.manifest_parcel().ByteSizeLong(), 0u);
}

TEST_F(ElementConfigsTest, EveryKnownResourceIsListedWithWhetherItsFileIsOnDisk) {
  const std::filesystem::path folder = syncer::testing::NewTestPath();
  std::filesystem::create_directories(folder);
  for (const char* hash : {"h-main", "h-style"}) std::ofstream(folder / hash) << "bytes";
  std::filesystem::remove(folder / "h-style");
  ResourceFolderApplication application(folder, {{"2:style.css", "h-style"}, {"1:main.js", "h-main"}});
  handlers_ = std::make_unique<Handlers>(database_.get(), &application);
  EXPECT_EQ(handlers_->metrics(), application.metrics());

  const proto::handlers::DebugElementConfig_Response response = Inspect(kElement);
  ASSERT_EQ(response.resource_hashes_size(), 2);
  EXPECT_EQ(response.resource_hashes(0).key(), "1:main.js");
  EXPECT_EQ(response.resource_hashes(0).hash(), "h-main");
  EXPECT_TRUE(response.resource_hashes(0).has_file());
  EXPECT_EQ(response.resource_hashes(1).key(), "2:style.css");
  ASSERT_TRUE(response.resource_hashes(1).has_has_file());
  EXPECT_FALSE(response.resource_hashes(1).has_file());
  EXPECT_THAT(Inspect(ServerId(proto::id::ELEMENT_CONFIG, "other1")).resource_hashes(), IsEmpty());

  handlers_.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace syncer
