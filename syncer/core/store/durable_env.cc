#include "syncer/core/store/durable_env.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

namespace syncer::db {

namespace {

bool IsLog(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0; }

std::string FolderOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// fsync of a folder, fdatasync of a file: either works on a descriptor
// opened for reading, and covers what any descriptor of it wrote.
leveldb::Status SyncPath(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return leveldb::Status::IOError(path, std::strerror(errno));
  leveldb::Status status;
  if ((folder ? ::fsync(fd) : ::fdatasync(fd)) != 0) status = leveldb::Status::IOError(path, std::strerror(errno));
  ::close(fd);
  return status;
}

}  // namespace

// A write-ahead log: its name durable before its data is first synced, and
// its data durable to its end before it is closed.
class DurableLog : public leveldb::WritableFile {
 public:
  DurableLog(DurableEnv* env, const std::string& path, leveldb::WritableFile* target)
      : env_(env), path_(path), target_(target) {
    env_->LogOpened(path_);
  }
  DurableLog(const DurableLog&) = delete;
  DurableLog& operator=(const DurableLog&) = delete;
  // LevelDB deletes the log it writes at its close without closing it.
  ~DurableLog() override {
    if (!closed_) Close();
  }

  leveldb::Status Append(const leveldb::Slice& data) override { return target_->Append(data); }
  // Counted once the bytes are in the file, where SyncLogs's descriptor
  // reaches them: counted at the append, a record still in the writer's
  // buffer would pass for covered by a sync that began meanwhile, and its
  // commit's own sync would then find nothing to do. LevelDB flushes the log
  // after every record it appends.
  leveldb::Status Flush() override {
    const leveldb::Status status = target_->Flush();
    env_->flushes_.fetch_add(1);
    return status;
  }
  leveldb::Status Sync() override {
    leveldb::Status status = env_->NameLog(path_);
    return status.ok() ? target_->Sync() : status;
  }
  // A failed sync fails the close, which LevelDB then holds as its
  // background error, so that it takes no later write; SyncLogs fails from
  // then on too.
  leveldb::Status Close() override {
    closed_ = true;
    const leveldb::Status synced = Sync();
    const leveldb::Status closed = target_->Close();
    env_->LogClosed(path_, synced);
    return synced.ok() ? closed : synced;
  }

 private:
  DurableEnv* const env_;
  const std::string path_;
  const std::unique_ptr<leveldb::WritableFile> target_;
  bool closed_ = false;
};

DurableEnv::DurableEnv(leveldb::Env* target)
    : leveldb::EnvWrapper(target),
      disk_sync_(dynamic_cast<DiskSync*>(target)),
      posix_(target == leveldb::Env::Default()) {}

leveldb::Status DurableEnv::Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result) {
  if (status.ok() && IsLog(name)) *result = new DurableLog(this, name, *result);
  return status;
}

leveldb::Status DurableEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
  return Wrap(name, target()->NewWritableFile(name, result), result);
}

leveldb::Status DurableEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** result) {
  return Wrap(name, target()->NewAppendableFile(name, result), result);
}

leveldb::Status DurableEnv::RenameFile(const std::string& from, const std::string& to) {
  leveldb::Status status = target()->RenameFile(from, to);
  if (!status.ok()) return status;
  return SyncFolder(FolderOf(to));
}

leveldb::Status DurableEnv::SyncFolder(const std::string& folder) {
  if (disk_sync_) return disk_sync_->SyncFolder(folder);
  if (posix_) return SyncPath(folder, true);
  return leveldb::Status::OK();
}

leveldb::Status DurableEnv::SyncFile(const std::string& path) {
  if (disk_sync_) return disk_sync_->SyncFile(path);
  if (posix_) return SyncPath(path, false);
  return leveldb::Status::OK();
}

void DurableEnv::LogOpened(const std::string& path) {
  Lock lock(&mutex_);
  open_logs_[path] = false;
}

leveldb::Status DurableEnv::NameLog(const std::string& path) {
  {
    Lock lock(&mutex_);
    const auto log = open_logs_.find(path);
    if (log == open_logs_.end() || log->second) return leveldb::Status::OK();
  }
  // Two threads may both sync the folder; that does no harm.
  leveldb::Status status = SyncFolder(FolderOf(path));
  if (!status.ok()) return status;
  Lock lock(&mutex_);
  const auto log = open_logs_.find(path);
  if (log != open_logs_.end()) log->second = true;
  return status;
}

void DurableEnv::LogClosed(const std::string& path, const leveldb::Status& synced) {
  Lock lock(&mutex_);
  open_logs_.erase(path);
  if (!synced.ok() && sync_error_.ok()) sync_error_ = synced;
}

leveldb::Status DurableEnv::SyncLogs() {
  mutex_.Lock();
  const uint64_t request = ++sync_requests_;
  // Every write the caller committed was flushed before it called.
  if (flushes_.load() == synced_flushes_) synced_requests_ = std::max(synced_requests_, request);
  while (synced_requests_ < request && sync_error_.ok()) {
    if (syncing_) {
      sync_done_.Wait();
      continue;
    }
    // This round serves every call made before it began: each call's
    // writes were in the logs when it was made.
    syncing_ = true;
    const uint64_t covered = sync_requests_;
    const uint64_t flushes = flushes_.load();
    std::vector<std::string> logs;
    for (const auto& [path, named] : open_logs_) logs.push_back(path);
    mutex_.Unlock();
    leveldb::Status status;
    for (const std::string& path : logs) {
      status = NameLog(path);
      if (status.ok()) status = SyncFile(path);
      if (!status.ok()) {
        // A log LevelDB closed meanwhile was synced by its close (and
        // may be gone since); what that sync said counts.
        Lock closed(&mutex_);
        if (!open_logs_.count(path)) status = leveldb::Status::OK();
      }
      if (!status.ok()) break;
    }
    mutex_.Lock();
    syncing_ = false;
    if (status.ok()) {
      synced_requests_ = std::max(synced_requests_, covered);
      synced_flushes_ = flushes;
    } else if (sync_error_.ok()) {
      sync_error_ = status;
    }
    sync_done_.SignalAll();
  }
  const leveldb::Status result = sync_error_;
  mutex_.Unlock();
  return result;
}

}  // namespace syncer::db
