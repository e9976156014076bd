// Bulk data loads: the data of one screen of the page, read from the local
// store into one response by syncer::JsSyncerLoader.
//
// A load never reaches the server and writes only one thing: the parcels it
// could not find are marked wanted, so that the parcel loops fetch them. It
// never refuses what the store lacks (missing objects stay as empty messages,
// a document that may not be shown offline gives no sections); it refuses only
// a request whose lists exceed their bounds (request_limits.h), before it reads
// anything. A bulk load or a parcel of a kind this build does not know is
// skipped with a log line, not read as the kind its field defaults to.
#include <cstddef>
#include <set>
#include <string>
#include <utility>

#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/js_syncer_loader.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// Whether every list of the request is within its bound; logs the first that
// is not.
bool WithinBounds(const LoadData_Request& request) {
  size_t row_ids = 0;
  for (const LoadData_Request_CellSectionLoad& load : request.cell_section_loads()) row_ids += load.row_ids_size();
  const struct {
    const char* what;
    size_t count;
    size_t bound;
  } lists[] = {
      {"object ids", static_cast<size_t>(request.object_ids_size()), limits::kMaxObjectIds},
      {"index ids", static_cast<size_t>(request.index_ids_size()), limits::kMaxIndexIds},
      {"bulk loads", static_cast<size_t>(request.bulk_loads_size()), limits::kMaxBulkLoads},
      {"parcels", static_cast<size_t>(request.parcels_size()), limits::kMaxParcels},
      {"fragment collection ids", static_cast<size_t>(request.fragment_collection_ids_size()),
       limits::kMaxFragmentCollectionIds},
      {"cell section loads", static_cast<size_t>(request.cell_section_loads_size()), limits::kMaxCellSectionLoads},
      {"cell row ids", row_ids, limits::kMaxCellRowIds},
  };
  for (const auto& list : lists) {
    if (list.count <= list.bound) continue;
    LOG(ERROR) << "LOAD_DATA refused: " << list.count << " " << list.what << ", at most " << list.bound;
    return false;
  }
  return true;
}

}  // namespace

bool Handlers::LoadData(const proto::handlers::LoadData_Request& request, proto::handlers::LoadData_Response* response,
                        Changes* changes) {
  // An absent request is the empty one.
  const LoadData_Request& load = request.load_data_request();
  LoadData_Response* loaded = response->mutable_load_data_response();
  if (!WithinBounds(load)) return false;
  JsSyncerLoader loader(database_, metrics_, &load, loaded);

  for (const LoadData_Request_BulkLoad& bulk_load : load.bulk_loads()) {
    // A kind of a newer build would read as the inbox.
    if (HoldsUnknownEnumValue(bulk_load, LoadData_Request_BulkLoad::kTypeFieldNumber)) {
      LOG(WARN) << "LOAD_DATA skips a bulk load of a kind this build does not know";
      continue;
    }
    switch (bulk_load.type()) {
      case LoadData_Request_BulkLoad::INBOX:
        loader.LoadInbox();
        break;
      case LoadData_Request_BulkLoad::THREAD: {
        loader.LoadThread(bulk_load);
        proto::handlers::IsSafeToOpen_Request asked;
        asked.set_object_id(bulk_load.arg0());
        proto::handlers::IsSafeToOpen_Response answer;
        if (IsSafeToOpen(asked, &answer, changes)) {
          // Only a thread carries the answer; any other object of that id
          // is left as stored.
          if (Thread* thread = dynamic_cast<Thread*>(loader.LoadObject(bulk_load.arg0(), false))) {
            thread->set_is_safe_to_open(answer.safe_to_open());
          }
        }
        break;
      }
      case LoadData_Request_BulkLoad::FOLDER_GRID_SCROLL:
        loader.LoadFolderGridScroll();
        break;
      case LoadData_Request_BulkLoad::MESSAGE_LIST_SCROLL:
        loader.LoadMessageListScroll();
        break;
      case LoadData_Request_BulkLoad::SIDEBAR:
        loader.LoadSidebar(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::FOLDER:
        loader.LoadFolder(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::THREAD_COPY:
        loader.LoadThread(bulk_load);
        break;
      case LoadData_Request_BulkLoad::WORKGROUP:
      case LoadData_Request_BulkLoad::WORKGROUP_HOMEPAGE:
        loader.LoadWorkgroup(bulk_load.arg0());
        break;
      case LoadData_Request_BulkLoad::ALL_DOCUMENTS:
        loader.LoadAllDocuments();
        break;
      default:
        // The other kinds are the page's to serve; they load nothing here.
        break;
    }
  }

  for (const std::string& id : load.object_ids()) loader.LoadObject(id, true);
  for (const std::string& name : load.index_ids()) loader.LoadIndex(name, false);
  for (const std::string& id : load.fragment_collection_ids()) loader.LoadFragmentCollection(id);

  std::set<std::pair<Parcel_Type, std::string>> missing;
  for (const std::string& key : loader.missing_thumbnail_keys()) missing.emplace(Parcel::THUMBNAIL, key);
  for (const std::string& key : loader.missing_manifest_keys()) missing.emplace(Parcel::ELEMENT_RESOURCE_MANIFEST, key);
  for (const Parcel& parcel : load.parcels()) {
    // A type of a newer build would read as a thumbnail, or be wanted from
    // the server under a type nothing here serves.
    if (HoldsUnknownEnumValue(parcel, Parcel::kTypeFieldNumber)) {
      LOG(WARN) << "LOAD_DATA skips a parcel of a type this build does not know";
      continue;
    }
    loader.LoadParcel(parcel, &missing);
  }
  // A failed write is logged and reported by the store; the load stands.
  if (!missing.empty()) database_->storage()->ReferenceParcels(missing, "0");

  for (const LoadData_Request_CellSectionLoad& cells : load.cell_section_loads()) {
    const std::set<std::string> col_ids(cells.col_ids().begin(), cells.col_ids().end());
    const std::vector<std::string> row_ids(cells.row_ids().begin(), cells.row_ids().end());
    loader.LoadCellSections(cells.document_id(), cells.thread_id(), cells.spreadsheet_id(), row_ids, col_ids);
  }
  return true;
}

}  // namespace syncer
