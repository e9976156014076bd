// syncer::Database: one signed-in account's local replica and every service
// over it, the object the sync engine, the handlers and the host reach it
// through.
//
// It owns, in the order each depends on the ones before it, the database
// wrapper, the stored index lists, the checksums, the preferences, the
// presence state, the in-memory local indexes (which own the autocomplete
// index) and the object store; they go in the reverse order. It is the one
// place that hands them the sync engine's network delegate.
//
// The replica lives in one LevelDB folder per account inside the host's data
// folder: user id + "." + ("local." for a local or development server) +
// "2.0". The user id must be of the server's form (11 letters or digits) and
// the folder must resolve to a direct child of the data folder: anything else
// is refused before a file is touched. Open builds every service or fails
// with nothing open; a failed open is never an empty database. Only a
// database LevelDB reports corrupt is repaired, and what the repair could not
// keep is logged.
//
// Threads: the constructors, Open and the destructor run on the host's main
// thread, before and after every other use. WipeDatabase is static and takes
// no lock. Once Open has succeeded any thread may call the rest: the services
// carry their own locks, and Empty reads preferences, which need none.
#ifndef SYNCER_CORE_DATABASE_H_
#define SYNCER_CORE_DATABASE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <leveldb/env.h>
#include <leveldb/status.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/checksum.h"
#include "syncer/core/db.h"
#include "syncer/core/index.h"
#include "syncer/core/local_indexes.h"
#include "syncer/core/preferences.h"
#include "syncer/core/presence.h"
#include "syncer/core/storage.h"

namespace syncer {

class NetworkDelegate;

// Settings of this build. The web domain the autocomplete index is given when
// the server URL names no host of its own form.
inline constexpr char kProductionWebDomain[] = "workspace.example";
// A server URL that contains it is a development server, whose database
// folder gets the "local." prefix.
inline constexpr char kDevelopmentServerDomain[] = "dev.workspace.example";

class Database {
 public:
  // No database and no service until Open; the snapshot store keeps to the
  // default budget (Storage::kDefaultSnapshotStorageCapacity).
  Database();
  // The same, with the byte budget of the local document snapshots.
  explicit Database(int64_t snapshot_storage_capacity);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the database after every service over it is gone.
  ~Database();

  // Opens, or with `create_if_missing` creates, the account's database and
  // builds every service; true when all exist. With `wipe` the account's
  // folders are destroyed first. `reserved` is ignored. `open_status` and
  // `repair_status`, each when given, receive the status of the first open
  // and of the repair. A refused user id or folder gives an invalid-argument
  // status. Opening an open database stops the process; after a failed Open
  // the object may be opened again.
  bool Open(const std::string& user_id, const std::string& directory, const std::string& server_url, bool wipe,
            bool create_if_missing, bool reserved, leveldb::Status* open_status, leveldb::Status* repair_status);
  // The second database kind, which this system does not have: *out becomes
  // null and the status says "RocksDB not supported".
  leveldb::Status OpenRocksDB(const std::string& path, db::DB** out);

  // Destroys the LevelDB files at `path`; false, logged, when that failed.
  static bool WipeDatabase(const std::string& path);
  // Destroys both folders of the account (the database kinds "2.0" and
  // "2.1"), attempting each; true when both went or were never there. A user
  // id or folder that Open would refuse is refused here too, untouched.
  static bool WipeDatabase(const std::string& user_id, const std::string& directory, const std::string& server_url);

  // True while the database has never received server data: none of the
  // preferences "min_updated_usec", "update_checkpoint_usec" and
  // "update_inbox_first_response_complete" is set. A database that is not
  // open is not empty: what it holds is unknown.
  bool Empty();

  // The services; null until Open has succeeded.
  const std::string& user_id() const { return user_id_; }
  Presence* presence() const { return presence_.get(); }
  Preferences* preferences() const { return preferences_.get(); }
  LocalIndexes* local_indexes() const { return local_indexes_.get(); }
  Autocomplete* autocomplete() const { return local_indexes_ ? local_indexes_->autocomplete() : nullptr; }
  Storage* storage() const { return storage_.get(); }
  Checksum* checksum() const { return checksum_.get(); }
  Index* index() const { return index_.get(); }

  NetworkDelegate* network_delegate() const { return network_delegate_; }
  // The sync engine registers itself once it is built; the store and the
  // checksums get the same pointer (also when they are built after this).
  void SetNetworkDelegate(NetworkDelegate* delegate);

  // For tests: the Env the database is opened and repaired on, for instance
  // one that injects faults. It must outlive the object. Call before Open.
  void set_env(leveldb::Env* env) { env_ = env; }

 private:
  bool OpenAndBuild(const std::string& user_id, const std::string& directory, const std::string& server_url, bool wipe,
                    bool create_if_missing, leveldb::Status* open_status, leveldb::Status* repair_status);
  // Lets go of every service and the database, in reverse order.
  void Close();

  std::string user_id_;
  std::string server_url_;
  // The folder of the open database.
  std::string path_;
  const int64_t snapshot_storage_capacity_;
  leveldb::Env* env_ = nullptr;

  // Declared in the order of their dependencies, so that they go in reverse.
  std::unique_ptr<db::Options> options_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<Index> index_;
  std::unique_ptr<Checksum> checksum_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<Presence> presence_;
  std::unique_ptr<LocalIndexes> local_indexes_;
  std::unique_ptr<Storage> storage_;

  std::atomic<NetworkDelegate*> network_delegate_{nullptr};
};

}  // namespace syncer

#endif  // SYNCER_CORE_DATABASE_H_
