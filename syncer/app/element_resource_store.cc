/*
 * Finds the local file of an element's resource and deletes files that no stored manifest names.
 * Initialize reads the manifest parcels from the database once, ExtractHashes turns each into
 * entries from "version:name" to a hash, and MergeHashesLocked adds them to hashes_.
 * GetLocalResourcePath initialises on demand, looks up the hash and answers with the file "<config
 * id>-<hash>" if it is on disk. The mutex guards init_state_ and hashes_, and MergeHashes may be
 * called only after Initialize has succeeded.
 */
#include "syncer/app/element_resource_store.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

constexpr size_t kServerIdLength = 11;
constexpr char kTemporarySuffix[] = ".tmp";

// Spelled out rather than left to isalnum, whose answer depends on the locale and which is
// undefined for negative char values.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The manifest's resources that name files, in the order their hashes are
// taken.
std::vector<const proto::elements::StaticResource*> Resources(const ElementResourceManifest& manifest) {
  // The pointers lead into the manifest, which must outlive the returned list and stay unchanged
  // meanwhile.
  std::vector<const proto::elements::StaticResource*> resources;
  for (const auto* list :
       {&manifest.js_files(), &manifest.localized_js_files(), &manifest.css_files(), &manifest.other_resources()}) {
    for (const proto::elements::StaticResource& resource : *list) resources.push_back(&resource);
  }
  return resources;
}

}  // namespace

// Nothing is read or created yet; that waits for the first Initialize.
ElementResourceStore::ElementResourceStore(Database* database, const std::string& directory)
    : database_(database), directory_(directory) {}

bool ElementResourceStore::IsElementConfigId(const std::string& id) {
  if (id.size() != kServerIdLength) return false;
  for (char c : id) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

// With no '.' or '/' allowed, a hash can neither leave the directory nor be mistaken for a
// temporary name.
bool ElementResourceStore::IsResourceHash(const std::string& hash) {
  if (hash.empty() || hash.size() > kMaxHashLength) return false;
  for (char c : hash) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Accepts finished files and partial downloads. "abcdefghijk-h4sh.1f.tmp" loses the id and '-',
// then ".tmp", then the hexadecimal mark "1f", and "h4sh" is checked as the hash. The mark may be
// absent, as in "abcdefghijk-h4sh.tmp"; without ".tmp" a dot makes the name invalid.
bool ElementResourceStore::IsResourceFileName(const std::string& name) {
  // The shortest name has 13 characters: the id, '-' and one character of hash. Checking the
  // length first also keeps the index in range.
  if (name.size() < kServerIdLength + 2 || name[kServerIdLength] != '-') return false;
  if (!IsElementConfigId(name.substr(0, kServerIdLength))) return false;
  std::string hash = name.substr(kServerIdLength + 1);
  if (EndsWith(hash, kTemporarySuffix)) {
    hash.resize(hash.size() - (sizeof(kTemporarySuffix) - 1));
    // A hash has no '.': what follows one is the download's own mark.
    const size_t dot = hash.rfind('.');
    if (dot != std::string::npos) {
      const std::string mark = hash.substr(dot + 1);
      if (mark.empty()) return false;
      for (char c : mark) {
        if (!IsHexDigit(c)) return false;
      }
      hash.resize(dot);
    }
  }
  return IsResourceHash(hash);
}

// The first outcome is final: after a failure every later call returns false without trying the
// directory again.
bool ElementResourceStore::Initialize() {
  {
    Lock lock(&mutex_);
    if (init_state_ == INIT_SUCCESS) return true;
    if (init_state_ == INIT_FAILURE) return false;
    CHECK(init_state_ == INIT_NONE);
    if (directory_.empty()) {
      init_state_ = INIT_FAILURE;
      return false;
    }
    if (!EnsureDirectoryExists(directory_)) {
      LOG(ERROR) << "Couldn't create resource directory: " << directory_;
      init_state_ = INIT_FAILURE;
      return false;
    }
  }

  // Outside the lock: the store takes its own.
  std::vector<Parcel> parcels;
  // Several threads can reach this read at once; the state is therefore checked again below, and
  // only the first to retake the lock merges and cleans.
  const bool any = database_->ReadElementResourceManifestParcels(&parcels);

  Lock lock(&mutex_);
  // Another thread got here first; its outcome stands.
  if (init_state_ == INIT_SUCCESS) return true;
  if (init_state_ == INIT_FAILURE) return false;
  CHECK(init_state_ == INIT_NONE);
  // Set before the map is filled, but the lock is held until the end, so no other thread sees
  // success with the entries still absent.
  init_state_ = INIT_SUCCESS;
  // With no parcels the cleanup is skipped too, so files already on disk stay.
  if (!any) return true;
  ConfigHashes read;
  bool all_read = true;
  for (const Parcel& parcel : parcels) {
    // One unreadable parcel does not stop the loop: the hashes of the others are still merged, and
    // only the cleanup is given up.
    if (!ExtractHashes(parcel, &read[parcel.key()])) all_read = false;
  }
  MergeHashesLocked(read);
  // A manifest that could not be read may name files on disk: nothing goes.
  if (all_read) CleanUnusedFiles();
  return true;
}

bool ElementResourceStore::ExtractHashes(const Parcel& parcel, Hashes* hashes) {
  CHECK(parcel.type() == Parcel::ELEMENT_RESOURCE_MANIFEST);
  CHECK(hashes);
  ElementResourceManifest manifest;
  if (!manifest.ParseFromString(parcel.data())) {
    LOG(ERROR) << "Encountered error when parsing parcel data for " << parcel.key();
    return false;
  }
  const bool id_ok = IsElementConfigId(parcel.key());
  // The sequence number is part of the key, so versions of one resource stand side by side:
  // sequence 12 and name "app.js" give "12:app.js".
  const std::string version = std::to_string(manifest.resources_sequence());
  for (const proto::elements::StaticResource* resource : Resources(manifest)) {
    if (resource->hash().empty()) continue;
    if (!id_ok || !IsResourceHash(resource->hash())) {
      LOG(ERROR) << "Refusing element resource " << resource->name() << " of " << parcel.key()
                 << ": its element config id or hash is not of the form of a file name";
      // A refused entry does not make the result false. Its file name would fail
      // IsResourceFileName as well, so the cleanup cannot delete a file on its account.
      continue;
    }
    hashes->emplace(version + ":" + resource->name(), resource->hash());
  }
  return true;
}

void ElementResourceStore::MergeHashes(const ConfigHashes& hashes) {
  Lock lock(&mutex_);
  CHECK(init_state_ == INIT_SUCCESS);
  MergeHashesLocked(hashes);
}

// The caller holds mutex_. Entries are only added, so those of earlier versions remain and their
// files can still be found.
void ElementResourceStore::MergeHashesLocked(const ConfigHashes& hashes) {
  for (const auto& [config_id, entries] : hashes) {
    Hashes& known = hashes_[config_id];
    for (const auto& entry : entries) known.insert(entry);
  }
}

bool ElementResourceStore::GetLocalResourcePath(const std::string& element_config_id, const std::string& version,
                                                const std::string& path, std::string* out) {
  // Called before the lock is taken, because Initialize locks mutex_ itself.
  if (!Initialize()) return false;
  std::string hash;
  {
    Lock lock(&mutex_);
    const auto config = hashes_.find(element_config_id);
    if (config != hashes_.end()) {
      const auto found = config->second.find(version + ":" + path);
      // Copied out so that the disk is checked after the lock is released.
      if (found != config->second.end()) hash = found->second;
    }
  }
  // A manifest can name a file that is not on disk, so a known hash alone is not enough.
  if (!hash.empty() && HasFile(element_config_id, hash)) {
    // Appends, so whatever the caller already has in the string stays in front of the path. On
    // failure the string is untouched.
    out->append(GetFilePath(element_config_id, hash));
    return true;
  }
  LOG(ERROR) << "Element Resource(" << element_config_id << " v" << version << "): Unable to find file for path "
             << path << " with hash: " << hash;
  return false;
}

// Does not initialise: before a successful Initialize it adds nothing. Entries already in `out`
// are kept.
void ElementResourceStore::GetHashes(const std::string& element_config_id, Hashes* out) {
  Lock lock(&mutex_);
  const auto config = hashes_.find(element_config_id);
  if (config == hashes_.end()) return;
  for (const auto& entry : config->second) out->insert(entry);
}

std::string ElementResourceStore::GetFilePath(const std::string& element_config_id, const std::string& hash) {
  if (!IsElementConfigId(element_config_id) || !IsResourceHash(hash)) {
    LOG(ERROR) << "No element resource file for " << element_config_id
               << ": its element config id or hash is not of the form of a file name";
    // An empty path means that the id or hash was refused; callers must check for it before using
    // the result.
    return std::string();
  }
  return directory_ + "/" + element_config_id + "-" + hash;
}

bool ElementResourceStore::HasFile(const std::string& element_config_id, const std::string& hash) {
  if (!IsElementConfigId(element_config_id) || !IsResourceHash(hash)) return false;
  std::error_code error;
  // With the error code, a file system error counts as "no file" instead of throwing.
  return std::filesystem::exists(directory_ + "/" + element_config_id + "-" + hash, error);
}

// The caller holds mutex_. Files of every known version are kept, but no partial download is: a
// hash has no dot, so a ".tmp" name never matches an entry.
void ElementResourceStore::CleanUnusedFiles() {
  std::set<std::string> keep;
  for (const auto& [config_id, entries] : hashes_) {
    for (const auto& [key, hash] : entries) keep.insert(directory_ + "/" + config_id + "-" + hash);
  }
  CleanPlatform(directory_, keep);
}

void CleanPlatform(const std::string& directory, const std::set<std::string>& keep) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) {
    LOG(INFO) << "Skipping element cleanup. No such directory.";
    return;
  }
  const std::filesystem::directory_iterator end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Files whose names do not have the store's form are left alone, whoever put them there.
    if (!ElementResourceStore::IsResourceFileName(name)) continue;
    // The comparison is by text, so the path must be joined exactly as CleanUnusedFiles joins it;
    // another separator would make every file look unused.
    const std::string path = directory + "/" + name;
    if (keep.count(path)) continue;
    // A link is removed itself, never what it points at; a folder of such a
    // name is not the store's.
    std::error_code type_error;
    const std::filesystem::file_status status = it->symlink_status(type_error);
    if (type_error || std::filesystem::is_directory(status)) continue;
    std::error_code remove_error;
    // remove also returns false, with no error, when the file has already gone; that is logged
    // too, and the loop goes on.
    if (!std::filesystem::remove(path, remove_error) || remove_error) LOG(WARN) << "Could not remove: " << path;
  }
  if (error) LOG(ERROR) << "Failed to list directory: " << directory;
}

bool EnsureDirectoryExists(const std::string& path) {
  std::error_code error;
  // Creates the last folder only, so the parent must exist. The error is not examined, because the
  // check below decides: an existing folder passes, a plain file of that name does not.
  std::filesystem::create_directory(path, error);
  std::error_code type_error;
  return std::filesystem::is_directory(path, type_error);
}

}  // namespace syncer
