#include "syncer/core/store/changes.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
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
// How many ids a list takes in report order before the first sort.
constexpr size_t kUnsortedIds = 32;
// Room made for a list's ids at its first: most lists of a pass get a few.
constexpr size_t kFirstIds = 4;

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

Changes::Changes(Source source)
    : source_(source),
      start_usec_(timestamp()),
      arena_(CopyArenaOptions()),
      data_(google::protobuf::Arena::CreateMessage<Payload>(&arena_)) {}

Changes::~Changes() = default;

void Changes::CopyFrom(const Changes& other) {
  if (&other == this) return;
  ids_ = other.ids_;
  lists_ = other.lists_;
  cell_rows_ = other.cell_rows_;
  cell_row_count_ = other.cell_row_count_;
  temp_ids_ = other.temp_ids_;
  index_temp_ids_ = other.index_temp_ids_;
  type_counts_ = other.type_counts_;
  root_ids_ = other.root_ids_;
  last_root_ = root_ids_.end();
  pending_parcel_counts_ = other.pending_parcel_counts_;
  presence_user_ids_ = other.presence_user_ids_;
  presence_thread_ids_ = other.presence_thread_ids_;
  presence_folder_ids_ = other.presence_folder_ids_;
  presence_messaging_ids_ = other.presence_messaging_ids_;
  unread_count_changed_ = other.unread_count_changed_;
  leveldb_write_error_ = other.leveldb_write_error_;
  data_->CopyFrom(*other.data_);
}

void Changes::AddObject(const Type& type, const google::protobuf::Message& object, bool report_lists) {
  const std::string id = type.id(object);
  const proto::id::Type id_type = ID::Type(id);
  if (id_type == proto::id::CELL_SECTION) {
    LOG(WARN) << "AddObject should not be called on cell: " << id;
    return;
  }
  if (!ids_.insert(id).second) return;
  // A pass writes a root's objects one after another.
  std::string root_id = type.root_id(object);
  if (last_root_ == root_ids_.end() || *last_root_ != root_id) last_root_ = root_ids_.insert(std::move(root_id)).first;
  ++type_counts_[id_type];
  if (report_lists) type.ListNames(object, this);
  if (!ShouldCopy(type, id_type, object)) return;

  google::protobuf::Message* copy = AddObjectToPayload(data_, id);
  if (!copy) return;
  // The id names the list; a message of another class cannot go into it.
  if (copy->GetDescriptor() != object.GetDescriptor()) {
    LOG(ERROR) << "Not copying " << id << ": a " << object.GetDescriptor()->full_name() << " under an id of type "
               << id_type;
    RemoveLastObjectFromPayload(data_, copy);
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

void Changes::AddIndexId(const std::string& index_id, const std::string& id, bool in_place) {
  auto [list, added] = lists_.try_emplace(index_id);
  if (cache_policy_ == CACHE_NONE) {
    if (added || !in_place) list->second.reload = !in_place || list->second.reload;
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
  ListChange& change = list->second;
  if (change.ids.empty()) {
    change.reload = !in_place;
  } else if (!in_place) {
    change.reload = true;
  }
  if (!change.ids.empty() && change.ids.back() == *recorded) return;
  if (change.ids.empty()) change.ids.reserve(kFirstIds);
  change.ids.push_back(*recorded);
  if (change.ids.size() >= 2 * change.sorted + kUnsortedIds) change.SortedIds();
}

const std::vector<std::string>& Changes::ListChange::SortedIds() const {
  if (sorted == ids.size()) return ids;
  const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(sorted);
  std::sort(middle, ids.end());
  std::inplace_merge(ids.begin(), middle, ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  sorted = ids.size();
  return ids;
}

void Changes::MarkIndexForReload(const std::string& index_id) { lists_[index_id].reload = true; }

const std::set<std::string>& Changes::IndexIds(const std::string& index_id) const {
  auto list = lists_.find(index_id);
  if (list == lists_.end()) return EmptyIdSet();
  const ListChange& change = list->second;
  // Ids are only ever added: a set of the same size holds the same ids.
  const std::vector<std::string>& ids = change.SortedIds();
  if (change.id_set.size() != ids.size()) change.id_set = std::set<std::string>(ids.begin(), ids.end());
  return change.id_set;
}

void Changes::AddTempId(const std::string& temp_id, const std::string& id) { temp_ids_[temp_id] = id; }

void Changes::AddIndexTempId(const std::string& temp_id, const std::string& id) { index_temp_ids_[temp_id] = id; }

void Changes::AddCellRow(const std::string& document_id, const std::string& container_id, const std::string& row_id) {
  cell_rows_[{document_id, container_id}].insert(row_id);
  ++cell_row_count_;
}

void Changes::AddParcel(const Parcel& parcel) { *data_->add_parcels() = parcel; }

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
  data_->mutable_rollout_state()->CopyFrom(state);
}

bool Changes::empty(bool ignore_presence) const {
  if (!root_ids_.empty() || !lists_.empty() || unread_count_changed_ || data_->parcels_size() > 0 ||
      !pending_parcel_counts_.empty() || !cell_rows_.empty() || leveldb_write_error_) {
    return false;
  }
  if (ignore_presence) return true;
  return presence_user_ids_.empty() && presence_thread_ids_.empty() && presence_folder_ids_.empty() &&
         presence_messaging_ids_.empty();
}

void Changes::Log(Source_Type source) const {
  if (type_counts_.empty() && data_->parcels_size() == 0 && pending_parcel_counts_.empty() && cell_rows_.empty()) {
    return;
  }
  std::vector<std::string> parts;
  int32_t total = 0;
  if (!type_counts_.empty()) parts.push_back(CountsText(type_counts_, proto::id::Type_descriptor(), &total));
  if (cell_row_count_ != 0) {
    parts.push_back(std::to_string(cell_row_count_) + " CELL ROW");
    total += cell_row_count_;
  }
  if (data_->parcels_size() > 0) {
    std::map<int32_t, int32_t> by_type;
    for (const Parcel& parcel : data_->parcels()) ++by_type[parcel.type()];
    parts.push_back(std::to_string(data_->parcels_size()) + " PARCEL (" +
                    CountsText(by_type, Parcel_Type_descriptor(), nullptr) + ")");
    total += data_->parcels_size();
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
  for (const std::string& id : ids_) changes_data->add_ids(id);
  std::vector<const std::pair<const std::string, ListChange>*> lists;
  lists.reserve(lists_.size());
  for (const auto& list : lists_) lists.push_back(&list);
  std::sort(lists.begin(), lists.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* list : lists) {
    ChangesData_Index* index = changes_data->add_indexes();
    index->set_index_id(list->first);
    index->set_in_place(!list->second.reload);
    if (!for_js) {
      for (const std::string& id : list->second.SortedIds()) index->add_ids(id);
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
  changes_data->mutable_data()->CopyFrom(*data_);
  if (unread_count_changed_) changes_data->set_unread_count_changed(true);
  if (leveldb_write_error_) changes_data->set_leveldb_write_error(true);
}

}  // namespace syncer
