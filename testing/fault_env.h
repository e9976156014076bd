// A LevelDB Env over the real one that fails on request, for tests of the
// engine's failure paths: a commit whose log write fails, a database that
// cannot be opened, a scan whose table reads fail. It also records the size
// of every record appended to the write-ahead logs, so a test can see how a
// write was cut into batches.
//
// Any thread may flip a switch or read the records; LevelDB's own threads call
// in at the same time. The Env must outlive every database opened on it.
#ifndef TESTING_FAULT_ENV_H_
#define TESTING_FAULT_ENV_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <leveldb/env.h>

namespace syncer::testing {

class FaultEnv : public leveldb::EnvWrapper {
 public:
  FaultEnv();

  // While set, appends to the write-ahead logs fail, so every commit fails
  // and nothing of it is applied. Table and manifest writes go on, so the
  // database keeps working once the switch is cleared.
  void set_fail_log_writes(bool fail) {
    fail_log_writes_ = fail;
    if (!fail) commits_before_failure_ = -1;
  }
  // The next `commits` batches are written; every append after them fails,
  // as set_fail_log_writes(true) makes them, until set_fail_log_writes(false)
  // clears both. For a test whose second write of one operation must fail.
  void FailLogWritesAfter(int commits) { commits_before_failure_ = commits; }
  // While set, no file can be created for writing: opening a database fails.
  void set_fail_file_creation(bool fail) { fail_file_creation_ = fail; }
  // While set, reads of table files fail.
  void set_fail_table_reads(bool fail) { fail_table_reads_ = fail; }

  // The length of every logical record appended to any write-ahead log since
  // the last ClearLogRecords, in order. A record is one committed batch.
  std::vector<size_t> log_records();
  void ClearLogRecords();

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) override;

 private:
  friend class LogFile;
  friend class TableFile;

  leveldb::Status Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result);
  void AddLogRecord(size_t length);

  std::atomic<bool> fail_log_writes_{false};
  // -1 while no count is set.
  std::atomic<int> commits_before_failure_{-1};
  std::atomic<bool> fail_file_creation_{false};
  std::atomic<bool> fail_table_reads_{false};

  std::mutex mutex_;
  std::vector<size_t> log_records_;  // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_FAULT_ENV_H_
