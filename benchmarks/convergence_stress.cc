// The convergence run over many seeds: each
// run has three devices edit through handler calls against the reference
// server while it fails and they restart, then checks that every replica
// holds the server's objects and that no acknowledged edit was lost
// (testing/convergence.h). Not a timed benchmark; it counts.
//
//   convergence_stress [runs=100] [first seed=1] [steps=600]
//
// Prints the totals, then each failed run with its seed and what diverged.
// Exits 1 when any run failed.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testing/convergence.h"

int main(int argc, char** argv) {
  if (argc > 4) {
    std::cerr << "usage: convergence_stress [runs=100] [first seed=1] [steps=600]" << std::endl;
    return 2;
  }
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  const uint64_t first_seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const long steps = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 600;
  if (runs < 0 || steps < 0) return 2;

  long acknowledged = 0, refused = 0, restarts = 0, updates = 0, quiet_rounds = 0;
  int64_t faults = 0;
  std::vector<std::string> failed;
  for (long k = 0; k < runs; ++k) {
    syncer::testing::ConvergenceOptions options;
    options.seed = first_seed + static_cast<uint64_t>(k);
    options.steps = static_cast<int>(steps);
    const syncer::testing::ConvergenceOutcome outcome = syncer::testing::RunConvergence(options);
    acknowledged += outcome.acknowledged;
    refused += outcome.refused;
    restarts += outcome.restarts;
    updates += outcome.updates;
    faults += outcome.faults;
    quiet_rounds += outcome.quiet_rounds;
    if (!outcome.ok()) failed.push_back(syncer::testing::DescribeFailure(options, outcome));
  }
  std::cout << runs << " runs of " << steps << " steps: " << acknowledged << " edits acknowledged, " << refused
            << " refused, " << restarts << " restarts, " << updates << " inbox updates, " << faults << " faults dealt, "
            << quiet_rounds << " quiet rounds; " << failed.size() << " runs failed" << std::endl;
  for (const std::string& failure : failed) std::cout << failure << std::endl;
  return failed.empty() ? 0 : 1;
}
