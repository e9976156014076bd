#include "syncer/core/store/changes.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <sstream>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/sets.h"

namespace syncer {

namespace {

constexpr size_t kFolderIdLength = 11;
constexpr size_t kFolderIdStride = 12;
// How many reports the log takes before its repeats are first dropped: a
// pass of a hundred objects makes about five hundred.
constexpr size_t kUncompactedReports = 1024;
// Room made at the first entry: in the log, for about half a pass's reports;
// for the ids and the lists, for a few dozen. A record's first growth then
// comes after a pass's worth of most of them.
constexpr size_t kFirstReports = 256;
constexpr size_t kFirstEntries = 32;
// Bytes of a list name or id, as room is made for them.
constexpr size_t kTextRoom = 24;
// Slots of a hash table at its first entry; a table is kept at most half
// full.
constexpr size_t kFirstSlots = 2 * kFirstEntries;
// A slot's high 32 bits are the high 32 bits of its entry's hash, a tag that
// spares most string compares; its low 32 bits are the entry's number plus
// one, so that 0 is an empty slot.
constexpr uint64_t kTagBits = 0xffffffff00000000u;

// A hash of a short text, eight bytes at a time: list names and ids are a
// dozen to a few dozen bytes, and many differ only in their last ones.
uint64_t HashText(std::string_view text) {
  constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15u;
  uint64_t hash = text.size() * kMultiplier;
  auto mix = [&hash](uint64_t word) {
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 32;
  };
  const char* at = text.data();
  size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    mix(word);
  }
  if (left > 0) {
    uint64_t word = 0;
    if (text.size() >= 8) {
      // The last eight bytes, overlapping some already mixed.
      std::memcpy(&word, text.data() + text.size() - 8, 8);
    } else {
      for (size_t i = 0; i < left; ++i) word |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    }
    mix(word);
  }
  // Every bit of the words reaches the low bits, which pick the slot.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdu;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53u;
  return hash ^ (hash >> 33);
}

// The number of the entry of `slots` (a power of two in size, never full)
// whose text is `text`, or kAbsent. `key_of(n)` is entry n's text.
constexpr uint32_t kAbsent = UINT32_MAX;
template <typename KeyOf>
uint32_t Find(const std::vector<uint64_t>& slots, uint64_t hash, std::string_view text, const KeyOf& key_of) {
  if (slots.empty()) return kAbsent;
  const size_t mask = slots.size() - 1;
  const uint64_t tag = hash & kTagBits;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots[at];
    if (slot == 0) return kAbsent;
    const uint32_t number = static_cast<uint32_t>(slot) - 1;
    if ((slot & kTagBits) == tag && key_of(number) == text) return number;
  }
}

// Files entry `number` with `hash` in a slot of its own, doubling the
// table first when that would leave it more than half full.
template <typename HashOf>
void AddSlot(std::vector<uint64_t>* slots, uint32_t number, uint64_t hash, const HashOf& hash_of) {
  const size_t entries = static_cast<size_t>(number) + 1;
  if (slots->empty() || 2 * entries > slots->size()) {
    std::vector<uint64_t> grown(std::max(kFirstSlots, 2 * slots->size()), 0);
    const size_t mask = grown.size() - 1;
    for (uint32_t n = 0; n < number; ++n) {
      const uint64_t old_hash = hash_of(n);
      size_t at = old_hash & mask;
      while (grown[at] != 0) at = (at + 1) & mask;
      grown[at] = (old_hash & kTagBits) | (static_cast<uint64_t>(n) + 1);
    }
    slots->swap(grown);
  }
  const size_t mask = slots->size() - 1;
  size_t at = hash & mask;
  while ((*slots)[at] != 0) at = (at + 1) & mask;
  (*slots)[at] = (hash & kTagBits) | entries;
}

// Whether the `size` bytes at `a` come before the `size` bytes at `b`, in an
// order that is not the text order but is cheaper to test: eight bytes at a
// time as numbers, the last eight overlapping the ones before.
bool BytesBefore(const char* a, const char* b, size_t size) {
  if (size < 8) return std::memcmp(a, b, size) < 0;
  uint64_t x;
  uint64_t y;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) return x < y;
  }
  std::memcpy(&x, a + size - 8, 8);
  std::memcpy(&y, b + size - 8, 8);
  return x < y;
}

const std::set<std::string>& EmptyIdSet() {
  static const std::set<std::string>* const empty = new std::set<std::string>;
  return *empty;
}

std::string EnumName(const google::protobuf::EnumDescriptor* descriptor, int number) {
  const google::protobuf::EnumValueDescriptor* value = descriptor->FindValueByNumber(number);
  return value ? value->name() : std::string();
}

// "<count> <name>" per entry, joined by ", "; a number without a name is
// written as UNKNOWN.
std::string CountsText(const std::map<int32_t, int32_t>& counts, const google::protobuf::EnumDescriptor* names,
                       int32_t* total) {
  std::ostringstream text;
  bool first = true;
  for (const auto& [number, count] : counts) {
    if (!first) text << ", ";
    first = false;
    const std::string name = EnumName(names, number);
    text << count << " " << (name.empty() ? "UNKNOWN" : name);
    if (total) *total += count;
  }
  return text.str();
}

// Blocks of up to 64 KiB, eight times the arena's default limit: a payload's
// copies, megabytes of them, take an eighth of the blocks.
google::protobuf::ArenaOptions CopyArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.max_block_size = 64 << 10;
  return options;
}

}  // namespace

void ParseMessagingList(const std::string& text, std::map<std::string, int64_t>* out) {
  size_t position = 0;
  for (;;) {
    const size_t comma = text.find(',', position);
    const size_t end = comma == std::string::npos ? text.size() : comma;
    const auto dash = std::find(text.begin() + position, text.begin() + end, '-');
    if (dash == text.begin() + end) {
      (*out)[text.substr(position, end - position)] = 0;
    } else {
      const size_t dash_at = dash - text.begin();
      const std::string number = text.substr(dash_at + 1, end - dash_at - 1);
      (*out)[text.substr(position, dash_at - position)] = std::strtoll(number.c_str(), nullptr, 10);
    }
    if (comma == std::string::npos) return;
    position = comma + 1;
  }
}

std::vector<std::string> FolderUnionIds(const std::string& folder_union) {
  std::vector<std::string> ids;
  for (size_t offset = 0; offset + kFolderIdLength <= folder_union.size(); offset += kFolderIdStride) {
    ids.push_back(folder_union.substr(offset, kFolderIdLength));
  }
  return ids;
}

const std::set<proto::id::Type>& Changes::PRIMED_TYPES_ = INITIAL_PAYLOAD_TYPES_;

Changes::Changes(Source source) : source_(source), start_usec_(timestamp()) {}

Changes::~Changes() = default;

Payload* Changes::MutableData() {
  if (!data_) data_ = google::protobuf::Arena::CreateMessage<Payload>(&arena_.emplace(CopyArenaOptions()));
  return data_;
}

void Changes::CopyFrom(const Changes& other) {
  if (&other == this) return;
  ids_ = other.ids_;
  id_slots_ = other.id_slots_;
  lists_ = other.lists_;
  list_names_ = other.list_names_;
  list_slots_ = other.list_slots_;
  reports_ = other.reports_;
  report_ids_ = other.report_ids_;
  compacted_reports_ = other.compacted_reports_;
  id_sets_.clear();
  cell_rows_ = other.cell_rows_;
  cell_row_count_ = other.cell_row_count_;
  temp_ids_ = other.temp_ids_;
  index_temp_ids_ = other.index_temp_ids_;
  type_counts_ = other.type_counts_;
  pending_parcel_counts_ = other.pending_parcel_counts_;
  presence_user_ids_ = other.presence_user_ids_;
  presence_thread_ids_ = other.presence_thread_ids_;
  presence_folder_ids_ = other.presence_folder_ids_;
  presence_messaging_ids_ = other.presence_messaging_ids_;
  unread_count_changed_ = other.unread_count_changed_;
  leveldb_write_error_ = other.leveldb_write_error_;
  if (other.data_) {
    MutableData()->CopyFrom(*other.data_);
  } else if (data_) {
    data_->Clear();
  }
}

void Changes::AddObject(const Type& type, const google::protobuf::Message& object, bool report_lists) {
  const std::string id = type.id(object);
  const proto::id::Type id_type = ID::Type(id);
  if (id_type == proto::id::CELL_SECTION) {
    LOG(WARN) << "AddObject should not be called on cell: " << id;
    return;
  }
  const uint64_t hash = HashText(id);
  const auto id_of = [this](uint32_t n) -> std::string_view { return ids_[n]; };
  if (Find(id_slots_, hash, id, id_of) != kAbsent) return;
  // Every recorded object has a root id, and the record only ever asks
  // whether it holds any (see empty()): the ids answer that.
  if (ids_.empty()) ids_.reserve(kFirstEntries);
  ids_.push_back(id);
  AddSlot(&id_slots_, static_cast<uint32_t>(ids_.size() - 1), hash, [this](uint32_t n) { return HashText(ids_[n]); });
  ++type_counts_[id_type];
  if (report_lists) type.ListNames(object, this);
  if (!ShouldCopy(type, id_type, object)) return;

  Payload* data = MutableData();
  google::protobuf::Message* copy = AddObjectToPayload(data, id);
  if (!copy) return;
  // The id names the list; a message of another class cannot go into it.
  if (copy->GetDescriptor() != object.GetDescriptor()) {
    LOG(ERROR) << "Not copying " << id << ": a " << object.GetDescriptor()->full_name() << " under an id of type "
               << id_type;
    RemoveLastObjectFromPayload(data, copy);
    return;
  }
  // The copy is new and empty; MergeFrom spares CopyFrom's test of whether
  // one message holds the other, a walk of the whole object.
  copy->MergeFrom(object);
}

bool Changes::ShouldCopy(const Type& type, proto::id::Type id_type, const google::protobuf::Message& object) const {
  if (cache_policy_ == CACHE_NONE) return false;
  if (cache_policy_ == CACHE_ALL) return true;
  if (cache_policy_ == CACHE_ALL_BUT_CLEAN_SECTIONS && id_type != proto::id::SECTION) return true;
  return PRIMED_TYPES_.count(id_type) > 0 || type.is_dirty(object);
}

uint32_t Changes::FindOrAddList(const std::string& name, bool* added) {
  *added = false;
  const uint64_t hash = HashText(name);
  const uint32_t found = Find(list_slots_, hash, name, [this](uint32_t n) { return ListName(n); });
  if (found != kAbsent) return found;
  ListChange change;
  change.name_begin = list_names_.size();
  change.name_size = static_cast<uint32_t>(name.size());
  change.hash = hash;
  if (lists_.empty()) {
    lists_.reserve(kFirstEntries);
    list_names_.reserve(kFirstEntries * kTextRoom);
  }
  list_names_.append(name);
  lists_.push_back(change);
  const uint32_t number = static_cast<uint32_t>(lists_.size() - 1);
  AddSlot(&list_slots_, number, hash, [this](uint32_t n) { return lists_[n].hash; });
  *added = true;
  return number;
}

uint32_t Changes::FindList(const std::string& name) const {
  const uint32_t found = Find(list_slots_, HashText(name), name, [this](uint32_t n) { return ListName(n); });
  return found == kAbsent ? kNone : found;
}

void Changes::AddIndexId(const std::string& index_id, const std::string& id, bool in_place) {
  bool added = false;
  const uint32_t list = FindOrAddList(index_id, &added);
  ListChange& change = lists_[list];
  if (cache_policy_ == CACHE_NONE) {
    if (added || !in_place) change.reload = !in_place || change.reload;
    return;
  }
  // Mapped once only: server ids come from the server, and a reply that maps
  // temporary ids onto each other must not send this round in circles.
  const std::string* recorded = &id;
  if (ID::IsTempId(id)) {
    auto mapped = temp_ids_.find(id);
    if (mapped != temp_ids_.end()) recorded = &mapped->second;
  }
  // The first id of a list sets its flag, also over a reload asked for
  // without ids; later ones can only raise it.
  if (!change.has_ids) {
    change.reload = !in_place;
  } else if (!in_place) {
    change.reload = true;
  }
  if (change.has_ids && ReportId(reports_[change.last_report]) == *recorded) return;
  change.has_ids = true;
  change.last_report = static_cast<uint32_t>(reports_.size());
  if (reports_.empty()) {
    reports_.reserve(kFirstReports);
    report_ids_.reserve(kFirstReports * kTextRoom);
  }
  reports_.push_back(Report{list, static_cast<uint32_t>(recorded->size()), report_ids_.size()});
  report_ids_.append(*recorded);
  if (reports_.size() >= 2 * compacted_reports_ + kUncompactedReports) CompactReports();
}

void Changes::CompactReports() {
  // Equal reports need only come together, in whatever order: by list, id
  // length and bytes.
  const char* const ids = report_ids_.data();
  const auto by_list_and_id = [ids](const Report& a, const Report& b) {
    if (a.list != b.list) return a.list < b.list;
    if (a.id_size != b.id_size) return a.id_size < b.id_size;
    return BytesBefore(ids + a.id_begin, ids + b.id_begin, a.id_size);
  };
  // The log up to compacted_reports_ is in order from the last time.
  const auto middle = reports_.begin() + static_cast<std::ptrdiff_t>(compacted_reports_);
  std::sort(middle, reports_.end(), by_list_and_id);
  std::inplace_merge(reports_.begin(), middle, reports_.end(), by_list_and_id);
  reports_.erase(
      std::unique(reports_.begin(), reports_.end(),
                  [this](const Report& a, const Report& b) { return a.list == b.list && ReportId(a) == ReportId(b); }),
      reports_.end());
  std::string kept;
  kept.reserve(report_ids_.size());
  for (size_t i = 0; i < reports_.size(); ++i) {
    Report& report = reports_[i];
    const size_t begin = kept.size();
    kept.append(ReportId(report));
    report.id_begin = begin;
    lists_[report.list].last_report = static_cast<uint32_t>(i);
  }
  report_ids_.swap(kept);
  compacted_reports_ = reports_.size();
}

void Changes::MarkIndexForReload(const std::string& index_id) {
  bool added = false;
  lists_[FindOrAddList(index_id, &added)].reload = true;
}

const std::set<std::string>& Changes::IndexIds(const std::string& index_id) const {
  const uint32_t list = FindList(index_id);
  if (list == kNone) return EmptyIdSet();
  std::vector<std::string_view> ids;
  for (const Report& report : reports_) {
    if (report.list == list) ids.push_back(ReportId(report));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Ids are only ever added: a set of the same size holds the same ids.
  std::set<std::string>& id_set = id_sets_[list];
  if (id_set.size() != ids.size()) {
    id_set.clear();
    for (const std::string_view id : ids) id_set.emplace_hint(id_set.end(), id);
  }
  return id_set;
}

void Changes::AddTempId(const std::string& temp_id, const std::string& id) { temp_ids_[temp_id] = id; }

void Changes::AddIndexTempId(const std::string& temp_id, const std::string& id) { index_temp_ids_[temp_id] = id; }

void Changes::AddCellRow(const std::string& document_id, const std::string& container_id, const std::string& row_id) {
  cell_rows_[{document_id, container_id}].insert(row_id);
  ++cell_row_count_;
}

void Changes::AddParcel(const Parcel& parcel) { *MutableData()->add_parcels() = parcel; }

void Changes::CountParcelType(Parcel_Type type) { ++pending_parcel_counts_[type]; }

void Changes::AddSession(const Session& session) {
  if (session.has_user_id()) presence_user_ids_.insert(session.user_id());
  if (session.has_thread_id()) presence_thread_ids_.insert(session.thread_id());
  if (!session.messaging().empty()) {
    std::map<std::string, int64_t> messaging;
    ParseMessagingList(session.messaging(), &messaging);
    for (const auto& [id, number] : messaging) presence_messaging_ids_.insert(id);
  }
  if (session.has_folder_union()) {
    for (std::string& id : FolderUnionIds(session.folder_union())) presence_folder_ids_.insert(std::move(id));
  }
}

void Changes::AddUserPresence(const UserPresence& presence) { presence_user_ids_.insert(presence.user_id()); }

void Changes::SetRolloutState(const proto::rollouts::RolloutState& state) {
  MutableData()->mutable_rollout_state()->CopyFrom(state);
}

bool Changes::empty(bool ignore_presence) const {
  // Every recorded object has a root id: an object recorded is a root
  // recorded.
  if (!ids_.empty() || !lists_.empty() || unread_count_changed_ || (data_ && data_->parcels_size() > 0) ||
      !pending_parcel_counts_.empty() || !cell_rows_.empty() || leveldb_write_error_) {
    return false;
  }
  if (ignore_presence) return true;
  return presence_user_ids_.empty() && presence_thread_ids_.empty() && presence_folder_ids_.empty() &&
         presence_messaging_ids_.empty();
}

void Changes::Log(Source_Type source) const {
  const int parcel_count = data_ ? data_->parcels_size() : 0;
  if (type_counts_.empty() && parcel_count == 0 && pending_parcel_counts_.empty() && cell_rows_.empty()) return;
  std::vector<std::string> parts;
  int32_t total = 0;
  if (!type_counts_.empty()) parts.push_back(CountsText(type_counts_, proto::id::Type_descriptor(), &total));
  if (cell_row_count_ != 0) {
    parts.push_back(std::to_string(cell_row_count_) + " CELL ROW");
    total += cell_row_count_;
  }
  if (parcel_count > 0) {
    std::map<int32_t, int32_t> by_type;
    for (const Parcel& parcel : data_->parcels()) ++by_type[parcel.type()];
    parts.push_back(std::to_string(parcel_count) + " PARCEL (" +
                    CountsText(by_type, Parcel_Type_descriptor(), nullptr) + ")");
    total += parcel_count;
  }
  if (!pending_parcel_counts_.empty()) {
    int32_t pending = 0;
    const std::string counts = CountsText(pending_parcel_counts_, Parcel_Type_descriptor(), &pending);
    parts.push_back(std::to_string(pending) + " PENDING_PARCEL (" + counts + ")");
    total += pending;
  }
  std::ostringstream line;
  line << EnumName(Source_Type_descriptor(), source) << ": ";
  for (size_t i = 0; i < parts.size(); ++i) line << (i ? ", " : "") << parts[i];
  line << ": " << total << " total in " << (timestamp() - start_usec_) / 1000.0 << "ms";
  LOG(DATA) << line.str();
}

void Changes::Serialize(ChangesData* changes_data, bool for_js) const {
  CHECK(changes_data);
  const auto by_text = [](const std::string* a, const std::string* b) { return *a < *b; };
  std::vector<const std::string*> ids;
  ids.reserve(ids_.size());
  for (const std::string& id : ids_) ids.push_back(&id);
  std::sort(ids.begin(), ids.end(), by_text);
  for (const std::string* id : ids) changes_data->add_ids(*id);

  std::vector<uint32_t> lists(lists_.size());
  std::iota(lists.begin(), lists.end(), 0);
  std::sort(lists.begin(), lists.end(), [this](uint32_t a, uint32_t b) { return ListName(a) < ListName(b); });
  // The log's ids grouped by list: list n's are grouped[begin[n], begin[n + 1]).
  std::vector<size_t> begin;
  std::vector<std::string_view> grouped;
  if (!for_js) {
    begin.assign(lists_.size() + 1, 0);
    for (const Report& report : reports_) ++begin[report.list + 1];
    std::partial_sum(begin.begin(), begin.end(), begin.begin());
    std::vector<size_t> next(begin.begin(), begin.end() - 1);
    grouped.resize(reports_.size());
    for (const Report& report : reports_) grouped[next[report.list]++] = ReportId(report);
  }
  for (const uint32_t list : lists) {
    ChangesData_Index* index = changes_data->add_indexes();
    index->set_index_id(std::string(ListName(list)));
    index->set_in_place(!lists_[list].reload);
    if (for_js) continue;
    const auto first = grouped.begin() + static_cast<std::ptrdiff_t>(begin[list]);
    const auto last = grouped.begin() + static_cast<std::ptrdiff_t>(begin[list + 1]);
    std::sort(first, last);
    for (auto id = first; id != last; ++id) {
      if (id == first || *id != *(id - 1)) index->add_ids(id->data(), id->size());
    }
  }
  for (const auto& [temp_id, id] : temp_ids_) {
    ChangesData_TempId* pair = changes_data->add_temp_ids();
    pair->set_temp_id(temp_id);
    pair->set_real_id(id);
  }
  for (const auto& [temp_id, id] : index_temp_ids_) {
    ChangesData_TempId* pair = changes_data->add_index_temp_ids();
    pair->set_temp_id(temp_id);
    pair->set_real_id(id);
  }
  for (const std::string& id : presence_user_ids_) changes_data->add_presence_ids(id);
  for (const std::string& id : presence_thread_ids_) changes_data->add_presence_ids(id);
  for (const std::string& id : presence_folder_ids_) changes_data->add_presence_ids(id);
  for (const std::string& id : presence_messaging_ids_) {
    if (!presence_thread_ids_.count(id)) changes_data->add_presence_ids(id);
  }
  for (const auto& [key, rows] : cell_rows_) {
    ChangesData_CellSections* cells = changes_data->add_cell_sections();
    cells->set_document_id(key.first);
    cells->set_container_id(key.second);
    for (const std::string& row : rows) cells->add_changed_rows()->set_row_id(row);
  }
  if (data_ && changes_data->GetArena() == data_->GetArena()) {
    // Both live and go with the arena: the message only refers to the copies.
    changes_data->unsafe_arena_set_allocated_data(data_);
  } else if (data_) {
    changes_data->mutable_data()->CopyFrom(*data_);
  } else {
    changes_data->mutable_data()->Clear();
  }
  if (unread_count_changed_) changes_data->set_unread_count_changed(true);
  if (leveldb_write_error_) changes_data->set_leveldb_write_error(true);
}

}  // namespace syncer
