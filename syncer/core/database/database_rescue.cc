// The open of a store that may be damaged. Its files are looked at before
// LevelDB opens them, it is opened with paranoid checks, and what waits for
// upload is read with its checksums verified. A store that cannot be read
// whole is read file by file: repaired in place when all of it can be read,
// else rebuilt, its edits waiting for upload rescued into a new store and the
// damaged folder moved aside until the rebuild has finished.
//
// What it must never do: lose an edit it can read, take a store it cannot
// read for an empty one, or delete damaged files before the rebuild that
// replaces them is done.
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/chunks.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/store_files.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/section.h"

namespace syncer {

namespace {

using google::protobuf::internal::WireFormatLite;
using PbMessage = google::protobuf::Message;

// Beside the store's files: the note that a read met damage after the open,
// so that the next open reads the whole store.
constexpr char kDamageNote[] = "DAMAGED";
// Beside the account's folder: a rebuild's new store before it is moved into
// place, and the damaged folder moved aside.
constexpr char kRebuildSuffix[] = ".rebuild";
constexpr char kDamagedSuffix[] = ".damaged";
// In a rebuilt store until the rebuild has finished: the names of the folders
// damaged stores were moved to, beside the account's folder, one a line (a
// store rebuilt again before its rebuild finished passes its own on); and the
// edits rescued, one a line: "o" + an object id, or "c" + thread id + "/" +
// row id.
constexpr char kRebuildFolder[] = "rebuild_damaged_folder";
constexpr char kRebuildRescued[] = "rebuild_rescued";

void SetOpenOptions(db::Options* options, bool create_if_missing, leveldb::Env* env) {
  Database::SetStoreOptions(options, create_if_missing);
  if (env) options->set_env(env);
}

// Hands LevelDB's reports of one repair to the engine's log.
class RepairLog : public leveldb::Logger {
 public:
  explicit RepairLog(const std::string& path) : path_(path) {}

  void Logv(const char* format, va_list arguments) override {
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    std::string line(text.data(), static_cast<size_t>(length));
    while (!line.empty() && line.back() == '\n') line.pop_back();
    LOG(INFO) << "SYNCER Repair of " << path_ << ": " << line;
  }

 private:
  const std::string path_;
};

// The id in a stored object's bytes: its field 1, which every object has.
bool StoredId(const leveldb::Slice& value, std::string* id) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(value.data()),
                                            static_cast<int>(value.size()));
  const uint32_t id_tag = WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    if (tag == id_tag) return WireFormatLite::ReadString(&in, id);
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// The object stored under `key`, with its id, when its bytes parse as an
// object whose key that is.
struct StoredCopy {
  std::string id;
  std::unique_ptr<PbMessage> object;
};

bool ReadStoredCopy(const leveldb::Slice& key, const leveldb::Slice& value, StoredCopy* copy) {
  if (!StoredId(value, &copy->id) || ID::IsNavigationId(copy->id)) return false;
  const proto::id::Type type = ID::Type(copy->id);
  if (type == proto::id::CELL_SECTION || !proto::id::Type_IsValid(type) || ObjectKey(copy->id) != key) return false;
  copy->object = Type::Of(type).New();
  return copy->object && copy->object->ParsePartialFromArray(value.data(), static_cast<int>(value.size()));
}

bool CarriesEdits(const StoredCopy& copy) {
  const Type& type = Type::Of(ID::Type(copy.id));
  return type.is_dirty(*copy.object) || type.is_pending(*copy.object);
}

bool CellCarriesEdits(const Section& cell) {
  static const types::CellSection* const type = new types::CellSection;
  return type->is_dirty(cell) || type->is_pending(cell);
}

// Which keys of a damaged store are followed, and which of their versions
// kept: the markers and temporary ids, and each object and row chunk that
// carries edits waiting for upload.
bool Follows(const leveldb::Slice& key) {
  for (const char* prefix : {kObjectPrefix, kChunkPrefix, kDirtyPrefix, kDirtyChunkPrefix, kTempIdPrefix}) {
    if (key.starts_with(prefix)) return true;
  }
  return key == leveldb::Slice(PreferenceKey(kRebuildFolder));
}

bool Keeps(const leveldb::Slice& key, const leveldb::Slice& value) {
  if (key.starts_with(kDirtyPrefix) || key.starts_with(kDirtyChunkPrefix) || key.starts_with(kTempIdPrefix) ||
      key == leveldb::Slice(PreferenceKey(kRebuildFolder))) {
    return true;
  }
  if (key.starts_with(kObjectPrefix)) {
    StoredCopy copy;
    return ReadStoredCopy(key, value, &copy) && CarriesEdits(copy);
  }
  CellChunk chunk;
  return key.starts_with(kChunkPrefix) && chunk.ParsePartialFromArray(value.data(), static_cast<int>(value.size())) &&
         AnyCellSection(chunk, CellCarriesEdits);
}

// Whether a damaged part may have held a key that begins with `prefix` (a
// family prefix, which ends in '/').
bool MayHoldUnder(const db::DamagedPart& part, const std::string& prefix) {
  if (!part.keys_known) return true;
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  if (!part.high_key.empty() && part.high_key < prefix) return false;
  if (!part.low_key.empty() && part.low_key >= end) return false;
  return true;
}

// "folder temp:O..." for the edit of an object.
std::string EditName(const std::string& id) {
  std::string type = proto::id::Type_Name(ID::Type(id));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return c == '_' ? ' ' : static_cast<char>(std::tolower(c)); });
  return "the edit of " + (type.empty() ? std::string("object") : type) + " " + id;
}

std::string CellsName(const leveldb::Slice& chunk_rest) {
  const size_t separator = static_cast<size_t>(FindChunkSeparatorIndex(chunk_rest));
  const std::string rest = chunk_rest.ToString();
  return "the edits of the cells of row " + rest.substr(std::min(separator + 1, rest.size())) + " of " +
         rest.substr(0, separator);
}

void AddOnce(std::vector<std::string>* list, const std::string& entry) {
  if (std::find(list->begin(), list->end(), entry) == list->end()) list->push_back(entry);
}

// The edits a log record held that could not be read or was cut short, as
// far as its bytes name them: the markers it put, and the objects under
// temporary ids, which only local edits make. A damaged record that names
// neither is named itself: what it held cannot be told. A cut one that names
// neither is not: its writes were never finished, so no call was answered
// for them, and what the server sent in them it sends again.
void AddLogLosses(const db::DamagedPart& part, std::vector<std::string>* lost) {
  bool named = false;
  for (const std::string& key : part.seen_keys) {
    const leveldb::Slice seen(key);
    if (seen.starts_with(kDirtyPrefix)) {
      AddOnce(lost, EditName(key.substr(sizeof(kDirtyPrefix) - 1)));
      named = true;
    } else if (seen.starts_with(kDirtyChunkPrefix)) {
      AddOnce(lost, CellsName(leveldb::Slice(key.data() + sizeof(kDirtyChunkPrefix) - 1,
                                             key.size() - sizeof(kDirtyChunkPrefix) + 1)));
      named = true;
    } else if (seen.starts_with(kObjectPrefix) && key.size() > kObjectIdOffset &&
               ID::IsTempId(key.substr(kObjectIdOffset))) {
      AddOnce(lost, EditName(key.substr(kObjectIdOffset)));
      named = true;
    }
  }
  if (!named && !part.cut) {
    AddOnce(lost, "the writes in " + part.file + ", which " + part.Describe().substr(part.file.size() + 1));
  }
}

// What a rebuild keeps of a damaged store, and what it knows it cannot.
struct RescuePlan {
  std::vector<std::unique_ptr<PbMessage>> objects;
  std::vector<std::unique_ptr<CellChunk>> chunks;
  std::vector<std::pair<std::string, std::string>> temp_ids;
  // The lines of the rebuild's record (kRebuildRescued).
  std::string record;
  // The damaged copies an earlier rebuild of this store left (the lines of
  // its kRebuildFolder).
  std::string earlier_copies;
  int64_t edits = 0;
  std::vector<std::string> lost;
};

void PlanRescue(const db::Salvage& salvage, RescuePlan* plan) {
  const auto& newest = salvage.newest();
  for (const auto& [key, version] : newest) {
    if (version.deleted || !version.kept) continue;
    const leveldb::Slice stored(key);
    if (stored.starts_with(kObjectPrefix)) {
      StoredCopy copy;
      if (!ReadStoredCopy(stored, version.value, &copy)) continue;
      plan->record += "o" + copy.id + "\n";
      plan->objects.push_back(std::move(copy.object));
      ++plan->edits;
    } else if (stored.starts_with(kChunkPrefix)) {
      auto chunk = std::make_unique<CellChunk>();
      if (!chunk->ParsePartialFromString(version.value) || chunk->rows_size() == 0) continue;
      for (const CellChunk_Row& row : chunk->rows()) {
        for (const CellChunk_Cell& cell : row.cells()) plan->edits += CellCarriesEdits(cell.cell_section()) ? 1 : 0;
      }
      plan->record += "c" + key.substr(sizeof(kChunkPrefix) - 1) + "\n";
      plan->chunks.push_back(std::move(chunk));
    } else if (stored.starts_with(kTempIdPrefix)) {
      plan->temp_ids.emplace_back(key.substr(sizeof(kTempIdPrefix) - 1), version.value);
    } else if (key == PreferenceKey(kRebuildFolder)) {
      plan->earlier_copies = version.value;
    }
  }
  // A marker whose object or chunk is not among the versions read: gone,
  // which a claim would find too, unless a part that could not be read may
  // have held it.
  const auto unread = [&](const std::string& key) {
    const auto found = newest.find(key);
    return (found == newest.end() || found->second.deleted) && salvage.MayHaveHeld(key);
  };
  for (auto it = newest.lower_bound(kDirtyPrefix);
       it != newest.end() && leveldb::Slice(it->first).starts_with(kDirtyPrefix); ++it) {
    if (it->second.deleted) continue;
    const std::string id = it->first.substr(sizeof(kDirtyPrefix) - 1);
    const std::string key = ObjectKey(id);
    if (!key.empty() && unread(key)) AddOnce(&plan->lost, EditName(id));
  }
  for (auto it = newest.lower_bound(kDirtyChunkPrefix);
       it != newest.end() && leveldb::Slice(it->first).starts_with(kDirtyChunkPrefix); ++it) {
    if (it->second.deleted) continue;
    const leveldb::Slice rest(it->first.data() + sizeof(kDirtyChunkPrefix) - 1,
                              it->first.size() - sizeof(kDirtyChunkPrefix) + 1);
    if (unread(kChunkPrefix + rest.ToString())) AddOnce(&plan->lost, CellsName(rest));
  }
  // Markers that could not be read name edits that cannot be known.
  for (const db::DamagedPart& part : salvage.damage()) {
    if (!part.keys_known) {
      AddLogLosses(part, &plan->lost);
    } else if (MayHoldUnder(part, kDirtyPrefix) || MayHoldUnder(part, kDirtyChunkPrefix)) {
      AddOnce(&plan->lost, "any edit whose marker was in " + part.Describe());
    }
  }
}

}  // namespace

std::string StoreRepair::Describe(const std::string& replica) const {
  if (empty()) return std::string();
  std::string text = replica + " was damaged (";
  for (size_t i = 0; i < damage.size(); ++i) text += (i > 0 ? "; " : "") + damage[i];
  text += ")";
  switch (outcome) {
    case Outcome::kNone:
      break;
    case Outcome::kRepaired:
      text += " and was repaired";
      break;
    case Outcome::kRebuilt:
      text += " and was rebuilt: " + std::to_string(rescued) + (rescued == 1 ? " edit" : " edits") +
              " waiting for upload kept, the rest to be fetched again from the server";
      break;
  }
  if (lost.empty()) {
    text += "; nothing was lost";
  } else {
    text += "; lost: ";
    for (size_t i = 0; i < lost.size(); ++i) text += (i > 0 ? ", " : "") + lost[i];
  }
  if (!moved_to.empty()) text += "; the damaged files are kept in " + moved_to + " until the rebuild has finished";
  return text;
}

leveldb::Env* Database::env() const { return env_ ? env_ : leveldb::Env::Default(); }

std::string Database::damage_seen() const {
  Lock lock(&damage_mutex_);
  return damage_seen_;
}

std::string Database::failure_seen() const {
  Lock lock(&damage_mutex_);
  return failure_seen_;
}

void Database::NoteFailure(const leveldb::Status& status) {
  {
    Lock lock(&damage_mutex_);
    if (failure_seen_.empty()) failure_seen_ = status.ToString();
    if (!status.IsCorruption() || !damage_seen_.empty()) return;
    damage_seen_ = status.ToString();
  }
  LOG(ERROR) << "SYNCER The store at " << path_ << " is damaged: " << status.ToString()
             << "; its next open reads all of it, and rescues its edits if it cannot";
  leveldb::WritableFile* opened = nullptr;
  if (!env()->NewWritableFile(path_ + "/" + kDamageNote, &opened).ok()) return;
  std::unique_ptr<leveldb::WritableFile> note(opened);
  note->Append(status.ToString() + "\n");
  note->Sync();
  note->Close();
}

leveldb::Status Database::ReadPending(bool whole) {
  if (whole) {
    db::SnapshotScan scan(db_.get(), /*fill_cache=*/false);
    for (scan.Seek(leveldb::Slice()); scan.Valid(); scan.Next()) {
    }
    return scan.status();
  }
  // The block cache is left to the reads the engine makes once it runs.
  db::SnapshotScan scan(db_.get(), /*fill_cache=*/false);
  std::string value;
  for (scan.Seek(kDirtyPrefix); scan.Valid(); scan.Next()) {
    const leveldb::Slice id(scan.key().data() + sizeof(kDirtyPrefix) - 1, scan.key().size() - sizeof(kDirtyPrefix) + 1);
    if (ID::IsNavigationId(id) || ID::Type(id) == proto::id::CELL_SECTION || !proto::id::Type_IsValid(ID::Type(id))) {
      continue;
    }
    const std::string key = ObjectKey(id);
    if (key.empty()) continue;
    const leveldb::Status read = db_->Get(scan.options(), key, &value);
    if (!read.ok() && !read.IsNotFound()) return read;
  }
  if (!scan.status().ok()) return scan.status();
  for (scan.Seek(kDirtyChunkPrefix); scan.Valid(); scan.Next()) {
    const leveldb::Slice rest(scan.key().data() + sizeof(kDirtyChunkPrefix) - 1,
                              scan.key().size() - sizeof(kDirtyChunkPrefix) + 1);
    const leveldb::Status read = db_->Get(scan.options(), kChunkPrefix + rest.ToString(), &value);
    if (!read.ok() && !read.IsNotFound()) return read;
  }
  return scan.status();
}

bool Database::OpenStore(bool create_if_missing, leveldb::Status* open_status, leveldb::Status* repair_status) {
  leveldb::Env* const env = this->env();
  create_if_missing_ = create_if_missing;
  repair_ = StoreRepair();
  {
    Lock lock(&damage_mutex_);
    damage_seen_.clear();
    failure_seen_.clear();
  }
  const std::string rebuilt = path_ + kRebuildSuffix;
  // A rebuild whose process ended before it moved the new store into place:
  // the damaged folder is beside already.
  if (!env->FileExists(path_) && env->FileExists(rebuilt)) {
    const leveldb::Status moved = env->RenameFile(rebuilt, path_);
    if (!moved.ok()) {
      LOG(ERROR) << "Could not open " << path_ << ": the rebuilt store " << rebuilt
                 << " cannot be moved into place: " << moved.ToString();
      if (open_status) *open_status = moved;
      return false;
    }
    LOG(WARN) << "SYNCER Moved the rebuilt store " << rebuilt << " into place";
  }

  db::StoreCheck check;
  bool damaged = false;
  bool whole = false;
  // Damage found before LevelDB opens the store is what that open would
  // have met: the open's status says so.
  bool found_before_open = false;
  const auto found = [&](const std::string& words) {
    AddOnce(&repair_.damage, words);
    if (!found_before_open && open_status) *open_status = leveldb::Status::Corruption(path_, words);
    found_before_open = true;
  };
  if (env->FileExists(path_)) {
    db::StoreLock lock;
    // Held by another process: LevelDB's open below says so.
    if (lock.Take(env, path_).ok()) {
      leveldb::Status status;
      if (!db::CheckStore(env, path_, &check, &status)) {
        LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
        if (open_status) *open_status = status;
        return false;
      }
      whole = env->FileExists(path_ + "/" + kDamageNote);
      for (const db::DamagedPart& part : check.damage) found(part.Describe());
      damaged = !check.damage.empty();
      const bool current_lost = check.has_store_files && (check.current == db::StoreCheck::Current::kMissing ||
                                                          check.current == db::StoreCheck::Current::kGarbage);
      if (!damaged && current_lost) {
        const std::string what =
            check.current == db::StoreCheck::Current::kMissing ? "CURRENT is missing" : "CURRENT names no manifest";
        if (check.whole_manifest.empty()) {
          // Without CURRENT, LevelDB would make a new store over the old
          // one's files, and delete the tables it does not know.
          found(what + ", and no manifest is whole");
          damaged = true;
        } else {
          found(what + " (it names " + check.whole_manifest + " again)");
          LOG(WARN) << "SYNCER Repairing DB at " << path_ << ": " << what;
          const leveldb::Status pointed = db::PointCurrentAt(env, path_, check.whole_manifest);
          if (repair_status) *repair_status = pointed;
          if (!pointed.ok()) {
            LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << pointed.ToString();
            return false;
          }
          LOG(INFO) << "SYNCER Repaired DB at " << path_;
          repair_.outcome = StoreRepair::Outcome::kRepaired;
        }
      }
      for (const db::DamagedPart& part : check.cut_logs) {
        AddOnce(&repair_.damage, part.Describe());
        AddLogLosses(part, &repair_.lost);
        if (repair_.outcome == StoreRepair::Outcome::kNone) repair_.outcome = StoreRepair::Outcome::kRepaired;
        // LevelDB then recovers exactly the writes that were finished.
        if (!damaged) {
          const leveldb::Status cut = db::CutLog(env, path_, part);
          if (!cut.ok()) {
            LOG(ERROR) << "Could not open " << path_ << ": the cut log " << part.file
                       << " cannot be ended where its writes end: " << cut.ToString();
            if (open_status) *open_status = cut;
            return false;
          }
        }
      }
    }
  }

  if (!damaged) {
    options_ = std::make_unique<db::Options>();
    // A folder that holds a store's files is never made a new store.
    SetOpenOptions(options_.get(), create_if_missing && !check.has_store_files, env_);
    db::DB* opened = nullptr;
    const leveldb::Status status = db::DB::Open(*options_, path_, &opened, db::DB::kLevelDB);
    db_.reset(opened);
    if (open_status && !found_before_open) *open_status = status;
    if (status.ok()) {
      const leveldb::Status read = ReadPending(whole);
      if (read.ok()) {
        if (whole) {
          LOG(INFO) << "SYNCER The whole store at " << path_ << " reads again";
          env->RemoveFile(path_ + "/" + kDamageNote);
        }
      } else if (read.IsCorruption()) {
        AddOnce(&repair_.damage, std::string(whole ? "a read of the store" : "a read of the edits waiting for upload") +
                                     " fails: " + read.ToString());
        if (open_status) *open_status = read;
        db_.reset();
        damaged = true;
      } else {
        // A disk that will not read now: the scans that need the markers
        // fail when they meet it, and say so.
        LOG(WARN) << "SYNCER Could not read what waits for upload in " << path_ << ": " << read.ToString();
      }
    } else if (status.IsCorruption()) {
      AddOnce(&repair_.damage, "LevelDB does not open it: " + status.ToString());
      damaged = true;
    } else {
      // A held lock, a missing folder or a failing disk say nothing about
      // the files; repairing then would rewrite a sound store, or one another
      // process is using.
      LOG(ERROR) << "Could not open " << path_ << ": " << status.ToString();
      return false;
    }
  }

  if (damaged) {
    leveldb::Status status;
    const bool rescued = RescueStore(&status);
    if (repair_status) *repair_status = status;
    if (!rescued) return false;
  }
  db_->set_failure_listener([this](const leveldb::Status& status) { NoteFailure(status); });
  if (!repair_.empty()) LOG(ERROR) << "SYNCER At " << path_ << ": " << repair_.Describe();
  return true;
}

bool Database::RescueStore(leveldb::Status* status) {
  leveldb::Env* const env = this->env();
  LOG(WARN) << "SYNCER Repairing DB at " << path_;
  db::StoreLock lock;
  *status = lock.Take(env, path_);
  if (!status->ok()) {
    LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << status->ToString();
    return false;
  }
  db::Salvage salvage;
  if (!salvage.Read(env, path_, Follows, Keeps, status)) {
    LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << status->ToString();
    return false;
  }
  for (const db::DamagedPart& part : salvage.damage()) AddOnce(&repair_.damage, part.Describe());
  const bool readable = std::all_of(salvage.damage().begin(), salvage.damage().end(),
                                    [](const db::DamagedPart& part) { return part.cut; });

  if (readable) {
    // Every table and log reads (but for writes never finished, which are
    // cut first, so that no write after a torn tail is taken): LevelDB's
    // repair keeps all of it.
    for (const db::DamagedPart& part : salvage.damage()) {
      *status = db::CutLog(env, path_, part);
      if (!status->ok()) {
        LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << status->ToString();
        return false;
      }
    }
    RepairLog repair_log(path_);
    db::Options repair_options;
    SetOpenOptions(&repair_options, false, env_);
    repair_options.set_info_log(&repair_log);
    *status = db::RepairDB(path_, repair_options);
    if (!status->ok()) {
      LOG(ERROR) << "SYNCER Unable to repair DB at " << path_ << ": " << status->ToString();
      return false;
    }
    for (const db::DamagedPart& part : salvage.damage()) AddLogLosses(part, &repair_.lost);
    repair_.outcome = StoreRepair::Outcome::kRepaired;
    LOG(INFO) << "SYNCER Repaired DB at " << path_;
  } else {
    RescuePlan plan;
    PlanRescue(salvage, &plan);
    for (const std::string& lost : plan.lost) AddOnce(&repair_.lost, lost);

    // The new store is written beside, and moved into place only once it
    // holds every rescued edit; the damaged one goes aside first.
    namespace fs = std::filesystem;
    const std::string rebuilt = path_ + kRebuildSuffix;
    std::error_code error;
    fs::remove_all(rebuilt, error);
    const fs::path folder(path_);
    std::string moved_name = folder.filename().string() + kDamagedSuffix;
    for (int n = 2; fs::exists(folder.parent_path() / moved_name, error); ++n) {
      moved_name = folder.filename().string() + kDamagedSuffix + "-" + std::to_string(n);
    }
    const std::string moved = (folder.parent_path() / moved_name).string();
    {
      db::Options options;
      SetOpenOptions(&options, true, env_);
      db::DB* opened = nullptr;
      *status = db::DB::Open(options, rebuilt, &opened, db::DB::kLevelDB);
      if (!status->ok()) {
        LOG(ERROR) << "SYNCER Unable to rebuild DB at " << path_ << ": " << status->ToString();
        return false;
      }
      std::unique_ptr<db::DB> fresh(opened);
      leveldb::WriteBatch batch;
      for (const auto& [temp_id, id] : plan.temp_ids) batch.Put(TempIdKey(temp_id), id);
      batch.Put(PreferenceKey(kRebuildFolder),
                plan.earlier_copies.empty() ? moved_name : plan.earlier_copies + "\n" + moved_name);
      batch.Put(PreferenceKey(kRebuildRescued), plan.record);
      std::vector<const PbMessage*> objects;
      for (const auto& object : plan.objects) objects.push_back(object.get());
      std::vector<const CellChunk*> chunks;
      for (const auto& chunk : plan.chunks) chunks.push_back(chunk.get());
      // A bare store: what the rescued objects put in memory comes with the
      // start-up load, as for any stored object.
      Storage store(fresh.get(), nullptr, nullptr, nullptr);
      Changes changes(Changes::LOCAL);
      if (!store.DoSaveObjects(objects, chunks, &batch, &changes)) {
        *status = leveldb::Status::IOError(rebuilt, "the rescued edits could not be written");
        LOG(ERROR) << "SYNCER Unable to rebuild DB at " << path_ << ": " << status->ToString();
        return false;
      }
    }
    *status = env->RenameFile(path_, moved);
    if (!status->ok()) {
      LOG(ERROR) << "SYNCER Unable to move the damaged DB at " << path_ << " aside: " << status->ToString();
      return false;
    }
    lock.Release();
    *status = env->RenameFile(rebuilt, path_);
    if (!status->ok()) {
      // The next open moves it in.
      LOG(ERROR) << "SYNCER Unable to move the rebuilt DB " << rebuilt << " into place: " << status->ToString();
      return false;
    }
    repair_.outcome = StoreRepair::Outcome::kRebuilt;
    repair_.rescued = plan.edits;
    repair_.moved_to = moved;
    LOG(WARN) << "SYNCER Rebuilt DB at " << path_ << " with " << plan.edits
              << " rescued edits; the damaged files are in " << moved;
  }
  lock.Release();

  options_ = std::make_unique<db::Options>();
  SetOpenOptions(options_.get(), false, env_);
  db::DB* opened = nullptr;
  *status = db::DB::Open(*options_, path_, &opened, db::DB::kLevelDB);
  db_.reset(opened);
  if (!status->ok()) {
    LOG(ERROR) << "Could not open " << path_ << ": " << status->ToString();
    return false;
  }
  return true;
}

bool Database::RescueAfterLoad() {
  const std::string seen = damage_seen();
  LOG(ERROR) << "SYNCER The start-up load of " << path_ << " met damage: " << seen;
  storage_.reset();
  local_indexes_.reset();
  presence_.reset();
  preferences_.reset();
  checksum_.reset();
  index_.reset();
  db_.reset();
  AddOnce(&repair_.damage, "the start-up load fails: " + seen);
  leveldb::Status status;
  if (!RescueStore(&status)) return false;
  {
    Lock lock(&damage_mutex_);
    damage_seen_.clear();
    failure_seen_.clear();
  }
  db_->set_failure_listener([this](const leveldb::Status& status) { NoteFailure(status); });
  BuildServices();
  LOG(ERROR) << "SYNCER At " << path_ << ": " << repair_.Describe();
  return true;
}

void Database::FinishRebuild() {
  // At every open: read past the block cache, which is the running engine's.
  db::ReadOptions uncached;
  uncached.set_fill_cache(false);
  std::string moved;
  if (!db_->Get(uncached, PreferenceKey(kRebuildFolder), &moved).ok() || moved.empty()) return;
  bool empty = true;
  std::vector<std::string> bulk;
  std::string rescued;
  if (!ReadEmpty(&empty) || empty || !ReadPendingBulkPayloads(&bulk) || !bulk.empty() ||
      !ReadPreference(kRebuildRescued, &rescued)) {
    return;
  }
  size_t start = 0;
  std::string value;
  while (start < rescued.size()) {
    const size_t end = std::min(rescued.find('\n', start), rescued.size());
    const std::string line = rescued.substr(start, end - start);
    start = end + 1;
    if (line.size() < 2) continue;
    const std::string name = line.substr(1);
    const std::string marker = line[0] == 'o' ? DirtyKey(name) : kDirtyChunkPrefix + name;
    const leveldb::Status read = db_->Get(db::ReadOptions(), marker, &value);
    // An edit still waits (or cannot be told): the damaged copy stays.
    if (!read.IsNotFound()) return;
  }
  namespace fs = std::filesystem;
  start = 0;
  while (start < moved.size()) {
    const size_t end = std::min(moved.find('\n', start), moved.size());
    const std::string name = moved.substr(start, end - start);
    start = end + 1;
    // Only a damaged copy beside the account's folder: the record is the
    // store's, which may itself be damaged.
    const std::string copy_prefix = fs::path(path_).filename().string() + kDamagedSuffix;
    if (name.rfind(copy_prefix, 0) != 0 || name.find('/') != std::string::npos) continue;
    const fs::path copy = fs::path(path_).parent_path() / name;
    std::error_code error;
    fs::remove_all(copy, error);
    if (error) {
      LOG(ERROR) << "SYNCER Could not remove the damaged copy " << copy.string() << ": " << error.message();
      return;
    }
    LOG(INFO) << "SYNCER Removed the damaged copy " << copy.string();
  }
  leveldb::WriteBatch batch;
  batch.Delete(PreferenceKey(kRebuildFolder));
  batch.Delete(PreferenceKey(kRebuildRescued));
  const leveldb::Status written = db_->Write(db::WriteOptions(), &batch);
  if (!written.ok()) {
    LOG(ERROR) << "SYNCER Could not note that the rebuild of " << path_ << " has finished: " << written.ToString();
    return;
  }
  LOG(INFO) << "SYNCER The rebuild of " << path_ << " has finished";
}

}  // namespace syncer
