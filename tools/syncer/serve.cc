// `syncer serve`: the reference server alone, seeded with the demo account
// on its first start, until the host's `serving` returns.
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "syncer.pb.h"
#include "syncer/core/runtime/random.h"
#include "testing/reference_server/reference_server.h"
#include "tools/syncer/arguments.h"
#include "tools/syncer/commands.h"
#include "tools/syncer/data_folder.h"
#include "tools/syncer/log_setup.h"
#include "tools/syncer/problems.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

}  // namespace

const CommandHelp kServeHelp = {"syncer serve --data DIR [--port N]",
                                "The reference server alone, its store in DIR; its first start seeds the demo\n"
                                "account and writes a token for each of two devices to DIR/token and\n"
                                "DIR/token-2. Runs until interrupted.\n"
                                "--verbose: the log on standard error.\n"};

// Checks the command line before anything is made, then starts the server, seeds what the folder
// still lacks, prints how to connect and hands control to the host. The server object lives in
// this call, so seeding and serving use the same running instance.
int Serve(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"data", "port"}, {"verbose"}, &arguments, &error)) return Usage(io, error);
  if (arguments.help) return Help(io, kServeHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  if (!arguments.options.count("data")) return Usage(io, "serve needs --data");
  int port = 0;
  if (arguments.options.count("port")) {
    const std::string& text = arguments.options["port"];
    // The tests run left to right, so std::stoi sees one to five digits and cannot overflow: 99999
    // is the largest it gets. "70000" passes the digit tests and falls to the range, while "-1"
    // falls to the digit test.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > 65535) {
      return Usage(io, "--port takes a number from 0 to 65535, not '" + text + "'");
    }
    port = std::stoi(text);
  }
  const std::string data = arguments.options["data"];
  if (!MakeDataFolder(io, data, &error)) return Fail(io, kBadDataFolder, error);
  LogToFolder(data, arguments.switches.count("verbose") > 0);

  testing::ReferenceServer::Options options;
  options.data_dir = (fs::path(data) / "store").string();
  // Stays 0 without --port. The address printed below is the one the server reports, not this
  // number.
  options.port = port;
  testing::ReferenceServer server(options);
  if (!server.Start(&error)) return Fail(io, kFailed, "the server does not start: " + error);
  const std::string token_path = (fs::path(data) / kTokenFile).string();
  const std::string second_token_path = (fs::path(data) / kSecondTokenFile).string();
  std::error_code ec;
  // The token file marks a finished seeding. With an error code passed in, a lookup that fails
  // throws nothing and reads as absent.
  if (!fs::exists(token_path, ec)) {
    const std::string token = GenerateRandomHex();
    const Payload workspace = DemoWorkspace(WorkspaceShape());
    // The chain stops at the first step that fails, whose words are left in `error`. The file
    // comes last, so its token is one the server has already accepted, and a failure before it
    // leaves the next start to try the seeding again.
    if (!server.AddAccount(DemoUserId(), &error) || !server.AddToken(DemoUserId(), token, &error) ||
        !server.Seed(DemoUserId(), workspace, &error) || !WritePrivateFile(token_path, token + "\n", &error)) {
      return Fail(io, kFailed, "the demo account cannot be seeded: " + error);
    }
    *io.out << "seeded account " << DemoUserId() << " with " << CountWorkspaceObjects(workspace) << " objects\n";
  }
  // A second device's, also for a folder seeded before there were two.
  if (!fs::exists(second_token_path, ec)) {
    const std::string token = GenerateRandomHex();
    // The same order as above: the server takes the token first, then the file is written.
    if (!server.AddToken(DemoUserId(), token, &error) || !WritePrivateFile(second_token_path, token + "\n", &error)) {
      return Fail(io, kFailed, "the second device's token cannot be made: " + error);
    }
  }
  *io.out << "serving " << server.base_url() << " (store in " << options.data_dir << ")\n"
          << "sync with: syncer sync --server " << server.base_url() << " --user " << DemoUserId() << " --token-file "
          << token_path << " --data FOLDER\n"
          << "a second device: the same with --token-file " << second_token_path << " and a FOLDER of its own\n"
          << std::flush;
  // The server runs for as long as this call lasts. With no `serving` set, it is stopped right
  // after the lines above are printed.
  if (io.serving) io.serving(server.base_url());
  server.Stop();
  return kOk;
}

}  // namespace syncer::cli
