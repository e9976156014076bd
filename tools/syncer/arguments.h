// The command line of every command: its options and switches parsed, and
// the answers to a line that asks for help or cannot be run (the command's
// usage, the whole usage with the fault named). The values' own checks
// (the server URL of cli.h, the user id) live here too, so that each
// command refuses the same input in the same words.
//
// Threads: plain functions of their arguments, called on the command's
// thread.
#ifndef TOOLS_SYNCER_ARGUMENTS_H_
#define TOOLS_SYNCER_ARGUMENTS_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/syncer/cli.h"

namespace syncer::cli {

// Each command's line of the usage, and what its --help adds.
struct CommandHelp {
  const char* usage;
  const char* details;
};

struct Arguments {
  std::map<std::string, std::string> options;
  std::set<std::string> switches;
  std::vector<std::string> positional;
  // --help (or -h) came where an option could: the command's help is
  // printed, whatever else the line holds.
  bool help = false;
};

// Options take a value ("--name VALUE" or "--name=VALUE"); switches none.
// The words after `first` are parsed; the first fault found is the error.
bool ParseArguments(const std::vector<std::string>& args, size_t first, const std::set<std::string>& options,
                    const std::set<std::string>& switches, Arguments* out, std::string* error);

// The line was refused: the fault and the whole usage on standard error;
// kUsage.
int Usage(const Io& io, const std::string& error);
// `help` on standard output; kOk.
int Help(const Io& io, const CommandHelp& help);

// An account's id as the server makes them: 11 letters or digits.
bool ValidUserId(const std::string& id);

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_ARGUMENTS_H_
