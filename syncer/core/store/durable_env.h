// syncer::db::DurableEnv: the Env every database of the engine runs on, over
// LevelDB's own (or a test's), adding the syncs LevelDB leaves out, and the
// one sync the engine asks for itself.
//
// LevelDB makes a write durable by syncing the write-ahead log it went to, and
// a sync covers every earlier record of that log. Two things it does not
// cover: when the memtable fills, LevelDB closes the log it was writing
// without syncing it and goes on in a new one, so a later synced write in the
// new log can outlive unsynced records of the old one (server data, and the
// checkpoint after it that the server goes by, would then survive in the
// wrong order); and LevelDB's Env syncs a folder only before it syncs a
// manifest, so the name of a new log, and the rename that makes CURRENT name
// a new manifest, are not durable until then, whatever was synced into the
// file. DurableEnv therefore
//   - syncs a log before it closes it (also when it is deleted unclosed), so
//     that every record of a log is durable before the next log gets one;
//   - syncs a new log's folder before the log's data is first synced;
//   - syncs the folder after every rename.
// Then whatever is durable is a prefix of what was committed, across logs.
//
// SyncLogs makes every committed write durable without a write of its own:
// it syncs the data of the logs LevelDB has open through descriptors of its
// own, beside LevelDB's appends, so that no write waits behind the sync, and
// the callers that come while one sync runs share the next.
//
// Over Env::Default() files and folders are synced with fdatasync and fsync;
// over an Env that implements DiskSync, by it; over any other Env (an
// in-memory one) a sync of a folder or of a log's data is nothing.
//
// Threads: LevelDB's threads call the Env as they would the one beneath, and
// each log belongs to the LevelDB thread that writes it; any thread may call
// SyncLogs at any time. mutex_ guards the logs' bookkeeping and the sync
// rounds; no other lock is taken under it, and it is not held while a sync
// runs.
#ifndef SYNCER_CORE_DURABLE_ENV_H_
#define SYNCER_CORE_DURABLE_ENV_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include "syncer/core/runtime/mutex.h"

namespace syncer::db {

class DurableLog;

// An Env that makes a folder's names, or a file's data, durable itself, for
// DurableEnv to use instead of fsync: a test's Env beneath, which then sees
// these syncs among its other disk events.
class DiskSync {
 public:
  virtual leveldb::Status SyncFolder(const std::string& folder) = 0;
  // The data of a file that another caller appends to through a file of its
  // own: what it flushed into the file before the call (what it appended and
  // holds in its buffer no other descriptor reaches).
  virtual leveldb::Status SyncFile(const std::string& path) = 0;

 protected:
  ~DiskSync() = default;
};

class DurableEnv : public leveldb::EnvWrapper {
 public:
  // `target` must outlive this.
  explicit DurableEnv(leveldb::Env* target);
  DurableEnv(const DurableEnv&) = delete;
  DurableEnv& operator=(const DurableEnv&) = delete;
  ~DurableEnv() override = default;

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;

  // Makes durable what LevelDB has written into its logs before the call:
  // every write it has committed. A call that comes while a sync runs waits
  // for it and for one more, which serves every call that came meanwhile; one
  // that finds nothing flushed into a log since the last sync syncs nothing
  // (a commit has flushed its record before it returns). A sync
  // that failed, here or when LevelDB closed a log, fails this call and every
  // later one: what was committed may be lost.
  leveldb::Status SyncLogs();

  // Makes the names in `folder` durable, as the class comment says.
  leveldb::Status SyncFolder(const std::string& folder);

 private:
  friend class DurableLog;

  leveldb::Status Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result);
  leveldb::Status SyncFile(const std::string& path);
  // The log's bookkeeping: made, its name made durable (before its data is
  // first synced: SyncFolder unless that was done), closed after its closing
  // sync with that sync's status.
  void LogOpened(const std::string& path);
  leveldb::Status NameLog(const std::string& path);
  void LogClosed(const std::string& path, const leveldb::Status& synced);

  DiskSync* const disk_sync_;  // the target's own, or null
  const bool posix_;           // the target is LevelDB's own Env

  Mutex mutex_;
  CondVar sync_done_{&mutex_};
  // The logs LevelDB writes and has not closed, each with whether its name
  // is durable.
  std::map<std::string, bool> open_logs_ GUARDED_BY(mutex_);
  // SyncLogs calls made, and of those, the ones a finished sync covered.
  uint64_t sync_requests_ GUARDED_BY(mutex_) = 0;
  uint64_t synced_requests_ GUARDED_BY(mutex_) = 0;
  // Flushes of the logs so far, each counted once it has put its bytes in
  // the file; and what the last finished sync covered of them.
  std::atomic<uint64_t> flushes_{0};
  uint64_t synced_flushes_ GUARDED_BY(mutex_) = 0;
  bool syncing_ GUARDED_BY(mutex_) = false;
  // The first sync that failed.
  leveldb::Status sync_error_ GUARDED_BY(mutex_);
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DURABLE_ENV_H_
