// `syncer demo`: the reference server in-process, two devices of one account
// caught up from it, an edit on one arriving on the other through the push,
// a local search, each step printed with its time.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "autocomplete.pb.h"
#include "desktop/win/application/websocket_client.h"
#include "handlers.pb.h"
#include "id.pb.h"
#include "syncer.pb.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/random.h"
#include "testing/reference_server/reference_server.h"
#include "tools/syncer/account.h"
#include "tools/syncer/arguments.h"
#include "tools/syncer/catch_up.h"
#include "tools/syncer/commands.h"
#include "tools/syncer/data_folder.h"
#include "tools/syncer/handler_json.h"
#include "tools/syncer/log_setup.h"
#include "tools/syncer/problems.h"
#include "tools/syncer/workspace.h"

namespace syncer::cli {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }
// One decimal is kept and the unit is part of the text: 1234567 ns reads "1.2 ms".
std::string Millis(Clock::duration elapsed) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << std::chrono::duration<double, std::milli>(elapsed).count() << " ms";
  return out.str();
}

// What the page would show for an object the search found: its name or
// title and its kind.
std::string DisplayName(Account* account, const std::string& id) {
  // The id itself tells the kind, and the kind decides which record type to load. An object the
  // replica cannot load, or one of another kind, is shown by its bare id, so the caller gets
  // something to print either way.
  switch (ID::Type(id)) {
    case proto::id::FOLDER: {
      Folder folder;
      if (account->LoadObject(id, &folder)) return "folder \"" + folder.title() + "\"";
      break;
    }
    case proto::id::USER: {
      User user;
      if (account->LoadObject(id, &user)) return "user \"" + user.name() + "\"";
      break;
    }
    case proto::id::WORKGROUP: {
      Workgroup workgroup;
      if (account->LoadObject(id, &workgroup)) return "workgroup \"" + workgroup.name() + "\"";
      break;
    }
    case proto::id::THREAD: {
      Thread thread;
      if (account->LoadObject(id, &thread)) return "thread \"" + thread.title() + "\"";
      break;
    }
    default:
      break;
  }
  return id;
}

}  // namespace

const CommandHelp kDemoHelp = {"syncer demo [--keep]",
                               "The reference server in-process, two devices of one account synced into two\n"
                               "temporary folders, an edit on one pushed to the other, a local search.\n"
                               "--keep keeps the folders. --verbose: the engine's log on standard error.\n"};

// Runs the steps in order on the calling thread. Each step needs the one before it, so a failure
// returns at once with its own exit code, and the locals are then destroyed in reverse order of
// declaration: push socket, devices, server, and the folder last.
int Demo(const std::vector<std::string>& args, const Io& io) {
  Arguments arguments;
  std::string error;
  if (!ParseArguments(args, 1, {}, {"keep", "verbose"}, &arguments, &error)) return Usage(io, error);
  // Help is answered before stray arguments are checked, so asking for help together with an extra
  // word still prints the help.
  if (arguments.help) return Help(io, kDemoHelp);
  if (!arguments.positional.empty()) return Usage(io, "unexpected argument " + arguments.positional[0]);
  const Clock::time_point start = Clock::now();
  std::error_code ec;
  // mkdtemp makes it for its owner only, under a name nobody could take first.
  std::string made = (fs::temp_directory_path(ec) / "syncer-demo-XXXXXX").string();
  // When the temporary directory cannot be found, `ec` is set and mkdtemp is not called, so the
  // message takes its reason from `ec`. Otherwise the reason is in errno. On success mkdtemp has
  // replaced the X's inside `made` itself, which is why `root` is copied from it only afterwards.
  if (ec || mkdtemp(made.data()) == nullptr) {
    return Fail(io, kBadDataFolder,
                "cannot make a temporary folder: " + (ec ? ec.message() : std::generic_category().message(errno)));
  }
  const fs::path root = made;
  const bool keep = arguments.switches.count("keep") > 0;
  // Declared before the server and the devices so that it is destroyed after them: the folder goes
  // only once nothing here has files open in it, on the early returns too.
  struct Cleanup {
    fs::path root;
    bool keep;
    ~Cleanup() {
      std::error_code ignored;
      // The overload with an error code is used because an exception leaving a destructor would
      // end the program. A folder that cannot be removed is left behind without a word.
      if (!keep) fs::remove_all(root, ignored);
    }
  } cleanup{root, keep};
  LogToFolder(root.string(), arguments.switches.count("verbose") > 0);
  DescribeDevice();

  // The server, and the account's workspace on it.
  testing::ReferenceServer::Options options;
  options.data_dir = (root / "server").string();
  testing::ReferenceServer server(options);
  if (!server.Start(&error)) return Fail(io, kFailed, "the server does not start: " + error);
  const std::string user_id = DemoUserId();
  const Payload workspace = DemoWorkspace(WorkspaceShape());
  // One token per device: the server pushes an upload to the account's sockets of other tokens, so
  // with a shared token A's edit would not be pushed to B.
  const std::string tokens[2] = {GenerateRandomHex(), GenerateRandomHex()};
  // The chain stops at the first call that fails, so `error` still holds that call's reason. The
  // account comes first because the tokens and the seeded objects belong to it.
  if (!server.AddAccount(user_id, &error) || !server.AddToken(user_id, tokens[0], &error) ||
      !server.AddToken(user_id, tokens[1], &error) || !server.Seed(user_id, workspace, &error)) {
    return Fail(io, kFailed, "the workspace cannot be seeded: " + error);
  }
  int64_t cells = 0;
  // Cells are grouped by sheet, so they are summed here: sheets of 200 and 50 cells give 250. The
  // other counts printed below are plain list sizes.
  for (const Payload_DocumentCellSections& sheet : workspace.document_cell_sections()) {
    cells += sheet.cell_sections_size();
  }
  *io.out << "reference server at " << server.base_url() << "\n"
          << "  account " << user_id << ": " << CountWorkspaceObjects(workspace)
          << " objects: " << workspace.threads_size() << " threads, " << workspace.messages_size() << " messages, "
          << workspace.documents_size() << " documents, " << workspace.sections_size() << " sections, " << cells
          << " cells, " << workspace.folders_size() << " folders, " << workspace.contacts_size() << " contacts, "
          << workspace.workgroups_size() << " workgroup with " << workspace.workgroup_members_size() << " members\n";

  // Two devices of the account, each synced into a folder of its own.
  const char* names[2] = {"A", "B"};
  // Declared after the server, so an early return destroys both devices while the server object
  // still exists.
  Account devices[2];
  for (int i = 0; i < 2; ++i) {
    const std::string folder = (root / (std::string("device-") + names[i])).string();
    // The account file gives the folder what `sync` leaves in one, so a folder kept with --keep
    // names its account to later runs.
    if (!MakeDataFolder(io, folder, &error) ||
        !WritePrivateFile((fs::path(folder) / kAccountFile).string(), user_id + "\n", &error)) {
      return Fail(io, kBadDataFolder, error);
    }
    if (!devices[i].Open(folder, user_id, server.base_url(), tokens[i], &error)) {
      return Fail(io, devices[i].store_failed() ? kLocalStore : kFailed, error);
    }
    SyncResult result;
    const SyncEnd end =
        SyncUntilIdle(&devices[i], io, std::string("device ") + names[i] + ": ", server.base_url(), 120, &result);
    // A replica that cannot be written has its own exit code and names the folder. The other ends,
    // such as a timeout after the 120 seconds, share the general failure.
    if (end == SyncEnd::kLocalStore) return Fail(io, kLocalStore, CannotWrite(folder, result.store_failure));
    if (end != SyncEnd::kDone) return Fail(io, kFailed, std::string("device ") + names[i] + " did not sync");
    const int64_t held = devices[i].CountObjects();
    *io.out << "device " << names[i] << ": first sync into " << folder << ": " << DescribeSync(result) << ", "
            << HeldObjects(held) << (held < 0 ? "" : " held") << "\n";
  }

  // B follows, as `syncer sync --follow` does: each message its websocket
  // carries goes to its bridge as it comes; when each was applied is kept.
  std::mutex pushed_mutex;
  // Written on the websocket client's thread and read on this one, hence the mutex. Both are
  // declared before `push_socket`, whose callback refers to them, so they outlive it. The default
  // value means that no frame has been applied yet.
  Clock::time_point pushed_at;
  WebsocketClient push_socket({[&](std::string frame) {
                                 // The time is taken after the update returns, so it marks when
                                 // the frame was applied and not when it came in.
                                 devices[1].UpdateFromWebsocket(frame, /*notify=*/false);
                                 std::lock_guard<std::mutex> hold(pushed_mutex);
                                 pushed_at = Clock::now();
                               },
                               nullptr});
  const std::string socket_url = server.websocket_url(user_id);
  // Connected before the edit is made, so that B's socket is already open when A uploads. A
  // failure does not end the demo: `following` then selects the polling branch of the arrival
  // loop.
  const bool following = push_socket.Connect(socket_url, tokens[1], &error);
  if (following) {
    *io.out << "device B: following through " << socket_url << "\n";
  } else {
    *io.out << "device B: no push channel (" << error << "): it asks for inbox updates instead\n";
  }

  // An edit on A through a handler call, as the page makes it.
  const std::string thread_id = DemoThreadId();
  const std::string text = "Moved the review to Thursday";
  HandlerJson json;
  std::string request;
  std::string response;
  // The id and the text are put in without escaping, so a new text must hold no quote or
  // backslash.
  const std::string request_json = "{\"message\": {\"thread_id\": \"" + thread_id + "\", \"text\": \"" + text + "\"}}";
  if (!json.RequestToBinary(proto::handlers::SEND_MESSAGE, request_json, &request, &error)) {
    return Fail(io, kFailed, error);
  }
  // The start for three printed times: the handler's answer, the end of the upload and the arrival
  // on B. Each includes the ones before it.
  const Clock::time_point edit_start = Clock::now();
  if (!devices[0].CallHandler(proto::handlers::SEND_MESSAGE, request, &response, &error)) {
    return Fail(io, kFailed, "SEND_MESSAGE on device A: " + error);
  }
  proto::handlers::SendMessage_Response sent;
  sent.ParseFromString(response);
  const Clock::duration call_time = Clock::now() - edit_start;
  std::string printed;
  json.ResponseToJson(proto::handlers::SEND_MESSAGE, response, &printed, &error);
  *io.out << "device A: SEND_MESSAGE " << request_json << "\n"
          << "  answered " << printed << " in " << Millis(call_time) << "\n";

  // A uploads it; the server id replaces the temporary one.
  SyncResult upload;
  if (SyncUntilIdle(&devices[0], io, "device A: ", server.base_url(), 60, &upload) != SyncEnd::kDone) {
    return Fail(io, kFailed, "device A did not upload the edit");
  }
  Message uploaded;
  // The lookup uses the id from the handler's answer, given before the upload. The object it loads
  // carries the server's id, and that is the one to look for on B, since the temporary id was made
  // on A.
  if (!devices[0].LoadObject(sent.message_id(), &uploaded)) {
    return Fail(io, kFailed, "device A lost the message it sent");
  }
  *io.out << "device A: uploaded as " << uploaded.id() << " after " << Millis(Clock::now() - edit_start) << "\n";

  // B finds it: pushed through its websocket, or else with its next inbox
  // updates.
  const Clock::time_point arrival_deadline = Clock::now() + std::chrono::seconds(60);
  Message arrived;
  bool found = false;
  BackOff back_off(kRetryBackOff);
  while (!found && Clock::now() < arrival_deadline) {
    // The counters are read before the lookup. If the message is applied between the lookup and
    // the wait, they no longer match `seen`, and the wait need not run its full time.
    const AccountCounters seen = devices[1].counters();
    found = devices[1].LoadObject(uploaded.id(), &arrived);
    if (found) break;
    if (following) {
      // Waits at most a second at a time, so the deadline is checked again even when nothing
      // arrives.
      devices[1].WaitForActivity(seen, std::chrono::seconds(1));
    } else if (devices[1].UpdateInbox()) {
      // After an update that worked the loop looks again at once. After one that failed it waits
      // the back-off delay, given in seconds: 0.5 becomes 500 ms.
      back_off.Reset();
    } else {
      devices[1].WaitForActivity(seen,
                                 std::chrono::milliseconds(static_cast<int64_t>(back_off.NextAttemptDelay() * 1000)));
    }
  }
  if (!found || arrived.text() != text) return Fail(io, kFailed, "the edit did not arrive on device B");
  // Now is the fallback. It serves when B polls, and also when this thread finds the message
  // before the callback has stored its time.
  Clock::time_point applied = Clock::now();
  {
    std::lock_guard<std::mutex> hold(pushed_mutex);
    if (following && pushed_at != Clock::time_point()) applied = pushed_at;
  }
  *io.out << "device B: received " << arrived.id() << " \"" << arrived.text() << "\" in "
          << DisplayName(&devices[1], arrived.thread_id()) << (following ? " through the push" : "") << ", "
          << Millis(applied - edit_start) << " after the call\n";

  // A local search on B.
  proto::handlers::SearchAutocomplete_Request search;
  search.set_query("team");
  search.set_num_results(10);
  // The wanted kinds are bits joined into one value. With the server search off, the answer comes
  // from B's own replica.
  search.set_types(proto::autocomplete::USER | proto::autocomplete::FOLDER | proto::autocomplete::WORKGROUP |
                   proto::autocomplete::DOCUMENT_THREAD);
  search.set_search_server(false);
  const Clock::time_point search_start = Clock::now();
  if (!devices[1].CallHandler(proto::handlers::SEARCH_AUTOCOMPLETE, search.SerializeAsString(), &response, &error)) {
    return Fail(io, kFailed, "SEARCH_AUTOCOMPLETE on device B: " + error);
  }
  // Taken before the names are looked up, so loading each found object does not count as search
  // time.
  const Clock::duration search_time = Clock::now() - search_start;
  proto::handlers::SearchAutocomplete_Response results;
  results.ParseFromString(response);
  int entries = 0;
  std::ostringstream names_found;
  for (const auto& group : results.results().results()) {
    for (const auto& entry : group.entries()) {
      // `entries` is still 0 for the first name, so no comma precedes it. Three results give "a,
      // b, c" and leave the count at 3.
      names_found << (entries++ ? ", " : "") << DisplayName(&devices[1], entry.id());
    }
  }
  *io.out << "device B: local search \"" << search.query() << "\": " << Count(entries, "result") << " in "
          << Millis(search_time) << (entries ? ": " : "") << names_found.str() << "\n";

  // The socket closes first because its callback applies frames to device B. The devices close
  // next, while the server they talk to still runs.
  push_socket.Close();
  for (Account& device : devices) device.Close();
  server.Stop();
  *io.out << "done in " << std::fixed << std::setprecision(2) << Seconds(Clock::now() - start) << " s"
          << (keep ? ", folders kept in " + root.string() : "") << "\n";
  // A search without results makes the exit code a failure, even though every step was printed.
  return found && entries > 0 ? kOk : kFailed;
}

}  // namespace syncer::cli
