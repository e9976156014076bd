// Index lists kept in the store itself: one entry per member, so that a list
// such as a user's threads by update time is one range scan.
//
// An entry is "index/" + list name + "/" + sort key + "#" + id, with the id as
// its value. Keys compare bytewise, so a list's entries are contiguous, in
// sort-key order, and equal sort keys fall back to id order. Numbers are
// sorted as 8-byte big-endian keys, inverted bit by bit for descending order.
// The keys and sort keys are built by syncer/core/store/keys.h.
//
// The writers only add to the caller's batch; the readers each work on a
// snapshot, so a concurrent batch write is seen wholly or not at all. There is
// no lock here: the storage lock serialises the batches.
#ifndef SYNCER_CORE_INDEX_H_
#define SYNCER_CORE_INDEX_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <leveldb/slice.h>
#include <leveldb/write_batch.h>

#include "syncer/core/store/db.h"

namespace syncer {

class Changes;

// One list name, prefix + part, in a buffer of its own: a writer that names
// the same list for many objects in a row (the messages of one thread, the
// sections of one document) builds it only when the part changes. The entry
// writers copy the name they are given.
class PrefixedListName {
 public:
  explicit PrefixedListName(std::string_view prefix) : name_(prefix), prefix_size_(prefix.size()) {}
  const std::string& For(std::string_view part) {
    if (std::string_view(name_).substr(prefix_size_) != part) name_.replace(prefix_size_, std::string::npos, part);
    return name_;
  }

 private:
  std::string name_;
  const size_t prefix_size_;
};

// The lists whose sort keys are descending numbers that readers decode.
bool IsNumericIndex(const std::string& list_name);

// Adds to `batch` a Put of the entry (or its Delete, with `remove`) and
// reports the list change, not in place, to `changes` when given. A removal
// must name the sort key the entry was written with.
void WriteIndexEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name, const std::string& id,
                     const std::string& sort_key, bool remove);
void WriteIndexEntryUint64(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name,
                           const std::string& id, uint64_t value, bool remove, bool descending);
void WriteIndexEntryDouble(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name,
                           const std::string& id, double value, bool remove);

// Reads and edits the stored lists of one database, which it does not own.
class Index {
 public:
  explicit Index(db::DB* db) : db_(db) {}

  // Whether any key begins with "index/" + list name + "/".
  bool HasEntries(const std::string& list_name) const;
  // Appends the ids of the list's entries, in key order.
  void ListIds(const std::string& list_name, std::vector<std::string>* ids) const;
  // Calls `visit` with the id of each of the list's entries, last first, over
  // one snapshot, until it returns false: the newest entries of a long list
  // without a read of the rest.
  void ForEachIdBackward(const std::string& list_name,
                         const std::function<bool(const leveldb::Slice& id)>& visit) const;
  // ForEachIdBackward with each entry's sort key beside its id, so that a
  // list sorted by a time gives the time without a read of the object. An
  // entry whose key does not end in "#" + its id is logged and passed over.
  void ForEachEntryBackward(
      const std::string& list_name,
      const std::function<bool(const leveldb::Slice& id, const leveldb::Slice& sort_key)>& visit) const;
  // Appends (id, sort key) for the list's entries, in key order.
  void ListEntries(const std::string& list_name, std::vector<std::pair<std::string, std::string>>* entries) const;
  // For each list word L: moves every stored entry of the child list L + "/" +
  // old parent id to L + "/" + new parent id in `batch`, and records the
  // rename in `changes` when given. Entries only in `batch` are not seen.
  void MoveEntries(leveldb::WriteBatch* batch, const std::string& old_parent_id, const std::string& new_parent_id,
                   const std::vector<const char*>& list_names, Changes* changes) const;
  // Deletes in `batch` every stored key that begins with "index/" + prefix.
  void DeletePrefix(leveldb::WriteBatch* batch, const std::string& prefix) const;
  // Every "index/" key.
  void DeleteAll(leveldb::WriteBatch* batch) const;

 private:
  db::DB* const db_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_INDEX_H_
