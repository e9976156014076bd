// The dispatcher: one row per command, looked up by name; the usage is made
// from the same rows. Each command lives in a file of its own (commands.h).
#include "tools/syncer/cli.h"

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools/syncer/arguments.h"
#include "tools/syncer/commands.h"
#include "tools/syncer/log_setup.h"

namespace syncer::cli {
namespace {

struct Command {
  const char* name;
  int (*run)(const std::vector<std::string>& args, const Io& io);
  const CommandHelp* help;
};

// In the order of the usage.
const Command kCommands[] = {
    {"sync", Sync, &kSyncHelp},
    {"call", Call, &kCallHelp},
    {"serve", Serve, &kServeHelp},
    {"demo", Demo, &kDemoHelp},
};

}  // namespace

std::string UsageText() {
  std::string text = "usage:\n";
  for (const Command& command : kCommands) text += std::string("  ") + command.help->usage + "\n";
  return text;
}

int Run(const std::vector<std::string>& args, const Io& io) {
  InstallLog();
  // What the program makes is its user's alone: the data folders, the
  // replica's store (LevelDB makes its files with the default modes, and
  // makes more of them as it runs), the log, the server's store. The engine's
  // threads end before Run returns, and the mask with them.
  struct PrivateFiles {
    const mode_t previous = umask(S_IRWXG | S_IRWXO);
    ~PrivateFiles() { umask(previous); }
  } private_files;
  if (args.empty()) return Usage(io, "no command");
  const std::string& name = args[0];
  for (const Command& command : kCommands) {
    if (name == command.name) return command.run(args, io);
  }
  if (name == "help" || name == "--help" || name == "-h") {
    *io.out << UsageText();
    return kOk;
  }
  return Usage(io, "unknown command " + name);
}

}  // namespace syncer::cli
