// The local door of a following host. While `syncer sync --follow` holds a
// replica, the store's lock keeps every other process out of it; `syncer
// call` then reaches the engine that the follower runs through a local
// (AF_UNIX) stream socket in the data folder, kControlSocketName, and the
// call is made there, as if the follower's page had made it.
//
// The socket is its owner's alone: its file is made 0600, in a data folder
// that is 0700, and the follower reads each peer's credentials
// (SO_PEERCRED) before it reads a byte of the call, answering any uid but
// the admitted one (its own) with a refusal only. The caller checks the
// follower's credentials in turn, so that a call (which may carry the
// user's text) goes to the user's own follower only.
//
// One exchange per connection: the call (its handler and request, in the
// binary form), then the answer (ControlAnswer). A call whose answer did
// not come may or may not have been made: the caller says so and does not
// make it again.
//
// A socket file whose follower was killed stays behind. A connection to it
// is refused, which tells the caller that no follower is there (it then
// opens the replica itself); the next follower, which holds the store's
// lock and so knows that no other follower is there, replaces it.
//
// Threads: ControlServer's Start and Stop belong to its owner; it serves one
// connection at a time on a thread of its own, which calls the runner, and
// which Stop joins once the call in progress is answered. CallThroughControl
// runs on its caller's thread.
#ifndef TOOLS_SYNCER_CONTROL_SOCKET_H_
#define TOOLS_SYNCER_CONTROL_SOCKET_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

#include "handlers_enum.pb.h"

namespace syncer::cli {

// In a data folder: the follower's socket.
constexpr char kControlSocketName[] = "syncer.sock";

struct ControlAnswer {
  enum Outcome : uint8_t {
    kAnswered = 0,       // `response` holds the handler's response
    kHandlerFailed = 1,  // `error` says why
    kStoreFailed = 2,    // a write to the replica failed; `error` holds the store's words
    kRefused = 3,        // the follower does not take calls from this user; `error` says so
  };
  Outcome outcome = kHandlerFailed;
  std::string response;
  std::string error;
};

class ControlServer {
 public:
  // Makes one call in the follower's engine.
  using Runner = std::function<ControlAnswer(proto::handlers::Handler handler, const std::string& request)>;

  // `admitted_uid`: whose calls are taken; the process's own user, unless a
  // test shows what another user meets.
  explicit ControlServer(Runner runner, uid_t admitted_uid = getuid());
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  ~ControlServer();  // Stop

  // Listens on `folder`/kControlSocketName, replacing a socket file left
  // there (the caller holds the replica, so no other follower listens);
  // false, with the reason, when it cannot.
  bool Start(const std::string& folder, std::string* error);
  // Answers the call in progress, stops listening, removes the socket file
  // and joins the thread.
  void Stop();

  // Connections refused for their user, and calls answered.
  int64_t refused() const { return refused_.load(); }
  int64_t answered() const { return answered_.load(); }

 private:
  void Serve();
  void ServeConnection(int connection);

  const Runner runner_;
  const uid_t admitted_uid_;
  std::string path_;
  // The socket file as bound, so that Stop removes only its own.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte on it ends Serve
  std::thread thread_;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> answered_{0};
};

enum class ControlReach {
  // Nothing listens in the folder: no socket file, or one a killed follower
  // left. The caller may open the replica itself.
  kNoFollower,
  // `*answer` holds the follower's answer.
  kAnswered,
  // A follower was there but the exchange failed; `*error` says why, and
  // whether the call may have been made.
  kFailed,
};

// Makes the call through the follower of `folder`, when one listens there.
// `timeout`: how long the answer may take (the follower's handler calls
// have a deadline of their own).
ControlReach CallThroughControl(const std::string& folder, proto::handlers::Handler handler, const std::string& request,
                                ControlAnswer* answer, std::string* error,
                                std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace syncer::cli

#endif  // TOOLS_SYNCER_CONTROL_SOCKET_H_
