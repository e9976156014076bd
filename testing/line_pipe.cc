/*
 * Sends text as one newline-ended line to a descriptor, and splits a line into its words.
 */
#include "testing/line_pipe.h"

#include <cerrno>
#include <sstream>
#include <unistd.h>

namespace syncer::testing {

bool WriteLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A pipe may take part of the text: after 3 of 7 bytes, the next write starts at byte 3.
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace syncer::testing
