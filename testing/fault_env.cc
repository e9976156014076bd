/*
 * Wraps LevelDB's default Env so that files fail, stall or lose unsynced data on demand, while log
 * batches and table reads are recorded. NewFile and NewRandomAccessFile put a wrapper around each
 * file they open, and the wrapper calls back into the Env before it passes work to the real file.
 * Two mutexes split the shared state: mutex_ guards the records and the holds, power_mutex_ the
 * model of what a power cut leaves. No method holds both at once, so they have no lock order to
 * keep. RestoreAfterPowerCut finally turns the model into real changes on disk.
 */
#include "testing/fault_env.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. For "000005.log" and ".log" the comparison starts at 10 - 4 = 6.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What LevelDB's own Env says of a write to a full disk.
leveldb::Status NoSpace(const std::string& name) { return leveldb::Status::IOError(name, std::strerror(ENOSPC)); }

leveldb::Status PowerOff(const std::string& name) { return leveldb::Status::IOError(name, "the power is off"); }

// A path without a slash gives an empty folder. Folders are compared as text, so one folder must
// be spelled the same way throughout: "/db" and "/db/" do not match.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The first `bytes` of the file, or all of it.
std::string ReadFile(const std::string& path, uint64_t bytes) {
  // A file that cannot be opened reads as an empty string; no error is reported.
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > bytes) text.resize(bytes);
  return text;
}

}  // namespace

// A write-ahead log: appends fail on request, and what is appended is parsed
// back into logical records.
class LogFile : public leveldb::WritableFile {
 public:
  LogFile(FaultEnv* env, const std::string& name, leveldb::WritableFile* target)
      : env_(env), name_(name), target_(target) {}

  // The checks run from the widest cause to the narrowest: power, full disk, injected failure.
  // TakeLogWriteFailure comes last because it uses up a failure, which must not be spent on an
  // append that fails for another reason.
  leveldb::Status Append(const leveldb::Slice& data) override {
    // Waiting before the power check means that a cut made while the append is held still fails
    // it.
    env_->HoldLogWrite();
    if (!env_->Appended(name_, data.size())) return PowerOff(name_);
    if (env_->disk_full_) return NoSpace(name_);
    // A commit's first append failing fails the commit before it writes
    // anything: one taken failure is one failed commit.
    if (env_->fail_log_writes_ || env_->commits_before_failure_ == 0 || env_->TakeLogWriteFailure()) {
      return leveldb::Status::IOError("injected log write failure");
    }
    leveldb::Status status = target_->Append(data);
    // Only bytes the real file accepted are parsed, so a failed append leaves no record behind.
    if (status.ok()) Parse(data);
    return status;
  }
  leveldb::Status Close() override { return target_->Close(); }
  leveldb::Status Flush() override {
    // The hold comes before both the real flush and Flushed, so a SyncFile made meanwhile does not
    // cover the bytes still waiting here.
    env_->HoldLogFlush();
    leveldb::Status status = target_->Flush();
    if (status.ok()) env_->Flushed(name_);
    return status;
  }
  leveldb::Status Sync() override {
    if (!env_->DiskEvent("sync", name_)) return PowerOff(name_);
    if (env_->disk_full_) return NoSpace(name_);
    // FailNextLogWrites has no part here: its count is spent by appends alone.
    if (env_->fail_log_writes_ || env_->commits_before_failure_ == 0) {
      return leveldb::Status::IOError("injected log sync failure");
    }
    leveldb::Status status = target_->Sync();
    if (status.ok()) env_->Synced(name_);
    return status;
  }

 private:
  // Header and payload may arrive in separate appends, so whatever is incomplete stays in pending_
  // for the next call. For a 100-byte batch, the 7 header bytes alone make the loop return; once
  // the payload is there, 107 bytes are consumed and a record of length 100 is added.
  void Parse(const leveldb::Slice& data) {
    pending_.append(data.data(), data.size());
    for (;;) {
      // This lies between 1 and 32768, never 0: at a block boundary a whole new block is left. At
      // offset 32764 only 4 bytes are left, too few for a header, so they are skipped as padding
      // and parsing goes on at 32768.
      const uint64_t left_in_block = kBlockSize - offset_ % kBlockSize;
      if (left_in_block < kHeaderSize) {
        if (pending_.size() < left_in_block) return;
        Consume(left_in_block);
        continue;
      }
      if (pending_.size() < kHeaderSize) return;
      // The length is little-endian. The casts keep a byte above 127 from being sign-extended
      // where char is signed: bytes 0x2C and 0x01 give 44 + 256 = 300.
      const size_t length = static_cast<uint8_t>(pending_[4]) | (static_cast<uint8_t>(pending_[5]) << 8);
      const uint8_t type = static_cast<uint8_t>(pending_[6]);
      if (pending_.size() < kHeaderSize + length) return;
      // Read once for each physical record, so that a switch flipped by another thread cannot make
      // the copy below and the pointer given to AddLogRecord disagree.
      const bool keep = env_->keep_log_contents_;
      if (keep && type >= kFullType && type <= kLastType) {
        // A new logical record starts here. Clearing also gives contents_ a known state again
        // after AddLogRecord has moved from it.
        if (type == kFullType || type == kFirstType) contents_.clear();
        contents_.append(pending_, kHeaderSize, length);
      }
      // Must follow the copy into contents_, since it erases the payload from pending_.
      Consume(kHeaderSize + length);
      if (type == kFullType) {
        env_->AddLogRecord(length, keep ? &contents_ : nullptr);
      } else if (type == kFirstType) {
        // A fragmented batch is summed over its pieces. One of 40000 bytes that starts a block has
        // a FIRST of 32768 - 7 = 32761 bytes and a LAST of 7239, and is reported once, as 40000.
        record_ = length;
      } else if (type == kMiddleType) {
        record_ += length;
      } else if (type == kLastType) {
        env_->AddLogRecord(record_ + length, keep ? &contents_ : nullptr);
      }
    }
  }

  // Both members must move together: the block arithmetic in Parse relies on offset_ being the
  // place of pending_'s first byte.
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
    // The log failure switches are not looked at here, so tables and manifests can still be
    // written while commits fail.
    if (!env_->Appended(name_, data.size())) return PowerOff(name_);
    return env_->disk_full_ ? NoSpace(name_) : target_->Append(data);
  }
  leveldb::Status Close() override { return target_->Close(); }
  leveldb::Status Flush() override {
    leveldb::Status status = target_->Flush();
    if (status.ok()) env_->Flushed(name_);
    return status;
  }
  leveldb::Status Sync() override {
    if (!env_->DiskEvent("sync", name_)) return PowerOff(name_);
    if (env_->disk_full_) return NoSpace(name_);
    leveldb::Status status = target_->Sync();
    if (status.ok()) env_->Synced(name_);
    return status;
  }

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
    // Counted before the hold and the failure checks, so held and failed reads are in the total.
    ++env_->table_reads_;
    env_->HoldTableRead();
    // Looked at after the hold, so a failure switched on while a read is held applies to that read
    // when it is let go.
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
  // Leaves an empty list behind but does not touch log_records_, so after a take the two lists no
  // longer match index by index.
  return std::exchange(log_contents_, {});
}

// The condition is also tested before the first wait, so a record already kept returns true at
// once. Without set_keep_log_contents(true) nothing new is kept to be found, and the wait can run
// to its timeout.
bool FaultEnv::AwaitLogRecordWith(const std::string& bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [&] {
    for (const std::string& record : log_contents_) {
      if (record.find(bytes) != std::string::npos) return true;
    }
    return false;
  });
}

void FaultEnv::AddLogRecord(size_t length, std::string* contents) {
  std::lock_guard<std::mutex> hold(mutex_);
  log_records_.push_back(length);
  if (contents) {
    log_contents_.push_back(std::move(*contents));
    hold_changed_.notify_all();
  }
  // Counts down by whole logical records, not by appends, since one batch takes several appends.
  // After FailLogWritesAfter(2) the first batch leaves 1, the second leaves 0, and the next append
  // finds 0 and fails. A value of -1 is never touched.
  int left = commits_before_failure_;
  // A failed exchange reloads `left`, so a reset to -1 from another thread is seen and not
  // overwritten by a stale count.
  while (left > 0 && !commits_before_failure_.compare_exchange_weak(left, left - 1)) {
  }
}

bool FaultEnv::TakeLogWriteFailure() {
  int left = failures_left_;
  while (left > 0 && !failures_left_.compare_exchange_weak(left, left - 1)) {
  }
  // A successful exchange leaves `left` at the old value. With 1 failure left, this call stores 0
  // and returns true; the next loads 0 and returns false.
  return left > 0;
}

std::set<std::string> FaultEnv::table_files() {
  std::lock_guard<std::mutex> hold(mutex_);
  return table_files_;
}

void FaultEnv::set_fail_table_reads_of(std::set<std::string> paths) {
  std::lock_guard<std::mutex> hold(mutex_);
  failing_tables_ = std::move(paths);
  // Lets FailsTableReadsOf answer without taking the mutex while no table is set to fail.
  any_failing_table_ = !failing_tables_.empty();
}

bool FaultEnv::FailsTableReadsOf(const std::string& path) {
  if (!any_failing_table_) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  return failing_tables_.count(path) > 0;
}

// All the holds share one condition variable, so each change must wake every waiter; each then
// tests its own condition again.
void FaultEnv::set_hold_log_writes(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_log_writes_ = hold;
  hold_changed_.notify_all();
}

bool FaultEnv::AwaitHeldLogWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_log_writes_ > 0; });
}

// The count goes up before the wake-up, so that AwaitHeldLogWrite sees this thread as held. The
// wait gives up mutex_ while it sleeps, which lets other threads flip switches and read records.
void FaultEnv::HoldLogWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_log_writes_) return;
  ++held_log_writes_;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_log_writes_; });
  --held_log_writes_;
}

void FaultEnv::set_hold_log_flushes(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_log_flushes_ = hold;
  hold_changed_.notify_all();
}

bool FaultEnv::AwaitHeldLogFlush() {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_log_flushes_ > 0; });
}

void FaultEnv::HoldLogFlush() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_log_flushes_) return;
  ++held_log_flushes_;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_log_flushes_; });
  --held_log_flushes_;
}

void FaultEnv::set_hold_data_syncs(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_data_syncs_ = hold;
  hold_changed_.notify_all();
}

bool FaultEnv::AwaitHeldDataSync() {
  std::unique_lock<std::mutex> lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_data_syncs_ > 0; });
}

// Called from SyncFile only; a sync that LevelDB makes through the log's own file is not held.
void FaultEnv::HoldDataSync() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hold_data_syncs_) return;
  ++held_data_syncs_;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [this] { return !hold_data_syncs_; });
  --held_data_syncs_;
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

// On success the wrapper takes ownership of the file in *result and replaces it there; on failure
// *result is left alone. The name's ending alone decides the wrapper.
leveldb::Status FaultEnv::Wrap(const std::string& name, leveldb::Status status, leveldb::WritableFile** result) {
  if (!status.ok()) return status;
  if (EndsWith(name, ".log")) {
    *result = new LogFile(this, name, *result);
    return status;
  }
  if (EndsWith(name, ".ldb") || EndsWith(name, ".sst")) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Recorded at creation and not dropped by RemoveFile, so the set can name tables that are
    // gone.
    table_files_.insert(name);
  }
  *result = new OtherFile(this, name, *result);
  return status;
}

leveldb::Status FaultEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** result) {
  return NewFile(name, false, result);
}

leveldb::Status FaultEnv::NewAppendableFile(const std::string& name, leveldb::WritableFile** result) {
  return NewFile(name, true, result);
}

void FaultEnv::set_hold_table_files(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_table_files_ = hold;
  hold_changed_.notify_all();
}

leveldb::Status FaultEnv::NewFile(const std::string& name, bool appendable, leveldb::WritableFile** result) {
  if (EndsWith(name, ".ldb") || EndsWith(name, ".sst")) {
    // The lock ends with this block, before DiskEvent takes power_mutex_. A power cut made during
    // the wait therefore fails the creation.
    std::unique_lock<std::mutex> lock(mutex_);
    hold_changed_.wait(lock, [this] { return !hold_table_files_; });
  }
  if (!DiskEvent("creation", name)) return PowerOff(name);
  if (fail_file_creation_) return leveldb::Status::IOError(name, "injected file creation failure");
  // Must be asked before the file is opened, because opening creates it.
  const bool existed = target()->FileExists(name);
  uint64_t size = 0;
  if (appendable && existed && !target()->GetFileSize(name, &size).ok()) size = 0;
  leveldb::Status status =
      appendable ? target()->NewAppendableFile(name, result) : target()->NewWritableFile(name, result);
  if (status.ok()) {
    std::lock_guard<std::mutex> hold(power_mutex_);
    // An entry that is already there keeps its `named` flag and its `had` contents: opening a file
    // again does not change whether the folder's sync covered its name.
    auto [entry, made] = durable_.try_emplace(name);
    Durable& file = entry->second;
    if (made) {
      // A file that was there keeps its name; what it held is durable when
      // it is appended to, and goes when it is made anew.
      file.named = existed;
      file.size = file.synced = size;
    } else if (!appendable) {
      file.size = file.synced = 0;
    }
  }
  return Wrap(name, status, result);
}

// ---- Power cut

void FaultEnv::CutPower() {
  std::lock_guard<std::mutex> hold(power_mutex_);
  power_cut_ = true;
}

void FaultEnv::CutPowerAfter(int events) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  cut_after_ = events;
  disk_events_ = 0;
}

bool FaultEnv::power_cut() {
  std::lock_guard<std::mutex> hold(power_mutex_);
  return power_cut_;
}

int FaultEnv::disk_events() {
  std::lock_guard<std::mutex> hold(power_mutex_);
  return disk_events_;
}

std::string FaultEnv::power_cut_at() {
  std::lock_guard<std::mutex> hold(power_mutex_);
  return power_cut_at_;
}

bool FaultEnv::DiskEvent(const char* what, const std::string& name) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  if (power_cut_) return false;
  // After CutPowerAfter(2) two events pass and raise the count to 2; the third finds 2 >= 2, turns
  // the power off and itself fails, uncounted. A negative cut_after_ never trips.
  if (cut_after_ >= 0 && disk_events_ >= cut_after_) {
    power_cut_ = true;
    power_cut_at_ = std::string(what) + " of " + BaseName(name);
    return false;
  }
  ++disk_events_;
  return true;
}

bool FaultEnv::Appended(const std::string& name, size_t bytes) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  if (power_cut_) return false;
  auto found = durable_.find(name);
  // A file without an entry is ignored here and in Flushed and Synced; the model leaves it as it
  // is.
  if (found != durable_.end()) found->second.size += bytes;
  return true;
}

void FaultEnv::Flushed(const std::string& name) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  auto found = durable_.find(name);
  if (found != durable_.end()) found->second.flushed = found->second.size;
}

void FaultEnv::Synced(const std::string& name, bool own_descriptor) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  auto found = durable_.find(name);
  if (found != durable_.end()) {
    Durable& file = found->second;
    if (own_descriptor) file.flushed = file.size;
    // The maximum keeps the durable length from shrinking. A file of 1000 bytes opened for
    // appending starts with synced 1000 and flushed 0, so a SyncFile before its first flush must
    // leave 1000.
    file.synced = std::max(file.synced, file.flushed);
  }
  // LevelDB's Env syncs the folder of a manifest before the manifest.
  if (BaseName(name).rfind("MANIFEST", 0) != 0) return;
  // Covers every tracked file in the manifest's folder, not just the manifest: syncing
  // "/db/MANIFEST-000004" also makes the name of "/db/000005.log" durable.
  for (auto& [path, file] : durable_) {
    if (FolderOf(path) == FolderOf(name)) file.named = true;
  }
}

void FaultEnv::FolderSynced(const std::string& folder) {
  std::lock_guard<std::mutex> hold(power_mutex_);
  for (auto& [path, file] : durable_) {
    // Once a name is covered, its `had` contents no longer matter, as the restore reads them only
    // for names that are not.
    if (FolderOf(path) == folder) file.named = true;
  }
}

leveldb::Status FaultEnv::SyncFolder(const std::string& folder) {
  if (!DiskEvent("folder sync", folder)) return PowerOff(folder);
  FolderSynced(folder);
  return leveldb::Status::OK();
}

leveldb::Status FaultEnv::SyncFile(const std::string& path) {
  // Waiting first means that a cut during the hold fails this sync, and that bytes flushed during
  // the hold are covered by it.
  HoldDataSync();
  if (!DiskEvent("sync", path)) return PowerOff(path);
  // What was flushed so far: bytes a commit has appended and not yet
  // flushed are in the writer's buffer, which no other descriptor reaches.
  Synced(path, false);
  return leveldb::Status::OK();
}

leveldb::Status FaultEnv::RenameFile(const std::string& from, const std::string& to) {
  if (!DiskEvent("rename", from)) return PowerOff(from);
  // Only a rename of a file the Env wrote (LevelDB's CURRENT) can be undone;
  // one of its info logs is left alone. Undone, it gives `to` back what `to`
  // durably held before.
  bool tracked = false;
  Durable moved;
  {
    // This block must run before the real rename, which replaces the old contents of `to`. Nothing
    // is stored in durable_ yet, so a rename that fails leaves the model unchanged.
    std::lock_guard<std::mutex> hold(power_mutex_);
    const auto source = durable_.find(from);
    if (source != durable_.end()) {
      tracked = true;
      moved = source->second;
      moved.named = false;
      const auto old = durable_.find(to);
      // `to` may itself rest on a name not yet covered, so what it holds now would be lost as
      // well. If CURRENT durably held A and is replaced by B and then by C with no folder sync
      // between, undoing must bring back A, so the older contents are carried along.
      if (old != durable_.end() && !old->second.named) {
        moved.had_file = old->second.had_file;
        moved.had = old->second.had;
      } else {
        moved.had_file = old != durable_.end() || target()->FileExists(to);
        // Of a tracked file only the synced bytes are durable; an untracked one counts as durable
        // in full.
        moved.had = moved.had_file ? ReadFile(to, old != durable_.end() ? old->second.synced : UINT64_MAX) : "";
      }
    }
  }
  leveldb::Status status = target()->RenameFile(from, to);
  if (!status.ok()) return status;
  std::lock_guard<std::mutex> hold(power_mutex_);
  durable_.erase(from);
  if (tracked) {
    durable_[to] = std::move(moved);
  } else {
    // The file now at `to` is untracked and counts as durable, so an older entry for that name
    // must not act on it at the restore.
    durable_.erase(to);
  }
  return status;
}

leveldb::Status FaultEnv::RemoveFile(const std::string& name) {
  if (!DiskEvent("removal", name)) return PowerOff(name);
  leveldb::Status status = target()->RemoveFile(name);
  if (status.ok()) {
    std::lock_guard<std::mutex> hold(power_mutex_);
    // Without its entry the restore neither brings the file back nor changes it.
    durable_.erase(name);
  }
  return status;
}

leveldb::Status FaultEnv::RestoreAfterPowerCut() {
  std::lock_guard<std::mutex> hold(power_mutex_);
  power_cut_ = true;
  leveldb::Status status;
  // A failure on one file does not stop the loop; the others are still restored, and the status
  // returned tells of a failure.
  for (const auto& [path, file] : durable_) {
    std::error_code error;
    if (!file.named) {
      // The new file's own contents do not matter here, even if synced: without a durable name
      // they cannot be found after a restart.
      if (file.had_file) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << file.had;
        if (!out) status = leveldb::Status::IOError(path, "could not be brought back");
      } else {
        std::filesystem::remove(path, error);
      }
    } else if (std::filesystem::exists(path, error) && std::filesystem::file_size(path, error) > file.synced) {
      // A disk may write what it was given in any order: of the unsynced
      // tail, the last log block it reaches made it, all before is lost.
      const uint64_t size = std::filesystem::file_size(path, error);
      // With 1000 bytes synced of 70000, this is 65536: bytes 1000 to 65535 become zeros and the
      // last 4464 survive. With a size of 20000 it is 0, so the file is cut to 1000. At an exact
      // multiple, such as 65536, the whole tail becomes zeros and the size stays.
      const uint64_t kept_from = size / kBlockSize * kBlockSize;
      if (kept_from > file.synced) {
        // Opened for reading as well as writing, because opening for output alone would empty the
        // file.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(file.synced));
        const std::string zeros(kept_from - file.synced, '\0');
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        if (!out) status = leveldb::Status::IOError(path, "could not be torn");
      } else {
        std::filesystem::resize_file(path, file.synced, error);
      }
    }
    if (error && status.ok()) status = leveldb::Status::IOError(path, error.message());
  }
  // What is left is all durable now.
  durable_.clear();
  // Only the power state is reset, and this happens even when a file could not be restored.
  // Failure switches, holds and log records stay as they were.
  power_cut_ = false;
  cut_after_ = -1;
  disk_events_ = 0;
  power_cut_at_.clear();
  return status;
}

// Opening for reading is no disk event, so it works with the power off and does not shift the
// count a test has set.
leveldb::Status FaultEnv::NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** result) {
  leveldb::Status status = target()->NewRandomAccessFile(name, result);
  if (status.ok()) *result = new TableFile(this, name, *result);
  return status;
}

}  // namespace syncer::testing
