/*
 * Builds the response by walking from stored objects to the objects they name. The plans get most
 * of their data through LoadObject and LoadIndex, which look in their maps first, so a plan can
 * ask again for what a list already pulled in and get the same message back. LoadIndex hands a new
 * list to FollowIndex, which loads what that kind of list needs; the plan then walks the list for
 * the rest. Messages belong to the response and are used by pointer while more are added.
 * LoadMessageAnnotations works from the messages already placed, so it has to run after them.
 */
#include "syncer/app/handlers/js_syncer_loader.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "folders_common.pb.h"
#include "section.pb.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/app/metrics.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/types/registry.h"
#include "teams_common.pb.h"
#include "threads_common.pb.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;
using SectionType = proto::section::Section;

// The first chunks of the lists the plans read a prefix of; the page asks
// for the rest as it scrolls.
constexpr int kInboxThreads = LoadData::INBOX_INITIAL_CHUNK_SIZE;
constexpr int kFolderGridEntries = LoadData::FOLDER_GRID_INITIAL_CHUNK_SIZE;
constexpr int kSignals = LoadData::SIGNALS_INITIAL_CHUNK_SIZE;
// Counts on both sides when the window is centred on a message, so a centred window can hold twice
// this many and one more.
constexpr int kMessageWindow = LoadData::MESSAGE_LIST_INITIAL_CHUNK_SIZE;
constexpr int kSharedFolders = 8;
constexpr int kCompanyMembers = 100;
// How far back a channel is searched for the first message the user has seen.
constexpr int kChannelSeenSearch = 76;
// Taken from the end of a message's reply list; the list itself goes out whole.
constexpr int kRepliesPerMessage = 5;
// The limit is for all the tables of a document together, not for each table.
constexpr size_t kSpreadsheetRows = 100;

// Gives null both for a null message and for one of another type, so callers cover "not loaded"
// and "an id of an unexpected type" with a single test.
template <typename T>
T* As(PbMessage* message) {
  return message ? dynamic_cast<T*>(message) : nullptr;
}

// A search from the end that may start no later than position 0 can match only there, so the rest
// of a long text is not scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Takes a start in microseconds; dividing by 1000.0 and not 1000 keeps the fraction, so 2500
// microseconds give 2.5.
double MillisecondsSince(int64_t start_usec) { return (timestamp() - start_usec) / 1000.0; }

}  // namespace

JsSyncerLoader::JsSyncerLoader(Database* database, Metrics* metrics, const LoadData_Request* request,
                               LoadData_Response* response)
    : database_(database), metrics_(metrics), request_(request), response_(response) {}

PbMessage* JsSyncerLoader::LoadObject(const std::string& id, bool requested) {
  if (ID::Type(id) == proto::id::CELL_SECTION) {
    LOG(WARN) << "Cell " << BytesForLog(id) << " should not be loaded directly.";
    return nullptr;
  }
  // The map is asked before the budget: an object already in the response is neither counted a
  // second time nor deferred.
  const auto loaded = objects_.find(id);
  if (loaded != objects_.end()) return loaded->second;
  // The budget is tested before the read, when the object's size is not yet known, so the object
  // that crosses the byte limit still goes in whole and the next requested one is deferred. A
  // deferred id is not put in the map, so a later load that is not counted can still read it.
  if (requested && request_->mobile() &&
      (requested_count_ >= limits::kMobileMaxRequestedObjects ||
       requested_bytes_ >= limits::kMobileMaxRequestedBytes)) {
    response_->mutable_followup_request()->add_object_ids(id);
    return nullptr;
  }

  PbMessage* object = ReadIntoPayload(id);
  // Null is remembered too. Without that, asking again for a record view that is not stored would
  // add a second empty message to the payload.
  objects_.emplace(id, object);
  // An object that was not found still has its empty message here and counts as one; a null result
  // does not count.
  if (object && requested) {
    ++requested_count_;
    // Only a mobile request has a byte budget to spend.
    if (request_->mobile()) requested_bytes_ += static_cast<int64_t>(object->ByteSizeLong());
  }
  return object;
}

// Adds the message to the payload first and lets the database fill it in place, so nothing is
// copied. The type of the id decides which list it joins.
PbMessage* JsSyncerLoader::ReadIntoPayload(const std::string& id) {
  // An id of no type the payload holds (a stray or made-up id) has nowhere to
  // go; it is left out.
  PbMessage* object = AddObjectToPayload(response_->mutable_objects(), id);
  if (!object) return nullptr;
  if (!database_->LoadObject(id, object, true)) {
    // The empty message stays: the page learns the object is not here.
    if (ID::parseKestraneRecordViewSyncerId(id).size() == 3) {
      LOG(INFO) << "User record view " << BytesForLog(id) << " has not downloaded yet.";
      // Unlike the not-found case below, the caller gets null, though the empty message stays in
      // the payload.
      return nullptr;
    }
    LOG(WARN) << "Requested object " << BytesForLog(id) << " was not found.";
  }
  // What the page never gets.
  switch (ID::Type(id)) {
    // Cleared before LoadObject measures the message, so these fields use up none of the byte
    // budget. The plans work on the same message and cannot read them either.
    case proto::id::THREAD:
      if (Thread* thread = As<Thread>(object)) thread->clear_search_data();
      break;
    case proto::id::SECTION:
      if (Section* section = As<Section>(object)) {
        section->clear_root_id();
        section->clear_part_checksum();
        section->clear_modality();
        section->clear_is_guest();
      }
      break;
    default:
      break;
  }
  return object;
}

// Reads into messages of its own, so a refused document leaves nothing in the response. A document
// or thread that cannot be read counts as a refusal.
bool JsSyncerLoader::MayLoadSections(const std::string& document_id) {
  Document document;
  if (!database_->storage()->Read(document_id, &document, true)) return false;
  // Settled from the id alone, before the thread is read, so a thread with a temporary id passes
  // even when its own read would fail.
  if (ID::IsTempId(document.thread_id())) return true;
  Thread thread;
  if (!database_->storage()->Read(document.thread_id(), &thread, false)) return false;
  // A guest thread passes without the checksum being asked.
  return thread.is_guest() || database_->checksum()->IsRootIdSafeToOpen(thread.id());
}

LoadData_Response_Index* JsSyncerLoader::LoadIndex(const std::string& name, bool deep) {
  const auto loaded = indexes_.find(name);
  // The first call for a name decides how far its entries are followed: a later call with `deep`
  // set gets the list as it stands and loads nothing more.
  if (loaded != indexes_.end()) return loaded->second;
  static constexpr char kSections[] = "Section/";
  // The size of the array includes the closing zero, hence the minus one: "Section/" has 8
  // characters in 9 bytes, so "Section/abc" gives the document id "abc". A refusal is not
  // remembered, and a second call checks again.
  if (StartsWith(name, kSections) && !MayLoadSections(name.substr(sizeof(kSections) - 1))) return nullptr;

  // Added before the entries are read, so an index without entries still reaches the page as a
  // named, empty list.
  LoadData_Response_Index* index = response_->add_indexes();
  index->set_name(name);
  if (IsNumericIndex(name)) {
    std::vector<std::pair<std::string, std::string>> entries;
    database_->ListIndexEntries(name, &entries);
    index->set_numeric(true);
    for (const auto& [id, key] : entries) {
      LoadData_Response_Index_Entry* entry = index->add_entries();
      entry->set_object_id(id);
      // The value travels as decimal text. The cast to a signed number makes a decoded key with
      // its top bit set come out negative: all 64 bits set gives "-1".
      entry->set_sort_value(std::to_string(static_cast<int64_t>(DecodeUint64Key(key, true))));
    }
  } else {
    std::vector<std::string> ids;
    database_->ListIndexIds(name, &ids);
    for (const std::string& id : ids) index->add_entries()->set_object_id(id);
  }
  // The list enters the map only after this call. That holds because nothing FollowIndex calls
  // comes back to LoadIndex; a branch that did so for the same name would build the list twice.
  FollowIndex(name, deep, *index);
  indexes_[name] = index;
  return index;
}

// Chooses by the start of the name or by the whole of it. A name that matches no branch, such as
// "Thread/all" or "Message/annotation/" with an id, gets its list and no objects, and the plan
// loads those it wants.
void JsSyncerLoader::FollowIndex(const std::string& name, bool deep, const LoadData_Response_Index& index) {
  // The loads below add to the response's lists, which keep every element
  // where it is: the index and the objects read stay valid meanwhile.
  const int n = index.entries_size();
  const auto id = [&](int i) -> const std::string& { return index.entries(i).object_id(); };
  const auto load_first = [&](int count) {
    for (int i = 0; i < std::min(count, n); ++i) LoadObject(id(i), false);
  };

  if (StartsWith(name, "FolderObject/folder/")) {
    for (int i = 0; i < n; ++i) {
      if (!deep) {
        // Entries in the first chunk bring what they file, with a thumbnail for a thread; from
        // index kFolderGridEntries on, the entry comes alone.
        if (i < kFolderGridEntries) {
          LoadFolderObject(id(i));
        } else {
          LoadObject(id(i), false);
        }
        continue;
      }
      const FolderObject* entry = As<FolderObject>(LoadObject(id(i), false));
      // A hidden entry is itself in the response, but what it files is not loaded on its account.
      // The deep form loads no thumbnails.
      if (entry && entry->visibility() != proto::folders::FolderObjectEnum::HIDE && entry->has_object_id()) {
        LoadObject(entry->object_id(), false);
      }
    }
  } else if (name == "UserRequest/all" || StartsWith(name, "ThreadRecordView/")) {
    load_first(n);
  } else if (name == "Signal/all") {
    load_first(kSignals);
  } else if (StartsWith(name, "ThreadMember/")) {
    Autocomplete* autocomplete = database_->autocomplete();
    for (int i = 0; i < n; ++i) {
      const ThreadMember* member = As<ThreadMember>(LoadObject(id(i), false));
      if (!member || member->user_id().empty() || member->user_id() == database_->user_id()) continue;
      // A user the search index ranks is one the page already has.
      double affinity = 0;
      // Without a search index, every member's user other than the current one is loaded. An
      // affinity of 0 counts as not ranked.
      if (!autocomplete || !autocomplete->GetAffinity(member->user_id(), &affinity) || affinity == 0) {
        LoadObject(member->user_id(), false);
      }
    }
  } else if (name == "Workgroup/all") {
    for (int i = 0; i < n; ++i) {
      const Workgroup* workgroup = As<Workgroup>(LoadObject(id(i), false));
      // Brings the folder object but not its listing, which LoadWorkgroup asks for separately.
      if (workgroup && workgroup->has_folder_id()) LoadObject(workgroup->folder_id(), false);
    }
  } else if (name == "Folder/standard/shared") {
    load_first(kSharedFolders);
  } else if (StartsWith(name, "CompanyMember/")) {
    load_first(kCompanyMembers);
  }
}

// The follow-up of "Thread/all" loads no threads, so the first chunk is loaded here, with the
// users pictured in each thread's snippet.
void JsSyncerLoader::LoadInbox() {
  const LoadData_Response_Index* inbox = LoadIndex("Thread/all", false);
  if (!inbox) return;
  for (int i = 0; i < std::min(inbox->entries_size(), kInboxThreads); ++i) {
    const Thread* thread = As<Thread>(LoadObject(inbox->entries(i).object_id(), false));
    if (!thread) continue;
    for (const std::string& user_id : thread->inbox_record().snippet_picture_user_ids()) LoadObject(user_id, false);
  }
}

void JsSyncerLoader::LoadSidebar(const std::string& user_id) {
  const User* loaded = As<User>(LoadObject(user_id, false));
  // The default instance has no fields set, so without a user the tests below fail one by one and
  // only the signal and user request lists are loaded.
  const User& user = loaded ? *loaded : User::default_instance();
  if (user.has_company_data()) LoadObject(user.company_data().id(), false);
  for (const User_Account& account : user.accounts()) {
    if (account.user_id() != user_id) LoadObject(account.user_id(), false);
  }
  LoadIndex("Signal/all", false);
  LoadIndex("UserRequest/all", false);
  if (user.has_sidebar_folder_id()) LoadObject(user.sidebar_folder_id(), false);
  if (user.has_starred_folder_id()) {
    LoadObject(user.starred_folder_id(), false);
    // Deep, so that every starred entry comes with the object it files, not just the first chunk.
    LoadIndex("FolderObject/folder/" + user.starred_folder_id(), true);
  }
}

void JsSyncerLoader::LoadFolder(const std::string& folder_id) {
  LoadObject(folder_id, false);
  LoadIndex("FolderObject/folder/" + folder_id, false);
}

void JsSyncerLoader::LoadWorkgroup(const std::string& workgroup_id) {
  const Workgroup* workgroup = As<Workgroup>(LoadObject(workgroup_id, false));
  // Left empty when the workgroup or its folder is unknown; the thread list is still loaded and
  // the metric still recorded.
  const std::string folder_id = workgroup && workgroup->has_folder_id() ? workgroup->folder_id() : "";
  LoadIndex("Thread/workgroup/" + workgroup_id, false);
  if (!folder_id.empty()) LoadFolder(folder_id);
  metrics_->Record("open_workgroup");
}

// The objects come from FollowIndex: the first shared folders, and every listed workgroup with its
// folder. "Thread/shared" has no follow-up and adds the list alone.
void JsSyncerLoader::LoadAllDocuments() {
  LoadIndex("Folder/standard/shared", false);
  LoadIndex("Workgroup/all", false);
  LoadIndex("Thread/shared", false);
}

void JsSyncerLoader::LoadMessageListScroll() {
  for (const std::string& id : request_->object_ids()) {
    if (ID::Type(id) == proto::id::MESSAGE) LoadObject(id, false);
  }
  LoadMessageAnnotations();
}

// Takes a request in one of two forms. A single folder entry among the ids makes it a request for
// entries, and thread ids beside it are passed over.
void JsSyncerLoader::LoadFolderGridScroll() {
  bool folder_objects = false;
  for (const std::string& id : request_->object_ids()) {
    if (ID::Type(id) != proto::id::FOLDER_OBJECT) continue;
    LoadFolderObject(id);
    folder_objects = true;
  }
  if (folder_objects) return;
  for (const std::string& id : request_->object_ids()) {
    if (ID::Type(id) == proto::id::THREAD) LoadThreadThumbnail(id);
  }
}

void JsSyncerLoader::LoadFolderObject(const std::string& id) {
  const FolderObject* entry = As<FolderObject>(LoadObject(id, false));
  if (!entry || !entry->has_object_id()) return;
  const std::string object_id = entry->object_id();
  if (ID::Type(object_id) == proto::id::THREAD) {
    LoadThreadThumbnail(object_id);
  } else {
    LoadObject(object_id, false);
  }
}

// The thumbnail is kept under the document's id, so the thread has to be read first. A thread
// without a document adds no parcel.
void JsSyncerLoader::LoadThreadThumbnail(const std::string& thread_id) {
  const Thread* thread = As<Thread>(LoadObject(thread_id, false));
  if (!thread || !thread->has_document_id()) return;
  const std::string document_id = thread->document_id();
  LoadObject(document_id, false);
  // The empty parcel of a thumbnail not stored stays: the page shows none.
  Parcel* parcel = response_->add_parcels();
  if (database_->storage()->ReadParcel(Parcel::THUMBNAIL, parcel, document_id)) return;
  if (!ID::IsTempId(document_id)) missing_thumbnail_keys_.push_back(document_id);
}

void JsSyncerLoader::LoadElementResourceManifest(const std::string& element_config_id) {
  LoadObject(element_config_id, false);
  Parcel* parcel = response_->add_parcels();
  // The empty parcel stays in the response and the key goes to the caller, where LoadParcel takes
  // the empty one out again.
  if (!database_->storage()->ReadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, parcel, element_config_id)) {
    missing_manifest_keys_.push_back(element_config_id);
  }
}

void JsSyncerLoader::LoadParcel(const Parcel& wanted, std::set<std::pair<Parcel_Type, std::string>>* missing) {
  Parcel* parcel = response_->add_parcels();
  if (database_->LoadParcel(wanted.type(), wanted.key(), parcel)) return;
  // A parcel under a temporary key has no server copy to fetch yet.
  if (ID::IsTempId(wanted.key())) return;
  // Removes the parcel added above. This relies on nothing else being added to the list in
  // between.
  response_->mutable_parcels()->RemoveLast();
  // A set, so a parcel wanted twice is reported once.
  missing->emplace(wanted.type(), wanted.key());
}

// Collects the ids first and loads afterwards, because the loads append to the very list being
// walked. Replies added here are therefore not searched for replies of their own in this call.
void JsSyncerLoader::LoadMessageAnnotations() {
  std::set<std::string> with_replies;
  std::set<std::string> annotated;
  for (const Message& message : response_->objects().messages()) {
    if (message.has_replies()) {
      with_replies.insert(message.id());
    } else if (message.has_annotation() && message.annotation().has_id() &&
               message.annotation().is_last_for_annotation()) {
      annotated.insert(message.annotation().id());
    }
  }
  // Only the list is loaded for these; the messages in it are not.
  for (const std::string& id : annotated) LoadIndex("Message/annotation/" + id, false);
  for (const std::string& id : with_replies) {
    const LoadData_Response_Index* replies = LoadIndex("Message/annotation/" + id, false);
    if (!replies) continue;
    const int n = replies->entries_size();
    // Walks back from the end of the list: of 12 replies it loads indexes 11 to 7, of 3 replies
    // indexes 2 to 0.
    for (int i = n - 1; i >= std::max(n - kRepliesPerMessage, 0); --i)
      LoadObject(replies->entries(i).object_id(), false);
  }
}

void JsSyncerLoader::LoadThread(const LoadData_Request_BulkLoad& bulk_load) {
  const int64_t start_usec = timestamp();
  const std::string& thread_id = bulk_load.arg0();
  const Thread* loaded = As<Thread>(LoadObject(thread_id, false));
  // With an unknown thread the document part is skipped, while the messages, members, folders and
  // signals are still looked up by id.
  const Thread& thread = loaded ? *loaded : Thread::default_instance();

  std::set<std::string> element_config_ids;
  if (thread.has_document_id()) {
    const Document* loaded_document = As<Document>(LoadObject(thread.document_id(), false));
    const Document& document = loaded_document ? *loaded_document : Document::default_instance();
    const bool cells = document.has_10x_format();
    const LoadData_Response_Index* sections = LoadIndex("Section/" + thread.document_id(), false);
    // Decides where record views come from: with the VIEWER setting they are named one by one by
    // the sections below, otherwise by the thread's own list.
    const bool views_per_viewer =
        thread.has_authoring_company_stub() && thread.authoring_company_stub().kestrane_visibility_config() ==
                                                   proto::teams::KestraneVisibilityConfigEnum::VIEWER;
    if (!views_per_viewer) LoadIndex("ThreadRecordView/" + thread_id, false);

    std::map<std::string, std::string> tab_positions;
    std::vector<const Section*> rows;
    if (sections) {
      for (const auto& entry : sections->entries()) {
        // Sections count towards the mobile budget. A deferred one is null here, so its element,
        // record view or row is not followed in this response.
        const Section* section = As<Section>(LoadObject(entry.object_id(), true));
        if (!section) continue;
        if (section->type() == SectionType::ELEMENT_BODY_TYPE &&
            section->content().element_body().has_element_config_id()) {
          element_config_ids.insert(section->content().element_body().element_config_id());
        }
        if (views_per_viewer && section->section_class() == SectionType::CONTROL_CLASS &&
            section->type() == SectionType::CONTROL_KESTRANE_TYPE && !section->deleted()) {
          const auto& view = section->content().kestrane();
          // For org "o1", record "r1" and user "u1" this gives "kr-v:o1/r1/u1".
          const std::string view_id = "kr-v:" + view.org_id() + "/" + view.record_id() + "/" + view.user_id();
          LoadObject(view_id, false);
        }
        if (!cells) continue;
        if (section->type() == SectionType::TABLE_BODY_TYPE && section->content().table_body().has_tab_position()) {
          // Kept by the id of the table body, which its rows name as their container. A row may be
          // listed before its table, so positions are looked up only after this loop.
          tab_positions[section->id()] = section->content().table_body().tab_position();
        } else if (section->type() == SectionType::TABLE_ROW_TYPE) {
          rows.push_back(section);
        }
      }
    }

    if (cells) {
      if (document.has_miniapp_mode() && document.miniapp_mode().type() == proto::threads::MiniAppMode::SPREADSHEET) {
        static const std::string kNoTab;
        const auto tab_of = [&](const Section* row) -> const std::string& {
          const auto found = tab_positions.find(row->parents().container_id());
          return found == tab_positions.end() ? kNoTab : found->second;
        };
        // Puts the rows in tab order so that the cut below keeps the first tabs. Positions compare
        // as text, a row without one sorts first, and the stable sort keeps the listed order
        // within a tab.
        std::stable_sort(rows.begin(), rows.end(),
                         [&](const Section* a, const Section* b) { return tab_of(a) < tab_of(b); });
      }
      // With 70 rows in the first tab and 50 in the second, all 70 and the first 30 of the second
      // remain.
      if (rows.size() > kSpreadsheetRows) rows.resize(kSpreadsheetRows);
      std::map<std::string, std::vector<std::string>> rows_by_table;
      for (const Section* row : rows) rows_by_table[row->parents().container_id()].push_back(row->id());
      for (const auto& [table_id, row_ids] : rows_by_table) {
        // One call for each table, with no columns named, which means all of them.
        LoadCellSections(thread.document_id(), thread.id(), table_id, row_ids, {});
      }
    }
  }

  for (const std::string& id : element_config_ids) LoadElementResourceManifest(id);

  if (!bulk_load.mobile()) {
    const LoadData_Response_Index* messages = LoadIndex("Message/" + thread_id, false);
    const auto& entries = messages ? messages->entries() : LoadData_Response_Index::default_instance().entries();
    const int n = entries.size();
    // The window around entry i, or the newest when i is -1.
    int around = -1;
    // A message id that is not in the list leaves `around` at -1, and the newest messages are
    // loaded.
    if (!bulk_load.arg1().empty()) {
      for (int i = 0; i < n && around < 0; ++i) {
        if (entries[i].object_id() == bulk_load.arg1()) around = i;
      }
    } else if (thread.thread_class() == proto::threads::ThreadEnum::CHANNEL) {
      // A channel opens at the first message the user has seen.
      for (int i = n - 1; i >= 0 && n - 1 - i < kChannelSeenSearch; --i) {
        // Read into a scratch message, so probing adds nothing to the response. Of 1000 entries,
        // indexes 999 down to 924 are tried; if none fits, the newest window is used.
        Message scratch;
        const int64_t sent =
            database_->LoadObject(entries[i].object_id(), &scratch, true) ? scratch.sent_sequence() : 0;
        if (sent <= thread.seen_message_sequence()) {
          around = i;
          break;
        }
      }
    }
    // With no messages, high is -1 and low is 0, and the loop below does not run.
    int high = n - 1;
    int low = std::max(n - kMessageWindow, 0);
    if (around >= 0) {
      // Cut off at both ends of the list: were kMessageWindow 30, entry 10 of 100 would give
      // indexes 40 down to 0.
      high = std::min(around + kMessageWindow, n - 1);
      low = std::max(around - kMessageWindow, 0);
    }
    for (int i = high; i >= low; --i) LoadObject(entries[i].object_id(), false);
    LoadMessageAnnotations();
  }

  LoadIndex("ThreadMember/" + thread_id, false);
  // This list has no follow-up in FollowIndex, so its entries and their folders are loaded here.
  if (const LoadData_Response_Index* folders = LoadIndex("FolderObject/object/" + thread_id, false)) {
    for (const auto& listed : folders->entries()) {
      const FolderObject* entry = As<FolderObject>(LoadObject(listed.object_id(), false));
      if (entry && entry->has_folder_id()) LoadObject(entry->folder_id(), false);
    }
  }
  LoadIndex("Signal/thread/" + thread_id, false);
  LOG(INFO) << "LoadThread: " << BytesForLog(thread_id) << " completed in " << MillisecondsSince(start_usec) << "ms.";
}

void JsSyncerLoader::LoadCellSections(const std::string& document_id, const std::string& thread_id,
                                      const std::string& spreadsheet_id, const std::vector<std::string>& row_ids,
                                      const std::set<std::string>& col_ids) {
  const int64_t start_usec = timestamp();
  // The list is added before any cell is found, so a table without cells still reaches the page as
  // an empty list.
  Payload_DocumentCellSections* cells = response_->mutable_objects()->add_document_cell_sections();
  cells->set_document_id(document_id);
  cells->set_thread_id(thread_id);
  cells->set_spreadsheet_id(spreadsheet_id);
  for (const std::string& row_id : row_ids) {
    CellChunk chunk;
    if (!database_->LoadCellChunk(thread_id, row_id, &chunk)) continue;
    for (const CellChunk_Row& row : chunk.rows()) {
      // A chunk can hold other rows as well. Taking just the wanted one keeps a cell from being
      // added twice when two of the wanted rows share a chunk.
      if (row.row_id() != row_id) continue;
      for (const CellChunk_Cell& cell : row.cells()) {
        if (!col_ids.empty() && !col_ids.count(cell.col_id())) continue;
        if (cell.cell_section().deleted()) continue;
        *cells->add_cell_sections() = cell.cell_section();
      }
    }
  }
  LOG(INFO) << "LoadCellSections: " << BytesForLog(thread_id) << " for " << row_ids.size() << " rows completed in "
            << MillisecondsSince(start_usec) << "ms.";
}

void JsSyncerLoader::LoadFragmentCollection(const std::string& id) {
  LOG(WARN) << "Native autocomplete does not use fragment collections.";
}

}  // namespace syncer
