// Ways for the host application to end the process on purpose, so that it can
// test its crash reporting. The engine itself never calls them. Hosts match
// the failed check's record by this header's name and line, so the check
// stays where it is.
#ifndef DESKTOP_WIN_APPLICATION_CRASH_H_
#define DESKTOP_WIN_APPLICATION_CRASH_H_

#include "syncer/core/runtime/log.h"

class Crash {
 public:
  // Ends the process through the C runtime's abort.
  static void Abort();

  // Fails a fatal check: logs "CHECK failed: false" from this header, then
  // aborts.
  static void CheckFail() { CHECK(false); }

  // Ends the process with an access violation.
  static void Segfault();
};

#endif  // DESKTOP_WIN_APPLICATION_CRASH_H_
