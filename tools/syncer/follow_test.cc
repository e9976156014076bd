// Following devices: `syncer sync --follow` processes of one account against
// the reference server in this process, over loopback; their edits made with
// `syncer call` through the followers' control sockets. Every process is
// killed by its pid and waited for; every wait has a deadline of real time,
// as it waits on other processes.
#include "tools/syncer/follow.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "testing/reference_server/reference_server.h"
#include "testing/test_database.h"
#include "tools/syncer/account.h"
#include "tools/syncer/cli.h"
#include "tools/syncer/control_socket.h"
#include "tools/syncer/workspace.h"

extern char** environ;

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far beyond what a step takes on loopback, also under a sanitizer, so that
// a broken follower fails the test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(60);

// A `syncer` process, its standard output and error collected as they come.
class SyncerProcess {
 public:
  explicit SyncerProcess(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // Only the pipes: the server's sockets in this process (Asio opens
    // them without close-on-exec) must not stay open in the child, where
    // a listening one would outlive the server's stop.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::vector<char*> argv;
    std::vector<std::string> words = {SYNCER_PROGRAM};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SYNCER_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, out = out[0], err = err[0]] { Read(out, err); });
  }
  SyncerProcess(const SyncerProcess&) = delete;
  SyncerProcess& operator=(const SyncerProcess&) = delete;
  ~SyncerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
    if (reader_.joinable()) reader_.join();
    // A sanitizer's report in the program fails the test that ran it.
    EXPECT_EQ(err_.find("Sanitizer"), std::string::npos) << err_;
  }

  bool started() const { return pid_ > 0; }

  // Until standard output (or error) holds `text`; false after the deadline.
  bool AwaitOut(const std::string& text) { return Await(&out_, text); }
  bool AwaitErr(const std::string& text) { return Await(&err_, text); }

  std::string out() {
    std::lock_guard<std::mutex> hold(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> hold(mutex_);
    return err_;
  }
  // What both streams held, for a failure's message.
  std::string both() { return "standard output:\n" + out() + "standard error:\n" + err(); }

  void Signal(int signal) { kill(pid_, signal); }

  // Waits for the process to end: its exit code, or -signal when a signal
  // ended it. One still running at the deadline is killed: -SIGKILL.
  int Wait() {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!changed_.wait_until(hold, Clock::now() + kDeadline, [&] { return ended_; })) {
        hold.unlock();
        kill(pid_, SIGKILL);
      }
    }
    return Reap();
  }

 private:
  // Both streams end when the process does (nothing else holds the pipes).
  void Read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> hold(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
    }
    for (const pollfd& fd : fds) {
      if (fd.fd >= 0) close(fd.fd);
    }
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  bool Await(const std::string* stream, const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_until(hold, Clock::now() + kDeadline, [&] {
      return stream->find(text) != std::string::npos || ended_;
    }) && stream->find(text) != std::string::npos;
  }

  int Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;     // guarded by mutex_
  std::string err_;     // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_: both streams ended
};

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

Ran RunSyncer(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  Io io;
  io.out = &out;
  io.err = &err;
  Ran ran;
  ran.code = Run(args, io);
  ran.out = out.str();
  ran.err = err.str();
  return ran;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of `text` that begin with `start` and hold `part`.
int CountLines(const std::string& text, const std::string& start, const std::string& part) {
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0 && line.find(part) != std::string::npos) ++count;
  }
  return count;
}

class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::NewTestPath();
    fs::create_directories(root_);
    WorkspaceShape shape;
    shape.threads = 4;
    workspace_ = DemoWorkspace(shape);
    options_.data_dir = Path("server");
    options_.bulk_threshold_bytes = -1;
    options_.page_size = 40;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::string error;
    ASSERT_TRUE(server_->AddAccount(DemoUserId(), &error)) << error;
    for (const char* device : {"a", "b"}) {
      const std::string token = std::string("token-") + device;
      ASSERT_TRUE(server_->AddToken(DemoUserId(), token, &error)) << error;
      std::ofstream(Path(token)) << token << "\n";
    }
    ASSERT_TRUE(server_->Seed(DemoUserId(), workspace_, &error)) << error;
  }
  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartServer() {
    server_ = std::make_unique<testing::ReferenceServer>(options_);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  // Stops the server under the following `devices` and starts it again on
  // the same ports, with every login held: returns once each device has
  // asked for one, and none can have connected.
  void RestartHoldingLogins(const std::vector<SyncerProcess*>& devices) {
    const std::string url = server_->websocket_url(DemoUserId());
    const size_t port_at = url.rfind(':');
    options_.port = server_->port();
    options_.websocket_port = std::stoi(url.substr(port_at + 1, url.find('/', port_at) - port_at - 1));
    server_->Stop();
    for (SyncerProcess* device : devices) {
      EXPECT_TRUE(device->AwaitErr("syncer: the push channel dropped")) << device->both();
    }
    server_.reset();
    server_ = std::make_unique<testing::ReferenceServer>(options_);
    server_->faults()->Add("login", testing::Fault::Hold(), testing::FaultPlan::kForever);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(server_->AwaitRequests("login", static_cast<int64_t>(devices.size())));
  }

  std::string Path(const std::string& name) const { return (fs::path(root_) / name).string(); }

  // Device `name` follows with its own token; returned once it says it is
  // following: caught up, its socket open.
  std::unique_ptr<SyncerProcess> Follow(const std::string& name) {
    auto process = std::make_unique<SyncerProcess>(
        std::vector<std::string>{"sync", "--follow", "--server", server_->base_url(), "--user", DemoUserId(),
                                 "--token-file", Path("token-" + name), "--data", Path(name)});
    EXPECT_TRUE(process->started());
    EXPECT_TRUE(process->AwaitOut("following " + DemoUserId() + " through ws://")) << process->both();
    return process;
  }

  // SIGTERM, and a clean end: exit 0 and the follower's last line.
  void Stop(SyncerProcess* device) {
    device->Signal(SIGTERM);
    EXPECT_EQ(device->Wait(), 0) << device->both();
    EXPECT_NE(device->out().find("stopped following " + DemoUserId()), std::string::npos) << device->out();
  }

  Ran Call(const std::string& device, const std::string& handler, const std::string& json) {
    return RunSyncer({"call", "--data", Path(device), handler, json});
  }
  Ran Rename(const std::string& device, const std::string& thread_id, const std::string& title) {
    return Call(device, "UPDATE_THREAD", "{\"thread_id\": \"" + thread_id + "\", \"title\": \"" + title + "\"}");
  }
  Ran Send(const std::string& device, const std::string& text) {
    return Call(device, "SEND_MESSAGE",
                "{\"message\": {\"thread_id\": \"" + DemoThreadId() + "\", \"text\": \"" + text + "\"}}");
  }

  // The thread's title in the replica of `device`, which no process holds.
  std::string Title(const std::string& device, const std::string& thread_id) {
    Account account;
    std::string error;
    EXPECT_TRUE(account.Open(Path(device), DemoUserId(), "", "", &error)) << error;
    Thread thread;
    if (!account.LoadObject(thread_id, &thread)) return "(no thread " + thread_id + ")";
    return thread.title();
  }

  // How many of the server's messages carry `text`.
  int ServerMessages(const std::string& text) {
    Payload held;
    EXPECT_TRUE(server_->ReadObjects(DemoUserId(), &held));
    int count = 0;
    for (const Message& message : held.messages()) count += message.text() == text && !message.deleted();
    return count;
  }

  std::string root_;
  Payload workspace_;
  testing::ReferenceServer::Options options_;
  std::unique_ptr<testing::ReferenceServer> server_;
};

// An edit made with `syncer call` on A reaches B through the push: B says
// so, B's engine applied it as a websocket message (LISTEN), no inbox update
// was asked for meanwhile, and B's replica holds it once B has stopped.
TEST_F(FollowTest, AnEditCalledOnOneDeviceArrivesOnTheOtherThroughThePush) {
  auto b = Follow("b");
  auto a = Follow("a");
  ASSERT_TRUE(server_->AwaitWebsocketSessions(DemoUserId(), 2));
  const int64_t updates = server_->request_count("partial") + server_->request_count("zero-partial");

  const Ran renamed = Rename("a", DemoThreadId(), "Renamed on A");
  ASSERT_EQ(renamed.code, kOk) << renamed.err;
  EXPECT_EQ(renamed.out, "{}\n");
  ASSERT_TRUE(b->AwaitOut("push: thread " + DemoThreadId() + " \"Renamed on A\"")) << b->both();
  EXPECT_EQ(server_->request_count("partial") + server_->request_count("zero-partial"), updates);
  // A made it through its own engine, which uploaded it at once (A's lines
  // come in order: the call's before the upload's).
  EXPECT_TRUE(a->AwaitOut("upload: thread " + DemoThreadId() + " \"Renamed on A\"")) << a->both();
  EXPECT_EQ(CountLines(a->out(), "call: ", "\"Renamed on A\""), 1) << a->out();
  EXPECT_NE(ReadAll(Path("b/syncer.log")).find("LISTEN: 1 THREAD"), std::string::npos);

  for (SyncerProcess* device : {a.get(), b.get()}) Stop(device);
  EXPECT_EQ(Title("b", DemoThreadId()), "Renamed on A");
}

// The presence A's window sends as its socket opens reaches B, which is
// following already.
TEST_F(FollowTest, PresenceSentByOneDeviceReachesTheOther) {
  auto b = Follow("b");
  auto a = Follow("a");
  EXPECT_TRUE(b->AwaitOut("push: presence of " + DemoUserId() + " (session ")) << b->both();
  EXPECT_TRUE(b->AwaitOut(", WINDOWS, active)")) << b->both();
  for (SyncerProcess* device : {a.get(), b.get()}) Stop(device);
}

// The server goes down under both followers and comes back on the same
// ports with its logins held, so that neither device is connected while the
// server changes: it renames a thread itself (never pushed) and takes A's
// upload of an edit (pushed to nobody). Let in, each device connects again
// and its catch-up brings what it missed.
TEST_F(FollowTest, AfterTheServerRestartsEachFollowerConnectsAgainAndCatchesUp) {
  auto a = Follow("a");
  auto b = Follow("b");
  ASSERT_TRUE(server_->AwaitWebsocketSessions(DemoUserId(), 2));
  const std::string url = server_->websocket_url(DemoUserId());
  ASSERT_NO_FATAL_FAILURE(RestartHoldingLogins({a.get(), b.get()}));
  EXPECT_EQ(server_->websocket_sessions(DemoUserId()), 0);
  std::string error;

  Thread renamed = workspace_.threads(1);
  renamed.set_title("Renamed by the server");
  Payload seeded;
  *seeded.add_threads() = renamed;
  ASSERT_TRUE(server_->Seed(DemoUserId(), seeded, &error)) << error;
  const std::string edited = workspace_.threads(2).id();
  const Ran call = Rename("a", edited, "Renamed on A while away");
  ASSERT_EQ(call.code, kOk) << call.err;
  ASSERT_TRUE(a->AwaitOut("upload: thread " + edited)) << a->both();

  server_->faults()->Clear();
  server_->ReleaseHeld();
  for (SyncerProcess* device : {a.get(), b.get()}) {
    EXPECT_TRUE(device->AwaitOut("connected again to " + url + ", caught up")) << device->both();
  }
  EXPECT_EQ(CountLines(b->out(), "inbox update: ", "\"Renamed by the server\""), 1) << b->out();
  EXPECT_EQ(CountLines(b->out(), "inbox update: ", "\"Renamed on A while away\""), 1) << b->out();
  EXPECT_EQ(CountLines(a->out(), "inbox update: ", "\"Renamed by the server\""), 1) << a->out();

  for (SyncerProcess* device : {a.get(), b.get()}) Stop(device);
  for (const char* device : {"a", "b"}) {
    EXPECT_EQ(Title(device, renamed.id()), "Renamed by the server") << device;
    EXPECT_EQ(Title(device, edited), "Renamed on A while away") << device;
  }
}

// A stop cuts what the follower waits for: here a login whose reply the
// server holds (the exchange would otherwise wait a minute for a byte).
TEST_F(FollowTest, AStopCutsALoginTheServerHolds) {
  auto a = Follow("a");
  ASSERT_NO_FATAL_FAILURE(RestartHoldingLogins({a.get()}));
  Stop(a.get());
}

// A call that a follower makes prints what it prints, and ends with the code
// it ends with, when no follower holds the folder: an answer, and a handler
// that fails.
TEST_F(FollowTest, ACallThroughAFollowerPrintsAndEndsAsWithoutOne) {
  const Ran synced = RunSyncer({"sync", "--server", server_->base_url(), "--user", DemoUserId(), "--token-file",
                                Path("token-a"), "--data", Path("a")});
  ASSERT_EQ(synced.code, kOk) << synced.err;
  const std::vector<std::string> calls[] = {
      {"SEARCH_AUTOCOMPLETE", R"({"query": "team", "types": "4106"})"},
      {"UPDATE_THREAD", R"({"thread_id": "noSuchThrd1", "title": "x"})"},
  };
  std::vector<Ran> alone;
  for (const std::vector<std::string>& call : calls) alone.push_back(Call("a", call[0], call[1]));
  auto a = Follow("a");
  for (size_t i = 0; i < alone.size(); ++i) {
    const Ran followed = Call("a", calls[i][0], calls[i][1]);
    EXPECT_EQ(followed.code, alone[i].code) << calls[i][0];
    EXPECT_EQ(followed.out, alone[i].out) << calls[i][0];
    EXPECT_EQ(followed.err, alone[i].err) << calls[i][0];
  }
  Stop(a.get());
  EXPECT_EQ(alone[0].code, kOk) << alone[0].err;
  EXPECT_NE(alone[0].out.find("\"results\""), std::string::npos) << alone[0].out;
  EXPECT_EQ(alone[1].code, kFailed);
  EXPECT_EQ(alone[1].err, "syncer: UPDATE_THREAD: the handler failed\n");
}

// SIGTERM right after a run of answered calls ends the follower with exit
// 0, and loses none of them: each is on the server once, uploaded before
// the follower ended or by the next sync.
TEST_F(FollowTest, SigtermEndsAFollowerWithNothingAnsweredLost) {
  auto a = Follow("a");
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    const Ran sent = Send("a", "Note " + std::to_string(i));
    ASSERT_EQ(sent.code, kOk) << sent.err;
  }
  Stop(a.get());
  EXPECT_FALSE(fs::exists(Path("a/" + std::string(kControlSocketName))));

  const Ran synced = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-a"), "--data",
                                Path("a"), "--timeout", "60"});
  ASSERT_EQ(synced.code, kOk) << synced.err;
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(ServerMessages("Note " + std::to_string(i)), 1) << i;
}

// A follower killed with SIGKILL loses no answered call either. The socket
// file it leaves tells a call that nobody is there, which then opens the
// replica itself; the next follower replaces the file and takes calls.
TEST_F(FollowTest, AKilledFollowerLosesNothingAndItsSocketIsReplaced) {
  auto a = Follow("a");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send("a", "Before the kill " + std::to_string(i)).code, kOk);
  a->Signal(SIGKILL);
  EXPECT_EQ(a->Wait(), -SIGKILL);
  ASSERT_TRUE(fs::exists(Path("a/" + std::string(kControlSocketName))));

  const Ran alone = Send("a", "With nobody following");
  ASSERT_EQ(alone.code, kOk) << alone.err;
  auto again = Follow("a");
  const Ran followed = Send("a", "Through the next follower");
  ASSERT_EQ(followed.code, kOk) << followed.err;
  EXPECT_TRUE(again->AwaitOut("\"Through the next follower\"")) << again->both();
  Stop(again.get());

  const Ran synced = RunSyncer({"sync", "--server", server_->base_url(), "--token-file", Path("token-a"), "--data",
                                Path("a"), "--timeout", "60"});
  ASSERT_EQ(synced.code, kOk) << synced.err;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ServerMessages("Before the kill " + std::to_string(i)), 1) << i;
  EXPECT_EQ(ServerMessages("With nobody following"), 1);
  EXPECT_EQ(ServerMessages("Through the next follower"), 1);
}

// A token the server revokes ends the follower as a sync ends on it: the
// next exchange is refused, the engine asks for a sign-out, and the
// follower stops with the sync's words and exit code.
TEST_F(FollowTest, ARevokedTokenEndsTheFollowerAsSignedOut) {
  auto a = Follow("a");
  ASSERT_TRUE(server_->RevokeToken("token-a"));
  // An edit makes the engine call the server.
  ASSERT_EQ(Rename("a", DemoThreadId(), "After the revocation").code, kOk);
  EXPECT_EQ(a->Wait(), kSignedOut) << a->both();
  EXPECT_NE(a->err().find("the server refused the token in " + Path("token-a")), std::string::npos) << a->err();
}

}  // namespace
}  // namespace syncer::cli
