// syncer::testing::WebsocketServer: the reference server's push channel, the
// websockets (RFC 6455, binary frames, over Boost.Beast) that signed-in
// devices hold open to hear of changes as they happen.
//
// Each account's socket is at "/2/websocket/" + its user id. The upgrade
// request carries "Authorization: Bearer " + a token of that account, as the
// HTTP endpoints do; a token that is unknown, expired or another account's
// gets HTTP 401 with the text the token check names, and another path 404.
//
// Once open, a session
// - receives every frame that Push sends its account, but those meant to
//   skip its token (the device whose upload made the change has the reply);
// - may send serialised syncer::Session records, its window's presence or an
//   editor's transient sections, which go to the account's other sessions as
//   a SyncerResponse whose payload carries them (Relay below). A session
//   only ever hears of its own account.
// A frame that is not binary or not a Session is dropped with a log line;
// the session stays open.
//
// Threads: Start and Stop belong to the owner. The sockets are served by one
// thread of the server's own, which runs every handler and owns every
// session; Start makes it and Stop joins it. Push, sessions and
// AwaitSessions may be called from any thread while the server runs (Push
// hands the frame to that thread and returns). The token check runs on the
// server's thread.
#ifndef TESTING_REFERENCE_SERVER_WEBSOCKET_SERVER_H_
#define TESTING_REFERENCE_SERVER_WEBSOCKET_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api.pb.h"

namespace syncer::testing {

class WebsocketServer {
 public:
  // Whether `token` is a valid token of `user_id`: false with the text of
  // the 401 that refuses it.
  using TokenCheck = std::function<bool(const std::string& user_id, const std::string& token, std::string* refusal)>;

  // The path of an account's socket.
  static std::string PathOf(const std::string& user_id);

  // Turns a frame that a session of `user_id` sent into what the account's
  // other sessions receive; false, with why, for a frame to drop. A presence
  // session goes out in `sessions`, its user id the account's (the sender's
  // word is not taken for who it is) and its `server_now` the server's time
  // in milliseconds; transient sections go out as the payload's transient
  // sections, as sent, when they name no other user.
  static bool Relay(const std::string& user_id, const std::string& frame, proto::api::SyncerResponse* out,
                    std::string* why_not);

  explicit WebsocketServer(TokenCheck check);
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;
  // Stops the server.
  ~WebsocketServer();

  // Listens on `host`:`port` (0: an ephemeral port) and starts the server's
  // thread; false, with the reason, when it cannot listen.
  bool Start(const std::string& host, int port, std::string* error);
  // Closes every session (a close frame, "going away"), stops listening and
  // joins the server's thread. The sessions' peers see their sockets end.
  void Stop();
  // The port listened on; 0 while stopped.
  int port() const { return port_; }

  // Sends `frame` as one binary frame to every open session of `user_id`
  // except those opened with `except_token`, after the frames pushed before
  // it. A session whose unsent frames pass a bound (a peer that stopped
  // reading) is closed instead, with a log line.
  void Push(const std::string& user_id, const std::string& except_token, std::string frame);

  // The account's open sessions: counted once a session's handshake is done,
  // and no longer once it has ended.
  int sessions(const std::string& user_id);
  // Blocks until the account has exactly `count` open sessions; false after
  // a generous deadline, so that a broken test fails instead of hanging.
  bool AwaitSessions(const std::string& user_id, int count);

 private:
  class Impl;
  class Session;

  // Told by the server's thread as a session opens (+1) or ends (-1).
  void CountSession(const std::string& user_id, int delta);

  const TokenCheck check_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Push hands frames to the server's thread only while it runs.
  bool running_ = false;             // guarded by mutex_
  std::map<std::string, int> open_;  // guarded by mutex_; by user id
};

}  // namespace syncer::testing

#endif  // TESTING_REFERENCE_SERVER_WEBSOCKET_SERVER_H_
