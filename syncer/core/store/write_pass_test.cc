#include "syncer/core/store/write_pass.h"

#include <string>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::FakeNetworkDelegate;
using syncer::testing::FaultEnv;
using syncer::testing::LogCapture;
using syncer::testing::TestDatabase;

class WritePassTest : public ::testing::Test {
 protected:
  void SetUp() override { storage_.set_network_delegate(&delegate_); }

  bool Exists(const std::string& key) {
    std::string value;
    return test_.db()->Get(db::ReadOptions(), key, &value).ok();
  }

  FaultEnv env_;
  TestDatabase test_{&env_};
  FakeNetworkDelegate delegate_;
  Storage storage_{test_.db(), nullptr, nullptr, nullptr};
};

// The write state lives from the start of the pass to its end, and the loops
// it was asked to wake are woken only then, after the commit.
TEST_F(WritePassTest, AStorePassOpensTheWriteStateAndWakesTheLoopsAfterItsCommit) {
  {
    WritePass pass(&storage_);
    ASSERT_NE(pass.state(), nullptr);
    EXPECT_EQ(storage_.write_state(), pass.state());
    pass.state()->set_fetch_parcels();
    pass.batch()->Put("k", "v");
    EXPECT_FALSE(Exists("k"));
    Changes changes(Changes::LOCAL);
    EXPECT_TRUE(pass.Commit(&changes));
    EXPECT_FALSE(changes.leveldb_write_error());
    EXPECT_TRUE(Exists("k"));
    EXPECT_EQ(delegate_.fetch_parcels(), 0);
  }
  EXPECT_EQ(storage_.write_state(), nullptr);
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
  EXPECT_TRUE(delegate_.metrics().empty());
}

TEST_F(WritePassTest, AFailedCommitIsReportedAndStillWakesTheLoops) {
  LogCapture log;
  Changes changes(Changes::LOCAL);
  {
    WritePass pass(&storage_);
    pass.state()->set_process_pending_parcels();
    pass.batch()->Put("k", "v");
    env_.set_fail_log_writes(true);
    EXPECT_FALSE(pass.Commit(&changes));
    env_.set_fail_log_writes(false);
  }
  EXPECT_FALSE(Exists("k"));
  EXPECT_TRUE(changes.leveldb_write_error());
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_EQ(delegate_.process_pending_parcels(), 1);
}

// A pass left without a commit writes nothing and still closes its state.
TEST_F(WritePassTest, APassWithoutACommitWritesNothing) {
  {
    WritePass pass(&storage_);
    pass.batch()->Put("k", "v");
  }
  EXPECT_FALSE(Exists("k"));
  EXPECT_EQ(storage_.write_state(), nullptr);
  WritePass next(&storage_);
  EXPECT_EQ(storage_.write_state(), next.state());
}

// A pass over the caller's batch commits what the caller put there first
// together with its own records, in one write.
TEST_F(WritePassTest, APassOverTheCallersBatchCommitsItWhole) {
  leveldb::WriteBatch batch;
  batch.Put("before", "1");
  env_.ClearLogRecords();
  {
    WritePass pass(&storage_, &batch);
    EXPECT_EQ(pass.batch(), &batch);
    EXPECT_EQ(storage_.write_state(), pass.state());
    pass.batch()->Put("during", "2");
    EXPECT_TRUE(pass.Commit(nullptr));
  }
  EXPECT_TRUE(Exists("before"));
  EXPECT_TRUE(Exists("during"));
  EXPECT_EQ(env_.log_records().size(), 1u);
  EXPECT_EQ(storage_.write_state(), nullptr);
}

// A pass that commits in steps writes each step on its own, under the one
// write state: a failed step is reported and leaves the steps before it
// written, and the loops are woken once, when the pass ends.
TEST_F(WritePassTest, StepsCommitOneByOneUnderOneWriteState) {
  Changes changes(Changes::NETWORK);
  env_.ClearLogRecords();
  {
    WritePass pass(&storage_);
    pass.state()->set_fetch_parcels();
    leveldb::WriteBatch first;
    first.Put("first", "1");
    EXPECT_TRUE(pass.CommitStep(&first, &changes));
    EXPECT_TRUE(Exists("first"));
    EXPECT_EQ(storage_.write_state(), pass.state());

    leveldb::WriteBatch second;
    second.Put("second", "2");
    env_.set_fail_log_writes(true);
    EXPECT_FALSE(pass.CommitStep(&second, &changes));
    env_.set_fail_log_writes(false);

    leveldb::WriteBatch third;
    third.Put("third", "3");
    EXPECT_TRUE(pass.CommitStep(&third, &changes));
    EXPECT_EQ(delegate_.fetch_parcels(), 0);
  }
  EXPECT_TRUE(Exists("first"));
  EXPECT_FALSE(Exists("second"));
  EXPECT_TRUE(Exists("third"));
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_EQ(env_.log_records().size(), 2u);
  EXPECT_EQ(delegate_.fetch_parcels(), 1);
}

TEST_F(WritePassTest, ASecondStorePassOnOneThreadStopsTheProcess) {
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        // The second pass in a function of its own, as a nested writer would
        // open it: the thread-safety analysis refuses a second lock of the
        // storage in one function.
        auto open_inner = [this] { WritePass inner(&storage_); };
        WritePass outer(&storage_);
        open_inner();
      },
      "CHECK failed: storage_->write_state_ == NULL");
}

// Over a bare database: no write state, the store's state untouched, and a
// failure reported through the delegate the pass was given.
TEST_F(WritePassTest, ABarePassHasNoWriteStateAndReportsThroughItsDelegate) {
  FakeNetworkDelegate bare_delegate;
  {
    BareWritePass pass(test_.db(), &bare_delegate);
    EXPECT_EQ(storage_.write_state(), nullptr);
    pass.batch()->Put("a", "1");
    EXPECT_TRUE(pass.Commit(nullptr));
  }
  EXPECT_TRUE(Exists("a"));

  LogCapture log;
  Changes changes(Changes::NETWORK);
  {
    BareWritePass pass(test_.db(), &bare_delegate);
    pass.batch()->Put("b", "1");
    env_.set_fail_log_writes(true);
    EXPECT_FALSE(pass.Commit(&changes));
    env_.set_fail_log_writes(false);
  }
  EXPECT_FALSE(Exists("b"));
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_EQ(bare_delegate.metrics().size(), 1u);
  EXPECT_TRUE(delegate_.metrics().empty());

  // Without a delegate only the log line remains.
  BareWritePass quiet(test_.db(), nullptr);
  quiet.batch()->Put("c", "1");
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(quiet.Commit(nullptr));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(bare_delegate.metrics().size(), 1u);
}

}  // namespace
}  // namespace syncer
