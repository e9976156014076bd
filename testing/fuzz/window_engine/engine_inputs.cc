/*
 * Cuts a fuzzer input into engine steps and builds the seed inputs in the same record layout.
 * Decoding takes whatever bytes it is given: out-of-range forms and codes are folded by modulo and
 * overlong lengths cut to what is left, so no input is rejected. On the way out, page messages go
 * through EncodeInput and engine steps through Record, and since a record carries its own length,
 * a seed is made by joining such strings in the order the steps should run. The form numbers and
 * server codes written here must stay in step with those the decoder reads.
 */
#include "testing/fuzz/window_engine/engine_inputs.h"

#include <algorithm>

#include "bridge.pb.h"
#include "handlers.pb.h"

namespace syncer::fuzz {

using proto::bridge::FromJs;

std::vector<EngineStep> DecodeEngineInput(const uint8_t* data, size_t size) {
  std::vector<EngineStep> steps;
  size_t at = 0;
  // A tail of fewer than four bytes is dropped, while a bare header still makes a step with empty
  // bytes. The check also keeps the subtraction in the length below from wrapping.
  while (steps.size() < kMaxSteps && at + 4 <= size) {
    const uint8_t form = data[at] % 5;
    const uint8_t code = data[at + 1];
    // Length bytes 05 01 mean 5 + 256 = 261; with only 10 bytes left the record takes those 10 and
    // is the last.
    const size_t length = std::min<size_t>(data[at + 2] | (size_t{data[at + 3]} << 8), size - at - 4);
    std::string bytes(reinterpret_cast<const char*>(data + at + 4), length);
    at += 4 + length;
    EngineStep step;
    if (form == kAdvanceForm) {
      step.kind = EngineStep::kAdvance;
      // The code's 0 to 255 becomes 1 to 256, so an advance never leaves the clock where it was.
      step.seconds = code + 1;
    } else if (form == kServerForm) {
      static constexpr EngineStep::Kind kKinds[] = {EngineStep::kServerThreadTitle, EngineStep::kServerFolderTitle,
                                                    EngineStep::kResume};
      // Code 7 gives 7 % 3 = 1, the folder rename. The array's order is the one ServerRecord
      // encodes.
      step.kind = kKinds[code % 3];
      step.text = std::move(bytes);
    } else {
      // Only forms 0 to 2 get here, which are exactly the values of PageRecord::Form.
      step.page.form = static_cast<PageRecord::Form>(form);
      step.page.code = code;
      step.page.bytes = std::move(bytes);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

std::string Record(uint8_t form, uint8_t code, const std::string& bytes) {
  // Two bytes hold at most 65535, so longer text is cut and the header still matches what follows.
  // A size of 300 is written as 2c 01.
  const size_t size = std::min<size_t>(bytes.size(), 0xffff);
  std::string out;
  out.push_back(static_cast<char>(form));
  out.push_back(static_cast<char>(code));
  out.push_back(static_cast<char>(size & 0xff));
  out.push_back(static_cast<char>(size >> 8));
  out.append(bytes, 0, size);
  return out;
}

FromJs Request(FromJs::Op op, int32_t request_id) {
  FromJs message;
  message.set_op(op);
  message.set_request_id(request_id);
  return message;
}

// The request travels as serialized bytes, so the compiler cannot tell whether its type belongs to
// the handler; callers must pair them.
FromJs CallHandler(proto::handlers::Handler handler, const google::protobuf::MessageLite& request, int32_t request_id) {
  FromJs message = Request(FromJs::CALL_HANDLER, request_id);
  message.mutable_call_handler()->set_handler(handler);
  message.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  return message;
}

std::string Page(const FromJs& message) {
  // With kBinary the code byte reaches the host as it stands, so the message's op is written
  // there.
  return EncodeInput({{PageRecord::kBinary, static_cast<uint8_t>(message.op()), message.SerializePartialAsString()}});
}

}  // namespace

std::string AdvanceRecord(int seconds) {
  // The inverse of the decoder's plus one: 61 is stored as 60, while 0 becomes 1 second and 300
  // becomes 256.
  return Record(kAdvanceForm, static_cast<uint8_t>(std::clamp(seconds, 1, 256) - 1), "");
}

std::string ServerRecord(EngineStep::Kind kind, const std::string& text) {
  // Any kind other than the two renames is written as 2, a resume.
  const uint8_t code = kind == EngineStep::kServerThreadTitle ? 0 : kind == EngineStep::kServerFolderTitle ? 1 : 2;
  return Record(kServerForm, code, text);
}

std::vector<std::pair<std::string, std::string>> EngineSeedInputs() {
  std::vector<std::pair<std::string, std::string>> seeds;
  // Names become file names that the seed writer truncates on opening, so one reused below would
  // replace an earlier seed.
  for (const auto& [name, bytes] : SeedInputs()) seeds.emplace_back(name, bytes + AdvanceRecord(3));

  // Local edits the page makes, each then left pending.
  proto::handlers::UpdateThread_Request rename;
  rename.set_thread_id(kThreadId);
  rename.set_title("Quarterly planning, moved");
  // Request ids differ between the messages below, so answers within a combined seed can be told
  // apart.
  const std::string edit_thread = Page(CallHandler(proto::handlers::UPDATE_THREAD, rename, 1));
  proto::handlers::SendMessage_Request send;
  send.mutable_message()->set_thread_id(kThreadId);
  send.mutable_message()->set_text("Agenda attached");
  const std::string send_message = Page(CallHandler(proto::handlers::SEND_MESSAGE, send, 2));
  proto::handlers::UpdateFolder_Request folder;
  folder.set_folder_id(kFolderId);
  folder.set_title("Planning 2027");
  const std::string edit_folder = Page(CallHandler(proto::handlers::UPDATE_FOLDER, folder, 3));
  proto::handlers::StartThread_Request start;
  start.set_title("Launch");
  start.add_user_ids(kOtherUserId);
  start.add_folder_ids(kFolderId);
  start.mutable_message()->set_text("Kick-off on Monday");
  const std::string start_thread = Page(CallHandler(proto::handlers::START_THREAD, start, 4));

  FromJs export_file = Request(FromJs::EXPORT_TO_FILE, 11);
  export_file.mutable_export_to_file()->set_document_id(kDocumentId);
  export_file.mutable_export_to_file()->set_file_type(proto::bridge::DOCX);
  export_file.mutable_export_to_file()->set_document_html("<p>notes</p>");
  const std::string export_page = Page(export_file);
  FromJs print = Request(FromJs::PRINT_DOCUMENT, 12);
  print.mutable_print_document()->set_document_id(kDocumentId);
  print.mutable_print_document()->set_print_options("{}");
  const std::string print_page = Page(print);
  const std::string sign_out = Page(Request(FromJs::SIGN_OUT, 0));
  FromJs load = Request(FromJs::LOAD_DATA, 20);
  LoadData_Request_BulkLoad* bulk = load.mutable_load_data()->add_bulk_loads();
  bulk->set_type(LoadData_Request_BulkLoad::THREAD);
  bulk->set_arg0(kThreadId);
  load.mutable_load_data()->add_object_ids(kFolderId);
  const std::string load_page = Page(load);

  // The clock does not move between edit and export, and the fuzzer does not settle between page
  // steps, so the two may overlap.
  seeds.emplace_back("export_with_pending_edit", edit_thread + export_page + AdvanceRecord(2));
  seeds.emplace_back("print_with_pending_edit", send_message + print_page + AdvanceRecord(2));
  seeds.emplace_back("export_new_thread_pending", start_thread + export_page + print_page + AdvanceRecord(5));
  // Here the ten seconds come before the export, giving the loops a pass at the edit first.
  seeds.emplace_back("export_after_upload", edit_thread + AdvanceRecord(10) + export_page + AdvanceRecord(1));
  seeds.emplace_back("sign_out_with_pending_edit", edit_folder + sign_out + AdvanceRecord(5));
  seeds.emplace_back(
      "sign_out_pending_then_resume",
      send_message + edit_thread + sign_out + ServerRecord(EngineStep::kResume) + edit_folder + AdvanceRecord(5));
  seeds.emplace_back("sign_out_clean", sign_out + AdvanceRecord(61));
  seeds.emplace_back("server_rename_thread", ServerRecord(EngineStep::kServerThreadTitle, "Renamed elsewhere") +
                                                 AdvanceRecord(61) + load_page + AdvanceRecord(61));
  seeds.emplace_back("server_rename_folder_while_pending",
                     edit_folder + ServerRecord(EngineStep::kServerFolderTitle, "Planning (other device)") +
                         AdvanceRecord(2) + AdvanceRecord(61) + load_page);
  seeds.emplace_back("server_rename_thread_while_pending",
                     edit_thread + ServerRecord(EngineStep::kServerThreadTitle, "Other title") + AdvanceRecord(61) +
                         AdvanceRecord(61));
  // Eight records moving the clock 1 + 30 + 61 + 256 = 348 seconds; anything past kMaxSteps
  // records would be ignored by the decoder.
  seeds.emplace_back("edits_over_minutes", send_message + AdvanceRecord(1) + edit_thread + AdvanceRecord(30) +
                                               start_thread + AdvanceRecord(61) + AdvanceRecord(256) + load_page);
  return seeds;
}

}  // namespace syncer::fuzz
