// The writer process of the killed-writer tests (testing/crash_writer.cc),
// started, killed with SIGKILL once it has acknowledged a given number of
// batches, and reaped.
//
// The writer reports each batch whose write succeeded with a line on a pipe,
// written straight to the pipe after the write returned, so every batch the
// parent reads of was committed; the batch after the last one read may or
// may not have been. Every wait on the writer has a deadline.
//
// Call from one thread at a time: the writer is started with fork and exec.
#ifndef TESTING_CRASH_CHILD_H_
#define TESTING_CRASH_CHILD_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace syncer::testing {

struct WriterRun {
  // The batches the writer acknowledged, all of them from 1.
  int acknowledged = 0;
  // It wrote every batch and exited before it was killed.
  bool finished = false;
  // Why the run told nothing (the writer could not start, a wait passed its
  // deadline, a write failed, the writer died of something else); empty when
  // the run went as planned.
  std::string error;
};

// Runs `writer` on `data_folder` (which must exist) with the workload of
// `seed`, `batches` batches long, and kills it once it has acknowledged
// `kill_after` of them (at once when 0; not at all when it is `batches` or
// more: then the writer finishes). The writer's standard error goes to
// `log_path`, or nowhere when it is empty. Each wait gives up after
// `deadline_ms` milliseconds.
WriterRun RunAndKillWriter(const std::string& writer, const std::string& data_folder, uint64_t seed, int batches,
                           int kill_after, int deadline_ms, const std::string& log_path);

// The same for a writer program of any arguments: `args` follow its path.
// `on_acknowledged`, when set, is called on this thread with each new count
// of acknowledged batches as soon as it is read (a test releases a server's
// held replies there, say).
WriterRun RunAndKillWriter(const std::string& writer, const std::vector<std::string>& args, int batches, int kill_after,
                           int deadline_ms, const std::string& log_path,
                           const std::function<void(int acknowledged)>& on_acknowledged);

}  // namespace syncer::testing

#endif  // TESTING_CRASH_CHILD_H_
