// The program's commands, one file each (sync.cc, call.cc, serve.cc,
// demo.cc): what cli.h's Run dispatches to, with the usage line and help of
// each. cli.h says what each command does.
//
// Threads: each command runs on the thread that calls Run.
#ifndef TOOLS_SYNCER_COMMANDS_H_
#define TOOLS_SYNCER_COMMANDS_H_

#include <string>
#include <vector>

#include "tools/syncer/arguments.h"
#include "tools/syncer/cli.h"

namespace syncer::cli {

// `args` as Run has them: the command's name first.
int Sync(const std::vector<std::string>& args, const Io& io);
int Call(const std::vector<std::string>& args, const Io& io);
int Serve(const std::vector<std::string>& args, const Io& io);
int Demo(const std::vector<std::string>& args, const Io& io);

extern const CommandHelp kSyncHelp;
extern const CommandHelp kCallHelp;
extern const CommandHelp kServeHelp;
extern const CommandHelp kDemoHelp;

// Every command's usage line, as `syncer help` prints it.
std::string UsageText();

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_COMMANDS_H_
