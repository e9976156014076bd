// A database opened through the engine's wrapper in a directory of its own,
// destroyed with the fixture. Options are those the engine opens with.
#ifndef TESTING_TEST_DATABASE_H_
#define TESTING_TEST_DATABASE_H_

#include <memory>
#include <string>

#include <leveldb/env.h>

#include "syncer/core/store/db.h"

namespace syncer::testing {

// A fresh directory path under the system's temporary directory; nothing is
// created there.
std::string NewTestPath();

class TestDatabase {
 public:
  // `env`, when given, must outlive the fixture.
  explicit TestDatabase(leveldb::Env* env = nullptr);
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;
  ~TestDatabase();

  db::DB* db() { return db_.get(); }
  const std::string& path() const { return path_; }
  const db::Options& options() const { return options_; }

  // Closes the database and opens it again; false when it would not open.
  bool Reopen();
  // Closes the database, leaving its files for a test to look at or damage;
  // Reopen opens it again.
  void Close() { db_.reset(); }

 private:
  const std::string path_;
  db::Options options_;
  std::unique_ptr<db::DB> db_;
};

}  // namespace syncer::testing

#endif  // TESTING_TEST_DATABASE_H_
