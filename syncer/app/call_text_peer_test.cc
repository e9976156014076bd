// The call texts as a real page reads them: each message is built as the
// engine builds it, turned into its call text, Base64-encoded again as the
// host receives it, and handed to a Node.js script that runs the text against
// a stand-in of the page's bridge object and parses the message with
// protobufjs. The script compares what it parsed with the fields given here.
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "bridge.pb.h"
#include "syncer.pb.h"
#include "syncer/app/editor.h"
#include "syncer/core/runtime/base64.h"

namespace {

using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;

// One row of the test, filled by position in Push, Answer and Options, so the order of the fields
// matters to all three.
struct PeerCase {
  // Also the key by which the test finds this case in the script's output, so it has to be unique
  // and stay on one line.
  std::string name;
  const char* kind;      // "push", "answer" or "options"
  std::string callback;  // what the host receives
  int request_id;        // answers only
  std::string expect;    // JSON, as protobufjs's toObject gives the message
};

// Takes its argument by value because modp_b64_encode replaces the string in place; the caller's
// text is left as it was.
std::string HostText(std::string call_text) {
  modp_b64_encode(&call_text);
  return call_text;
}

// A failed build is recorded with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function that
// returns a value. The case is still returned, and the failure is labelled with its name.
PeerCase Push(const std::string& name, const ToJs& message, const std::string& expect) {
  std::string text;
  EXPECT_TRUE(syncer::Editor::GetJavaScriptBinary(message, &text)) << name;
  return {name, "push", HostText(text), 0, expect};
}

// Calls the GetJavaScriptBinary overload that also takes a request id. The same id is kept in the
// case, so the script is told which number belongs to the answer.
PeerCase Answer(const std::string& name, int request_id, const FromJsResponse& message, const std::string& expect) {
  std::string text;
  EXPECT_TRUE(syncer::Editor::GetJavaScriptBinary(request_id, message, &text)) << name;
  return {name, "answer", HostText(text), request_id, expect};
}

// The page's start-up options are the one text that is neither a call nor
// encoded a second time: only the quoted message.
PeerCase Options(const std::string& name, const syncer::InitOptions& options, const std::string& expect) {
  // OutputBinary writes to a stream, and its text goes into the case as it is, without passing
  // through HostText.
  std::ostringstream text;
  EXPECT_TRUE(syncer::Editor::OutputBinary(options, text)) << name;
  return {name, "options", text.str(), 0, expect};
}

// Each block builds one message and states by hand what the parser should give. In that JSON,
// 64-bit integers are strings, enums are numbers and bytes are Base64. A field that was set
// appears even when its value is empty, zero or false, so a lost field shows up as a difference.
std::vector<PeerCase> Cases() {
  std::vector<PeerCase> cases;
  {
    ToJs m;
    m.set_op(ToJs::OPEN_CHAT_MOLE);
    m.mutable_open_chat_mole()->set_thread_id("ThAAA9Tt1x");
    m.mutable_open_chat_mole()->set_message_id("ThAAD9Mm2y");
    cases.push_back(
        Push("chat mole", m, R"({"op":30,"open_chat_mole":{"thread_id":"ThAAA9Tt1x","message_id":"ThAAD9Mm2y"}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::OPEN_CHAT_MOLE);
    m.mutable_open_chat_mole()->set_thread_id("t");
    // Setting an empty string still marks the field as present, so the expected JSON has
    // "message_id":"" and not a missing key.
    m.mutable_open_chat_mole()->set_message_id("");
    cases.push_back(
        Push("chat mole at an empty message id", m, R"({"op":30,"open_chat_mole":{"thread_id":"t","message_id":""}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::UPDATE_FROM_NETWORK);
    syncer::Payload* data = m.mutable_update_from_network()->mutable_changes()->mutable_data();
    syncer::Session* session = data->add_sessions();
    session->set_user_id("u2");
    session->set_session_id("guid/0x1a2b");
    session->set_device(proto::http::Device::WINDOWS);
    // Too large for 32 bits. It is expected as the string "1700000000123", because a JavaScript
    // number cannot hold every 64-bit integer exactly.
    session->set_now(1700000000123);
    syncer::UserPresence* presence = data->add_presence_updates();
    presence->set_user_id("u3");
    // A negative 64-bit value, to check that the sign survives; it is expected as the string "-1".
    presence->set_last_active(-1);
    cases.push_back(Push("presence from the network", m, R"({"op":70,"update_from_network":{"changes":{"data":{
        "sessions":[{"user_id":"u2","session_id":"guid/0x1a2b","device":9,"now":"1700000000123"}],
        "presence_updates":[{"user_id":"u3","last_active":"-1"}]}}}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::UPDATE_FROM_NETWORK);
    // The mutable call alone makes the submessage present. Without it the expected empty object
    // would be missing from the result.
    m.mutable_update_from_network();
    cases.push_back(Push("empty network update", m, R"({"op":70,"update_from_network":{}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::UPDATE_FROM_HANDLER);
    syncer::ChangesData* changes = m.mutable_update_from_handler()->mutable_changes();
    changes->add_ids("ThAAA9Tt1x");
    changes->add_ids("temp:Dx1");
    syncer::ChangesData_Index* index = changes->add_indexes();
    index->set_index_id("Thread/all");
    index->add_changed_entries()->set_id("ThAAA9Tt1x");
    syncer::ChangesData_TempId* temp = changes->add_temp_ids();
    temp->set_temp_id("temp:Dx1");
    temp->set_real_id("DcAAB9Dd3z");
    changes->set_unread_count_changed(true);
    // An explicit false has to reach the page as false, next to the true set just above, and not
    // be dropped as a default.
    changes->set_leveldb_write_error(false);
    cases.push_back(Push("handler changes", m, R"({"op":71,"update_from_handler":{"changes":{
        "ids":["ThAAA9Tt1x","temp:Dx1"],
        "indexes":[{"index_id":"Thread/all","changed_entries":[{"id":"ThAAA9Tt1x"}]}],
        "temp_ids":[{"temp_id":"temp:Dx1","real_id":"DcAAB9Dd3z"}],
        "unread_count_changed":true,"leveldb_write_error":false}}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::INVOKE_KEYBOARD_SHORTCUT);
    m.mutable_invoke_keyboard_shortcut()->set_key("\xc3\xa9");  // é
    // The two flags are combined into one number, which the expected JSON gives as 9.
    m.mutable_invoke_keyboard_shortcut()->set_modifiers(ToJs::InvokeKeyboardShortcut::SHIFT |
                                                        ToJs::InvokeKeyboardShortcut::CTRL);
    cases.push_back(Push("keyboard shortcut", m, R"({"op":74,"invoke_keyboard_shortcut":{"key":"é","modifiers":9}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::INVOKE_KEYBOARD_SHORTCUT);
    m.mutable_invoke_keyboard_shortcut()->set_key("k");
    m.mutable_invoke_keyboard_shortcut()->set_modifiers(0);
    cases.push_back(Push("keyboard shortcut without modifier", m,
                         R"({"op":74,"invoke_keyboard_shortcut":{"key":"k","modifiers":0}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::RECEIVE_TRANSIENT_SECTIONS);
    syncer::TransientSections* sections = m.mutable_receive_transient_sections();
    sections->set_user_id("u4");
    sections->set_document_id("DcAAB9Dd3z");
    syncer::Section* section = sections->mutable_document_data()->add_sections();
    section->set_id("s:1");
    section->set_document_id("DcAAB9Dd3z");
    cases.push_back(Push("transient sections", m, R"({"op":75,"receive_transient_sections":{
        "user_id":"u4","document_id":"DcAAB9Dd3z",
        "document_data":{"sections":[{"id":"s:1","document_id":"DcAAB9Dd3z"}]}}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::FOCUS_MESSAGE);
    m.mutable_focus_message()->set_message_id("ThAAD9Mm2y");
    cases.push_back(Push("focus message", m, R"({"op":76,"focus_message":{"message_id":"ThAAD9Mm2y"}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::UPDATE_LINKED_ACCOUNT_DATA);
    syncer::LinkedAccountData* account =
        m.mutable_update_linked_account_data()->mutable_changes()->mutable_data()->add_linked_account_data();
    account->set_user_id("u1");
    account->set_data_usec(1700000000123456);
    // Expected as "3" in quotes: the string form follows from the 64-bit type of the field and not
    // from the size of the value. The 503 in the next case is a plain number.
    account->set_unseen_signals_count(3);
    cases.push_back(Push("linked account", m, R"({"op":77,"update_linked_account_data":{"changes":{"data":{
        "linked_account_data":[{"user_id":"u1","data_usec":"1700000000123456","unseen_signals_count":"3"}]}}}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::UPDATE_UNSAVED_CHANGES);
    syncer::UnsavedChanges* unsaved = m.mutable_update_unsaved_changes()->mutable_unsaved_changes();
    syncer::UnsavedChanges_UnsavedChange* change = unsaved->add_unsaved_changes();
    change->set_thread_id("ThAAA9Tt1x");
    change->add_message_ids("m1");
    change->add_section_ids("s1");
    change->add_section_ids("s2");
    unsaved->set_most_recent_response_status_code(503);
    cases.push_back(Push("unsaved changes", m, R"({"op":87,"update_unsaved_changes":{"unsaved_changes":{
        "unsaved_changes":[{"thread_id":"ThAAA9Tt1x","message_ids":["m1"],"section_ids":["s1","s2"]}],
        "most_recent_response_status_code":503}}})"));
  }
  {
    ToJs m;
    // Only the op is set, so the expected object has no payload key at all.
    m.set_op(ToJs::OP_11);
    cases.push_back(Push("bare op", m, R"({"op":11})"));
  }
  {
    // Not built by the engine, but it holds every scalar kind the wire has.
    ToJs m;
    m.set_op(ToJs::SET_ENVIRONMENT);
    ToJs::SetEnvironment* env = m.mutable_set_environment();
    env->mutable_init_options()->set_user_id("u1");
    env->mutable_init_options()->mutable_environment()->set_type(syncer::InitOptions::Environment::DESKTOP_NATIVE);
    env->set_text_2("a");
    env->set_text_3("");
    env->set_flag_4(true);
    // 1.5 is exact in binary, so it stays 1.5 when a float is widened to a JavaScript number. A
    // value such as 0.1f would come back as 0.10000000149011612.
    env->set_value_8(1.5f);
    env->set_number_9(-7);
    env->set_value_10(0.1);
    env->add_texts_11("x");
    env->add_texts_11("\xe6\x97\xa5");  // 日
    env->set_color_theme(proto::users::UserPreferences::HIGH_CONTRAST_SYSTEM);
    cases.push_back(Push("environment", m, R"({"op":10,"set_environment":{
        "init_options":{"user_id":"u1","environment":{"type":0}},"text_2":"a","text_3":"","flag_4":true,
        "value_8":1.5,"number_9":-7,"value_10":0.1,"texts_11":["x","日"],"color_theme":5}})"));
  }
  {
    ToJs m;
    m.set_op(ToJs::IMAGE_SECTION_PICK_UPLOADED);
    m.mutable_image_section_pick_uploaded()->set_text_1("i");
    // The length is given because the first byte is zero; built from the bare literal, the string
    // would be empty. The four bytes are not valid UTF-8, and their Base64 form, AP/+gA==,
    // contains both "/" and "+".
    m.mutable_image_section_pick_uploaded()->set_data_3(std::string("\x00\xff\xfe\x80", 4));
    cases.push_back(
        Push("raw bytes", m, R"({"op":36,"image_section_pick_uploaded":{"text_1":"i","data_3":"AP/+gA=="}})"));
  }

  {
    FromJsResponse m;
    m.mutable_export_to_file()->set_success(true);
    cases.push_back(Answer("export", 7, m, R"({"export_to_file":{"success":true}})"));
  }
  // A default message serializes to zero bytes, so this covers an answer whose message part is
  // empty; it is expected to parse to an empty object.
  cases.push_back(Answer("answer without payload", 5, FromJsResponse(), "{}"));
  {
    FromJsResponse m;
    m.mutable_import_file()->set_thread_id("ThAAA9Tt1x");
    cases.push_back(Answer("import at request -1", -1, m, R"({"import_file":{"thread_id":"ThAAA9Tt1x"}})"));
  }
  {
    FromJsResponse m;
    // The literal is split after \x9c because a hex escape takes in every hex digit that follows.
    // Joined up, the "be" of "ber" would become part of the escape.
    m.mutable_import_file()->set_error_message(
        "\xc3\x9c"
        "ber 100 MB \xe2\x9c\x97");  // Über 100 MB ✗
    cases.push_back(
        Answer("failed import at the highest id", INT_MAX, m, R"({"import_file":{"error_message":"Über 100 MB ✗"}})"));
  }
  {
    FromJsResponse m;
    m.mutable_print_document()->set_success(false);
    // With INT_MAX and -1 above, this covers both ends of the int range and a negative id, as the
    // request id is written into the text as a signed number.
    cases.push_back(Answer("failed print at the lowest id", INT_MIN, m, R"({"print_document":{"success":false}})"));
  }
  {
    FromJsResponse m;
    syncer::CallHandler_Response* call = m.mutable_call_handler();
    call->set_success(true);
    // Six bytes with a zero in the middle, so the length must be passed; otherwise the string
    // would stop after "hi". The expected CgJoaQD/ is the Base64 of all six.
    call->set_response_binary(std::string("\x0a\x02hi\x00\xff", 6));
    call->mutable_changes()->add_ids("FoAAE9Ff4w");
    cases.push_back(Answer("handler answer", 12, m, R"({"call_handler":{"success":true,
        "changes":{"ids":["FoAAE9Ff4w"]},"response_binary":"CgJoaQD/"}})"));
  }
  {
    FromJsResponse m;
    syncer::LoadData_Response* load = m.mutable_load_data();
    load->mutable_objects()->add_threads()->set_id("ThAAA9Tt1x");
    load->mutable_objects()->add_documents()->set_title("Plan \xe2\x80\x94 Q3");  // em dash
    cases.push_back(Answer("load answer", 13, m, R"({"load_data":{"objects":{
        "threads":[{"id":"ThAAA9Tt1x"}],"documents":[{"title":"Plan — Q3"}]}}})"));
  }
  {
    syncer::InitOptions options;
    options.set_user_id("u1");
    options.mutable_environment()->set_type(syncer::InitOptions::Environment::DESKTOP_NATIVE);
    options.mutable_environment()->set_device_type(proto::http::Device::WINDOWS);
    options.mutable_environment()->set_system_version("10.0.22631");
    options.mutable_environment()->set_build_auto_increment(4021);
    options.mutable_url_prefixes()->set_cdn_prefix("https://cdn.example.test");
    options.set_open_mole_on_load(false);
    cases.push_back(Options("start-up options", options, R"({"user_id":"u1",
        "environment":{"type":0,"device_type":9,"system_version":"10.0.22631","build_auto_increment":4021},
        "url_prefixes":{"cdn_prefix":"https://cdn.example.test"},"open_mole_on_load":false})"));
  }
  return cases;
}

// Escapes only quotes and backslashes, so a"b becomes "a\"b". The start-up options need this,
// since their text carries its own quotes. Control characters are not escaped, so names and texts
// must not contain them; bytes above 0x7f pass through as UTF-8.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Runs the command through the shell and blocks until it has finished. The status is -1 if the
// pipe could not be opened, and otherwise the raw value from pclose: 0 means a normal exit with
// code 0, but other values are not the exit code itself.
std::string RunAndRead(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  // The output is read to its end before pclose, so the child is not cut off while it is still
  // writing. Each chunk is appended with its length, which keeps any zero bytes.
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  *status = pclose(pipe);
  return output;
}

// Writes the cases to a JSON file, runs the script on it once, then checks both the exit status
// and a line of output for each case.
TEST(CallTextPeerTest, ProtobufjsReadsWhatTheEngineWrites) {
  const std::string node = SYNCER_NODE;
  // Without a runnable Node.js the test is skipped and not failed, and this happens before any
  // file is written.
  if (node.empty() || access(node.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "Node.js is not installed, so no independent reader checked the call texts";
  }
  const std::string source = SYNCER_SOURCE_DIR;

  const std::vector<PeerCase> cases = Cases();
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file. TempDir already ends in a path separator.
  const std::string cases_path = ::testing::TempDir() + "call_text_cases_" + std::to_string(getpid()) + ".json";
  {
    // The inner scope closes the stream, and so flushes the file, before the script is started.
    std::ofstream out(cases_path);
    out << "[\n";
    for (size_t i = 0; i < cases.size(); ++i) {
      const PeerCase& c = cases[i];
      out << "{\"name\":" << JsonString(c.name) << ",\"kind\":\"" << c.kind
          << "\",\"callback\":" << JsonString(c.callback);
      // Converted to std::string so that the characters are compared and not the pointers.
      if (std::string(c.kind) == "answer") out << ",\"request_id\":" << c.request_id;
      // The expected value is already JSON and goes in unquoted; line breaks inside the raw
      // strings are plain whitespace there. The comma is left out after the last case, as JSON
      // requires.
      out << ",\"expect\":" << c.expect << "}" << (i + 1 < cases.size() ? ",\n" : "\n");
    }
    out << "]\n";
    ASSERT_TRUE(out.good());
  }

  int status = 0;
  // Single quotes keep paths with spaces in one piece for the shell, but a path must not itself
  // contain a single quote. Error output is merged into the captured text, so it appears in the
  // failure message.
  const std::string output = RunAndRead("'" + node + "' '" + source + "/testing/js_peer/read_call_texts.js' '" +
                                            cases_path + "' '" + source + "/proto' 2>&1",
                                        &status);
  // Comes before the status check, because a failed ASSERT_EQ leaves the test at once and the file
  // would stay behind.
  std::remove(cases_path.c_str());
  ASSERT_EQ(status, 0) << output;
  for (const PeerCase& c : cases) {
    // A zero status alone would not show that the script reached every case. The newline ends the
    // match, so "chat mole" is not found in the line for "chat mole at an empty message id".
    EXPECT_NE(output.find("ok " + c.name + "\n"), std::string::npos) << c.name << " was not read:\n" << output;
  }
}

}  // namespace
