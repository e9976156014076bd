// The killed-writer loop of database_reliability_test, many more times: each
// run has the writer (testing/crash_writer.cc) write a seeded workload into a
// fresh database, kills it with SIGKILL after a seeded number of acknowledged
// batches, reopens the database and checks it. Not a timed benchmark; it
// counts.
//
//   crash_stress [runs=1000] [first seed=1] [batches=40]
//
// Prints the runs, the losses (acknowledged objects at neither the value
// their batches left nor the value of the batch in flight), half-written
// local edits and claims, payloads in flight stored in part (allowed),
// misplaced checkpoints, unexpected objects, failed reopens and start-up
// loads, and the runs with index, dirty-marker or checksum differences, then
// the seeds of the failed runs. Exits 1 when any run failed.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testing/crash_workload.h"

int main(int argc, char** argv) {
  if (argc > 4) {
    std::cerr << "usage: crash_stress [runs=1000] [first seed=1] [batches=40]" << std::endl;
    return 2;
  }
  const std::string writer = SYNCER_CRASH_WRITER;
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  const uint64_t first_seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const int batches = argc > 3 ? static_cast<int>(std::strtol(argv[3], nullptr, 10)) : 40;
  if (runs < 0 || batches < 0) return 2;

  long killed = 0, acknowledged = 0, lost = 0, runs_with_loss = 0, half_written = 0, partial_payloads = 0;
  long checkpoints = 0, unexpected = 0, open_failures = 0, index_runs = 0, dirty_runs = 0, checksum_runs = 0;
  long startup_failures = 0, harness_errors = 0;
  std::vector<uint64_t> failed;
  for (long k = 0; k < runs; ++k) {
    const uint64_t seed = first_seed + static_cast<uint64_t>(k);
    const syncer::testing::CrashTrial trial =
        syncer::testing::RunCrashTrial(writer, seed, batches, syncer::testing::CrashKillPoint(seed, batches), 60000);
    if (!trial.run.error.empty()) {
      ++harness_errors;
      failed.push_back(seed);
      std::cerr << "seed " << seed << ": " << trial.run.error << std::endl;
      continue;
    }
    const syncer::testing::CrashReport& report = trial.report;
    if (!trial.run.finished) ++killed;
    acknowledged += trial.run.acknowledged;
    lost += report.lost;
    if (report.lost > 0) ++runs_with_loss;
    if (report.half_written) ++half_written;
    if (report.partial_payload) ++partial_payloads;
    if (report.checkpoint_wrong) ++checkpoints;
    unexpected += report.unexpected;
    if (report.open_failed) ++open_failures;
    if (report.startup_failed) ++startup_failures;
    if (!report.index_differences.empty()) ++index_runs;
    if (!report.dirty_differences.empty()) ++dirty_runs;
    if (!report.checksum_differences.empty()) ++checksum_runs;
    if (!report.ok()) {
      failed.push_back(seed);
      std::cerr << "seed " << seed << ", killed after " << trial.kill_after << ", " << trial.run.acknowledged
                << " acknowledged:";
      for (const std::string& line : report.details) std::cerr << "\n  " << line;
      std::cerr << std::endl;
    }
  }
  std::cout << "runs " << runs << " (killed before the last batch " << killed << ", batches acknowledged "
            << acknowledged << ")\n"
            << "losses " << lost << " (in " << runs_with_loss << " runs)\n"
            << "half-written local edits and claims " << half_written << "\n"
            << "payloads in flight stored in part (allowed) " << partial_payloads << "\n"
            << "checkpoints past missing data " << checkpoints << "\n"
            << "unexpected objects " << unexpected << "\n"
            << "failed reopens " << open_failures << ", failed start-up loads " << startup_failures << "\n"
            << "runs with index differences " << index_runs << ", dirty-marker differences " << dirty_runs
            << ", checksum differences " << checksum_runs << "\n"
            << "harness errors " << harness_errors << "\n";
  if (!failed.empty()) {
    std::cout << "failed seeds:";
    for (uint64_t seed : failed) std::cout << " " << seed;
    std::cout << "\n";
  }
  return failed.empty() ? 0 : 1;
}
