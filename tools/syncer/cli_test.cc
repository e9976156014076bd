#include "tools/syncer/cli.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/fault_env.h"
#include "testing/lock_holder_process.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/reference_server/reference_server.h"
#include "testing/store_damage.h"
#include "testing/test_database.h"
#include "testing/test_server.h"
#include "tools/syncer/account.h"
#include "tools/syncer/data_folder.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::LockHolderProcess;
using testing::RecordedRequest;
using testing::TestServer;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran RunSyncer(const std::vector<std::string>& args, bool terminal = false,
              std::function<void(const std::string&)> serving = nullptr, leveldb::Env* store_env = nullptr) {
  std::ostringstream out;
  std::ostringstream err;
  Io io;
  io.out = &out;
  io.err = &err;
  io.terminal = terminal;
  io.serving = std::move(serving);
  io.store_env = store_env;
  Ran ran;
  ran.code = Run(args, io);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The permission bits of `path`.
unsigned Mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every folder and file under `folder` (itself included) that its owner's
// group or other users may read, enter or write; and how many were looked at.
std::vector<std::string> OpenToOthers(const std::string& folder, size_t* seen) {
  std::vector<std::string> open;
  *seen = 0;
  auto look = [&](const fs::path& path) {
    ++*seen;
    if ((Mode(path.string()) & 077) != 0) open.push_back(path.string());
  };
  look(folder);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder, ec)) look(entry.path());
  return open;
}

// The objects a replica holds, by id.
std::set<std::string> ReplicaIds(const std::string& folder, const std::string& user_id) {
  Database database;
  std::set<std::string> ids;
  if (!database.Open(user_id, folder, Account::DatabaseServerUrl(), false, false, false, nullptr, nullptr)) return ids;
  database.storage()->ForEachObject(
      [&](const Type&, const leveldb::Slice& id, const google::protobuf::Message&) { ids.insert(id.ToString()); }, "");
  return ids;
}

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::NewTestPath();
    fs::create_directories(root_);
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A server on an ephemeral port holding a small workspace of the demo
  // account, with `token` (in the token file) for its devices.
  void StartServer(int64_t bulk_threshold_bytes = -1) {
    testing::ReferenceServer::Options options;
    options.bulk_threshold_bytes = bulk_threshold_bytes;
    options.bulk_payload_bytes = 4096;
    options.page_size = 40;
    server_ = std::make_unique<testing::ReferenceServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    WorkspaceShape shape;
    shape.threads = 6;
    workspace_ = DemoWorkspace(shape);
    ASSERT_TRUE(server_->AddAccount(DemoUserId(), &error)) << error;
    ASSERT_TRUE(server_->AddToken(DemoUserId(), "token-one", &error)) << error;
    ASSERT_TRUE(server_->AddToken(DemoUserId(), "token-two", &error)) << error;
    ASSERT_TRUE(server_->Seed(DemoUserId(), workspace_, &error)) << error;
    WriteText(Path("token-one"), "token-one\n");
    WriteText(Path("token-two"), "token-two");
  }
  std::string Path(const std::string& name) const { return (fs::path(root_) / name).string(); }

  Ran Sync(const std::string& folder, const std::string& token_file, bool terminal = false,
           leveldb::Env* store_env = nullptr) {
    return RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path(token_file), "--data", Path(folder),
                      "--user", DemoUserId(), "--timeout", "120"},
                     terminal, nullptr, store_env);
  }

  std::set<std::string> ServerIds() {
    Payload held;
    EXPECT_TRUE(server_->ReadObjects(DemoUserId(), &held));
    std::set<std::string> ids;
    ForEachPayloadObject(held, [&](const std::string& id, const Type&, const google::protobuf::Message&) {
      ids.insert(id);
      return true;
    });
    for (const Payload_DocumentCellSections& sheet : held.document_cell_sections()) {
      for (const Section& cell : sheet.cell_sections()) ids.insert(cell.id());
    }
    return ids;
  }

  std::string root_;
  std::unique_ptr<testing::ReferenceServer> server_;
  Payload workspace_;
};

TEST(SyncerUrlTest, AcceptsServerUrlsAndSaysWhatIsWrongWithOthers) {
  struct Case {
    const char* url;
    bool valid;
    const char* reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, ""},
      {"https://sync.example.org/base/", true, ""},
      {"http://[::1]:9000", true, ""},
      {"http://localhost", true, ""},
      {"ftp://host", false, "http:// or https://"},
      {"127.0.0.1:80", false, "http:// or https://"},
      {"http://", false, "no host"},
      {"http://:80", false, "no host"},
      {"http://host:", false, "port is empty"},
      {"http://host:0", false, "from 1 to 65535"},
      {"http://host:65536", false, "from 1 to 65535"},
      {"http://host:80x", false, "from 1 to 65535"},
      {"http://ho st", false, "space"},
      {"http://host/a\"b", false, "quote"},
      {"http://user:pw@host", false, "credentials"},
      {"http://host_name", false, "not a host name"},
      {"http://..", false, "not a host name"},
      {"http://[::1", false, "not closed"},
      {"http://host?x=1", false, "no query"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(ValidServerUrl(c.url, &reason), c.valid) << c.url;
    if (!c.valid) EXPECT_NE(reason.find(c.reason), std::string::npos) << c.url << ": " << reason;
  }
}

TEST_F(SyncerTest, BadInputGetsItsOwnExitCodeAndMessage) {
  // A folder with a synced account, for the cases of `call`.
  const std::string replica = Path("replica");
  fs::create_directories(replica);
  WriteText(Path("replica/account"), DemoUserId() + "\n");
  fs::create_directories(Path("empty"));
  WriteText(Path("token"), "a-token\n");
  WriteText(Path("blank-token"), " \n");
  WriteText(Path("plain-file"), "x");
  const std::string url = "http://127.0.0.1:9";

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {{}, kUsage, "no command"},
      {{"frobnicate"}, kUsage, "unknown command frobnicate"},
      {{"sync", "--server", url, "--data", Path("d")}, kUsage, "sync needs --token-file"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", Path("d"), "--colour"},
       kUsage,
       "unknown option --colour"},
      {{"sync", "--server"}, kUsage, "--server needs a value"},
      {{"sync", "--server", "ftp://x", "--token-file", Path("token"), "--data", Path("d")}, kBadUrl, "bad server URL"},
      {{"sync", "--server", "http://x:99999", "--token-file", Path("token"), "--data", Path("d")},
       kBadUrl,
       "1 to 65535"},
      {{"sync", "--server", url, "--token-file", Path("missing"), "--data", Path("d")},
       kUnreadableTokenFile,
       "unreadable token file"},
      {{"sync", "--server", url, "--token-file", Path("empty"), "--data", Path("d")},
       kUnreadableTokenFile,
       "is a folder"},
      {{"sync", "--server", url, "--token-file", Path("blank-token"), "--data", Path("d")},
       kUnreadableTokenFile,
       "one token"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", Path("plain-file/sub"), "--user",
        DemoUserId()},
       kBadDataFolder,
       "cannot create the data folder"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", Path("d")}, kUsage, "needs --user"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", Path("d"), "--user", DemoUserId(), "--quiet"},
       kUsage,
       "--quiet goes with --follow"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", Path("d"), "--user", "short"},
       kUsage,
       "11 letters or digits"},
      {{"sync", "--server", url, "--token-file", Path("token"), "--data", replica, "--user", "othAEAother"},
       kBadDataFolder,
       "holds the replica of"},
      {{"call", "--data", Path("nowhere"), "GET_USER"}, kBadDataFolder, "no data folder"},
      {{"call", "--data", Path("empty"), "SEND_MESSAGE"}, kNoAccount, "holds no synced account"},
      {{"call", "--data", replica, "NO_SUCH_HANDLER"}, kUnknownHandler, "unknown handler NO_SUCH_HANDLER"},
      {{"call", "--data", replica, "SEND_MESSAGE", "{\"message\": "}, kBadJson, "not JSON of SEND_MESSAGE"},
      {{"call", "--data", replica, "SEND_MESSAGE", "{\"no_such_field\": 1}"}, kBadJson, "not JSON of SEND_MESSAGE"},
      {{"call", "--data", replica}, kUsage, "needs a HANDLER"},
      {{"serve", "--data", Path("s"), "--port", "70000"}, kUsage, "--port takes a number"},
      {{"serve", "--data", Path("plain-file/sub")}, kBadDataFolder, "cannot create the data folder"},
      {{"demo", "extra"}, kUsage, "unexpected argument extra"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    const Ran ran = RunSyncer(c.args);
    EXPECT_EQ(ran.code, c.code) << line << "\n" << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << line << "\n" << ran.err;
    EXPECT_EQ(ran.out, "") << line;
  }
  // Nothing was made where the input was refused.
  EXPECT_FALSE(fs::exists(Path("d")));
}

TEST_F(SyncerTest, SyncCallAndSyncAgainCarryAnEditToAnotherDevice) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Ran ran = Sync("a", "token-one");
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.out.find("synced " + DemoUserId()), std::string::npos) << ran.out;
  // Not a terminal: no progress line.
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ReplicaIds(Path("a"), DemoUserId()), ServerIds());

  // The edit, on the local replica only.
  const std::string text = "Call the venue before Friday";
  ran = RunSyncer({"call", "--data", Path("a"), "send_message",
                   "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"" + text + "\"}}"});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.out.find("\"message_id\""), std::string::npos) << ran.out;
  auto server_texts = [&] {
    Payload held;
    EXPECT_TRUE(server_->ReadObjects(DemoUserId(), &held));
    std::set<std::string> texts;
    for (const Message& message : held.messages()) texts.insert(message.text());
    return texts;
  };
  EXPECT_EQ(server_texts().count(text), 0u);

  // The next sync uploads it (the user id is remembered), and a second
  // device receives it with its first sync; this one draws its progress.
  ran = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data", Path("a")});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.out.find(", 1 upload,"), std::string::npos) << ran.out;
  EXPECT_EQ(server_texts().count(text), 1u);
  ran = Sync("b", "token-two", /*terminal=*/true);
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.err.find("\rsyncing: "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find(" objects applied, bulk payloads "), std::string::npos) << ran.err;
  const std::set<std::string> held = ServerIds();
  EXPECT_EQ(ReplicaIds(Path("b"), DemoUserId()), held);
  EXPECT_EQ(ReplicaIds(Path("a"), DemoUserId()), held);
}

TEST_F(SyncerTest, FirstSyncThroughBulkPayloadsHoldsEveryObject) {
  ASSERT_NO_FATAL_FAILURE(StartServer(/*bulk_threshold_bytes=*/1));
  const Ran ran = Sync("a", "token-one");
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_GT(server_->request_count("bulk"), 1);
  EXPECT_NE(ran.out.find(std::to_string(server_->request_count("bulk")) + " bulk payloads,"), std::string::npos)
      << ran.out;
  EXPECT_EQ(ReplicaIds(Path("a"), DemoUserId()), ServerIds());
}

// A replica may hold strings that are no UTF-8 (the page's binary calls store
// what they are sent); the answer is still printed, as UTF-8, and the user is
// told that it was changed.
TEST_F(SyncerTest, CallPrintsAnAnswerWhoseStringsAreNoUtf8AndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Ran synced = Sync("a", "token-one");
  ASSERT_EQ(synced.code, kOk) << synced.err;
  const std::string document = "abcABdocsn1";
  {
    Database database;
    ASSERT_TRUE(
        database.Open(DemoUserId(), Path("a"), Account::DatabaseServerUrl(), false, false, false, nullptr, nullptr));
    LocalDocumentSnapshot snapshot;
    snapshot.set_dom("caf\xC3\xA9 \xFF menu");
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(database.storage()->SaveLocalDocumentSnapshot(document, snapshot, "5", &changes));
  }
  const Ran ran = RunSyncer(
      {"call", "--data", Path("a"), "get_local_document_snapshots", "{\"document_id\": \"" + document + "\"}"});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.out.find("\"dom\":\"caf\xC3\xA9 \xEF\xBF\xBD menu\""), std::string::npos) << ran.out;
  EXPECT_NE(ran.err.find("syncer: 1 string of the answer held bytes that are not UTF-8, shown as U+FFFD\n"),
            std::string::npos)
      << ran.err;
}

TEST_F(SyncerTest, RefusedTokenSignsOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_TRUE(server_->RevokeToken("token-one"));
  const Ran ran = Sync("a", "token-one");
  EXPECT_EQ(ran.code, kSignedOut) << ran.err;
  EXPECT_NE(ran.err.find("refused the token"), std::string::npos) << ran.err;
}

TEST_F(SyncerTest, ServeSeedsAnAccountThatSyncs) {
  Ran synced;
  std::string served_url;
  const Ran ran = RunSyncer({"serve", "--data", Path("server")}, false, [&](const std::string& url) {
    served_url = url;
    synced = RunSyncer(
        {"sync", "--server", url, "--token-file", Path("server/token"), "--data", Path("a"), "--user", DemoUserId()});
  });
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.out.find("serving " + served_url), std::string::npos) << ran.out;
  ASSERT_EQ(synced.code, kOk) << synced.err;
  // Every seeded object, every cell included, and nothing else.
  EXPECT_EQ(static_cast<int64_t>(ReplicaIds(Path("a"), DemoUserId()).size()),
            CountWorkspaceObjects(DemoWorkspace(WorkspaceShape())));

  // A second start keeps the account and its tokens: the second device's
  // token signs in too.
  Ran second;
  const Ran again = RunSyncer({"serve", "--data", Path("server")}, false, [&](const std::string& url) {
    synced = RunSyncer({"sync", "--server", url, "--token-file", Path("server/token"), "--data", Path("a")});
    second = RunSyncer(
        {"sync", "--server", url, "--token-file", Path("server/token-2"), "--data", Path("b"), "--user", DemoUserId()});
  });
  ASSERT_EQ(again.code, kOk) << again.err;
  EXPECT_EQ(again.out.find("seeded"), std::string::npos) << again.out;
  EXPECT_EQ(synced.code, kOk) << synced.err;
  EXPECT_EQ(second.code, kOk) << second.err;
  std::string first_token;
  std::string second_token;
  std::string error;
  ASSERT_TRUE(ReadFile(Path("server/token"), &first_token, &error)) << error;
  ASSERT_TRUE(ReadFile(Path("server/token-2"), &second_token, &error)) << error;
  EXPECT_NE(first_token, second_token);
  EXPECT_EQ(Mode(Path("server/token-2")), 0600u);
}

// A user's replica is that user's alone: the folders the program makes are
// its owner's only, and so is every file in them, the store's included
// (LevelDB makes its files with the default modes, and makes more as it
// runs); a data folder that others may read is said on standard error; and
// the process's file mode mask is as it was once the program returns.
TEST_F(SyncerTest, TheReplicaAndTheDemosFoldersAreTheirOwnersAlone) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const mode_t mask = umask(022);  // as a login shell sets it
  Ran ran = Sync("new/replica", "token-one");
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(umask(022), 022u);
  EXPECT_EQ(Mode(Path("new")), 0700u);
  EXPECT_EQ(Mode(Path("new/replica")), 0700u);
  size_t seen = 0;
  EXPECT_EQ(OpenToOthers(Path("new/replica"), &seen), std::vector<std::string>{});
  // The account, the log and the store's folder with its files.
  EXPECT_GT(seen, 6u);
  ran = RunSyncer({"call", "--data", Path("new/replica"), "send_message",
                   "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"private\"}}"});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(OpenToOthers(Path("new/replica"), &seen), std::vector<std::string>{});

  // A folder someone made readable by everyone: still used, and said.
  fs::create_directories(Path("shared"));
  ASSERT_EQ(chmod(Path("shared").c_str(), 0755), 0);
  const std::string said = "other users can read the data folder " + Path("shared") + " (mode 0755)";
  ran = Sync("shared", "token-two");
  ASSERT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.err.find(said), std::string::npos) << ran.err;
  ran = RunSyncer({"call", "--data", Path("shared"), "NO_SUCH_HANDLER"});
  EXPECT_EQ(ran.code, kUnknownHandler) << ran.err;
  EXPECT_NE(ran.err.find(said), std::string::npos) << ran.err;

  // The demo's folders under the temporary folder.
  ran = RunSyncer({"demo", "--keep"});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  const std::string kept = ", folders kept in ";
  const size_t at = ran.out.find(kept);
  ASSERT_NE(at, std::string::npos) << ran.out;
  std::string demo = ran.out.substr(at + kept.size());
  demo.resize(demo.find('\n'));
  EXPECT_EQ(Mode(demo), 0700u) << demo;
  EXPECT_EQ(OpenToOthers(demo, &seen), std::vector<std::string>{});
  EXPECT_GT(seen, 12u);
  std::error_code ignored;
  fs::remove_all(demo, ignored);
  umask(mask);
}

// A replica that does not open, because its disk is full or another process
// holds it, is said as such in the store's own words, with the local store's
// code; the server is not blamed, and once the cause is gone the same folder
// opens and syncs.
TEST_F(SyncerTest, AReplicaThatDoesNotOpenIsSaidInTheStoresWords) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  testing::FaultEnv env;
  ASSERT_EQ(Sync("a", "token-one", false, &env).code, kOk);
  const std::vector<std::string> call = {
      "call", "--data", Path("a"), "send_message",
      "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"after the disk\"}}"};
  auto expect_local = [&](const std::string& what, const Ran& ran, const std::string& words) {
    EXPECT_EQ(ran.code, kLocalStore) << what << "\n" << ran.err;
    EXPECT_NE(ran.err.find("syncer: the local replica in " + Path("a") + " "), std::string::npos) << what << ran.err;
    EXPECT_NE(ran.err.find(words), std::string::npos) << what << "\n" << ran.err;
    EXPECT_EQ(ran.err.find("cannot reach"), std::string::npos) << what << "\n" << ran.err;
  };

  env.set_disk_full(true);
  expect_local("call on a full disk", RunSyncer(call, false, nullptr, &env), "No space left on device");
  expect_local("sync on a full disk", Sync("a", "token-one", false, &env), "No space left on device");
  env.set_disk_full(false);
  // A disk that will not read the tables (the open checks the table it
  // writes of the log, the start-up load reads them all): the store's
  // failure, in its words, and no damage.
  env.set_fail_table_reads(true);
  const Ran unread = RunSyncer(call, false, nullptr, &env);
  expect_local("call on a disk that does not read", unread, "IO error: injected table read failure");
  EXPECT_EQ(unread.err.find("damaged"), std::string::npos) << unread.err;
  expect_local("sync on a disk that does not read", Sync("a", "token-one", false, &env),
               "IO error: injected table read failure");
  env.set_fail_table_reads(false);
  {
    LockHolderProcess holder(SYNCER_LOCK_HOLDER, DemoUserId(), Path("a"), Account::DatabaseServerUrl());
    ASSERT_TRUE(holder.AwaitLocked());
    expect_local("call beside another process", RunSyncer(call), "is in use by another process");
    expect_local("sync beside another process", Sync("a", "token-one"), "is in use by another process");
    EXPECT_TRUE(holder.Stop());
  }
  const Ran called = RunSyncer(call, false, nullptr, &env);
  EXPECT_EQ(called.code, kOk) << called.err;
  const Ran synced = Sync("a", "token-one", false, &env);
  EXPECT_EQ(synced.code, kOk) << synced.err;
  EXPECT_NE(synced.out.find(", 1 upload,"), std::string::npos) << synced.out;
}

// The id after `"key":"` in a call's JSON answer.
std::string AnswerId(const std::string& answer, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const size_t at = answer.find(start);
  if (at == std::string::npos) return "";
  const size_t from = at + start.size();
  return answer.substr(from, answer.find('"', from) - from);
}

// A replica synced, then three edits made with `syncer call` (each call a
// start of its own, so that the edits sit in tables and in the log as a
// user's calls leave them): a message, a folder renamed, a new folder. One
// file of the replica is damaged, then a call and a sync go to it, and a
// second device syncs. Each row ends with every edit on the server, or with
// an exit that is not 0 whose words name what was lost; never silence, never
// a crash.
TEST_F(SyncerTest, EveryKindOfDamageEndsWithEachEditOnTheServerOrNamedLost) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::string renamed = workspace_.folders(0).id();
  const std::string account_bytes = std::string("GARBAGE-BYTES\x93\x01\xff", 16);
  struct Case {
    std::string name;
    // A kind of damage to the store, aimed at what `aim` names of the edits
    // (the marker of the new folder, the renamed folder's object...), or
    // none: then `account` is written into the account file instead.
    std::optional<testing::StoreDamage> damage;
    std::function<std::string(const std::string& message, const std::string& folder)> aim;
    std::string account;
  };
  using testing::StoreDamage;
  const auto none = [](const std::string&, const std::string&) { return std::string(); };
  const auto new_folder_marker = [](const std::string&, const std::string& folder) { return DirtyKey(folder); };
  const auto renamed_object = [&](const std::string&, const std::string&) { return ObjectKey(renamed); };
  const auto renamed_marker = [&](const std::string&, const std::string&) { return DirtyKey(renamed); };
  const auto server_thread = [](const std::string&, const std::string&) { return ObjectKey(DemoThreadId()); };
  // A folder no edit touched: only the first sync's table holds it, and only
  // the start-up load reads its block.
  const auto server_folder = [&](const std::string&, const std::string&) {
    return ObjectKey(workspace_.folders(workspace_.folders_size() - 1).id());
  };
  const std::vector<Case> cases = {
      {"CURRENT removed", StoreDamage::kCurrentRemoved, none, ""},
      {"CURRENT garbage", StoreDamage::kCurrentGarbage, none, ""},
      {"the manifest removed", StoreDamage::kManifestRemoved, none, ""},
      {"the manifest truncated", StoreDamage::kManifestTruncated, none, ""},
      {"the log cut mid-record", StoreDamage::kLogCut, new_folder_marker, ""},
      {"4 bytes of the log flipped", StoreDamage::kLogFlipped, new_folder_marker, ""},
      {"the log removed", StoreDamage::kLogRemoved, none, ""},
      {"a table removed", StoreDamage::kTableRemoved, renamed_object, ""},
      {"a table truncated", StoreDamage::kTableTruncated, renamed_object, ""},
      {"4 bytes of a table flipped", StoreDamage::kTableFlipped, server_thread, ""},
      {"4 bytes flipped in the block of the dirty markers", StoreDamage::kTableFlipped, renamed_marker, ""},
      {"4 bytes flipped in a block of the server's data only", StoreDamage::kTableFlipped, server_folder, ""},
      {"the account file garbage", std::nullopt, none, account_bytes},
      {"the account file naming another user", std::nullopt, none, "othAEAother\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string a = "a" + std::to_string(i);
    const std::string replica = Path(a) + "/" + DemoUserId() + ".2.0";
    Ran ran = Sync(a, "token-one");
    ASSERT_EQ(ran.code, kOk) << ran.err;

    const std::string text = "Edit " + std::to_string(i) + " before the damage";
    const std::string title = "Renamed " + std::to_string(i);
    const std::string made_title = "Made " + std::to_string(i);
    ran = RunSyncer({"call", "--data", Path(a), "SEND_MESSAGE",
                     "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"" + text + "\"}}"});
    ASSERT_EQ(ran.code, kOk) << ran.err;
    const std::string message = AnswerId(ran.out, "message_id");
    ran = RunSyncer({"call", "--data", Path(a), "UPDATE_FOLDER",
                     "{\"folder_id\": \"" + renamed + "\", \"title\": \"" + title + "\"}"});
    ASSERT_EQ(ran.code, kOk) << ran.err;
    ran = RunSyncer({"call", "--data", Path(a), "CREATE_CHILD_FOLDER",
                     "{\"parent_id\": \"" + workspace_.folders(1).id() + "\", \"title\": \"" + made_title + "\"}"});
    ASSERT_EQ(ran.code, kOk) << ran.err;
    const std::string folder = AnswerId(ran.out, "folder_id");
    ASSERT_FALSE(message.empty());
    ASSERT_FALSE(folder.empty());

    if (c.damage) {
      std::string error;
      ASSERT_TRUE(testing::DamageStore(replica, *c.damage, c.aim(message, folder), &error)) << error;
    } else {
      WriteText(Path(a) + "/account", c.account);
    }
    std::vector<Ran> runs;
    runs.push_back(RunSyncer({"call", "--data", Path(a), "DATABASE_IS_DIRTY"}));
    runs.push_back(RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data",
                              Path(a), "--timeout", "60"}));
    const Ran second = Sync("b" + std::to_string(i), "token-two");
    EXPECT_EQ(second.code, kOk) << second.err;

    std::string said;
    bool failed = false;
    for (const Ran& run : runs) {
      said += run.err;
      failed = failed || run.code != kOk;
    }
    if (!c.damage) {
      // An account file that names no account, or another one, is refused
      // in words, never echoed, and no replica is made beside the other's.
      EXPECT_TRUE(failed);
      EXPECT_EQ(said.find("GARBAGE-BYTES"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(Path(a) + "/othAEAother.2.0"));
      if (c.account == account_bytes) {
        EXPECT_NE(said.find("does not name an account"), std::string::npos) << said;
      } else {
        EXPECT_NE(
            said.find("holds the replica of " + DemoUserId() + " (in " + DemoUserId() + ".2.0), not of othAEAother"),
            std::string::npos)
            << said;
      }
      // Put right, the edits go up with the next sync.
      WriteText(Path(a) + "/account", DemoUserId() + "\n");
      ran = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data", Path(a)});
      EXPECT_EQ(ran.code, kOk) << ran.err;
      failed = false;
      said.clear();
    }
    Payload held;
    ASSERT_TRUE(server_->ReadObjects(DemoUserId(), &held));
    bool message_up = false;
    bool renamed_up = false;
    bool made_up = false;
    for (const Message& m : held.messages()) message_up = message_up || m.text() == text;
    for (const syncer::Folder& f : held.folders()) {
      renamed_up = renamed_up || (f.id() == renamed && f.title() == title);
      made_up = made_up || f.title() == made_title;
    }
    const bool unnamed = said.find("any edit whose marker was in ") != std::string::npos ||
                         said.find("lost: the writes in ") != std::string::npos;
    const auto up_or_named = [&](bool up, const std::string& id) {
      return up || (failed && (unnamed || said.find(id) != std::string::npos));
    };
    EXPECT_TRUE(up_or_named(message_up, message)) << said;
    EXPECT_TRUE(up_or_named(renamed_up, renamed)) << said;
    EXPECT_TRUE(up_or_named(made_up, folder)) << said;
    // The damage is said, whatever became of the edits.
    if (c.damage) {
      EXPECT_NE(said.find("syncer: the local replica in " + Path(a) + " "), std::string::npos) << said;
    }
  }
}

// Damage a sync meets after its start (a block of messages, which neither
// the open nor the start-up load reads, reached when the server updates one
// of them) ends the sync on the store, never as done; the next sync reads the
// whole store, rebuilds it, and ends synced with the edit made before.
TEST_F(SyncerTest, DamageASyncMeetsEndsItOnTheStoreAndTheNextSyncRebuilds) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // Enough messages that some table blocks hold nothing else.
  Payload messages;
  for (int i = 0; i < 60; ++i) {
    Message* message = messages.add_messages();
    const std::string tail = std::to_string(1000 + i);
    message->set_id("demADAm0" + tail.substr(1));
    message->set_thread_id(DemoThreadId());
    message->set_root_id(DemoThreadId());
    message->set_text("Message " + tail + " " + std::string(300, 'x'));
  }
  std::string error;
  ASSERT_TRUE(server_->Seed(DemoUserId(), messages, &error)) << error;
  ASSERT_EQ(Sync("a", "token-one").code, kOk);
  const std::string text = "Written before the damage";
  Ran ran = RunSyncer({"call", "--data", Path("a"), "SEND_MESSAGE",
                       "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"" + text + "\"}}"});
  ASSERT_EQ(ran.code, kOk) << ran.err;
  Message updated = messages.messages(30);
  ASSERT_TRUE(testing::DamageStore(Path("a") + "/" + DemoUserId() + ".2.0", testing::StoreDamage::kTableFlipped,
                                   ObjectKey(updated.id()), &error))
      << error;
  updated.set_text("Edited on the server");
  Payload edit;
  *edit.add_messages() = updated;
  ASSERT_TRUE(server_->Seed(DemoUserId(), edit, &error)) << error;

  ran = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data", Path("a")});
  EXPECT_EQ(ran.code, kLocalStore) << ran.err;
  EXPECT_NE(ran.err.find("syncer: the local replica in " + Path("a") + " "), std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("Corruption"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.find("synced"), std::string::npos) << ran.out;

  ran = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data", Path("a")});
  EXPECT_EQ(ran.code, kOk) << ran.err;
  EXPECT_NE(ran.err.find("was rebuilt"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find("synced " + DemoUserId()), std::string::npos) << ran.out;
  Payload held;
  ASSERT_TRUE(server_->ReadObjects(DemoUserId(), &held));
  size_t up = 0;
  for (const Message& message : held.messages()) up += message.text() == text;
  EXPECT_EQ(up, 1u);
  EXPECT_EQ(ReplicaIds(Path("a"), DemoUserId()), ServerIds());
}

// A token is the account of its user: shown for another user's replica, the
// server refuses it, and the sync says so.
TEST_F(SyncerTest, ATokenOfAnotherUserIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const Ran ran = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-one"), "--data",
                             Path("other"), "--user", "othAEAother", "--timeout", "30"});
  EXPECT_EQ(ran.code, kSignedOut) << ran.err;
  EXPECT_NE(ran.err.find("the server refused the token"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out.find("synced"), std::string::npos) << ran.out;
}

// `syncer CMD --help` (or -h) prints that command's usage and succeeds,
// whatever else the line holds, and makes nothing.
TEST(SyncerHelpTest, EachCommandPrintsItsOwnUsage) {
  const std::string nowhere = testing::NewTestPath();
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case cases[] = {
      {{"sync", "--help"}, "usage: syncer sync --server URL --token-file FILE --data DIR [--user ID]"},
      {{"sync", "--server", "ftp://x", "--data", nowhere, "-h"}, "usage: syncer sync "},
      {{"call", "--help"}, "usage: syncer call --data DIR HANDLER [JSON]\n"},
      {{"call", "--data", nowhere, "NO_SUCH_HANDLER", "--help"}, "usage: syncer call "},
      {{"serve", "--colour", "--help"}, "usage: syncer serve --data DIR [--port N]\n"},
      {{"demo", "--help"}, "usage: syncer demo [--keep]\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    const Ran ran = RunSyncer(c.args);
    EXPECT_EQ(ran.code, kOk) << line << "\n" << ran.err;
    EXPECT_EQ(ran.out.rfind(c.usage, 0), 0u) << line << "\n" << ran.out;
    EXPECT_EQ(ran.err, "") << line;
  }
  EXPECT_FALSE(fs::exists(nowhere));
  // The program's own usage lists every command.
  const Ran all = RunSyncer({"--help"});
  EXPECT_EQ(all.code, kOk);
  for (const char* command : {"sync", "call", "serve", "demo"}) {
    EXPECT_NE(all.out.find(std::string("\n  syncer ") + command + " "), std::string::npos) << all.out;
  }
}

TEST(SyncerDemoTest, DemoShowsTheEditArrivingAndFindsItLocally) {
  const Ran ran = RunSyncer({"demo"});
  ASSERT_EQ(ran.code, kOk) << ran.out << ran.err;
  for (const char* line :
       {"reference server at http://127.0.0.1:", "device A: first sync", "device B: first sync",
        "device B: following through ws://127.0.0.1:", "device A: SEND_MESSAGE", "device A: uploaded as ",
        "device B: received ", "device B: local search \"team\": ", "done in "}) {
    EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
  }
  EXPECT_EQ(ran.out.find(": 0 results"), std::string::npos) << ran.out;
  // Synced threads are found by their names, not only people, folders and workgroups.
  EXPECT_NE(ran.out.find("thread \"Team offsite\""), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"Moved the review to Thursday\" in thread \"Quarterly planning\" through the push"),
            std::string::npos)
      << ran.out;
}

// ---- The server misbehaving, with the program on the test clock: every
// wait of the program and of its engine ends only when the test moves the
// clock, so the attempts it makes over a stretch of time are those its
// back-off allows, whatever the machine does.

constexpr int64_t kStartUsec = 1700000000LL * 1000000;
constexpr char kToken[] = "t0ken-of-the-test";
constexpr char kRetryLine[] = "SYNC The inbox update failed: ";

// The seconds the program announced in its retry line.
double AnnouncedDelay(const std::string& line) {
  const size_t at = line.rfind("trying again in ");
  return at == std::string::npos ? -1 : std::stod(line.substr(at + 16));
}

class SyncerNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::NewTestPath();
    fs::create_directories(root_);
    WriteText(Path("token"), std::string(kToken) + "\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string Path(const std::string& name) const { return (fs::path(root_) / name).string(); }

  // The program's retry lines, and the times (on the test clock) of its
  // failed inbox updates, from its log since `first` records.
  std::vector<std::string> RetryLines(size_t first) {
    std::vector<std::string> lines;
    const std::vector<std::string> messages = log_.messages();
    for (size_t i = first; i < messages.size(); ++i) {
      if (messages[i].find(kRetryLine) != std::string::npos) lines.push_back(messages[i]);
    }
    return lines;
  }
  std::vector<int64_t> UpdateFailureTimes(size_t first, const std::string& server) {
    std::vector<int64_t> times;
    const std::vector<LogMessage> records = log_.records();
    for (size_t i = first; i < records.size(); ++i) {
      const std::string& text = records[i].message();
      if (text.starts_with("PUT " + server + "/2/zero-partial failed") ||
          text.starts_with("PUT " + server + "/2/partial failed")) {
        times.push_back(records[i].time() - kStartUsec);
      }
    }
    return times;
  }

  // `syncer sync` against `server` in `folder`, its progress drawn, while a
  // second thread moves the clock: `before` first (or nothing), then to each
  // retry the program announces, `retries` times. Then the program either
  // ends by itself, or announces one retry more and the clock is moved past
  // the timeout; should it do what it was not expected to, the test fails
  // (and the clock still moves past the timeout, so that it does not hang).
  Ran SyncOnClock(const std::string& server, const std::string& folder, int retries, bool ends_by_itself,
                  int timeout_seconds, const std::function<void()>& before = nullptr,
                  leveldb::Env* store_env = nullptr) {
    const size_t first = log_.records().size();
    const size_t earlier = RetryLines(0).size();
    const std::string ended = "the test's program has ended: " + folder;
    std::thread driver([=, this] {
      if (before) before();
      for (int k = 1; k <= retries + 1; ++k) {
        if (!log_.AwaitCount(kRetryLine, earlier + k, ended)) {
          ADD_FAILURE() << "no retry line " << k;
          break;
        }
        if (log_.Contains(ended)) {
          if (k <= retries || !ends_by_itself) ADD_FAILURE() << "the program ended before retry line " << k;
          return;
        }
        if (k > retries) {
          if (ends_by_itself) ADD_FAILURE() << "retry line " << k << " of a program that should have ended";
          break;
        }
        clock_.Advance(static_cast<int64_t>(AnnouncedDelay(RetryLines(first)[k - 1]) * 1000000));
      }
      clock_.Advance((static_cast<int64_t>(timeout_seconds) + 1) * 1000000);
    });
    const Ran ran = RunSyncer({"sync", "--server", server, "--token-file", Path("token"), "--data", Path(folder),
                               "--user", DemoUserId(), "--timeout", std::to_string(timeout_seconds)},
                              /*terminal=*/true, nullptr, store_env);
    LOG(INFO) << ended;
    driver.join();
    return ran;
  }

  std::string root_;
  testing::ManualClock clock_{kStartUsec};
  testing::LogCapture log_;
};

// A server that cannot be reached, answers with an error, redirects or shows
// a certificate nobody trusts: the terminal says what failed in words at the
// first failure and goes on saying it while the program tries again, after
// 1, 2, 4 ... seconds; the log has libcurl's words beside its number; the
// exit code says which kind of failure ended the sync; and the token reaches
// no server but the one named.
TEST_F(SyncerNetworkTest, EachFailureIsNamedAndRetriedPolitelyAndEndsWithItsCode) {
  struct Case {
    std::string name;
    std::function<std::string()> start;  // the server URL
    int retries;                         // -1: the program ends at once
    int timeout_seconds;
    int code;
    // On the terminal: one of these.
    std::vector<std::string> words;
    // In DIR/syncer.log: one of these.
    std::vector<std::string> log;
    std::function<void()> before = nullptr;
  };
  std::unique_ptr<TestServer> server;
  std::unique_ptr<TestServer> elsewhere;
  std::unique_ptr<testing::RefusingPort> refusing;
  auto answering = [&](std::function<Answer(const RecordedRequest&)> answer) {
    server = std::make_unique<TestServer>();
    server->RespondToOthers(std::move(answer));
    return server->base_url();
  };
  const Case cases[] = {
      {"refused",
       [&] {
         refusing = std::make_unique<testing::RefusingPort>();
         return refusing->base_url();
       },
       5,
       60,
       kUnreachable,
       {"connection refused (Failed to connect to 127.0.0.1 port "},
       {"/2/zero-partial failed: 7 (Failed to connect to 127.0.0.1 port "}},
      // A resolver that answers at once says the name does not resolve; one
      // that does not answer runs into libcurl's time-out.
      {"unresolved",
       [] { return std::string("http://syncer-test.invalid"); },
       1,
       60,
       kUnreachable,
       {"name not resolved (Could not resolve host: syncer-test.invalid)", "timed out ("},
       {"/2/zero-partial failed: 6 (Could not resolve host: syncer-test.invalid)", "/2/zero-partial failed: 28 ("}},
      {"no reply",
       [&] {
         return answering([](const RecordedRequest&) {
           Answer held{200, ""};
           held.hang = true;
           return held;
         });
       },
       0,
       900,
       kUnreachable,
       {"timed out (no reply within 600 s)"},
       {"/2/zero-partial failed: no reply within 600 s"},
       [&] {
         // The first update waits for its reply until the client gives up.
         ASSERT_TRUE(server->AwaitRequests(1));
         clock_.Advance(600 * 1000000LL);
       }},
      {"busy",
       [&] { return answering([](const RecordedRequest&) {
               return Answer{503, "busy"};
             }); },
       5,
       60,
       kFailed,
       {"the server answers HTTP 503 Service Unavailable"},
       {"/2/zero-partial failed with HTTP status: 503"}},
      {"moved within the server",
       [&] {
         return answering([&](const RecordedRequest& request) { return Answer::Redirect("/v2" + request.path); });
       },
       2,
       60,
       kFailed,
       {"redirects to http://127.0.0.1:"},
       {"/2/zero-partial redirects to http://127.0.0.1:"}},
      {"moved elsewhere",
       [&] {
         elsewhere = std::make_unique<TestServer>();
         return answering(
             [&](const RecordedRequest& request) { return Answer::Redirect(elsewhere->base_url() + request.path); });
       },
       -1,
       60,
       kRedirected,
       {"the server redirects to "},
       {"/2/zero-partial failed with HTTP status: 302"}},
      {"untrusted",
       [&] {
         server = std::make_unique<TestServer>(TestServer::Transport::kUntrustedHttps);
         return server->base_url();
       },
       -1,
       60,
       kUntrustedCertificate,
       {"is not trusted: SSL certificate problem: self-signed certificate"},
       {"/2/zero-partial failed: 60 (SSL certificate problem: self-signed certificate)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    elsewhere.reset();
    refusing.reset();
    const std::string url = c.start();
    const size_t first = log_.records().size();
    const int64_t started = clock_.Now() - kStartUsec;
    const Ran ran = SyncOnClock(url, c.name, std::max(c.retries, 0), c.retries < 0, c.timeout_seconds, c.before);
    EXPECT_EQ(ran.code, c.code) << ran.err;

    auto has_any = [](const std::string& text, const std::vector<std::string>& fragments) {
      for (const std::string& fragment : fragments) {
        if (text.find(fragment) != std::string::npos) return true;
      }
      return false;
    };
    // What failed, on the terminal, and its few words on the progress line
    // at every attempt that followed.
    EXPECT_TRUE(has_any(ran.err, c.words)) << ran.err;
    // A failure that trying again cannot mend ends the sync at its first
    // attempt, with no retry.
    const size_t attempts = c.retries < 0 ? 1 : c.retries + 1;
    const std::vector<std::string> retries = RetryLines(first);
    EXPECT_EQ(retries.size(), c.retries < 0 ? 0 : attempts) << ran.err;
    size_t redraws = 0;
    for (size_t at = 0; (at = ran.err.find(", trying again in ", at)) != std::string::npos; ++at) ++redraws;
    EXPECT_EQ(redraws, retries.size()) << ran.err;
    // The whole of it, once: not again at each attempt.
    if (c.retries >= 0) {
      size_t said = 0;
      for (size_t at = 0; (at = ran.err.find("syncer: " + url + ": ", at)) != std::string::npos; ++at) ++said;
      EXPECT_EQ(said, 1u) << ran.err;
    }
    std::string log_file;
    ASSERT_TRUE(fs::exists(Path(c.name + "/syncer.log")));
    {
      std::ifstream in(Path(c.name + "/syncer.log"));
      log_file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(has_any(log_file, c.log)) << log_file.substr(log_file.size() > 3000 ? log_file.size() - 3000 : 0);
    for (const std::string& text : {ran.out, ran.err, log_file}) {
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }

    // The attempts: at 0, 1, 3, 7, 15, 31 ... seconds from the first, as
    // the announced delays say (the "no reply" case spends 600 s in its
    // first); none in the rest of the timeout.
    const std::vector<int64_t> times = UpdateFailureTimes(first, url);
    ASSERT_EQ(times.size(), attempts) << ran.err;
    double delay = 1;
    for (size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(AnnouncedDelay(retries[i]), std::min(delay, 30.0)) << retries[i];
      if (i + 1 < times.size()) {
        EXPECT_EQ(times[i + 1] - times[i], static_cast<int64_t>(std::min(delay, 30.0) * 1000000)) << i;
      }
      delay *= 2;
    }
    if (!times.empty()) EXPECT_EQ(times[0], started + (c.name == "no reply" ? 600 * 1000000LL : 0));
    if (server && c.name == "busy") {
      size_t updates = 0;
      for (const RecordedRequest& request : server->requests()) updates += request.path == "/2/zero-partial";
      EXPECT_EQ(updates, attempts);
    }
    // The server a redirect points to is never sent anything, the token
    // least of all.
    if (elsewhere) {
      EXPECT_EQ(elsewhere->request_count(), 0u);
      EXPECT_NE(ran.err.find("redirects to " + elsewhere->base_url() + ": use that URL"), std::string::npos) << ran.err;
    }
    if (server) server->Release();
  }
}

// An update that still waits for its reply when the timeout comes is cut
// then, not when the client would give up on it (600 s later): the program
// ends at its timeout, with the server unreachable.
TEST_F(SyncerNetworkTest, AnUpdateWithoutAReplyIsCutAtTheTimeout) {
  TestServer server;
  server.RespondToOthers([](const RecordedRequest&) {
    Answer held{200, ""};
    held.hang = true;
    return held;
  });
  const std::string ended = "the test's program has ended";
  std::thread driver([&] {
    ASSERT_TRUE(server.AwaitRequests(1));
    clock_.Advance(61 * 1000000LL);
    if (!log_.AwaitCount(ended, 1)) {
      ADD_FAILURE() << "the program did not end at its timeout";
      clock_.Advance(600 * 1000000LL);
    }
  });
  const Ran ran = RunSyncer({"sync", "--server", server.base_url(), "--token-file", Path("token"), "--data", Path("a"),
                             "--user", DemoUserId(), "--timeout", "60"});
  LOG(INFO) << ended;
  driver.join();
  EXPECT_EQ(ran.code, kUnreachable) << ran.err;
  EXPECT_NE(ran.err.find("cannot reach " + server.base_url() + " within 60 s: no reply"), std::string::npos) << ran.err;
  // Only the one update was sent.
  size_t updates = 0;
  for (const RecordedRequest& request : server.requests()) updates += request.path == "/2/zero-partial";
  EXPECT_EQ(updates, 1u);
  server.Release();
}

// A success starts the back-off over: after three failures (1, 2 and 4
// seconds apart) an update that brings something is followed by the next at
// once, and a failure then waits 1 second again.
TEST_F(SyncerNetworkTest, ASuccessStartsTheBackOffOver) {
  TestServer server;
  proto::api::SyncerResponse brings;
  WorkspaceShape shape;
  shape.threads = 1;
  *brings.mutable_payloads()->add_threads() = DemoWorkspace(shape).threads(0);
  const std::vector<Answer> answers = {{503, ""}, {503, ""}, {503, ""}, {200, brings.SerializeAsString()},
                                       {503, ""}, {503, ""}, {200, ""}};
  std::mutex mutex;
  std::vector<int64_t> times;
  auto update = [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> hold(mutex);
    times.push_back(clock_.Now() - kStartUsec);
    return answers[std::min(times.size(), answers.size()) - 1];
  };
  server.Respond("/2/zero-partial", update);
  server.Respond("/2/partial", update);
  server.RespondToOthers([](const RecordedRequest&) { return Answer{503, ""}; });

  // Five failures, each followed by its retry line; the seventh update ends
  // the sync.
  const Ran ran = SyncOnClock(server.base_url(), "a", 5, /*ends_by_itself=*/true, 60);
  EXPECT_EQ(ran.code, kOk) << ran.err;
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(times, (std::vector<int64_t>{0, 1000000, 3000000, 7000000, 7000000, 8000000, 10000000}));
}

// The disk fills while the server's reply is applied: the sync ends at once,
// saying that the local replica cannot be written in the store's words, with
// the local store's code; the server answered, and is not blamed.
TEST_F(SyncerNetworkTest, AFullDiskIsSaidAsSuchAndNotAsAServerOutOfReach) {
  testing::FaultEnv env;
  proto::api::SyncerResponse brings;
  WorkspaceShape shape;
  shape.threads = 1;
  *brings.mutable_payloads()->add_threads() = DemoWorkspace(shape).threads(0);
  // The server's threads answer until it is gone, and it goes first.
  TestServer server;
  auto update = [&env, body = brings.SerializeAsString()](const RecordedRequest&) {
    env.set_disk_full(true);
    return Answer{200, body};
  };
  server.Respond("/2/zero-partial", update);
  server.Respond("/2/partial", update);
  server.RespondToOthers([](const RecordedRequest&) { return Answer{503, ""}; });

  const Ran ran = SyncOnClock(server.base_url(), "a", 0, /*ends_by_itself=*/true, 30, nullptr, &env);
  EXPECT_EQ(ran.code, kLocalStore) << ran.err;
  EXPECT_NE(ran.err.find("syncer: the local replica in " + Path("a") + " cannot be written: IO error: "),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find(": No space left on device\n"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find("cannot reach"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.err.find(server.base_url()), std::string::npos) << ran.err;
}

// A replica that is up to date writes nothing but its checkpoints when it
// syncs again: on a full disk that write fails, and the sync says so in the
// store's words with the local store's code, not as a server out of reach.
// Once there is room again the same replica syncs.
TEST_F(SyncerNetworkTest, AFullDiskUnderAnUpToDateReplicaIsSaidAsSuch) {
  testing::ReferenceServer server;
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  ASSERT_TRUE(server.AddAccount(DemoUserId(), &error)) << error;
  ASSERT_TRUE(server.AddToken(DemoUserId(), kToken, &error)) << error;
  WorkspaceShape shape;
  shape.threads = 2;
  ASSERT_TRUE(server.Seed(DemoUserId(), DemoWorkspace(shape), &error)) << error;
  testing::FaultEnv env;
  const Ran first = SyncOnClock(server.base_url(), "a", 0, /*ends_by_itself=*/true, 30, nullptr, &env);
  ASSERT_EQ(first.code, kOk) << first.err;

  // The disk fills once the second sync has opened the replica and asked
  // the server: the answer, which brings nothing, waits until then.
  const int64_t updates = server.request_count("partial");
  server.faults()->Add("partial", testing::Fault::Hold());
  const size_t first_record = log_.records().size();
  const Ran second = SyncOnClock(
      server.base_url(), "a", 0, /*ends_by_itself=*/true, 30,
      [&] {
        EXPECT_TRUE(server.AwaitRequests("partial", updates + 1));
        env.set_disk_full(true);
        server.ReleaseHeld();
      },
      &env);
  EXPECT_EQ(second.code, kLocalStore) << second.err;
  EXPECT_NE(second.err.find("syncer: the local replica in " + Path("a") + " cannot be written: "), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("No space left on device"), std::string::npos) << second.err;
  // The failed write ends the sync at once: the update is not taken for a
  // failure of the server's and tried again.
  EXPECT_EQ(second.err.find("cannot reach"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find(server.base_url()), std::string::npos) << second.err;
  EXPECT_EQ(RetryLines(first_record), std::vector<std::string>{});

  env.set_disk_full(false);
  const Ran third = SyncOnClock(server.base_url(), "a", 0, /*ends_by_itself=*/true, 30, nullptr, &env);
  EXPECT_EQ(third.code, kOk) << third.err;
}

}  // namespace
}  // namespace syncer::cli
