// syncer::Changes: what one operation did to the local replica.
//
// One record is made on the stack for each handler call, network update, loop
// pass and maintenance step. The store, the index writers, the in-memory lists,
// the presence state and the object types add to it while they work: written
// objects, changed lists (and whether in place), temporary ids replaced by
// server ids, changed spreadsheet rows, parcels, presence facts, whether an
// unread count may have changed and whether a database write failed. Its owner
// then logs it, tests it and turns it into the syncer::ChangesData the page
// reads. A cache policy decides which written objects are copied along.
//
// A plain value with no lock: it belongs to the thread that runs the
// operation. Every adder is idempotent on ids, so a fact may be reported many
// times. Nothing is ever removed from it.
#ifndef SYNCER_CORE_CHANGES_H_
#define SYNCER_CORE_CHANGES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include "id.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"

namespace syncer {

class Type;

// Parses a messaging list: items separated by ','; an item is an id,
// optionally followed by '-' and a signed decimal number (0 when absent or
// without digits). Each id's entry in `out` is set, overwriting what was there.
void ParseMessagingList(const std::string& text, std::map<std::string, int64_t>* out);

// The 11-character ids packed in a session's folder_union, at offsets 0, 12,
// 24, ... while a whole id fits.
std::vector<std::string> FolderUnionIds(const std::string& folder_union);

class Changes {
 public:
  enum Source { NETWORK = 1, LOCAL = 2 };

  enum CachePolicy {
    // Copy an object only when its type is primed or it is dirty.
    CACHE_DIRTY_ONLY = 0,
    // Copy every object except a clean section of an unprimed type.
    CACHE_ALL_BUT_CLEAN_SECTIONS = 1,
    CACHE_ALL = 2,
    // Copy no object and keep no ids per list, only which lists changed:
    // for a maintenance pass over whole types (a forced resync, an index
    // rebuild), whose record the page never reads and which would otherwise
    // hold a copy of the store.
    CACHE_NONE = 3,
  };

  // The types whose written objects are always copied.
  static const std::set<proto::id::Type>& PRIMED_TYPES_;

  explicit Changes(Source source);
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;
  ~Changes();

  // Replaces what this record holds with what `other` holds, so that a
  // record kept by a worker can be handed to a caller's own. The source, the
  // start time and the cache policy stay this record's.
  void CopyFrom(const Changes& other);

  // Records one written object: its id, root id and type, its lists when
  // `report_lists`, and a copy as the cache policy says. A repeated id adds
  // nothing; cell sections are refused (they are reported as rows).
  void AddObject(const Type& type, const google::protobuf::Message& object, bool report_lists);
  // The object changed within the list; `in_place` when its position did not.
  // One report that is not in place marks the list for reload for good.
  void AddIndexId(const std::string& index_id, const std::string& id, bool in_place);
  void MarkIndexForReload(const std::string& index_id);
  // The ids reported for the list; empty when none were.
  const std::set<std::string>& IndexIds(const std::string& index_id) const;
  void AddTempId(const std::string& temp_id, const std::string& id);
  void AddIndexTempId(const std::string& temp_id, const std::string& id);
  void AddCellRow(const std::string& document_id, const std::string& container_id, const std::string& row_id);
  void AddParcel(const Parcel& parcel);
  void CountParcelType(Parcel_Type type);
  void AddSession(const Session& session);
  void AddUserPresence(const UserPresence& presence);
  void SetRolloutState(const proto::rollouts::RolloutState& state);

  void set_unread_count_changed() { unread_count_changed_ = true; }
  bool unread_count_changed() const { return unread_count_changed_; }
  void set_leveldb_write_error() { leveldb_write_error_ = true; }
  bool leveldb_write_error() const { return leveldb_write_error_; }
  Source source() const { return source_; }
  const std::map<std::string, std::string>& temp_ids() const { return temp_ids_; }
  void set_cache_policy(CachePolicy policy) { cache_policy_ = policy; }

  // Nothing the page needs to hear of; `ignore_presence` leaves the presence
  // facts out of the test.
  bool empty(bool ignore_presence) const;
  bool empty_ignoring_presence() const { return empty(true); }

  // One DATA line: "LISTEN: 3 THREAD, 1 MESSAGE, 2 CELL ROW: 6 total in
  // 12.5ms". Nothing when no object, row or parcel was recorded.
  void Log(Source_Type source) const;

  // Fills `changes_data`, which must not be null. `for_js` leaves out the ids
  // of each list.
  void Serialize(ChangesData* changes_data, bool for_js) const;
  void SerializeForJs(ChangesData* changes_data) const { Serialize(changes_data, true); }

 private:
  bool ShouldCopy(const Type& type, proto::id::Type id_type, const google::protobuf::Message& object) const;

  const Source source_;
  const int64_t start_usec_;
  std::set<std::string> ids_;
  // What was reported of one list: whether it must be reloaded (some
  // report was not in place) and the ids reported for it. A pass reports a
  // dozen lists for every object it writes, nearly always with an id the
  // list has not seen yet, so a report appends to `ids`; the ids are put in
  // order and their repeats dropped whenever they are read, and whenever the
  // list has doubled since that was last done, so repeats never pile up.
  struct ListChange {
    // In order and without repeats.
    const std::vector<std::string>& SortedIds() const;

    bool reload = false;
    // ids[0, sorted) is in order and without repeats; the rest in report
    // order.
    mutable std::vector<std::string> ids;
    mutable size_t sorted = 0;
    // IndexIds' answer, built from `ids` when asked.
    mutable std::set<std::string> id_set;
  };
  // Every changed list, by name: the index writers report several lists for
  // every object a pass writes, so a report is one lookup; the lists are put
  // in name order when the record is serialised.
  std::unordered_map<std::string, ListChange> lists_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> cell_rows_;
  int32_t cell_row_count_ = 0;
  std::map<std::string, std::string> temp_ids_;
  std::map<std::string, std::string> index_temp_ids_;
  std::map<int32_t, int32_t> type_counts_;
  std::set<std::string> root_ids_;
  // The root recorded last, or end().
  std::set<std::string>::const_iterator last_root_ = root_ids_.end();
  std::map<int32_t, int32_t> pending_parcel_counts_;
  std::set<std::string> presence_user_ids_;
  std::set<std::string> presence_thread_ids_;
  std::set<std::string> presence_folder_ids_;
  std::set<std::string> presence_messaging_ids_;
  bool unread_count_changed_ = false;
  bool leveldb_write_error_ = false;
  // The copies live on the record's own arena: a pass copies every object it
  // writes for the page, and the copies go with the record at once.
  google::protobuf::Arena arena_;
  Payload* const data_;
  CachePolicy cache_policy_ = CACHE_DIRTY_ONLY;
};

}  // namespace syncer

#endif  // SYNCER_CORE_CHANGES_H_
