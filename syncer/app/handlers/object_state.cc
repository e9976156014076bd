// Object-state and debugging handlers: what the local replica holds about an
// object (safe to open offline, its stored checksum, unsaved edits), the
// markers the page sets on roots, the log's recent lines, the page's metrics
// and the sidebar's list of recent visits.
//
// None of them reaches the server: metrics go to the queue the metrics loop
// sends. Only RecordObjectVisit writes an object, and it adds no dirty mark:
// the list of recent visits is local to this client. None may fail on what
// the store lacks (a missing checksum, an unknown id): that shows in the
// answer, not as a failed call.
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/text_format.h>

#include "affinity.pb.h"
#include "sidebar.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/storage.h"

namespace syncer {

bool Handlers::IsSafeToOpen(const proto::handlers::IsSafeToOpen_Request& request,
                            proto::handlers::IsSafeToOpen_Response* response, Changes* changes) {
  const std::string& id = request.object_id();
  bool safe = database_->checksum()->IsRootIdSafeToOpen(id);
  if (ID::IsTempId(id)) {
    // Made here: everything it has is local.
    safe = true;
  } else if (ID::Type(id) == proto::id::THREAD) {
    Thread thread;
    if (database_->storage()->Read(id, &thread, true)) {
      if (thread.is_guest()) {
        safe = true;
      } else if (thread.has_document_id()) {
        // Marked safe or not, a document whose sections are not here cannot
        // be shown offline.
        safe = safe && database_->index()->HasEntries("Section/" + thread.document_id());
      }
    }
  }
  response->set_safe_to_open(safe);
  metrics_->Record(safe ? "available_offline" : "not_available_offline", {{"object_id", id}});
  return true;
}

bool Handlers::MarkRootIdsChecksummed(const proto::handlers::MarkRootIdsSafeToOpen_Request& request,
                                      proto::handlers::MarkRootIdsSafeToOpen_Response* response, Changes* changes) {
  if (static_cast<size_t>(request.root_ids_size()) > limits::kMaxRootIds) {
    LOG(ERROR) << "MARK_ROOT_IDS_CHECKSUMMED refused: " << request.root_ids_size() << " root ids, at most "
               << limits::kMaxRootIds;
    return false;
  }
  // A temporary id is a failed mark: it names no root of the server's.
  for (const std::string& root_id : request.root_ids()) {
    if (!database_->MarkRootIdSafeToOpen(root_id)) return false;
  }
  return true;
}

bool Handlers::ClearReceipt(const proto::handlers::ClearReceipt_Request& request,
                            proto::handlers::ClearReceipt_Response* response, Changes* changes) {
  // A failed write shows in the change record only.
  if (request.has_root_id()) database_->ClearReceipt(request.root_id(), changes);
  return true;
}

bool Handlers::DatabaseIsDirty(const proto::handlers::DatabaseIsDirty_Request& request,
                               proto::handlers::DatabaseIsDirty_Response* response, Changes* changes) {
  // Markers that cannot be read say nothing: the call fails rather than
  // answer that nothing waits for upload.
  bool dirty = false;
  if (!database_->ReadDirty(&dirty)) return false;
  response->set_is_dirty(dirty);
  return true;
}

bool Handlers::DebugChecksumData(const proto::handlers::DebugChecksumData_Request& request,
                                 proto::handlers::DebugChecksumData_Response* response, Changes* changes) {
  ChecksumValue value;
  database_->checksum()->ReadObjectChecksum(request.id(), &value);
  std::string text;
  if (!value.has_hash() || !google::protobuf::TextFormat::PrintToString(value, &text)) text = "<not found>";
  response->set_checksum_text(text);
  return true;
}

bool Handlers::LoadLogMessages(const proto::handlers::LoadLogMessages_Request& request,
                               proto::handlers::LoadLogMessages_Response* response, Changes* changes) {
  // The log hands its records newest first, all at once under its lock; the
  // page reads them oldest first.
  google::protobuf::RepeatedPtrField<LogMessage> recent;
  Log::instance().GetRecentMessages(&recent, 0);
  const int wanted = request.max_messages() > 0 ? request.max_messages() : recent.size();
  for (int i = recent.size() - 1; i >= 0 && response->messages_size() < wanted; --i) {
    response->add_messages()->Swap(recent.Mutable(i));
  }
  return true;
}

bool Handlers::RecordMetrics(const proto::handlers::RecordMetrics_Request& request,
                             proto::handlers::RecordMetrics_Response* response, Changes* changes) {
  // The queue is bounded and checks each name itself.
  for (const proto::metrics::Metric& metric : request.metrics()) metrics_->AddMetric(metric);
  for (const proto::metrics::ClientperfMetric& metric : request.clientperf_metrics()) {
    metrics_->AddClientperfMetric(metric);
  }
  return true;
}

bool Handlers::RecordObjectVisit(const proto::handlers::RecordObjectVisit_Request& request,
                                 proto::handlers::RecordObjectVisit_Response* response, Changes* changes) {
  // The folder is read, changed and written back under one edit scope: a
  // visit recorded, or a server update written, between the read and the
  // save would otherwise be overwritten by the older copy.
  Storage::EditScope scope(database_->storage());
  User user;
  if (!database_->storage()->Read(user_id_, &user, false) || !user.has_sidebar_folder_id()) return false;
  Folder folder;
  if (!database_->storage()->Read(user.sidebar_folder_id(), &folder, true)) return false;

  const std::string& visited = request.object_id();
  proto::affinity::ObjectType object_type;
  switch (ID::Type(visited)) {
    case proto::id::THREAD:
      object_type = proto::affinity::THREAD;
      break;
    case proto::id::FOLDER:
      object_type = proto::affinity::FOLDER;
      break;
    default:
      return false;
  }

  // The visit goes first; an earlier visit of the same object goes.
  google::protobuf::RepeatedPtrField<proto::sidebar::SidebarItem> earlier;
  earlier.Swap(folder.mutable_generated_sidebar()->mutable_recent_items());
  proto::sidebar::SidebarItem* first = folder.mutable_generated_sidebar()->add_recent_items();
  first->set_object_id(visited);
  first->set_priority(request.priority());
  first->set_object_type(object_type);
  for (proto::sidebar::SidebarItem& item : earlier) {
    if (item.object_id() != visited) folder.mutable_generated_sidebar()->add_recent_items()->Swap(&item);
  }
  return database_->SaveObject(&folder, changes);
}

}  // namespace syncer
