// The killed-devices convergence run (testing/kill_convergence.h) over many
// seeds: each run has devices, each a process of its own, edit through
// handler calls against the reference server in a process of its own, kills
// devices and the server with SIGKILL at seeded moments, then checks that
// every replica holds the server's objects and that no acknowledged edit was
// lost. Not a timed benchmark; it counts.
//
//   kill_stress [--runs N=200] [--seed FIRST=1] [--steps S=400] [--kills K=24] [--jobs J=1]
//               [--devices D=3] [--joining J=2] [--work-dir DIR] [--verbose]
//
// Runs go J at a time, each on a thread of its own with its own processes.
// With --verbose every run's log of kills and restarts is printed too.
// Prints a line per run as it ends, then the totals: runs, kills, edits
// acknowledged, losses, reopen failures and the devices' times from a start
// to caught up; then each failed run with its seed, its replay and what
// went wrong. Exits 1 when any run failed.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/kill_convergence.h"

namespace {

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 200, steps = 400, kills = 24, jobs = 1, devices = 3, joining = 2;
  bool verbose = false;
  uint64_t first_seed = 1;
  std::string work_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--verbose") {
      verbose = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing the value of " << option << std::endl;
      return 2;
    }
    const char* value = argv[++i];
    if (option == "--runs") {
      runs = std::strtol(value, nullptr, 10);
    } else if (option == "--seed") {
      first_seed = std::strtoull(value, nullptr, 10);
    } else if (option == "--steps") {
      steps = std::strtol(value, nullptr, 10);
    } else if (option == "--kills") {
      kills = std::strtol(value, nullptr, 10);
    } else if (option == "--jobs") {
      jobs = std::strtol(value, nullptr, 10);
    } else if (option == "--devices") {
      devices = std::strtol(value, nullptr, 10);
    } else if (option == "--joining") {
      joining = std::strtol(value, nullptr, 10);
    } else if (option == "--work-dir") {
      work_dir = value;
    } else {
      std::cerr << "usage: kill_stress [--runs N] [--seed FIRST] [--steps S] [--kills K] [--jobs J] [--devices D] "
                   "[--joining J] [--work-dir DIR]"
                << std::endl;
      return 2;
    }
  }
  if (runs < 0 || steps <= 0 || kills < 0 || jobs <= 0 || devices <= 0 || joining < 0) return 2;

  std::mutex mutex;
  std::atomic<long> next{0};
  long done = 0, acknowledged = 0, in_doubt = 0, refused = 0, device_kills = 0, server_kills = 0, losses = 0,
       reopen_failures = 0, device_starts = 0, quiet_rounds = 0;
  std::map<std::string, long> by_aim;
  std::map<std::string, long> refused_by_kind;
  std::vector<int64_t> catch_up;
  std::vector<std::string> failed;
  const auto work = [&] {
    for (;;) {
      const long k = next++;
      if (k >= runs) return;
      syncer::testing::KillOptions options;
      options.seed = first_seed + static_cast<uint64_t>(k);
      options.steps = static_cast<int>(steps);
      options.kills = static_cast<int>(kills);
      options.devices = static_cast<int>(devices);
      options.joining = static_cast<int>(joining);
      options.device_program = SYNCER_KILL_DEVICE;
      options.server_program = SYNCER_KILL_SERVER;
      options.work_dir = work_dir;
      const syncer::testing::KillOutcome outcome = syncer::testing::RunKillConvergence(options);
      std::lock_guard<std::mutex> hold(mutex);
      ++done;
      acknowledged += outcome.acknowledged;
      in_doubt += outcome.in_doubt;
      refused += outcome.refused;
      device_kills += outcome.device_kills;
      server_kills += outcome.server_kills;
      losses += static_cast<long>(outcome.losses.size());
      reopen_failures += outcome.reopen_failures;
      device_starts += outcome.device_starts;
      quiet_rounds += outcome.quiet_rounds;
      for (const auto& [aim, count] : outcome.kills_by_aim) by_aim[aim] += count;
      for (const auto& [kind, count] : outcome.refused_by_kind) refused_by_kind[kind] += count;
      catch_up.insert(catch_up.end(), outcome.catch_up_ms.begin(), outcome.catch_up_ms.end());
      std::cout << "run " << done << "/" << runs << ", seed " << options.seed << ": "
                << (outcome.ok() ? "ok" : "FAILED") << ", " << outcome.device_kills << "+" << outcome.server_kills
                << " kills, " << outcome.acknowledged << " acknowledged, " << outcome.losses.size() << " lost, "
                << outcome.quiet_rounds << " quiet rounds" << std::endl;
      if (!outcome.ok()) failed.push_back(syncer::testing::DescribeKillFailure(options, outcome));
      if (verbose) {
        for (const std::string& event : outcome.events) std::cout << "  " << event << std::endl;
      }
    }
  };
  std::vector<std::thread> threads;
  for (long j = 0; j < jobs; ++j) threads.emplace_back(work);
  for (std::thread& thread : threads) thread.join();

  std::cout << runs << " runs of " << steps << " steps and " << kills << " planned kills: " << device_kills
            << " device kills and " << server_kills << " server kills; " << acknowledged << " edits acknowledged, "
            << in_doubt << " in doubt, " << refused << " refused; " << losses << " losses; " << reopen_failures
            << " reopen failures in " << device_starts << " device starts; " << quiet_rounds << " quiet rounds; "
            << failed.size() << " runs failed" << std::endl;
  std::cout << "kills by aim:";
  for (const auto& [aim, count] : by_aim) std::cout << " " << aim << " " << count << ";";
  std::cout << std::endl << "edits refused by kind:";
  for (const auto& [kind, count] : refused_by_kind) std::cout << " " << kind << " " << count << ";";
  std::cout << std::endl;
  std::cout << "from a device's start to caught up, " << catch_up.size()
            << " starts (milliseconds of real time): median " << Percentile(catch_up, 0.5) << ", 90th percentile "
            << Percentile(catch_up, 0.9) << ", 99th percentile " << Percentile(catch_up, 0.99) << ", longest "
            << Percentile(catch_up, 1.0) << std::endl;
  for (const std::string& failure : failed) std::cout << failure << std::endl;
  return failed.empty() ? 0 : 1;
}
