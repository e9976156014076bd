/*
 * Runs one websocket over Boost.Beast on a thread of its own and lets the owner open, feed and
 * close it from outside. Connect builds a Link and sleeps in AwaitResult while the handlers chain
 * from resolving to connecting to the handshake; Finish wakes it with the outcome, and a read loop
 * then feeds the callbacks. Send and Close don't touch the socket themselves but post to the
 * io_context, so the connection's plain fields need no lock. The thread ends when the io_context
 * has no work left, which is what Close brings about before it joins.
 */
#include "desktop/win/application/websocket_client.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <utility>

#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long Close waits for the server to answer its close frame.
constexpr auto kCloseWait = std::chrono::seconds(1);
// A socket with nothing on it for this long is pinged at half of it, and
// dropped at the end: a server that went away without a word is noticed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// The host is kept without the brackets of an IPv6 address, as the resolver wants it; OnConnected
// puts them back.
struct Address {
  std::string host;
  std::string port;
  std::string target;
};

bool ParseUrl(const std::string& url, Address* out, std::string* error) {
  static constexpr char kScheme[] = "ws://";
  if (url.rfind(kScheme, 0) != 0) {
    *error = "not a ws:// URL: '" + url + "'";
    return false;
  }
  const std::string rest = url.substr(sizeof(kScheme) - 1);
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  out->target = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *error = "no closing ']' in '" + url + "'";
      return false;
    }
    out->host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') {
      *error = "'" + after + "' after the address in '" + url + "'";
      return false;
    }
    port = after.empty() ? "" : after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    out->host = authority.substr(0, colon);
    port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (out->host.empty()) {
    *error = "no host in '" + url + "'";
    return false;
  }
  if (port.empty()) port = "80";
  // The order matters: std::stoi throws on text without digits and on overflow, so it sees at most
  // five characters, all digits. "70000" gets that far and fails the range check.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
      std::stoi(port) > 65535) {
    *error = "bad port '" + port + "' in '" + url + "'";
    return false;
  }
  out->port = port;
  return true;
}

}  // namespace

// Each pending handler holds a shared_ptr to the connection, so the object outlives every
// operation it has started.
class WebsocketClient::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What Connect learns.
  struct Result {
    bool ok = false;
    std::string error;
    int status = 0;
  };

  Connection(asio::io_context* io, const Callbacks* callbacks)
      : callbacks_(callbacks), resolver_(*io), ws_(*io), timer_(*io) {}

  // On the owner's thread, before the client's thread runs: starts the
  // connection, which then goes on on the client's thread.
  void Start(const Address& address, const std::string& token);
  // Blocks until the connection is open or has failed.
  Result AwaitResult();
  // The rest runs on the client's thread.
  void Queue(std::string frame);
  void Close();

  // Read by any thread; written on the client's.
  std::atomic<bool> open{false};

 private:
  void OnResolved(beast::error_code failed, const tcp::resolver::results_type& results);
  void OnConnected(beast::error_code failed);
  void OnHandshake(beast::error_code failed);
  void Finish(bool ok, std::string error, int status = 0);
  void Read();
  void OnRead(beast::error_code failed);
  void Write();

  // Points into the client, which joins the thread before its members go away.
  const Callbacks* const callbacks_;
  tcp::resolver resolver_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  Address address_;
  std::string token_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  // The front is the frame being written. asio::buffer refers to its bytes without copying them,
  // so it must stay in place until the write's handler pops it; push_back on a deque leaves it
  // there.
  std::deque<std::string> unsent_;
  // Beast allows one write at a time on a stream; this keeps a second from starting.
  bool writing_ = false;
  bool finished_ = false;   // Connect has its result
  bool timed_out_ = false;  // the connect took too long
  bool closing_ = false;    // Close was called, or the socket dropped

  Mutex mutex_;
  CondVar answered_{&mutex_};
  bool has_result_ GUARDED_BY(mutex_) = false;
  Result result_ GUARDED_BY(mutex_);
};

void WebsocketClient::Connection::Start(const Address& address, const std::string& token) {
  address_ = address;
  token_ = token;
  timer_.expires_after(kConnectTimeout);
  timer_.async_wait([self = shared_from_this()](beast::error_code failed) {
    // The finished_ check is for a timer that expired just before Finish cancelled it: its handler
    // is already queued and arrives without an error.
    if (failed || self->finished_) return;
    self->timed_out_ = true;
    // Ends whichever step is pending with an error, so that step's own handler calls Finish.
    self->resolver_.cancel();
    beast::get_lowest_layer(self->ws_).close();
  });
  resolver_.async_resolve(address_.host, address_.port,
                          [self = shared_from_this()](beast::error_code failed, tcp::resolver::results_type results) {
                            self->OnResolved(failed, results);
                          });
}

void WebsocketClient::Connection::OnResolved(beast::error_code failed, const tcp::resolver::results_type& results) {
  if (failed) return Finish(false, "cannot resolve " + address_.host + ": " + failed.message());
  beast::get_lowest_layer(ws_).async_connect(
      results,
      [self = shared_from_this()](beast::error_code failed, const tcp::endpoint&) { self->OnConnected(failed); });
}

void WebsocketClient::Connection::OnConnected(beast::error_code failed) {
  if (failed) {
    return Finish(false, "cannot connect to " + address_.host + " port " + address_.port + ": " + failed.message());
  }
  // Must be set before the handshake, since it adds the headers to the upgrade request.
  ws_.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& request) {
    request.set(http::field::authorization, "Bearer " + token);
    request.set(http::field::user_agent, "syncer-host");
  }));
  // The Host header needs the brackets again, or the port would run into the address: "::1"
  // becomes "[::1]:8080".
  const std::string host = address_.host.find(':') == std::string::npos ? address_.host : "[" + address_.host + "]";
  ws_.async_handshake(response_, host + ":" + address_.port, address_.target,
                      [self = shared_from_this()](beast::error_code failed) { self->OnHandshake(failed); });
}

void WebsocketClient::Connection::OnHandshake(beast::error_code failed) {
  // The server answered in HTTP but refused the upgrade; response_ holds its status and body,
  // which become the error text.
  if (failed == websocket::error::upgrade_declined) {
    const int status = response_.result_int();
    std::string body = response_.body();
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return Finish(false, "HTTP " + std::to_string(status) + (body.empty() ? "" : ": " + body), status);
  }
  if (failed) return Finish(false, "the websocket handshake failed: " + failed.message(), response_.result_int());
  // Beast's suggested client settings have no idle limit and send no pings, so both are turned on
  // here.
  websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.idle_timeout = kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxFrameBytes);
  ws_.binary(true);
  // Set before Finish wakes the owner, so that a Send right after Connect finds the socket open.
  open = true;
  Finish(true, std::string());
  // A read must stay pending from here on: Beast handles pings and close frames while reading, and
  // the pending read keeps the thread running.
  Read();
}

void WebsocketClient::Connection::Finish(bool ok, std::string error, int status) {
  finished_ = true;
  timer_.cancel();
  // The step's own error would just say that it was cancelled, so the timeout is reported in its
  // place.
  if (!ok && timed_out_) {
    error = "no websocket at " + address_.host + " port " + address_.port + " within " +
            std::to_string(kConnectTimeout.count()) + " s";
  }
  Lock hold(&mutex_);
  has_result_ = true;
  result_ = {ok, std::move(error), status};
  answered_.SignalAll();
}

WebsocketClient::Connection::Result WebsocketClient::Connection::AwaitResult() {
  Lock hold(&mutex_);
  // Each step of the connect ends by the timer, if not before.
  while (!has_result_) answered_.Wait();
  return result_;
}

void WebsocketClient::Connection::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code failed, size_t) { self->OnRead(failed); });
}

void WebsocketClient::Connection::OnRead(beast::error_code failed) {
  if (failed) {
    // Cleared before on_drop runs, so a Send from that callback returns false.
    open = false;
    if (closing_) return;  // Close asked for it
    // Makes a later Close or Queue on this connection return at once.
    closing_ = true;
    std::string reason;
    if (failed == websocket::error::closed) {
      const websocket::close_reason& said = ws_.reason();
      reason = "the server closed the socket";
      // A close frame may carry no code; with one, the text reads like "the server closed the
      // socket (1001 going away)".
      if (said.code != websocket::close_code::none) {
        reason += " (" + std::to_string(said.code);
        if (!said.reason.empty()) reason += " " + std::string(said.reason.data(), said.reason.size());
        reason += ")";
      }
    } else {
      reason = "the connection ended: " + failed.message();
    }
    beast::get_lowest_layer(ws_).close();
    if (callbacks_->on_drop) callbacks_->on_drop(reason);
    return;
  }
  if (ws_.got_binary()) {
    std::string frame = beast::buffers_to_string(buffer_.data());
    // The next read appends to the buffer, so the old bytes must go first, or they would become
    // the start of the next frame. The text branch consumes them for the same reason.
    buffer_.consume(buffer_.size());
    if (callbacks_->on_frame) callbacks_->on_frame(std::move(frame));
  } else {
    buffer_.consume(buffer_.size());
    LOG(WARN) << "WEBSOCKET A text frame from the server dropped";
  }
  Read();
}

void WebsocketClient::Connection::Queue(std::string frame) {
  // Checked again because the socket may have dropped since Send posted the frame; a true from
  // Send is therefore no proof of delivery.
  if (!open || closing_) return;
  unsent_.push_back(std::move(frame));
  // With a write in flight, its handler picks this frame up in turn.
  if (!writing_) Write();
}

void WebsocketClient::Connection::Write() {
  writing_ = true;
  ws_.async_write(asio::buffer(unsent_.front()), [self = shared_from_this()](beast::error_code failed, size_t) {
    self->writing_ = false;
    if (failed) {
      // The read loop meets the same end and reports it.
      self->unsent_.clear();
      return;
    }
    self->unsent_.pop_front();
    // Once Close has begun, frames still waiting behind the current one are not sent.
    if (!self->unsent_.empty() && !self->closing_) self->Write();
  });
}

void WebsocketClient::Connection::Close() {
  if (closing_) return;
  closing_ = true;
  resolver_.cancel();
  // Reached after a failed connect: there is no websocket to say goodbye on, just the socket and
  // timer to release.
  if (!open) {
    timer_.cancel();
    beast::get_lowest_layer(ws_).close();
    return;
  }
  timer_.expires_after(kCloseWait);
  timer_.async_wait([self = shared_from_this()](beast::error_code failed) {
    if (!failed) beast::get_lowest_layer(self->ws_).close();  // no answer to the close frame
  });
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
    // Without the cancel, the pending timer would keep the thread, and the owner's join, waiting
    // out the full second.
    self->timer_.cancel();
    beast::get_lowest_layer(self->ws_).close();
  });
}

struct WebsocketClient::Link {
  // Declared first so that it is destroyed last: the connection's socket, resolver and timer
  // belong to it.
  asio::io_context io;
  std::shared_ptr<Connection> connection;
  std::thread thread;
};

WebsocketClient::WebsocketClient(Callbacks callbacks) : callbacks_(std::move(callbacks)) {}

WebsocketClient::~WebsocketClient() { Close(); }

bool WebsocketClient::OnClientThread() {
  Lock hold(&mutex_);
  return link_ && link_->thread.get_id() == std::this_thread::get_id();
}

bool WebsocketClient::Connect(const std::string& url, const std::string& token, std::string* error, int* http_status) {
  if (http_status) *http_status = 0;
  if (OnClientThread()) {
    LOG(ERROR) << "WEBSOCKET Connect refused: called from the client's own thread, which it would wait for";
    *error = "Connect called from a websocket callback";
    return false;
  }
  // Comes before the URL is parsed, so even a bad URL costs the client the socket it held.
  Close();
  Address address;
  if (!ParseUrl(url, &address, error)) return false;
  auto link = std::make_unique<Link>();
  link->connection = std::make_shared<Connection>(&link->io, &callbacks_);
  // Must precede the thread: io_context::run returns at once when it finds no work.
  link->connection->Start(address, token);
  link->thread = std::thread([io = &link->io] { io->run(); });
  Connection* connection = link->connection.get();
  {
    Lock hold(&mutex_);
    link_ = std::move(link);
  }
  // Waits without mutex_, so that Send and open on other threads don't block for the length of the
  // connect.
  const Connection::Result result = connection->AwaitResult();
  if (result.ok) return true;
  *error = result.error;
  if (http_status) *http_status = result.status;
  Close();
  return false;
}

bool WebsocketClient::Send(std::string frame) {
  Lock hold(&mutex_);
  if (!link_ || !link_->connection->open) return false;
  // Posted under mutex_: Close needs the same lock to take the link away, so the io_context can't
  // be destroyed meanwhile.
  asio::post(link_->io, [connection = link_->connection, frame = std::move(frame)]() mutable {
    connection->Queue(std::move(frame));
  });
  return true;
}

void WebsocketClient::Close() {
  if (OnClientThread()) {
    LOG(ERROR) << "WEBSOCKET Close refused: called from the client's own thread, which it would wait for";
    return;
  }
  std::unique_ptr<Link> link;
  {
    Lock hold(&mutex_);
    // Taken out under the lock but joined outside it: a callback still running may call Send or
    // open, which need mutex_, and the join would then wait forever.
    link = std::move(link_);
  }
  if (!link) return;
  // After a drop or a failed connect, run may have returned already; the posted call then doesn't
  // run, and the join returns straight away.
  asio::post(link->io, [connection = link->connection] { connection->Close(); });
  link->thread.join();
}

bool WebsocketClient::open() {
  Lock hold(&mutex_);
  return link_ && link_->connection->open;
}

}  // namespace syncer
