// The progress line of a sync: redrawn in place on standard error when it is
// a terminal, never elsewhere (a log or a pipe gets no carriage returns).
// Whatever else is written to standard error clears the line first.
//
// Threads: one Progress belongs to the thread that syncs; it is never
// shared.
#ifndef TOOLS_SYNCER_PROGRESS_H_
#define TOOLS_SYNCER_PROGRESS_H_

#include <cstddef>
#include <string>

#include "tools/syncer/account.h"
#include "tools/syncer/cli.h"

namespace syncer::cli {

class Progress {
 public:
  // `label` opens the line ("syncing: ", "device A: ").
  Progress(const Io& io, const std::string& label);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Show(const AccountCounters& counters, size_t pending_bulk, size_t announced_bulk);
  // While the server fails: what failed, in a few words, and when the next
  // attempt comes.
  void ShowRetry(const std::string& what, double seconds);
  void Clear();

 private:
  void Draw(const std::string& text);

  const Io& io_;
  const std::string label_;
  bool drawn_ = false;
};

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_PROGRESS_H_
