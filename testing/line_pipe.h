// The line protocol of the killed-devices run (testing/kill_convergence.h)
// and its processes: each command or report is one line on a pipe, its words
// split by white space.
//
// Plain functions; any thread may call them, one writer to a pipe at a time.
#ifndef TESTING_LINE_PIPE_H_
#define TESTING_LINE_PIPE_H_

#include <string>
#include <vector>

namespace syncer::testing {

// Writes `line` and a newline to `fd`, all of it; false when a write failed
// (the reader has gone).
bool WriteLine(int fd, const std::string& line);

// The words of `line`, split by white space.
std::vector<std::string> Words(const std::string& line);

}  // namespace syncer::testing

#endif  // TESTING_LINE_PIPE_H_
