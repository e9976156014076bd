// The window bridge driven through the test host: the dispatch table, calls
// in flight and ShutDown, handler and load-data calls, the page's start-up
// options, the host's pushes, presence, and the window and file requests.
#include "desktop/win/application/nativebridge.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "bridge.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "testing/bridge_host.h"
#include "testing/database_fixture.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using proto::bridge::FromJs;
using proto::bridge::FromJsResponse;
using proto::bridge::ToJs;
using testing::BridgeHost;
using ::testing::ElementsAre;
using testing::HostCall;
using ::testing::IsEmpty;
using testing::PageMessage;
using testing::PageRequest;
using testing::ServerCopy;
using testing::ServerId;

// Microseconds since the Unix epoch, the unit of the `_usec` fields below. The manual clock starts
// here, so stamps can be compared exactly: a linked account's data_usec must equal kNow, and a
// session's `now`, which is in milliseconds, must be kNow / 1000 = 1700000000123, the last three
// digits cut off.
constexpr int64_t kNow = 1700000000123456;
// Stands in a recorded call's arguments for a value the host was not given. It differs from "", so
// the tests can tell an unset id or secret path from one that is present but empty.
constexpr char kAbsent[] = "<absent>";

// Keeps the order in which the calls were recorded. ElementsAre on the result therefore checks the
// sequence as well as the set, and a callback too many fails just as a missing one does.
std::vector<std::string> Names(const std::vector<HostCall>& calls) {
  std::vector<std::string> names;
  for (const HostCall& call : calls) names.push_back(call.name);
  return names;
}

// Work items wait here until the test opens the gate.
class Gate {
 public:
  // Blocks the calling work item. The arrival is counted before the wait, under the same lock, so
  // a test that has seen AwaitArrivals(n) succeed knows that n threads are inside this method and
  // hold their workers.
  void Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // The predicate makes an already open gate let callers through at once, so a hook that fires
    // again after Open() does not block. The 30 second limit lets a test that failed before Open()
    // come to an end instead of hanging the pool.
    changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
  }
  // Returns false if fewer than `count` threads came within 30 seconds. The comparison is >=
  // because arrivals are never taken back, not even after the gate has opened.
  bool AwaitArrivals(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }
  // Opens the gate for good, as nothing sets open_ back to false. A test that needs a second stop
  // needs a second Gate.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards arrived_ and open_. Both waits share the one condition variable although they wait for
  // different things, which is why the wake-ups use notify_all: notify_one could wake a thread
  // whose predicate is still false and leave the right one asleep.
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// Gives every test a database, a clock fixed at kNow, a log capture and a bridge inside a test
// host. Ops that run on the UI thread have made their callbacks by the time host_->Send returns,
// so tests read calls() directly. Loads and handler calls run on the pool, so tests wait with
// AwaitCalls, ShutDown or Drain first.
class NativeBridgeTest : public testing::DatabaseFixture {
 protected:
  void SetUp() override {
    // Comes first because the host below is built on database_, which the base fixture provides.
    DatabaseFixture::SetUp();
    Host record;
    // These bases come back in the page's start-up options.
    // StartUpOptionsCarryTheEnvironmentAndSeedData compares them, including the slash that the CDN
    // base gains on the way.
    record.set_api_base_url("https://api.example");
    record.set_web_base_url("https://web.example");
    record.set_cdn_base_url("https://cdn.example");
    record.set_elements_base_host("elements.example");
    // Four pool workers and room for 64 queued items. Tests that block the pool depend on the
    // four: they wait for four arrivals to know that no worker is left.
    host_ = std::make_unique<BridgeHost>(database_.get(), record, 4, 64);
  }
  // The host holds a plain pointer to the database and its pool may still be running items, so it
  // has to go while the fixture's database still exists.
  void TearDown() override { host_.reset(); }

  // The one answer the page got, read.
  PageMessage OnlyAnswer() {
    // Reads what went out through ToJsMessage. Changes pushed through UpdateWithHandlerChanges are
    // not among these and have to be asked for by that name, so a handler call that also pushed
    // still has one message here.
    std::vector<PageMessage> messages = host_->PageMessages();
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this method
    // returns one. The empty result below keeps the caller from indexing an empty vector.
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty()) return {};
    EXPECT_TRUE(messages[0].answer);
    return messages[0];
  }

  // How many log records so far contain `fragment`.
  size_t Logged(const std::string& fragment) {
    size_t n = 0;
    // Adds 0 or 1 per record, so a record that holds the fragment twice counts once. The match is
    // by substring: a shorter fragment also counts records that go on after it. Records pile up
    // over a whole test, so loops compare with a count taken before the step.
    for (const std::string& text : log_.messages()) n += text.find(fragment) != std::string::npos;
    return n;
  }

  testing::ManualClock clock_{kNow};
  testing::LogCapture log_;
  // Declared after the clock and the log, so it would be destroyed before them even without
  // TearDown.
  std::unique_ptr<BridgeHost> host_;
};

// Every op of the dispatch table reaches its callback, on the UI thread,
// with the arguments the page's payload gives; every other op of the page's
// schema is logged as unhandled and calls nothing.
TEST_F(NativeBridgeTest, EveryOpIsRoutedToItsActionAndNoOtherIs) {
  // `what` begins with the number of the op and names the case in failure messages. `callback` is
  // the one host callback the message must lead to.
  struct Case {
    std::string what;
    FromJs message;
    std::string callback;
    std::vector<std::string> args;  // not compared when empty and the callback carries bytes
  };
  std::vector<Case> cases;
  // The message is taken by value, so the blocks below can build one, pass it on and drop it.
  auto add = [&](std::string what, FromJs message, std::string callback, std::vector<std::string> args) {
    cases.push_back({std::move(what), std::move(message), std::move(callback), std::move(args)});
  };
  // A message without its payload is still dispatched, with the payload's defaults: both flags
  // read as false. The next case sets can_undo alone to true, which would show the two arguments
  // swapped.
  add("13 without payload", PageRequest(FromJs::LOCAL_HISTORY_STATE_CHANGE), "LocalHistoryStateChange",
      {"false", "false"});
  {
    FromJs m = PageRequest(FromJs::LOCAL_HISTORY_STATE_CHANGE);
    m.mutable_local_history_state_change()->set_can_undo(true);
    m.mutable_local_history_state_change()->set_can_redo(false);
    add("13", m, "LocalHistoryStateChange", {"true", "false"});
  }
  {
    FromJs m = PageRequest(FromJs::OPEN_LINK);
    m.mutable_open_link()->set_url("https://example.org/a?b=c");
    add("42", m, "OpenLink", {"https://example.org/a?b=c"});
  }
  // The empty list is a real expectation here: the callback must run with no ids at all, which
  // tells the host that no mole is open. The case after it gives "b" before "a" to show that the
  // page's order is kept and not sorted.
  add("48 without ids", PageRequest(FromJs::SET_OPEN_MOLE_OBJECT_IDS), "SetOpenMoleObjectIds", {});
  {
    FromJs m = PageRequest(FromJs::SET_OPEN_MOLE_OBJECT_IDS);
    m.mutable_set_open_mole_object_ids()->add_object_ids("b");
    m.mutable_set_open_mole_object_ids()->add_object_ids("a");
    add("48", m, "SetOpenMoleObjectIds", {"b", "a"});
  }
  add("58", PageRequest(FromJs::SEND_TRANSIENT_SECTIONS), "WebSocketMessage", {});
  {
    FromJs m = PageRequest(FromJs::SIGN_OUT, 5);
    add("62", m, "SignOut", {"true"});
  }
  // No payload is set, so the document id reads as empty, and the host gets an absent id instead
  // of "".
  add("87 with an empty id", PageRequest(FromJs::SET_ACTIVE_DOCUMENT_EDITOR), "SetEditorDocument", {kAbsent});
  {
    FromJs m = PageRequest(FromJs::SET_ACTIVE_DOCUMENT_EDITOR);
    m.mutable_set_active_document_editor()->set_document_id("doc");
    add("87", m, "SetEditorDocument", {"doc"});
  }
  {
    FromJs m = PageRequest(FromJs::SET_FOREGROUND_OBJECT);
    // The title is set to "" and the id not at all. The expected arguments keep the two apart: the
    // title arrives as "", the id as absent.
    m.mutable_set_foreground_object()->set_title("");
    add("88 with an empty title", m, "SetForegroundObject", {"", kAbsent, "false", "false"});
  }
  {
    FromJs m = PageRequest(FromJs::SET_FOREGROUND_OBJECT);
    m.mutable_set_foreground_object()->set_id("obj");
    m.mutable_set_foreground_object()->set_title("Plans");
    m.mutable_set_foreground_object()->set_can_go_back(true);
    m.mutable_set_foreground_object()->set_can_go_forward(true);
    add("88", m, "SetForegroundObject", {"obj", "Plans", "true", "true"});
  }
  add("89", PageRequest(FromJs::SEND_PRESENCE), "WebSocketMessage", {});
  {
    FromJs m = PageRequest(FromJs::EXPORT_TO_FILE, 3);
    // The host cannot export this type, so the expected callback is ToJsMessage, the page's
    // failure answer, and not ExportToFile.
    m.mutable_export_to_file()->set_file_type(proto::bridge::TYPE_3);
    add("95 of a type the host cannot export", m, "ToJsMessage", {});
  }
  add("96", PageRequest(FromJs::IMPORT_FILE, 8), "ImportFile", {"8", ""});
  {
    FromJs m = PageRequest(FromJs::OPEN_OBJECT_IN_NEW_WINDOW);
    m.mutable_open_object_in_new_window()->set_object_id("thread");
    add("97", m, "OpenWindow", {"thread", kAbsent});
  }
  {
    FromJs m = PageRequest(FromJs::PRINT_DOCUMENT, 4);
    // A document that still has a temporary id is not handed to PrintDocument; the page is
    // answered instead.
    m.mutable_print_document()->set_document_id("temp:d:123456");
    add("99 of a temporary document", m, "ToJsMessage", {});
  }
  {
    FromJs m = PageRequest(FromJs::DOWNLOAD_FILE);
    m.mutable_download_file()->set_thread_id("t");
    // The secret path is unset and arrives as absent, while the hash and the name of the missing
    // file arrive as empty strings.
    add("100", m, "DownloadFile", {"t", kAbsent, "", ""});
  }
  {
    FromJs m = PageRequest(FromJs::SWITCH_ACCOUNT);
    m.mutable_switch_account()->set_user_id("other");
    // Nothing is stored in this test, so neither the other user's email and company nor the
    // signed-in user's multi-account id can be found. The id is passed on all the same.
    add("104 to a user that is not stored", m, "SwitchAccount", {"other", kAbsent, kAbsent, kAbsent});
  }
  add("120", PageRequest(FromJs::PASTE), "Paste", {});

  // Collects the ops whose action was seen, so that the loop at the end can send the remaining
  // ones and expect nothing from them. An op that gains an action needs a case above, or that loop
  // fails on it.
  std::set<int> routed;
  for (const Case& c : cases) {
    host_->ClearCalls();
    host_->Send(c.message);
    const std::vector<HostCall> calls = host_->calls();
    // Exactly one call per message: a second callback for the same op would fail here too. An
    // ASSERT, because calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].name, c.callback) << c.what;
    EXPECT_TRUE(calls[0].on_ui_thread) << c.what;
    // For WebSocketMessage and ToJsMessage an empty list means "not compared", as their argument
    // is a serialized message that other tests read. For the other callbacks, such as Paste, an
    // empty list is compared and demands a call without arguments.
    if (!c.args.empty() || (c.callback != "WebSocketMessage" && c.callback != "ToJsMessage")) {
      EXPECT_EQ(calls[0].args, c.args) << c.what;
    }
    routed.insert(c.message.op());
  }

  // Loads and handler calls run on the pool (their own tests); the rest of
  // the page's ops have no action here.
  routed.insert(FromJs::LOAD_DATA);
  // Leaving these two out matters for the final check: they would put work on the pool, whose
  // answer could turn up in calls() at any time.
  routed.insert(FromJs::CALL_HANDLER);
  host_->ClearCalls();
  int unhandled = 0;
  for (int op = 0; op <= FromJs::Op_MAX; ++op) {
    // The enum has gaps, and PageRequest takes an op of the schema, so numbers without a name are
    // skipped along with the routed ones.
    if (!FromJs::Op_IsValid(op) || routed.count(op)) continue;
    host_->Send(PageRequest(static_cast<FromJs::Op>(op), 1));
    EXPECT_TRUE(log_.Contains("BRIDGE Unhandled bridge operation " + std::to_string(op))) << op;
    ++unhandled;
  }
  // Guards against a loop that skips everything and so proves nothing.
  EXPECT_GT(unhandled, 50);
  EXPECT_THAT(host_->calls(), IsEmpty());
}

// Every text of the page, of the store or of the server that reaches a host
// callback is valid UTF-8: an overlong form, an encoded surrogate and a cut
// sequence each become U+FFFD, and what is well formed around them stays.
TEST_F(NativeBridgeTest, TextsReachTheHostAsValidUtf8) {
  // Three broken pieces, parted by hyphens: C0 AF is an overlong slash, ED A0 80 encodes the
  // surrogate U+D800, and E2 82 is the start of a three-byte character whose last byte is missing.
  const std::string bad = "ok\xC0\xAF-\xED\xA0\x80-\xE2\x82";
  const std::string R = "\xEF\xBF\xBD";
  // The number of replacements follows from which prefixes could still become valid. C0 can start
  // nothing, so C0 and AF give one each. ED must be followed by 80 to 9F, so ED, A0 and 80 give
  // three. E2 82 is a proper beginning and gives a single one. The hyphens and "ok" stay.
  const std::string good = "ok" + R + R + "-" + R + R + R + "-" + R;
  const std::string document = ServerId(proto::id::DOCUMENT, "doc001");
  const std::string other = ServerId(proto::id::USER, "other1");
  Payload payload;
  // The signed-in user's multi-account id goes to the host with every SwitchAccount below,
  // whichever user is named, so the broken text has to be stored here.
  ServerCopy(payload.add_users(), kUserId, kUserId)->set_multi_account_id(bad);
  User* user = ServerCopy(payload.add_users(), other, other);
  user->add_emails()->set_address(bad);
  user->mutable_company_data()->set_id(bad);
  // The slash in front of the broken text separates the two title rules: the export case expects
  // "a/" and then the repaired text, the print case expects the slash gone.
  ServerCopy(payload.add_documents(), document, document)->set_title("a/" + bad);
  ASSERT_TRUE(Apply(payload));

  struct Case {
    std::string what;
    FromJs message;
    std::string callback;
    std::vector<std::string> args;
  };
  std::vector<Case> cases;
  {
    FromJs m = PageRequest(FromJs::OPEN_LINK);
    m.mutable_open_link()->set_url(bad);
    cases.push_back({"a link", m, "OpenLink", {good}});
  }
  {
    FromJs m = PageRequest(FromJs::SET_OPEN_MOLE_OBJECT_IDS);
    m.mutable_set_open_mole_object_ids()->add_object_ids(bad);
    m.mutable_set_open_mole_object_ids()->add_object_ids("a");
    cases.push_back({"mole ids", m, "SetOpenMoleObjectIds", {good, "a"}});
  }
  {
    FromJs m = PageRequest(FromJs::SET_ACTIVE_DOCUMENT_EDITOR);
    m.mutable_set_active_document_editor()->set_document_id(bad);
    cases.push_back({"the active document", m, "SetEditorDocument", {good}});
  }
  {
    FromJs m = PageRequest(FromJs::SET_FOREGROUND_OBJECT);
    m.mutable_set_foreground_object()->set_id(bad);
    m.mutable_set_foreground_object()->set_title(bad);
    cases.push_back({"the foreground object", m, "SetForegroundObject", {good, good, "false", "false"}});
  }
  {
    FromJs m = PageRequest(FromJs::IMPORT_FILE, 8);
    m.mutable_import_file()->set_folder_id(bad);
    cases.push_back({"an import's folder", m, "ImportFile", {"8", good}});
  }
  {
    FromJs m = PageRequest(FromJs::OPEN_OBJECT_IN_NEW_WINDOW);
    m.mutable_open_object_in_new_window()->set_object_id(bad);
    m.mutable_open_object_in_new_window()->set_secret_path(bad);
    cases.push_back({"a window's object", m, "OpenWindow", {good, good}});
  }
  {
    FromJs m = PageRequest(FromJs::DOWNLOAD_FILE);
    FromJs::DownloadFile* download = m.mutable_download_file();
    download->set_thread_id(bad);
    download->set_secret_path(bad);
    download->mutable_file()->set_hash(bad);
    download->mutable_file()->set_name(bad);
    cases.push_back({"a download", m, "DownloadFile", {good, good, good, good}});
  }
  {
    FromJs m = PageRequest(FromJs::SWITCH_ACCOUNT);
    m.mutable_switch_account()->set_user_id(bad);
    // The last argument comes from the signed-in user's own record and not from the unknown user,
    // which is why it is present while the email and the company are absent.
    cases.push_back({"a user that is not stored", m, "SwitchAccount", {good, kAbsent, kAbsent, good}});
  }
  {
    FromJs m = PageRequest(FromJs::SWITCH_ACCOUNT);
    m.mutable_switch_account()->set_user_id(other);
    cases.push_back({"a stored user's email and company", m, "SwitchAccount", {other, good, good, good}});
  }
  {
    FromJs m = PageRequest(FromJs::EXPORT_TO_FILE, 6);
    FromJs::ExportToFile* file = m.mutable_export_to_file();
    file->set_document_id(document);
    file->set_file_type(proto::bridge::CSV);
    file->set_secret_path(bad);
    file->set_table_id(bad);
    file->set_document_html(bad);
    file->set_print_options(bad);
    file->set_print_options_binary(bad);
    file->set_blob_ids(bad);
    cases.push_back(
        {"an export", m, "ExportToFile", {"6", "a/" + good, "csv", document, good, good, good, good, good, good}});
  }
  {
    FromJs m = PageRequest(FromJs::PRINT_DOCUMENT, 7);
    FromJs::PrintDocument* print = m.mutable_print_document();
    print->set_document_id(document);
    print->set_secret_path(bad);
    print->set_document_html(bad);
    print->set_print_options(bad);
    print->set_print_options_binary(bad);
    print->set_blob_ids(bad);
    cases.push_back({"a print", m, "PrintDocument", {"7", "a" + good, document, good, good, good, good, good}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_->ClearCalls();
    host_->Send(c.message);
    // Asks for the expected callback by name, so another call made on the way, such as one for a
    // translation, would not disturb the count.
    const std::vector<HostCall> calls = host_->calls(c.callback);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, c.args);
  }

  // The server's answer to an import, which opens the new thread.
  host_->ClearCalls();
  proto::api::ImportFileResponse imported;
  imported.set_thread_id(bad);
  // The thread id comes from the server's serialized answer and not from the page, so it takes
  // another way to OpenWindow and needs its own check. The secret path is given as "" here, not as
  // absent.
  host_->bridge()->ImportedFile(-1, imported.SerializeAsString(), false);
  const std::vector<HostCall> opened = host_->calls("OpenWindow");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, (std::vector<std::string>{good, ""}));
}

// Each callback is optional for a host. With these unset, an op that would have called one has to
// end quietly, neither crashing nor falling back to another callback.
TEST_F(NativeBridgeTest, UnsetCallbacksMakeTheirStepsDoNothing) {
  for (const char* name : {"LocalHistoryStateChange", "OpenLink", "SetOpenMoleObjectIds", "SignOut",
                           "SetEditorDocument", "SetForegroundObject", "Paste", "WebSocketMessage", "ToJsMessage",
                           "ImportFile", "OpenWindow", "DownloadFile", "SwitchAccount"}) {
    host_->Unset(name);
  }
  for (FromJs::Op op : {FromJs::LOCAL_HISTORY_STATE_CHANGE, FromJs::OPEN_LINK, FromJs::SET_OPEN_MOLE_OBJECT_IDS,
                        FromJs::SIGN_OUT, FromJs::SET_ACTIVE_DOCUMENT_EDITOR, FromJs::SET_FOREGROUND_OBJECT,
                        FromJs::PASTE, FromJs::SEND_PRESENCE, FromJs::SEND_TRANSIENT_SECTIONS, FromJs::IMPORT_FILE,
                        FromJs::DOWNLOAD_FILE, FromJs::SWITCH_ACCOUNT, FromJs::EXPORT_TO_FILE}) {
    FromJs m = PageRequest(op, 2);
    // With this type the bridge goes straight to its failure answer, so the case exercises an
    // unset ToJsMessage instead of the export itself.
    if (op == FromJs::EXPORT_TO_FILE) m.mutable_export_to_file()->set_file_type(proto::bridge::TYPE_3);
    host_->Send(m);
  }
  host_->bridge()->InvokeOp("refresh", ToJs::SET_ENVIRONMENT);
  EXPECT_THAT(host_->calls(), IsEmpty());
  // The result tells whether the op is one the page knows, not whether the push was delivered: it
  // is true although ToJsMessage is unset. HostPushesCarryWhatTheHostGave has the false case.
  EXPECT_TRUE(host_->bridge()->InvokeOp("refresh", ToJs::SET_ENVIRONMENT));
}

TEST_F(NativeBridgeTest, BytesThatDoNotParseAreDroppedWhereTheyArrive) {
  FromJs unknown_op;
  unknown_op.set_request_id(1);
  // The partial form is needed because the message still lacks its op, a required field; the plain
  // serializer objects to a message that is not complete.
  std::string bytes = unknown_op.SerializePartialAsString();
  // 08 is the tag of field 1 as a varint and 25 is 37 in hex. The enum setter is for values of the
  // schema, so the bytes are appended by hand. The parser sets such a value aside as unknown, the
  // required op stays unset and the message does not parse.
  bytes += std::string("\x08\x25", 2);  // op 37, which the page's schema lacks
  struct Case {
    std::string what;
    std::string bytes;
    int32_t code;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"garbage on the UI thread", "\xff\xff\xff", 14, true},
      {"an op outside the schema", bytes, 37, true},
      {"a message without its request id", std::string("\x08\x0e", 2), 14, true},
      {"garbage for a load", "\xff\xff\xff", 63, false},
      {"garbage for a handler call", "\xff\xff\xff", 86, false},
      {"no bytes for a handler call", "", 86, false},
  };
  for (const Case& c : cases) {
    // The code given beside the bytes decides where they are parsed. With 63 (a load) or 86 (a
    // handler call) that happens on the pool, and a failure there must leave no such log line;
    // with other codes it happens on the UI thread and must leave one.
    const size_t before = Logged("Could not parse binary-encoded bridge message");
    host_->SendBytes(c.bytes, c.code);
    // Returns once the pool item, if one was queued, has ended: the count
    // came back from the call.
    host_->ShutDown(false);
    EXPECT_EQ(Logged("Could not parse binary-encoded bridge message"), before + (c.logged ? 1 : 0)) << c.what;
    EXPECT_THAT(host_->calls(), IsEmpty()) << c.what;
    // A bridge that was shut down refuses later messages, so the next case needs a new host. An
    // empty Host record will do, as nothing here reads the base URLs.
    host_ = std::make_unique<BridgeHost>(database_.get(), Host());
  }
}

// The bridge picks the pool by the code that came with the bytes and the UI thread's action by the
// op inside the message. When the two disagree, a load or handler call lands in the UI thread's
// dispatch, which has no action for either and logs the op it found there: 86 and 63.
TEST_F(NativeBridgeTest, LoadsAndHandlerCallsArriveHereOnlyByTheirCode) {
  // The code says 7, the message says 86: the handler is not called.
  FromJs call = PageRequest(FromJs::CALL_HANDLER, 9);
  call.mutable_call_handler()->set_handler(proto::handlers::DATABASE_IS_DIRTY);
  host_->SendBytes(call.SerializeAsString(), 7);
  FromJs load = PageRequest(FromJs::LOAD_DATA, 10);
  host_->SendBytes(load.SerializeAsString(), 13);
  // Waits for calls in flight, so the empty list below would also catch a handler call that had
  // reached the pool after all.
  host_->ShutDown(false);
  EXPECT_TRUE(log_.Contains("BRIDGE Unhandled bridge operation 86"));
  EXPECT_TRUE(log_.Contains("BRIDGE Unhandled bridge operation 63"));
  EXPECT_THAT(host_->calls(), IsEmpty());
}

TEST_F(NativeBridgeTest, HandlerCallReportsItsChangesThenAnswers) {
  const std::string first = ServerId(proto::id::SIGNAL, "sig001");
  const std::string second = ServerId(proto::id::SIGNAL, "sig002");
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId);
  // Two unseen signals, of which the request marks the first. The count must then go from 2 to 1,
  // which tells "one was marked" from both "none" and "all".
  for (const std::string& id : {first, second}) {
    Signal* signal = ServerCopy(payload.add_signals(), id, kUserId);
    signal->set_display_usec(kNow - 10);
    signal->set_unseen_usec(kNow - 10);
    signal->set_unread_usec(kNow - 10);
    signal->set_read(false);
  }
  ASSERT_TRUE(Apply(payload));
  ASSERT_EQ(database_->local_indexes()->SignalsNumUnseen(), 2);

  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(first);
  FromJs call = PageRequest(FromJs::CALL_HANDLER, 31);
  call.mutable_call_handler()->set_handler(proto::handlers::MARK_SIGNALS_AS_SEEN);
  call.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  host_->Send(call);
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));

  const std::vector<HostCall> calls = host_->calls();
  // The order is part of the contract with the page: it gets the changes before the answer to the
  // call that made them, so its data is up to date when the answer arrives.
  EXPECT_THAT(Names(calls), ElementsAre("UpdateWithHandlerChanges", "UpdateLinkedAccount", "ToJsMessage"));
  // Send ran these calls on the pool, so a host callback has to cope with being called from a
  // worker thread.
  for (const HostCall& c : calls) EXPECT_FALSE(c.on_ui_thread) << c.name;

  std::vector<PageMessage> pushes = host_->PageMessages("UpdateWithHandlerChanges");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_FALSE(pushes[0].answer);
  EXPECT_EQ(pushes[0].push.op(), ToJs::UPDATE_FROM_HANDLER);
  // The push names the signal that was marked and leaves out the second one, whose id was not in
  // the request.
  EXPECT_THAT(pushes[0].push.update_from_handler().changes().ids(), ElementsAre(first));
  EXPECT_TRUE(pushes[0].push.update_from_handler().changes().unread_count_changed());
  // The handler's write is copied into the push's payload (cache policy 1).
  ASSERT_EQ(pushes[0].push.update_from_handler().changes().data().signals_size(), 1);
  EXPECT_EQ(pushes[0].push.update_from_handler().changes().data().signals(0).unseen_usec(), 0);

  // The first argument is a whole call text for the page, the second the id of the user it is
  // about. ReadCallText turns the text back into the message it carries.
  const HostCall linked = host_->calls("UpdateLinkedAccount").at(0);
  EXPECT_EQ(linked.args[1], kUserId);
  PageMessage update;
  std::string error;
  ASSERT_TRUE(testing::ReadCallText(linked.args[0], &update, &error)) << error;
  EXPECT_EQ(update.push.op(), ToJs::UPDATE_LINKED_ACCOUNT_DATA);
  ASSERT_EQ(update.push.update_linked_account_data().changes().data().linked_account_data_size(), 1);
  const LinkedAccountData& account = update.push.update_linked_account_data().changes().data().linked_account_data(0);
  EXPECT_EQ(account.user_id(), kUserId);
  // One of the two signals is still unseen after the call, so the update was built from the
  // database as it stood after the write.
  EXPECT_EQ(account.unseen_signals_count(), 1);
  EXPECT_EQ(account.data_usec(), kNow);

  const PageMessage answer = OnlyAnswer();
  EXPECT_EQ(answer.request_id, 31);
  ASSERT_TRUE(answer.response.has_call_handler());
  EXPECT_TRUE(answer.response.call_handler().success());
  proto::handlers::MarkSignalsAsSeen_Response response;
  EXPECT_TRUE(response.ParseFromString(answer.response.call_handler().response_binary()));
  // The ids of the changes travel twice, in the push and again in the answer.
  // WithoutTheChangesCallbackTheAnswerStillCarriesTheChanges relies on the second copy.
  EXPECT_THAT(answer.response.call_handler().changes().ids(), ElementsAre(first));
  EXPECT_FALSE(answer.response.has_load_data());
}

TEST_F(NativeBridgeTest, FailedHandlerCallIsAnsweredWithoutPayload) {
  struct Case {
    std::string what;
    int handler;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"a value without a handler", 0, ""},
      {"a request that does not parse", proto::handlers::MARK_SIGNALS_AS_SEEN, "\xff\xff"},
  };
  // Raised before each call, so the answers carry 51 and 52 and one left over from the case before
  // would show.
  int id = 50;
  for (const Case& c : cases) {
    host_->ClearCalls();
    FromJs call = PageRequest(FromJs::CALL_HANDLER, ++id);
    call.mutable_call_handler()->set_handler(static_cast<proto::handlers::Handler>(c.handler));
    call.mutable_call_handler()->set_request_binary(c.request);
    host_->Send(call);
    ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1)) << c.what;
    // A failed call changes nothing, so neither the change push nor the linked account update may
    // appear, just the answer.
    EXPECT_THAT(Names(host_->calls()), ElementsAre("ToJsMessage")) << c.what;
    const PageMessage answer = OnlyAnswer();
    EXPECT_EQ(answer.request_id, id) << c.what;
    // Zero bytes means that not even an empty call_handler is set: the page tells failure from
    // success by the missing payload.
    EXPECT_EQ(answer.response.ByteSizeLong(), 0u) << c.what;
  }
}

// A call whose handler this build does not know: binary parsing leaves the
// value out, so that the field reads as STAR (0). No handler runs, nothing is
// pushed, and the answer says the call failed; a call that names STAR itself
// stars.
TEST_F(NativeBridgeTest, AHandlerCallWithoutAHandlerThisBuildKnowsRunsNone) {
  const std::string thread = ServerId(proto::id::THREAD, "thr001");
  const std::string starred = ServerId(proto::id::FOLDER, "star01");
  Payload payload;
  // Starring needs the user's starred folder, so the folder is stored and named here. Without it
  // the last call, the one that has to succeed, could not show that STAR works.
  ServerCopy(payload.add_users(), kUserId, kUserId)->set_starred_folder_id(starred);
  ServerCopy(payload.add_folders(), starred, starred);
  ServerCopy(payload.add_threads(), thread, thread);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::Star_Request star;
  star.set_object_id(thread);
  star.set_starred(true);
  // Builds the bytes of a call. Without a handler the field is left out altogether; 170 is written
  // as it stands, and it is the parser on the bridge's side that drops it. The request is always a
  // valid Star request, so a case that wrongly ran STAR would leave its mark on the thread.
  auto call = [&](int request_id, std::optional<int> handler) {
    FromJs message = PageRequest(FromJs::CALL_HANDLER, request_id);
    if (handler) message.mutable_call_handler()->set_handler(static_cast<proto::handlers::Handler>(*handler));
    message.mutable_call_handler()->set_request_binary(star.SerializeAsString());
    return message.SerializeAsString();
  };
  // Field 86 once more, holding only handler 170: merged into the payload,
  // whose handler keeps the STAR it had.
  const std::string newer_after = std::string("\xb2\x05\x03\x08\xaa\x01", 6);
  struct Case {
    std::string what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a handler of a newer build", call(61, 170)},
      {"no handler at all", call(62, std::nullopt)},
      {"STAR, then a handler of a newer build", call(63, proto::handlers::STAR) + newer_after},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_->ClearCalls();
    const size_t refused = Logged("BRIDGE CALL_HANDLER refused: ");
    host_->SendBytes(c.bytes, FromJs::CALL_HANDLER);
    ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
    EXPECT_THAT(Names(host_->calls()), ElementsAre("ToJsMessage"));
    EXPECT_EQ(OnlyAnswer().response.ByteSizeLong(), 0u);
    // The log is not emptied between cases, so each must add exactly one refusal to the count
    // taken before it.
    EXPECT_EQ(Logged("BRIDGE CALL_HANDLER refused: "), refused + 1);
    Thread stored;
    ASSERT_TRUE(database_->LoadObject(thread, &stored, true));
    // The database itself is asked, since a handler that ran and then answered with a failure
    // would look the same from the page.
    EXPECT_FALSE(stored.starred());
  }

  host_->ClearCalls();
  // The control: the same request with a handler that is known and set once does star the thread.
  // Without it, the refusals above could come from a request that would fail anyway.
  host_->SendBytes(call(64, proto::handlers::STAR), FromJs::CALL_HANDLER);
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
  EXPECT_TRUE(OnlyAnswer().response.call_handler().success());
  Thread stored;
  ASSERT_TRUE(database_->LoadObject(thread, &stored, true));
  EXPECT_TRUE(stored.starred());
}

TEST_F(NativeBridgeTest, FailedWriteIsPushedAndWarnedBeforeTheAnswer) {
  const std::string signal_id = ServerId(proto::id::SIGNAL, "sig001");
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId);
  Signal* signal = ServerCopy(payload.add_signals(), signal_id, kUserId);
  signal->set_unseen_usec(kNow - 10);
  signal->set_unread_usec(kNow - 10);
  ASSERT_TRUE(Apply(payload));

  // Switched on after Apply, whose own writes have to succeed, and off again once the answer is
  // there, when the handler has done its writing.
  env_.set_fail_log_writes(true);
  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(signal_id);
  FromJs call = PageRequest(FromJs::CALL_HANDLER, 12);
  call.mutable_call_handler()->set_handler(proto::handlers::MARK_SIGNALS_AS_SEEN);
  call.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  // Leaves the linked account update out of the recorded calls, so that the sequence below holds
  // just the push, the warning and the answer.
  host_->Unset("UpdateLinkedAccount");
  host_->Send(call);
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
  env_.set_fail_log_writes(false);

  EXPECT_THAT(Names(host_->calls()), ElementsAre("UpdateWithHandlerChanges", "WarnDatabaseWriteError", "ToJsMessage"));
  std::vector<PageMessage> pushes = host_->PageMessages("UpdateWithHandlerChanges");
  ASSERT_EQ(pushes.size(), 1u);
  // The changes are pushed although they could not be written, and carry the error flag so that
  // the page knows.
  EXPECT_TRUE(pushes[0].push.update_from_handler().changes().leveldb_write_error());
  EXPECT_EQ(OnlyAnswer().request_id, 12);
}

TEST_F(NativeBridgeTest, WithoutTheChangesCallbackTheAnswerStillCarriesTheChanges) {
  const std::string signal_id = ServerId(proto::id::SIGNAL, "sig001");
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId);
  Signal* signal = ServerCopy(payload.add_signals(), signal_id, kUserId);
  signal->set_unseen_usec(kNow - 10);
  ASSERT_TRUE(Apply(payload));
  host_->Unset("UpdateWithHandlerChanges");
  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(signal_id);
  FromJs call = PageRequest(FromJs::CALL_HANDLER, 2);
  call.mutable_call_handler()->set_handler(proto::handlers::MARK_SIGNALS_AS_SEEN);
  call.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  host_->Send(call);
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
  // An unset callback costs the host its push, but the ids still reach the page through the
  // answer.
  EXPECT_THAT(OnlyAnswer().response.call_handler().changes().ids(), ElementsAre(signal_id));
}

TEST_F(NativeBridgeTest, LoadIsServedAsBinaryWhateverThePageAsked) {
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId)->set_name("Self");
  ASSERT_TRUE(Apply(payload));
  FromJs load = PageRequest(FromJs::LOAD_DATA, 21);
  load.mutable_load_data()->add_object_ids(kUserId);
  // The page asks for the non-binary form on purpose; the answer is compared below with one made
  // for binary_pbs = true.
  load.mutable_load_data()->set_binary_pbs(false);
  host_->Send(load);
  host_->Send(PageRequest(FromJs::LOAD_DATA, 22));  // no payload: an empty load
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 2));

  std::map<int, FromJsResponse> answers;
  // Keyed by request id, because two loads on several workers may be answered in either order.
  for (const PageMessage& m : host_->PageMessages()) answers[m.request_id] = m.response;
  ASSERT_EQ(answers.count(21), 1u);
  ASSERT_TRUE(answers[21].has_load_data());
  // What the handlers answer directly for the same request in binary form.
  proto::handlers::LoadData_Request request;
  request.mutable_load_data_request()->add_object_ids(kUserId);
  request.mutable_load_data_request()->set_binary_pbs(true);
  proto::handlers::LoadData_Response direct;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(host_->handlers()->LoadData(request, &direct, &changes));
  // Equal bytes show two things: the bridge put its own choice of form in place of the page's, and
  // it passed the handler's response on unchanged. The size check after it rules out that both are
  // empty.
  EXPECT_EQ(answers[21].load_data().SerializeAsString(), direct.load_data_response().SerializeAsString());
  EXPECT_GT(answers[21].load_data().ByteSizeLong(), 0u);
  ASSERT_EQ(answers.count(22), 1u);
  EXPECT_TRUE(answers[22].has_load_data());
  // A load changes nothing, so no push goes with it.
  EXPECT_THAT(host_->calls("UpdateWithHandlerChanges"), IsEmpty());
}

TEST_F(NativeBridgeTest, ShutDownWaitsForTheCallInFlightAndRefusesLaterOnes) {
  Gate gate;
  // The handler call's change push holds the call in flight.
  host_->OnCall("UpdateWithHandlerChanges", [&] { gate.Arrive(); });
  const std::string signal_id = ServerId(proto::id::SIGNAL, "sig001");
  Payload payload;
  ServerCopy(payload.add_signals(), signal_id, kUserId)->set_unseen_usec(kNow - 10);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(signal_id);
  FromJs call = PageRequest(FromJs::CALL_HANDLER, 77);
  call.mutable_call_handler()->set_handler(proto::handlers::MARK_SIGNALS_AS_SEEN);
  call.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  host_->Send(call);
  ASSERT_TRUE(gate.AwaitArrivals(1));

  std::atomic<bool> shut_down{false};
  std::atomic<bool> answered_first{false};
  // ShutDown blocks while the call is in flight, so it runs on a thread of its own and leaves the
  // test free to open the gate. Whether an answer exists is looked up right after ShutDown
  // returns, on the same thread; a look from the test's thread could come too late to prove the
  // order.
  std::thread host_thread([&] {
    host_->ShutDown(false);
    answered_first = !host_->calls("ToJsMessage").empty();
    shut_down = true;
  });
  // The gate may open before or after the other thread has begun to wait. Either way the answer
  // has to be recorded by the time ShutDown returns.
  gate.Open();
  host_thread.join();
  EXPECT_TRUE(shut_down);
  EXPECT_TRUE(answered_first) << "ShutDown returned before the call in flight answered";

  host_->ClearCalls();
  // One op for the UI thread and one for the pool: both are turned away at the entrance, with the
  // same log line.
  host_->Send(PageRequest(FromJs::PASTE));
  host_->Send(call);
  EXPECT_TRUE(log_.Contains("NativeBridge has shut down. Cancelling handleMessageBinaryWithCode call."));
  EXPECT_THAT(host_->calls(), IsEmpty());
}

// A host callback that asks the bridge to shut down from inside one of the
// bridge's own calls, on the UI thread or on the pool, would wait for itself.
// The test host's drain, which the fuzz target relies on to know that a
// message's work has ended: it waits for loads still running and for loads
// still queued behind busy workers, and gives up at its deadline.
TEST_F(NativeBridgeTest, DrainWaitsForEveryQueuedLoadAndStopsAtItsDeadline) {
  Gate gate;
  // Holds each load at its answer. Four loads fill the four workers, and the fifth and sixth stay
  // in the queue.
  host_->OnCall("ToJsMessage", [&] { gate.Arrive(); });
  for (int id = 1; id <= 6; ++id) host_->Send(PageRequest(FromJs::LOAD_DATA, id));  // more loads than workers
  ASSERT_TRUE(gate.AwaitArrivals(4));
  // Nothing can move while the gate is shut, so this drain can end in just one way, by running out
  // of its 50 milliseconds.
  EXPECT_FALSE(host_->Drain(std::chrono::milliseconds(50)));
  gate.Open();
  ASSERT_TRUE(host_->Drain(std::chrono::seconds(30)));
  std::set<int> answered;
  for (const PageMessage& m : host_->PageMessages()) answered.insert(m.request_id);
  // 5 and 6 are the telling ones: a drain that waited just for running items could return before
  // these two had left the queue.
  EXPECT_EQ(answered, (std::set<int>{1, 2, 3, 4, 5, 6}));
  // A second drain with nothing queued ends at once.
  EXPECT_TRUE(host_->Drain(std::chrono::seconds(30)));
}

// ShutDown waits until the calls in flight have ended, and a callback is part of such a call, so
// waiting there would never end. The bridge logs a refusal and stays open instead.
TEST_F(NativeBridgeTest, ShutDownFromInsideTheBridgesOwnCallIsRefused) {
  // The hooks call the bridge directly and not through the host's ShutDown, as a host's callback
  // would.
  NativeBridge* bridge = host_->bridge();
  host_->OnCall("Paste", [bridge] { bridge->ShutDown(); });
  host_->OnCall("ToJsMessage", [bridge] { bridge->ShutDown(); });
  host_->Send(PageRequest(FromJs::PASTE));
  host_->Send(PageRequest(FromJs::LOAD_DATA, 3));
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
  // One refusal from Paste on the UI thread and one from the load's answer on the pool, so the
  // check covers both kinds of thread.
  EXPECT_EQ(Logged("BRIDGE ShutDown refused: called from within one of the bridge's own calls"), 2u);
  // Still open, and the host's own ShutDown then works.
  host_->ClearCalls();
  host_->Send(PageRequest(FromJs::PASTE));
  EXPECT_THAT(Names(host_->calls()), ElementsAre("Paste"));
  host_->ShutDown(false);
  // 2 from before plus 1 from the second Paste. A count of 4 would mean that the host's own
  // ShutDown, made from outside any call, was refused as well.
  EXPECT_EQ(Logged("BRIDGE ShutDown refused"), 3u);  // the second Paste's hook
  host_->Send(PageRequest(FromJs::PASTE));
  EXPECT_TRUE(log_.Contains("NativeBridge has shut down. Cancelling handleMessageBinaryWithCode call."));
}

// A work item queued before ShutDown that starts after it refuses itself
// without touching the bridge, which is gone by then.
TEST_F(NativeBridgeTest, WorkQueuedBeforeShutDownIsRefusedAfterTheBridgeIsGone) {
  Gate gate;
  // Fills the four workers with items that are not the bridge's, so the two requests sent next can
  // be queued but not started.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(host_->pool()->Queue([&] { gate.Arrive(); }));
  ASSERT_TRUE(gate.AwaitArrivals(4));  // every worker is busy
  host_->Send(PageRequest(FromJs::CALL_HANDLER, 1));
  host_->Send(PageRequest(FromJs::LOAD_DATA, 2));
  // Returns although both requests are still in the queue and the gate is shut: an item counts as
  // in flight once it has started, not from the moment it was queued.
  host_->ShutDown(true);
  gate.Open();
  // The log is read after this, when both items have had their turn. Each finds the bridge closed
  // and says so under its own name.
  host_.reset();  // joins the pool, which runs the two items
  EXPECT_TRUE(log_.Contains("NativeBridge has shut down. Cancelling CallHandlerThreadMethodBinary call."));
  EXPECT_TRUE(log_.Contains("NativeBridge has shut down. Cancelling LoadDataThreadMethodBinary call."));
}

TEST_F(NativeBridgeTest, FullPoolDropsTheCallWithALogLine) {
  // Lets the old host go first. A plain assignment of the new one would build it while the old one
  // is still alive.
  host_ = nullptr;
  Host record;
  // One worker and room for one waiting item, the smallest pool that can be both busy and full.
  host_ = std::make_unique<BridgeHost>(database_.get(), record, 1, 1);
  Gate gate;
  ASSERT_TRUE(host_->pool()->Queue([&] { gate.Arrive(); }));
  // Needed before the sends: until the worker has taken the blocking item, that item sits in the
  // queue's single place and the first load would be the one refused.
  ASSERT_TRUE(gate.AwaitArrivals(1));
  host_->Send(PageRequest(FromJs::LOAD_DATA, 1));  // fills the queue
  host_->Send(PageRequest(FromJs::LOAD_DATA, 2));  // refused
  EXPECT_TRUE(log_.Contains("BRIDGE The thread pool is full. Dropping LoadDataThreadMethodBinary call."));
  gate.Open();
  ASSERT_TRUE(host_->AwaitCalls("ToJsMessage", 1));
  host_->ShutDown(false);
  std::vector<PageMessage> answers = host_->PageMessages();
  // The dropped load gets no answer at all, not even a failure; the log line is its one trace. The
  // load that was queued is served once the worker is free.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].request_id, 1);
}

TEST_F(NativeBridgeTest, HostPushesCarryWhatTheHostGave) {
  NativeBridge* bridge = host_->bridge();
  // Each kind of push is made with its values given and again with some left out. The calls
  // without a key, a message id or a thread id must log a line and push nothing, so of the ten
  // calls here six reach the page.
  bridge->InvokeJsKeyboardShortcut(std::string("k"), NativeBridge::SHIFT | NativeBridge::CTRL);
  bridge->InvokeJsKeyboardShortcut(std::string("j"), 16);
  bridge->InvokeJsKeyboardShortcut(std::nullopt, NativeBridge::ALT);
  bridge->FocusMessage(std::string("msg"));
  bridge->FocusMessage(std::nullopt);
  bridge->OpenChatMole(std::string("thread"), std::nullopt);
  bridge->OpenChatMole(std::string("thread"), std::string("m1"));
  bridge->OpenChatMole(std::nullopt, std::string("m1"));
  EXPECT_TRUE(bridge->InvokeOp("environment", ToJs::SET_ENVIRONMENT, true));
  EXPECT_FALSE(bridge->InvokeOp("unknown", 9999, false));
  EXPECT_TRUE(log_.Contains("BRIDGE InvokeOp unknown with an op the page does not know: 9999"));
  EXPECT_TRUE(log_.Contains("BRIDGE InvokeJsKeyboardShortcut without a key"));
  EXPECT_TRUE(log_.Contains("BRIDGE FocusMessage without a message id"));
  EXPECT_TRUE(log_.Contains("BRIDGE OpenChatMole without a thread id"));

  const std::vector<HostCall> calls = host_->calls("ToJsMessage");
  std::vector<PageMessage> pushes = host_->PageMessages();
  ASSERT_EQ(pushes.size(), 6u);
  EXPECT_EQ(pushes[0].push.invoke_keyboard_shortcut().key(), "k");
  // SHIFT and CTRL together make 9. The 16 given with "j" is none of the flags the page knows and
  // is masked out, but the field is still sent, with the value 0.
  EXPECT_EQ(pushes[0].push.invoke_keyboard_shortcut().modifiers(), 9u);
  EXPECT_EQ(pushes[1].push.invoke_keyboard_shortcut().modifiers(), 0u);
  EXPECT_TRUE(pushes[1].push.invoke_keyboard_shortcut().has_modifiers());
  EXPECT_EQ(pushes[2].push.op(), ToJs::FOCUS_MESSAGE);
  EXPECT_EQ(pushes[2].push.focus_message().message_id(), "msg");
  EXPECT_FALSE(pushes[3].push.open_chat_mole().has_message_id());
  EXPECT_EQ(pushes[4].push.open_chat_mole().message_id(), "m1");
  EXPECT_EQ(pushes[5].push.op(), ToJs::SET_ENVIRONMENT);
  // One byte for the tag and one for the value, so InvokeOp adds no payload of its own.
  EXPECT_EQ(pushes[5].push.ByteSizeLong(), 2u);  // the op alone
  // The second argument of ToJsMessage repeats the flag given to InvokeOp. The last push passed
  // true; the five before it went out with false.
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].args[1], i == 5 ? "true" : "false") << i;
}

TEST_F(NativeBridgeTest, LinkedAccountUpdateReportsUnseenSignalsUnlessCleared) {
  Payload payload;
  ServerCopy(payload.add_signals(), ServerId(proto::id::SIGNAL, "sig001"), kUserId)->set_unseen_usec(kNow - 10);
  ASSERT_TRUE(Apply(payload));
  for (bool clear : {false, true}) {
    std::string text;
    // Works on the database alone and needs no bridge, so a host can ask for the text of an
    // account that has no window. With `clear` the count is reported as 0 although the stored
    // signal is still unseen.
    ASSERT_TRUE(NativeBridge::GetLinkedAccountUpdateMessage(database_.get(), clear, &text));
    PageMessage message;
    std::string error;
    ASSERT_TRUE(testing::ReadCallText(text, &message, &error)) << error;
    const LinkedAccountData& data = message.push.update_linked_account_data().changes().data().linked_account_data(0);
    EXPECT_EQ(data.unseen_signals_count(), clear ? 0 : 1);
    EXPECT_EQ(data.user_id(), kUserId);
  }
}

TEST_F(NativeBridgeTest, PresenceAndTransientSectionsLeaveThroughTheWebsocket) {
  FromJs presence = PageRequest(FromJs::SEND_PRESENCE);
  // Four of these fields are the page's claim about who and where it is, and the bridge must write
  // its own values over them. transient_sections_packet is the page's to give and has to come
  // through.
  Session* session = presence.mutable_send_presence()->mutable_session();
  session->set_user_id("someone else");
  session->set_session_id("theirs");
  session->set_device(static_cast<proto::http::Device::Type>(8));
  session->set_now(5);
  session->set_transient_sections_packet("kept");
  host_->Send(presence);
  // Without a session from the page, the message still goes out, with the four fields the bridge
  // writes.
  host_->Send(PageRequest(FromJs::SEND_PRESENCE));

  FromJs both = PageRequest(FromJs::SEND_TRANSIENT_SECTIONS);
  // Gives the sections in two forms at once, as a packet and as a message. The message wins, and
  // the session that is sent holds no packet.
  both.mutable_send_transient_sections()->set_text_1("t");
  both.mutable_send_transient_sections()->set_packet("p");
  both.mutable_send_transient_sections()->mutable_transient_sections()->set_user_id("u");
  host_->Send(both);
  host_->Send(PageRequest(FromJs::SEND_TRANSIENT_SECTIONS));

  const std::vector<HostCall> sent = host_->calls("WebSocketMessage");
  ASSERT_EQ(sent.size(), 4u);
  std::vector<Session> sessions(4);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(sessions[i].ParseFromString(sent[i].args[0])) << i;
  Session expected;
  expected.set_user_id(kUserId);
  expected.set_session_id(BridgeHost::kWindowSessionId);
  expected.set_device(proto::http::Device::WINDOWS);
  expected.set_now(kNow / 1000);
  // Copied before the packet is added below, so it describes the session of the request without a
  // payload.
  Session only_written = expected;
  EXPECT_EQ(sessions[1].SerializeAsString(), only_written.SerializeAsString());
  expected.set_transient_sections_packet("kept");
  EXPECT_EQ(sessions[0].SerializeAsString(), expected.SerializeAsString());

  EXPECT_EQ(sessions[2].transient_sections().user_id(), "u");
  EXPECT_FALSE(sessions[2].has_transient_sections_packet());
  // Unlike presence, transient sections are sent without the user, session, device and time fields
  // being filled in.
  EXPECT_FALSE(sessions[2].has_user_id());
  EXPECT_EQ(sent[3].args[0], std::string("\x72\x00", 2));  // field 14, length 0
}

TEST_F(NativeBridgeTest, ExportAndPrintTitleTheDocument) {
  const std::string titled = ServerId(proto::id::DOCUMENT, "doc001");
  const std::string untitled = ServerId(proto::id::DOCUMENT, "doc002");
  const std::string empty_title = ServerId(proto::id::DOCUMENT, "doc003");
  Payload payload;
  ServerCopy(payload.add_documents(), titled, titled)->set_title("Q3/Q4 \\ plans");
  // This document has no title field, and the next has one that is set but empty. Only the first
  // counts as untitled and gets the translated text; the second is exported under "".
  ServerCopy(payload.add_documents(), untitled, untitled);
  ServerCopy(payload.add_documents(), empty_title, empty_title)->set_title("");
  ASSERT_TRUE(Apply(payload));

  struct Case {
    std::string document;
    bool print;
    // Empty for a document that is not stored: then nothing is called, and the page's request gets
    // no answer either.
    std::vector<std::string> expect;  // the callback's name and its title
    bool translated;
  };
  const std::vector<Case> cases = {
      {titled, false, {"ExportToFile", "Q3/Q4 \\ plans"}, false},
      {titled, true, {"PrintDocument", "Q3Q4  plans"}, false},
      {untitled, false, {"ExportToFile", "Sans titre"}, true},
      {untitled, true, {"PrintDocument", "Sans titre"}, true},
      {empty_title, false, {"ExportToFile", ""}, false},
      {ServerId(proto::id::DOCUMENT, "absent"), false, {}, false},
      {ServerId(proto::id::DOCUMENT, "absent"), true, {}, false},
  };
  for (const Case& c : cases) {
    host_->ClearCalls();
    FromJs m = PageRequest(c.print ? FromJs::PRINT_DOCUMENT : FromJs::EXPORT_TO_FILE, 6);
    if (c.print) {
      m.mutable_print_document()->set_document_id(c.document);
      m.mutable_print_document()->set_document_html("<p>");
    } else {
      m.mutable_export_to_file()->set_document_id(c.document);
      m.mutable_export_to_file()->set_file_type(proto::bridge::XLSX);
      m.mutable_export_to_file()->set_table_id("table");
      m.mutable_export_to_file()->set_blob_ids("b1,b2");
    }
    host_->Send(m);
    std::vector<HostCall> calls = host_->calls();
    if (c.expect.empty()) {
      EXPECT_THAT(calls, IsEmpty()) << c.document;  // unanswered
      continue;
    }
    // An untitled document costs one more call, to Translate, and it comes first, so the export or
    // print call is the last in the list.
    ASSERT_EQ(calls.size(), c.translated ? 2u : 1u) << c.document;
    if (c.translated) EXPECT_EQ(calls[0].args, std::vector<std::string>{"Untitled"});
    const HostCall& call = calls.back();
    EXPECT_EQ(call.name, c.expect[0]);
    EXPECT_EQ(call.args[0], "6");
    EXPECT_EQ(call.args[1], c.expect[1]);
    if (c.print) {
      EXPECT_EQ(call.args, (std::vector<std::string>{"6", c.expect[1], c.document, "", "<p>", "", "", ""}));
    } else {
      // The argument order is: request id, title, type, document id, secret path, table id, HTML,
      // print options, their binary form, blob ids. Distinct values for table and blobs show that
      // neither has slipped into a neighbour's place.
      EXPECT_EQ(call.args,
                (std::vector<std::string>{"6", c.expect[1], "xlsx", c.document, "", "table", "", "", "", "b1,b2"}));
    }
  }

  // The host's completions answer the page.
  host_->ClearCalls();
  // The host reports the end of its work with the request id it was given, and that id is how the
  // page matches the answer. One success and one failure show that the flag is carried over and
  // that each uses its own kind of response.
  host_->bridge()->ExportedToFile(6, true);
  host_->bridge()->PrintedDocument(7, false);
  std::vector<PageMessage> answers = host_->PageMessages();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].request_id, 6);
  EXPECT_TRUE(answers[0].response.export_to_file().success());
  EXPECT_EQ(answers[1].request_id, 7);
  EXPECT_TRUE(answers[1].response.has_print_document());
  EXPECT_FALSE(answers[1].response.print_document().success());
}

TEST_F(NativeBridgeTest, UntitledExportWithoutTranslateIsRefused) {
  const std::string untitled = ServerId(proto::id::DOCUMENT, "doc002");
  Payload payload;
  ServerCopy(payload.add_documents(), untitled, untitled);
  ASSERT_TRUE(Apply(payload));
  // An untitled document needs a translated title, so without this callback neither request can go
  // on.
  host_->Unset("Translate");
  for (bool print : {false, true}) {
    host_->ClearCalls();
    FromJs m = PageRequest(print ? FromJs::PRINT_DOCUMENT : FromJs::EXPORT_TO_FILE, 4);
    if (print) {
      m.mutable_print_document()->set_document_id(untitled);
    } else {
      m.mutable_export_to_file()->set_document_id(untitled);
    }
    host_->Send(m);
    EXPECT_THAT(Names(host_->calls()), ElementsAre("ToJsMessage"));
    const PageMessage answer = OnlyAnswer();
    EXPECT_EQ(print ? answer.response.print_document().success() : answer.response.export_to_file().success(), false);
    // Looks for the payload as well as its flag: success() reads as false on a response that was
    // never set, so the line above would pass on its own for an empty answer.
    EXPECT_EQ(print ? answer.response.has_print_document() : answer.response.has_export_to_file(), true);
  }
  EXPECT_TRUE(log_.Contains("BRIDGE Translate is not set: an untitled document cannot be titled"));
}

// A type the host cannot export, a type of a newer build (which binary
// parsing leaves out, so that the field reads as PDF) and a document the
// server has not named yet: the page's request fails at once, and the host
// is not asked to export.
TEST_F(NativeBridgeTest, ExportOfATypeOrDocumentTheHostCannotTakeFailsAtOnce) {
  const std::string document = ServerId(proto::id::DOCUMENT, "doc001");
  Payload payload;
  ServerCopy(payload.add_documents(), document, document)->set_title("Plans");
  ASSERT_TRUE(Apply(payload));
  struct Case {
    int type;
    std::string document;
  };
  // Types 3, 4 and 170 come with a document that could be exported, and the temporary document
  // comes with type 0, which is PDF. Each case thus has one reason to fail.
  for (const Case& c : std::vector<Case>{{3, document}, {4, document}, {170, document}, {0, "temp:d:abcdef"}}) {
    host_->ClearCalls();
    FromJs m = PageRequest(FromJs::EXPORT_TO_FILE, 11);
    // 170 is written to the wire as it is and set aside when the bridge parses the message. The
    // bridge has to notice that, or it would export a PDF the page never asked for.
    m.mutable_export_to_file()->set_file_type(static_cast<proto::bridge::ExportFileType>(c.type));
    m.mutable_export_to_file()->set_document_id(c.document);
    host_->Send(m);
    EXPECT_THAT(Names(host_->calls()), ElementsAre("ToJsMessage")) << c.type;
    const PageMessage answer = OnlyAnswer();
    EXPECT_EQ(answer.request_id, 11);
    EXPECT_TRUE(answer.response.has_export_to_file()) << c.type;
    EXPECT_FALSE(answer.response.export_to_file().success()) << c.type;
  }
  // The same document with a type the host takes is exported.
  host_->ClearCalls();
  // The control: the same document goes through once the type is one the host takes, so the
  // failures above are not due to the document.
  FromJs m = PageRequest(FromJs::EXPORT_TO_FILE, 12);
  m.mutable_export_to_file()->set_file_type(proto::bridge::PDF);
  m.mutable_export_to_file()->set_document_id(document);
  host_->Send(m);
  ASSERT_THAT(Names(host_->calls()), ElementsAre("ExportToFile"));
  EXPECT_EQ(host_->calls()[0].args[2], "pdf");
}

TEST_F(NativeBridgeTest, OpenWindowAndSwitchAccountLookUpWhatThePageNamed) {
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  const std::string other = ServerId(proto::id::USER, "other1");
  Payload payload;
  User* self = ServerCopy(payload.add_users(), kUserId, kUserId);
  // Stored on the signed-in user, since SwitchAccount hands over that user's multi-account id and
  // not the one of the user switched to.
  self->set_multi_account_id("multi");
  User* user = ServerCopy(payload.add_users(), other, other);
  user->add_emails()->set_address("o@example.org");
  // The second address is there to show that the first one is taken.
  user->add_emails()->set_address("second@example.org");
  user->mutable_company_data()->set_id("company");
  ASSERT_TRUE(Apply(payload));

  struct Case {
    std::string object_id;
    std::string secret_path;
    std::vector<std::string> expect;  // OpenWindow's arguments; empty: none
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"obj", "secret", {"obj", "secret"}, ""},
      {"obj", "", {"obj", kAbsent}, ""},
      {"", "not-known", {}, "Unknown secret path "},
      {"", "", {}, "OPEN_OBJECT_IN_NEW_WINDOW with no parameter"},
  };
  for (const Case& c : cases) {
    host_->ClearCalls();
    // An empty fragment would match every record, so the count is not taken for cases that expect
    // no log line.
    const size_t before = c.logged.empty() ? 0 : Logged(c.logged);
    FromJs m = PageRequest(FromJs::OPEN_OBJECT_IN_NEW_WINDOW);
    m.mutable_open_object_in_new_window()->set_object_id(c.object_id);
    m.mutable_open_object_in_new_window()->set_secret_path(c.secret_path);
    host_->Send(m);
    std::vector<HostCall> calls = host_->calls();
    if (c.expect.empty()) {
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_EQ(Logged(c.logged), before + 1) << c.logged;
      EXPECT_FALSE(log_.Contains("not-known")) << "the secret path reached the log";
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, c.expect);
    }
  }

  host_->ClearCalls();
  FromJs m = PageRequest(FromJs::SWITCH_ACCOUNT);
  m.mutable_switch_account()->set_user_id(other);
  host_->Send(m);
  // An empty user id matches no stored user, yet the callback still runs: the id stays "" and the
  // multi-account id is given as before.
  m.mutable_switch_account()->set_user_id("");
  host_->Send(m);
  std::vector<HostCall> calls = host_->calls("SwitchAccount");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{other, "o@example.org", "company", "multi"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"", kAbsent, kAbsent, "multi"}));

  host_->ClearCalls();
  FromJs download = PageRequest(FromJs::DOWNLOAD_FILE);
  download.mutable_download_file()->set_thread_id("t");
  download.mutable_download_file()->set_secret_path("");
  download.mutable_download_file()->mutable_file()->set_name("a.pdf");
  download.mutable_download_file()->mutable_file()->set_hash("h");
  host_->Send(download);
  EXPECT_EQ(host_->calls("DownloadFile").at(0).args, (std::vector<std::string>{"t", "", "h", "a.pdf"}));
}

TEST_F(NativeBridgeTest, StartUpOptionsCarryTheEnvironmentAndSeedData) {
  const std::string thread = ServerId(proto::id::THREAD, "thr001");
  const std::string message = ServerId(proto::id::MESSAGE, "msg001");
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  Payload payload;
  ServerCopy(payload.add_users(), kUserId, kUserId);
  ServerCopy(payload.add_threads(), thread, thread);
  // The message names its thread, and that link is what the message case needs: the page loads the
  // thread around the message, so the bridge must find the thread from the message's record.
  ServerCopy(payload.add_messages(), message, thread)->set_thread_id(thread);
  ASSERT_TRUE(Apply(payload));

  struct Load {
    int type;
    std::string arg0;
    std::string arg1;
  };
  struct Case {
    std::string what;
    // HostText tells "not given" from "given but empty", and the cases use both.
    HostText object_id;
    HostText secret_path;
    std::string initial_id;  // empty: none
    std::vector<std::string> object_ids;
    // Extra loads depend on what is opened. A thread is loaded by its own id, a message by its
    // thread's id with the message as the second argument, and a folder by its id.
    std::vector<Load> extra_loads;  // after INBOX and SIDEBAR
  };
  const std::vector<Case> cases = {
      {"nothing to open", std::nullopt, std::nullopt, "", {kUserId}, {}},
      {"a thread", thread, std::nullopt, thread, {kUserId, thread}, {{LoadData_Request_BulkLoad::THREAD, thread, ""}}},
      {"a message",
       message,
       std::nullopt,
       message,
       {kUserId, message},
       {{LoadData_Request_BulkLoad::THREAD, thread, message}}},
      {"a folder",
       folder,
       std::string("path"),
       folder,
       {kUserId, folder},
       {{LoadData_Request_BulkLoad::FOLDER, folder, ""}}},
      {"a navigation id", std::string("navigation:settings"), std::nullopt, "navigation:settings", {kUserId}, {}},
      {"an empty id and a secret path", std::string(""), std::string("path"), "", {kUserId}, {}},
      {"an unknown secret path", std::nullopt, std::string("unknown"), "", {kUserId}, {}},
  };
  for (const Case& c : cases) {
    const std::string text = host_->bridge()->InitOptions(c.object_id, c.secret_path, true, true, false, std::nullopt);
    InitOptions options;
    ASSERT_TRUE(testing::ReadInitOptions(text, &options)) << c.what;
    EXPECT_EQ(options.user_id(), kUserId);
    EXPECT_EQ(options.initial_object_id(), c.initial_id) << c.what;
    EXPECT_EQ(options.has_initial_object_id(), !c.initial_id.empty()) << c.what;
    EXPECT_EQ(options.has_initial_object_secret_path(), c.secret_path.has_value()) << c.what;
    const LoadData_Request& seed = options.seed_data_request();
    EXPECT_TRUE(seed.binary_pbs());
    EXPECT_EQ(std::vector<std::string>(seed.object_ids().begin(), seed.object_ids().end()), c.object_ids) << c.what;
    // INBOX and SIDEBAR are in every seed, so the extra loads start at index 2.
    ASSERT_EQ(seed.bulk_loads_size(), 2 + static_cast<int>(c.extra_loads.size())) << c.what;
    EXPECT_EQ(seed.bulk_loads(0).type(), LoadData_Request_BulkLoad::INBOX);
    EXPECT_EQ(seed.bulk_loads(1).type(), LoadData_Request_BulkLoad::SIDEBAR);
    EXPECT_EQ(seed.bulk_loads(1).arg0(), kUserId);
    for (size_t i = 0; i < c.extra_loads.size(); ++i) {
      const LoadData_Request_BulkLoad& load = seed.bulk_loads(2 + static_cast<int>(i));
      EXPECT_EQ(load.type(), c.extra_loads[i].type) << c.what;
      EXPECT_EQ(load.arg0(), c.extra_loads[i].arg0) << c.what;
      EXPECT_EQ(load.arg1(), c.extra_loads[i].arg1) << c.what;
    }
    EXPECT_TRUE(options.has_seed_data()) << c.what;
  }

  const std::string text =
      host_->bridge()->InitOptions(std::nullopt, std::nullopt, false, true, false, std::string("notification"));
  InitOptions options;
  ASSERT_TRUE(testing::ReadInitOptions(text, &options));
  // Checks presence as well as value: a flag that is false is still written out, so the page can
  // tell it from one that was not given.
  EXPECT_TRUE(options.has_show_signals_on_load());
  EXPECT_FALSE(options.show_signals_on_load());
  EXPECT_TRUE(options.open_mole_on_load());
  EXPECT_TRUE(options.has_open_copy_template_dialog_on_load());
  EXPECT_EQ(options.open_thread_source(), "notification");
  EXPECT_TRUE(options.environment().has_type());
  EXPECT_EQ(options.environment().type(), InitOptions_Environment::DESKTOP_NATIVE);
  EXPECT_EQ(options.environment().device_type(), proto::http::Device::WINDOWS);
  EXPECT_EQ(options.environment().system_version(), "Linux 6.1");
  EXPECT_EQ(options.environment().build_auto_increment(), 4321);
  EXPECT_EQ(options.url_prefixes().server_web_prefix(), "https://web.example");
  EXPECT_EQ(options.url_prefixes().server_resource_prefix(), "https://api.example");
  // The CDN prefix ends in a slash that SetUp's record does not have, while the web and API
  // prefixes are passed on as they were given.
  EXPECT_EQ(options.url_prefixes().cdn_prefix(), "https://cdn.example/");
  EXPECT_EQ(options.host().elements_base_host(), "elements.example");
  // The seed differs from run to run, so its shape is checked instead: lower-case hex digits in
  // the groups of a UUID.
  EXPECT_THAT(options.random_seed(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  // The seed is the bulk load the handlers serve for the same request.
  proto::handlers::LoadData_Request request;
  *request.mutable_load_data_request() = options.seed_data_request();
  proto::handlers::LoadData_Response direct;
  Changes changes(Changes::LOCAL);
  // Runs the request that the options themselves carry, so seed_data must be the answer to exactly
  // that request, byte for byte.
  ASSERT_TRUE(host_->handlers()->LoadData(request, &direct, &changes));
  EXPECT_EQ(options.seed_data().SerializeAsString(), direct.load_data_response().SerializeAsString());
}

TEST_F(NativeBridgeTest, InitializeAndOpNamesReachTheHost) {
  host_->bridge()->jsInitialized();
  EXPECT_THAT(Names(host_->calls()), ElementsAre("Initialize"));
  // The name of an op is its number in decimal, the same form in which the log lines above show an
  // op.
  EXPECT_EQ(NativeBridge::FromJsOpName(0), "0");
  EXPECT_EQ(NativeBridge::FromJsOpName(120), "120");
}

}  // namespace
}  // namespace syncer
