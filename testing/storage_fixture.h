// A store over a fresh test database on a fault-injecting Env, shared by the
// tests of the store's families: the database, a recording network delegate
// (which a test registers with the store when it wants the reports) and
// helpers that put raw records and objects under their keys.
#ifndef TESTING_STORAGE_FIXTURE_H_
#define TESTING_STORAGE_FIXTURE_H_

#include <string>

#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <leveldb/write_batch.h>

#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/test_database.h"

namespace syncer::testing {

class StorageFixture : public ::testing::Test {
 protected:
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), key, value).ok());
  }
  void Put(const std::string& key, const google::protobuf::Message& message) {
    PutRaw(key, message.SerializePartialAsString());
  }
  void PutObject(const google::protobuf::Message& message) { Put(ObjectKey(Type::Get(message)->id(message)), message); }
  bool Exists(const std::string& key) {
    std::string value;
    return test_.db()->Get(db::ReadOptions(), key, &value).ok();
  }
  void Commit(leveldb::WriteBatch* batch) { ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), batch).ok()); }

  FaultEnv env_;
  TestDatabase test_{&env_};
  FakeNetworkDelegate delegate_;
  Storage storage_{test_.db(), nullptr, nullptr, nullptr};
};

}  // namespace syncer::testing

#endif  // TESTING_STORAGE_FIXTURE_H_
