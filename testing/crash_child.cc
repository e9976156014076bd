#include "testing/crash_child.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace syncer::testing {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `fd` to be readable (or closed) until the deadline.
bool AwaitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The writer's pipe and the lines it said.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}

  // Reads what is there; false at the end of the pipe or on an error.
  bool ReadSome() {
    char buffer[256];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      Take(line);
    }
    return true;
  }

  int acknowledged() const { return acknowledged_; }
  bool finished() const { return finished_; }
  const std::string& error() const { return error_; }

 private:
  void Take(const std::string& line) {
    if (line == "done") {
      finished_ = true;
      return;
    }
    char* end = nullptr;
    const long number = std::strtol(line.c_str(), &end, 10);
    if (end == line.c_str() || *end != '\0' || number != acknowledged_ + 1) {
      if (error_.empty()) error_ = "the writer said '" + line + "' after batch " + std::to_string(acknowledged_);
      return;
    }
    acknowledged_ = static_cast<int>(number);
  }

  const int fd_;
  std::string pending_;
  int acknowledged_ = 0;
  bool finished_ = false;
  std::string error_;
};

// Reaps the child, waiting for it until the deadline through a process file
// descriptor where the kernel has them.
bool Reap(pid_t pid, Clock::time_point deadline, int* status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const bool exited = AwaitReadable(pidfd, deadline);
    close(pidfd);
    if (!exited) return false;
  }
  for (;;) {
    const pid_t reaped = waitpid(pid, status, 0);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) return false;
  }
}

}  // namespace

WriterRun RunAndKillWriter(const std::string& writer, const std::string& data_folder, uint64_t seed, int batches,
                           int kill_after, int deadline_ms, const std::string& log_path) {
  return RunAndKillWriter(writer, {data_folder, std::to_string(seed), std::to_string(batches)}, batches, kill_after,
                          deadline_ms, log_path, nullptr);
}

WriterRun RunAndKillWriter(const std::string& writer, const std::vector<std::string>& writer_args, int batches,
                           int kill_after, int deadline_ms, const std::string& log_path,
                           const std::function<void(int acknowledged)>& on_acknowledged) {
  WriterRun run;
  int reports[2];
  if (pipe2(reports, O_CLOEXEC) != 0) {
    run.error = "no pipe";
    return run;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<std::string> args = {writer};
  args.insert(args.end(), writer_args.begin(), writer_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = log_path.empty() ? "/dev/null" : log_path;

  const pid_t pid = fork();
  if (pid < 0) {
    close(reports[0]);
    close(reports[1]);
    run.error = "no fork";
    return run;
  }
  if (pid == 0) {
    dup2(reports[1], STDOUT_FILENO);
    const int input = open("/dev/null", O_RDONLY);
    if (input >= 0) dup2(input, STDIN_FILENO);
    const int errors = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errors >= 0) dup2(errors, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(reports[1]);

  Reports said(reports[0]);
  bool open = true;
  bool timed_out = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  // A writer that is to write everything is left to finish: killed after
  // its last report, it might not have said "done" yet.
  const bool kills = kill_after < batches;
  while (open && (!kills || said.acknowledged() < kill_after) && said.error().empty()) {
    if (!AwaitReadable(reports[0], deadline)) {
      timed_out = true;
      break;
    }
    const int before = said.acknowledged();
    open = said.ReadSome();
    if (on_acknowledged && said.acknowledged() != before) on_acknowledged(said.acknowledged());
    // Each report gives the writer a new deadline for the next one.
    deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  }
  if (kills || timed_out || !said.error().empty()) kill(pid, SIGKILL);
  // What the writer said before the kill landed counts too: it was committed.
  deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  while (open && !timed_out) {
    if (!AwaitReadable(reports[0], deadline)) {
      timed_out = true;
      break;
    }
    open = said.ReadSome();
  }
  close(reports[0]);
  int status = 0;
  const bool reaped = Reap(pid, Clock::now() + std::chrono::milliseconds(deadline_ms), &status);

  run.acknowledged = said.acknowledged();
  run.finished = said.finished();
  if (!said.error().empty()) {
    run.error = said.error();
  } else if (timed_out) {
    run.error = "the writer said nothing for " + std::to_string(deadline_ms) + " ms after batch " +
                std::to_string(run.acknowledged);
  } else if (!reaped) {
    run.error = "the writer did not die";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    run.error = "the writer exited with status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
    run.error = "the writer died of signal " + std::to_string(WTERMSIG(status));
  } else if (WIFEXITED(status) && !run.finished) {
    run.error = "the writer exited before it wrote every batch";
  }
  return run;
}

}  // namespace syncer::testing
