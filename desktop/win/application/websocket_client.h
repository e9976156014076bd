// WebsocketClient: the host's end of an account's websocket (RFC 6455, over
// Boost.Beast): it opens the socket with the account's bearer token, hands
// every binary frame the server sends to a callback (the host passes them to
// ApplicationBridge::UpdateFromWebsocket), sends the frames the host gives it
// (the serialised syncer::Session records of the window bridge's
// WebSocketMessage callback), and says when the socket drops (the host then
// calls ApplicationBridge::WebsocketDisconnected and connects again).
//
// One client holds at most one socket at a time; after a drop, Connect opens
// the next. Plain "ws://" URLs only: the reference server speaks no TLS.
//
// Threads: the client owns one thread, which runs every network operation and
// every callback, in the order the frames came; Connect starts it, Close and
// the destructor join it. Connect and Close belong to the owner and must not
// be called from a callback (they would wait for the thread they run on:
// refused with a log line). Send and open may be called from any thread,
// callbacks included.
#ifndef DESKTOP_WIN_APPLICATION_WEBSOCKET_CLIENT_H_
#define DESKTOP_WIN_APPLICATION_WEBSOCKET_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "syncer/core/runtime/mutex.h"
#include "syncer/core/runtime/thread_annotations.h"

namespace syncer {

class WebsocketClient {
 public:
  struct Callbacks {
    // Each binary frame the server sent, on the client's thread. Text frames
    // are dropped with a log line.
    std::function<void(std::string frame)> on_frame;
    // Once for each socket that ends other than by Close: in words, why (the
    // server's close reason, or the connection's end).
    std::function<void(const std::string& reason)> on_drop;
  };

  // How long Connect waits for the connection and the handshake.
  static constexpr std::chrono::seconds kConnectTimeout{10};
  // The largest frame taken from the server; a larger one drops the socket.
  static constexpr size_t kMaxFrameBytes = 256 << 20;

  explicit WebsocketClient(Callbacks callbacks);
  WebsocketClient(const WebsocketClient&) = delete;
  WebsocketClient& operator=(const WebsocketClient&) = delete;
  // Closes the socket and joins the client's thread.
  ~WebsocketClient();

  // Opens the socket at `url` ("ws://host:port/path") with the header
  // "Authorization: Bearer " + `token`, closing the one it held first.
  // Blocks until the socket is open (true) or has failed: false, with the
  // reason, and for an upgrade the server refused its HTTP status in
  // `*http_status` (0 when no answer came) and the body in the reason
  // ("HTTP 401: OAuth token is invalid or expired").
  bool Connect(const std::string& url, const std::string& token, std::string* error, int* http_status = nullptr);
  // Queues one binary frame; false when no socket is open.
  bool Send(std::string frame);
  // Closes the socket, with a close frame when it is open (the server's
  // answer is awaited for at most a second), and joins the client's thread.
  // on_drop is not called for it.
  void Close();
  // A socket is open: Connect succeeded and it has not dropped since.
  bool open();

 private:
  // One socket's network state, which only the client's thread touches.
  class Connection;
  // A socket's thread with what it runs: made by Connect, ended by Close.
  struct Link;

  bool OnClientThread();

  const Callbacks callbacks_;
  Mutex mutex_;
  // Replaced by Connect and Close only, on the owner's thread; Send reads it
  // from any.
  std::unique_ptr<Link> link_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_WEBSOCKET_CLIENT_H_
