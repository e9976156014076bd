// The `syncer` program; tools/syncer/cli.h says what it does.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/syncer/cli.h"

namespace {

int stop_pipe[2] = {-1, -1};

// All a handler may do: the follower reads the pipe. Non-blocking, so that
// a signal that finds it full (told already) does not wait.
void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = write(stop_pipe[1], &byte, 1);
  errno = saved;
}

int CatchStopSignals() {
  if (stop_pipe[0] >= 0) return stop_pipe[0];
  if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The engine's threads' system calls go on where the signal finds them.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return stop_pipe[0];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // The server's threads inherit the mask, so that the signal reaches the
  // wait below and the server stops cleanly.
  if (!args.empty() && args[0] == "serve") pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  syncer::cli::Io io;
  io.out = &std::cout;
  io.err = &std::cerr;
  io.terminal = isatty(STDERR_FILENO) == 1;
  io.serving = [&](const std::string&) {
    int signal = 0;
    sigwait(&stop_signals, &signal);
  };
  io.stop_signals = CatchStopSignals;
  return syncer::cli::Run(args, io);
}
