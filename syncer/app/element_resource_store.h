// The element resource files of one account on disk, by content hash.
//
// Embedded elements load static files (scripts, style sheets, images) that
// their manifests list; manifests arrive as parcels keyed by element config
// id. The store keeps the files in one folder per account, each named by its
// element config id and content hash, and answers which local file serves a
// resource path of a given element version. It learns the hashes from the
// manifests: once from every stored manifest when it is initialised (when it
// also removes the files that no known hash names), and from each new
// manifest the pending-parcels loop processes. The hashes only grow.
//
// A resource key is the manifest's resources_sequence in decimal, ":" and the
// resource's path inside the element ("17:js/main.js"). A resource file is
// the folder + "/" + config id + "-" + hash, and is written to a temporary
// name beside it first (the API client's download does that and never
// replaces a file). Both parts of the name come from the server, so they
// become a file name only when each has its form: a config id is a server id
// (11 ASCII letters or digits), a hash 1 to 128 characters of hexadecimal or
// URL-safe Base64 ([0-9A-Za-z_-]). A resource whose id or hash has another
// form is refused with a log line and never recorded, so no path that the
// store builds leaves its folder; the clean-up removes only files whose names
// have the store's own form (a resource file or its temporary copy).
//
// Threads: any thread may call any method. mutex_ guards the state and the
// hashes; it is held while the folder is made, hashes are merged and files
// are removed, never while manifests are read from the store or files are
// downloaded (the pending-parcels loop downloads outside it). Initialisation
// is tried once, by the first caller that needs it; two threads may read the
// manifests at once, and the later one takes the first one's outcome.
#ifndef SYNCER_APP_ELEMENT_RESOURCE_STORE_H_
#define SYNCER_APP_ELEMENT_RESOURCE_STORE_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class Database;

class ElementResourceStore {
 public:
  enum InitState { INIT_NONE = 0, INIT_FAILURE = 1, INIT_SUCCESS = 2 };

  // Resource key to hash, of one element config.
  using Hashes = std::map<std::string, std::string>;
  // Element config id to its hashes.
  using ConfigHashes = std::map<std::string, Hashes>;

  static constexpr size_t kMaxHashLength = 128;

  // `directory` is the account's resource folder; empty: there is none, and
  // the store never becomes usable. The database must outlive the store.
  ElementResourceStore(Database* database, const std::string& directory);
  ElementResourceStore(const ElementResourceStore&) = delete;
  ElementResourceStore& operator=(const ElementResourceStore&) = delete;

  // The first time: makes the folder, learns the hashes of every stored
  // manifest and, when every one of them could be read, removes the files
  // that no hash names. Then as the first time said: whether the store is
  // usable.
  bool Initialize();

  // Appends to `*out` the file that serves `path` of `version` of the
  // element config, when the store knows its hash and the file is there;
  // false, logged, otherwise. Initialises the store.
  bool GetLocalResourcePath(const std::string& element_config_id, const std::string& version, const std::string& path,
                            std::string* out);
  // Adds the config's known hashes to `*out`; a key already there keeps its
  // value.
  void GetHashes(const std::string& element_config_id, Hashes* out);
  // The file of that hash; empty, logged, when the id or the hash does not
  // have its form.
  std::string GetFilePath(const std::string& element_config_id, const std::string& hash);
  // Whether the file of that hash is there (false for forms refused).
  bool HasFile(const std::string& element_config_id, const std::string& hash);

  // Adds the hashes of a manifest parcel to `*hashes`, those of its scripts,
  // localised scripts, style sheets and other resources in that order, each
  // that has a hash; a key already there keeps its hash. A resource whose
  // hash, or a parcel whose key, does not have its form is left out, logged.
  // False, logged, when the data is not a manifest in the wire form. The
  // parcel must be a manifest.
  static bool ExtractHashes(const Parcel& parcel, Hashes* hashes);
  // Adds the hashes to the store's; a key already there keeps its hash. Only
  // on an initialised store (a fatal error otherwise).
  void MergeHashes(const ConfigHashes& hashes);

  static bool IsElementConfigId(const std::string& id);
  static bool IsResourceHash(const std::string& hash);
  // Whether `name` is that of a resource file, or of its temporary copy
  // (the name followed by ".tmp", or by "." + hexadecimal digits + ".tmp").
  static bool IsResourceFileName(const std::string& name);

 private:
  // Removes the files that hashes_ does not name.
  void CleanUnusedFiles() REQUIRES(mutex_);
  void MergeHashesLocked(const ConfigHashes& hashes) REQUIRES(mutex_);

  Database* const database_;
  const std::string directory_;

  Mutex mutex_;
  InitState init_state_ GUARDED_BY(mutex_) = INIT_NONE;
  ConfigHashes hashes_ GUARDED_BY(mutex_);
};

// Removes every file of `directory` whose name has the form of a resource
// file (ElementResourceStore::IsResourceFileName) and whose path (directory +
// "/" + name) is not in `keep`. Anything else (sub-folders, files of other
// names) is left alone; a removal that fails is logged and skipped.
void CleanPlatform(const std::string& directory, const std::set<std::string>& keep);

// Makes the folder unless it is there (its parent must be); true when a
// folder is there afterwards.
bool EnsureDirectoryExists(const std::string& path);

}  // namespace syncer

#endif  // SYNCER_APP_ELEMENT_RESOURCE_STORE_H_
