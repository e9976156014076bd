// A store with its checksum service and in-memory local indexes over a fresh
// test database, for tests that write whole objects and look at what the
// writes left behind: the committed keys, the in-memory lists, the
// autocomplete index and the change record.
//
// Write() is one write pass as the store's writers make it: each object
// replaces the copy stored under its own id (OverwriteExisting, then
// WriteObject), the dereferenced parcels go, the batch is committed and the
// written types refresh their lists. ReplaceTempId() is the pass that applies
// the server's answer to an object made under a temporary id.
#ifndef TESTING_WRITE_FIXTURE_H_
#define TESTING_WRITE_FIXTURE_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "testing/fault_env.h"
#include "testing/test_database.h"

namespace syncer::testing {

class WriteFixture : public ::testing::Test {
 public:
  // The signed-in user of every store made here.
  static constexpr char kUserId[] = "abcAEAself1";

 protected:
  // One pass over `objects`, each written with the behaviour object of its
  // id's type. False when the commit failed.
  bool Write(const std::vector<const google::protobuf::Message*>& objects, Changes* changes,
             Source_Type source = Source::LISTEN) {
    std::set<proto::id::Type> types;
    bool committed;
    {
      WritePass pass(&storage_);
      for (const google::protobuf::Message* object : objects) {
        const std::unique_ptr<Type> type = Type::Get(*object);
        const std::unique_ptr<google::protobuf::Message> existing = type->New();
        const std::string id = type->id(*object);
        if (existing && storage_.Read(id, existing.get(), false)) {
          storage_.OverwriteExisting(*type, *object, *existing, pass.batch(), changes);
        }
        storage_.WriteObject(*type, *object, pass.batch(), changes, source);
        types.insert(type->type());
      }
      storage_.DeleteDereferencedParcels(pass.batch());
      committed = pass.Commit(changes);
    }
    if (committed) storage_.RefreshLocalIndexes(types, changes);
    return committed;
  }
  bool Write(const google::protobuf::Message& object, Changes* changes = nullptr) {
    Changes own(Changes::NETWORK);
    return Write({&object}, changes ? changes : &own);
  }

  // The pass that applies the server's copy of an object stored under
  // `temp_id`: the stored copy is replaced under the server id, the pair is
  // recorded and the type moves what hangs off the temporary id.
  bool ReplaceTempId(const std::string& temp_id, const google::protobuf::Message& server_copy, Changes* changes) {
    const std::unique_ptr<Type> type = Type::Get(server_copy);
    const std::unique_ptr<google::protobuf::Message> stored = type->New();
    if (!stored || !storage_.Read(temp_id, stored.get(), false)) {
      ADD_FAILURE() << "nothing stored under " << temp_id;
      return false;
    }
    const std::string id = type->id(server_copy);
    bool committed;
    {
      WritePass pass(&storage_);
      changes->AddTempId(temp_id, id);
      storage_.OverwriteExisting(*type, server_copy, *stored, pass.batch(), changes);
      storage_.WriteObject(*type, server_copy, pass.batch(), changes, Source::SAVE_PAYLOADS);
      type->ReplaceTempId(pass.batch(), &storage_, *stored, temp_id, id, changes);
      storage_.DeleteDereferencedParcels(pass.batch());
      committed = pass.Commit(changes);
    }
    if (committed) storage_.RefreshLocalIndexes({type->type()}, changes);
    return committed;
  }

  // Every committed key under `prefix`, in key order.
  std::vector<std::string> Keys(const std::string& prefix) {
    std::vector<std::string> keys;
    db::SnapshotScan scan(test_.db());
    for (scan.Seek(prefix); scan.Valid(); scan.Next()) keys.push_back(scan.key().ToString());
    return keys;
  }
  // The lists that hold an entry for `id`: every "index/" key whose value is
  // the id, as list name and sort key.
  std::vector<std::string> IndexKeysOf(const std::string& id) {
    std::vector<std::string> keys;
    db::SnapshotScan scan(test_.db());
    for (scan.Seek(kIndexPrefix); scan.Valid(); scan.Next()) {
      if (scan.value() == leveldb::Slice(id)) keys.push_back(scan.key().ToString());
    }
    return keys;
  }
  // The ids the autocomplete index answers for `query` among objects of
  // `kinds`, best first.
  std::vector<std::string> Find(const std::string& query, int kinds) {
    proto::autocomplete::Results results;
    local_indexes_.autocomplete()->FindMatches(query, &results, kinds, -1, nullptr, nullptr);
    std::vector<std::string> ids;
    for (const auto& group : results.results()) {
      for (const auto& entry : group.entries()) ids.push_back(entry.id());
    }
    return ids;
  }
  bool Exists(const std::string& key) {
    std::string value;
    return test_.db()->Get(db::ReadOptions(), key, &value).ok();
  }
  std::string Get(const std::string& key) {
    std::string value;
    test_.db()->Get(db::ReadOptions(), key, &value);
    return value;
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), key, value).ok());
  }

  FaultEnv env_;
  TestDatabase test_{&env_};
  Checksum checksum_{test_.db()};
  LocalIndexes local_indexes_{kUserId, proto::rollouts::RolloutState()};
  Storage storage_{test_.db(), &checksum_, &local_indexes_, nullptr};
};

}  // namespace syncer::testing

#endif  // TESTING_WRITE_FIXTURE_H_
