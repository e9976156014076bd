// Editor and document handlers: what the document editor of the page saves
// and asks for. The sections it changed, merged into the stored ones; a
// checklist item ticked; the user's task pins and hides; the record that an
// editor opened a thread; local snapshots of a document as the page showed
// it; and which threads hold tables.
//
// Local only: none calls the server; what they change reaches it through the
// dirty lists their writes leave. None writes an object the request does not
// name (the user's own record for tasks), and none lets an id from the page
// become a key or an object's id before its form is checked.
#include <map>
#include <string>
#include <vector>

#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/app/metrics.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// The dirty marks: the numbers of the fields changed.
constexpr int kSectionAttributes = 16;
constexpr int kUserTaskChanges = 89;

}  // namespace

bool Handlers::ToggleSectionCheckedState(const proto::handlers::ToggleSectionCheckedState_Request& request,
                                         proto::handlers::ToggleSectionCheckedState_Response* response,
                                         Changes* changes) {
  // The section must be stored to be toggled, so its id only needs to be one
  // of a section: a cell lives in its row's chunk and is toggled by the
  // editor's own update.
  if (ID::Type(request.section_id()) != proto::id::SECTION) {
    LOG(ERROR) << "TOGGLE_SECTION_CHECKED_STATE refused: '" << BytesForLog(request.section_id())
               << "' is no SECTION id";
    return false;
  }
  Storage::EditScope scope(database_->storage());
  Section section;
  if (!database_->storage()->Read(request.section_id(), &section, true)) return false;
  const bool checked = request.has_checked() ? request.checked() : !section.attributes().checked();
  section.mutable_attributes()->set_checked(checked);
  section.set_updated_usec(timestamp());
  section.add_dirty(kSectionAttributes);
  return database_->SaveObject(&section, changes);
}

bool Handlers::UpdateFromEditor(const proto::handlers::UpdateFromEditor_Request& request,
                                proto::handlers::UpdateFromEditor_Response* response, Changes* changes) {
  // New sections take the thread and document ids, and the section list of
  // the document is named after it.
  if (!CheckPageId("UPDATE_FROM_EDITOR", request.thread_id(), proto::id::THREAD) ||
      !CheckPageId("UPDATE_FROM_EDITOR", request.document_id(), proto::id::DOCUMENT)) {
    return false;
  }
  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  std::vector<std::string> ordered_section_ids;
  if (rollouts.syncer_position_path_update()) {
    database_->index()->ListIds("Section/" + request.document_id(), &ordered_section_ids);
  }
  return database_->storage()->UpdateFromEditor(request.thread_id(), request.document_id(),
                                                request.document_data().sections(), changes, ordered_section_ids,
                                                rollouts);
}

bool Handlers::RecordEditorLoad(const proto::handlers::RecordEditorLoad_Request& request,
                                proto::handlers::RecordEditorLoad_Response* response, Changes* changes) {
  const std::string& thread_id = request.thread_id();
  if (ID::IsTempId(thread_id) || !HasIdForm(thread_id, proto::id::THREAD)) {
    LOG(ERROR) << "Bad thread: " << BytesForLog(thread_id);
    return false;
  }
  Checksum* checksum = database_->checksum();
  const bool opened = checksum->IsRootIdOpened(thread_id);
  // A marker that could not be written is logged and counted by the write;
  // the load is still recorded, and the next one asks again.
  if (!opened && !checksum->MarkRootIdOpened(thread_id)) {
    LOG(WARN) << "RECORD_EDITOR_LOAD: the opened marker of " << thread_id << " was not written";
  }
  const bool available = checksum->IsRootIdSafeToOpen(thread_id);
  metrics_->Record(std::string(opened ? "non_first_open" : "first_open") + (available ? "_available" : "_unavailable"));
  return true;
}

bool Handlers::SaveLocalDocumentSnapshot(const proto::handlers::SaveLocalDocumentSnapshot_Request& request,
                                         proto::handlers::SaveLocalDocumentSnapshot_Response* response,
                                         Changes* changes) {
  // The document id is part of the snapshot's key.
  if (!CheckPageId("SAVE_LOCAL_DOCUMENT_SNAPSHOT", request.document_id(), proto::id::DOCUMENT)) return false;
  LocalDocumentSnapshot snapshot;
  *snapshot.mutable_document_data() = request.document_data();
  snapshot.set_dom(request.dom());
  return database_->storage()->SaveLocalDocumentSnapshot(request.document_id(), snapshot,
                                                         std::to_string(request.snapshot_ms()), changes);
}

bool Handlers::GetLocalDocumentSnapshots(const proto::handlers::GetLocalDocumentSnapshots_Request& request,
                                         proto::handlers::GetLocalDocumentSnapshots_Response* response,
                                         Changes* changes) {
  // The document id is the prefix of the keys read: another form could list
  // another document's snapshots.
  if (!CheckPageId("GET_LOCAL_DOCUMENT_SNAPSHOTS", request.document_id(), proto::id::DOCUMENT)) return false;
  database_->storage()->ReadLocalDocumentSnapshots(request.document_id(), response->mutable_snapshots());
  return true;
}

bool Handlers::GetThreadIdsWithTablesFromList(const proto::handlers::GetThreadIdsWithTablesFromList_Request& request,
                                              proto::handlers::GetThreadIdsWithTablesFromList_Response* response,
                                              Changes* changes) {
  const std::vector<std::string> thread_ids(request.thread_ids().begin(), request.thread_ids().end());
  std::vector<std::string> with_tables;
  database_->autocomplete()->FilterThreadsWithTables(thread_ids, &with_tables);
  for (std::string& id : with_tables) response->add_thread_ids(std::move(id));
  return true;
}

bool Handlers::UpdateTasks(const proto::handlers::UpdateTasks_Request& request,
                           proto::handlers::UpdateTasks_Response* response, Changes* changes) {
  if (static_cast<size_t>(request.task_changes_size()) > limits::kMaxEditedObjects) {
    LOG(ERROR) << "UPDATE_TASKS refused: " << request.task_changes_size() << " task changes, at most "
               << limits::kMaxEditedObjects;
    return false;
  }
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, true)) {
    LOG(ERROR) << "UPDATE_TASKS: the signed-in user is not stored";
    return false;
  }
  std::map<std::string, int> entry_of_task;
  for (int i = 0; i < user.task_changes_size(); ++i) entry_of_task.emplace(user.task_changes(i).task_id(), i);
  for (const proto::handlers::UpdateTasks_Request_TaskChange& change : request.task_changes()) {
    auto [entry, added] = entry_of_task.emplace(change.task_id(), user.task_changes_size());
    User_TaskChange* task = added ? user.add_task_changes() : user.mutable_task_changes(entry->second);
    task->set_task_id(change.task_id());
    if (change.has_pinned()) task->set_pinned(change.pinned());
    if (change.has_hidden()) task->set_hidden(change.hidden());
  }
  user.add_dirty(kUserTaskChanges);
  return database_->SaveObjects({&user}, changes);
}

}  // namespace syncer
