// The files of one LevelDB store, read straight from the folder without
// opening the store: which files it holds, whether the ones LevelDB opens with
// (CURRENT, the manifest it names, the tables that manifest lists) are whole,
// whether a write-ahead log ends in a record cut short, and, for a store that
// cannot be read whole, the newest readable version of every key its tables
// and logs still hold, with each part that could not be read named.
//
// LevelDB's own recovery and repair are not enough for a store that holds
// edits no server has yet: recovery takes a log cut short for a log that
// ended there, and makes a new empty store over a folder whose CURRENT is
// gone (then deletes the tables it does not know); repair keeps what its
// unverified reads return, forgets a table it finds missing, and drops the
// rest of a log block after a damaged record. What is read here is checked
// against its checksum record by record and block by block, and reading goes
// on after a damaged part at the next whole one.
//
// Reads go through the given Env, so that a test's faults reach them. Writes
// (PointCurrentAt) are made only by a caller that holds the folder's lock
// (StoreLock), so that no LevelDB of another process uses the folder
// meanwhile; reads are made under it too. Nothing here keeps state between
// calls; any thread may call any of it.
#ifndef SYNCER_CORE_STORE_FILES_H_
#define SYNCER_CORE_STORE_FILES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

namespace syncer::db {

// A part of a store that could not be read: a file, and what of it.
struct DamagedPart {
  // The file's name in the folder ("000007.ldb", "000009.log",
  // "MANIFEST-000005").
  std::string file;
  // What is wrong, in words that follow the file's name: "is missing",
  // "does not open: ...", "holds a block that cannot be read: ...", "holds
  // 412 bytes, from byte 235, that fail their checksum", "is cut short: ...".
  std::string what;
  // The keys the part held lie between these two, both included, when
  // known; an empty bound is open. Unknown for a damaged log record.
  bool keys_known = false;
  std::string low_key;
  std::string high_key;
  // A log's last record cut short: a write never finished, which LevelDB
  // recovers as if the log ended before it. What it held is lost, the rest
  // of the store is whole.
  bool cut = false;
  // Where the cut begins: the first byte of the writes never finished.
  uint64_t cut_from = 0;
  // For a log record that fails its checksum or was cut short: the keys its
  // bytes seem to hold, read from them as a write would hold them, for
  // naming what was lost only (they may be damaged too).
  std::vector<std::string> seen_keys;

  // Whether `key` may have been in the part.
  bool MayHold(const leveldb::Slice& key) const;
  // The file, what is wrong and, when known, the keys it held, in words.
  std::string Describe() const;
};

// LevelDB's lock on a store folder (its file LOCK), held while this lives:
// the same lock LevelDB takes when it opens the store, so that another
// process cannot open it meanwhile, nor this one. Release it before the store
// is opened.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock() { Release(); }

  // Takes the lock of the folder, which must exist; LevelDB's status when it
  // cannot (another process holds it: "lock ... already held", or the disk
  // refuses).
  leveldb::Status Take(leveldb::Env* env, const std::string& folder);
  void Release();

 private:
  leveldb::Env* env_ = nullptr;
  leveldb::FileLock* lock_ = nullptr;
};

// What a store folder holds and whether LevelDB can open it whole.
struct StoreCheck {
  enum class Current {
    kMissing,        // no CURRENT
    kGarbage,        // CURRENT names no manifest ("MANIFEST-" + number + newline)
    kNamesMissing,   // it names a manifest that is not there
    kNamesManifest,  // it names a manifest that is there
  };

  bool folder_exists = false;
  // Any table, log or manifest: the folder holds a store, or held one.
  bool has_store_files = false;
  Current current = Current::kMissing;
  // The manifest CURRENT names, when it names one.
  std::string current_manifest;
  // That manifest reads to its end without a damaged or cut-short record:
  // the list of tables and logs it gives is the store's.
  bool manifest_whole = false;
  // The newest manifest in the folder (by number) when it is whole and each
  // table it lists is there and opens: what a missing or garbage CURRENT
  // can name again without anything lost. Empty when there is none.
  std::string whole_manifest;
  // Tables the whole manifest CURRENT names lists that are missing or do
  // not open (their footer or index fails; one the disk will not read now is
  // not counted), and that manifest itself when it is damaged or cut short.
  std::vector<DamagedPart> damage;
  // Logs the store would recover from that end in writes never finished: a
  // last record cut short, which LevelDB recovers as if the log ended before
  // it, without a word; or a tail the disk never wrote, which it would skip
  // to apply the records after it (a paranoid open refuses it instead).
  // CutLog makes each end where its finished writes do, and the store opens
  // with them; what the cut held is lost.
  std::vector<DamagedPart> cut_logs;
};

// Looks at the folder. False only when a file could not be read for another
// reason than damage (`status` says why); a missing folder is no failure.
bool CheckStore(leveldb::Env* env, const std::string& folder, StoreCheck* check, leveldb::Status* status);

// Ends a cut log (a part of StoreCheck::cut_logs) where its finished writes
// end: the bytes after them go to the folder's "lost" folder, and the log is
// cut there. The caller holds the lock.
leveldb::Status CutLog(leveldb::Env* env, const std::string& folder, const DamagedPart& part);

// Makes CURRENT name `manifest` (a file of the folder), as LevelDB writes it:
// a new file, synced, renamed over the old one. The caller holds the lock.
leveldb::Status PointCurrentAt(leveldb::Env* env, const std::string& folder, const std::string& manifest);

// The newest readable version of the keys of a store that cannot be opened
// whole, read from its tables and logs: the tables and logs a whole manifest
// lists, or, without one, every table and log in the folder (as a repair
// takes them). Versions are ordered by their sequence numbers, so a newer
// write in a log wins over an older one in a table, and a deletion over what
// it deleted.
class Salvage {
 public:
  // Which keys are followed (their newest version noted), and of those which
  // versions' values are kept, asked with each readable version: a caller
  // keeps the values it may need, not every value of the store.
  using Follow = std::function<bool(const leveldb::Slice& key)>;
  using Keep = std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>;

  // The newest readable version of a followed key.
  struct Newest {
    uint64_t sequence = 0;
    bool deleted = false;
    // Keep accepted it; `value` holds it.
    bool kept = false;
    std::string value;
  };

  // Reads the folder. False, with the reason in `status`, only when a file
  // could not be listed or read for another reason than damage: every
  // damaged part is in damage().
  bool Read(leveldb::Env* env, const std::string& folder, const Follow& follow, const Keep& keep,
            leveldb::Status* status);

  // Followed keys by their newest readable version.
  const std::map<std::string, Newest>& newest() const { return newest_; }
  // Every part of a table or log that could not be read; empty when the
  // keys were read whole.
  const std::vector<DamagedPart>& damage() const { return damage_; }
  // Whether a part that could not be read may have held `key`.
  bool MayHaveHeld(const leveldb::Slice& key) const;
  // The files read.
  int tables_read() const { return tables_read_; }
  int logs_read() const { return logs_read_; }

 private:
  void Offer(const leveldb::Slice& key, uint64_t sequence, bool deleted, const leveldb::Slice& value,
             const Follow& follow, const Keep& keep);

  std::map<std::string, Newest> newest_;
  std::vector<DamagedPart> damage_;
  int tables_read_ = 0;
  int logs_read_ = 0;
};

}  // namespace syncer::db

#endif  // SYNCER_CORE_STORE_FILES_H_
