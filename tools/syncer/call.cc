// `syncer call`: one handler request, from its JSON, to the local replica
// through the window bridge, and the answer printed as JSON. While a
// follower holds the replica, the call is made in its engine, through its
// control socket (control_socket.h), and printed the same way.
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "handlers.pb.h"
#include "tools/syncer/account.h"
#include "tools/syncer/arguments.h"
#include "tools/syncer/commands.h"
#include "tools/syncer/control_socket.h"
#include "tools/syncer/data_folder.h"
#include "tools/syncer/handler_json.h"
#include "tools/syncer/log_setup.h"
#include "tools/syncer/problems.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

// The response printed as JSON; kOk, or kFailed when it does not convert.
int PrintResponse(const Io& io, HandlerJson* json, proto::handlers::Handler handler, const std::string& response) {
  std::string printed;
  std::string error;
  int replaced = 0;
  if (!json->ResponseToJson(handler, response, &printed, &error, &replaced)) return Fail(io, kFailed, error);
  if (replaced > 0) {
    *io.err << "syncer: " << replaced << " string" << (replaced == 1 ? "" : "s")
            << " of the answer held bytes that are not UTF-8, shown as U+FFFD\n";
  }
  *io.out << printed << "\n";
  return kOk;
}

}  // namespace

const CommandHelp kCallHelp = {"syncer call --data DIR HANDLER [JSON]",
                               "One handler request, its message in protobuf's JSON form, to the local\n"
                               "replica in DIR; prints the response as JSON. While `syncer sync --follow`\n"
                               "holds DIR, the call is made in its engine and an edit goes to the server at\n"
                               "once; otherwise edits reach the server with the next sync. --verbose: the\n"
                               "engine's log on standard error.\n"};

int Call(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {"data"}, {"verbose"}, &arguments, &error)) return Usage(io, error);
  if (arguments.help) return Help(io, kCallHelp);
  if (!arguments.options.count("data")) return Usage(io, "call needs --data");
  if (arguments.positional.empty()) return Usage(io, "call needs a HANDLER");
  if (arguments.positional.size() > 2) return Usage(io, "unexpected argument " + arguments.positional[2]);
  const std::string data = arguments.options["data"];
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return Fail(io, kBadDataFolder, "no data folder " + data);
  WarnIfShared(io, data);
  std::string user_id;
  bool account_file = false;
  if (!ReadAccountFile(data, &user_id, &account_file, &error)) {
    return Fail(io, kNoAccount, error + (account_file ? "" : ": run syncer sync first"));
  }
  if (!CheckReplicaOwner(data, user_id, &error)) return Fail(io, kBadDataFolder, error);

  proto::handlers::Handler handler;
  if (!HandlerJson::FindHandler(arguments.positional[0], &handler)) {
    return Fail(io, kUnknownHandler, "unknown handler " + arguments.positional[0]);
  }
  HandlerJson json;
  std::string request;
  const std::string text = arguments.positional.size() > 1 ? arguments.positional[1] : "";
  if (!json.RequestToBinary(handler, text, &request, &error)) {
    return Fail(io, kBadJson, "the request is not JSON of " + arguments.positional[0] + ": " + error);
  }

  const std::string& name = arguments.positional[0];
  ControlAnswer answer;
  switch (CallThroughControl(data, handler, request, &answer, &error)) {
    case ControlReach::kNoFollower:
      break;
    case ControlReach::kFailed:
      return Fail(io, kFailed, name + ": " + error);
    case ControlReach::kAnswered:
      switch (answer.outcome) {
        case ControlAnswer::kAnswered:
          return PrintResponse(io, &json, handler, answer.response);
        case ControlAnswer::kStoreFailed:
          return Fail(io, kLocalStore, name + ": " + CannotWrite(data, answer.error));
        case ControlAnswer::kHandlerFailed:
        case ControlAnswer::kRefused:
          return Fail(io, kFailed, name + ": " + answer.error);
      }
      return Fail(io, kFailed, name + ": the follower's answer is not understood");
  }

  LogToFolder(data, arguments.switches.count("verbose") > 0);
  DescribeDevice();
  Account account;
  if (!account.Open(data, user_id, "", "", &error, io.store_env)) {
    return Fail(io, account.store_failed() ? kLocalStore : kFailed, error);
  }
  // Damage the open found and mended is said before anything else; edits it
  // lost make the call end on a local failure, whatever the handler says.
  const StoreRepair repair = account.repair();
  if (!repair.empty()) *io.err << "syncer: " << RepairWords(data, repair) << "\n";
  const int lost = repair.lost.empty() ? kOk : kLocalStore;
  std::string response;
  const bool called = account.CallHandler(handler, request, &response, &error);
  std::string write_failure;
  const bool write_failed = account.LastWriteFailure(&write_failure) > 0;
  const std::string read_failure = account.StoreFailure();
  account.Close();
  if (write_failed) return Fail(io, kLocalStore, name + ": " + CannotWrite(data, write_failure));
  if (!called) {
    // A handler that failed on a read the store refused failed here, not in
    // the request.
    if (!read_failure.empty()) return Fail(io, kLocalStore, name + ": " + CannotRead(data, read_failure));
    return Fail(io, lost == kOk ? kFailed : lost, name + ": " + error);
  }
  const int printed = PrintResponse(io, &json, handler, response);
  return printed == kOk ? lost : printed;
}

}  // namespace syncer::cli
