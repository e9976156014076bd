// What every benchmark binary prints after Google Benchmark's console table:
// each engine figure over the floor it is measured against, from the same
// run. With --benchmark_repetitions the medians are compared, otherwise the
// one run. Called from main only, on one thread.
#ifndef BENCHMARKS_RATIOS_H_
#define BENCHMARKS_RATIOS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace syncer::benchmarks {

// The figures of one run, by benchmark name: the function name, then
// "/arguments" when the benchmark has any.
class Figures {
 public:
  void Add(const std::string& name, double nanoseconds, double items_per_second);

  // The real time of one iteration in nanoseconds, or 0 when it did not run.
  double Nanoseconds(const std::string& name) const;
  const std::map<std::string, double>& nanoseconds() const { return nanoseconds_; }

  // "engine: T ns against floor's T ns: R.RRx", with " (goal: within Gx)"
  // when a goal is given; nothing when either side did not run.
  void PrintRatio(const std::string& engine, const std::string& floor, double goal = 0) const;
  // The same for a throughput, where the floor's rate over the engine's is
  // the ratio.
  void PrintRateRatio(const std::string& engine, const std::string& floor) const;

 private:
  std::map<std::string, double> nanoseconds_;
  std::map<std::string, double> items_per_second_;
};

// Runs the benchmarks the flags select and, when the output is the console
// table, hands the figures to `print` after it. Colours follow
// --benchmark_color and the terminal, as the library's own reporter does.
// Returns main's exit code: 1 for a flag the library does not know.
int RunWithRatios(int argc, char** argv, const std::function<void(const Figures&)>& print);

// The workspace size a benchmark builds: the value of --objects=N, which is
// taken out of argv (before RunWithRatios sees it), or `fallback` without
// one. Exits with a message on a value that is not a positive count.
int64_t TakeObjectsFlag(int* argc, char** argv, int64_t fallback);
// The same for a flag of another name: `flag` is "--name", taken as
// "--name=N".
int64_t TakeCountFlag(int* argc, char** argv, const std::string& flag, int64_t fallback);

// This process's resident memory, now and at its peak, in MiB, from
// /proc/self/status (0 where it cannot be read). ResetPeakResident starts a
// new peak from what is resident now, so that a peak read after a step is
// the step's own high-water mark.
double ResidentMiB();
double PeakResidentMiB();
void ResetPeakResident();
// The one-minute load average, for the figures' context.
double LoadAverage();

}  // namespace syncer::benchmarks

#endif  // BENCHMARKS_RATIOS_H_
