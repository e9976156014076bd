// The killed-devices convergence run (testing/kill_convergence.h) at a size
// for every build: a few seeds of a short busy period each, one test case per
// seed, every one of them killing devices and the server. The stress binary
// (benchmarks/kill_stress.cc) runs it longer and over many more seeds. A
// failure prints its seed; SYNCER_KILL_SEED replays it.
#include "testing/kill_convergence.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace syncer::testing {
namespace {

constexpr int kSeeds = 3;

class KillConvergenceTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(KillConvergenceTest, KilledDevicesAndServerLoseNoAcknowledgedEditAndEndWithTheServersObjects) {
  KillOptions options;
  options.seed = GetParam();
  options.steps = 120;
  options.kills = 10;
  options.device_program = SYNCER_KILL_DEVICE;
  options.server_program = SYNCER_KILL_SERVER;
  const KillOutcome outcome = RunKillConvergence(options);
  EXPECT_TRUE(outcome.ok()) << DescribeKillFailure(options, outcome);
  EXPECT_TRUE(outcome.losses.empty());
  EXPECT_EQ(outcome.reopen_failures, 0);
  // The run met what it is there to survive: edits acknowledged, devices
  // and the server killed, a device that joined killed in its first sync.
  EXPECT_GT(outcome.acknowledged, 0);
  EXPECT_GT(outcome.device_kills, 0);
  EXPECT_GT(outcome.server_kills, 0);
  int first_sync_kills = 0;
  for (const auto& [aim, count] : outcome.kills_by_aim) {
    if (aim.rfind("bulk payload", 0) == 0) first_sync_kills += count;
  }
  EXPECT_GT(first_sync_kills, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillConvergenceTest, ::testing::ValuesIn(KillSeeds(kSeeds)),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace syncer::testing
