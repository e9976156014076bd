#include "syncer/core/store/durable_env.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace syncer::db {

namespace {

bool IsLog(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0; }

std::string FolderOf(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

leveldb::Status FsyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return leveldb::Status::IOError(folder, std::strerror(errno));
  leveldb::Status status;
  if (::fsync(fd) != 0) status = leveldb::Status::IOError(folder, std::strerror(errno));
  ::close(fd);
  return status;
}

// A write-ahead log: durable to its end before it is closed, and its name
// durable before its first record is.
class DurableLog : public leveldb::WritableFile {
 public:
  DurableLog(DurableEnv* env, const std::string& name, leveldb::WritableFile* target)
      : env_(env), folder_(FolderOf(name)), target_(target) {}
  DurableLog(const DurableLog&) = delete;
  DurableLog& operator=(const DurableLog&) = delete;
  // LevelDB deletes the log it writes at its close without closing it.
  ~DurableLog() override {
    if (!closed_) Close();
  }

  leveldb::Status Append(const leveldb::Slice& data) override { return target_->Append(data); }
  leveldb::Status Flush() override { return target_->Flush(); }
  leveldb::Status Sync() override {
    if (!folder_synced_) {
      leveldb::Status status = env_->SyncFolder(folder_);
      if (!status.ok()) return status;
      folder_synced_ = true;
    }
    return target_->Sync();
  }
  // A failed sync fails the close, which LevelDB then holds as its
  // background error: no later write is taken.
  leveldb::Status Close() override {
    closed_ = true;
    leveldb::Status status = Sync();
    leveldb::Status closed = target_->Close();
    return status.ok() ? closed : status;
  }

 private:
  DurableEnv* const env_;
  const std::string folder_;
  const std::unique_ptr<leveldb::WritableFile> target_;
  bool folder_synced_ = false;
  bool closed_ = false;
};

}  // namespace

DurableEnv::DurableEnv(leveldb::Env* target)
    : leveldb::EnvWrapper(target),
      folder_sync_(dynamic_cast<FolderSync*>(target)),
      fsync_folders_(target == leveldb::Env::Default()) {}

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
  if (folder_sync_) return folder_sync_->SyncFolder(folder);
  if (fsync_folders_) return FsyncFolder(folder);
  return leveldb::Status::OK();
}

}  // namespace syncer::db
