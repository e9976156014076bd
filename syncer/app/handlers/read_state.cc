// Signals and read state: every unread thread marked read up to its latest
// message, and the user's signals (notifications) marked seen, read or
// unread, in bulk.
//
// Local only: none calls the server; the marks they leave drive the upload,
// and the store's upkeep of each written thread and signal moves the unread
// lists and counts of the local indexes with it. They change only the read
// state of the objects they name or find, never anything else of them, and
// they re-read each object under the store's edit scope before they change
// it, so an edit that landed since the scan is kept.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using PbMessage = google::protobuf::Message;

// The dirty marks: the numbers of the fields changed.
constexpr int kThreadUnreadCount = 13;
constexpr int kThreadSeenMessageSequence = 16;
constexpr int kThreadFromMarkAllAsRead = 29;
constexpr int kSignalUnseenUsec = 11;
constexpr int kSignalRead = 22;
constexpr int kSignalUnreadUsec = 23;

// Whether MARK_ALL_THREADS_READ marks the thread: it has unread messages up
// to a snippet message newer than what was seen and, when only the inbox is
// asked for, the inbox shows it.
bool MarksAsRead(const Thread& thread, bool inbox_only) {
  if (thread.unread_count() < 1) return false;
  if (!thread.inbox_record().has_snippet_message()) return false;
  if (thread.inbox_record().snippet_message().sequence() <= thread.seen_message_sequence()) return false;
  return !inbox_only || !IsThreadHiddenFromInbox(thread);
}

// The ids of a signal request: each of a signal, at most the bound.
bool CheckSignalIds(const char* handler, const google::protobuf::RepeatedPtrField<std::string>& ids) {
  if (static_cast<size_t>(ids.size()) > limits::kMaxEditedObjects) {
    LOG(ERROR) << handler << " refused: " << ids.size() << " signal ids, at most " << limits::kMaxEditedObjects;
    return false;
  }
  return CheckPageIds(handler, ids, proto::id::SIGNAL);
}

}  // namespace

bool Handlers::MarkAllThreadsRead(const proto::handlers::MarkAllThreadsRead_Request& request,
                                  proto::handlers::MarkAllThreadsRead_Response* response, Changes* changes) {
  Storage* storage = database_->storage();
  const bool inbox_only = request.inbox_only();
  // The scan runs over a snapshot without the lock; only what it finds is
  // read again, under the scope, and marked when it still qualifies.
  std::vector<std::string> candidates;
  const bool scanned = storage->ReadType(proto::id::THREAD, [&](const leveldb::Slice& id, const PbMessage& object) {
    const auto* thread = dynamic_cast<const Thread*>(&object);
    if (thread && MarksAsRead(*thread, inbox_only)) candidates.push_back(id.ToString());
  });
  metrics_->Record("mark_all_threads_read");
  if (!scanned) {
    LOG(ERROR) << "MARK_ALL_THREADS_READ: the threads could not all be read; none marked";
    return false;
  }
  if (candidates.empty()) return true;

  Storage::EditScope scope(storage);
  std::vector<std::unique_ptr<Thread>> marked;
  for (const std::string& id : candidates) {
    auto thread = std::make_unique<Thread>();
    if (!storage->Read(id, thread.get(), false) || !MarksAsRead(*thread, inbox_only)) continue;
    thread->mutable_inbox_record()->clear_deprecated_read_state();
    thread->clear_unread_count();
    thread->set_seen_message_sequence(thread->inbox_record().snippet_message().sequence());
    thread->set_from_mark_all_as_read(true);
    thread->add_dirty(kThreadSeenMessageSequence);
    thread->add_dirty(kThreadUnreadCount);
    thread->add_dirty(kThreadFromMarkAllAsRead);
    marked.push_back(std::move(thread));
  }
  if (marked.empty()) return true;
  std::vector<const PbMessage*> save;
  save.reserve(marked.size());
  for (const auto& thread : marked) save.push_back(thread.get());
  return database_->SaveObjects(save, changes);
}

bool Handlers::MarkSignalsAsSeen(const proto::handlers::MarkSignalsAsSeen_Request& request,
                                 proto::handlers::MarkSignalsAsSeen_Response* response, Changes* changes) {
  if (!CheckSignalIds("MARK_SIGNALS_AS_SEEN", request.signal_ids())) return false;
  Storage* storage = database_->storage();
  Storage::EditScope scope(storage);
  std::vector<std::unique_ptr<Signal>> signals;
  for (const std::string& id : request.signal_ids()) {
    auto signal = std::make_unique<Signal>();
    if (!storage->Read(id, signal.get(), true)) continue;
    signal->set_unseen_usec(0);
    signal->add_dirty(kSignalUnseenUsec);
    signal->set_unread_usec(0);
    signal->add_dirty(kSignalUnreadUsec);
    signal->set_read(true);
    signal->add_dirty(kSignalRead);
    signals.push_back(std::move(signal));
  }
  std::vector<const PbMessage*> save;
  save.reserve(signals.size());
  for (const auto& signal : signals) save.push_back(signal.get());
  return database_->SaveObjects(save, changes);
}

bool Handlers::SetSignalsRead(const proto::handlers::SetSignalsRead_Request& request,
                              proto::handlers::SetSignalsRead_Response* response, Changes* changes) {
  if (!CheckSignalIds("SET_SIGNALS_READ", request.signal_ids())) return false;
  const bool read = request.read();
  Storage* storage = database_->storage();
  Storage::EditScope scope(storage);
  std::vector<std::unique_ptr<Signal>> signals;
  for (const std::string& id : request.signal_ids()) {
    auto signal = std::make_unique<Signal>();
    if (!storage->Read(id, signal.get(), true)) continue;
    signal->set_read(read);
    signal->add_dirty(kSignalRead);
    signal->set_unread_usec(read ? 0 : timestamp());
    signal->add_dirty(kSignalUnreadUsec);
    signals.push_back(std::move(signal));
  }
  std::vector<const PbMessage*> save;
  save.reserve(signals.size());
  for (const auto& signal : signals) save.push_back(signal.get());
  return database_->SaveObjects(save, changes);
}

}  // namespace syncer
