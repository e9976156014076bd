// syncer::JsSyncerLoader: the work of one bulk data load.
//
// The page asks for the data of a screen (the inbox, a document thread, a
// folder, the sidebar, a workgroup) in one LoadData request; the loader reads
// it from the local store into one LoadData response, by a fixed plan per kind
// of bulk load, and remembers what it has put in so that every object and
// every index list goes into the response once, whichever plan reaches it
// first. It never calls the server and writes nothing: the parcels it could
// not find are collected for the caller, which marks them wanted.
//
// Requested objects (the request's object ids and the sections of a thread's
// document) count towards the mobile budget (request_limits.h); for a mobile
// request, those beyond it go into the response's follow-up request instead.
// Every other load of a plan is neither counted nor deferred.
//
// A loader is made for one call and used on that call's thread only; it takes
// no lock of its own, and each read takes the locks of the service it goes
// through. There is no snapshot over a whole load: a write that lands during
// it may be seen in part. Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_JS_SYNCER_LOADER_H_
#define SYNCER_APP_HANDLERS_JS_SYNCER_LOADER_H_

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "syncer.pb.h"

namespace syncer {

class Database;
class Metrics;

class JsSyncerLoader {
 public:
  // All four outlive the loader; the response is filled in place.
  JsSyncerLoader(Database* database, Metrics* metrics, const LoadData_Request* request, LoadData_Response* response);
  JsSyncerLoader(const JsSyncerLoader&) = delete;
  JsSyncerLoader& operator=(const JsSyncerLoader&) = delete;

  // The object's message in the response's payload, read on first use (an
  // object that is not stored leaves an empty message of its type there).
  // Null for a cell section (they come through LoadCellSections only), an id
  // of a type the payload has no list for, a user's record view that is not
  // stored yet, and a requested object deferred to the follow-up request.
  google::protobuf::Message* LoadObject(const std::string& id, bool requested);
  // The index list in the response, made on first use and followed by the
  // loads its name calls for; `deep` loads a folder listing's every entry and
  // what it files. Null for the sections of a document that may not be shown
  // offline, which add nothing.
  LoadData_Response_Index* LoadIndex(const std::string& name, bool deep);

  // ---- The plans of the kinds of bulk load.
  void LoadInbox();
  // A thread with its document, sections, spreadsheet cells (of at most 100
  // rows), element manifests, a window of its messages, members, folder
  // entries and signals.
  void LoadThread(const LoadData_Request_BulkLoad& bulk_load);
  void LoadSidebar(const std::string& user_id);
  void LoadFolder(const std::string& folder_id);
  void LoadWorkgroup(const std::string& workgroup_id);
  void LoadAllDocuments();
  void LoadMessageListScroll();
  void LoadFolderGridScroll();

  // ---- Their pieces.
  void LoadFolderObject(const std::string& id);
  void LoadThreadThumbnail(const std::string& thread_id);
  void LoadElementResourceManifest(const std::string& element_config_id);
  // The request's own parcel; one that is not stored goes into `missing`
  // (and out of the response) unless its key is temporary.
  void LoadParcel(const Parcel& wanted, std::set<std::pair<Parcel_Type, std::string>>* missing);
  // The replies and comments of the messages already in the response.
  void LoadMessageAnnotations();
  // The cells of the rows (of the columns in `col_ids`, every column when it
  // is empty), not deleted, as one cell-section list of the response.
  void LoadCellSections(const std::string& document_id, const std::string& thread_id, const std::string& spreadsheet_id,
                        const std::vector<std::string>& row_ids, const std::set<std::string>& col_ids);
  void LoadFragmentCollection(const std::string& id);

  // The keys of the thumbnail and manifest parcels the plans found missing.
  const std::vector<std::string>& missing_thumbnail_keys() const { return missing_thumbnail_keys_; }
  const std::vector<std::string>& missing_manifest_keys() const { return missing_manifest_keys_; }

 private:
  // LoadObject's read into a new message of the id's list, or null.
  google::protobuf::Message* ReadIntoPayload(const std::string& id);
  // Whether the document's sections may go to the page: its thread is made
  // here, a guest thread or marked safe to open.
  bool MayLoadSections(const std::string& document_id);
  // The loads that follow a new index, by its name.
  void FollowIndex(const std::string& name, bool deep, const LoadData_Response_Index& index);

  Database* const database_;
  Metrics* const metrics_;
  const LoadData_Request* const request_;
  LoadData_Response* const response_;
  int requested_count_ = 0;
  // 64 bits: without the mobile budget nothing stops the sum at 2 GB.
  int64_t requested_bytes_ = 0;
  // What is already in the response, owned by it. An id whose load gave no
  // message maps to null.
  std::unordered_map<std::string, google::protobuf::Message*> objects_;
  std::unordered_map<std::string, LoadData_Response_Index*> indexes_;
  std::vector<std::string> missing_thumbnail_keys_;
  std::vector<std::string> missing_manifest_keys_;
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_JS_SYNCER_LOADER_H_
