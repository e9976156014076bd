// The `syncer` program; tools/syncer/cli.h says what it does.
#include <cstdio>
#include <iostream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/syncer/cli.h"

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
  return syncer::cli::Run(args, io);
}
