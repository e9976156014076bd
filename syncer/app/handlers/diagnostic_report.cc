// The editor's diagnostic report: everything the local store holds about one
// thread (the thread, its members and invitations, documents, messages and
// sections) as one payload, in the text form of the page's call texts, for the
// page to attach to a problem report.
//
// It only reads, and it must never hand over a report with objects silently
// missing: a scan that breaks off fails the report. Its cost grows with the
// whole store, since each list is a full pass over the objects of its type.
#include <sstream>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "syncer.pb.h"
#include "syncer/app/editor.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

// Appends to `out` a copy of every stored object of the type whose thread id
// is `thread_id`, byte for byte; false when the scan broke off.
template <typename T>
bool AppendThreadObjects(Storage* storage, proto::id::Type type, const std::string& thread_id,
                         google::protobuf::RepeatedPtrField<T>* out) {
  return storage->ReadType(type, [&](const leveldb::Slice&, const google::protobuf::Message& message) {
    const T* object = dynamic_cast<const T*>(&message);
    if (object && object->thread_id() == thread_id) *out->Add() = *object;
  });
}

}  // namespace

bool Handlers::GetEditorDiagnosticReport(const proto::handlers::GetEditorDiagnosticReport_Request& request,
                                         proto::handlers::GetEditorDiagnosticReport_Response* response,
                                         Changes* changes) {
  const std::string& thread_id = request.thread_id();
  Storage* storage = database_->storage();
  Payload report;
  if (!storage->Read(thread_id, report.add_threads(), true)) return false;
  // The lists match the id as asked: a temporary id whose thread has its
  // server id now finds the thread, but its parts carry the server id.
  const bool complete =
      AppendThreadObjects(storage, proto::id::THREAD_MEMBER, thread_id, report.mutable_thread_members()) &&
      AppendThreadObjects(storage, proto::id::INVITED_THREAD_MEMBER, thread_id,
                          report.mutable_invited_thread_members()) &&
      AppendThreadObjects(storage, proto::id::DOCUMENT, thread_id, report.mutable_documents()) &&
      AppendThreadObjects(storage, proto::id::MESSAGE, thread_id, report.mutable_messages()) &&
      AppendThreadObjects(storage, proto::id::SECTION, thread_id, report.mutable_sections());
  if (!complete) {
    LOG(ERROR) << "No diagnostic report of " << BytesForLog(thread_id) << ": the store could not be read whole";
    return false;
  }
  std::ostringstream text;
  if (!Editor::OutputBinary(report, text)) return false;
  response->set_report(text.str());
  return true;
}

}  // namespace syncer
