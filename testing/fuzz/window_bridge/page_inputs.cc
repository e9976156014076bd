/*
 * Packs page messages into fuzz input bytes, cuts such bytes back into messages, and supplies the
 * workspace and the seed messages to start from. StorePayload and SeedInputs share the same object
 * ids, so loads, exports and handler calls in the seeds refer to objects the workspace holds.
 * SeedInputs first collects messages under names, then encodes each in binary and, where possible,
 * in PbLite, and ends with a few inputs that combine messages or pair them with a foreign code.
 */
#include "testing/fuzz/window_bridge/page_inputs.h"

#include <algorithm>

#include "bridge.pb.h"
#include "handlers.pb.h"
#include "syncer/app/handlers/handler_table.h"

namespace syncer::fuzz {

using proto::bridge::FromJs;

// Each record is a form byte, a code byte, a two-byte length with the low byte first, and the
// bytes. A message of 300 bytes gets the length bytes 0x2c and 0x01. Bytes past 65535 are cut off,
// since the length could not state them.
std::string EncodeInput(const std::vector<PageRecord>& records) {
  std::string out;
  for (const PageRecord& record : records) {
    const size_t size = std::min<size_t>(record.bytes.size(), 0xffff);
    out.push_back(static_cast<char>(record.form));
    out.push_back(static_cast<char>(record.code));
    out.push_back(static_cast<char>(size & 0xff));
    out.push_back(static_cast<char>(size >> 8));
    out.append(record.bytes, 0, size);
  }
  return out;
}

// Accepts any bytes, so that a mutated input still yields messages: the form is taken modulo 3 and
// the length is capped at what is left. If a 10-byte input claims 300 bytes in its first record,
// that record gets min(300, 10 - 0 - 4) = 6 bytes, and the loop ends with at equal to 10.
std::vector<PageRecord> DecodeInput(const uint8_t* data, size_t size) {
  std::vector<PageRecord> records;
  size_t at = 0;
  // Having four bytes left is also what keeps size - at - 4 below from wrapping round to a huge
  // length.
  while (records.size() < kMaxMessages && at + 4 <= size) {
    PageRecord record;
    record.form = static_cast<PageRecord::Form>(data[at] % 3);
    record.code = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2] | (size_t{data[at + 3]} << 8), size - at - 4);
    record.bytes.assign(reinterpret_cast<const char*>(data + at + 4), length);
    at += 4 + length;
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// Sets the fields that the objects of the workspace have in common and returns the object, so that
// a call can be chained. Users, folders and threads are passed their own id as root_id; documents,
// sections and messages are passed that of their thread.
template <typename T>
T* Header(T* object, const std::string& id, const std::string& root_id) {
  object->set_id(id);
  object->set_sequence(1);
  object->set_root_id(root_id);
  object->set_part_checksum(1001);
  return object;
}

// The seeds pass 0 for ops that Expect in page_checks.cc counts no answer for, and an id of their
// own for loads, handler calls, exports and prints, so that answers can be told apart.
FromJs Request(FromJs::Op op, int32_t request_id) {
  FromJs message;
  message.set_op(op);
  message.set_request_id(request_id);
  return message;
}

// The partial form serialises a message even when a required field is unset, which seeds with few
// fields may need.
std::string Binary(const FromJs& message) { return message.SerializePartialAsString(); }

// Returns an empty string when the message can't be written as PbLite, dropping whatever was
// written before the failure. SeedInputs relies on that to leave out the PbLite seed.
std::string PbLite(const FromJs& message) {
  std::string text;
  if (!message.SerializePartialToPbLiteString(&text)) text.clear();
  return text;
}

// The request travels as serialised bytes, so nothing here checks that it is of the handler's
// request type; the caller must pair the two. An empty string stands for a request with no field
// set.
FromJs CallHandler(proto::handlers::Handler handler, const std::string& request, int32_t request_id) {
  FromJs message = Request(FromJs::CALL_HANDLER, request_id);
  message.mutable_call_handler()->set_handler(handler);
  message.mutable_call_handler()->set_request_binary(request);
  return message;
}

}  // namespace

// Builds a small workspace whose parts refer to each other: one thread holds two documents, a
// section of the first document and a message written by the other user. The websocket push target
// starts from it too, so a change to an id or a link affects both targets.
Payload StorePayload() {
  Payload payload;
  User* self = Header(payload.add_users(), kUserId, kUserId);
  self->set_name("Self Person");
  self->add_emails()->set_address("self@example.com");
  User* other = Header(payload.add_users(), kOtherUserId, kOtherUserId);
  other->set_name("Other Person");
  other->add_emails()->set_address("other@example.com");
  Header(payload.add_folders(), kFolderId, kFolderId)->set_title("Planning");
  Thread* thread = Header(payload.add_threads(), kThreadId, kThreadId);
  thread->set_title("Quarterly planning");
  thread->set_secret_path("Quarterly-planning-xyz");
  Document* document = Header(payload.add_documents(), kDocumentId, kThreadId);
  document->set_thread_id(kThreadId);
  // The title holds a slash, a character that can't be part of a file name.
  document->set_title("Review / notes");
  // This document gets no title on purpose of the export_untitled seed, which names it.
  Header(payload.add_documents(), kUntitledDocumentId, kThreadId)->set_thread_id(kThreadId);
  Section* section = Header(payload.add_sections(), kSectionId, kThreadId);
  section->set_thread_id(kThreadId);
  section->set_document_id(kDocumentId);
  Message* message = Header(payload.add_messages(), kMessageId, kThreadId);
  message->set_thread_id(kThreadId);
  message->set_author_id(kOtherUserId);
  message->set_text("Moved the review to Thursday");
  return payload;
}

std::vector<std::pair<std::string, std::string>> SeedInputs() {
  std::vector<std::pair<std::string, FromJs>> messages;
  // Takes the message by value: load, thread_load and export_file are added as copies and used
  // again in the combined seeds at the end.
  auto add = [&messages](const std::string& name, FromJs message) { messages.emplace_back(name, std::move(message)); };

  FromJs history = Request(FromJs::LOCAL_HISTORY_STATE_CHANGE, 0);
  history.mutable_local_history_state_change()->set_can_undo(true);
  history.mutable_local_history_state_change()->set_can_redo(false);
  add("local_history_state_change", history);
  FromJs link = Request(FromJs::OPEN_LINK, 0);
  link.mutable_open_link()->set_url("https://example.com/a?b=c");
  add("open_link", link);
  FromJs moles = Request(FromJs::SET_OPEN_MOLE_OBJECT_IDS, 0);
  moles.mutable_set_open_mole_object_ids()->add_object_ids(kThreadId);
  moles.mutable_set_open_mole_object_ids()->add_object_ids(kMessageId);
  add("set_open_mole_object_ids", moles);
  FromJs transient = Request(FromJs::SEND_TRANSIENT_SECTIONS, 0);
  transient.mutable_send_transient_sections()->set_text_1("");
  transient.mutable_send_transient_sections()->set_packet("packet");
  add("send_transient_sections", transient);
  add("sign_out", Request(FromJs::SIGN_OUT, 0));

  FromJs load = Request(FromJs::LOAD_DATA, 7);
  load.mutable_load_data()->add_object_ids(kUserId);
  load.mutable_load_data()->add_object_ids(kDocumentId);
  load.mutable_load_data()->add_bulk_loads()->set_type(LoadData_Request_BulkLoad::INBOX);
  LoadData_Request_BulkLoad* sidebar = load.mutable_load_data()->add_bulk_loads();
  sidebar->set_type(LoadData_Request_BulkLoad::SIDEBAR);
  sidebar->set_arg0(kUserId);
  add("load_data_inbox", load);
  FromJs thread_load = Request(FromJs::LOAD_DATA, 8);
  LoadData_Request_BulkLoad* bulk = thread_load.mutable_load_data()->add_bulk_loads();
  bulk->set_type(LoadData_Request_BulkLoad::THREAD);
  bulk->set_arg0(kThreadId);
  bulk->set_arg1(kMessageId);
  LoadData_Request_BulkLoad* folder = thread_load.mutable_load_data()->add_bulk_loads();
  folder->set_type(LoadData_Request_BulkLoad::FOLDER);
  folder->set_arg0(kFolderId);
  LoadData_Request_CellSectionLoad* cells = thread_load.mutable_load_data()->add_cell_section_loads();
  cells->set_document_id(kDocumentId);
  cells->set_thread_id(kThreadId);
  cells->add_row_ids(kSectionId);
  add("load_data_thread", thread_load);

  FromJs editor = Request(FromJs::SET_ACTIVE_DOCUMENT_EDITOR, 0);
  editor.mutable_set_active_document_editor()->set_document_id(kDocumentId);
  add("set_active_document_editor", editor);
  FromJs foreground = Request(FromJs::SET_FOREGROUND_OBJECT, 0);
  foreground.mutable_set_foreground_object()->set_id(kThreadId);
  foreground.mutable_set_foreground_object()->set_title("Quarterly planning");
  foreground.mutable_set_foreground_object()->set_can_go_back(true);
  add("set_foreground_object", foreground);
  FromJs presence = Request(FromJs::SEND_PRESENCE, 0);
  // Calling mutable_session is enough to mark the session as present, though none of its fields is
  // set.
  presence.mutable_send_presence()->mutable_session();
  add("send_presence", presence);
  FromJs export_file = Request(FromJs::EXPORT_TO_FILE, 11);
  export_file.mutable_export_to_file()->set_document_id(kDocumentId);
  export_file.mutable_export_to_file()->set_file_type(proto::bridge::DOCX);
  export_file.mutable_export_to_file()->set_document_html("<p>notes</p>");
  add("export_to_file", export_file);
  FromJs export_untitled = Request(FromJs::EXPORT_TO_FILE, 12);
  export_untitled.mutable_export_to_file()->set_document_id(kUntitledDocumentId);
  export_untitled.mutable_export_to_file()->set_file_type(proto::bridge::CSV);
  export_untitled.mutable_export_to_file()->set_table_id(kSectionId);
  add("export_untitled", export_untitled);
  FromJs import_file = Request(FromJs::IMPORT_FILE, 13);
  import_file.mutable_import_file()->set_folder_id(kFolderId);
  add("import_file", import_file);
  FromJs open_window = Request(FromJs::OPEN_OBJECT_IN_NEW_WINDOW, 0);
  // Must stay equal to the secret path StorePayload gives the thread, or the seed no longer points
  // at an object of the workspace. The same holds for download_file below.
  open_window.mutable_open_object_in_new_window()->set_secret_path("Quarterly-planning-xyz");
  add("open_object_in_new_window", open_window);
  FromJs print = Request(FromJs::PRINT_DOCUMENT, 14);
  print.mutable_print_document()->set_document_id(kDocumentId);
  print.mutable_print_document()->set_print_options("{}");
  add("print_document", print);
  FromJs download = Request(FromJs::DOWNLOAD_FILE, 0);
  download.mutable_download_file()->set_thread_id(kThreadId);
  download.mutable_download_file()->set_secret_path("Quarterly-planning-xyz");
  download.mutable_download_file()->mutable_file()->set_hash("0123abcd");
  download.mutable_download_file()->mutable_file()->set_name("notes.pdf");
  add("download_file", download);
  FromJs switch_account = Request(FromJs::SWITCH_ACCOUNT, 0);
  switch_account.mutable_switch_account()->set_user_id(kOtherUserId);
  add("switch_account", switch_account);
  add("paste", Request(FromJs::PASTE, 0));

  // Handler calls: every handler with an empty request, and the page's
  // everyday calls with their fields.
  int32_t request_id = 100;
  // Ids count up from 100, clear of the 1 to 14 used by the other seeds. As the rows come from the
  // handler table, a handler added there gets its seed without a change here.
  for (const handler_table::Row& row : handler_table::Rows()) {
    add(std::string("call_") + row.name, CallHandler(row.handler, "", request_id++));
  }
  proto::handlers::SendMessage_Request send;
  send.mutable_message()->set_thread_id(kThreadId);
  send.mutable_message()->set_text("See you on Thursday");
  // The suffix in the name keeps this seed apart from the one the loop made for the same handler.
  // Names become file names in make_seeds.cc, which truncates on opening, so a repeated name would
  // overwrite the earlier seed.
  add("call_send_message_text", CallHandler(proto::handlers::SEND_MESSAGE, send.SerializeAsString(), 1));
  proto::handlers::SearchAutocomplete_Request search;
  search.set_query("quart");
  search.set_types(4106);
  search.set_num_results(5);
  add("call_search_autocomplete_query",
      CallHandler(proto::handlers::SEARCH_AUTOCOMPLETE, search.SerializeAsString(), 2));
  proto::handlers::LoadObject_Request load_object;
  load_object.set_id(kDocumentId);
  add("call_load_object_document", CallHandler(proto::handlers::LOAD_OBJECT, load_object.SerializeAsString(), 3));
  proto::handlers::ThreadMarkAsRead_Request read;
  read.set_thread_id(kThreadId);
  // Header gives the thread's only message sequence 1, so this marks the thread as read up to that
  // message.
  read.set_seen_message_sequence(1);
  add("call_thread_mark_as_read_thread",
      CallHandler(proto::handlers::THREAD_MARK_AS_READ, read.SerializeAsString(), 4));
  proto::handlers::UpdateFolder_Request update_folder;
  update_folder.set_folder_id(kFolderId);
  update_folder.set_title("Planning 2");
  add("call_update_folder_title", CallHandler(proto::handlers::UPDATE_FOLDER, update_folder.SerializeAsString(), 5));
  proto::handlers::StartThread_Request start;
  start.set_title("New plan");
  start.add_user_ids(kOtherUserId);
  start.add_folder_ids(kFolderId);
  start.mutable_message()->set_text("Hello");
  // Keep this the last message added: load_call_export below takes messages.back() as its handler
  // call. Its id 6 also differs from the 7, 11 and 8 of the messages it is combined with.
  add("call_start_thread_title", CallHandler(proto::handlers::START_THREAD, start.SerializeAsString(), 6));

  std::vector<std::pair<std::string, std::string>> seeds;
  for (const auto& [name, message] : messages) {
    // A record has one byte for the code, so an op above 255 would not survive this cast.
    const uint8_t op = static_cast<uint8_t>(message.op());
    seeds.emplace_back(name, EncodeInput({{PageRecord::kBinary, op, Binary(message)}}));
    const std::string text = PbLite(message);
    if (!text.empty()) seeds.emplace_back(name + "_pblite", EncodeInput({{PageRecord::kPbLite, op, text}}));
  }
  // Several messages at once, loads and calls running together, and a
  // message handed in with another op's code.
  seeds.emplace_back("load_call_export",
                     EncodeInput({{PageRecord::kBinaryOwnOp, 0, Binary(load)},
                                  {PageRecord::kBinaryOwnOp, 0, Binary(messages.back().second)},
                                  {PageRecord::kBinary, FromJs::EXPORT_TO_FILE, Binary(export_file)},
                                  {PageRecord::kPbLite, 0, PbLite(thread_load)}}));
  // Given the SIGN_OUT code, Expect requires no answer to this message, although its own op is a
  // load.
  seeds.emplace_back("load_with_sign_out_code", EncodeInput({{PageRecord::kBinary, FromJs::SIGN_OUT, Binary(load)}}));
  // The reverse case: given the LOAD_DATA code, Expect requires an answer under request id 0,
  // although the message holds no load.
  seeds.emplace_back("sign_out_with_load_code",
                     EncodeInput({{PageRecord::kBinary, FromJs::LOAD_DATA, Binary(Request(FromJs::SIGN_OUT, 0))}}));
  return seeds;
}

}  // namespace syncer::fuzz
