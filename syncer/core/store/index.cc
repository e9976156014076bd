/*
 * Turns list edits into records in a caller's write batch and reads the lists back by scanning key
 * ranges. The three public writers differ in how they get the sort key; all end in WriteEntry,
 * which builds the key, adds one Put or Delete and reports the list. The Index methods share two
 * scan helpers, and each scan opens a snapshot of its own, so records still waiting in a batch are
 * not seen. Moves and bulk deletes scan the stored keys and queue their edits, so the store
 * changes when the caller writes the batch.
 */
#include "syncer/core/store/index.h"

#include <functional>
#include <memory>

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"

namespace syncer {

namespace {

// Visits every key under `prefix` over one snapshot of `db`, until `visit`
// returns false; a scan that breaks off on a read error is logged.
void ScanPrefix(db::DB* db, const std::string& prefix,
                const std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>& visit) {
  db::SnapshotScan scan(db);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    // A stop asked for by `visit` is a normal end, so it returns past the error check below.
    if (!visit(scan.key(), scan.value())) return;
  }
  // Valid() turns false at the end of the range and on a read error alike; the status tells them
  // apart. What was visited before the break stays with the caller.
  if (!scan.status().ok()) LOG(ERROR) << "The scan of " << prefix << " broke off: " << scan.status().ToString();
}

// Visits the list's entries last first over one snapshot of `db`, until
// `visit` returns false; a scan that breaks off on a read error is logged.
void ScanListBackward(db::DB* db, const std::string& list_name,
                      const std::function<bool(const leveldb::Slice& key, const leveldb::Slice& value)>& visit) {
  db::SnapshotScan scan(db);
  // The loop never compares keys with the prefix: it relies on Valid() turning false once Prev()
  // leaves the list.
  for (scan.SeekLast(IndexListPrefix(list_name)); scan.Valid(); scan.Prev()) {
    if (!visit(scan.key(), scan.value())) return;
  }
  if (!scan.status().ok())
    LOG(ERROR) << "Backward scan of index " << list_name << " broke off: " << scan.status().ToString();
}

// Room on the stack for the key of nearly every entry; a longer one (a list
// named by a long id) is built on the heap.
constexpr size_t kKeyOnStack = 160;

// The one writer behind the three: the key is built once, in place, and the
// batch copies it.
void WriteEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name, const std::string& id,
                const leveldb::Slice& sort_key, bool remove) {
  // FillIndexKey is given no buffer length, so the size must be known first. Entry "abcAAAthrd1"
  // of "Thread/all" with an 8-byte sort key takes 6 + 10 + 1 + 8 + 1 + 11 = 37 bytes and stays on
  // the stack.
  const size_t size = IndexKeySize(list_name, sort_key, id);
  char on_stack[kKeyOnStack];
  // Declared outside the `if` so that a heap key outlives the batch call that reads it.
  std::unique_ptr<char[]> on_heap;
  char* key = on_stack;
  if (size > sizeof(on_stack)) {
    on_heap = std::make_unique<char[]>(size);
    key = on_heap.get();
  }
  FillIndexKey(list_name, sort_key, id, key);
  if (remove) {
    batch->Delete(leveldb::Slice(key, size));
  } else {
    // The id is stored as the value too, because a sort key may itself contain "#" and readers
    // need the id's length to split the key.
    batch->Put(leveldb::Slice(key, size), id);
  }
  if (changes) changes->AddIndexId(list_name, id, false);
}

}  // namespace

bool IsNumericIndex(const std::string& list_name) {
  static const char* const kLists[] = {"Thread/all",          "Thread/created",         "Thread/private",
                                       "Thread/messages/all", "Thread/messages/unread", "Thread/unread",
                                       "Thread/channel/all",  "Thread/shared",          "Signal/all",
                                       "Signal/unread",       "Thread/chat/all"};
  for (const char* list : kLists) {
    if (list_name == list) return true;
  }
  // These two match by prefix, so that names with an id after them count as well.
  return list_name.rfind("Thread/workgroup", 0) == 0 || list_name.rfind("Message/reply-chain", 0) == 0;
}

void WriteIndexEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name, const std::string& id,
                     const std::string& sort_key, bool remove) {
  WriteEntry(batch, changes, list_name, id, sort_key, remove);
}

void WriteIndexEntryUint64(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name,
                           const std::string& id, uint64_t value, bool remove, bool descending) {
  char sort_key[8];
  // Descending 5 becomes 0xFFFFFFFFFFFFFFFA, so larger values sort first. A removal must therefore
  // repeat `descending` as well as the value.
  EncodeUint64KeyTo(value, descending, sort_key);
  // The length is passed explicitly because the encoded number may contain zero bytes.
  WriteEntry(batch, changes, list_name, id, leveldb::Slice(sort_key, sizeof(sort_key)), remove);
}

void WriteIndexEntryDouble(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name,
                           const std::string& id, double value, bool remove) {
  char sort_key[8];
  EncodeDescendingDoubleTo(value, sort_key);
  WriteEntry(batch, changes, list_name, id, leveldb::Slice(sort_key, sizeof(sort_key)), remove);
}

bool Index::HasEntries(const std::string& list_name) const {
  bool found = false;
  ScanPrefix(db_, IndexListPrefix(list_name), [&](const leveldb::Slice&, const leveldb::Slice&) {
    found = true;
    // One key settles the answer, so the scan stops there.
    return false;
  });
  return found;
}

void Index::ListIds(const std::string& list_name, std::vector<std::string>* ids) const {
  ScanPrefix(db_, IndexListPrefix(list_name), [&](const leveldb::Slice&, const leveldb::Slice& value) {
    ids->push_back(value.ToString());
    return true;
  });
}

void Index::ForEachIdBackward(const std::string& list_name,
                              const std::function<bool(const leveldb::Slice& id)>& visit) const {
  ScanListBackward(db_, list_name, [&](const leveldb::Slice&, const leveldb::Slice& value) { return visit(value); });
}

void Index::ForEachEntryBackward(
    const std::string& list_name,
    const std::function<bool(const leveldb::Slice& id, const leveldb::Slice& sort_key)>& visit) const {
  const size_t prefix_size = IndexListPrefix(list_name).size();
  ScanListBackward(db_, list_name, [&](const leveldb::Slice& key, const leveldb::Slice& value) {
    const size_t rest = key.size() - prefix_size;
    // Compares lengths before subtracting, since `rest` is unsigned and would wrap round. For
    // "index/L/k#x#d" with value "d", `rest` is 5 and the sort key is the first 5 - 1 - 1 = 3
    // bytes, "k#x".
    if (value.size() + 1 > rest) {
      LOG(ERROR) << "Index entry " << key.ToString() << " does not end in its id " << value.ToString();
      return true;
    }
    return visit(value, leveldb::Slice(key.data() + prefix_size, rest - value.size() - 1));
  });
}

void Index::ListEntries(const std::string& list_name, std::vector<std::pair<std::string, std::string>>* entries) const {
  const std::string prefix = IndexListPrefix(list_name);
  ScanPrefix(db_, prefix, [&](const leveldb::Slice& key, const leveldb::Slice& value) {
    const size_t rest = key.size() - prefix.size();
    // The key ends in "#" + the id that is its value; a stored pair that does
    // not fit that shape has no sort key to give.
    if (value.size() + 1 > rest) {
      LOG(ERROR) << "Index entry " << key.ToString() << " does not end in its id " << value.ToString();
      return true;
    }
    entries->emplace_back(value.ToString(), std::string(key.data() + prefix.size(), rest - value.size() - 1));
    return true;
  });
}

void Index::MoveEntries(leveldb::WriteBatch* batch, const std::string& old_parent_id, const std::string& new_parent_id,
                        const std::vector<const char*>& list_names, Changes* changes) const {
  for (const char* list_word : list_names) {
    const std::string old_prefix = IndexListPrefix(list_word + ("/" + old_parent_id));
    const std::string new_prefix = IndexListPrefix(list_word + ("/" + new_parent_id));
    ScanPrefix(db_, old_prefix, [&](const leveldb::Slice& key, const leveldb::Slice& value) {
      // The Delete goes in before the Put: later records in a batch win, so an entry whose old and
      // new keys are equal survives.
      batch->Delete(key);
      batch->Put(new_prefix + std::string(key.data() + old_prefix.size(), key.size() - old_prefix.size()), value);
      return true;
    });
    // Outside the scan, so the rename is recorded even when the list had no stored entries.
    if (changes) {
      changes->AddIndexTempId(std::string(list_word) + "/" + old_parent_id,
                              std::string(list_word) + "/" + new_parent_id);
    }
  }
}

// No "/" is added to `prefix`: "Thread/" spares the list "ThreadMember/x", while "Thread" would
// take it too.
void Index::DeletePrefix(leveldb::WriteBatch* batch, const std::string& prefix) const {
  ScanPrefix(db_, kIndexPrefix + prefix, [&](const leveldb::Slice& key, const leveldb::Slice&) {
    batch->Delete(key);
    return true;
  });
}

void Index::DeleteAll(leveldb::WriteBatch* batch) const { DeletePrefix(batch, ""); }

}  // namespace syncer
