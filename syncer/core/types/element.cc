/*
 * Maintains stored lists for two of the five types here: one list of all element configs, and one
 * list per thread for the record views bound to it. UpdateIndexes writes or removes an entry,
 * while ListNames reports the list and the id to Changes, so the two must agree on the list's
 * name. The remaining types override nothing here but the checksum hook.
 */
#include "syncer/core/types/element.h"

#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

// The list of a record view bound to a thread ("kr-v:" org/record/user/thread);
// empty for a view of any other form.
std::string ThreadRecordViewList(const std::string& view_id) {
  // A view id whose parts are o, r, u and t1 gives "ThreadRecordView/t1". Any count other than
  // four gives the empty name, which both callers take to mean that the view is not listed.
  const std::vector<std::string> parts = ID::parseKestraneRecordViewSyncerId(view_id);
  if (parts.size() != 4) return std::string();
  return "ThreadRecordView/" + parts[3];
}

}  // namespace

// ---- ElementConfig

void ElementConfig::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                  const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::ElementConfig* config = Expect<::syncer::ElementConfig>(message);
  if (!config) return;
  // The last argument asks for removal. Disabling a config therefore takes it off the list just as
  // deleting it does, and a later write with it enabled puts it back.
  WriteIndexEntry(batch, changes, "ElementConfig/all", config->id(), config->id(),
                  remove || config->deleted() || config->disabled());
}

void ElementConfig::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes,
                                       Changes*) const {
  const ::syncer::ElementConfig* config = Expect<::syncer::ElementConfig>(message);
  if (!config || !local_indexes) return;
  // A disabled config goes too: the index decides how its entry shows.
  local_indexes->autocomplete()->AddElementConfig(*config);
}

// Unlike UpdateIndexes, this does not look at the config's state, so a disabled or deleted config
// is named too.
void ElementConfig::ListNames(const PbMessage& message, Changes* changes) const {
  if (changes) changes->AddIndexId("ElementConfig/all", id(message), true);
}

// The empty body replaces Type::UpdateChecksum, which would hand the message to the Checksum. The
// same holds for the four overrides further down.
void ElementConfig::UpdateChecksum(leveldb::WriteBatch*, const PbMessage&, Checksum*, Source_Type) const {}

// ---- The CRM record objects

void KestraneRecord::UpdateChecksum(leveldb::WriteBatch*, const PbMessage&, Checksum*, Source_Type) const {}

void KestraneRecordView::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                       const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::KestraneRecordView* view = Expect<::syncer::KestraneRecordView>(message);
  if (!view) return;
  // The list name comes from the view's id alone, so a removal reaches the same list as the write
  // that added the entry.
  const std::string list = ThreadRecordViewList(view->id());
  if (list.empty()) return;
  WriteIndexEntry(batch, changes, list, view->id(), view->id(), remove || view->deleted());
}

void KestraneRecordView::ListNames(const PbMessage& message, Changes* changes) const {
  if (!changes) return;
  const std::string view_id = id(message);
  const std::string list = ThreadRecordViewList(view_id);
  if (!list.empty()) changes->AddIndexId(list, view_id, true);
}

void KestraneRecordView::UpdateChecksum(leveldb::WriteBatch*, const PbMessage&, Checksum*, Source_Type) const {}

void KestraneRecordDescribeView::UpdateChecksum(leveldb::WriteBatch*, const PbMessage&, Checksum*, Source_Type) const {}

void KestraneRecordDescribeLayoutsView::UpdateChecksum(leveldb::WriteBatch*, const PbMessage&, Checksum*,
                                                       Source_Type) const {}

}  // namespace syncer::types
