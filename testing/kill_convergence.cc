#include "testing/kill_convergence.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "syncer.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/line_pipe.h"
#include "testing/loopback_relay.h"
#include "testing/reference_server/server_store.h"
#include "testing/replica_compare.h"
#include "testing/seeded_workspace.h"

namespace syncer::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
using PbMessage = google::protobuf::Message;

// The devices' engine clock at the start of the run.
constexpr int64_t kStartUsec = 1700000000000000;
// A wait on a process: long, for sanitizer builds on a busy machine. Only a
// process that hangs reaches it.
constexpr auto kDeadline = std::chrono::seconds(120);
// How long an aimed kill waits for its moment (a held request, a freeze)
// before it kills all the same.
constexpr auto kAimDeadline = std::chrono::seconds(10);
// Rounds of the quiet period at most.
constexpr int kQuietRounds = 20;

// The server's settings: pages of a few objects, so that updates come in
// several; a first sync in bulk payloads of a few objects each; a checksum
// pass every two seconds of the engine clock.
constexpr int kPageSize = 25;
constexpr int64_t kBulkThresholdBytes = 1024;
constexpr int64_t kBulkPayloadBytes = 2048;
constexpr int kChecksumSeconds = 2;

// The edits go to the devices as words on a line: the seeded titles and
// texts hold no space.
const SeededWorkspace kWorkspace("kdvA", '-');
const std::string kUser = kWorkspace.user_id();

std::string Token(int device) { return "kill-device-token-" + std::to_string(device); }

int MillisecondsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, 1 << 30)) : 0;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// A process the run started, its input and output pipes. It owns the
// process: Kill kills it by its pid and reaps it, and so does the
// destructor.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  bool Start(const std::vector<std::string>& command, const std::string& log_path, std::string* error) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) {
      *error = "no pipe";
      return false;
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      *error = "no pipe";
      return false;
    }
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make async-signal-safe calls.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      for (int fd : {input[0], input[1], output[0], output[1]}) close(fd);
      *error = "no fork";
      return false;
    }
    if (pid == 0) {
      dup2(input[0], STDIN_FILENO);
      dup2(output[1], STDOUT_FILENO);
      const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) dup2(log, STDERR_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    pid_ = pid;
    in_ = input[1];
    out_ = output[0];
    pending_.clear();
    return true;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The read end of its output; -1 once that has ended.
  int out() const { return out_; }

  bool Send(const std::string& line) { return in_ >= 0 && WriteLine(in_, line); }
  // Its input ends: the programs take that for a quit.
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reads what is there into whole lines; false once the output has ended.
  bool Read(std::vector<std::string>* lines) {
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      lines->push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  // SIGKILL, then reaped. What it said before the kill landed is read
  // into `lines` first: it said it before it died.
  void Kill(std::vector<std::string>* lines = nullptr) {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    const auto deadline = SteadyClock::now() + kDeadline;
    std::vector<std::string> ignored;
    while (out_ >= 0) {
      pollfd entry{out_, POLLIN, 0};
      const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || !Read(lines ? lines : &ignored)) break;
    }
    int status = 0;
    Reap(deadline, &status);
  }

  // Waits until the process has ended (killed at the deadline) and reaps
  // it; its status into `status`. False when it had to be killed.
  bool Reap(SteadyClock::time_point deadline, int* status) {
    if (pid_ <= 0) return true;
    bool ended = true;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      for (;;) {
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) {
          ended = false;
          break;
        }
      }
      close(pidfd);
    }
    if (!ended) kill(pid_, SIGKILL);
    for (;;) {
      const pid_t reaped = waitpid(pid_, status, 0);
      if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
    }
    pid_ = 0;
    CloseInput();
    if (out_ >= 0) close(out_);
    out_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// What the kills aim at (testing/kill_convergence.h lists them).
enum class Aim {
  kBetweenCalls,
  kInCall,
  kAfterEdit,
  kUploadUnanswered,
  kUploadApplied,
  kUpdatePage,
  kChecksum,
  kBulkPayload,
  kStartUp,
  kServer,
  kServerDuringUpload,
};

const char* AimName(Aim aim) {
  switch (aim) {
    case Aim::kBetweenCalls:
      return "between calls";
    case Aim::kInCall:
      return "in a call";
    case Aim::kAfterEdit:
      return "after an edit";
    case Aim::kUploadUnanswered:
      return "upload unanswered";
    case Aim::kUploadApplied:
      return "upload reply applied";
    case Aim::kUpdatePage:
      return "update page";
    case Aim::kChecksum:
      return "checksum repair";
    case Aim::kBulkPayload:
      return "bulk payload";
    case Aim::kStartUp:
      return "start-up";
    case Aim::kServer:
      return "server";
    case Aim::kServerDuringUpload:
      return "server during an upload";
  }
  return "?";
}

// A field the run edits: who may edit it (-1: every device), its seeded
// value and its edits in order, each acknowledged or in doubt.
struct Target {
  int owner = -1;
  std::string seeded;
  struct Edit {
    int device;
    std::string value;
    bool acknowledged;
  };
  std::vector<Edit> edits;
};

// An edit sent to a device and not yet answered.
struct PendingEdit {
  int64_t number = 0;
  std::string kind;
  std::string key;    // the target, for a field's edit
  std::string value;  // its new value, or the text sent
  std::string thread_id;
  std::string parent_id;
  std::string line;  // as sent
};

struct SentMessage {
  std::string thread_id;
  bool acknowledged;
};

struct MadeFolder {
  std::string parent_id;
  std::string temp_id;  // empty for one in doubt
  std::string title;
  bool acknowledged;
};

struct DeviceProcess {
  int index = 0;
  std::string token;
  std::string folder;
  Child child;
  bool started_once = false;
  bool ready = false;
  int restart_at = -1;  // the step at which it starts again; -1: none planned
  int starts = 0;
  std::string log;
  // Answers by command number.
  std::map<int64_t, std::vector<std::string>> answers;
  bool frozen = false;
  bool armed = false;
  bool open_failed = false;  // it said so
  bool quitting = false;     // asked to stop
  std::optional<PendingEdit> pending;
};

class Run {
 public:
  explicit Run(const KillOptions& options) : options_(options), random_(options.seed) {}

  KillOutcome Go() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!MakeFolders(&error) || !SeedServer(&error) || !relay_.Start(&error)) {
      outcome_.failures.push_back(error);
      return Finish();
    }
    steady_origin_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
    if (!StartServer()) return Finish();
    const int total = options_.devices + options_.joining;
    for (int d = 0; d < total; ++d) {
      auto device = std::make_unique<DeviceProcess>();
      device->index = d;
      device->token = Token(d);
      device->folder = (root_ / ("device-" + std::to_string(d))).string();
      devices_.push_back(std::move(device));
    }
    for (int d = 0; d < options_.devices; ++d) StartDevice(devices_[d].get(), 0);
    SetUpTargets();
    PlanKills();
    for (step_ = 0; step_ < options_.steps && !Broken(); ++step_) Step();
    if (!Broken()) Quiet();
    if (have_server_objects_) CheckEdits();
    StopAll();
    return Finish();
  }

 private:
  // ---- Set-up.
  bool MakeFolders(std::string* error) {
    std::error_code code;
    const std::filesystem::path base = options_.work_dir.empty() ? std::filesystem::temp_directory_path(code)
                                                                 : std::filesystem::path(options_.work_dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::filesystem::path candidate =
          base / ("kill-convergence-" + std::to_string(options_.seed) + "-" + std::to_string(getpid()) + "-" +
                  std::to_string(random_() % 1000000));
      if (std::filesystem::create_directories(candidate, code)) {
        root_ = candidate;
        return true;
      }
    }
    *error = "cannot make a folder for the run under " + base.string();
    return false;
  }

  bool SeedServer(std::string* error) {
    ServerStore store;
    if (!store.Open((root_ / "server").string(), error) || !store.AddAccount(kUser, error)) return false;
    for (int d = 0; d < options_.devices + options_.joining; ++d) {
      if (!store.AddToken(kUser, Token(d), error)) return false;
    }
    return store.Seed(kUser, kWorkspace.Seed(kStartUsec), error);
  }

  int Draw(int n) { return n <= 1 ? 0 : static_cast<int>(random_() % static_cast<uint64_t>(n)); }

  void Event(const std::string& what) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started_).count();
    outcome_.events.push_back("step " + std::to_string(step_) + ", " + std::to_string(ms) + " ms: " + what);
  }

  bool Broken() const { return !outcome_.failures.empty(); }
  void Fail(const std::string& what) { outcome_.failures.push_back(what); }

  std::string Name(const DeviceProcess& device) const {
    return "device " + std::to_string(device.index) + " (start " + std::to_string(device.starts) + ")";
  }

  // ---- The server.
  bool StartServer() {
    ++server_starts_;
    const std::string log = (root_ / ("server-" + std::to_string(server_starts_) + ".log")).string();
    server_log_ = log;
    std::string error;
    if (!server_.Start(
            {options_.server_program, (root_ / "server").string(), kUser, std::to_string(kPageSize),
             std::to_string(kBulkThresholdBytes), std::to_string(kBulkPayloadBytes), std::to_string(kChecksumSeconds)},
            log, &error)) {
      Fail("the server does not start: " + error);
      return false;
    }
    server_port_ = 0;
    server_lines_ = 0;
    Pump(SteadyClock::now() + kDeadline, [&] { return server_port_ != 0 || !server_.running(); });
    if (server_port_ == 0) {
      Fail("the server (start " + std::to_string(server_starts_) + ") never listened; its log: " + log);
      ++outcome_.reopen_failures;
      return false;
    }
    relay_.SetTarget(server_port_);
    server_restart_at_ = -1;
    if (!quiet_ && options_.fault_probability > 0) {
      ServerCommand("random " + std::to_string(options_.seed * 1000 + server_starts_) + " " +
                    std::to_string(options_.fault_probability));
    }
    return true;
  }

  // Sends a command and waits for its answer; the answer's words, empty
  // when the server went down first.
  std::vector<std::string> ServerCommand(const std::string& line) {
    if (!server_.running()) return {};
    const int64_t before = server_lines_;
    if (!server_.Send(line)) return {};
    Pump(SteadyClock::now() + kDeadline, [&] { return server_lines_ > before || !server_.running(); });
    if (server_lines_ == before) {
      if (server_.running()) Fail("the server did not answer '" + line + "'");
      return {};
    }
    return server_answer_;
  }

  void KillServer(Aim aim, const std::string& why, bool missed = false) {
    // What it holds, for the devices that start while it is down.
    DumpServerForCatchUp();
    std::vector<std::string> said;
    server_.Kill(&said);
    relay_.SetTarget(0);
    server_port_ = 0;
    held_.clear();
    ++outcome_.server_kills;
    ++outcome_.kills_by_aim[std::string(AimName(aim)) + (missed ? " (its moment missed)" : "")];
    server_restart_at_ = step_ + 1 + Draw(6);
    Event("server killed (" + why + "), back at step " + std::to_string(server_restart_at_));
  }

  // The catch-up list of the devices that start now: what the server holds.
  void DumpServerForCatchUp() {
    if (!server_.running()) return;
    const std::string path = (root_ / "server-objects").string();
    if (ServerCommand("dump " + path).empty()) return;
    Payload payload;
    std::ifstream in(path, std::ios::binary);
    if (!payload.ParseFromIstream(&in)) return;
    std::ofstream out((root_ / "catch-up").string(), std::ios::trunc);
    ForEachPayloadObject(payload, [&](const std::string& id, const Type& type, const PbMessage& object) {
      out << id << " " << type.sequence(object) << "\n";
      return true;
    });
  }

  bool ReadServerObjects(Payload* out) {
    const std::string path = (root_ / "server-objects").string();
    if (ServerCommand("dump " + path).empty()) return false;
    std::ifstream in(path, std::ios::binary);
    return out->ParseFromIstream(&in);
  }

  int64_t ServerVersion() {
    const std::vector<std::string> answer = ServerCommand("version");
    return answer.size() == 2 ? std::strtoll(answer[1].c_str(), nullptr, 10) : -1;
  }

  // ---- Devices.
  void StartDevice(DeviceProcess* device, int freeze_at) {
    DumpServerForCatchUp();
    ++device->starts;
    ++outcome_.device_starts;
    device->started_once = true;
    device->ready = false;
    device->frozen = false;
    device->armed = false;
    device->open_failed = false;
    device->quitting = false;
    device->answers.clear();
    device->pending.reset();
    device->restart_at = -1;
    device->log =
        (root_ / ("device-" + std::to_string(device->index) + "-" + std::to_string(device->starts) + ".log")).string();
    std::vector<std::string> command = {options_.device_program,
                                        device->folder,
                                        "http://127.0.0.1:" + std::to_string(relay_.port()),
                                        device->token,
                                        kUser,
                                        std::to_string(kStartUsec),
                                        std::to_string(steady_origin_ns_),
                                        std::to_string(options_.clock_scale)};
    if (freeze_at > 0) command.insert(command.end(), {"--freeze-at", std::to_string(freeze_at)});
    if (std::filesystem::exists(root_ / "catch-up")) {
      command.insert(command.end(), {"--catch-up", (root_ / "catch-up").string()});
    }
    std::string error;
    std::error_code code;
    std::filesystem::create_directories(device->folder, code);
    if (!device->child.Start(command, device->log, &error)) Fail(Name(*device) + " does not start: " + error);
    Event(Name(*device) + " started" + (freeze_at > 0 ? ", to freeze at write " + std::to_string(freeze_at) : ""));
  }

  // Kills the device; an edit it had not answered is in doubt from now on.
  // A kill whose moment did not come (`missed`) is counted apart.
  void KillDevice(DeviceProcess* device, Aim aim, const std::string& how, bool missed = false) {
    if (!device->child.running()) return;
    std::vector<std::string> said;
    device->child.Kill(&said);
    for (const std::string& line : said) OnDeviceLine(device, line);
    device->ready = false;
    // An edit it answered before it died was made; one it did not answer
    // may or may not have been.
    if (device->pending && device->answers.count(device->pending->number)) FinishEdit(device);
    if (device->pending) {
      InDoubt(device->index, *device->pending);
      device->pending.reset();
    }
    ++outcome_.device_kills;
    ++outcome_.kills_by_aim[std::string(AimName(aim)) + (missed ? " (its moment missed)" : "")];
    // At the next step, or a few later.
    device->restart_at = step_ + 1 + (Draw(4) == 0 ? 0 : Draw(6));
    Event(Name(*device) + " killed (" + std::string(AimName(aim)) + (how.empty() ? "" : ", " + how) +
          "), back at step " + std::to_string(device->restart_at));
  }

  // Waits for the device's answer to command `number`; its words, empty
  // when the device went down first.
  std::vector<std::string> AwaitAnswer(DeviceProcess* device, int64_t number,
                                       std::chrono::seconds deadline = kDeadline) {
    Pump(SteadyClock::now() + deadline, [&] { return device->answers.count(number) || !device->child.running(); });
    auto it = device->answers.find(number);
    if (it == device->answers.end()) {
      if (device->child.running()) Fail(Name(*device) + " did not answer command " + std::to_string(number));
      return {};
    }
    std::vector<std::string> answer = std::move(it->second);
    device->answers.erase(it);
    return answer;
  }

  std::vector<std::string> DeviceCommand(DeviceProcess* device, const std::string& command,
                                         const std::string& rest = "") {
    const int64_t number = ++commands_;
    if (!device->child.Send(command + " " + std::to_string(number) + (rest.empty() ? "" : " " + rest))) return {};
    return AwaitAnswer(device, number);
  }

  // ---- Reading what the processes say.
  void OnDeviceLine(DeviceProcess* device, const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return;
    const std::string& what = words[0];
    if (what == "ready") {
      device->ready = true;
    } else if (what == "caught-up" && words.size() == 2) {
      outcome_.catch_up_ms.push_back(std::strtoll(words[1].c_str(), nullptr, 10));
    } else if (what == "frozen") {
      device->frozen = true;
    } else if (what == "armed") {
      device->armed = true;
    } else if (what == "open-failed") {
      ++outcome_.reopen_failures;
      device->open_failed = true;
      Fail(Name(*device) + " did not open its account: " + line + "; its log: " + device->log);
    } else if (what == "signed-out" || what == "write-error" || what == "unknown") {
      Fail(Name(*device) + " said '" + line + "'; its log: " + device->log);
    } else if (words.size() >= 2) {
      device->answers[std::strtoll(words[1].c_str(), nullptr, 10)] = words;
    }
  }

  void OnServerLine(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return;
    if (words[0] == "listening" && words.size() == 2) {
      server_port_ = std::atoi(words[1].c_str());
    } else if (words[0] == "held" && words.size() == 3) {
      held_.insert(words[1] + " " + words[2]);
    } else if (words[0] == "failed") {
      Fail("the server failed: " + line);
      server_answer_ = words;
      ++server_lines_;
    } else {
      server_answer_ = words;
      ++server_lines_;
    }
  }

  // A process whose output ended without the run's kill: it died.
  void OnEnded(Child* child, const std::string& name, const std::string& log, bool before_ready) {
    int status = 0;
    child->Reap(SteadyClock::now() + kDeadline, &status);
    if (before_ready) ++outcome_.reopen_failures;
    Fail(name + " " + DescribeStatus(status) + (before_ready ? " before it was ready" : "") + "; its log: " + log);
  }

  // Reads every process's output until `done` holds or the deadline passes.
  void Pump(SteadyClock::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
      if (done()) return;
      std::vector<pollfd> fds;
      std::vector<std::function<void(short)>> handlers;
      if (server_.out() >= 0) {
        fds.push_back({server_.out(), POLLIN, 0});
        handlers.push_back([this](short) {
          std::vector<std::string> lines;
          const bool open = server_.Read(&lines);
          for (const std::string& line : lines) OnServerLine(line);
          if (!open && !stopping_server_) {
            OnEnded(&server_, "the server (start " + std::to_string(server_starts_) + ")", server_log_, false);
            relay_.SetTarget(0);
          }
        });
      }
      for (auto& owned : devices_) {
        DeviceProcess* device = owned.get();
        if (device->child.out() < 0) continue;
        fds.push_back({device->child.out(), POLLIN, 0});
        handlers.push_back([this, device](short) {
          std::vector<std::string> lines;
          const bool open = device->child.Read(&lines);
          for (const std::string& line : lines) OnDeviceLine(device, line);
          if (!open && !device->quitting) {
            OnEnded(&device->child, Name(*device), device->log, !device->ready && !device->open_failed);
            device->ready = false;
            device->pending.reset();
          }
        });
      }
      const int wait = MillisecondsLeft(deadline);
      if (fds.empty()) return;
      const int ready = poll(fds.data(), fds.size(), wait);
      if (ready < 0 && errno != EINTR) return;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0) handlers[i](fds[i].revents);
      }
      if (wait == 0) return;
    }
  }

  // Lets `milliseconds` of real time pass, reading what the processes say.
  void Pause(int milliseconds) {
    Pump(SteadyClock::now() + std::chrono::milliseconds(milliseconds), [] { return false; });
  }

  // ---- The workload.
  void SetUpTargets() {
    const int devices = options_.devices + options_.joining;
    // Half the fields have one editor each, so that their last acknowledged
    // value is known; the others are edited by every device.
    const auto owner = [&] { return Draw(2) == 0 ? Draw(devices) : -1; };
    for (const auto& [key, seeded] : kWorkspace.EditedFields()) targets_[key] = {owner(), seeded, {}};
  }

  std::string PickTarget(const std::string& kind, int device) {
    const std::vector<std::string> keys = EditableKeys(targets_, kind, device);
    return keys.empty() ? std::string() : keys[Draw(static_cast<int>(keys.size()))];
  }

  std::string NewText(int device) {
    return "d" + std::to_string(device) + "-e" + std::to_string(++texts_) + "-s" + std::to_string(options_.seed);
  }

  // An edit for the device, drawn; false when there is none to make. A
  // structural one is uploaded at once; a message sent is made also while
  // the device does not hold its thread.
  enum class EditKind { kAny, kStructural, kMessage };
  bool DrawEdit(int device, EditKind wanted, PendingEdit* edit, std::string* line) {
    const int kind = wanted == EditKind::kMessage ? 30 : wanted == EditKind::kStructural ? 30 + Draw(70) : Draw(100);
    if (kind < 15) {
      const std::string key = PickTarget("text ", device);
      if (key.empty()) return false;
      *edit = {0, "text", key, NewText(device), "", "", ""};
      *line = "text " + SeededWorkspace::FieldId(key) + " " + edit->value;
    } else if (kind < 30) {
      const std::string key = PickTarget("checked ", device);
      if (key.empty()) return false;
      *edit = {0, "check", key, Draw(2) ? "1" : "0", "", "", ""};
      *line = "check " + SeededWorkspace::FieldId(key) + " " + edit->value;
    } else if (kind < 50) {
      const std::string thread_id = kWorkspace.ThreadId(Draw(SeededWorkspace::kEditedThreads));
      *edit = {0, "send", "", NewText(device), thread_id, "", ""};
      *line = "send " + thread_id + " " + edit->value;
    } else if (kind < 56) {
      const std::string id = kWorkspace.MessageId(Draw(SeededWorkspace::kEditedThreads), 2);
      *edit = {0, "delmsg", "", id, "", "", ""};
      *line = "delmsg " + id;
    } else if (kind < 68) {
      const std::string key = PickTarget("title " + kWorkspace.Id(proto::id::THREAD, ""), device);
      if (key.empty()) return false;
      *edit = {0, "title", key, NewText(device), "", "", ""};
      *line = "title " + SeededWorkspace::FieldId(key) + " " + edit->value;
    } else if (kind < 76) {
      // A seeded folder, or one this device made.
      const std::string key = PickTarget("title " + kWorkspace.Id(proto::id::FOLDER, ""), device);
      std::vector<std::string> made;
      for (const auto& [key, target] : targets_) {
        if (key.rfind("title temp:", 0) == 0 && target.owner == device) made.push_back(key);
      }
      const std::string chosen =
          !made.empty() && (key.empty() || Draw(2)) ? made[Draw(static_cast<int>(made.size()))] : key;
      if (chosen.empty()) return false;
      *edit = {0, "ftitle", chosen, NewText(device), "", "", ""};
      *line = "ftitle " + SeededWorkspace::FieldId(chosen) + " " + edit->value;
    } else if (kind < 88) {
      const std::string key = PickTarget("folder of ", device);
      if (key.empty()) return false;
      *edit = {0, "move", key, kWorkspace.FolderId(Draw(SeededWorkspace::kFolders)), "", "", ""};
      *line = "move " + SeededWorkspace::FieldId(key) + " " + edit->value;
    } else if (kind < 92) {
      const std::string id = kWorkspace.ThreadId(SeededWorkspace::kEditedThreads +
                                                 Draw(SeededWorkspace::kThreads - SeededWorkspace::kEditedThreads));
      *edit = {0, "delthread", "", id, "", "", ""};
      *line = "delthread " + id;
    } else {
      const std::string parent = kWorkspace.FolderId(Draw(SeededWorkspace::kFolders));
      *edit = {0, "mkfolder", "", NewText(device), "", parent, ""};
      *line = "mkfolder " + parent + " " + edit->value;
    }
    return true;
  }

  void Acknowledge(int device, const PendingEdit& edit, const std::vector<std::string>& answer) {
    ++outcome_.acknowledged;
    if (!edit.key.empty()) targets_[edit.key].edits.push_back({device, edit.value, true});
    if (edit.kind == "send") sent_[edit.value] = {edit.thread_id, true};
    if (edit.kind == "delmsg" || edit.kind == "delthread") deleted_.insert(edit.value);
    if (edit.kind == "mkfolder" && answer.size() >= 3) {
      made_.push_back({edit.parent_id, answer[2], edit.value, true});
      targets_["title " + answer[2]] = {device, edit.value, {}};
    }
  }

  void InDoubt(int device, const PendingEdit& edit) {
    ++outcome_.in_doubt;
    MayHaveBeenMade(device, edit);
  }
  void MayHaveBeenMade(int device, const PendingEdit& edit) {
    if (!edit.key.empty()) targets_[edit.key].edits.push_back({device, edit.value, false});
    if (edit.kind == "send") sent_[edit.value] = {edit.thread_id, false};
    if (edit.kind == "mkfolder") made_.push_back({edit.parent_id, "", edit.value, false});
  }

  // Sends the device an edit; with `await`, waits for its answer. True when
  // it was sent, and with `await` acknowledged.
  bool SendEdit(DeviceProcess* device, EditKind kind, bool await) {
    PendingEdit edit;
    std::string line;
    if (!DrawEdit(device->index, kind, &edit, &line)) return false;
    edit.number = ++commands_;
    edit.line = line;
    if (!device->child.Send("op " + std::to_string(edit.number) + " " + line)) return false;
    device->pending = edit;
    return !await || FinishEdit(device);
  }

  // An edit the device makes at once and uploads at once: a structural one,
  // or a message sent when that was refused.
  void SendUploadedEdit(DeviceProcess* device) {
    if (!SendEdit(device, EditKind::kStructural, true)) SendEdit(device, EditKind::kMessage, true);
  }

  // True when the device acknowledged the edit.
  bool FinishEdit(DeviceProcess* device) {
    if (!device->pending) return false;
    const PendingEdit edit = *device->pending;
    const std::vector<std::string> answer = AwaitAnswer(device, edit.number);
    if (answer.empty()) return false;  // went down: in doubt, or a failure already
    device->pending.reset();
    if (answer[0] == "ok") {
      Acknowledge(device->index, edit, answer);
      return true;
    } else {
      ++outcome_.refused;
      const std::string why = answer[0] + (answer.size() > 2 ? " " + answer[2] : "");
      ++outcome_.refused_by_kind[edit.kind + " " + why];
      Event(Name(*device) + " refused \"" + edit.line + "\": " + why);
      // A message's edit or deletion is written before the upkeep of its
      // annotation, which fails when the message's thread is not stored
      // (yet): refused, it may have been made all the same.
      if (answer[0] == "no" && (edit.kind == "text" || edit.kind == "delmsg")) MayHaveBeenMade(device->index, edit);
      return false;
    }
  }

  std::vector<DeviceProcess*> UpDevices() {
    std::vector<DeviceProcess*> up;
    for (auto& device : devices_) {
      if (device->child.running()) up.push_back(device.get());
    }
    return up;
  }

  // ---- The busy period.
  struct PlannedKill {
    int step;
    Aim aim;
  };

  void PlanKills() {
    const std::vector<std::pair<Aim, int>> weights = {
        {Aim::kBetweenCalls, 8},   {Aim::kInCall, 8},      {Aim::kAfterEdit, 10},        {Aim::kUploadUnanswered, 10},
        {Aim::kUploadApplied, 12}, {Aim::kUpdatePage, 12}, {Aim::kChecksum, 8},          {Aim::kBulkPayload, 8},
        {Aim::kStartUp, 6},        {Aim::kServer, 6},      {Aim::kServerDuringUpload, 6}};
    int sum = 0;
    for (const auto& [aim, weight] : weights) sum += weight;
    std::set<int> steps;
    const int first = std::min(5, options_.steps - 1);
    const int span = std::max(1, options_.steps - first);
    for (int k = 0; k < options_.kills && static_cast<int>(steps.size()) < span; ++k) {
      int step = first + Draw(span);
      while (steps.count(step)) step = first + (step - first + 1) % span;
      steps.insert(step);
    }
    int joins_left = options_.joining;
    std::vector<Aim> aims;
    for (size_t k = 0; k < steps.size(); ++k) {
      int pick = Draw(sum);
      Aim aim = Aim::kBetweenCalls;
      for (const auto& [candidate, weight] : weights) {
        if (pick < weight) {
          aim = candidate;
          break;
        }
        pick -= weight;
      }
      if (aim == Aim::kBulkPayload) {
        if (joins_left == 0)
          aim = Aim::kUploadApplied;
        else
          --joins_left;
      }
      aims.push_back(aim);
    }
    // Every run kills the server once at least, and a joining device in its
    // first sync when one joins.
    const auto has = [&](Aim wanted) { return std::find(aims.begin(), aims.end(), wanted) != aims.end(); };
    // One of the kills that are not of the kinds `kept`, drawn; null when
    // there is none.
    const auto other_than = [&](std::set<Aim> kept) -> Aim* {
      std::vector<Aim*> candidates;
      for (Aim& aim : aims) {
        if (!kept.count(aim)) candidates.push_back(&aim);
      }
      return candidates.empty() ? nullptr : candidates[Draw(static_cast<int>(candidates.size()))];
    };
    if (aims.size() >= 2 && !has(Aim::kServer) && !has(Aim::kServerDuringUpload)) {
      if (Aim* aim = other_than({Aim::kBulkPayload})) *aim = Draw(2) ? Aim::kServer : Aim::kServerDuringUpload;
    }
    if (aims.size() >= 3 && joins_left > 0 && !has(Aim::kBulkPayload)) {
      if (Aim* aim = other_than({Aim::kServer, Aim::kServerDuringUpload})) {
        *aim = Aim::kBulkPayload;
        --joins_left;
      }
    }
    size_t k = 0;
    for (int step : steps) kills_[step] = aims[k++];
    // Devices that no kill brings in join plainly, half way through.
    joins_plain_ = joins_left;
  }

  DeviceProcess* NextJoiner() {
    for (auto& device : devices_) {
      if (!device->started_once) return device.get();
    }
    return nullptr;
  }

  void Step() {
    // Whatever is due to come back, or to go on.
    if (!server_.running() && server_restart_at_ >= 0 && server_restart_at_ <= step_ && !StartServer()) return;
    if (release_at_ >= 0 && release_at_ <= step_) {
      release_at_ = -1;
      if (server_.running()) {
        Event("the held upload goes on");
        Release();
      }
    }
    for (auto& device : devices_) {
      if (!device->child.running() && device->restart_at >= 0 && device->restart_at <= step_) {
        StartDevice(device.get(), 0);
      }
    }
    if (joins_plain_ > 0 && step_ >= options_.steps / 2) {
      if (DeviceProcess* joiner = NextJoiner()) {
        --joins_plain_;
        StartDevice(joiner, 0);
      }
    }
    auto kill = kills_.find(step_);
    if (kill != kills_.end()) {
      Kill(kill->second);
      return;
    }
    const std::vector<DeviceProcess*> up = UpDevices();
    const int action = Draw(100);
    if (up.empty() || action >= 92) {
      Pause(1 + Draw(40));
      return;
    }
    DeviceProcess* device = up[Draw(static_cast<int>(up.size()))];
    if (action < 4 && up.size() >= 2) {
      MoveAtOnce(up);
    } else if (action < 78) {
      SendEdit(device, EditKind::kAny, true);
    } else {
      ++outcome_.updates;
      DeviceCommand(device, "update");
    }
  }

  // One thread that every device edits, moved by each device that is up into
  // a folder of its own drawing, or by all of them into the same one (the
  // same move made twice): every move is sent before any answer is read, so
  // that the devices make them at about the same time, each on the placement
  // it holds, which another's move may already have taken out.
  void MoveAtOnce(const std::vector<DeviceProcess*>& up) {
    const std::vector<std::string> shared = EditableKeys(targets_, "folder of ", -1);
    if (shared.empty()) return;
    const std::string key = shared[Draw(static_cast<int>(shared.size()))];
    const int same_folder = Draw(2) == 0 ? Draw(SeededWorkspace::kFolders) : -1;
    std::vector<DeviceProcess*> sent;
    for (DeviceProcess* device : up) {
      const int folder = same_folder >= 0 ? same_folder : Draw(SeededWorkspace::kFolders);
      PendingEdit edit{0, "move", key, kWorkspace.FolderId(folder), "", "", ""};
      edit.number = ++commands_;
      edit.line = "move " + SeededWorkspace::FieldId(key) + " " + edit.value;
      if (!device->child.Send("op " + std::to_string(edit.number) + " " + edit.line)) continue;
      device->pending = edit;
      sent.push_back(device);
    }
    for (DeviceProcess* device : sent) FinishEdit(device);
  }

  DeviceProcess* PickUp() {
    const std::vector<DeviceProcess*> up = UpDevices();
    return up.empty() ? nullptr : up[Draw(static_cast<int>(up.size()))];
  }

  // Until the server has held the request, the device has frozen or gone, or
  // the aim's deadline.
  bool AwaitHeld(const std::string& held) {
    Pump(SteadyClock::now() + kAimDeadline, [&] { return held_.count(held) > 0 || !server_.running(); });
    return held_.count(held) > 0;
  }
  bool AwaitFrozen(DeviceProcess* device, int64_t answer_number = 0) {
    Pump(SteadyClock::now() + kAimDeadline, [&] {
      return device->frozen || !device->child.running() || (answer_number && device->answers.count(answer_number));
    });
    return device->frozen;
  }
  bool Arm(DeviceProcess* device, int writes) {
    device->armed = false;
    if (!device->child.Send("arm " + std::to_string(writes))) return false;
    Pump(SteadyClock::now() + kDeadline, [&] { return device->armed || !device->child.running(); });
    return device->armed;
  }
  void Release() {
    ServerCommand("release");
    held_.clear();
  }

  void Kill(Aim aim) {
    // A moment of an exchange with the server needs the server: when it is
    // down, it comes back now.
    const bool exchange = aim == Aim::kServerDuringUpload || aim == Aim::kUploadUnanswered ||
                          aim == Aim::kUploadApplied || aim == Aim::kUpdatePage || aim == Aim::kChecksum ||
                          aim == Aim::kBulkPayload;
    if (exchange && !server_.running()) {
      Event("the server comes back early");
      if (!StartServer()) return;
    }
    if (aim == Aim::kServer && !server_.running()) aim = Aim::kBetweenCalls;
    if (aim == Aim::kServer) {
      KillServer(aim, "between calls");
      return;
    }
    if (aim == Aim::kServerDuringUpload) {
      DeviceProcess* device = PickUp();
      ServerCommand("hold save-payloads - after");
      if (device) SendUploadedEdit(device);
      // Whichever device's upload comes first.
      Pump(SteadyClock::now() + kAimDeadline, [&] {
        for (const std::string& held : held_) {
          if (held.rfind("save-payloads ", 0) == 0) return true;
        }
        return !server_.running();
      });
      KillServer(aim, held_.empty() ? "no upload came" : "holding the reply to a stored upload", held_.empty());
      return;
    }
    if (aim == Aim::kBulkPayload) {
      DeviceProcess* joiner = NextJoiner();
      if (joiner) {
        ServerCommand("hold bulk " + joiner->token + " after");
        StartDevice(joiner, 0);
        const bool held = AwaitHeld("bulk " + joiner->token);
        if (held && Draw(2) == 0) {
          KillDevice(joiner, aim, "its bulk payload held");
          Release();
        } else if (held) {
          const int writes = 1 + Draw(3);
          Arm(joiner, writes);
          Release();
          const bool frozen = AwaitFrozen(joiner);
          KillDevice(joiner, aim,
                     frozen ? "frozen at write " + std::to_string(writes) + " of its bulk payload" : "no freeze came",
                     !frozen);
        } else {
          ServerCommand("unhold");
          KillDevice(joiner, aim, "no bulk payload came", true);
        }
        return;
      }
      aim = Aim::kUploadApplied;
    }
    if (aim == Aim::kStartUp) {
      DeviceProcess* device = nullptr;
      for (auto& candidate : devices_) {
        if (candidate->started_once && !candidate->child.running()) device = candidate.get();
      }
      if (!device) {
        device = PickUp();
        if (!device) return;
        KillDevice(device, Aim::kBetweenCalls, "");
      }
      // The writes of its opening, or of the start-up sync after it (the
      // uploads of what it held unsent, the first inbox update).
      const int writes = 1 + Draw(8);
      StartDevice(device, writes);
      Pump(SteadyClock::now() + kAimDeadline, [&] { return device->frozen || !device->child.running(); });
      KillDevice(device, aim,
                 device->frozen ? "frozen at write " + std::to_string(writes) + " of its start" +
                                      (device->ready ? ", once open" : ", opening")
                                : "no freeze came",
                 !device->frozen);
      return;
    }

    DeviceProcess* device = PickUp();
    if (!device) return;
    switch (aim) {
      case Aim::kBetweenCalls:
        KillDevice(device, aim, "");
        return;
      case Aim::kInCall:
        SendEdit(device, EditKind::kAny, false);
        KillDevice(device, aim, "");
        return;
      case Aim::kAfterEdit: {
        const int writes = 1 + Draw(3);
        Arm(device, writes);
        SendEdit(device, EditKind::kStructural, false);
        const bool frozen = AwaitFrozen(device);
        KillDevice(device, aim, frozen ? "frozen at write " + std::to_string(writes) : "no freeze came", !frozen);
        return;
      }
      case Aim::kUploadUnanswered:
      case Aim::kUploadApplied: {
        // Unanswered, the upload is stored before the kill, or held on its
        // way and stored a few steps later, when the device may have sent
        // it again since.
        const bool on_its_way = aim == Aim::kUploadUnanswered && Draw(2) == 0;
        const std::string held = "save-payloads " + device->token;
        ServerCommand("hold " + held + (on_its_way ? " before" : " after"));
        SendUploadedEdit(device);
        if (!AwaitHeld(held)) {
          ServerCommand("unhold");
          KillDevice(device, aim, "no upload came", true);
          return;
        }
        if (aim == Aim::kUploadUnanswered) {
          KillDevice(device, aim, on_its_way ? "its upload held on its way" : "its upload stored");
          if (on_its_way) {
            // Still held, but no aim after this one is to take it for its own.
            held_.erase(held);
            release_at_ = step_ + 1 + Draw(6);
          } else {
            Release();
          }
          return;
        }
        const int writes = 1 + Draw(4);
        Arm(device, writes);
        Release();
        const bool frozen = AwaitFrozen(device);
        KillDevice(device, aim, frozen ? "frozen at write " + std::to_string(writes) : "no freeze came", !frozen);
        return;
      }
      case Aim::kUpdatePage: {
        const std::string held = "partial " + device->token;
        ServerCommand("hold " + held + " after");
        const int64_t number = ++commands_;
        device->child.Send("update " + std::to_string(number));
        ++outcome_.updates;
        if (!AwaitHeld(held)) {
          ServerCommand("unhold");
          KillDevice(device, aim, "no update came", true);
          return;
        }
        const int writes = 1 + Draw(3);
        Arm(device, writes);
        Release();
        const bool frozen = AwaitFrozen(device, number);
        KillDevice(device, aim, frozen ? "frozen at write " + std::to_string(writes) : "the page was applied", !frozen);
        return;
      }
      case Aim::kChecksum: {
        // A repair after a first sync, when a device has one to come;
        // otherwise the filter exchange every device makes.
        const std::string held = "checksum-filter " + device->token;
        ServerCommand("hold checksum " + device->token + " after");
        ServerCommand("hold " + held + " after");
        const std::string repair = "checksum " + device->token;
        Pump(SteadyClock::now() + kAimDeadline,
             [&] { return held_.count(repair) || held_.count(held) || !server_.running(); });
        if (held_.empty()) {
          ServerCommand("unhold");
          KillDevice(device, aim, "no checksum exchange came", true);
          return;
        }
        const bool repairing = held_.count(repair) > 0;
        const int writes = 1 + Draw(3);
        Arm(device, writes);
        // The hold not taken stays until this one is released, and goes.
        ServerCommand("unhold");
        Release();
        const bool frozen = AwaitFrozen(device);
        KillDevice(device, aim,
                   std::string(repairing ? "a repair" : "a filter reply") +
                       (frozen ? ", frozen at write " + std::to_string(writes) : ", no freeze came"),
                   !frozen);
        return;
      }
      default:
        return;
    }
  }

  // ---- The quiet period.
  bool DeviceObjects(DeviceProcess* device, ComparableObjects* out) {
    const std::string path = (root_ / ("device-" + std::to_string(device->index) + "-objects")).string();
    const std::vector<std::string> answer = DeviceCommand(device, "dump", path);
    if (answer.size() < 3 || answer[2] != "1") return false;
    Payload payload;
    std::ifstream in(path, std::ios::binary);
    if (!payload.ParseFromIstream(&in)) return false;
    *out = ComparableObjectsOf(payload);
    return true;
  }

  void Quiet() {
    quiet_ = true;
    step_ = options_.steps;
    if (!server_.running() && !StartServer()) return;
    Release();
    ServerCommand("quiet");
    for (auto& device : devices_) {
      if (!device->child.running()) StartDevice(device.get(), 0);
    }
    Pump(SteadyClock::now() + kDeadline, [&] {
      for (auto& device : devices_) {
        if (!device->ready && device->child.running()) return false;
      }
      return true;
    });
    const auto deadline = SteadyClock::now() + 3 * kDeadline;
    std::vector<std::string> last;
    for (int round = 1; round <= kQuietRounds && !Broken(); ++round) {
      outcome_.quiet_rounds = round;
      bool settled = true;
      for (auto& device : devices_) {
        const std::vector<std::string> answer = DeviceCommand(device.get(), "settle");
        settled = settled && answer.size() == 3 && answer[2] == "1";
        DeviceCommand(device.get(), "sync");
      }
      const int64_t version = ServerVersion();
      Payload payload;
      if (!ReadServerObjects(&payload)) {
        Fail("the server's objects could not be read");
        return;
      }
      const ComparableObjects on_server = ComparableObjectsOf(payload);
      server_objects_ = payload;
      have_server_objects_ = true;
      last.clear();
      std::vector<DeviceProcess*> apart;
      for (auto& device : devices_) {
        ComparableObjects held;
        if (!DeviceObjects(device.get(), &held)) {
          Fail(Name(*device) + " could not dump its objects");
          return;
        }
        const std::vector<std::string> differences = Differences(on_server, held, 5);
        for (const std::string& line : differences) last.push_back(Name(*device) + ": " + line);
        if (!differences.empty()) apart.push_back(device.get());
      }
      if (apart.empty() && settled && ServerVersion() == version) return;
      if (SteadyClock::now() > deadline) break;
      // A copy the updates passed by is found and repaired by the checksum
      // exchange: a challenge in one pass, the repair in the next.
      for (DeviceProcess* device : apart) {
        for (int pass = 0; pass < 3; ++pass) DeviceCommand(device, "checksum");
      }
    }
    if (Broken()) return;
    Fail("the replicas did not converge in " + std::to_string(outcome_.quiet_rounds) + " rounds:");
    for (const std::string& line : last) Fail("  " + line);
  }

  // ---- The checks.
  void Lost(const std::string& what) {
    outcome_.losses.push_back(what);
    Fail(what);
  }
  // A check of an edit failed: a loss when the edit was acknowledged.
  void Wrong(bool acknowledged, const std::string& what) {
    if (acknowledged) {
      Lost(what);
    } else {
      Fail(what);
    }
  }

  static std::string Shown(const std::set<std::string>& values) {
    std::string shown;
    for (const std::string& value : values) shown += (shown.empty() ? "\"" : ", \"") + value + "\"";
    return shown.empty() ? "absent" : shown;
  }

  template <typename Object>
  const Object* Find(const google::protobuf::RepeatedPtrField<Object>& list, const std::string& id) {
    for (const Object& object : list) {
      if (object.id() == id) return &object;
    }
    return nullptr;
  }

  void CheckEdits() {
    const Payload& payload = server_objects_;
    // Sends: an acknowledged one once, in its thread, not deleted; one in
    // doubt at most once, and in its thread.
    std::map<std::string, std::vector<const Message*>> by_text;
    for (const Message& message : payload.messages()) by_text[message.text()].push_back(&message);
    for (const auto& [text, sent] : sent_) {
      const std::vector<const Message*>& found = by_text[text];
      const std::string what = std::string(sent.acknowledged ? "the acknowledged" : "the doubtful") + " message \"" +
                               text + "\" is on the server ";
      if (found.size() > 1 || (sent.acknowledged && found.empty())) {
        Wrong(sent.acknowledged, what + std::to_string(found.size()) + " times");
      } else if (found.size() == 1 && (found[0]->deleted() || found[0]->thread_id() != sent.thread_id)) {
        Wrong(sent.acknowledged, what + "as {" + found[0]->ShortDebugString() + "}");
      }
    }
    for (const std::string& id : deleted_) {
      const bool is_thread = ID::Type(id) == proto::id::THREAD;
      const Thread* thread = is_thread ? Find(payload.threads(), id) : nullptr;
      const Message* message = is_thread ? nullptr : Find(payload.messages(), id);
      const bool deleted = is_thread ? thread && thread->deleted() : message && message->deleted();
      if (!deleted) Lost(id + " was deleted (acknowledged) and is not deleted on the server");
    }
    // Folders made: an acknowledged one once, under the temporary id it was
    // made with, placed in its parent; one in doubt at most once.
    for (const MadeFolder& made : made_) {
      std::vector<const Folder*> found;
      for (const Folder& folder : payload.folders()) {
        if (made.acknowledged ? folder.temp_id() == made.temp_id : folder.title() == made.title) {
          found.push_back(&folder);
        }
      }
      const std::string what = made.acknowledged
                                   ? "the folder " + made.temp_id + " (acknowledged, made as \"" + made.title + "\")"
                                   : "the folder made in doubt as \"" + made.title + "\"";
      if (found.size() > 1 || (made.acknowledged && found.empty())) {
        Wrong(made.acknowledged, what + " is on the server " + std::to_string(found.size()) + " times");
        continue;
      }
      if (found.empty()) continue;
      int placed = 0;
      for (const FolderObject& placement : payload.folder_objects()) {
        if (!placement.deleted() && placement.object_id() == found[0]->id() &&
            placement.folder_id() == made.parent_id) {
          ++placed;
        }
      }
      if (found[0]->deleted() || placed != 1) {
        Wrong(made.acknowledged, what + " is on the server as {" + found[0]->ShortDebugString() + "}, placed " +
                                     std::to_string(placed) + " times in its parent");
      }
    }
    for (const auto& [key, target] : targets_) CheckTarget(payload, key, target);
    CheckPlacements(payload);
  }

  // A thread is placed in a folder once at most, and a thread the run moves
  // keeps what its seeded placement carries besides where it is, whichever
  // placement holds it now. On the server: every device holds what the
  // server holds, compared whole, by now.
  void CheckPlacements(const Payload& payload) {
    for (int t = 0; t < SeededWorkspace::kThreads; ++t) {
      const std::string thread_id = kWorkspace.ThreadId(t);
      std::map<std::string, int> per_folder;
      for (const FolderObject& placement : payload.folder_objects()) {
        if (placement.deleted() || placement.object_id() != thread_id) continue;
        ++per_folder[placement.folder_id()];
        if (t < SeededWorkspace::kEditedThreads && !SeededWorkspace::KeepsPlacementFields(t, placement)) {
          Lost(thread_id + " is placed in " + placement.folder_id() + " on the server as {" +
               placement.ShortDebugString() + "}, without its seeded placement's fields");
        }
      }
      for (const auto& [folder_id, count] : per_folder) {
        if (count > 1) {
          Lost(thread_id + " is placed " + std::to_string(count) + " times in " + folder_id + " on the server");
        }
      }
    }
  }

  void CheckTarget(const Payload& payload, const std::string& key, const Target& target) {
    const std::string id = SeededWorkspace::FieldId(key);
    std::set<std::string> values;
    if (key.rfind("folder of ", 0) == 0) {
      for (const FolderObject& placement : payload.folder_objects()) {
        if (!placement.deleted() && placement.object_id() == id) values.insert(placement.folder_id());
      }
    } else if (ID::Type(id) == proto::id::THREAD) {
      if (const Thread* thread = Find(payload.threads(), id)) values.insert(thread->title());
    } else if (ID::Type(id) == proto::id::FOLDER) {
      for (const Folder& folder : payload.folders()) {
        if (folder.id() == id || (ID::IsTempId(id) && folder.temp_id() == id)) values.insert(folder.title());
      }
    } else if (ID::Type(id) == proto::id::MESSAGE) {
      if (const Message* message = Find(payload.messages(), id)) values.insert(message->text());
    } else if (const Section* section = Find(payload.sections(), id)) {
      values.insert(section->attributes().checked() ? "1" : "0");
    }
    // The values the field may hold: with one editor, its last acknowledged
    // value (the seeded one before any) and each in doubt after it; with
    // several, any of theirs.
    std::set<std::string> allowed;
    int last_acknowledged = -1;
    for (size_t i = 0; i < target.edits.size(); ++i) {
      if (target.edits[i].acknowledged) last_acknowledged = static_cast<int>(i);
    }
    if (target.owner >= 0) {
      allowed.insert(last_acknowledged < 0 ? target.seeded : target.edits[last_acknowledged].value);
      for (size_t i = last_acknowledged + 1; i < target.edits.size(); ++i) allowed.insert(target.edits[i].value);
    } else {
      for (const Target::Edit& edit : target.edits) allowed.insert(edit.value);
      if (last_acknowledged < 0) allowed.insert(target.seeded);
    }
    bool fits = !values.empty();
    for (const std::string& value : values) fits = fits && allowed.count(value);
    // One editor's moves leave one placement.
    if (target.owner >= 0 && values.size() > 1) fits = false;
    if (fits) return;
    std::string history;
    for (const Target::Edit& edit : target.edits) {
      history += " d" + std::to_string(edit.device) + ":\"" + edit.value + "\"" + (edit.acknowledged ? "" : "?");
    }
    Lost(key +
         (target.owner >= 0 ? " (edited by device " + std::to_string(target.owner) + " alone)"
                            : " (edited by several devices)") +
         " is " + Shown(values) + " on the server; it may be " + Shown(allowed) +
         "; its edits (? in doubt):" + (history.empty() ? " none" : history));
  }

  // ---- The end.
  void StopAll() {
    for (auto& device : devices_) {
      if (!device->child.running()) continue;
      device->quitting = true;
      device->child.Send("quit");
      Pump(SteadyClock::now() + kDeadline, [&] { return device->child.out() < 0; });
      int status = 0;
      if (device->child.running() && !device->child.Reap(SteadyClock::now() + kDeadline, &status)) {
        Fail(Name(*device) + " did not stop; its log: " + device->log);
      } else if (status != 0 && !Broken()) {
        Fail(Name(*device) + " " + DescribeStatus(status) + " as it stopped; its log: " + device->log);
      }
    }
    if (server_.running()) {
      stopping_server_ = true;
      server_.CloseInput();
      Pump(SteadyClock::now() + kDeadline, [&] { return server_.out() < 0; });
      int status = 0;
      server_.Reap(SteadyClock::now() + kDeadline, &status);
    }
    relay_.Stop();
  }

  KillOutcome Finish() {
    StopAll();
    std::error_code ignored;
    if (!root_.empty()) {
      if (outcome_.ok()) {
        std::filesystem::remove_all(root_, ignored);
      } else {
        outcome_.kept = root_.string();
      }
    }
    return outcome_;
  }

  const KillOptions options_;
  const SteadyClock::time_point started_ = SteadyClock::now();
  std::mt19937_64 random_;
  KillOutcome outcome_;
  std::filesystem::path root_;
  int64_t steady_origin_ns_ = 0;
  LoopbackRelay relay_;

  Child server_;
  int server_starts_ = 0;
  int server_port_ = 0;
  int server_restart_at_ = -1;
  std::string server_log_;
  bool stopping_server_ = false;
  int64_t server_lines_ = 0;  // answers read from the server
  std::vector<std::string> server_answer_;
  std::set<std::string> held_;  // "endpoint token" of each reply held now

  std::vector<std::unique_ptr<DeviceProcess>> devices_;
  int step_ = 0;
  bool quiet_ = false;
  int64_t commands_ = 0;
  int texts_ = 0;
  std::map<int, Aim> kills_;
  int joins_plain_ = 0;
  // The step at which a held upload of a killed device goes on; -1: none.
  int release_at_ = -1;

  std::map<std::string, Target> targets_;
  std::map<std::string, SentMessage> sent_;
  std::set<std::string> deleted_;
  std::vector<MadeFolder> made_;
  Payload server_objects_;
  bool have_server_objects_ = false;
};

}  // namespace

KillOutcome RunKillConvergence(const KillOptions& options) { return Run(options).Go(); }

std::string DescribeKillFailure(const KillOptions& options, const KillOutcome& outcome) {
  std::ostringstream out;
  out << "seed " << options.seed << " (replay with SYNCER_KILL_SEED=" << options.seed
      << " and the test's filter, or kill_stress --runs 1 --seed " << options.seed << " --steps " << options.steps
      << " --kills " << options.kills << " --devices " << options.devices << " --joining " << options.joining
      << " --verbose): " << outcome.acknowledged << " edits acknowledged, " << outcome.in_doubt << " in doubt, "
      << outcome.device_kills << " device kills, " << outcome.server_kills << " server kills";
  if (!outcome.kept.empty()) out << "; the run's folder and logs are kept in " << outcome.kept;
  out << ":";
  for (const std::string& line : outcome.failures) out << "\n  " << line;
  out << "\n what the run did:";
  for (const std::string& line : outcome.events) out << "\n  " << line;
  return out.str();
}

std::vector<uint64_t> KillSeeds(int count) {
  if (const char* seed = std::getenv("SYNCER_KILL_SEED")) return {std::strtoull(seed, nullptr, 10)};
  std::vector<uint64_t> seeds;
  for (int seed = 1; seed <= count; ++seed) seeds.push_back(static_cast<uint64_t>(seed));
  return seeds;
}

}  // namespace syncer::testing
