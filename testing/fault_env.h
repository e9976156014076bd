// A LevelDB Env over the real one that fails on request, for tests of the
// engine's failure paths: a commit whose log write fails, a database that
// cannot be opened, a scan whose table reads fail. It also records the size
// of every record appended to the write-ahead logs, so a test can see how a
// write was cut into batches, and can hold a commit in its log write, so a
// test can order another thread's work against it.
//
// It is also a disk that can lose its power (CutPower and the rest, below).
//
// Any thread may flip a switch or read the records; LevelDB's own threads call
// in at the same time. The Env must outlive every database opened on it.
#ifndef TESTING_FAULT_ENV_H_
#define TESTING_FAULT_ENV_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include "syncer/core/store/durable_env.h"

namespace syncer::testing {

class FaultEnv : public leveldb::EnvWrapper, public db::DiskSync {
 public:
  FaultEnv();

  // While set, appends to the write-ahead logs fail, so every commit fails
  // and nothing of it is applied. Table and manifest writes go on, so the
  // database keeps working once the switch is cleared.
  void set_fail_log_writes(bool fail) {
    fail_log_writes_ = fail;
    if (!fail) {
      commits_before_failure_ = -1;
      failures_left_ = 0;
    }
  }
  // The next `commits` batches are written; every append after them fails,
  // as set_fail_log_writes(true) makes them, until set_fail_log_writes(false)
  // clears both. For a test whose second write of one operation must fail.
  void FailLogWritesAfter(int commits) { commits_before_failure_ = commits; }
  // The next `commits` commits fail and those after them go through: a disk
  // that refuses a write for a moment. For a test of what a caller does after
  // one failed write of several.
  void FailNextLogWrites(int commits) { failures_left_ = commits; }
  // While set, no file can be created for writing: opening a database fails.
  void set_fail_file_creation(bool fail) { fail_file_creation_ = fail; }
  // While set, the disk is full: every append to a file written through the
  // Env fails as LevelDB reports a full disk ("IO error: FILE: No space left
  // on device"). Commits fail, and so does opening a database, which writes
  // a new manifest; files can still be created.
  void set_disk_full(bool full) { disk_full_ = full; }
  // While set, reads of table files fail.
  void set_fail_table_reads(bool fail) { fail_table_reads_ = fail; }
  // The table files written so far, by path.
  std::set<std::string> table_files();
  // Reads of these table files fail, those of every other go on; an empty
  // set ends it. For a test whose older records must be unreadable while the
  // newer ones, in later tables, are not.
  void set_fail_table_reads_of(std::set<std::string> paths);

  // While set, an append to a write-ahead log waits until it is cleared: the
  // commit that makes it is held inside LevelDB's write, with every later
  // commit queued behind it. AwaitHeldLogWrite waits until an append is held;
  // false when none was within 30 seconds.
  void set_hold_log_writes(bool hold);
  bool AwaitHeldLogWrite();
  // The same for a log's flush, which hands what a commit appended to the
  // file system, where a sync through another descriptor of the file
  // (SyncFile) can reach it: the commit is held with its bytes appended and
  // not yet in the file. AwaitHeldLogFlush as AwaitHeldLogWrite.
  void set_hold_log_flushes(bool hold);
  bool AwaitHeldLogFlush();
  // The same for a sync of a log's data through a descriptor of its own
  // (SyncFile, as DurableEnv::SyncLogs makes it): a disk that takes its time,
  // while the writer goes on. AwaitHeldDataSync as AwaitHeldLogWrite.
  void set_hold_data_syncs(bool hold);
  bool AwaitHeldDataSync();

  // While set, a read of a table file waits until it is cleared, so that a
  // test can stop a scan's owner while the scan is inside the store.
  // AwaitHeldTableRead waits until a read is held; false when none was within
  // 30 seconds.
  void set_hold_table_reads(bool hold);
  bool AwaitHeldTableRead();
  // How many reads of table files were asked for, the failed and held ones
  // included.
  size_t table_reads() const { return table_reads_; }

  // The length of every logical record appended to any write-ahead log since
  // the last ClearLogRecords, in order. A record is one committed batch.
  std::vector<size_t> log_records();
  void ClearLogRecords();
  // While set, the bytes of each such record (a batch as LevelDB encodes it:
  // sequence, count, then its puts and deletes) are kept too, in the same
  // order, until taken or cleared: a benchmark replays what a run committed.
  void set_keep_log_contents(bool keep) { keep_log_contents_ = keep; }
  std::vector<std::string> TakeLogContents();
  // Waits until a record kept so (and not taken) holds `bytes`; false when
  // none did within 30 seconds.
  bool AwaitLogRecordWith(const std::string& bytes);

  // ---- Power cut
  //
  // The disk keeps what a machine that loses its power would find on it, as
  // LevelDB's fault-injection test models it: of each file written through
  // the Env, what its last sync covered; of a file made, or a rename, only
  // what a sync of its folder covered (the file is gone, the rename undone).
  // A disk writes what it was not asked to sync in any order, so of a tail
  // that reaches past a 32 KiB block of LevelDB's log format, the last such
  // block survives and all of the tail before it is lost (zeros, which
  // LevelDB's log reader skips): a later unsynced record outlives an earlier
  // one.
  // LevelDB's own Env syncs the folder before it syncs a manifest, and the
  // engine's DurableEnv asks this Env when it syncs a folder or a log's data
  // (SyncFolder, SyncFile). A file the Env did not write counts as durable;
  // a removal is durable at once.
  //
  // The power goes off at a disk event: a file made, a sync of a file or of a
  // folder, a rename, a removal. Appends are none: what was appended after a
  // file's last sync is lost wherever the cut falls. From the cut on, every
  // disk event and every append fails: nothing more reaches the disk.

  // The power goes off now.
  void CutPower();
  // The next `events` disk events happen and the power goes off at the one
  // after (0: at the next). The count starts again from 0; -1 only counts.
  void CutPowerAfter(int events);
  bool power_cut();
  // The disk events made since CutPowerAfter, the one the cut fell on left
  // out.
  int disk_events();
  // What the cut fell on, as "sync of 000005.log"; empty when it fell between
  // events (CutPower) or has not come.
  std::string power_cut_at();
  // Once every database on the Env is closed: leaves the files as a restart
  // after the cut finds them, and turns the power on again, with nothing
  // armed. Without a cut, it cuts the power first.
  leveldb::Status RestoreAfterPowerCut();
  // While set, the making of a table file waits until it is cleared, before
  // it counts as a disk event: no compaction ends, so the write-ahead logs
  // keep every record (a closed log too), and LevelDB's background work adds
  // no events while it is set. Cleared before a database on the Env is
  // closed, which waits for that work.
  void set_hold_table_files(bool hold);

  // Neither syncs the real disk: what a cut leaves is the model's.
  leveldb::Status SyncFolder(const std::string& folder) override;
  leveldb::Status SyncFile(const std::string& path) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status RemoveFile(const std::string& name) override;

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) override;

 private:
  friend class LogFile;
  friend class TableFile;
  friend class OtherFile;

  leveldb::Status Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result);
  leveldb::Status NewFile(const std::string& name, bool appendable, leveldb::WritableFile** result);

  // What the power cut leaves of one file written through the Env.
  struct Durable {
    uint64_t size = 0;     // bytes appended
    uint64_t flushed = 0;  // of those, what a flush handed to the file system
    uint64_t synced = 0;   // of those, what the last sync covered
    // A sync of the folder has covered the file's name since it was made
    // or renamed to it.
    bool named = false;
    // For a name a rename not yet covered went to: what it durably held
    // before, brought back when the rename is undone; `had_file` false when
    // there was no file.
    bool had_file = false;
    std::string had;
  };
  // False, counting nothing, once the power is off; otherwise counts the
  // event and may be the one the cut falls on.
  bool DiskEvent(const char* what, const std::string& name);
  // False once the power is off; otherwise counts the bytes appended.
  bool Appended(const std::string& name, size_t bytes);
  void Flushed(const std::string& name);
  // A sync of the file's own descriptor covers what was appended (it
  // flushes first); one through another descriptor only what was flushed.
  void Synced(const std::string& name, bool own_descriptor = true);
  void FolderSynced(const std::string& folder);
  // `contents`, when given, is taken.
  void AddLogRecord(size_t length, std::string* contents);
  // Whether this append is one FailNextLogWrites asked to fail; counts it.
  bool TakeLogWriteFailure();
  bool FailsTableReadsOf(const std::string& path);
  // Each returns once its hold is cleared.
  void HoldLogWrite();
  void HoldLogFlush();
  void HoldDataSync();
  void HoldTableRead();

  std::atomic<bool> fail_log_writes_{false};
  // -1 while no count is set.
  std::atomic<int> commits_before_failure_{-1};
  std::atomic<int> failures_left_{0};
  std::atomic<bool> fail_file_creation_{false};
  std::atomic<bool> disk_full_{false};
  std::atomic<bool> keep_log_contents_{false};
  std::atomic<bool> fail_table_reads_{false};

  std::mutex mutex_;
  std::vector<size_t> log_records_;        // guarded by mutex_
  std::vector<std::string> log_contents_;  // guarded by mutex_
  std::set<std::string> table_files_;      // guarded by mutex_
  std::set<std::string> failing_tables_;   // guarded by mutex_
  std::atomic<bool> any_failing_table_{false};
  bool hold_log_writes_ = false;   // guarded by mutex_
  int held_log_writes_ = 0;        // guarded by mutex_
  bool hold_log_flushes_ = false;  // guarded by mutex_
  int held_log_flushes_ = 0;       // guarded by mutex_
  bool hold_data_syncs_ = false;   // guarded by mutex_
  int held_data_syncs_ = 0;        // guarded by mutex_
  bool hold_table_reads_ = false;  // guarded by mutex_
  int held_table_reads_ = 0;       // guarded by mutex_
  std::atomic<size_t> table_reads_{0};
  std::condition_variable hold_changed_;

  std::mutex power_mutex_;
  std::map<std::string, Durable> durable_;  // by path; guarded by power_mutex_
  bool hold_table_files_ = false;           // guarded by mutex_
  bool power_cut_ = false;                  // guarded by power_mutex_
  int cut_after_ = -1;                      // guarded by power_mutex_
  int disk_events_ = 0;                     // guarded by power_mutex_
  std::string power_cut_at_;                // guarded by power_mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_FAULT_ENV_H_
