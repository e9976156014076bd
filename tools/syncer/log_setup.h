// The engine's log, kept out of the terminal: every record goes to the
// target the command sets (DIR/syncer.log, or standard error with
// --verbose, or nowhere), through one channel registered before the
// engine's first record, so that the log adds no standard-error channel of
// its own. And the device the engine reports itself as.
//
// Threads: the engine's threads write records at any time; the target may
// be changed meanwhile (the channel's lock orders the two).
#ifndef TOOLS_SYNCER_LOG_SETUP_H_
#define TOOLS_SYNCER_LOG_SETUP_H_

#include <string>

namespace syncer::cli {

// Registers the program's channel once; later calls do nothing.
void InstallLog();

// Records go to `folder`/syncer.log, or to standard error when `verbose`,
// or nowhere when `folder` is empty.
void LogToFolder(const std::string& folder, bool verbose);

// The device the engine describes in its requests, set once per process.
void DescribeDevice();

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_LOG_SETUP_H_
