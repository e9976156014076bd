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
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

  // Records one written object: its id and type, its lists when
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
  // A commit made for this record's operation succeeded: the operation wrote
  // the database, and its owner may have to make that durable
  // (syncer::db::DB::Sync) before it answers. Like the source, it stays this
  // record's through CopyFrom.
  void set_committed() { committed_ = true; }
  bool committed() const { return committed_; }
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
  // of each list. A `changes_data` made on arena() is lent the record's
  // copies of the objects instead of copying them: a first sync hands the
  // host every object it applies, so it must not outlive the record, nor be
  // changed.
  void Serialize(ChangesData* changes_data, bool for_js) const;
  void SerializeForJs(ChangesData* changes_data) const { Serialize(changes_data, true); }
  // The arena the record keeps its copies of the objects on; null while it
  // holds none.
  google::protobuf::Arena* arena() { return arena_ ? &*arena_ : nullptr; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // One changed list. Its name is list_names_[name_begin, +name_size): the
  // names of a record share one buffer, so a list costs no allocation.
  struct ListChange {
    size_t name_begin = 0;
    uint32_t name_size = 0;
    // Some report was not in place (or a reload was asked for).
    bool reload = false;
    // An id was reported for the list; the first sets `reload`.
    bool has_ids = false;
    // The list's entry in reports_ written last (after the log is
    // compacted, its last in the log's order), or kNone: a report that
    // repeats it adds nothing.
    uint32_t last_report = kNone;
    uint64_t hash = 0;
  };
  // One id reported for list lists_[list]; the id is
  // report_ids_[id_begin, +id_size). A pass reports a dozen lists for every
  // object it writes, nearly always with an id the list has not seen yet,
  // so a report is appended to one log for the whole record, which holds no
  // string of its own and so grows by plain copies. The ids of a list are
  // put in order and their repeats dropped when they are read, and the
  // log's repeats whenever it has doubled since that was last done, so that
  // they never pile up.
  struct Report {
    uint32_t list;
    uint32_t id_size;
    size_t id_begin;
  };

  bool ShouldCopy(const Type& type, proto::id::Type id_type, const google::protobuf::Message& object) const;
  // The list's number in lists_, made (empty, in place) when absent.
  uint32_t FindOrAddList(const std::string& name, bool* added);
  // The list's number, or kNone.
  uint32_t FindList(const std::string& name) const;
  std::string_view ListName(uint32_t list) const {
    return std::string_view(list_names_.data() + lists_[list].name_begin, lists_[list].name_size);
  }
  std::string_view ReportId(const Report& report) const {
    return std::string_view(report_ids_.data() + report.id_begin, report.id_size);
  }
  // Sorts the log by list and id, drops its repeats and points every list
  // at an entry of its own.
  void CompactReports();
  // The payload of copies, made on first use: most records copy nothing.
  Payload* MutableData();

  const Source source_;
  const int64_t start_usec_;
  // Ids of the objects recorded, in the order first recorded, each once;
  // id_slots_ finds them by hash. Serialize puts them in order.
  std::vector<std::string> ids_;
  std::vector<uint64_t> id_slots_;
  // Every changed list, in the order first reported; list_slots_ finds
  // them by the hash of their names. The lists are put in name order when
  // the record is serialised.
  std::vector<ListChange> lists_;
  std::string list_names_;
  std::vector<uint64_t> list_slots_;
  std::vector<Report> reports_;
  std::string report_ids_;
  // The log's size when its repeats were last dropped.
  size_t compacted_reports_ = 0;
  // IndexIds' answers, by list number, built when asked.
  mutable std::map<uint32_t, std::set<std::string>> id_sets_;
  std::map<std::pair<std::string, std::string>, std::set<std::string>> cell_rows_;
  int32_t cell_row_count_ = 0;
  std::map<std::string, std::string> temp_ids_;
  std::map<std::string, std::string> index_temp_ids_;
  std::map<int32_t, int32_t> type_counts_;
  std::map<int32_t, int32_t> pending_parcel_counts_;
  std::set<std::string> presence_user_ids_;
  std::set<std::string> presence_thread_ids_;
  std::set<std::string> presence_folder_ids_;
  std::set<std::string> presence_messaging_ids_;
  bool unread_count_changed_ = false;
  bool leveldb_write_error_ = false;
  bool committed_ = false;
  // The copies live on the record's own arena, made with the payload: a
  // pass copies every object it writes for the page, and the copies go with
  // the record at once. Null while nothing was copied.
  std::optional<google::protobuf::Arena> arena_;
  Payload* data_ = nullptr;
  CachePolicy cache_policy_ = CACHE_DIRTY_ONLY;
};

}  // namespace syncer

#endif  // SYNCER_CORE_CHANGES_H_
