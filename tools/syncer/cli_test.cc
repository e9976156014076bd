#include "tools/syncer/cli.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "tools/syncer/account.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran RunSyncer(const std::vector<std::string>& args, bool terminal = false,
              std::function<void(const std::string&)> serving = nullptr) {
  std::ostringstream out;
  std::ostringstream err;
  Io io;
  io.out = &out;
  io.err = &err;
  io.terminal = terminal;
  io.serving = std::move(serving);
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

  Ran Sync(const std::string& folder, const std::string& token_file, bool terminal = false) {
    return RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path(token_file), "--data", Path(folder),
                      "--user", DemoUserId(), "--timeout", "120"},
                     terminal);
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

  // A second start keeps the account and its token.
  const Ran again = RunSyncer({"serve", "--data", Path("server")}, false, [&](const std::string& url) {
    synced = RunSyncer({"sync", "--server", url, "--token-file", Path("server/token"), "--data", Path("a")});
  });
  ASSERT_EQ(again.code, kOk) << again.err;
  EXPECT_EQ(again.out.find("seeded"), std::string::npos) << again.out;
  EXPECT_EQ(synced.code, kOk) << synced.err;
}

TEST(SyncerDemoTest, DemoShowsTheEditArrivingAndFindsItLocally) {
  const Ran ran = RunSyncer({"demo"});
  ASSERT_EQ(ran.code, kOk) << ran.out << ran.err;
  for (const char* line : {"reference server at http://127.0.0.1:", "device A: first sync", "device B: first sync",
                           "device A: SEND_MESSAGE", "device A: uploaded as ", "device B: received ",
                           "device B: local search \"team\": ", "done in "}) {
    EXPECT_NE(ran.out.find(line), std::string::npos) << line << "\n" << ran.out;
  }
  EXPECT_EQ(ran.out.find(": 0 results"), std::string::npos) << ran.out;
  // Synced threads are found by their names, not only people, folders and workgroups.
  EXPECT_NE(ran.out.find("thread \"Team offsite\""), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"Moved the review to Thursday\" in thread \"Quarterly planning\""), std::string::npos)
      << ran.out;
}

}  // namespace
}  // namespace syncer::cli
