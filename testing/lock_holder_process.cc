/*
 * Runs the holder program as a child joined by two pipes, one to its input and one from its
 * output. The constructor forks and keeps the parent's ends, AwaitLocked reads the child's first
 * line, and Stop closes the input, drains the output and reaps the child. AwaitLocked has to come
 * before Stop, which discards whatever it reads.
 */
#include "testing/lock_holder_process.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace syncer {
namespace testing {

LockHolderProcess::LockHolderProcess(const std::string& program, const std::string& user_id,
                                     const std::string& directory, const std::string& server_url) {
  int input[2], output[2];
  // Close-on-exec drops these ends in the child, while the dup2 copies stay open. If input[1]
  // survived there, closing input_ would never end the child's input.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {program, user_id, directory, server_url};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // Only calls that are safe between fork and exec.
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(input[0]);
  // While the parent kept this write end, reading output_ could never reach its end.
  close(output[1]);
  input_ = input[1];
  output_ = output[0];
}

LockHolderProcess::~LockHolderProcess() {
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool LockHolderProcess::AwaitLocked() {
  std::string said;
  while (said.find('\n') == std::string::npos) {
    char buffer[64];
    const ssize_t n = ReadWithDeadline(buffer, sizeof buffer);
    if (n <= 0) return false;
    said.append(buffer, static_cast<size_t>(n));
  }
  return said == "locked\n";
}

bool LockHolderProcess::Stop() {
  if (input_ >= 0) close(input_);
  input_ = -1;
  char buffer[64];
  ssize_t got = 0;
  // Ends with 0 once the child's output closes, or -1 on a timeout or error.
  while ((got = ReadWithDeadline(buffer, sizeof buffer)) > 0) {
  }
  if (pid_ <= 0) return false;
  // A holder whose output did not end within the deadline is killed before
  // it is waited for, and the stop fails.
  const bool ended = got == 0;
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_ || !ended) {
    pid_ = -1;
    return false;
  }
  // Keeps the destructor from signalling a reaped pid, which the system may have reused.
  pid_ = -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ssize_t LockHolderProcess::ReadWithDeadline(char* buffer, size_t size) {
  if (output_ < 0) return -1;
  // Set once per call, so a poll interrupted after 10 seconds retries with 20 left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd waiting = {output_, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    return read(output_, buffer, size);
  }
}

}  // namespace testing
}  // namespace syncer
