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

// Removes the copies of the account's folder a rebuild leaves beside it (see
// database_rescue.cc): the damaged folders moved aside, and a new store not
// yet moved into place. False, logged, when one could not be removed.
bool RemoveRebuildLeftovers(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path folder(path);
  const std::string name = folder.filename().string();
  std::vector<fs::path> found;
  // Stepped with the error code: a range-for's step throws.
  for (fs::directory_iterator entry(folder.parent_path(), error), end; !error && entry != end; entry.increment(error)) {
    const std::string other = entry->path().filename().string();
    if (other.rfind(name + ".damaged", 0) == 0 || other == name + ".rebuild") found.push_back(entry->path());
  }
  bool removed = true;
  for (const fs::path& leftover : found) {
    LOG(INFO) << "Destroying old database files at: " << leftover.string();
    fs::remove_all(leftover, error);
    if (error) {
      LOG(ERROR) << "Failed to destroy the database: " << leftover.string() << ": " << error.message();
      removed = false;
    }
  }
  return removed;
}

}  // namespace

void Database::SetStoreOptions(db::Options* options, bool create_if_missing) {
  options->set_create_if_missing(create_if_missing);
  options->set_max_open_files(kMaxOpenFiles);
  options->set_bloom_filter_bits_per_key(kBloomFilterBitsPerKey);
  options->set_write_buffer_size(kWriteBufferBytes);
  options->set_max_file_size(kMaxTableBytes);
  // An open refuses a log record that fails its checksum rather than drop
  // it, and a compaction that meets a damaged block stops the writes rather
  // than carry the damage on under a new checksum.
  options->set_paranoid_checks(true);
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

  if (wipe) {
    WipeDatabase(path_);
    WipeDatabase(rocksdb_path);
    RemoveRebuildLeftovers(path_);
  }

  if (!OpenStore(create_if_missing, open_status, repair_status)) return false;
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
  BuildServices();
  FinishRebuild();
  return true;
}

void Database::BuildServices() {
  if (!preferences_) preferences_ = std::make_unique<Preferences>(db_.get());
  proto::rollouts::RolloutState rollouts;
  preferences_->GetRolloutState(&rollouts);
  index_ = std::make_unique<Index>(db_.get());
  checksum_ = std::make_unique<Checksum>(db_.get());
  presence_ = std::make_unique<Presence>(user_id_);
  local_indexes_ = std::make_unique<LocalIndexes>(user_id_, rollouts);
  storage_ = std::make_unique<Storage>(db_.get(), checksum_.get(), local_indexes_.get(), presence_.get(),
                                       snapshot_storage_capacity_);

  Autocomplete* autocomplete = local_indexes_->autocomplete();
  {
    Lock lock(autocomplete->mutex());
    autocomplete->set_domain(WebDomain(server_url_, IsLocalServer(server_url_)));
  }

  NetworkDelegate* delegate = network_delegate_;
  if (delegate) SetNetworkDelegate(delegate);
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
    bool wiped = WipeDatabase(path);
    wiped = WipeDatabase(rocksdb_path) && wiped;
    // A rebuild's copies of the replica go with it.
    return RemoveRebuildLeftovers(path) && wiped;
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
