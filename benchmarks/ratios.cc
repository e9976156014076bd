/*
 * Runs the selected benchmarks, gathers their times and rates by name while the console table is
 * printed, and then lets the caller print ratios from them. RunWithRatios reads the output flags,
 * initialises the library and passes a RatioReporter to it; the reporter fills a Figures and hands
 * it to the callback when the library finalises it. Count flags must be taken out of argv before
 * that, or the library would reject them as unknown. The memory and load readers stand apart and
 * give 0 when a reading fails.
 */
#include "benchmarks/ratios.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace syncer::benchmarks {
namespace {

double NanosecondsPer(benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kSecond:
      return 1e9;
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kMicrosecond:
      return 1e3;
    default:
      return 1;
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(OutputOptions options, const std::function<void(const Figures&)>& print)
      : ConsoleReporter(options), print_(print) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run leaves no figure, so ratios that name it are not printed.
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      // Of the aggregates only the median passes; mean and deviation would otherwise overwrite the
      // figure under the same name.
      if (run.run_type != Run::RT_Iteration && !median) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      // A median, once there is one, stands for its repetitions.
      if (!median && medians_.count(name)) continue;
      if (median) medians_.insert(name);
      const auto items = run.counters.find("items_per_second");
      // The adjusted time is in the run's own unit, so 2.5 in milliseconds is stored as 2,500,000
      // ns. A missing rate is passed as 0, which Add does not store.
      figures_.Add(name, run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit),
                   items == run.counters.end() ? 0 : items->second.value);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    print_(figures_);
  }

 private:
  // Held by reference, so the callback must outlive the reporter; RunWithRatios keeps it alive for
  // the whole run.
  const std::function<void(const Figures&)>& print_;
  Figures figures_;
  std::set<std::string> medians_;
};

// A "Name:   N kB" line of /proc/self/status, in MiB.
double StatusMiB(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    // Requiring the colon right after the name stops a match on a longer field that merely begins
    // with it.
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      // strtod skips the blanks and stops before "kB": 20480 kB becomes 20.
      return std::strtod(line.c_str() + length + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

}  // namespace

int64_t TakeCountFlag(int* argc, char** argv, const std::string& flag, int64_t fallback) {
  const std::string prefix = flag + "=";
  int64_t count = fallback;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) {
      // Kept arguments move down in place; kept never exceeds i, so no unread entry is
      // overwritten.
      argv[kept++] = argv[i];
      continue;
    }
    char* end = nullptr;
    count = std::strtoll(argv[i] + prefix.size(), &end, 10);
    // Rejects an empty value, trailing characters as in "--objects=10k", zero and negatives. When
    // the flag is repeated, the last value wins.
    if (end == argv[i] + prefix.size() || *end != '\0' || count <= 0) {
      std::fprintf(stderr, "%s: %s takes a positive count, not \"%s\"\n", argv[0], flag.c_str(), argv[i]);
      std::exit(1);
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return count;
}

int64_t TakeObjectsFlag(int* argc, char** argv, int64_t fallback) {
  return TakeCountFlag(argc, argv, "--objects", fallback);
}

double ResidentMiB() { return StatusMiB("VmRSS"); }
double PeakResidentMiB() { return StatusMiB("VmHWM"); }
// The temporary stream closes at the end of the statement, which flushes the write before the
// function returns.
void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

void Figures::Add(const std::string& name, double nanoseconds, double items_per_second) {
  // A later figure replaces an earlier one, which is how a median takes the place of its
  // repetitions.
  nanoseconds_[name] = nanoseconds;
  if (items_per_second > 0) items_per_second_[name] = items_per_second;
}

double Figures::Nanoseconds(const std::string& name) const {
  const auto found = nanoseconds_.find(name);
  return found == nanoseconds_.end() ? 0 : found->second;
}

void Figures::PrintRatio(const std::string& engine, const std::string& floor, double goal) const {
  const double e = Nanoseconds(engine);
  const double f = Nanoseconds(floor);
  // Zero means no figure; returning here also avoids dividing by it.
  if (e <= 0 || f <= 0) return;
  std::printf("%s: %.4g ns against %s's %.4g ns: %.2fx", engine.c_str(), e, floor.c_str(), f, e / f);
  if (goal > 0) std::printf(" (goal: within %.2gx)", goal);
  std::printf("\n");
}

void Figures::PrintRateRatio(const std::string& engine, const std::string& floor) const {
  const auto e = items_per_second_.find(engine);
  const auto f = items_per_second_.find(floor);
  if (e == items_per_second_.end() || f == items_per_second_.end()) return;
  // The division is turned round so that above 1 still means a slower engine: 150 items/s against
  // 300 gives 2.00x.
  std::printf("%s: %.4g items/s against %s's %.4g items/s: %.2fx\n", engine.c_str(), e->second, floor.c_str(),
              f->second, f->second / e->second);
}

int RunWithRatios(int argc, char** argv, const std::function<void(const Figures&)>& print) {
  // The flags are read before the library takes them out of argv.
  bool console = true;
  bool color = ::isatty(STDOUT_FILENO);
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag.rfind("--benchmark_format=", 0) == 0) console = flag == "--benchmark_format=console";
    if (flag.rfind("--benchmark_color=", 0) == 0) {
      const std::string value = flag.substr(sizeof("--benchmark_color=") - 1);
      // "auto" keeps the colour value found so far, at first whether stdout is a terminal; other
      // values outside the three refusals turn it on.
      color = value != "false" && value != "no" && value != "0" && (value != "auto" || color);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The machine may be shared: its load stands beside the figures.
  const double load_before = LoadAverage();
  if (console) {
    RatioReporter reporter(color ? benchmark::ConsoleReporter::OO_Defaults : benchmark::ConsoleReporter::OO_Tabular,
                           print);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    // For other formats the library picks its own reporter, and neither the callback nor the load
    // line adds text to the output.
    benchmark::RunSpecifiedBenchmarks();
  }
  if (console) std::printf("load average: %.2f before the run, %.2f after\n", load_before, LoadAverage());
  benchmark::Shutdown();
  return 0;
}

}  // namespace syncer::benchmarks
