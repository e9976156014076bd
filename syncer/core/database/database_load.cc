// The database's start-up load and its object queries.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/arena.h>

#include "platform/heap.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/guarded.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "syncer/core/types/sets.h"

namespace syncer {

namespace {

// A load sample is never taken twice within this of the last one of its
// type, and always once this much later; in between the chance of one grows
// linearly.
constexpr int64_t kMinLoadMetricGapUsec = 1000000;
constexpr int64_t kMaxLoadMetricGapUsec = 600000000;

// The collection of a fragment key: after "fragment/", up to the first '>'.
std::string FragmentCollectionOf(const std::string& key) {
  const std::string rest = key.substr(sizeof(kFragmentPrefix) - 1);
  return rest.substr(0, rest.find('>'));
}

// Every stored object of the types; false, logged, at the first type whose
// scan broke off. `loaded`, when given, is called once a type's objects are
// all in the payload, with the type.
bool LoadTypes(const std::set<proto::id::Type>& types, Storage* storage, Payload* payload,
               const std::function<void(proto::id::Type)>& loaded = nullptr) {
  for (const proto::id::Type type : types) {
    if (!storage->LoadType(type, payload)) {
      LOG(ERROR) << "SYNCER The start-up load could not read the objects of type " << proto::id::Type_Name(type);
      return false;
    }
    if (loaded) loaded(type);
  }
  return true;
}

// The search index's threads, their words placed: most of the index's
// fill, and none of it shares a part of the index with the adds of people,
// teams and element configs, so it runs on a thread of its own beside them
// (each add takes the index's lock).
void AddThreadsToSearchIndex(Autocomplete* autocomplete, const google::protobuf::RepeatedPtrField<Thread>& threads) {
  for (const Thread& thread : threads) autocomplete->AddThread(thread, false);
  autocomplete->PlaceAddedWords();
}

// Every type's start-up hook, from the loaded objects.
void InitializeTypes(Storage* storage, LocalIndexes* local_indexes, const Payload& payload) {
  ForEachType([&](const Type& type) { type.InitializeLocalIndexes(storage, local_indexes, &payload); });
}

}  // namespace

bool Database::InitializeObjects(Payload* payload) { return LoadOrRescue(payload, nullptr, nullptr); }

bool Database::LoadOrRescue(Payload* payload, const std::function<void()>& threads_loaded,
                            const std::function<void()>& before_rescue) {
  if (LoadStartUpObjects(payload, threads_loaded)) return true;
  // Objects that cannot be read because the store is damaged: the store is
  // rescued, and the load made again over what was kept.
  if (damage_seen().empty()) return false;
  if (before_rescue) before_rescue();
  payload->Clear();
  return RescueAfterLoad() && LoadStartUpObjects(payload, threads_loaded);
}

bool Database::LoadStartUpObjects(Payload* payload, const std::function<void()>& threads_loaded) {
  if (!RunIndexUpgrades()) return false;
  if (Empty()) {
    std::string installed;
    // A value that cannot be read may be there: it is kept, not replaced.
    // Only the object requests' metrics report it; an unset one is noted
    // again at the next start.
    if (ReadPreference("installed_usec", &installed) && installed.empty() &&
        !preferences_->Set("installed_usec", std::to_string(timestamp()))) {
      LOG(ERROR) << "SYNCER Could not store the preference installed_usec";
    }
  }
  // An engine started with some of its objects missing would show them as
  // gone: a load that cannot read them all fails.
  const auto loaded = [&](proto::id::Type type) {
    if (type == proto::id::THREAD && threads_loaded) threads_loaded();
  };
  if (!LoadTypes(INITIAL_PAYLOAD_TYPES_, storage_.get(), payload, loaded)) return false;
  InitializeTypes(storage_.get(), local_indexes_.get(), *payload);
  return checksum_->LoadSafeRootIds();
}

bool Database::InitializeThreadsAndSignals() {
  if (!RunIndexUpgrades()) return false;
  Payload payload;
  if (!LoadTypes(THREAD_AND_SIGNAL_TYPES_, storage_.get(), &payload)) return false;
  for (const Thread& thread : payload.threads()) {
    if (!thread.has_member_id()) continue;
    ThreadMember member;
    if (LoadObject(thread.member_id(), &member, true)) *payload.add_thread_members() = std::move(member);
  }
  InitializeTypes(storage_.get(), local_indexes_.get(), payload);
  return true;
}

bool Database::Initialize() {
  bool initialized = false;
  {
    // The payload lives only for this call: on an arena its objects are
    // parsed without a heap allocation per field and freed in a few blocks,
    // where the heap would free every string of every object one by one. The
    // load of an account runs to tens of megabytes: blocks that grow to a
    // megabyte keep them few (the default stops at 8 KiB).
    google::protobuf::ArenaOptions options;
    options.start_block_size = 64 << 10;
    options.max_block_size = 1 << 20;
    google::protobuf::Arena arena(options);
    Payload* const payload = google::protobuf::Arena::CreateMessage<Payload>(&arena);
    // The threads go into the search index while the other types load:
    // their list is complete once their type is, and no later type adds to
    // it. A load that fails leaves the index with them.
    std::thread threads;
    const auto join = [&] {
      if (threads.joinable()) threads.join();
    };
    // Joined before a rescue drops the index it fills, and the payload it
    // reads is cleared: the load made again fills a new index.
    const bool loaded = LoadOrRescue(
        payload,
        [&] {
          threads = std::thread(AddThreadsToSearchIndex, local_indexes_->autocomplete(), std::cref(payload->threads()));
        },
        join);
    if (loaded) {
      initialized = FillSearchIndex(*payload, nullptr, &threads);
    } else {
      join();
    }
  }
  // The start-up objects are freed, and the heap would keep their pages for
  // the life of the process: as much again as the indexes built from them.
  platform::CompactHeap();
  return initialized;
}

bool Database::InitializeIndexes(const Payload& payload, Changes* changes) {
  std::thread threads(AddThreadsToSearchIndex, local_indexes_->autocomplete(), std::cref(payload.threads()));
  return FillSearchIndex(payload, changes, &threads);
}

bool Database::FillSearchIndex(const Payload& payload, Changes* changes, std::thread* threads) {
  const int64_t start = timestamp();
  Autocomplete* const autocomplete = local_indexes_->autocomplete();

  // Looked up by user id only; a later contact of a user replaces an earlier.
  std::unordered_map<std::string_view, const Contact*> contacts;
  contacts.reserve(static_cast<size_t>(payload.contacts_size()));
  for (const Contact& contact : payload.contacts()) {
    if (!contact.deleted()) contacts[contact.user_id()] = &contact;
  }
  for (const User& user : payload.users()) {
    if (user.deleted()) continue;
    const auto contact = contacts.find(user.id());
    if (contact != contacts.end()) {
      autocomplete->AddContact(user, *contact->second);
    } else {
      Lock lock(autocomplete->mutex());
      autocomplete->AddUser(user, 0x2, 0.0);
    }
  }
  for (const CompanyMember& member : payload.company_members()) autocomplete->AddCompanyMember(member);
  for (const ElementConfig& config : payload.element_configs()) autocomplete->AddElementConfig(config);
  for (const Workgroup& workgroup : payload.workgroups()) autocomplete->AddWorkgroup(workgroup);
  for (const InvitedCompanyMember& member : payload.invited_company_members()) {
    autocomplete->AddInvitedCompanyMember(member);
  }
  // The rest comes after the threads, as it always has: a folder and a
  // thread may name the same secret path, and a fragment may be of a stored
  // thread.
  threads->join();
  for (const Folder& folder : payload.folders()) autocomplete->AddFolder(folder);

  std::map<std::string, proto::fragments::Fragment> fragments;
  storage_->ReadFragments(kFragmentPrefix, &fragments);
  for (const auto& [key, fragment] : fragments) autocomplete->AddFragment(fragment, FragmentCollectionOf(key));
  autocomplete->PlaceAddedWords();
  LOG(INFO) << "Autocomplete initialized in " << static_cast<double>(timestamp() - start) / 1000 << "ms.";

  Type::Of(proto::id::SERVICE_IMPORT).RefreshLocalIndexes(storage_.get(), local_indexes_.get(), changes);
  return true;
}

bool Database::SampleLoadMetric(proto::id::Type type) {
  const int64_t now = timestamp();
  Lock lock(&mutex_);
  const auto [last, first] = last_load_metric_usec_.try_emplace(type, now);
  if (first) return true;
  const int64_t elapsed = now - last->second;
  if (elapsed < kMinLoadMetricGapUsec) return false;
  bool record = elapsed > kMaxLoadMetricGapUsec;
  if (!record) {
    // The random engine's lock is a leaf of its own, so taking it here keeps
    // mutex_ innermost among the database's locks.
    const uint32_t draw = GenerateRandomUint32() % 100000;
    record = static_cast<double>(elapsed - kMinLoadMetricGapUsec) /
                 static_cast<double>(kMaxLoadMetricGapUsec - kMinLoadMetricGapUsec) >=
             draw / 100000.0;
  }
  if (record) last->second = now;
  return record;
}

bool Database::LoadObject(const std::string& id, google::protobuf::Message* out, bool follow_temp_id) {
  NetworkDelegate* const delegate = network_delegate_;
  if (delegate) {
    // The sample never costs the read: whatever the metric path throws is
    // logged and the object is read all the same.
    Guarded("SYNCER Recording a load sample", [&] {
      const proto::id::Type type = ID::Type(id);
      if (!SampleLoadMetric(type)) return true;
      ChecksumValue value;
      checksum_->ReadObjectChecksum(id, &value);
      if (value.source() != Source::UNKNOWN) {
        delegate->RecordMetric("load_object_db",
                               {{"source", Source_Type_Name(value.source())}, {"id_type", proto::id::Type_Name(type)}});
      }
      return true;
    });
  }
  return storage_->Read(id, out, follow_temp_id);
}

bool Database::HasObject(const std::string& id, bool follow_temp_id) {
  std::unique_ptr<google::protobuf::Message> object;
  switch (ID::Type(id)) {
    case proto::id::THREAD:
      object = std::make_unique<Thread>();
      break;
    case proto::id::DOCUMENT:
      object = std::make_unique<Document>();
      break;
    case proto::id::FOLDER:
      object = std::make_unique<Folder>();
      break;
    case proto::id::USER:
      object = std::make_unique<User>();
      break;
    case proto::id::MESSAGE:
      object = std::make_unique<Message>();
      break;
    case proto::id::SECTION:
      object = std::make_unique<Section>();
      break;
    case proto::id::CONTACT:
      object = std::make_unique<Contact>();
      break;
    default:
      LOG(ERROR) << "Type is not included.";
      return false;
  }
  return storage_->Read(id, object.get(), follow_temp_id);
}

bool Database::LoadCellChunk(const std::string& thread_id, const std::string& row_id, google::protobuf::Message* out) {
  return storage_->ReadChunk(out, true, thread_id, row_id);
}

bool Database::LoadCellSection(const std::string& id, google::protobuf::Message* out) {
  if (ID::Type(id) != proto::id::CELL_SECTION) {
    LOG(WARN) << "Invalid cell section id: " << id;
    return false;
  }
  const std::string row_id = ID::GetRowId(id);
  const std::string column_id = ID::GetColId(id);
  Section row;
  if (!LoadObject(row_id, &row, true)) return false;
  CellChunk chunk;
  if (!storage_->ReadChunk(&chunk, true, row.thread_id(), row_id)) return false;
  for (const CellChunk_Row& chunk_row : chunk.rows()) {
    for (const CellChunk_Cell& cell : chunk_row.cells()) {
      if (cell.col_id() != column_id) continue;
      out->CopyFrom(cell.cell_section());
      return true;
    }
  }
  return false;
}

bool Database::LoadParcel(Parcel_Type type, const std::string& key, Parcel* out) {
  return storage_->ReadParcel(type, out, key);
}

void Database::ListIndexIds(const std::string& index_name, std::vector<std::string>* ids) {
  if (local_indexes_->GetIndexIds(index_name, ids)) return;
  ids->clear();
  index_->ListIds(index_name, ids);
}

void Database::ListIndexEntries(const std::string& index_name,
                                std::vector<std::pair<std::string, std::string>>* entries) {
  if (local_indexes_->ListEntries(index_name, entries)) return;
  entries->clear();
  index_->ListEntries(index_name, entries);
}

bool Database::LoadFragments(std::map<std::string, proto::fragments::Fragment>* out) {
  return storage_->ReadFragments(kFragmentPrefix, out);
}

int Database::CountFragments(const std::string& collection) {
  // Counted as LoadFragments lists them, so that the two agree.
  std::map<std::string, proto::fragments::Fragment> fragments;
  storage_->ReadFragments(kFragmentPrefix + collection, &fragments);
  return static_cast<int>(fragments.size());
}

void Database::AddDebugRoot(const std::string& root_id, proto::api::DebugRootRequest* request) {
  Root* root = request->add_roots();
  root->set_root_id(root_id);
  storage_->LoadRoot(root_id, root);
  checksum_->CopyRootReceipt(root_id, root);
}

std::string Database::SerializeDebugRoots() {
  proto::api::DebugRootRequest request;
  checksum_->ForEachRootChecksum(
      [&](const std::string& root_id, const ChecksumValue&) { AddDebugRoot(root_id, &request); });
  return request.SerializeAsString();
}

}  // namespace syncer
