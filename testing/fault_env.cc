#include "testing/fault_env.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace syncer::testing {

namespace {

// LevelDB's log format: 32 KiB blocks of physical records, each with a 7-byte
// header (checksum 4, length 2, type 1); a block tail too short for a header
// is padding. A logical record is one FULL record, or FIRST, MIDDLE... LAST.
constexpr uint64_t kBlockSize = 32768;
constexpr uint64_t kHeaderSize = 7;
enum : uint8_t { kFullType = 1, kFirstType = 2, kMiddleType = 3, kLastType = 4 };

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What LevelDB's own Env says of a write to a full disk.
leveldb::Status NoSpace(const std::string& name) { return leveldb::Status::IOError(name, std::strerror(ENOSPC)); }

}  // namespace

// A write-ahead log: appends fail on request, and what is appended is parsed
// back into logical records.
class LogFile : public leveldb::WritableFile {
 public:
  LogFile(FaultEnv* env, const std::string& name, leveldb::WritableFile* target)
      : env_(env), name_(name), target_(target) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    env_->HoldLogWrite();
    if (env_->disk_full_) return NoSpace(name_);
    // A commit's first append failing fails the commit before it writes
    // anything: one taken failure is one failed commit.
    if (env_->fail_log_writes_ || env_->commits_before_failure_ == 0 || env_->TakeLogWriteFailure()) {
      return leveldb::Status::IOError("injected log write failure");
    }
    leveldb::Status status = target_->Append(data);
    if (status.ok()) Parse(data);
    return status;
  }
  leveldb::Status Close() override { return target_->Close(); }
  leveldb::Status Flush() override { return target_->Flush(); }
  leveldb::Status Sync() override {
    if (env_->disk_full_) return NoSpace(name_);
    if (env_->fail_log_writes_ || env_->commits_before_failure_ == 0) {
      return leveldb::Status::IOError("injected log sync failure");
    }
    return target_->Sync();
  }

 private:
  void Parse(const leveldb::Slice& data) {
    pending_.append(data.data(), data.size());
    for (;;) {
      const uint64_t left_in_block = kBlockSize - offset_ % kBlockSize;
      if (left_in_block < kHeaderSize) {
        if (pending_.size() < left_in_block) return;
        Consume(left_in_block);
        continue;
      }
      if (pending_.size() < kHeaderSize) return;
      const size_t length = static_cast<uint8_t>(pending_[4]) | (static_cast<uint8_t>(pending_[5]) << 8);
      const uint8_t type = static_cast<uint8_t>(pending_[6]);
      if (pending_.size() < kHeaderSize + length) return;
      const bool keep = env_->keep_log_contents_;
      if (keep && type >= kFullType && type <= kLastType) {
        if (type == kFullType || type == kFirstType) contents_.clear();
        contents_.append(pending_, kHeaderSize, length);
      }
      Consume(kHeaderSize + length);
      if (type == kFullType) {
        env_->AddLogRecord(length, keep ? &contents_ : nullptr);
      } else if (type == kFirstType) {
        record_ = length;
      } else if (type == kMiddleType) {
        record_ += length;
      } else if (type == kLastType) {
        env_->AddLogRecord(record_ + length, keep ? &contents_ : nullptr);
      }
    }
  }

  void Consume(uint64_t n) {
    pending_.erase(0, n);
    offset_ += n;
  }

  FaultEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::WritableFile> target_;
  std::string pending_;   // appended bytes not yet parsed
  uint64_t offset_ = 0;   // file offset of pending_'s first byte
  size_t record_ = 0;     // length so far of a fragmented record
  std::string contents_;  // the record being parsed, when contents are kept
};

// Any other file written: a manifest, a table, CURRENT's temporary file.
// Appends fail while the disk is full.
class OtherFile : public leveldb::WritableFile {
 public:
  OtherFile(FaultEnv* env, const std::string& name, leveldb::WritableFile* target)
      : env_(env), name_(name), target_(target) {}

  leveldb::Status Append(const leveldb::Slice& data) override {
    return env_->disk_full_ ? NoSpace(name_) : target_->Append(data);
  }
  leveldb::Status Close() override { return target_->Close(); }
  leveldb::Status Flush() override { return target_->Flush(); }
  leveldb::Status Sync() override { return env_->disk_full_ ? NoSpace(name_) : target_->Sync(); }

 private:
  FaultEnv* const env_;
  const std::string name_;
  const std::unique_ptr<leveldb::WritableFile> target_;
};

class TableFile : public leveldb::RandomAccessFile {
 public:
  TableFile(FaultEnv* env, const std::string& path, leveldb::RandomAccessFile* target)
      : env_(env), path_(path), target_(target) {}

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    ++env_->table_reads_;
    env_->HoldTableRead();
    if (env_->fail_table_reads_ || env_->FailsTableReadsOf(path_)) {
      return leveldb::Status::IOError("injected table read failure");
    }
    return target_->Read(offset, n, result, scratch);
  }

 private:
  FaultEnv* const env_;
  const std::string path_;
  const std::unique_ptr<leveldb::RandomAccessFile> target_;
};

FaultEnv::FaultEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

std::vector<size_t> FaultEnv::log_records() {
  std::lock_guard<std::mutex> hold(mutex_);
  return log_records_;
}

void FaultEnv::ClearLogRecords() {
  std::lock_guard<std::mutex> hold(mutex_);
  log_records_.clear();
  log_contents_.clear();
}

std::vector<std::string> FaultEnv::TakeLogContents() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(log_contents_, {});
}

void FaultEnv::AddLogRecord(size_t length, std::string* contents) {
  std::lock_guard<std::mutex> hold(mutex_);
  log_records_.push_back(length);
  if (contents) log_contents_.push_back(std::move(*contents));
  int left = commits_before_failure_;
  while (left > 0 && !commits_before_failure_.compare_exchange_weak(left, left - 1)) {
  }
}

bool FaultEnv::TakeLogWriteFailure() {
  int left = failures_left_;
  while (left > 0 && !failures_left_.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

std::set<std::string> FaultEnv::table_files() {
  std::lock_guard<std::mutex> hold(mutex_);
  return table_files_;
}

void FaultEnv::set_fail_table_reads_of(std::set<std::string> paths) {
  std::lock_guard<std::mutex> hold(mutex_);
  failing_tables_ = std::move(paths);
  any_failing_table_ = !failing_tables_.empty();
}

bool FaultEnv::FailsTableReadsOf(const std::string& path) {
  if (!any_failing_table_) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  return failing_tables_.count(path) > 0;
}

void FaultEnv::set_hold_log_writes(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_log_writes_ = hold;
  hold_changed_.notify_all();
}

bool FaultEnv::AwaitHeldLogWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_log_writes_ > 0; });
}

void FaultEnv::HoldLogWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_log_writes_) return;
  ++held_log_writes_;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_log_writes_; });
  --held_log_writes_;
}

void FaultEnv::set_hold_table_reads(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_table_reads_ = hold;
  hold_changed_.notify_all();
}

bool FaultEnv::AwaitHeldTableRead() {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_table_reads_ > 0; });
}

void FaultEnv::HoldTableRead() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_table_reads_) return;
  ++held_table_reads_;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_table_reads_; });
  --held_table_reads_;
}

leveldb::Status FaultEnv::Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result) {
  if (!status.ok()) return status;
  if (EndsWith(name, ".log")) {
    *result = new LogFile(this, name, *result);
    return status;
  }
  if (EndsWith(name, ".ldb") || EndsWith(name, ".sst")) {
    std::lock_guard<std::mutex> hold(mutex_);
    table_files_.insert(name);
  }
  *result = new OtherFile(this, name, *result);
  return status;
}

leveldb::Status FaultEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
  if (fail_file_creation_) return leveldb::Status::IOError(name, "injected file creation failure");
  return Wrap(name, target()->NewWritableFile(name, result), result);
}

leveldb::Status FaultEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** result) {
  if (fail_file_creation_) return leveldb::Status::IOError(name, "injected file creation failure");
  return Wrap(name, target()->NewAppendableFile(name, result), result);
}

leveldb::Status FaultEnv::NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) {
  leveldb::Status status = target()->NewRandomAccessFile(name, result);
  if (status.ok()) *result = new TableFile(this, name, *result);
  return status;
}

}  // namespace syncer::testing
