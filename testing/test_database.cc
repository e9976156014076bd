/*
 * Opens a database in a temporary directory of its own and deletes it on destruction; the
 * constructor sets the options that each later Reopen uses again.
 */
#include "testing/test_database.h"

#include <atomic>
#include <filesystem>
#include <iostream>
#include <unistd.h>

#include "syncer/core/runtime/random.h"

namespace syncer::testing {

std::string NewTestPath() {
  // The counter separates paths within a process, the process id and random part those of
  // different runs.
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() / ("syncer-test-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(counter++) + "-" + GenerateRandomHex().substr(0, 8)))
      .string();
}

TestDatabase::TestDatabase(leveldb::Env* env) : path_(NewTestPath()) {
  options_.set_create_if_missing(true);
  options_.set_max_open_files(20);
  options_.set_bloom_filter_bits_per_key(10);
  if (env) options_.set_env(env);
  if (!Reopen()) std::cerr << "test database did not open at " << path_ << std::endl;
}

TestDatabase::~TestDatabase() {
  db_.reset();
  db::DestroyDB(path_, options_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TestDatabase::Reopen() {
  // LevelDB locks its folder, so the old handle must close before the new one opens.
  db_.reset();
  db::DB* opened = nullptr;
  leveldb::Status status = db::DB::Open(options_, path_, &opened, db::DB::kLevelDB);
  db_.reset(opened);
  return status.ok();
}

}  // namespace syncer::testing
