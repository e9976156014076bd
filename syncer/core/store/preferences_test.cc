#include "syncer/core/store/preferences.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/network_delegate.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::FaultEnv;
using syncer::testing::LogCapture;
using syncer::testing::TestDatabase;

class PreferencesTest : public ::testing::Test {
 protected:
  FaultEnv env_;
  TestDatabase test_{&env_};
  Preferences preferences_{test_.db()};
};

TEST_F(PreferencesTest, ValuesAreRawBytesUnderTheirKey) {
  EXPECT_EQ(PreferenceKey("client_id"), "preference/client_id");
  EXPECT_EQ(preferences_.Get("never set"), "");
  EXPECT_TRUE(preferences_.Set("min_updated_usec", "-12"));
  EXPECT_EQ(preferences_.Get("min_updated_usec"), "-12");
  std::string stored;
  ASSERT_TRUE(test_.db()->Get(db::ReadOptions(), "preference/min_updated_usec", &stored).ok());
  EXPECT_EQ(stored, "-12");
  // An empty value cannot be told from a missing one.
  EXPECT_TRUE(preferences_.Set("x", ""));
  EXPECT_EQ(preferences_.Get("x"), "");
  const std::string binary("\0\xff\n", 3);
  EXPECT_TRUE(preferences_.Set("binary", binary));
  EXPECT_EQ(preferences_.Get("binary"), binary);
  const std::string huge(4 << 20, 'h');
  EXPECT_TRUE(preferences_.Set("huge", huge));
  EXPECT_EQ(preferences_.Get("huge"), huge);
}

// A failed write is false, and reported as every failed write of the store
// is: the log line, and the write-error metric with the store's words, which
// the engine counts as a local failure.
TEST_F(PreferencesTest, AFailedWriteIsFalseAndReportedAsAFailedWriteOfTheStore) {
  testing::FakeNetworkDelegate delegate;
  preferences_.set_network_delegate(&delegate);
  LogCapture log;
  env_.set_disk_full(true);
  EXPECT_FALSE(preferences_.Set("a", "1"));
  env_.set_disk_full(false);
  EXPECT_EQ(preferences_.Get("a"), "");
  EXPECT_TRUE(log.Contains("DB write error: "));
  const auto metrics = delegate.metrics();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].name, kDatabaseWriteErrorMetric);
  EXPECT_NE(metrics[0].arguments.at(kDatabaseWriteErrorText).find("No space left on device"), std::string::npos);

  // A write that goes in reports nothing.
  EXPECT_TRUE(preferences_.Set("a", "1"));
  EXPECT_EQ(delegate.metrics().size(), 1u);
}

TEST_F(PreferencesTest, GetAllListsOnlyPreferences) {
  ASSERT_TRUE(preferences_.Set("a", "1"));
  ASSERT_TRUE(preferences_.Set("b/c", "2"));
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "preferences", "not one").ok());
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "object/A/x", "not one").ok());
  std::map<std::string, std::string> all = {{"a", "old"}, {"kept", "k"}};
  preferences_.GetAll(&all);
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "1"}, {"b/c", "2"}, {"kept", "k"}}));
}

TEST_F(PreferencesTest, RolloutStateIsReadOnceAndCopiedOut) {
  proto::rollouts::RolloutState state;
  preferences_.GetRolloutState(&state);
  EXPECT_EQ(state.ByteSizeLong(), 0u);

  // The cache was made by the first read: a value stored behind its back is
  // not seen.
  proto::rollouts::RolloutState stored;
  stored.set_teams_replies(true);
  ASSERT_TRUE(preferences_.Set("rollout_state", stored.SerializeAsString()));
  preferences_.GetRolloutState(&state);
  EXPECT_FALSE(state.teams_replies());

  // A fresh object reads it.
  Preferences fresh(test_.db());
  fresh.GetRolloutState(&state);
  EXPECT_TRUE(state.teams_replies());
  // The copy is the caller's own.
  state.set_syncer_db_migration(true);
  proto::rollouts::RolloutState again;
  fresh.GetRolloutState(&again);
  EXPECT_FALSE(again.syncer_db_migration());
  EXPECT_TRUE(again.teams_replies());
}

TEST_F(PreferencesTest, AStoredStateThatDoesNotParseLeavesEverySwitchUnset) {
  ASSERT_TRUE(preferences_.Set("rollout_state", "\x08\xff\xff"));
  proto::rollouts::RolloutState state;
  state.set_teams_replies(true);
  preferences_.GetRolloutState(&state);
  EXPECT_EQ(state.ByteSizeLong(), 0u);
}

TEST_F(PreferencesTest, SetRolloutStateStoresCachesAndReportsIt) {
  proto::rollouts::RolloutState state;
  state.set_syncer_position_path_update(true);
  Changes changes(Changes::LOCAL);
  preferences_.SetRolloutState(state, &changes);
  state.set_teams_replies(true);  // the caller's later edits stay its own

  proto::rollouts::RolloutState cached;
  preferences_.GetRolloutState(&cached);
  EXPECT_TRUE(cached.syncer_position_path_update());
  EXPECT_FALSE(cached.teams_replies());
  ChangesData data;
  changes.Serialize(&data, true);
  EXPECT_TRUE(data.data().rollout_state().syncer_position_path_update());
  Preferences fresh(test_.db());
  proto::rollouts::RolloutState persisted;
  fresh.GetRolloutState(&persisted);
  EXPECT_TRUE(persisted.syncer_position_path_update());

  // Callers that read many switches do it in place under the lock.
  {
    Lock lock(preferences_.mutex());
    preferences_.LoadRolloutState();
    EXPECT_TRUE(preferences_.rollout_state().syncer_position_path_update());
  }

  // When the store fails, the cache and the changes still get the state.
  proto::rollouts::RolloutState next;
  next.set_syncer_db_migration(true);
  Changes failed(Changes::LOCAL);
  env_.set_fail_log_writes(true);
  preferences_.SetRolloutState(next, &failed);
  env_.set_fail_log_writes(false);
  preferences_.GetRolloutState(&cached);
  EXPECT_TRUE(cached.syncer_db_migration());
  ChangesData failed_data;
  failed.Serialize(&failed_data, true);
  EXPECT_TRUE(failed_data.data().rollout_state().syncer_db_migration());
}

// The state lives on in memory, but the next start reads the one stored
// before: that the store did not take it is said.
TEST_F(PreferencesTest, ARolloutStateTheStoreDidNotTakeIsLogged) {
  proto::rollouts::RolloutState before;
  before.set_teams_replies(true);
  preferences_.SetRolloutState(before, nullptr);
  proto::rollouts::RolloutState next;
  next.set_syncer_db_migration(true);
  LogCapture log;
  env_.set_fail_log_writes(true);
  preferences_.SetRolloutState(next, nullptr);
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(log.Contains("Could not store the rollout state"));
  proto::rollouts::RolloutState stored;
  Preferences(test_.db()).GetRolloutState(&stored);
  EXPECT_TRUE(stored.teams_replies());
  EXPECT_FALSE(stored.syncer_db_migration());
}

TEST_F(PreferencesTest, EnableRolloutFlag) {
  EXPECT_TRUE(preferences_.EnableRolloutFlag("teams_replies"));
  EXPECT_FALSE(preferences_.EnableRolloutFlag("teams_replies"));
  proto::rollouts::RolloutState state;
  Preferences(test_.db()).GetRolloutState(&state);
  EXPECT_TRUE(state.teams_replies());

  EXPECT_FALSE(preferences_.EnableRolloutFlag("no_such_switch"));
  EXPECT_FALSE(preferences_.EnableRolloutFlag(""));
  // A field of the state that is no bool switch.
  const google::protobuf::Descriptor* descriptor = proto::rollouts::RolloutState::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    if (descriptor->field(i)->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
      EXPECT_FALSE(preferences_.EnableRolloutFlag(descriptor->field(i)->name())) << descriptor->field(i)->name();
    }
  }
  Preferences(test_.db()).GetRolloutState(&state);
  EXPECT_TRUE(state.teams_replies());
  EXPECT_FALSE(state.syncer_db_migration());
}

TEST_F(PreferencesTest, ConcurrentReadersGetWholeStates) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        proto::rollouts::RolloutState state;
        if (t == 0) {
          state.set_teams_replies(i % 2 == 0);
          state.set_syncer_db_migration(i % 2 == 0);
          Changes changes(Changes::LOCAL);
          preferences_.SetRolloutState(state, &changes);
        } else {
          preferences_.GetRolloutState(&state);
          EXPECT_EQ(state.teams_replies(), state.syncer_db_migration());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace syncer
