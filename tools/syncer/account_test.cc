#include "tools/syncer/account.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "account-token";

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::NewTestPath();
    fs::create_directories(root_ + "/replica");
    testing::ReferenceServer::Options options;
    options.bulk_threshold_bytes = -1;  // pages only, applied on the calling thread
    options.page_size = 40;
    server_ = std::make_unique<testing::ReferenceServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    workspace_ = DemoWorkspace(shape_);
    ASSERT_TRUE(server_->AddAccount(DemoUserId(), &error)) << error;
    ASSERT_TRUE(server_->AddToken(DemoUserId(), kToken, &error)) << error;
    ASSERT_TRUE(server_->Seed(DemoUserId(), workspace_, &error)) << error;
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Waits, with a deadline, until `done` holds for the account's counters.
  template <typename Done>
  bool AwaitCounters(Account* account, const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const AccountCounters seen = account->counters();
      if (done(seen)) return true;
      account->WaitForActivity(seen, std::chrono::milliseconds(1000));
    }
    return done(account->counters());
  }

  std::string root_;
  WorkspaceShape shape_;
  std::unique_ptr<testing::ReferenceServer> server_;
  Payload workspace_;
};

// What the account shows of a first sync and an upload comes from the
// bridge's page messages and its upload-state callback: every object the
// server sent counted once, the spreadsheet's changed rows, one upload.
TEST_F(AccountTest, CountsWhatTheBridgeReportsOfASyncAndAnUpload) {
  Account account;
  std::string error;
  ASSERT_TRUE(account.Open(root_ + "/replica", DemoUserId(), server_->base_url(), kToken, &error)) << error;
  // Pages until an inbox update brings nothing more; the loops are not
  // started yet, so that only these updates report.
  for (int i = 0; i < 50; ++i) {
    const int64_t before = account.counters().updates_applied;
    ASSERT_TRUE(account.UpdateInbox());
    if (account.counters().updates_applied == before) break;
  }
  const int64_t cells = shape_.sheet_rows * shape_.sheet_columns;
  AccountCounters counters = account.counters();
  EXPECT_EQ(counters.objects_applied, CountWorkspaceObjects(workspace_) - cells);
  EXPECT_EQ(counters.cell_rows_applied, shape_.sheet_rows);
  EXPECT_GT(counters.updates_applied, 1);  // more than one page
  EXPECT_EQ(counters.uploads, 0);
  EXPECT_EQ(account.CountObjects(), CountWorkspaceObjects(workspace_));
  EXPECT_EQ(account.PendingBulkPayloads(), 0u);
  EXPECT_FALSE(account.IsDirty());
  Thread thread;
  ASSERT_TRUE(account.LoadObject(DemoThreadId(), &thread));

  account.StartUpdating();
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(DemoThreadId());
  request.mutable_message()->set_text("Bring the minutes");
  std::string response;
  ASSERT_TRUE(account.CallHandler(proto::handlers::SEND_MESSAGE, request.SerializeAsString(), &response, &error))
      << error;
  proto::handlers::SendMessage_Response sent;
  ASSERT_TRUE(sent.ParseFromString(response));
  ASSERT_TRUE(AwaitCounters(&account, [](const AccountCounters& c) { return c.uploads == 1 && !c.saving; }));
  EXPECT_FALSE(account.IsDirty());
  Message uploaded;
  ASSERT_TRUE(account.LoadObject(sent.message_id(), &uploaded));
  EXPECT_EQ(uploaded.text(), "Bring the minutes");
  Payload held;
  ASSERT_TRUE(server_->ReadObjects(DemoUserId(), &held));
  bool on_server = false;
  for (const Message& message : held.messages()) on_server |= message.id() == uploaded.id();
  EXPECT_TRUE(on_server) << uploaded.id();
  EXPECT_FALSE(account.counters().signed_out);
}

// Without a server the engine never starts: the call is answered from the
// replica and its edit stays dirty.
TEST_F(AccountTest, WithoutAServerAnEditStaysDirty) {
  {
    Account account;
    std::string error;
    ASSERT_TRUE(account.Open(root_ + "/replica", DemoUserId(), server_->base_url(), kToken, &error)) << error;
    account.StartUpdating();
  }
  Account account;
  std::string error;
  ASSERT_TRUE(account.Open(root_ + "/replica", DemoUserId(), "", "", &error)) << error;
  EXPECT_FALSE(account.UpdateInbox());
  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(DemoThreadId());
  request.mutable_message()->set_text("Offline note");
  std::string response;
  ASSERT_TRUE(account.CallHandler(proto::handlers::SEND_MESSAGE, request.SerializeAsString(), &response, &error))
      << error;
  EXPECT_TRUE(account.IsDirty());
  EXPECT_EQ(account.counters().uploads, 0);
  account.Close();
  EXPECT_FALSE(account.IsDirty());  // closed: nothing to ask
}

}  // namespace
}  // namespace syncer::cli
