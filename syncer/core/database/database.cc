#include "syncer/core/database/database.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <re2/re2.h>

#include "rollouts.pb.h"
#include "syncer/core/runtime/guarded.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"

namespace syncer {

namespace {

// The database kind this system opens, and the one whose folder is only ever
// wiped.
constexpr char kLevelDBVersion[] = "2.0";
constexpr char kRocksDBVersion[] = "2.1";

constexpr int kMaxOpenFiles = 20;
constexpr int kBloomFilterBitsPerKey = 10;
// LevelDB's defaults (4 MiB, 2 MiB tables) suit a store that is written a
// little at a time. A first sync writes the whole account, a million objects
// in as many commits: at the defaults its single compaction thread falls
// behind, writes stall, and compactions rewrite every record many times;
// the store's own raw write of a first sync's records takes more than twice
// as long at a million objects as with these sizes. What they cost:
// up to 16 MiB more memory while the buffer fills; a start after a crash or
// a kill replays up to 16 MiB of log, some 30 ms more than at 4 MiB; a full
// scan of records still in the buffer is slower than one of tables (the
// checksum pass over 100,000 roots just written, some 15%); and the first
// start's one-time index upgrades over a million objects peak some 130 MiB
// higher.
constexpr size_t kWriteBufferBytes = 16 << 20;
constexpr size_t kMaxTableBytes = 8 << 20;

bool IsLocalServer(const std::string& url) {
  if (url.find("localhost") != std::string::npos) return true;
  if (url.find(kDevelopmentServerDomain) != std::string::npos) return true;
  static const RE2 kAddress(R"(https?://\d+\.\d+\.\d+\.\d+(?::\d+)?/?)");
  return RE2::FullMatch(url, kAddress);
}

// The host the server URL names, without a leading "api.", when the URL is
// nothing but a scheme and a host name.
std::string WebDomain(const std::string& url, bool is_local) {
  static const RE2 kHost(R"(https?://(?:api\.)?([a-z0-9-\.]+)/?)");
  std::string host;
  if (!is_local && RE2::FullMatch(url, kHost, &host)) return host;
  return kProductionWebDomain;
}

// The server's form of an id: 11 ASCII letters or digits. It cannot name a
// parent folder, a root or a separator.
bool IsServerFormId(const std::string& id) {
  if (id.size() != 11) return false;
  for (char c : id) {
    const bool alphanumeric = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alphanumeric) return false;
  }
  return true;
}

// The folder of the account's database of one kind, when the user id is of
// the server's form and the folder resolves, symbolic links followed, to a
// direct child of the data folder. Otherwise false, with the reason.
bool AccountFolder(const std::string& user_id, const std::string& directory, bool is_local, const char* version,
                   std::string* path, std::string* error) {
  if (!IsServerFormId(user_id)) {
    *error = "the user id \"" + user_id + "\" is not of the server's form (11 letters or digits)";
    return false;
  }
  if (directory.empty()) {
    *error = "no data folder was given";
    return false;
  }
  const std::string name = user_id + "." + (is_local ? "local." : "") + version;
  *path = directory + "/" + name;
  namespace fs = std::filesystem;
  std::error_code code;
  fs::path base = fs::weakly_canonical(fs::path(directory), code);
  if (code) {
    *error = "the data folder " + directory + " cannot be resolved: " + code.message();
    return false;
  }
  if (!base.has_filename()) base = base.parent_path();
  // A link in place of the folder could send the database, or its wipe,
  // anywhere; one that points nowhere does not resolve below.
  if (fs::is_symlink(fs::symlink_status(fs::path(*path), code))) {
    *error = "the database folder " + *path + " is a symbolic link";
    return false;
  }
  const fs::path resolved = fs::weakly_canonical(fs::path(*path), code);
  if (code) {
    *error = "the database folder " + *path + " cannot be resolved: " + code.message();
    return false;
  }
  if (resolved != base / name) {
    *error = "the database folder " + *path + " resolves to " + resolved.string() + ", outside the data folder " +
             base.string();
    return false;
  }
  return true;
}

// Hands LevelDB's reports of one repair to the engine's log, and notes whether
// any of them says that data was dropped or could not be read.
class RepairLog : public leveldb::Logger {
 public:
  explicit RepairLog(const std::string& path) : path_(path) {}

  void Logv(const char* format, va_list arguments) override {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    std::string line(text.data(), static_cast<size_t>(length));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (ReportsLoss(line)) {
      lost_ = true;
      LOG(ERROR) << "SYNCER Repair of " << path_ << " lost data: " << line;
    } else {
      LOG(INFO) << "SYNCER Repair of " << path_ << ": " << line;
    }
  }

  bool lost() const { return lost_; }

 private:
  // The words of LevelDB's repair for a log record or table it dropped, could
  // not read, or kept only in part.
  static bool ReportsLoss(const std::string& line) {
    for (const char* word :
         {"dropping", "dropped", "ignoring", "unparsable", "Corruption", "IO error", "entries repaired"}) {
      if (line.find(word) != std::string::npos) return true;
    }
    return false;
  }

  const std::string path_;
  std::atomic<bool> lost_{false};
};

void SetOpenOptions(db::Options* options, bool create_if_missing, leveldb::Env* env) {
  Database::SetStoreOptions(options, create_if_missing);
  if (env) options->set_env(env);
}

}  // namespace

void Database::SetStoreOptions(db::Options* options, bool create_if_missing) {
  options->set_create_if_missing(create_if_missing);
  options->set_max_open_files(kMaxOpenFiles);
  options->set_bloom_filter_bits_per_key(kBloomFilterBitsPerKey);
  options->set_write_buffer_size(kWriteBufferBytes);
  options->set_max_file_size(kMaxTableBytes);
}

Database::Database() : Database(Storage::kDefaultSnapshotStorageCapacity) {}

Database::Database(int64_t snapshot_storage_capacity) : snapshot_storage_capacity_(snapshot_storage_capacity) {}

Database::~Database() = default;

bool Database::Open(const std::string& user_id, const std::string& directory, const std::string& server_url, bool wipe,
                    bool create_if_missing, bool /*reserved*/, leveldb::Status* open_status,
                    leveldb::Status* repair_status) {
  CHECK(!db_);
  const bool opened = Guarded("SYNCER Open", [&] {
    return OpenAndBuild(user_id, directory, server_url, wipe, create_if_missing, open_status, repair_status);
  });
  if (!opened) Close();
  return opened;
}

bool Database::OpenAndBuild(const std::string& user_id, const std::string& directory, const std::string& server_url,
                            bool wipe, bool create_if_missing, leveldb::Status* open_status,
                            leveldb::Status* repair_status) {
  const bool is_local = IsLocalServer(server_url);
  std::string path, rocksdb_path, error;
  if (!AccountFolder(user_id, directory, is_local, kLevelDBVersion, &path, &error) ||
      !AccountFolder(user_id, directory, is_local, kRocksDBVersion, &rocksdb_path, &error)) {
    LOG(ERROR) << "SYNCER Refusing to open a database: " << error;
    if (open_status) *open_status = leveldb::Status::InvalidArgument("refused", error);
    return false;
  }
  user_id_ = user_id;
  server_url_ = server_url;
  path_ = path;

  options_ = std::make_unique<db::Options>();
  SetOpenOptions(options_.get(), create_if_missing, env_);

  if (wipe) {
    WipeDatabase(path_);
    WipeDatabase(rocksdb_path);
  }

  db::DB* opened = nullptr;
  leveldb::Status status = db::DB::Open(*options_, path_, &opened, db::DB::kLevelDB);
  db_.reset(opened);
  if (open_status) *open_status = status;
  if (!status.ok()) {
    // A held lock, a missing folder or a failing disk say nothing about the
    // files; repairing then would rewrite a sound database, or one another
    // process is using, and set aside what it could not read. Only damage
    // LevelDB has seen is repaired.
    if (!status.IsCorruption()) {
      LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
      return false;
    }
    LOG(WARN) << "SYNCER Repairing DB at " << path_ << ": " << status.ToString();
    RepairLog repair_log(path_);
    db::Options repair_options;
    SetOpenOptions(&repair_options, create_if_missing, env_);
    repair_options.set_info_log(&repair_log);
    const leveldb::Status repaired = db::RepairDB(path_, repair_options);
    if (repair_status) *repair_status = repaired;
    if (!repaired.ok()) {
      LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << repaired.ToString();
      return false;
    }
    LOG(INFO) << "SYNCER Repaired DB at " << path_;
    if (repair_log.lost()) {
      LOG(ERROR) << "SYNCER Repair of " << path_ << " could not keep everything; the damaged files are kept in "
                 << path_ << "/lost";
    }
    status = db::DB::Open(*options_, path_, &opened, db::DB::kLevelDB);
    db_.reset(opened);
    if (!status.ok()) {
      LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
      return false;
    }
  }
  CHECK(db_);

  preferences_ = std::make_unique<Preferences>(db_.get());
  proto::rollouts::RolloutState rollouts;
  preferences_->GetRolloutState(&rollouts);

  if (!preferences_->Get("rocksdb_migration_finished").empty() || rollouts.syncer_db_migration()) {
    db::DB* transferred = nullptr;
    const leveldb::Status migration = OpenRocksDB(rocksdb_path, &transferred);
    LOG(ERROR) << "DB transfer failed: " << migration.ToString() << ", continuing with old database";
  }

  LOG(INFO) << "SYNCER Opened DB at " << path_;

  index_ = std::make_unique<Index>(db_.get());
  checksum_ = std::make_unique<Checksum>(db_.get());
  presence_ = std::make_unique<Presence>(user_id_);
  local_indexes_ = std::make_unique<LocalIndexes>(user_id_, rollouts);
  storage_ = std::make_unique<Storage>(db_.get(), checksum_.get(), local_indexes_.get(), presence_.get(),
                                       snapshot_storage_capacity_);

  Autocomplete* autocomplete = local_indexes_->autocomplete();
  {
    Lock lock(autocomplete->mutex());
    autocomplete->set_domain(WebDomain(server_url_, is_local));
  }

  NetworkDelegate* delegate = network_delegate_;
  if (delegate) SetNetworkDelegate(delegate);
  return true;
}

void Database::Close() {
  storage_.reset();
  local_indexes_.reset();
  presence_.reset();
  preferences_.reset();
  checksum_.reset();
  index_.reset();
  db_.reset();
  options_.reset();
  path_.clear();
}

leveldb::Status Database::OpenRocksDB(const std::string& path, db::DB** out) {
  const db::Options none;
  return db::DB::Open(none, path, out, db::DB::kRocksDB);
}

bool Database::WipeDatabase(const std::string& path) {
  return Guarded("SYNCER WipeDatabase", [&] {
    LOG(INFO) << "Destroying old database files at: " << path;
    const db::Options defaults;
    const leveldb::Status status = db::DestroyDB(path, defaults);
    if (!status.ok()) {
      LOG(ERROR) << "Failed to destroy the database: " << status.ToString();
      return false;
    }
    return true;
  });
}

bool Database::WipeDatabase(const std::string& user_id, const std::string& directory, const std::string& server_url) {
  return Guarded("SYNCER WipeDatabase", [&] {
    const bool is_local = IsLocalServer(server_url);
    std::string path, rocksdb_path, error;
    if (!AccountFolder(user_id, directory, is_local, kLevelDBVersion, &path, &error) ||
        !AccountFolder(user_id, directory, is_local, kRocksDBVersion, &rocksdb_path, &error)) {
      LOG(ERROR) << "SYNCER Refusing to wipe a database: " << error;
      return false;
    }
    const bool wiped = WipeDatabase(path);
    const bool wiped_rocksdb = WipeDatabase(rocksdb_path);
    return wiped && wiped_rocksdb;
  });
}

bool Database::Empty() {
  if (!db_) {
    LOG(ERROR) << "SYNCER Empty() asked of a database that is not open";
    return false;
  }
  bool empty = false;
  return ReadEmpty(&empty) && empty;
}

bool Database::ReadEmpty(bool* empty) {
  for (const char* name : {"min_updated_usec", "update_checkpoint_usec", "update_inbox_first_response_complete"}) {
    std::string value;
    if (!ReadPreference(name, &value)) return false;
    if (!value.empty()) {
      *empty = false;
      return true;
    }
  }
  *empty = true;
  return true;
}

bool Database::ReadPreference(const std::string& name, std::string* value) {
  // Read here rather than through Preferences::Get, which cannot tell a
  // missing value from one the disk would not give back.
  value->clear();
  const leveldb::Status status = db_->Get(db::ReadOptions(), PreferenceKey(name), value);
  if (status.ok() || status.IsNotFound()) return true;
  value->clear();
  LOG(ERROR) << "SYNCER Could not read the preference " << name << ": " << status.ToString();
  return false;
}

void Database::SetNetworkDelegate(NetworkDelegate* delegate) {
  network_delegate_ = delegate;
  if (storage_) storage_->set_network_delegate(delegate);
  if (checksum_) checksum_->set_network_delegate(delegate);
  if (preferences_) preferences_->set_network_delegate(delegate);
}

}  // namespace syncer
