// syncer::db::DurableEnv: the Env every database of the engine runs on, over
// LevelDB's own (or a test's), adding the syncs LevelDB leaves out.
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
//   - syncs a new log's folder before the log's first sync;
//   - syncs the folder after every rename.
// Then whatever is durable is a prefix of what was committed, across logs, and
// a synced write is durable with everything committed before it.
//
// Over Env::Default() the folder is synced with fsync; over an Env that
// implements FolderSync, by it; over any other Env (an in-memory one) a folder
// sync is nothing.
//
// Threads: as the Env beneath; it holds no state of its own but what its
// files keep, and each file belongs to the LevelDB thread that writes it.
#ifndef SYNCER_CORE_DURABLE_ENV_H_
#define SYNCER_CORE_DURABLE_ENV_H_

#include <string>

#include <leveldb/env.h>
#include <leveldb/status.h>

namespace syncer::db {

// An Env that makes the names in a folder durable itself, for DurableEnv to
// use instead of fsync: a test's Env beneath, which then sees the folder sync
// among the other disk events.
class FolderSync {
 public:
  virtual leveldb::Status SyncFolder(const std::string& folder) = 0;

 protected:
  ~FolderSync() = default;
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

  // Makes the names in `folder` durable, as the class comment says.
  leveldb::Status SyncFolder(const std::string& folder);

 private:
  leveldb::Status Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result);

  FolderSync* const folder_sync_;  // the target's own, or null
  const bool fsync_folders_;       // the target is LevelDB's own Env
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_DURABLE_ENV_H_
