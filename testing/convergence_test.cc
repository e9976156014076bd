// The convergence run (testing/convergence.h) at a size for every build: a
// few seeds of a short busy period each, one test case per seed. The stress
// binary (benchmarks/convergence_stress.cc) runs it longer and over many more
// seeds. A failure prints its seed; SYNCER_CONVERGENCE_SEED replays it.
#include "testing/convergence.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace syncer::testing {
namespace {

constexpr int kSeeds = 6;

class ConvergenceTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ConvergenceTest, ReplicasEndWithTheServersObjectsAndLoseNoEdit) {
  ConvergenceOptions options;
  options.seed = GetParam();
  const ConvergenceOutcome outcome = RunConvergence(options);
  EXPECT_TRUE(outcome.ok()) << DescribeFailure(options, outcome);
  // The run met what it is there to survive: a run that acknowledged no
  // edit, dealt no fault or restarted no device would check nothing.
  EXPECT_GT(outcome.acknowledged, 0);
  EXPECT_GT(outcome.faults, 0);
  EXPECT_GT(outcome.restarts, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ConvergenceTest, ::testing::ValuesIn(ConvergenceSeeds(kSeeds)),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace syncer::testing
