// The engine's foundation against its floors, in one run:
//
// - Metrics::Record from 8 threads at once (the name checked, the metric built,
//   stamped and queued under the queue's lock) against the same number of
//   pushes of the same name and arguments into a vector guarded by a
//   std::mutex. Both keep at most the queue's bound of entries.
// - The wake-up of a loop, from ScheduleNow to the first instruction of the
//   pass it starts, against a bare condition-variable hand-off from one thread
//   to another that waits for it. Both sides are asleep when they are woken.
//   The same hand-off over the engine's own Mutex and CondVar shows what of
//   the difference is theirs.
//
// After the console table, each engine figure is printed over its floor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "benchmarks/ratios.h"
#include "syncer/app/loops/loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/time.h"

namespace {

constexpr int kRecordingThreads = 8;

const std::string kName = "document_opened";
const std::map<std::string, std::string> kArguments = {{"source", "sidebar"}, {"type", "spreadsheet"}};

syncer::Metrics* metrics;

void BM_Metrics_Record(benchmark::State& state) {
  if (state.thread_index() == 0) metrics = new syncer::Metrics;
  for (auto _ : state) metrics->Record(kName, kArguments);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete metrics;
}
BENCHMARK(BM_Metrics_Record)->Threads(kRecordingThreads)->UseRealTime();

// What a caller hands over, copied as the queue copies it.
struct Entry {
  std::string name;
  std::map<std::string, std::string> arguments;
  int64_t usec;
};

std::mutex vector_mutex;
std::vector<Entry>* entries;

void BM_Floor_VectorPush(benchmark::State& state) {
  if (state.thread_index() == 0) {
    entries = new std::vector<Entry>;
    entries->reserve(syncer::Metrics::kDefaultMaxQueued);
  }
  for (auto _ : state) {
    Entry entry{kName, kArguments, syncer::timestamp()};
    std::lock_guard<std::mutex> hold(vector_mutex);
    // The same bound: each entry is destroyed once, as the queue drops one.
    if (entries->size() == syncer::Metrics::kDefaultMaxQueued) entries->clear();
    entries->push_back(std::move(entry));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete entries;
}
BENCHMARK(BM_Floor_VectorPush)->Threads(kRecordingThreads)->UseRealTime();

using Clock = std::chrono::steady_clock;

// A loop whose pass notes when it began and tells the benchmark.
class WakeLoop : public syncer::Loop {
 public:
  ~WakeLoop() override { Stop(); }
  std::string Name() const override { return "WakeLoop"; }

  // The start of pass `count` (counted from 1), once it has run.
  Clock::time_point AwaitPass(uint64_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    ran_.wait(hold, [&] { return passes_ >= count; });
    return started_;
  }

 protected:
  void ExecuteUpdate() override {
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      started_ = now;
      ++passes_;
    }
    ran_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ran_;
  Clock::time_point started_;  // guarded by mutex_
  uint64_t passes_ = 0;        // guarded by mutex_
};

void BM_Loop_WakeUp(benchmark::State& state) {
  WakeLoop loop;
  loop.Start();
  uint64_t passes = 0;
  for (auto _ : state) {
    // ScheduleNow succeeds only once the last pass has ended and the thread
    // sleeps again; the time runs from the call that succeeded.
    Clock::time_point asked;
    do {
      asked = Clock::now();
    } while (!loop.ScheduleNow());
    const Clock::time_point started = loop.AwaitPass(++passes);
    state.SetIterationTime(std::chrono::duration<double>(started - asked).count());
  }
  loop.Stop();
}
BENCHMARK(BM_Loop_WakeUp)->UseManualTime();

// The hand-off of the floor, on the given mutex and condition variable.
template <typename Mutex, typename CondVar, typename Guard>
void HandOff(benchmark::State& state, Mutex& mutex, CondVar& wake) {
  std::mutex reply_mutex;
  std::condition_variable woke;
  bool asleep = false;        // guarded by mutex; the worker waits on `wake`
  bool asked = false;         // guarded by mutex
  bool stop = false;          // guarded by mutex
  uint64_t handed = 0;        // guarded by reply_mutex
  Clock::time_point started;  // guarded by reply_mutex
  std::thread worker([&] {
    Guard hold(mutex);
    for (;;) {
      asleep = true;
      while (!asked && !stop) wake.Wait(hold);
      asleep = false;
      if (stop) return;
      const Clock::time_point now = Clock::now();
      asked = false;
      {
        std::lock_guard<std::mutex> reply(reply_mutex);
        started = now;
        ++handed;
      }
      woke.notify_one();
    }
  });
  uint64_t count = 0;
  for (auto _ : state) {
    // Asked only once the worker sleeps, as a loop is woken only once its
    // last pass has ended; the time runs from the store that wakes it.
    Clock::time_point asked_at;
    for (;;) {
      Guard hold(mutex);
      if (!asleep) continue;
      asked_at = Clock::now();
      asked = true;
      break;
    }
    wake.Signal();
    std::unique_lock<std::mutex> reply(reply_mutex);
    woke.wait(reply, [&] { return handed > count; });
    ++count;
    state.SetIterationTime(std::chrono::duration<double>(started - asked_at).count());
  }
  {
    Guard hold(mutex);
    stop = true;
  }
  wake.Signal();
  worker.join();
}

// A std::condition_variable over a std::mutex.
struct StdCondVar {
  std::condition_variable cv;
  void Wait(std::unique_lock<std::mutex>& hold) { cv.wait(hold); }
  void Signal() { cv.notify_one(); }
};

void BM_Floor_CondVarHandOff(benchmark::State& state) {
  std::mutex mutex;
  StdCondVar wake;
  HandOff<std::mutex, StdCondVar, std::unique_lock<std::mutex>>(state, mutex, wake);
}
BENCHMARK(BM_Floor_CondVarHandOff)->UseManualTime();

// The engine's own lock and condition variable, which every loop waits on:
// what of the loop's wake-up is theirs rather than the loop's.
struct EngineGuard {
  explicit EngineGuard(syncer::Mutex& mutex) : lock(&mutex) {}
  syncer::Lock lock;
};
struct EngineCondVar {
  explicit EngineCondVar(syncer::Mutex* mutex) : cv(mutex) {}
  syncer::CondVar cv;
  void Wait(EngineGuard&) { cv.Wait(); }
  void Signal() { cv.Signal(); }
};

void BM_Floor_EngineCondVarHandOff(benchmark::State& state) {
  syncer::Mutex mutex;
  EngineCondVar wake(&mutex);
  HandOff<syncer::Mutex, EngineCondVar, EngineGuard>(state, mutex, wake);
}
BENCHMARK(BM_Floor_EngineCondVarHandOff)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  const int exit_code = syncer::benchmarks::RunWithRatios(argc, argv, [](const syncer::benchmarks::Figures& figures) {
    figures.PrintRateRatio("BM_Metrics_Record", "BM_Floor_VectorPush");
    figures.PrintRatio("BM_Loop_WakeUp", "BM_Floor_CondVarHandOff");
    figures.PrintRatio("BM_Loop_WakeUp", "BM_Floor_EngineCondVarHandOff");
  });
  return exit_code;
}
