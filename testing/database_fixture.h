// An account's syncer::Database opened in a data folder of its own on a
// fault-injecting Env, with a recording network delegate registered, for the
// tests of the database's operations: server data applied as the sync engine
// applies it, local edits, reopening (as the next start of the host would),
// and the raw keys the operations leave behind.
#ifndef TESTING_DATABASE_FIXTURE_H_
#define TESTING_DATABASE_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/index_check.h"
#include "testing/test_database.h"

namespace syncer::testing {

// The ids the database's autocomplete index answers for `query` among
// `kinds`, in the order of its results.
inline std::vector<std::string> FoundIds(Database* database, const std::string& query, int kinds) {
  proto::autocomplete::Results results;
  database->autocomplete()->FindMatches(query, &results, kinds, -1, nullptr, nullptr);
  std::vector<std::string> ids;
  for (const auto& group : results.results()) {
    for (const auto& entry : group.entries()) ids.push_back(entry.id());
  }
  return ids;
}

// The ids of the index list, as the handlers list them.
inline std::vector<std::string> ListedIds(Database* database, const std::string& name) {
  std::vector<std::string> ids;
  database->ListIndexIds(name, &ids);
  return ids;
}

class DatabaseFixture : public ::testing::Test {
 public:
  // The signed-in user.
  static constexpr char kUserId[] = "abcAEAself1";
  static constexpr char kServer[] = "https://api.workspace.example";

 protected:
  DatabaseFixture() : data_(NewTestPath()) { std::filesystem::create_directories(data_); }
  ~DatabaseFixture() override {
    database_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }

  void SetUp() override { ASSERT_TRUE(Open()); }

  bool Open() {
    database_ = std::make_unique<Database>();
    database_->set_env(&env_);
    if (!database_->Open(kUserId, data_, kServer, false, true, false, nullptr, nullptr)) return false;
    database_->SetNetworkDelegate(&delegate_);
    Opened();
    return true;
  }
  // What a fixture built on this one binds to the database it just opened:
  // a reopen replaces the database, and nothing may keep the old one.
  virtual void Opened() {}
  // Closes the database and opens it again, as the host's next start would.
  void Reopen() {
    database_.reset();
    ASSERT_TRUE(Open());
  }

  // The server's copies, applied as the sync engine applies a fetched update.
  bool Apply(const Payload& payload, Source_Type source = Source::PARTIAL) {
    proto::api::SyncerResponse response;
    *response.mutable_payloads() = payload;
    Changes changes(Changes::NETWORK);
    return database_->ApplySyncerResponse(response, &changes, source);
  }
  // Local edits, as a handler stores them.
  bool Save(const std::vector<const google::protobuf::Message*>& objects) {
    Changes changes(Changes::LOCAL);
    return database_->SaveObjects(objects, &changes);
  }
  template <typename T>
  T Stored(const std::string& id) {
    T object;
    if (!database_->storage()->Read(id, &object, true)) object.Clear();
    return object;
  }

  db::DB* db() { return database_->storage()->db(); }
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> keys;
    db::SnapshotScan scan(db());
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) keys.push_back(scan.key().ToString());
    return keys;
  }
  bool Exists(const std::string& key) {
    std::string value;
    return db()->Get(db::ReadOptions(), key, &value).ok();
  }
  std::string Get(const std::string& key) {
    std::string value;
    db()->Get(db::ReadOptions(), key, &value);
    return value;
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db()->Put(db::WriteOptions(), key, value).ok());
  }
  std::string Preference(const std::string& name) { return Get(PreferenceKey(name)); }
  // The index entries and dirty markers disagree with the objects in these.
  std::vector<std::string> Inconsistencies() {
    std::vector<std::string> found = IndexDifferences(database_->storage(), kUserId);
    for (std::string& line : DirtyMarkerDifferences(database_->storage())) found.push_back(line);
    return found;
  }

  FaultEnv env_;
  FakeNetworkDelegate delegate_;
  const std::string data_;
  std::unique_ptr<Database> database_;
};

}  // namespace syncer::testing

#endif  // TESTING_DATABASE_FIXTURE_H_
