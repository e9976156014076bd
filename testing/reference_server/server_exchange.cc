// The server's side of the sync exchanges over the reference server's store:
// pages of changes, bulk payloads, the merge of uploads, the checksum
// comparison and repair, and parcels.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <leveldb/iterator.h>

#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/reference_server/server_keys.h"
#include "testing/reference_server/server_store.h"
#include "threads_common.pb.h"

namespace syncer::testing {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

namespace keys = server_keys;

constexpr char kTempPrefix[] = "temp:";
// The dirty mark of a new object: every field is the client's.
constexpr int kNewObjectMark = 1;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Replaces every string of the message, at any depth, that is a temporary id
// the lookup maps. The object's own id and temporary id stay: the first is
// set by the caller, the second names what the client sent.
void RewriteTempIds(PbMessage* message, const std::function<std::string(const std::string&)>& lookup, bool top) {
  const google::protobuf::Reflection* reflection = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (top && (field->number() == header::kId || field->name() == "temp_id")) continue;
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          const std::string value = reflection->GetRepeatedString(*message, field, i);
          if (!StartsWith(value, kTempPrefix)) continue;
          const std::string mapped = lookup(value);
          if (!mapped.empty()) reflection->SetRepeatedString(message, field, i, mapped);
        }
      } else {
        const std::string value = reflection->GetString(*message, field);
        if (!StartsWith(value, kTempPrefix)) continue;
        const std::string mapped = lookup(value);
        if (!mapped.empty()) reflection->SetString(message, field, mapped);
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(*message, field); ++i) {
          RewriteTempIds(reflection->MutableRepeatedMessage(message, field, i), lookup, false);
        }
      } else {
        RewriteTempIds(reflection->MutableMessage(message, field), lookup, false);
      }
    }
  }
}

// Fields a client's edit may change: the header's bookkeeping is the
// server's, and the client's own fields never count.
bool Mergeable(const FieldDescriptor* field) {
  switch (field->number()) {
    case header::kId:
    case header::kSequence:
    case header::kDirty:
    case header::kPending:
    case header::kPartChecksum:
    case header::kModality:
    case header::kOverlaySequence:
      return false;
    default:
      break;
  }
  if (field->name() == "temp_id" || field->name() == "merged_state") return false;
  return field->number() < header::kFirstLocalField;
}

std::set<int> ChangedFields(const PbMessage& object) {
  std::set<int> numbers;
  const google::protobuf::Reflection* reflection = object.GetReflection();
  for (int number : {header::kDirty, header::kPending}) {
    const FieldDescriptor* field = object.GetDescriptor()->FindFieldByNumber(number);
    if (!field || !field->is_repeated() || field->cpp_type() != FieldDescriptor::CPPTYPE_INT32) continue;
    for (int i = 0; i < reflection->FieldSize(object, field); ++i) {
      numbers.insert(reflection->GetRepeatedInt32(object, field, i));
    }
  }
  return numbers;
}

// `base` takes the value the upload holds of each changed field (absent when
// the upload clears it); every other field stays as the server has it. A
// field number the message does not declare is ignored.
void MergeFields(PbMessage* base, const PbMessage& upload, const std::set<int>& changed) {
  const google::protobuf::Descriptor* descriptor = base->GetDescriptor();
  std::set<const FieldDescriptor*> merged;
  for (int number : changed) {
    const FieldDescriptor* field = descriptor->FindFieldByNumber(number);
    if (field && Mergeable(field)) merged.insert(field);
  }
  std::unique_ptr<PbMessage> only(upload.New());
  only->CopyFrom(upload);
  std::vector<const FieldDescriptor*> fields;
  only->GetReflection()->ListFields(*only, &fields);
  for (const FieldDescriptor* field : fields) {
    if (!merged.count(field)) only->GetReflection()->ClearField(only.get(), field);
  }
  only->GetReflection()->MutableUnknownFields(only.get())->Clear();
  for (const FieldDescriptor* field : merged) base->GetReflection()->ClearField(base, field);
  base->MergeFrom(*only);
}

// A client marks an edit of a message's text with the number of the
// message's edit history, which it does not send: the server takes the new
// text and mentions and files the ones they replace in the history. An
// upload sent again after its reply was lost finds the text already taken
// and adds nothing.
void TakeMessageEdit(const PbMessage& upload, PbMessage* base, std::set<int>* changed) {
  if (base->GetDescriptor() != Message::descriptor() || !changed->erase(Message::kEditMessageBundleFieldNumber)) {
    return;
  }
  const Message& edit = static_cast<const Message&>(upload);
  Message* held = static_cast<Message*>(base);
  changed->insert(Message::kTextFieldNumber);
  changed->insert(Message::kMentionsFieldNumber);
  if (held->text() == edit.text() && held->mentions().SerializeAsString() == edit.mentions().SerializeAsString()) {
    return;
  }
  proto::threads::EditMessageBundle* history = held->mutable_edit_message_bundle();
  proto::threads::EditMessageState* state = history->add_edits();
  state->set_prev_text(held->text());
  if (held->has_mentions()) *state->mutable_prev_mentions() = held->mentions();
  state->set_updated_usec(timestamp());
  history->set_last_updated_usec(state->updated_usec());
}

void SetString(PbMessage* message, const FieldDescriptor* field, const std::string& value) {
  if (field && !field->is_repeated() && field->type() == FieldDescriptor::TYPE_STRING) {
    message->GetReflection()->SetString(message, field, value);
  }
}

void Clear(PbMessage* message, const FieldDescriptor* field) {
  if (field) message->GetReflection()->ClearField(message, field);
}

std::string TempIdOf(const PbMessage& object) {
  const FieldDescriptor* field = object.GetDescriptor()->FindFieldByName("temp_id");
  if (!field || field->is_repeated() || field->type() != FieldDescriptor::TYPE_STRING) return std::string();
  return object.GetReflection()->GetString(object, field);
}

// The object as the server keeps it: under its server id, without the
// client's bookkeeping. The temporary id it was made under is the caller's
// to set.
void Normalize(PbMessage* object, const std::string& id) {
  const google::protobuf::Descriptor* descriptor = object->GetDescriptor();
  SetString(object, descriptor->FindFieldByNumber(header::kId), id);
  Clear(object, descriptor->FindFieldByNumber(header::kDirty));
  Clear(object, descriptor->FindFieldByNumber(header::kPending));
  Clear(object, descriptor->FindFieldByName("temp_id"));
  Clear(object, descriptor->FindFieldByName("merged_state"));
  // A local forced resync marks the copy; the server's own is never marked.
  if (header::ReadUInt64(*object, header::kModality) == Type::kForcedResyncMark) {
    Clear(object, descriptor->FindFieldByNumber(header::kModality));
  }
  ClearLocalFields(object);
}

// What a thread's inbox record shows of its document, which the server
// derives from the document: a client that edits the document takes it into
// its own copy of the thread at once, without a dirty mark, and sends only
// the document, so an upload that names the document's title or mini-app
// mode is the server's cue to take them into the thread.
struct DerivedInbox {
  std::optional<std::string> effective_title;
  std::optional<proto::threads::MiniAppMode::Type> miniapp_mode_type;
};

// The thread takes what the inbox record derives from its document.
void ApplyDerivedInbox(const DerivedInbox& derived, Thread* thread) {
  Thread_InboxRecord* inbox = thread->mutable_inbox_record();
  if (derived.effective_title) inbox->set_effective_title(*derived.effective_title);
  if (derived.miniapp_mode_type) inbox->set_miniapp_mode_type(*derived.miniapp_mode_type);
}

// Folder trees are a handful of levels deep; a chain of parents longer than
// this is a loop among the folders of one upload.
constexpr int kMaxFolderDepth = 256;

uint64_t RandomWord() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> hold(mutex);
  return (static_cast<uint64_t>(device()) << 32) | device();
}

}  // namespace

bool ServerStore::ReadChanges(const std::string& user_id, int64_t after, int limit, Page* page) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  return ReadChangesLocked(user_id, after, std::numeric_limits<int64_t>::max(), limit, page);
}

bool ServerStore::ReadChangesLocked(const std::string& user_id, int64_t after, int64_t through, int limit, Page* page) {
  limit = std::max(limit, 1);
  after = std::max<int64_t>(after, 0);
  const std::string prefix = keys::VersionPrefix(user_id);
  std::vector<std::pair<int64_t, std::string>> entries;
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(db::ReadOptions()));
    for (it->Seek(keys::Version(user_id, after + 1));
         it->Valid() && it->key().starts_with(prefix) && entries.size() <= static_cast<size_t>(limit); it->Next()) {
      const std::string hex = it->key().ToString().substr(prefix.size());
      const int64_t version = static_cast<int64_t>(std::strtoull(hex.c_str(), nullptr, 16));
      if (version > through) break;
      entries.emplace_back(version, it->value().ToString());
    }
    if (!it->status().ok()) return false;
  }
  page->more = entries.size() > static_cast<size_t>(limit);
  if (page->more) entries.resize(limit);
  page->end = page->more ? entries.back().first : std::min(std::max(version_, after), through);
  std::set<std::string> roots;
  std::set<std::string> added;
  std::vector<std::string> cell_parents;
  for (const auto& [version, id] : entries) {
    std::unique_ptr<PbMessage> stored;
    if (!ReadStored(user_id, id, &stored) || !AddToPayload(user_id, id, *stored, &page->payload)) continue;
    added.insert(id);
    if (ID::IsCellSectionId(id)) {
      const Section& cell = static_cast<const Section&>(*stored);
      cell_parents.insert(cell_parents.end(), cell.parents().ids().begin(), cell.parents().ids().end());
    } else {
      roots.insert(Type::Of(ID::Type(id)).root_id(*stored));
    }
  }
  // The engine drops a cell whose row or column section it does not hold,
  // and a page need not hold them: they come along.
  for (const std::string& id : cell_parents) {
    std::unique_ptr<PbMessage> stored;
    if (added.count(id) || !ReadStored(user_id, id, &stored)) continue;
    if (AddToPayload(user_id, id, *stored, &page->payload)) added.insert(id);
  }
  for (const std::string& root_id : roots) {
    std::map<std::string, RootSummary> summary = ReadRoots(user_id, root_id);
    auto it = summary.find(root_id);
    if (it == summary.end() || it->second.newest > page->end) continue;
    page->receipts.emplace_back();
    FillReceipt(user_id, root_id, RootChecksumOf(it->second.hashes), &page->receipts.back());
  }
  return true;
}

int64_t ServerStore::AccountBytes(const std::string& user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return 0;
  int64_t bytes = 0;
  db::SnapshotScan scan(db_.get());
  for (scan.Seek(keys::ObjectPrefix(user_id)); scan.Valid(); scan.Next()) {
    bytes += static_cast<int64_t>(scan.value().size());
  }
  return bytes;
}

bool ServerStore::MakeBulkPayloads(const std::string& user_id, int64_t payload_bytes, std::vector<std::string>* ids,
                                   std::vector<int64_t>* sizes, int64_t* end) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  auto made = bulk_sets_.find(user_id);
  if (made != bulk_sets_.end() && made->second.object_writes == object_writes_ &&
      made->second.payload_bytes == payload_bytes) {
    *ids = made->second.ids;
    *sizes = made->second.sizes;
    *end = made->second.end;
    return true;
  }
  leveldb::WriteBatch batch;
  Payload payload;
  int64_t bytes = 0;
  const auto flush = [&] {
    if (bytes == 0) return;
    const std::string id = keys::Hex16(RandomWord()) + keys::Hex16(RandomWord());
    const std::string serialised = payload.SerializeAsString();
    batch.Put(keys::Bulk(id), user_id + serialised);
    ids->push_back(id);
    sizes->push_back(static_cast<int64_t>(serialised.size()));
    payload.Clear();
    bytes = 0;
  };
  const std::string prefix = keys::ObjectPrefix(user_id);
  db::SnapshotScan scan(db_.get());
  // Cells go after every section, so that a cell never comes before its row
  // and column.
  std::vector<std::pair<std::string, std::string>> cells;
  const auto add = [&](const std::string& id, const leveldb::Slice& value) {
    std::unique_ptr<PbMessage> object = Type::Of(ID::Type(id)).New();
    if (!object || !object->ParsePartialFromArray(value.data(), static_cast<int>(value.size())) ||
        !AddToPayload(user_id, id, *object, &payload)) {
      return;
    }
    bytes += static_cast<int64_t>(value.size());
    if (bytes >= payload_bytes) flush();
  };
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    const std::string id = scan.key().ToString().substr(prefix.size());
    if (ID::IsCellSectionId(id)) {
      cells.emplace_back(id, scan.value().ToString());
      continue;
    }
    add(id, scan.value());
  }
  for (const auto& [id, value] : cells) add(id, value);
  flush();
  if (!scan.status().ok() || !Commit(&batch)) return false;
  *end = version_;
  bulk_sets_[user_id] = BulkSet{object_writes_, payload_bytes, *ids, *sizes, *end};
  return true;
}

bool ServerStore::ReadBulkPayload(const std::string& user_id, const std::string& bulk_id, std::string* bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string value;
  if (!db_ || !db_->Get(db::ReadOptions(), keys::Bulk(bulk_id), &value).ok()) return false;
  if (value.size() < user_id.size() || value.compare(0, user_id.size(), user_id) != 0) return false;
  *bytes = value.substr(user_id.size());
  return true;
}

bool ServerStore::SavePayloads(const std::string& user_id, const proto::api::SavePayloadsRequest& request,
                               proto::api::SyncerResponse* reply, std::string* error, std::vector<Page>* written,
                               int written_limit) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) {
    *error = "no account " + user_id;
    return false;
  }
  // A client's uploads are taken in the order of their client sequences.
  // One that comes after a later one of its client was taken is one the
  // client gave up on while it was on its way (the client stopped, and sent
  // what it had claimed again, newer, since): taken now, it would put older
  // content over newer. The same upload once more (equal sequences) is taken
  // again; it finds what it saved the first time.
  const std::string client_key = request.client_sequence_id().empty()
                                     ? std::string()
                                     : keys::ClientSequence(user_id, request.client_sequence_id());
  int64_t taken = 0;
  if (!client_key.empty()) {
    std::string value;
    const leveldb::Status status = db_->Get(db::ReadOptions(), client_key, &value);
    if (!status.ok() && !status.IsNotFound()) {
      *error = "cannot read the client sequence";
      return false;
    }
    if (status.ok()) taken = std::strtoll(value.c_str(), nullptr, 10);
    if (request.client_sequence() < taken) {
      *error = "an upload older than one its client sent since (client sequence " +
               std::to_string(request.client_sequence()) + ", " + std::to_string(taken) + " taken)";
      LOG(WARN) << "REFERENCE Not saving " << *error;
      return false;
    }
  }
  struct Upload {
    std::string id;         // as sent
    std::string server_id;  // the server's
    const PbMessage* object;
    // For a cell, the entry of its spreadsheet.
    const Payload_DocumentCellSections* place = nullptr;
  };
  std::vector<Upload> uploads;
  // Temporary ids of this upload that got a server id now.
  std::map<std::string, std::string> fresh;
  const int64_t version_before = version_;
  const int64_t ids_before = ids_;
  ForEachPayloadObject(request.payloads(), [&](const std::string& id, const Type&, const PbMessage& object) {
    if (id.empty() || !Type::Of(ID::Type(id)).New()) {
      LOG(ERROR) << "REFERENCE Not saving an object under the id '" << id << "'";
      return true;
    }
    std::string server_id = id;
    if (ID::IsTempId(id)) {
      server_id = MappedId(user_id, id, fresh);
      if (server_id.empty()) {
        if (!ID::IsValidTempId(id) || ID::Type(id) >= 62) {
          LOG(ERROR) << "REFERENCE Not saving an object under the temporary id '" << id << "'";
          return true;
        }
        server_id = NewServerId(user_id, ID::Type(id), fresh);
        fresh[id] = server_id;
      }
    }
    uploads.push_back({id, server_id, &object});
    return true;
  });
  // Cells after the objects: a new cell's id is made of its row's and
  // column's server ids, which the sections of the same upload may get only
  // now.
  for (const Payload_DocumentCellSections& entry : request.payloads().document_cell_sections()) {
    for (const Section& cell : entry.cell_sections()) {
      const std::string& id = cell.id();
      std::string server_id = id;
      if (ID::IsTempId(id)) {
        server_id = MappedId(user_id, id, fresh);
        if (server_id.empty()) {
          const auto mapped = [&](const std::string& part) {
            return ID::IsTempId(part) ? MappedId(user_id, part, fresh) : part;
          };
          const std::string row = mapped(ID::GetRowId(id));
          const std::string column = mapped(ID::GetColId(id));
          if (row.empty() || column.empty()) {
            LOG(ERROR) << "REFERENCE Not saving the cell '" << id << "': its row or column has no server id";
            continue;
          }
          server_id = "s:" + row + ";" + column;
          fresh[id] = server_id;
        }
      }
      if (!ID::IsCellSectionId(server_id) || entry.thread_id().empty()) {
        LOG(ERROR) << "REFERENCE Not saving the cell '" << id << "'";
        continue;
      }
      uploads.push_back({id, server_id, &cell, &entry});
    }
  }

  leveldb::WriteBatch batch;
  const auto lookup = [&](const std::string& temp_id) { return MappedId(user_id, temp_id, fresh); };

  // The server gives each folder a client makes its path: its parent's path
  // and then its own id, or its own id alone for a folder without a parent
  // and for a collection, which is a root of its own. A parent may be made
  // by the same upload, before or after its child.
  std::map<std::string, const Folder*> made_folders;
  for (const Upload& upload : uploads) {
    if (upload.place || upload.object->GetDescriptor() != Folder::descriptor()) continue;
    if (ChangedFields(*upload.object).count(kNewObjectMark)) {
      made_folders[upload.server_id] = static_cast<const Folder*>(upload.object);
    }
  }
  std::map<std::string, std::string> folder_paths;
  std::function<std::string(const std::string&, int)> path_of = [&](const std::string& folder_id, int depth) {
    if (auto known = folder_paths.find(folder_id); known != folder_paths.end()) return known->second;
    std::string path = folder_id;
    if (auto made = made_folders.find(folder_id); made != made_folders.end()) {
      const Folder& folder = *made->second;
      const std::string parent = ID::IsTempId(folder.parent_id()) ? lookup(folder.parent_id()) : folder.parent_id();
      if (!parent.empty() && folder.folder_class() != proto::folders::FolderEnum::COLLECTION &&
          depth < kMaxFolderDepth) {
        path = path_of(parent, depth + 1) + "," + folder_id;
      }
    } else {
      std::unique_ptr<PbMessage> held;
      if (ReadStored(user_id, folder_id, &held) && held->GetDescriptor() == Folder::descriptor() &&
          !static_cast<const Folder&>(*held).full_path().empty()) {
        path = static_cast<const Folder&>(*held).full_path();
      }
    }
    folder_paths[folder_id] = path;
    return path;
  };

  // Threads whose inbox record an uploaded document's edit derives, by the
  // thread's server id. A new document's thread is new too, and made with the
  // record its client gave it.
  std::map<std::string, DerivedInbox> derived_inboxes;
  for (const Upload& upload : uploads) {
    if (upload.place || upload.object->GetDescriptor() != Document::descriptor()) continue;
    const Document& sent = static_cast<const Document&>(*upload.object);
    const std::set<int> changed = ChangedFields(sent);
    const bool title = changed.count(Document::kTitleFieldNumber) > 0;
    const bool miniapp_mode = changed.count(Document::kMiniappModeFieldNumber) > 0;
    if (changed.count(kNewObjectMark) || (!title && !miniapp_mode)) continue;
    std::unique_ptr<PbMessage> held;
    if (!ReadStored(user_id, upload.server_id, &held) || held->GetDescriptor() != Document::descriptor()) continue;
    // A document stays in the thread it was made in.
    const std::string& thread_id = static_cast<const Document&>(*held).thread_id();
    if (thread_id.empty()) continue;
    DerivedInbox& derived = derived_inboxes[thread_id];
    if (title) derived.effective_title = sent.title();
    if (miniapp_mode) derived.miniapp_mode_type = sent.miniapp_mode().type();
  }

  for (const Upload& upload : uploads) {
    std::unique_ptr<PbMessage> copy(upload.object->New());
    copy->CopyFrom(*upload.object);
    RewriteTempIds(copy.get(), lookup, true);
    std::set<int> changed = ChangedFields(*copy);
    std::unique_ptr<PbMessage> stored;
    ReadStored(user_id, upload.server_id, &stored);
    if (stored && stored->GetDescriptor() != copy->GetDescriptor()) {
      LOG(ERROR) << "REFERENCE Not saving '" << upload.id << "': it is held as a " << stored->GetTypeName();
      continue;
    }
    std::unique_ptr<PbMessage> result;
    if (!stored || changed.count(kNewObjectMark)) {
      result = std::move(copy);
    } else {
      result.reset(stored->New());
      result->CopyFrom(*stored);
      TakeMessageEdit(*copy, result.get(), &changed);
      MergeFields(result.get(), *copy, changed);
    }
    Normalize(result.get(), upload.server_id);
    if (auto derived = derived_inboxes.find(upload.server_id);
        derived != derived_inboxes.end() && result->GetDescriptor() == Thread::descriptor()) {
      ApplyDerivedInbox(derived->second, static_cast<Thread*>(result.get()));
      derived_inboxes.erase(derived);
    }
    if (made_folders.count(upload.server_id) && result->GetDescriptor() == Folder::descriptor()) {
      static_cast<Folder*>(result.get())->set_full_path(path_of(upload.server_id, 0));
    }
    // The temporary id the object was made under stays with it, and goes out
    // with its updates: the device that made it may still hold its copy under
    // that id, with edits whose upload is not answered yet, and only the
    // temporary id tells it that this update is of that copy.
    const std::string made_as = ID::IsTempId(upload.id) ? upload.id : stored ? TempIdOf(*stored) : std::string();
    const FieldDescriptor* temp_field = result->GetDescriptor()->FindFieldByName("temp_id");
    if (!made_as.empty()) SetString(result.get(), temp_field, made_as);
    if (stored && SameContent(*result, *stored)) {
      // Nothing changed (an upload sent again after its reply was lost, or
      // an edit back to the value held): the answer is the version held.
      result->CopyFrom(*stored);
    } else {
      WriteObject(user_id, result.get(), stored.get(), &batch);
    }
    // The answer names the temporary id only to the upload sent under it.
    if (upload.id != upload.server_id) {
      SetString(result.get(), temp_field, upload.id);
    } else {
      Clear(result.get(), temp_field);
    }
    if (!upload.place) {
      PbMessage* answer = AddObjectToPayload(reply->mutable_payloads(), upload.server_id);
      if (answer && answer->GetDescriptor() == result->GetDescriptor()) {
        answer->CopyFrom(*result);
      } else if (answer) {
        RemoveLastObjectFromPayload(reply->mutable_payloads(), answer);
      }
      continue;
    }
    // A cell: its place, under server ids, is kept for later reads and names
    // the entry of the reply it goes into.
    Payload_DocumentCellSections place = *upload.place;
    place.clear_cell_sections();
    RewriteTempIds(&place, lookup, false);
    batch.Put(keys::CellPlace(user_id, upload.server_id), place.SerializeAsString());
    ++object_writes_;
    Payload_DocumentCellSections* entry = nullptr;
    for (Payload_DocumentCellSections& existing : *reply->mutable_payloads()->mutable_document_cell_sections()) {
      if (existing.thread_id() == place.thread_id() && existing.document_id() == place.document_id() &&
          existing.spreadsheet_id() == place.spreadsheet_id()) {
        entry = &existing;
      }
    }
    if (!entry) {
      entry = reply->mutable_payloads()->add_document_cell_sections();
      *entry = place;
    }
    entry->add_cell_sections()->CopyFrom(*result);
  }
  // A thread the upload did not carry takes its derived record as a write of
  // the server's own: a new version, which every device fetches with its next
  // update, the uploading one too (its reply answers only what it sent; its
  // own copy took the record when the edit was made).
  for (const auto& [thread_id, derived] : derived_inboxes) {
    std::unique_ptr<PbMessage> stored;
    if (!ReadStored(user_id, thread_id, &stored) || stored->GetDescriptor() != Thread::descriptor() ||
        header::ReadBool(*stored, header::kDeleted)) {
      continue;
    }
    Thread thread;
    thread.CopyFrom(*stored);
    ApplyDerivedInbox(derived, &thread);
    if (!SameContent(thread, *stored)) WriteObject(user_id, &thread, stored.get(), &batch);
  }
  for (const auto& [temp_id, server_id] : fresh) batch.Put(keys::TempId(user_id, temp_id), server_id);
  if (!client_key.empty() && request.client_sequence() > taken) {
    batch.Put(client_key, std::to_string(request.client_sequence()));
  }
  batch.Put("m/ids", std::to_string(ids_));
  for (const syncer::Parcel& parcel : request.payloads().parcels()) {
    if (!parcel.data().empty()) {
      batch.Put(keys::Parcel(user_id, parcel.type(), parcel.key()), parcel.SerializeAsString());
    }
  }
  if (!Commit(&batch)) {
    version_ = version_before;
    ids_ = ids_before;
    reply->Clear();
    *error = "cannot write the store";
    return false;
  }
  if (!written) return true;
  // The versions of this upload are version_before + 1 to version_, in one
  // run: every write of the store holds its lock.
  written->clear();
  for (int64_t after = version_before; after < version_;) {
    Page page;
    if (!ReadChangesLocked(user_id, after, version_, written_limit, &page)) {
      // The upload is saved and answered; its devices learn of it by asking.
      LOG(ERROR) << "REFERENCE Cannot read back the upload of " << user_id << " for its other devices";
      written->clear();
      break;
    }
    after = page.more ? page.end : version_;
    if (page.payload.ByteSizeLong() > 0) written->push_back(std::move(page));
  }
  return true;
}

bool ServerStore::ChecksumFilter(const std::string& user_id, const proto::api::ChecksumRequest& request,
                                 proto::api::SyncerResponse* reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  // The client's full list: the base it names, less the roots it took out,
  // with the roots it sent in place of the base's.
  std::map<std::string, proto::api::RootData> full;
  if (request.has_filter_base_checksum()) {
    std::string value;
    proto::api::ChecksumRequest base;
    if (!db_->Get(db::ReadOptions(), keys::FilterBase(user_id, request.filter_base_checksum()), &value).ok() ||
        !base.ParseFromString(value)) {
      reply->set_filter_base_checksum_found(false);
      return true;
    }
    for (const proto::api::RootData& root : base.root_data()) full[root.root_id()] = root;
    for (const std::string& removed : request.remove_roots_from_filter_base()) full.erase(removed);
  }
  for (const proto::api::RootData& root : request.root_data()) full[root.root_id()] = root;
  reply->set_filter_base_checksum_found(true);

  const std::map<std::string, RootSummary> roots = ReadRoots(user_id, "");
  for (const auto& [root_id, data] : full) {
    auto it = roots.find(root_id);
    if (it == roots.end()) {
      reply->add_root_ids_to_destroy(root_id);
    } else if (!data.has_receipt() ||
               data.receipt().signature() != Sign(user_id, root_id, RootChecksumOf(it->second.hashes))) {
      reply->add_root_ids_to_sync(root_id);
    }
  }
  // A root the client does not list may be one it lacks; a guest root it
  // never lists, so asking for one would only repeat every pass.
  for (const auto& [root_id, root] : roots) {
    if (full.count(root_id)) continue;
    std::unique_ptr<PbMessage> object;
    if (ReadStored(user_id, root_id, &object) && Type::Of(ID::Type(root_id)).is_guest(*object)) continue;
    reply->add_root_ids_to_sync(root_id);
  }

  if (full.empty()) return true;
  // The base is known by a hash of its roots and their receipts' signatures.
  proto::api::ChecksumRequest base;
  uint64_t checksum = keys::kFnvOffset;
  for (const auto& [root_id, data] : full) {
    proto::api::RootData* entry = base.add_root_data();
    entry->set_root_id(root_id);
    if (data.has_receipt()) *entry->mutable_receipt() = data.receipt();
    checksum = keys::Fnv(checksum, root_id.data(), root_id.size());
    checksum = keys::Fnv(checksum, "", 1);
    checksum = keys::FnvU64(checksum, data.receipt().signature());
  }
  if (checksum == 0) checksum = 1;
  leveldb::WriteBatch batch;
  batch.Put(keys::FilterBase(user_id, checksum), base.SerializeAsString());
  if (Commit(&batch)) reply->set_next_filter_base_checksum(checksum);
  return true;
}

bool ServerStore::Checksum(const std::string& user_id, const proto::api::ChecksumRequest& request,
                           proto::api::SyncerResponse* reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  leveldb::WriteBatch batch;
  const int64_t version_before = version_;
  const int64_t challenges_before = challenges_;
  for (const proto::api::RootData& data : request.root_data()) {
    const std::string& root_id = data.root_id();
    std::map<std::string, RootSummary> summary = ReadRoots(user_id, root_id);
    auto root = summary.find(root_id);
    if (root == summary.end()) {
      if (!data.user_action_id().empty()) reply->add_load_object_ids_to_delete(root_id);
      continue;
    }
    const auto challenge = [&] {
      proto::api::LoadObjectState* state = reply->add_load_object_states();
      state->set_id(root_id);
      state->set_user_action_id("checksum-" + std::to_string(++challenges_));
      state->set_user_action_sequence(0);
      for (const auto& [id, hash] : root->second.hashes) state->add_challenge_ids(id);
    };
    // Without the client's records, ask for them.
    if (data.user_action_id().empty()) {
      challenge();
      continue;
    }
    std::map<std::string, uint64_t> held;
    for (const proto::api::ElementData& element : data.element_data()) held[element.id()] = element.part_checksum();
    bool lacking = false;
    for (const auto& [id, hash] : root->second.hashes) {
      auto it = held.find(id);
      if (it != held.end() && it->second == hash) continue;
      std::unique_ptr<PbMessage> stored;
      if (!ReadStored(user_id, id, &stored)) continue;
      std::unique_ptr<PbMessage> sent(stored->New());
      sent->CopyFrom(*stored);
      if (it == held.end()) {
        // Missing, or not among the ids the client was asked about: sent as
        // it is, and asked about again.
        lacking = true;
      } else if (it->second != Type::kForcedResyncMark && !WasVersionOf(user_id, id, it->second)) {
        // Held with a checksum no version had: a damaged copy, which a copy
        // of the same version would not replace, so the repair is a new
        // version of the same content. A copy that is merely behind takes
        // the version held as it is, as does one marked for a forced
        // resync; a new version would be one more that every other device
        // must fetch.
        WriteObject(user_id, sent.get(), stored.get(), &batch);
      }
      PbMessage* object = AddObjectToPayload(reply->mutable_payloads(), id);
      if (object && object->GetDescriptor() == sent->GetDescriptor()) {
        object->CopyFrom(*sent);
      } else if (object) {
        RemoveLastObjectFromPayload(reply->mutable_payloads(), object);
      }
    }
    if (lacking) {
      challenge();
      continue;
    }
    FillReceipt(user_id, root_id, RootChecksumOf(root->second.hashes), reply->add_group_marker_updates());
    reply->add_load_object_ids_to_delete(root_id);
  }
  batch.Put("m/challenges", std::to_string(challenges_));
  if (!Commit(&batch)) {
    version_ = version_before;
    challenges_ = challenges_before;
    reply->Clear();
    return false;
  }
  return true;
}

bool ServerStore::GetParcels(const std::string& user_id, const proto::api::GetParcelsRequest& request,
                             proto::api::SyncerResponse* reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  for (const syncer::Parcel& wanted : request.parcels()) {
    std::string value;
    syncer::Parcel held;
    if (db_->Get(db::ReadOptions(), keys::Parcel(user_id, wanted.type(), wanted.key()), &value).ok() &&
        held.ParseFromString(value)) {
      *reply->mutable_payloads()->add_parcels() = held;
      continue;
    }
    syncer::Parcel* none = reply->mutable_payloads()->add_parcels();
    none->set_type(wanted.type());
    none->set_key(wanted.key());
    none->set_version(wanted.version());
  }
  return true;
}

}  // namespace syncer::testing
