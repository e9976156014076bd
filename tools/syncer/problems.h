// What the user is told when something fails: a failed exchange with the
// server in a few words and in full (Problem), a write the local store
// refused, and the one line on standard error of a command that ends on a
// failure. Words, never a secret: a token or a request body is never in
// them.
//
// Threads: plain functions, called on the command's thread.
#ifndef TOOLS_SYNCER_PROBLEMS_H_
#define TOOLS_SYNCER_PROBLEMS_H_

#include <string>

#include "syncer/app/api/api_windows_http.h"
#include "syncer/core/database/database.h"
#include "tools/syncer/cli.h"

namespace syncer::cli {

// What the user is told of a failed exchange with `server`: a few words for
// the progress line, and the whole of it.
struct Problem {
  std::string brief;
  std::string words;
  // libcurl's words, or the status with its reason.
  std::string detail;
  // A redirect: the server URL it points to.
  std::string redirect;
};

Problem Describe(const HttpFailure& failure, const std::string& server);

// scheme://host:port of an http or https URL, or empty.
std::string Origin(const std::string& url);

// A write to the replica in `folder` that the store refused, in its words.
std::string CannotWrite(const std::string& folder, const std::string& status);

// A read of the replica in `folder` that the store refused, in its words:
// damage (the next start rescues the edits) or a disk that refused.
std::string CannotRead(const std::string& folder, const std::string& status);

// What the start found of damage to the replica in `folder` and did about
// it, with what the user is to do now, in one line.
std::string RepairWords(const std::string& folder, const StoreRepair& repair);

// "syncer: `error`" on standard error; returns `code`.
int Fail(const Io& io, int code, const std::string& error);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_PROBLEMS_H_
