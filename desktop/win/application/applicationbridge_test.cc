/*
 * Drives an ApplicationBridge as a desktop host would, against a scripted server, and checks its
 * return values, host callbacks, page messages and log lines. A test starts the account, pushes
 * server data in as websocket messages, opens windows that send page requests, and then reads the
 * calls recorded on the host or the window. The order of steps carries meaning: stores are damaged
 * after Destroy has closed them, and faults are switched on after the data a test needs is saved.
 * The test body runs on the bridge's main thread, so pushes and the starting of loops go through a
 * helper that runs them on another thread. Two parameterized fixtures build on the basic one to
 * follow a sign-out under different server and store conditions.
 */
#include "desktop/win/application/applicationbridge.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "bridge.pb.h"
#include "desktop/win/application/hosttext.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/account_host.h"
#include "testing/application_testing.h"
#include "testing/fault_env.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "testing/loop_testing.h"
#include "testing/save_payloads_echo.h"
#include "testing/store_damage.h"

namespace syncer {
namespace {

using proto::bridge::FromJs;
using proto::bridge::ToJs;
using testing::AccountHost;
using testing::BridgeHost;
using ::testing::ElementsAre;
using testing::HostCall;
using ::testing::IsEmpty;
using testing::PageMessage;
using testing::ServerCopy;
using testing::ServerId;
using ::testing::UnorderedElementsAre;

// The store's folder name is built from this id, giving `abcAEAself1.2.0`, and the key of the
// user's stored record is made from it too, so the damage tests follow a change made here.
constexpr char kUserId[] = "abcAEAself1";

// Order and repeats are kept, so a test can match the result with ElementsAre and check the
// sequence of callbacks, not just which ones came.
std::vector<std::string> Names(const std::vector<HostCall>& calls) {
  std::vector<std::string> names;
  for (const HostCall& call : calls) names.push_back(call.name);
  return names;
}

std::string Decoded(const std::string& base64) {
  // Base64 turns four characters into at most three bytes, so a buffer as long as the input has
  // room enough; the rest is cut off once the real length is known.
  std::string out(base64.size(), '\0');
  const size_t n = Base64Decode(out.data(), out.size(), base64.data(), base64.size());
  // The error value has to be ruled out before `n` serves as a length. The text returned shows up
  // in words in a failed comparison, where an empty string could pass for an empty argument.
  if (n == kBase64DecodeError) return "<not Base64>";
  out.resize(n);
  return out;
}

// The page asks, through `window`, for the user's language to become "fr".
void SendLanguageEdit(BridgeHost* window) {
  // The edit travels in two layers: the handler's own request is serialized first and then put as
  // bytes into the page's CALL_HANDLER envelope.
  proto::handlers::UpdateUser_Request edit;
  edit.set_language("fr");
  // The request carries an id, here 5, and is answered with a ToJsMessage on the window. Callers
  // wait for that answer before they count on the edit being in the store.
  FromJs call = testing::PageRequest(FromJs::CALL_HANDLER, 5);
  call.mutable_call_handler()->set_handler(proto::handlers::UPDATE_USER);
  call.mutable_call_handler()->set_request_binary(edit.SerializeAsString());
  window->Send(call);
}

// A full dictionary of the element-frame keys asking for `element`'s view
// frame.
std::map<std::string, HostText> ViewFrameParams(const std::string& element) {
  // Two keys are present without a value and `language` is an empty string; a frame is built all
  // the same. That differs from `base_href`, for which an absent value is refused.
  return {{"element_config_id", element},
          {"dev_base_href", std::nullopt},
          {"elements_js_url", std::string("https://app.example/e.js")},
          {"elements_ancillary_js_url", std::string("https://app.example/a.js")},
          {"elements_css_url", std::string("https://app.example/e.css")},
          {"cdn_base_url", std::string("https://cdn.example")},
          {"base_href", std::string("https://app.example")},
          {"img_src", std::string("https://img.example")},
          {"language", std::string("")},
          {"extra_domains", std::nullopt},
          {"frame_type", std::string("view-frame")}};
}

// Tests use this as the smallest store with content: after pushing it the object count is 1, and
// the name "Self" proves that the record survived a restart.
Payload SelfPayload() {
  Payload payload;
  // The id is given twice for users and threads; messages, sections and documents pass their
  // thread as the second id instead.
  User* user = ServerCopy(payload.add_users(), kUserId, kUserId);
  user->set_name("Self");
  return payload;
}

// GoogleTest builds a new fixture for each test. A test that loops over cases reuses one bridge,
// so its passes end with Destroy and clear the recorded calls where they would mix.
class ApplicationBridgeTest : public ::testing::Test {
 protected:
  // Applies `payload` as a websocket message from a host thread.
  bool Push(const Payload& payload, bool notify = false) {
    // The lambda writes to this local by reference, so OffMain has to finish running it before the
    // value is read and returned.
    bool applied = false;
    AccountHost::OffMain(
        [&] { applied = host_.bridge()->UpdateFromWebsocket(AccountHost::WebsocketMessage(payload), notify); });
    return applied;
  }
  // Null while no store is open, which tests use to show that a start opened nothing or that
  // Destroy closed it. After a failed load it is not null, although there is no application.
  Database* database() { return ApplicationBridgePeer::database(host_.bridge()); }
  // Counts messages, not occurrences: a comparison adds 0 or 1, so a message that holds the
  // fragment twice still counts once.
  size_t Count(const std::string& fragment) {
    size_t n = 0;
    for (const std::string& text : log_.messages()) n += text.find(fragment) != std::string::npos;
    return n;
  }

  // Declared first, so it exists before the bridge is built and after it is gone. Lines add up
  // over a whole test; no test here clears them between its passes.
  testing::LogCapture log_;
  // For the tests whose database fails; it outlives the account.
  testing::FaultEnv env_;
  // Declared last and so destroyed first: an account still open at the end of a test closes while
  // the log capture and the environment above are alive.
  AccountHost host_;
};

// ---- Start-up and teardown.

TEST_F(ApplicationBridgeTest, InitializeReadsTheHostRecordOrTheFourUrls) {
  // Three fields are set and two left out on purpose, so the expected dictionary shows whether a
  // gap is filled from the URL arguments or stays empty.
  Host record;
  record.set_api_base_url(host_.server()->base_url());
  record.set_web_base_url("https://web.example");
  record.set_local(true);
  const std::string url = host_.server()->base_url();
  struct Case {
    const char* name;
    // No value means that the host gave no record, and the URL arguments count. An empty string is
    // a record of zero bytes: protobuf would parse it as a message with every field unset, so the
    // bridge has to refuse it by a check of its own, which has its own log line.
    std::optional<std::string> host_data;
    ApplicationBridge::InitStatus status;
    std::map<std::string, std::string> dictionary;  // when OK
    // Null where the case has no particular line to look for.
    const char* logged;
  } cases[] = {
      {"no record: the four URLs",
       std::nullopt,
       ApplicationBridge::OK,
       {{"api_base_url", url}, {"web_base_url", url}, {"cdn_base_url", url}, {"elements_base_host", "127.0.0.1"}},
       nullptr},
      // The URL arguments are not read, though the record lacks two of them.
      {"a record",
       record.SerializeAsString(),
       ApplicationBridge::OK,
       {{"api_base_url", url},
        {"web_base_url", "https://web.example"},
        {"cdn_base_url", ""},
        {"elements_base_host", ""}},
       nullptr},
      {"an unreadable record", std::string("\xff\xff\xff", 3), ApplicationBridge::HOST_READ_ERROR, {}, nullptr},
      {"an empty record", std::string(), ApplicationBridge::HOST_READ_ERROR, {}, "the host record is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The status is checked before anything else is asked of the bridge, since what may follow
    // depends on it: a started account has a dictionary and indexes, a refused one has no store.
    EXPECT_EQ(host_.Initialize(c.host_data), c.status);
    if (c.status == ApplicationBridge::OK) {
      EXPECT_EQ(host_.bridge()->GetHostDictionary(), c.dictionary);
      EXPECT_TRUE(host_.bridge()->InitializeIndexes());
      EXPECT_TRUE(log_.Contains("APPLICATION Initialized in "));
      EXPECT_TRUE(log_.Contains("APPLICATION Loaded indexes in "));
    } else {
      // Nothing was opened: no engine to make windows over.
      EXPECT_EQ(database(), nullptr);
      EXPECT_EQ(host_.bridge()->CreateNativeBridge(1), nullptr);
    }
    if (c.logged) EXPECT_TRUE(log_.Contains(c.logged));
    // Called after refused starts as well as good ones, so the next case begins with no account
    // open on the same bridge.
    host_.bridge()->Destroy();
  }
}

// The objects of the store cannot be read: the start-up load fails, and so
// does a count.
TEST_F(ApplicationBridgeTest, AnUnreadableStoreIsALoadErrorWithTheDatabaseKeptOpen) {
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  host_.bridge()->Destroy();
  // Reopened once, so that what was written sits in tables.
  host_.Start();
  host_.bridge()->Destroy();

  // The environment is set while no account is open, as in the other tests that use it, so that
  // the next open already goes through it.
  ApplicationBridgePeer::set_env(host_.bridge(), &env_);
  // Reads of tables fail, not the opening of the store. That is why the user had to leave the log
  // first: the load that follows the open now has a table to read.
  env_.set_fail_table_reads(true);
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::LOAD_ERROR);
  // This sets a failed load apart from a failed open: the database stays open and can be asked,
  // while there is no application to make windows over.
  EXPECT_NE(database(), nullptr);
  EXPECT_EQ(ApplicationBridgePeer::application(host_.bridge()), nullptr);
  EXPECT_EQ(host_.bridge()->CreateNativeBridge(1), nullptr);
  // Nothing to index after a failed load.
  EXPECT_FALSE(host_.bridge()->InitializeIndexes());
  // A count the store cannot finish is no count: -1, not what was read
  // before the scan broke off.
  EXPECT_EQ(host_.bridge()->CountObjects(), -1);
  EXPECT_TRUE(log_.Contains("APPLICATION CountObjects: the store could not be read"));
  // With reads working again, the same open store counts its one user. The -1 above came from the
  // failing read and not from a lost record.
  env_.set_fail_table_reads(false);
  EXPECT_EQ(host_.bridge()->CountObjects(), 1);
}

// A store whose files were damaged since the last start: Initialize mends
// it and starts, and the host learns what was found, kept and lost.
TEST_F(ApplicationBridgeTest, ADamagedStoreIsMendedAndTheHostIsToldWhatWasKept) {
  // The two kinds of damage lead to the two outcomes: a repair in place keeps all that was stored,
  // a rebuild keeps what waits for upload and leaves the rest to the server.
  struct Case {
    testing::StoreDamage damage;
    StoreRepair::Outcome outcome;
    bool server_data_kept;  // else to be fetched again
    const char* words;
  } cases[] = {
      {testing::StoreDamage::kCurrentRemoved, StoreRepair::Outcome::kRepaired, true, "CURRENT is missing"},
      {testing::StoreDamage::kTableRemoved, StoreRepair::Outcome::kRebuilt, false,
       "1 edit waiting for upload kept, the rest to be fetched again from the server"},
  };
  // The store lives in the data directory under the user's id with a fixed ending, so the test can
  // reach its files without the bridge.
  const std::string folder = host_.data() + "/" + kUserId + ".2.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::StoreDamageName(c.damage));
    // Each pass needs a new store. Otherwise the second case would start from the one the first
    // case mended, with an edit already waiting in it.
    ASSERT_TRUE(ApplicationBridge::WipeDatabase(std::string(kUserId), host_.data()));
    host_.Start();
    Payload server = SelfPayload();
    // The thread stands for data that the server can send again. It is not edited later, so its
    // one copy lies in the table, unlike the user's.
    const std::string thread = ServerId(proto::id::THREAD, "dmgt02");
    ServerCopy(server.add_threads(), thread, thread)->set_title("From the server");
    ASSERT_TRUE(Push(server));
    host_.bridge()->Destroy();
    // Reopened, the server's data sits in a table; the edit stays in the log.
    host_.Start();
    BridgeHost* window = host_.Window(1);
    ASSERT_NE(window, nullptr);
    SendLanguageEdit(window);
    // The answer on the window shows that the edit has been handled before the window and the
    // account are closed.
    ASSERT_TRUE(window->AwaitCalls("ToJsMessage", 1));
    window->ShutDown(true);
    host_.bridge()->Destroy();
    std::string error;
    // The account is destroyed by now, so the files are changed while no open database holds them,
    // as if it had happened between two runs of the host.
    ASSERT_TRUE(testing::DamageStore(folder, c.damage, "", &error)) << error;

    // Nothing is reported before the start that does the mending. In the second pass this also
    // shows that the repair of the first is no longer told.
    EXPECT_TRUE(host_.bridge()->LastStoreRepair().empty());
    ASSERT_EQ(host_.Initialize(), ApplicationBridge::OK);
    // Read right after Initialize, as it tells of the last start. Describe gives the same facts as
    // text, which also serves as the message when a check fails.
    const StoreRepair& repair = host_.bridge()->LastStoreRepair();
    EXPECT_EQ(repair.outcome, c.outcome) << repair.Describe();
    EXPECT_NE(repair.Describe().find(c.words), std::string::npos) << repair.Describe();
    EXPECT_TRUE(log_.Contains("APPLICATION Initialize: the local replica was damaged"));
    // The user is kept either way, with its edit waiting for upload; the
    // server's thread only by a repair in place.
    User self;
    // A rebuild can keep the user because the language edit wrote the record again, into the log.
    // The thread was in the removed table alone, so the second load below fails in that case.
    EXPECT_TRUE(host_.bridge()->LoadObject(std::string(kUserId), &self));
    EXPECT_EQ(self.language(), "fr");
    Thread from_server;
    EXPECT_EQ(host_.bridge()->LoadObject(ServerId(proto::id::THREAD, "dmgt02"), &from_server), c.server_data_kept);
    // A mended store that forgot the dirty mark would keep "fr" locally and leave the server
    // without it.
    EXPECT_TRUE(host_.bridge()->DatabaseIsDirty());
    EXPECT_TRUE(host_.bridge()->InitializeIndexes());
    host_.bridge()->Destroy();
  }
}

// Damage that cannot be mended, because the disk will not take the new
// store, is CORRUPT, with the damage and the repair's failure in words; the
// damaged files stay, and a later start mends them.
TEST_F(ApplicationBridgeTest, DamageThatCannotBeMendedIsCorruptAndALaterStartMendsIt) {
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  host_.bridge()->Destroy();
  host_.Start();
  host_.bridge()->Destroy();
  std::string error;
  // The account has been started twice by now, so the user sits in a table that can be cut short.
  ASSERT_TRUE(
      testing::DamageStore(host_.data() + "/" + kUserId + ".2.0", testing::StoreDamage::kTableTruncated, "", &error))
      << error;

  ApplicationBridgePeer::set_env(host_.bridge(), &env_);
  // A rebuild has to write new files. Refusing them lets the start find the damage but not mend
  // it.
  env_.set_fail_file_creation(true);
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::CORRUPT);
  env_.set_fail_file_creation(false);
  // The text has three parts, checked one by one: the kind of damage, that the store does not
  // open, and why the repair did not help.
  EXPECT_NE(host_.bridge()->StoreOpenFailure().find("Corruption: "), std::string::npos)
      << host_.bridge()->StoreOpenFailure();
  EXPECT_NE(host_.bridge()->StoreOpenFailure().find("does not open"), std::string::npos)
      << host_.bridge()->StoreOpenFailure();
  EXPECT_NE(host_.bridge()->StoreOpenFailure().find("the repair failed: IO error"), std::string::npos)
      << host_.bridge()->StoreOpenFailure();
  EXPECT_EQ(database(), nullptr);
  EXPECT_EQ(host_.bridge()->CreateNativeBridge(1), nullptr);

  // There is no Destroy before this second try: a start that failed leaves the bridge ready for
  // another Initialize.
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::OK);
  EXPECT_EQ(host_.bridge()->LastStoreRepair().outcome, StoreRepair::Outcome::kRebuilt);
  // A good start clears the reason of the earlier failure, so the host does not go on showing it.
  EXPECT_TRUE(host_.bridge()->StoreOpenFailure().empty());
}

// Damage a read meets while the account runs reaches the host as words.
TEST_F(ApplicationBridgeTest, DamageMetWhileTheAccountRunsIsTold) {
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  host_.bridge()->Destroy();
  const std::string folder = host_.data() + "/" + kUserId + ".2.0";
  host_.Start();
  host_.bridge()->Destroy();
  std::string error;
  // The key chooses which stored record is hit. The user's is taken because loading the account
  // has to read it.
  ASSERT_TRUE(testing::DamageStore(folder, testing::StoreDamage::kTableFlipped, ObjectKey(kUserId), &error)) << error;
  // The open reads no user; the start-up load does, and mends the store.
  ASSERT_EQ(host_.Initialize(), ApplicationBridge::OK);
  EXPECT_EQ(host_.bridge()->LastStoreRepair().outcome, StoreRepair::Outcome::kRebuilt);
  // Damage mended during the start is told as a repair and does not also count as a failure of the
  // running store.
  EXPECT_TRUE(host_.bridge()->StoreFailure().empty());
  host_.bridge()->Destroy();

  // Damage after the start: a block of messages, which no start-up read
  // touches, in a table big enough that the look for markers reads no block
  // of them.
  host_.Start();
  Payload messages;
  const std::string thread = ServerId(proto::id::THREAD, "dmgt01");
  ServerCopy(messages.add_threads(), thread, thread);
  // Eighty messages with more than 200 bytes of text each come to over 16,000 bytes. Counting from
  // 10 to 89 keeps the ids equal in length, and number 45 lies well inside the range.
  for (int i = 10; i < 90; ++i) {
    Message* stored =
        ServerCopy(messages.add_messages(), ServerId(proto::id::MESSAGE, "dmgm" + std::to_string(i)), thread);
    stored->set_thread_id(thread);
    stored->set_text("message " + std::to_string(i) + " " + std::string(200, 'x'));
  }
  ASSERT_TRUE(Push(messages));
  // The account is closed, opened and closed again, so that the messages have moved from the log
  // into a table before the table is damaged.
  host_.bridge()->Destroy();
  host_.Start();
  host_.bridge()->Destroy();
  ASSERT_TRUE(testing::DamageStore(folder, testing::StoreDamage::kTableFlipped,
                                   ObjectKey(ServerId(proto::id::MESSAGE, "dmgm45")), &error))
      << error;
  host_.Start();
  // The start sees nothing wrong, which proves that the damage is met by the read below and not by
  // start-up.
  EXPECT_TRUE(host_.bridge()->LastStoreRepair().empty()) << host_.bridge()->LastStoreRepair().Describe();
  Message read;
  // A damaged record and a missing one both give false here. StoreFailure is what lets the host
  // tell the two apart.
  EXPECT_FALSE(host_.bridge()->LoadObject(ServerId(proto::id::MESSAGE, "dmgm45"), &read));
  EXPECT_NE(host_.bridge()->StoreFailure().find("Corruption"), std::string::npos) << host_.bridge()->StoreFailure();
}

TEST_F(ApplicationBridgeTest, AStoreThatCannotBeOpenedIsAnIOErrorAndALaterStartSucceeds) {
  ApplicationBridgePeer::set_env(host_.bridge(), &env_);
  // No store exists yet, so the very first file is refused.
  env_.set_fail_file_creation(true);
  // The same fault gives CORRUPT when it hinders the mending of a damaged store. With nothing
  // damaged it is a plain IO_ERROR.
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::IO_ERROR);
  EXPECT_TRUE(log_.Contains("APPLICATION Initialize: the database could not be opened"));
  // The host can tell its user why, in the store's words.
  EXPECT_NE(host_.bridge()->StoreOpenFailure().find("IO error: "), std::string::npos)
      << host_.bridge()->StoreOpenFailure();
  EXPECT_NE(host_.bridge()->StoreOpenFailure().find("injected file creation failure"), std::string::npos)
      << host_.bridge()->StoreOpenFailure();
  EXPECT_EQ(database(), nullptr);
  EXPECT_EQ(host_.bridge()->CreateNativeBridge(1), nullptr);
  // Indexes need a loaded account, so the call answers false after a failed open just as it does
  // after a failed load.
  EXPECT_FALSE(host_.bridge()->InitializeIndexes());

  // Once the disk takes files again, the same bridge starts, and the reason
  // is gone; a commit on a full disk is then counted with its own words.
  env_.set_fail_file_creation(false);
  // Initialize is called again on the same bridge without a Destroy, as a host would when its user
  // asks to try again.
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::OK);
  EXPECT_NE(database(), nullptr);
  EXPECT_EQ(host_.bridge()->StoreOpenFailure(), "");
  std::string status;
  // The count starts at zero: the failed open before it is not taken for a failed write.
  EXPECT_EQ(host_.bridge()->LastDatabaseWriteError(&status), 0u);
  // The disk is full for this one push. Push returns false because the commit failed, and the
  // space is back before the error is read.
  env_.set_disk_full(true);
  EXPECT_FALSE(Push(SelfPayload()));
  env_.set_disk_full(false);
  // At least one and not exactly one, since the test does not fix how many commits a push makes.
  EXPECT_GE(host_.bridge()->LastDatabaseWriteError(&status), 1u);
  EXPECT_NE(status.find(": No space left on device"), std::string::npos) << status;
  host_.bridge()->Destroy();
}

TEST_F(ApplicationBridgeTest, AMissingArgumentOrCallbackIsRefusedWithALogLine) {
  const std::string url = host_.server()->base_url();
  // Initialize is called directly because AccountHost fills in all the arguments, and here one has
  // to be left out. The log line names it, as the status OTHER alone does not say which.
  EXPECT_EQ(host_.bridge()->Initialize(host_.data(), std::nullopt, std::string("t"), std::string("ua"),
                                       std::string("os"), 1, std::nullopt, url, url, url, url),
            ApplicationBridge::OTHER);
  EXPECT_TRUE(log_.Contains("the argument user_id is absent"));
  // The user id is given this time, so the missing URL is the one reason left. With no host record
  // the URL arguments are read, which is why the lack of one matters.
  EXPECT_EQ(host_.bridge()->Initialize(host_.data(), std::string(kUserId), std::string("t"), std::string("ua"),
                                       std::string("os"), 1, std::nullopt, url, std::nullopt, url, url),
            ApplicationBridge::OTHER);
  EXPECT_TRUE(log_.Contains("the argument web_base_url is absent"));

  // Every argument is in order from here on, so the unset callback is what gets refused.
  // Initialize checks it at the start, not when a write first fails and there is nobody to tell.
  host_.bridge()->WarnDatabaseWriteErrorDelegate = nullptr;
  EXPECT_EQ(host_.Initialize(), ApplicationBridge::OTHER);
  EXPECT_TRUE(log_.Contains("the host callback WarnDatabaseWriteErrorDelegate is not set"));
  EXPECT_EQ(ApplicationBridgePeer::application(host_.bridge()), nullptr);
  // A refused start can be followed by Destroy even though no application was made.
  host_.bridge()->Destroy();
}

TEST_F(ApplicationBridgeTest, DestroyThenInitializeStartsAFreshSession) {
  // Lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12; regex_match needs the whole id
  // to fit, not a part of it.
  const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // Destroy on a new bridge, and twice, does nothing.
  host_.bridge()->Destroy();
  host_.Start();
  // Kept to be compared with the next session's id: each successful start has to bring its own,
  // even for the same user and store.
  const std::string first = ApplicationBridgePeer::presence_session_id(host_.bridge());
  EXPECT_TRUE(std::regex_match(first, guid)) << first;
  // No server update yet.
  EXPECT_TRUE(host_.bridge()->DatabaseIsEmpty());
  ASSERT_TRUE(Push(SelfPayload()));
  host_.bridge()->Destroy();
  host_.bridge()->Destroy();
  EXPECT_EQ(database(), nullptr);

  host_.Start();
  const std::string second = ApplicationBridgePeer::presence_session_id(host_.bridge());
  EXPECT_TRUE(std::regex_match(second, guid)) << second;
  EXPECT_NE(first, second);
  // The same store again: what the first session received is there.
  User self;
  // The new session opens the same folder again, so the user is there without another push.
  EXPECT_TRUE(database()->LoadObject(kUserId, &self, true));
  EXPECT_EQ(self.name(), "Self");
  // The host gets an absolute path, even if its own data directory was given as a relative one.
  // The folder is named after the user, next to the store.
  EXPECT_EQ(host_.bridge()->GetElementResourcesDirectory(),
            std::filesystem::absolute(std::filesystem::path(host_.data()) / (std::string(kUserId) + ".staticResources"))
                .string());
  // A window's presence names the account's session and the window.
  struct Window {
    // Handles are signed, and zero is a valid one. The window's part of the session id is the
    // plain decimal number, so -7 gives "/-7".
    intptr_t handle;
    const char* suffix;
  } windows[] = {{0, "/0"}, {-7, "/-7"}};
  for (const Window& w : windows) {
    BridgeHost* window = host_.Window(w.handle);
    ASSERT_NE(window, nullptr);
    // The test looks for the websocket message right after Send, so presence has to be passed on
    // before Send returns.
    window->Send(testing::PageRequest(FromJs::SEND_PRESENCE));
    const std::vector<HostCall> sent = window->calls("WebSocketMessage");
    ASSERT_EQ(sent.size(), 1u);
    Session session;
    // The argument is the serialized Session itself, not Base64 text.
    ASSERT_TRUE(session.ParseFromString(sent[0].args[0]));
    EXPECT_EQ(session.session_id(), second + w.suffix);
    EXPECT_EQ(session.user_id(), kUserId);
  }
}

// ---- The core delegate and the six callbacks.

TEST_F(ApplicationBridgeTest, AppliedChangesReachThePageThenTheLinkedAccountThenTheWriteWarning) {
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  std::vector<PageMessage> pushes = host_.PageMessages();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].push.op(), ToJs::UPDATE_FROM_NETWORK);
  // The push names the changed objects by id, here the user alone.
  EXPECT_THAT(pushes[0].push.update_from_network().changes().ids(), ElementsAre(kUserId));
  // The second argument of the call names the account that the message belongs to.
  EXPECT_EQ(host_.calls("ToJsMessage")[0].args[1], kUserId);

  // An unseen signal changes the unread count: the linked-account update
  // follows the changes.
  host_.ClearCalls();
  Payload signals;
  Signal* signal = ServerCopy(signals.add_signals(), ServerId(proto::id::SIGNAL, "sig001"), kUserId);
  // Both times lie ten microseconds before the host's clock starts, so the signal is already due
  // when it arrives and counts as unseen.
  signal->set_display_usec(AccountHost::kStart - 10);
  signal->set_unseen_usec(AccountHost::kStart - 10);
  signal->set_read(false);
  ASSERT_TRUE(Push(signals));
  // The page hears of the objects before the count that was worked out from them. The user pushed
  // above changed no count, so it brought no linked-account update.
  EXPECT_THAT(Names(host_.calls()), ElementsAre("ToJsMessage", "UpdateLinkedAccount"));
  const std::vector<PageMessage> linked = host_.PageMessages("UpdateLinkedAccount");
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0].push.op(), ToJs::UPDATE_LINKED_ACCOUNT_DATA);
  // One unseen signal has arrived, hence 1. HasUnseenSignals below gives the same fact as a yes or
  // no.
  EXPECT_EQ(linked[0].push.update_linked_account_data().changes().data().linked_account_data(0).unseen_signals_count(),
            1);
  EXPECT_TRUE(host_.bridge()->HasUnseenSignals());

  host_.bridge()->Destroy();
}

// An upload whose claim cannot be written: the page still hears of the
// changes, then the host is warned; no linked-account update.
TEST_F(ApplicationBridgeTest, AFailedWriteWarnsTheHostAfterThePageMessage) {
  ApplicationBridgePeer::set_env(host_.bridge(), &env_);
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  SendLanguageEdit(window);
  // The edit must be stored while writes still work. The fault comes later, so what fails is the
  // claim of the upload and not the edit.
  ASSERT_TRUE(window->AwaitCalls("ToJsMessage", 1));
  window->ShutDown(true);

  host_.ClearCalls();
  env_.set_fail_log_writes(true);
  // Starting the loops is what sets off the upload, and with it the claim that has to be written
  // to the log.
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  ASSERT_TRUE(host_.AwaitCalls("WarnDatabaseWriteError", 1));
  // The loops stop while writes still fail. If the disk worked again first, a later pass could
  // claim the edit and add calls to the list compared below.
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
  env_.set_fail_log_writes(false);
  EXPECT_THAT(Names(host_.calls()), ElementsAre("ToJsMessage", "WarnDatabaseWriteError"));
}

// Only complete notifications of the MESSAGE kind are shown, in list order.
TEST_F(ApplicationBridgeTest, OnlyCompleteMessageNotificationsOfANotifyingPushReachTheHost) {
  host_.Start();
  // The fields other than kind, title and body are alike in all notifications, so these three
  // alone decide which ones are shown.
  auto notification = [](syncer::Notification::Type type, const std::string& title, const std::string& body) {
    syncer::Notification n;
    n.set_type(type);
    n.set_object_id("abcAthrd01");
    n.mutable_message()->set_message_id("abcAmsg001");
    n.set_title(title);
    n.set_body(body);
    n.set_picture_hash("pic");
    n.set_recipient_id(kUserId);
    n.set_timeout_ms(4000);
    return n;
  };
  // Six notifications go in and two should come out, the first and the last. Each of the four
  // between them breaks one rule: no body, another kind, no title, an unknown kind.
  Payload payload;
  *payload.add_notifications() = notification(syncer::Notification::MESSAGE, "Réunion", "at noon");
  *payload.add_notifications() = notification(syncer::Notification::MESSAGE, "No body", "");
  *payload.add_notifications() = notification(syncer::Notification::SIGNAL, "A signal", "body");
  *payload.add_notifications() = notification(syncer::Notification::MESSAGE, "", "no title");
  // A kind of a newer server: left out by parsing, it would read as MESSAGE.
  *payload.add_notifications() = notification(static_cast<syncer::Notification::Type>(170), "Newer", "kind");
  *payload.add_notifications() = notification(syncer::Notification::MESSAGE, "Second", "text");

  // Without the notify flag the push is applied and nothing is shown, not even the complete ones.
  ASSERT_TRUE(Push(payload, false));
  EXPECT_THAT(host_.calls("Notification"), IsEmpty());
  ASSERT_TRUE(Push(payload, true));
  const std::vector<HostCall> shown = host_.calls("Notification");
  ASSERT_EQ(shown.size(), 2u);
  std::vector<std::string> first;
  // The texts come as Base64, so "Réunion", which is not plain ASCII, arrives with its UTF-8 bytes
  // whole.
  for (const std::string& arg : shown[0].args) first.push_back(arg);
  EXPECT_EQ(Decoded(first[0]), "abcAthrd01");
  EXPECT_EQ(Decoded(first[1]), "abcAmsg001");
  EXPECT_EQ(Decoded(first[2]), "Réunion");
  EXPECT_EQ(Decoded(first[3]), "at noon");
  EXPECT_EQ(Decoded(first[4]), "pic");
  EXPECT_EQ(Decoded(first[5]), kUserId);
  // The timeout is a number and is passed as plain decimal digits, so it is not decoded.
  EXPECT_EQ(first[6], "4000");
  EXPECT_EQ(Decoded(shown[1].args[2]), "Second");
}

TEST_F(ApplicationBridgeTest, ARefusedTokenAsksForASignOutThatDeletesOnlyWhenInvalid) {
  // An invalid token ends the account on this computer, so its data goes with it. An expired one
  // can be followed by a new sign-in, so the store stays.
  struct Case {
    testing::Answer answer;
    const char* delete_database;
  } cases[] = {{testing::Answer::InvalidToken(), "true"}, {testing::Answer::ExpiredToken(), "false"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delete_database);
    // The sign-out of the first case must not be read as the answer to the second.
    host_.ClearCalls();
    host_.Start();
    // Both sync paths give the same answer, so the result does not depend on which of them the
    // update asks.
    host_.server()->Script("/2/zero-update", c.answer);
    host_.server()->Script("/2/zero-partial", c.answer);
    // Starts as true, so the false checked below must have come from the call.
    bool updated = true;
    AccountHost::OffMain([&] { updated = host_.bridge()->UpdateInbox(); });
    EXPECT_FALSE(updated);
    const std::vector<HostCall> sign_outs = host_.calls("SignOut");
    // More than one request may be refused, and each may ask for a sign-out; the first one is
    // examined.
    ASSERT_GE(sign_outs.size(), 1u);
    EXPECT_EQ(sign_outs[0].args, std::vector<std::string>{c.delete_database});
    host_.bridge()->Destroy();
  }
}

TEST_F(ApplicationBridgeTest, TheUnsavedChangesMessageCarriesTheRecord) {
  // The message is made by a static function, so no account has to be started. One status and one
  // thread are enough to tell a filled record from an empty one.
  UnsavedChanges unsaved;
  unsaved.set_most_recent_response_status_code(503);
  unsaved.add_unsaved_changes()->set_thread_id("abcAthrd01");
  std::string text;
  ASSERT_TRUE(ApplicationBridge::GetUpdateUnsavedChangesMessage(&unsaved, &text));
  PageMessage message;
  std::string error;
  // The text is read back as the page would read it, which also proves that it is well formed.
  ASSERT_TRUE(testing::ReadCallText(text, &message, &error)) << error;
  EXPECT_EQ(message.push.op(), ToJs::UPDATE_UNSAVED_CHANGES);
  EXPECT_FALSE(message.push.update_unsaved_changes().has_flag_1());
  // Comparing the serialized bytes covers the whole record at once, fields added to it later
  // included.
  EXPECT_EQ(message.push.update_unsaved_changes().unsaved_changes().SerializeAsString(), unsaved.SerializeAsString());
}

// ---- Websocket input.

TEST_F(ApplicationBridgeTest, WebsocketInputIsAppliedThenItsSectionsAndPresenceAreForwarded) {
  host_.Start();
  // The session and the presence belong to another user. They concern who is online and are passed
  // on to the page in a message of their own.
  Session session;
  session.set_user_id("abcAEAother");
  session.set_session_id("s1");
  UserPresence presence;
  presence.set_user_id("abcAEAother");
  presence.set_last_active(12);
  TransientSections own;
  own.set_user_id(kUserId);
  own.set_document_id("abcAdoc001");
  // It has no user id. Such sections do not match the signed-in user, so they are forwarded, while
  // those in `own` are dropped.
  TransientSections anonymous;
  anonymous.set_document_id("abcAdoc002");

  struct Case {
    const char* name;
    Payload payload;
    std::vector<ToJs::Op> ops;  // the page's messages, in order
  };
  std::vector<Case> cases;
  {
    // Three messages are expected in a fixed order: the stored objects, then the sections, then
    // session and presence. The first and third have the same kind, so it is their place that
    // tells them apart.
    Case c{"objects, another's sections, a session and presence",
           SelfPayload(),
           {ToJs::UPDATE_FROM_NETWORK, ToJs::RECEIVE_TRANSIENT_SECTIONS, ToJs::UPDATE_FROM_NETWORK}};
    *c.payload.mutable_transient_sections() = anonymous;
    *c.payload.add_sessions() = session;
    *c.payload.add_presence_updates() = presence;
    cases.push_back(c);
  }
  {
    // The push succeeds although it yields no message: sections that carry the account's own user
    // id are not sent back to its page.
    Case c{"the signed-in user's own sections only", Payload(), {}};
    *c.payload.mutable_transient_sections() = own;
    cases.push_back(c);
  }
  {
    // No object is stored here, so the single message is the presence one and no empty change
    // message comes before it.
    Case c{"presence only", Payload(), {ToJs::UPDATE_FROM_NETWORK}};
    *c.payload.add_presence_updates() = presence;
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.ClearCalls();
    ASSERT_TRUE(Push(c.payload));
    const std::vector<PageMessage> pushes = host_.PageMessages();
    std::vector<ToJs::Op> ops;
    for (const PageMessage& m : pushes) ops.push_back(m.push.op());
    EXPECT_EQ(ops, c.ops);
    for (const PageMessage& m : pushes) {
      // The two sets of sections differ in document id, so this check shows that the forwarded one
      // is not the user's own.
      if (m.push.op() == ToJs::RECEIVE_TRANSIENT_SECTIONS) {
        EXPECT_EQ(m.push.receive_transient_sections().document_id(), "abcAdoc002");
      }
    }
    // The forwarded presence carries the session and presence only.
    if (!pushes.empty() && c.payload.presence_updates_size() > 0) {
      // Presence comes last, so the last message is the one to look into. In the first case the
      // payload also held a user, and that user must not turn up here again.
      const Payload& data = pushes.back().push.update_from_network().changes().data();
      EXPECT_EQ(data.sessions_size(), c.payload.sessions_size());
      ASSERT_EQ(data.presence_updates_size(), 1);
      EXPECT_EQ(data.presence_updates(0).last_active(), 12);
      EXPECT_EQ(data.users_size(), 0);
    }
  }

  // Empty input is accepted without work; what does not parse is refused.
  host_.ClearCalls();
  // Each starts as the opposite of what is expected, so a result that was not set would fail the
  // check.
  bool empty = false;
  bool garbage = true;
  bool absent = true;
  AccountHost::OffMain([&] {
    empty = host_.bridge()->UpdateFromWebsocket(std::string(), false);
    garbage = host_.bridge()->UpdateFromWebsocket(std::string("\xff\xff\xff", 3), false);
    // An absent message is refused, while an empty one is accepted. This differs from the host
    // record, where empty bytes are an error.
    absent = host_.bridge()->UpdateFromWebsocket(std::nullopt, false);
  });
  EXPECT_TRUE(empty);
  EXPECT_FALSE(garbage);
  EXPECT_FALSE(absent);
  EXPECT_THAT(host_.calls(), IsEmpty());
}

TEST_F(ApplicationBridgeTest, ALostWebsocketTellsThePageWhoseSessionsEndedOnce) {
  host_.Start();
  // No session of another user is known yet, so there is nobody to report and the page hears
  // nothing.
  host_.bridge()->WebsocketDisconnected();
  EXPECT_THAT(host_.calls(), IsEmpty());

  Payload payload;
  // Two users with one session each, so the checks can tell one message naming both from two
  // messages.
  for (const char* user : {"abcAEAother", "abcAEAthird"}) {
    Session* session = payload.add_sessions();
    session->set_user_id(user);
    session->set_session_id("s1");
  }
  ASSERT_TRUE(Push(payload));
  host_.ClearCalls();
  host_.bridge()->WebsocketDisconnected();
  const std::vector<PageMessage> pushes = host_.PageMessages();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].push.op(), ToJs::UPDATE_FROM_NETWORK);
  // The ids are matched in whatever order they come, as the message promises no order.
  EXPECT_THAT(pushes[0].push.update_from_network().changes().presence_ids(),
              UnorderedElementsAre("abcAEAother", "abcAEAthird"));
  host_.ClearCalls();
  // The first loss already ended these sessions, so a second one has nothing new to tell.
  host_.bridge()->WebsocketDisconnected();
  EXPECT_THAT(host_.calls(), IsEmpty());
}

// ---- Engine control.

TEST_F(ApplicationBridgeTest, StopUpdatingOnTheMainThreadWarnsAndStops) {
  host_.Start();
  // Started from another thread, so the warning looked for below stems from the stop alone.
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  host_.bridge()->StopUpdating(false, false);
  EXPECT_TRUE(log_.Contains("StopUpdating called on the main thread."));
  // The warning does not stop the call from being carried out. A refusal, as in the next test, is
  // logged with that word and leaves the engine running.
  EXPECT_THAT(log_.messages(), ::testing::Not(::testing::Contains(::testing::HasSubstr("refused"))));
}

// A host that stops the engine from inside a callback the engine made: a
// sign-out that a loop thread reports. Stopping there would wait for the
// loop, that is for itself; the bridge refuses and the test ends.
TEST_F(ApplicationBridgeTest, AControlCallFromAnEngineThreadIsRefusedNotADeadlock) {
  host_.Start();
  // Every path listed answers with an invalid token, so whichever loop asks first brings the
  // sign-out about.
  for (const char* path : {"/2/zero-update", "/2/zero-partial", "/2/checksum-filter", "/2/metrics", "/2/save-payloads",
                           "/2/get-parcels", "/2/backlog"}) {
    host_.server()->Script(path, testing::Answer::InvalidToken());
  }
  // Raised on the thread that makes the callback and read by the test's own, hence atomic.
  std::atomic<int> reentered{0};
  host_.OnCall("SignOut", [&] {
    host_.bridge()->StopUpdating(false, false);
    host_.bridge()->StartBackgroundUpdating();
    host_.bridge()->Destroy();
    // Raised after all three calls have returned, so the number covers callbacks that got through
    // without blocking.
    ++reentered;
  });
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(true); });
  ASSERT_TRUE(host_.AwaitCalls("SignOut", 1));
  // Read once, before the log is counted. Further sign-outs may come meanwhile and add refusals,
  // so each count is at least this number and is not compared for equality.
  const int n = reentered.load();
  ASSERT_GE(n, 1);
  EXPECT_GE(Count("APPLICATION StopUpdating refused"), static_cast<size_t>(n));
  EXPECT_GE(Count("APPLICATION StartBackgroundUpdating refused"), static_cast<size_t>(n));
  EXPECT_GE(Count("APPLICATION Destroy refused"), static_cast<size_t>(n));
  // The engine is still there, and stops from the host's own thread.
  ASSERT_NE(ApplicationBridgePeer::application(host_.bridge()), nullptr);
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
  host_.bridge()->Destroy();
  EXPECT_EQ(database(), nullptr);
}

// ---- Windows over the account.

TEST_F(ApplicationBridgeTest, AHandlerCallAnswersThePageWithTheEngineRunning) {
  host_.Start();
  Payload payload = SelfPayload();
  // Two unseen signals, of which one will be marked, so the count goes from 2 to 1 and a change to
  // zero for some other reason would show.
  for (const char* tail : {"sig001", "sig002"}) {
    Signal* signal = ServerCopy(payload.add_signals(), ServerId(proto::id::SIGNAL, tail), kUserId);
    signal->set_display_usec(AccountHost::kStart - 10);
    signal->set_unseen_usec(AccountHost::kStart - 10);
    signal->set_read(false);
  }
  ASSERT_TRUE(Push(payload));
  // The loops run while the handler works, so the answer has to get through with the engine busy
  // on threads of its own.
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  BridgeHost* window = host_.Window(3);
  ASSERT_NE(window, nullptr);

  proto::handlers::MarkSignalsAsSeen_Request request;
  request.add_signal_ids(ServerId(proto::id::SIGNAL, "sig001"));
  // The answer carries the same number, 31, by which the page finds the request it belongs to.
  FromJs call = testing::PageRequest(FromJs::CALL_HANDLER, 31);
  call.mutable_call_handler()->set_handler(proto::handlers::MARK_SIGNALS_AS_SEEN);
  call.mutable_call_handler()->set_request_binary(request.SerializeAsString());
  window->Send(call);
  // The answer is the last of the three calls checked below, so waiting for it means that the
  // other two have been recorded.
  ASSERT_TRUE(window->AwaitCalls("ToJsMessage", 1));
  EXPECT_THAT(Names(window->calls()), ElementsAre("UpdateWithHandlerChanges", "UpdateLinkedAccount", "ToJsMessage"));
  const std::vector<PageMessage> pushed = window->PageMessages("UpdateWithHandlerChanges");
  ASSERT_EQ(pushed.size(), 1u);
  // The signal left unseen is not among the changes; the push names what the handler touched and
  // nothing else.
  EXPECT_THAT(pushed[0].push.update_from_handler().changes().ids(), ElementsAre(ServerId(proto::id::SIGNAL, "sig001")));
  const std::vector<PageMessage> answers = window->PageMessages("ToJsMessage");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].answer);
  EXPECT_EQ(answers[0].request_id, 31);
  EXPECT_TRUE(answers[0].response.call_handler().success());
  // Two signals came in and one was marked, which leaves 1 in the index.
  EXPECT_EQ(database()->local_indexes()->SignalsNumUnseen(), 1);
  EXPECT_EQ(host_.bridge()->GetLinkedAccountInitializationData(true).empty(), false);

  // The window over the account goes first, then the loops are stopped from a host thread.
  window->ShutDown(true);
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
}

// The host's completion of an import: the server's reply is applied, then
// the page answered, or the new thread opened when the page did not ask.
TEST_F(ApplicationBridgeTest, AnImportedFileIsAppliedThenAnsweredOrOpened) {
  host_.Start();
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  // Builds the reply to a successful import: the new thread's id, and the thread itself inside a
  // payload that has to be stored.
  auto imported = [](const std::string& tail) {
    proto::api::ImportFileResponse response;
    const std::string id = ServerId(proto::id::THREAD, tail);
    response.set_thread_id(id);
    ServerCopy(response.mutable_syncer_response()->mutable_payloads()->add_threads(), id, id);
    return response.SerializeAsString();
  };
  // A refusal has a text and no payload, so there is nothing to apply.
  proto::api::ImportFileResponse refused;
  refused.set_show_failure_message(true);
  refused.set_failure_message("Too big");
  struct Case {
    const char* name;
    // -1 means that no page request stands behind the import, as when the host began it.
    int32_t request_id;
    std::optional<std::string> bytes;
    // Set when the host itself could not reach the server. It outweighs the bytes: the third case
    // has "Too big" in them, yet the answer holds the connection message.
    bool error;
    const char* tail;  // the thread the reply brings, when applied
    bool answered;
    const char* error_message;  // in the answer; "" for none
  } cases[] = {
      {"a page request", 7, imported("impt01"), false, "impt01", true, ""},
      {"no page request", -1, imported("impt02"), false, "impt02", false, ""},
      {"a refusal the host could not send", 7, refused.SerializeAsString(), true, nullptr, true,
       NativeBridge::kImportConnectionError},
      {"a refusal without a page request", -1, refused.SerializeAsString(), false, nullptr, true, "Too big"},
      {"nothing from the server", 7, std::nullopt, false, nullptr, true, ""},
  };
  // Request -1 takes two ways. A success opens the new thread, since no page waits for it, while a
  // refusal is still sent as a message with id -1, as its text would otherwise be lost.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window->ClearCalls();
    window->bridge()->ImportedFile(c.request_id, c.bytes, c.error);
    const std::vector<PageMessage> answers = window->PageMessages("ToJsMessage");
    const std::vector<HostCall> opened = window->calls("OpenWindow");
    if (c.answered) {
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(answers[0].request_id, c.request_id);
      // With nothing from the server the answer has no import result; reading the field then gives
      // protobuf's default, the empty text expected.
      EXPECT_EQ(answers[0].response.import_file().error_message(), c.error_message);
      EXPECT_THAT(opened, IsEmpty());
    } else {
      EXPECT_THAT(answers, IsEmpty());
      ASSERT_EQ(opened.size(), 1u);
      // The window is opened on the new thread's id; the second argument stays empty.
      EXPECT_EQ(opened[0].args, (std::vector<std::string>{ServerId(proto::id::THREAD, c.tail), ""}));
    }
    if (c.tail) {
      Thread thread;
      // The thread must be in the store whichever way was taken, so a page that is sent there
      // finds it.
      EXPECT_TRUE(database()->LoadObject(ServerId(proto::id::THREAD, c.tail), &thread, true));
      if (c.answered) EXPECT_EQ(answers[0].response.import_file().thread_id(), ServerId(proto::id::THREAD, c.tail));
    }
    // The answer itself still comes, so the page does not wait for ever, but the result in it is
    // unset and not merely empty.
    if (!c.bytes) EXPECT_FALSE(answers[0].response.has_import_file());
  }
}

// Sign-out from the page: one bounded upload of what is dirty, and a report
// of what stays unsaved before the host is asked to delete. A window whose
// host takes no sign-out leaves the account alone: nothing is uploaded or
// reported, and the edit stays dirty for the engine.
enum class UploadServer { ACCEPTS, REFUSES, HOLDS };
// One way the server may treat the upload, and what the host should hear of it before the account
// is signed out.
struct SignOutCase {
  const char* name;
  UploadServer server;
  // Whether an UpdateUnsavedChanges report is due, which is when the edit did not reach the
  // server.
  bool reported;
  // The status of the last response as the report gives it; 0 when no response came.
  int status;
  // Has a default, so the one case where the host sets no sign-out callback is the one that names
  // it.
  bool host_signs_out = true;
};

// Adds the parameter to the common fixture and nothing else, so every case starts with its own
// account.
class SignOutTest : public ApplicationBridgeTest, public ::testing::WithParamInterface<SignOutCase> {};

TEST_P(SignOutTest, SignOutUploadsOnceAndReportsWhatStaysUnsaved) {
  const SignOutCase& c = GetParam();
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  switch (c.server) {
    case UploadServer::ACCEPTS:
      // The answer is made from the request itself, so the server seems to have saved exactly what
      // was sent.
      host_.server()->Respond("/2/save-payloads", [](const testing::RecordedRequest& request) {
        return testing::Answer{200, testing::EchoSavePayloads(request.body)};
      });
      break;
    case UploadServer::REFUSES:
      host_.server()->Script("/2/save-payloads", testing::Answer{500, "down"});
      break;
    case UploadServer::HOLDS: {
      // A held request gets no answer until it is released, so the upload can end only by running
      // out of time.
      testing::Answer held{200, ""};
      held.hang = true;
      host_.server()->Script("/2/save-payloads", held);
      break;
    }
  }
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  SendLanguageEdit(window);
  ASSERT_TRUE(window->AwaitCalls("ToJsMessage", 1));
  // Checked beforehand: with nothing dirty there would be no upload to make, and several checks
  // below would pass for the wrong reason.
  ASSERT_TRUE(database()->IsDirty());

  // The report and the sign-out come from different objects and perhaps from different threads.
  // One list under one lock records which came first.
  std::mutex order_mutex;
  std::vector<std::string> order;
  host_.OnCall("UpdateUnsavedChanges", [&] {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back("UpdateUnsavedChanges");
  });
  window->OnCall("SignOut", [&] {
    std::lock_guard<std::mutex> lock(order_mutex);
    order.push_back("SignOut");
  });
  const std::string sign_out = testing::PageRequest(FromJs::SIGN_OUT, 0).SerializeAsString();
  NativeBridge* bridge = window->bridge();
  if (!c.host_signs_out) {
    // The window now has nobody to sign out. The bridge has to notice this before it uploads, as
    // the edit is left to the engine.
    bridge->SignOut = nullptr;
    // Run, unlike Post below, comes back when the message has been handled, so the checks that
    // nothing happened are not made too early.
    window->ui()->Run([bridge, sign_out] { bridge->handleMessageBinaryWithCode(sign_out, FromJs::SIGN_OUT); });
    EXPECT_THAT(window->calls("SignOut"), IsEmpty());
    size_t uploads = 0;
    for (const testing::RecordedRequest& request : host_.server()->requests())
      uploads += request.path == "/2/save-payloads";
    EXPECT_EQ(uploads, 0u);
    EXPECT_THAT(host_.calls("UpdateUnsavedChanges"), IsEmpty());
    EXPECT_TRUE(database()->IsDirty());
    return;
  }
  // Posted and not awaited: with a held upload the window's thread stays inside the sign-out until
  // this thread moves the clock, so waiting here would block both.
  window->ui()->Post([bridge, sign_out] { bridge->handleMessageBinaryWithCode(sign_out, FromJs::SIGN_OUT); });
  if (c.server == UploadServer::HOLDS) {
    // The upload's own wait and the sign-out's wait for it.
    ASSERT_TRUE(host_.server()->AwaitHeld(1));
    // Both waits must have begun before the clock moves. One that started later would count from
    // the new time and not end.
    ASSERT_TRUE(host_.clock()->AwaitWaiters(2));
    // The clock counts microseconds, hence the factor of a million; the extra second takes it past
    // the limit.
    host_.clock()->Advance(static_cast<int64_t>((ApplicationBridge::kSignOutUploadSeconds + 1) * 1e6));
  }
  ASSERT_TRUE(window->AwaitCalls("SignOut", 1));
  // A sign-out asked for by the page asks the host to delete the database, which is why the report
  // has to come before it.
  EXPECT_EQ(window->calls("SignOut")[0].args, std::vector<std::string>{"true"});
  size_t uploads = 0;
  for (const testing::RecordedRequest& request : host_.server()->requests())
    uploads += request.path == "/2/save-payloads";
  // One request in each case, the refused one included: a sign-out does not try again after a 500.
  EXPECT_EQ(uploads, 1u);
  {
    std::lock_guard<std::mutex> lock(order_mutex);
    if (c.reported) {
      // The host must have the list of unsaved changes in hand before it is asked to delete the
      // store they are in.
      EXPECT_THAT(order, ElementsAre("UpdateUnsavedChanges", "SignOut"));
    } else {
      EXPECT_THAT(order, ElementsAre("SignOut"));
    }
  }
  if (c.reported) {
    const std::vector<PageMessage> reports = host_.PageMessages("UpdateUnsavedChanges");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].push.update_unsaved_changes().unsaved_changes().most_recent_response_status_code(), c.status);
    // Put back, not lost: the edit still waits for upload.
    EXPECT_TRUE(database()->IsDirty());
  } else {
    EXPECT_THAT(host_.calls("UpdateUnsavedChanges"), IsEmpty());
    // The echoed answer confirmed the edit, so there is nothing to report and nothing left to
    // send.
    EXPECT_FALSE(database()->IsDirty());
  }
  // Lets a held request end, so that the server is not left with one when the fixture is taken
  // down.
  host_.server()->Release();
}

// Refuses reports 500, the status it received. Holds reports 0, for its request was sent but not
// answered in time. The generator makes each name part of the test's name, so the names must be
// unique and are plain letters.
INSTANTIATE_TEST_SUITE_P(Servers, SignOutTest,
                         ::testing::Values(SignOutCase{"Accepts", UploadServer::ACCEPTS, false, 0},
                                           SignOutCase{"Refuses", UploadServer::REFUSES, true, 500},
                                           SignOutCase{"Holds", UploadServer::HOLDS, true, 0},
                                           SignOutCase{"NoHostSignOut", UploadServer::ACCEPTS, false, 0, false}),
                         [](const ::testing::TestParamInfo<SignOutCase>& info) { return info.param.name; });

// The report before a sign-out names what waits for upload in the store when
// it is made, whatever the upload's request held: a claim that cannot be
// written sends nothing; an answered request saved what it took, except the
// cell sections the answer leaves waiting; an edit saved while the upload is
// in flight is in no request, yet unsaved; and a cell that an earlier upload
// sent without an answer taking it is no claim's, yet unsaved.
enum class SignOutFault { REFUSED_UPLOAD, UNWRITABLE_CLAIM, EDIT_DURING_UPLOAD, CELL_SENT_BEFORE };
// One entry of the report, by thread: "A" is edited before the sign-out (its
// section, a new message and a table cell; only the cell, sent before, when
// CELL_SENT_BEFORE), "B" during the upload (its section and a table cell).
struct ReportedThread {
  // The one-letter tail from which the thread, section and document ids are built.
  const char* thread;
  bool section;
  bool message;
  bool cell;
};
// A fault, the number of uploads it lets through, and the report expected in the end.
struct SignOutReportCase {
  const char* name;
  SignOutFault fault;
  // Requests that reached the server. Zero means that no claim was made or could be written, so
  // the scripted answer is not used.
  size_t uploads;
  int status;
  // Listed in the order of the report, as entries are compared by position.
  std::vector<ReportedThread> report;
};

// Writes edits straight into the store, so a test decides exactly which fields wait for upload and
// can do so at a chosen moment, even from inside the server's answer.
class SignOutReportTest : public ApplicationBridgeTest, public ::testing::WithParamInterface<SignOutReportCase> {
 protected:
  // The id names the cell's place and has to agree with the row "R1" and the column "C1" that Cell
  // sets.
  static constexpr char kCellId[] = "s:R1;C1";
  // A tail of one letter gives an ending of six characters, "thrd0A" for thread A, like the other
  // ids in these tests.
  static std::string ThreadId(const std::string& tail) { return ServerId(proto::id::THREAD, "thrd0" + tail); }
  static std::string SectionId(const std::string& tail) { return ServerId(proto::id::SECTION, "sect0" + tail); }

  // A handler's edit of the thread's section and of a cell of its table, in
  // one save; with a new message too when `message_id` is given.
  bool EditThread(const std::string& tail, const std::string& message_id) {
    Section section;
    section.set_id(SectionId(tail));
    section.set_thread_id(ThreadId(tail));
    section.set_position("edited");
    // Setting the position changes the record; listing its field number as dirty is what marks it
    // as waiting for upload.
    section.add_dirty(Section::kPositionFieldNumber);
    std::vector<const google::protobuf::Message*> objects{&section};
    // Declared outside the condition because the list holds its address, which must stay valid
    // until the save below.
    Message message;
    if (!message_id.empty()) {
      message.set_id(message_id);
      message.set_thread_id(ThreadId(tail));
      message.set_root_id(ThreadId(tail));
      message.add_dirty(Message::kThreadIdFieldNumber);
      objects.push_back(&message);
    }
    // Not sent yet, so its field is dirty and the next upload's claim takes it.
    const CellChunk chunk = Cell(tail, false);
    Changes changes(Changes::LOCAL);
    return database()->storage()->DoSaveObjects(objects, {&chunk}, nullptr, &changes);
  }
  // Only the cell, as an upload that got no answer for it left it: waiting
  // for a reply, which no claim takes again.
  bool SaveSentCell(const std::string& tail) {
    const CellChunk chunk = Cell(tail, true);
    Changes changes(Changes::LOCAL);
    return database()->storage()->DoSaveObjects({}, {&chunk}, nullptr, &changes);
  }
  // Builds one table cell with one typed position. The flag decides whether that field is still to
  // be sent or has been sent and awaits a reply.
  static CellChunk Cell(const std::string& tail, bool sent) {
    CellChunk chunk;
    chunk.set_thread_id(ThreadId(tail));
    chunk.set_document_id(ServerId(proto::id::DOCUMENT, "docu0" + tail));
    CellChunk_Row* row = chunk.add_rows();
    row->set_row_id("R1");
    CellChunk_Cell* cell = row->add_cells();
    cell->set_col_id("C1");
    Section* section = cell->mutable_cell_section();
    section->set_id(kCellId);
    section->set_position("typed");
    // Pending and dirty are separate lists. A claim takes what is dirty, so a field that is
    // pending sends nothing, yet still counts as unsaved.
    if (sent) {
      section->add_pending(Section::kPositionFieldNumber);
    } else {
      section->add_dirty(Section::kPositionFieldNumber);
    }
    return chunk;
  }
};

TEST_P(SignOutReportTest, TheReportNamesWhatIsDirtyInTheStore) {
  const SignOutReportCase& c = GetParam();
  ApplicationBridgePeer::set_env(host_.bridge(), &env_);
  host_.Start();
  Payload stored = SelfPayload();
  // Both threads exist from the start, although B is edited later, so that edit falls on a thread
  // the store already knows.
  for (const char* tail : {"A", "B"}) ServerCopy(stored.add_threads(), ThreadId(tail), ThreadId(tail));
  ASSERT_TRUE(Push(stored));
  // The message is new and made locally, so it has a temporary id. The report must name it by this
  // id, as the server has given it no other.
  const std::string message_id = ID::NewTempId(proto::id::MESSAGE);
  if (c.fault == SignOutFault::CELL_SENT_BEFORE) {
    // The cell alone is saved, so in this case nothing at all can be claimed.
    ASSERT_TRUE(SaveSentCell("A"));
  } else {
    ASSERT_TRUE(EditThread("A", message_id));
  }
  ASSERT_TRUE(database()->IsDirty());

  switch (c.fault) {
    case SignOutFault::REFUSED_UPLOAD:
    case SignOutFault::CELL_SENT_BEFORE:
      host_.server()->Script("/2/save-payloads", testing::Answer{500, "down"});
      break;
    case SignOutFault::UNWRITABLE_CLAIM:
      // The text tells a reader of a failure that this answer should not have been used: the claim
      // fails before a request is made.
      host_.server()->Script("/2/save-payloads", testing::Answer{500, "never asked"});
      // Switched on after the edit has been saved, so it is the claim that fails to be written.
      env_.set_fail_log_writes(true);
      break;
    case SignOutFault::EDIT_DURING_UPLOAD:
      // The callback runs while the request is in flight: the claim of A is already made and its
      // answer not yet given. The edit of B thus falls between the two.
      host_.server()->Respond("/2/save-payloads", [this](const testing::RecordedRequest& request) {
        EXPECT_TRUE(EditThread("B", ""));
        return testing::Answer{200, testing::EchoSavePayloads(request.body)};
      });
      break;
  }
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  NativeBridge* bridge = window->bridge();
  const std::string sign_out = testing::PageRequest(FromJs::SIGN_OUT, 0).SerializeAsString();
  window->ui()->Post([bridge, sign_out] { bridge->handleMessageBinaryWithCode(sign_out, FromJs::SIGN_OUT); });
  ASSERT_TRUE(window->AwaitCalls("SignOut", 1));
  // The sign-out has been asked for by now, so the report was made while writes still failed; from
  // here on the store works normally again.
  env_.set_fail_log_writes(false);

  size_t uploads = 0;
  for (const testing::RecordedRequest& request : host_.server()->requests())
    uploads += request.path == "/2/save-payloads";
  EXPECT_EQ(uploads, c.uploads);
  // The log has to show the status once, as a second line would mean that the report was made
  // twice.
  EXPECT_EQ(Count("APPLICATION Signing out with unsaved changes (status " + std::to_string(c.status) + ")"), 1u);
  const std::vector<PageMessage> reports = host_.PageMessages("UpdateUnsavedChanges");
  ASSERT_EQ(reports.size(), 1u);
  const UnsavedChanges& unsaved = reports[0].push.update_unsaved_changes().unsaved_changes();
  EXPECT_EQ(unsaved.most_recent_response_status_code(), c.status);
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(static_cast<size_t>(unsaved.unsaved_changes_size()), c.report.size());
  for (size_t i = 0; i < c.report.size(); ++i) {
    const ReportedThread& want = c.report[i];
    SCOPED_TRACE(want.thread);
    const UnsavedChanges_UnsavedChange& change = unsaved.unsaved_changes(static_cast<int>(i));
    // Compared by position, so this also checks the order: A before B.
    EXPECT_EQ(change.thread_id(), ThreadId(want.thread));
    const std::vector<std::string> none;
    // Whole lists are compared, so an id too many fails just as a missing one does. An empty list
    // stands for a kind of object that should not be named.
    EXPECT_EQ(std::vector<std::string>(change.section_ids().begin(), change.section_ids().end()),
              want.section ? std::vector<std::string>{SectionId(want.thread)} : none);
    EXPECT_EQ(std::vector<std::string>(change.message_ids().begin(), change.message_ids().end()),
              want.message ? std::vector<std::string>{message_id} : none);
    EXPECT_EQ(std::vector<std::string>(change.cell_section_ids().begin(), change.cell_section_ids().end()),
              want.cell ? std::vector<std::string>{kCellId} : none);
  }
  // True in every case, even after the 200: reporting a change does not take it off the list of
  // what waits for upload.
  EXPECT_TRUE(database()->IsDirty());
}

// In EditDuringUpload the answer saves A's section and message but not its cell, so A is left with
// the cell. B was edited without a message, so its section and cell are named. The status is 200
// although much is unsaved. In CellSentBefore nothing can be claimed, so the scripted 500 is not
// met: 0 requests and status 0.
INSTANTIATE_TEST_SUITE_P(
    Faults, SignOutReportTest,
    ::testing::Values(
        SignOutReportCase{"RefusedUpload", SignOutFault::REFUSED_UPLOAD, 1, 500, {{"A", true, true, true}}},
        SignOutReportCase{"UnwritableClaim", SignOutFault::UNWRITABLE_CLAIM, 0, 0, {{"A", true, true, true}}},
        SignOutReportCase{"EditDuringUpload",
                          SignOutFault::EDIT_DURING_UPLOAD,
                          1,
                          200,
                          {{"A", false, false, true}, {"B", true, false, true}}},
        SignOutReportCase{"CellSentBefore", SignOutFault::CELL_SENT_BEFORE, 0, 0, {{"A", false, false, true}}}),
    [](const ::testing::TestParamInfo<SignOutReportCase>& info) { return info.param.name; });

// ---- Sync progress and completion.

std::string OneThreadPayload(const std::string& thread_id) {
  // A download of one thread, serialized as the server would store it. The id is the caller's, so
  // each download can be told by the thread it brings.
  Payload payload;
  ServerCopy(payload.add_threads(), thread_id, thread_id)->set_title("bulk");
  return payload.SerializeAsString();
}

// A first sync whose reply announces bulk payloads: the host sees them
// announced and pending until the download loop has applied each one.
TEST_F(ApplicationBridgeTest, AnnouncedBulkPayloadsStayPendingUntilTheDownloadLoopAppliesThem) {
  // Both questions can be put before the account is started and then answer zero.
  EXPECT_EQ(host_.bridge()->AnnouncedBulkPayloads(), 0u);
  EXPECT_EQ(host_.bridge()->PendingBulkPayloads(), 0u);
  host_.Start();
  const std::string threads[] = {ServerId(proto::id::THREAD, "bulk01"), ServerId(proto::id::THREAD, "bulk02")};
  proto::api::SyncerResponse first;
  for (int i = 0; i < 2; ++i) {
    // Each payload has a path of its own, which makes the two announced addresses different.
    const std::string path = "/bulk/" + std::to_string(i);
    host_.server()->ServeBulkPayload(path, OneThreadPayload(threads[i]), AccountHost::kToken);
    proto::api::SyncerResource* resource = first.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(host_.server()->base_url() + path);
  }
  // Announced twice: counted once.
  *first.add_resources() = first.resources(0);
  // The list holds three entries, two of them equal, so the numbers below have to be 2.
  host_.server()->Script("/2/zero-partial", testing::Answer{200, first.SerializeAsString()});
  bool updated = false;
  AccountHost::OffMain([&] { updated = host_.bridge()->UpdateInbox(); });
  ASSERT_TRUE(updated);
  // Nothing downloads before the loops start.
  EXPECT_EQ(host_.bridge()->AnnouncedBulkPayloads(), 2u);
  EXPECT_EQ(host_.bridge()->PendingBulkPayloads(), 2u);
  Thread stored;
  // Announced is not yet stored: the reply gave an address, not the thread.
  EXPECT_FALSE(host_.bridge()->LoadObject(threads[0], &stored));

  // Cleared so that the two messages awaited next come from the downloads and not from the first
  // sync.
  host_.ClearCalls();
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  ASSERT_TRUE(host_.AwaitCalls("ToJsMessage", 2));
  // Stopping waits for the pass that applied the last one to end.
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
  EXPECT_EQ(host_.bridge()->PendingBulkPayloads(), 0u);
  // The number announced is a total and stays at 2, while the pending one falls from 2 to 0.
  // Together they let a host show progress.
  EXPECT_EQ(host_.bridge()->AnnouncedBulkPayloads(), 2u);
  std::vector<std::string> pushed;
  for (const PageMessage& message : host_.PageMessages()) {
    for (const std::string& id : message.push.update_from_network().changes().ids()) pushed.push_back(id);
  }
  // The pushes may name further ids; what matters is that both threads are among them.
  EXPECT_THAT(pushed, ::testing::IsSupersetOf({threads[0], threads[1]}));
  for (const std::string& id : threads) EXPECT_TRUE(host_.bridge()->LoadObject(id, &stored)) << id;
}

// A local edit: the host sees it waiting for upload, the upload begin, the
// server's reply reach the page and the upload end with nothing left dirty.
TEST_F(ApplicationBridgeTest, AnUploadIsReportedFromItsStartUntilNothingIsLeftDirty) {
  // Asked for before the start, so the SavingPayloadsChanged calls checked below are recorded from
  // the first one on.
  host_.RecordSavingPayloads();
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  host_.server()->Respond("/2/save-payloads", [](const testing::RecordedRequest& request) {
    return testing::Answer{200, testing::EchoSavePayloads(request.body)};
  });
  // What the server sent is not dirty; the local edit below is what changes this.
  EXPECT_FALSE(host_.bridge()->DatabaseIsDirty());
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  SendLanguageEdit(window);
  ASSERT_TRUE(window->AwaitCalls("ToJsMessage", 1));
  EXPECT_TRUE(host_.bridge()->DatabaseIsDirty());
  // The loops have not started: no upload yet.
  EXPECT_THAT(host_.calls("SavingPayloadsChanged"), IsEmpty());

  host_.ClearCalls();
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  // Two calls make up one upload, the beginning with "true" and the end with "false".
  ASSERT_TRUE(host_.AwaitCalls("SavingPayloadsChanged", 2));
  std::vector<std::string> seen;
  for (const HostCall& c : host_.calls()) {
    // Two kinds of call are kept and others left out, so an unrelated callback does not upset the
    // order being checked.
    if (c.name == "SavingPayloadsChanged") seen.push_back(c.name + " " + c.args[0]);
    if (c.name == "ToJsMessage") seen.push_back(c.name);
  }
  // The server's reply reaches the page while the upload still counts as running. A host that sees
  // "false" can take it that the page is up to date.
  EXPECT_THAT(seen, ElementsAre("SavingPayloadsChanged true", "ToJsMessage", "SavingPayloadsChanged false"));
  EXPECT_FALSE(host_.bridge()->DatabaseIsDirty());
  User user;
  ASSERT_TRUE(host_.bridge()->LoadObject(std::string(kUserId), &user));
  EXPECT_EQ(user.language(), "fr");
  window->ShutDown(true);
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
}

// An export reads the server's copy, so the bridge sends pending edits up
// before it asks the host: here a content edit that the save delay would
// otherwise hold back for seconds of the engine's (stopped) clock.
TEST_F(ApplicationBridgeTest, AnExportSendsTheEditsHeldBackBeforeTheHostExports) {
  host_.RecordSavingPayloads();
  host_.Start();
  const std::string thread_id = ServerId(proto::id::THREAD, "thrd01");
  const std::string document_id = ServerId(proto::id::DOCUMENT, "docu01");
  const std::string section_id = ServerId(proto::id::SECTION, "sect01");
  Payload payload = SelfPayload();
  // The document and its section both belong to the thread, so it is sent along with them.
  ServerCopy(payload.add_threads(), thread_id, thread_id);
  ServerCopy(payload.add_documents(), document_id, thread_id)->set_title("Plans");
  Section* stored = ServerCopy(payload.add_sections(), section_id, thread_id);
  stored->set_thread_id(thread_id);
  stored->set_document_id(document_id);
  ASSERT_TRUE(Push(payload));
  host_.server()->Respond("/2/save-payloads", [](const testing::RecordedRequest& request) {
    return testing::Answer{200, testing::EchoSavePayloads(request.body)};
  });
  BridgeHost* window = host_.Window(1);
  ASSERT_NE(window, nullptr);
  AccountHost::OffMain([&] { host_.bridge()->StartUpdating(false); });
  // A pass of the upload loop refuses a wake-up, and the end of an upload is
  // told from inside the pass after it, which finds nothing to send: each
  // edit below waits until that pass is over and the loop sleeps.
  Loop* uploads = ApplicationPeer::FindLoop(ApplicationBridgePeer::application(host_.bridge()), "SavePayloadsLoop");
  ASSERT_NE(uploads, nullptr);
  // The clock does not move in this test, so this one value, in microseconds, is right for both
  // waits below.
  const int64_t idle_until = host_.clock()->Now() + static_cast<int64_t>(SavePayloadsLoop::kIdleSeconds * 1e6);
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(uploads, idle_until));

  // An upload, so that a content edit made right after it waits its delay.
  SendLanguageEdit(window);
  ASSERT_TRUE(host_.AwaitCalls("SavingPayloadsChanged", 2));
  ASSERT_FALSE(host_.bridge()->DatabaseIsDirty());
  // The loop is asleep again until the same moment as before, because no time has passed on the
  // engine's clock during the upload.
  ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(uploads, idle_until));

  Section section;
  ASSERT_TRUE(host_.bridge()->LoadObject(section_id, &section));
  section.mutable_content();
  section.add_dirty(12);
  Changes changes(Changes::LOCAL);
  // Saved straight to the store instead of through a handler, so the edit is a plain content
  // change just after an upload, the kind that the loop holds back.
  ASSERT_TRUE(database()->SaveObjects({&section}, &changes));
  ASSERT_TRUE(host_.bridge()->DatabaseIsDirty());

  host_.ClearCalls();
  FromJs exported = testing::PageRequest(FromJs::EXPORT_TO_FILE, 6);
  exported.mutable_export_to_file()->set_document_id(document_id);
  exported.mutable_export_to_file()->set_file_type(proto::bridge::XLSX);
  // The window and the host keep separate lists of calls, so both are cleared before the export.
  window->ClearCalls();
  window->Send(exported);
  // The host is asked to export after the bridge has started to send the edit; the checks below
  // then see that upload through to its end.
  ASSERT_TRUE(window->AwaitCalls("ExportToFile", 1));
  // Sent at once, not after the delay: the engine's clock has not moved.
  ASSERT_TRUE(host_.AwaitCalls("SavingPayloadsChanged", 2));
  EXPECT_FALSE(host_.bridge()->DatabaseIsDirty());
  window->ShutDown(true);
  AccountHost::OffMain([&] { host_.bridge()->StopUpdating(false, false); });
}

// ---- Queries.

TEST_F(ApplicationBridgeTest, AccountQueriesAnswerFromTheStore) {
  host_.Start();
  const std::string company_id = ServerId(proto::id::COMPANY, "comp01");
  const std::string closed_id = ServerId(proto::id::COMPANY, "comp02");
  const std::string chat_id = ServerId(proto::id::THREAD, "chat01");
  const std::string document_id = ServerId(proto::id::THREAD, "docu01");
  // Before the server has sent the user there is no value, which differs from an empty name.
  EXPECT_EQ(host_.bridge()->GetCompanyName(), std::nullopt);
  EXPECT_EQ(host_.bridge()->GetCompanyId(), std::nullopt);
  Payload payload = SelfPayload();
  // The name comes from the user's own record and not from the companies added below. They do not
  // set the answer.
  payload.mutable_users(0)->mutable_company_data()->set_name("Acme");
  ServerCopy(payload.add_companies(), company_id, company_id);
  Company* closed = ServerCopy(payload.add_companies(), closed_id, closed_id);
  // Import alone is closed for this company, so the two questions below must be answered from
  // different settings.
  closed->set_allow_file_import(false);
  ServerCopy(payload.add_threads(), chat_id, chat_id)->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
  ServerCopy(payload.add_threads(), document_id, document_id);
  ASSERT_TRUE(Push(payload));

  EXPECT_EQ(host_.bridge()->GetCompanyName(), std::optional<std::string>("Acme"));
  EXPECT_EQ(host_.bridge()->GetCompanyId(), std::nullopt);  // the record has no id
  // An absent id restricts nothing. A known company follows its own settings. An id that is not a
  // known company, whether a chat's or that of a company not in the store, restricts both.
  struct Restriction {
    HostText id;
    bool import;
    // The underscore is needed because `export` is a C++ keyword.
    bool export_;
  } restrictions[] = {{std::nullopt, false, false},
                      {company_id, false, false},
                      {closed_id, true, false},
                      {chat_id, true, true},
                      {ServerId(proto::id::COMPANY, "gone01"), true, true}};
  for (const Restriction& r : restrictions) {
    SCOPED_TRACE(r.id.value_or("<absent>"));
    EXPECT_EQ(host_.bridge()->ImportIsRestricted(r.id), r.import);
    EXPECT_EQ(host_.bridge()->ExportIsRestricted(r.id), r.export_);
  }
  EXPECT_TRUE(host_.bridge()->ShouldOpenObjectInMole(chat_id));
  // A thread without the chat class answers false, so it is the stored class that decides and not
  // the kind of id, which is the same for both.
  EXPECT_FALSE(host_.bridge()->ShouldOpenObjectInMole(document_id));
  EXPECT_FALSE(host_.bridge()->ShouldOpenObjectInMole(ServerId(proto::id::FOLDER, "fold01")));
  EXPECT_FALSE(host_.bridge()->ShouldOpenObjectInMole(std::nullopt));
  // No resources have been stored for this element, so the path is empty; the host has to treat
  // that as having no file.
  EXPECT_EQ(host_.bridge()->GetElementResourceFilePath(std::string("cfg"), std::string("1"), std::string("a.js")), "");

  // What the host shows of its replica: the objects pushed, by id.
  Thread stored;
  ASSERT_TRUE(host_.bridge()->LoadObject(chat_id, &stored));
  EXPECT_EQ(stored.thread_class(), proto::threads::ThreadEnum::GROUP_CHAT);
  EXPECT_FALSE(host_.bridge()->LoadObject(ServerId(proto::id::THREAD, "gone01"), &stored));
  // An absent id is answered like an unknown one: false, and not an error.
  EXPECT_FALSE(host_.bridge()->LoadObject(std::nullopt, &stored));
  EXPECT_EQ(host_.bridge()->CountObjects(), 5);  // the user, two companies, two threads

  const std::string linked = host_.bridge()->GetLinkedAccountInitializationData(false);
  PageMessage message;
  std::string error;
  // The text is a whole message for the page, the same kind as the one pushed when a count
  // changes.
  ASSERT_TRUE(testing::ReadCallText(linked, &message, &error)) << error;
  EXPECT_EQ(message.push.op(), ToJs::UPDATE_LINKED_ACCOUNT_DATA);
  EXPECT_EQ(message.push.update_linked_account_data().changes().data().linked_account_data(0).user_id(), kUserId);
}

// The company's name and id come from the server as bytes no one checked;
// the host gets them as valid UTF-8.
TEST_F(ApplicationBridgeTest, CompanyTextsReachTheHostAsValidUtf8) {
  host_.Start();
  // The three bytes of U+FFFD, the character that stands in for bytes that are not valid UTF-8.
  const std::string R = "\xEF\xBF\xBD";
  Payload payload = SelfPayload();
  // C0 cannot begin a character and AF alone cannot be one, so these two bytes give two
  // replacements.
  payload.mutable_users(0)->mutable_company_data()->set_name("Acme \xC0\xAF");
  // ED A0 80 would be half of a surrogate pair, which UTF-8 forbids, and each of its three bytes
  // is replaced. F0 9F 98 is a proper beginning of a four-byte character cut short, and the three
  // together give one replacement.
  payload.mutable_users(0)->mutable_company_data()->set_id("\xED\xA0\x80 \xF0\x9F\x98");
  ASSERT_TRUE(Push(payload));
  EXPECT_EQ(host_.bridge()->GetCompanyName(), std::optional<std::string>("Acme " + R + R));
  // Three replacements, the space, then one. The space is kept, so a bad sequence does not swallow
  // the valid text after it.
  EXPECT_EQ(host_.bridge()->GetCompanyId(), std::optional<std::string>(R + R + R + " " + R));
}

TEST_F(ApplicationBridgeTest, ElementFrameParametersAreCheckedBeforeTheHandler) {
  host_.Start();
  // Complete and valid as it stands, so each case fails because of the one key it changes.
  const std::map<std::string, HostText> full = ViewFrameParams("cfg");
  struct Case {
    const char* name;
    const char* key;
    HostText value;
    // A key can be missing from the dictionary or be there without a value. For a required key
    // both are refused, with the same words in the log.
    bool erase;
    // Null for the frame types: they are refused too, but the test looks for no particular line.
    const char* logged;
  } cases[] = {{"a missing required key", "elements_css_url", std::nullopt, true, "elements_css_url is missing"},
               {"an absent required value", "base_href", std::nullopt, false, "base_href is missing"},
               {"an unknown frame type", "frame_type", std::string("side-frame"), false, nullptr},
               {"no frame type", "frame_type", std::nullopt, false, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so one change does not carry over to the next.
    std::map<std::string, HostText> params = full;
    if (c.erase) {
      params.erase(c.key);
    } else {
      params[c.key] = c.value;
    }
    EXPECT_EQ(host_.bridge()->GetElementFrame(params), std::nullopt);
    if (c.logged) EXPECT_TRUE(log_.Contains(c.logged));
  }
}

// The host's dictionary reaches the handler as the request the host's keys
// name: the frame the bridge answers is the one the handler builds for that
// request, written out here key by key.
TEST_F(ApplicationBridgeTest, ElementFrameParametersBecomeTheHandlersRequest) {
  host_.Start();
  const std::string element = ServerId(proto::id::ELEMENT_CONFIG, "elem01");
  Payload config;
  ServerCopy(config.add_element_configs(), element, element);
  ElementResourceManifest manifest;
  // The number becomes part of the address of the element's files, where the check for "/7/" looks
  // for it.
  manifest.set_resources_sequence(7);
  manifest.add_js_files()->set_name("dist/main.js");
  manifest.add_css_files()->set_name("dist/style.css");
  Parcel parcel;
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  parcel.set_key(element);
  parcel.set_version("1");
  parcel.set_data(manifest.SerializeAsString());
  *config.add_parcels() = parcel;
  ASSERT_TRUE(Push(config));
  Changes fetched(Changes::NETWORK);
  // The parcel is also saved directly, so the frames below find the manifest whatever the push did
  // with it.
  ASSERT_TRUE(database()->SaveParcel(parcel, &fetched));

  using Request = proto::handlers::GetElementFrame_Request;
  struct Case {
    const char* name;
    // Laid over the view frame's dictionary key by key, so a case lists nothing but what it
    // changes.
    std::map<std::string, HostText> changed;  // over the view frame's keys
    Request expected;
  };
  // The empty language and the two absent values leave no trace here: an empty text must not
  // become a list with one empty entry.
  Request view;
  view.set_element_config_id(element);
  view.set_elements_js_url("https://app.example/e.js");
  view.set_elements_ancillary_js_url("https://app.example/a.js");
  view.set_elements_css_url("https://app.example/e.css");
  view.set_cdn_base_url("https://cdn.example");
  view.set_base_href("https://app.example");
  view.add_img_src("https://img.example");
  view.set_frame_type(Request::VIEW_FRAME);
  Request split = view;
  split.clear_img_src();
  split.add_img_src("https://a.example");
  split.add_img_src("");
  split.add_img_src("https://b.example");
  split.add_extra_domains("https://x.example");
  split.add_extra_domains("https://y.example");
  // Changes three keys at once: the frame type, the developer's server and the language, which
  // arrives as a list of one.
  Request controller = view;
  controller.set_frame_type(Request::CONTROLLER_FRAME);
  controller.set_dev_base_href("https://dev.example");
  controller.add_language_codes("fr");
  const Case cases[] = {
      {"the view frame, an empty language and no extra domains", {}, view},
      {"lists split at every comma, empty pieces kept",
       {{"img_src", std::string("https://a.example,,https://b.example")},
        {"extra_domains", std::string("https://x.example,https://y.example")}},
       split},
      {"the controller frame with a language and a developer's server",
       {{"frame_type", std::string("controller-frame")},
        {"dev_base_href", std::string("https://dev.example")},
        {"language", std::string("fr")}},
       controller},
  };
  // Collects page and policy together. Without it the loop could pass even if the handler gave the
  // same result for every request.
  std::set<std::string> pages;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, HostText> params = ViewFrameParams(element);
    for (const auto& [key, value] : c.changed) params[key] = value;
    const auto frame = host_.bridge()->GetElementFrame(params);
    ASSERT_TRUE(frame.has_value());
    proto::handlers::GetElementFrame_Response built;
    Changes changes(Changes::LOCAL);
    // The handler is called directly with the request written out above. An equal result shows
    // that the bridge translated the dictionary into that same request.
    ASSERT_TRUE(
        ApplicationBridgePeer::application(host_.bridge())->handlers()->GetElementFrame(c.expected, &built, &changes));
    EXPECT_EQ(frame->first, built.html());
    EXPECT_EQ(frame->second, built.csp());
    // A view frame takes the element's stored resources.
    if (c.expected.frame_type() == Request::VIEW_FRAME) {
      // The controller frame is left out of this check. In a view frame the element's id and the
      // manifest's sequence number have to appear in the address.
      EXPECT_NE(frame->first.find("/-/element/resource/" + element + "/7/"), std::string::npos) << frame->first;
    }
    pages.insert(frame->first + frame->second);
  }
  // Each case asked for a different frame or policy.
  EXPECT_EQ(pages.size(), std::size(cases));

  // A resource name the server sent with an overlong form reaches the host
  // as valid UTF-8.
  const std::string odd = ServerId(proto::id::ELEMENT_CONFIG, "elem02");
  // A second element is used, so the manifest already stored for the first one stays as it was.
  Payload second;
  ServerCopy(second.add_element_configs(), odd, odd);
  // The manifest and parcel from above are changed in place; type and version stay the same, while
  // key and data are new.
  manifest.mutable_js_files(0)->set_name("dist/m\xC0\xAFin.js");
  parcel.set_key(odd);
  parcel.set_data(manifest.SerializeAsString());
  *second.add_parcels() = parcel;
  ASSERT_TRUE(Push(second));
  ASSERT_TRUE(database()->SaveParcel(parcel, &fetched));
  const auto frame = host_.bridge()->GetElementFrame(ViewFrameParams(odd));
  ASSERT_TRUE(frame.has_value());
  view.set_element_config_id(odd);
  proto::handlers::GetElementFrame_Response built;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(ApplicationBridgePeer::application(host_.bridge())->handlers()->GetElementFrame(view, &built, &changes));
  // The handler's own page must still hold the raw bytes. Otherwise the checks below would pass
  // without the bridge having replaced anything.
  ASSERT_NE(built.html().find("dist/m\xC0\xAFin.js"), std::string::npos);
  EXPECT_EQ(frame->first.find("\xC0"), std::string::npos);
  // C0 and AF are replaced one by one, so two replacement characters stand between "m" and
  // "in.js".
  EXPECT_NE(frame->first.find("dist/m\xEF\xBF\xBD\xEF\xBF\xBDin.js"), std::string::npos);
  EXPECT_EQ(frame->first, FromUtf8(built.html()));
}

TEST_F(ApplicationBridgeTest, WipeAndDiagnosticsNeedNoAccount) {
  host_.Start();
  ASSERT_TRUE(Push(SelfPayload()));
  // The account is closed before its files are deleted, since an open database still uses them.
  host_.bridge()->Destroy();
  EXPECT_FALSE(ApplicationBridge::WipeDatabase(std::nullopt, host_.data()));
  // The id becomes part of a folder name inside the data directory; one that contains a path could
  // point outside it.
  EXPECT_FALSE(ApplicationBridge::WipeDatabase(std::string("../escape"), host_.data()));
  EXPECT_TRUE(ApplicationBridge::WipeDatabase(std::string(kUserId), host_.data()));
  host_.Start();
  // The user pushed before is gone, so the wipe really emptied the folder that the account opens.
  EXPECT_TRUE(host_.bridge()->DatabaseIsEmpty());

  // The function gives back the path of a file it has written. The file stays on disk, so the test
  // deletes it at the end.
  const std::string report = ApplicationBridge::GenerateDiagnostic();
  ASSERT_FALSE(report.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(report));
  EXPECT_GT(std::filesystem::file_size(report), 0u);
  std::filesystem::remove(report);
}

TEST_F(ApplicationBridgeTest, TheHostsLogLinesTakeTheEnginesRoad) {
  ApplicationBridge::Log(2, std::string("host.cs"), 12, std::string("Main"), std::string("from the host"));
  // The function name may be absent. A level that does not exist is recorded as an error, so the
  // line is not dropped or hidden among minor ones.
  ApplicationBridge::Log(99, std::string("host.cs"), 13, std::nullopt, std::string("made-up level"));
  const std::vector<LogMessage> records = log_.records();
  // Earlier lines may be in the capture already, so the two wanted ones are counted from the end.
  ASSERT_GE(records.size(), 2u);
  const LogMessage& first = records[records.size() - 2];
  EXPECT_EQ(first.level(), LogMessage::WARN);
  EXPECT_EQ(first.file(), "host.cs");
  EXPECT_EQ(first.line(), 12);
  EXPECT_EQ(first.function(), "Main");
  EXPECT_EQ(first.message(), "from the host");
  // The line gets the time of the test's clock, which shows that the host's lines are stamped in
  // the same way as the engine's.
  EXPECT_EQ(first.time(), AccountHost::kStart);
  EXPECT_EQ(records.back().level(), LogMessage::ERROR);
  EXPECT_TRUE(ApplicationBridge::IsMainThread());
  // Starts as true, so the false expected below must have been written by the other thread.
  bool on_other = true;
  AccountHost::OffMain([&] { on_other = ApplicationBridge::IsMainThread(); });
  EXPECT_FALSE(on_other);
}

}  // namespace
}  // namespace syncer
