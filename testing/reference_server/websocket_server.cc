#include "testing/reference_server/websocket_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <utility>
#include <vector>

#include "syncer.pb.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr char kPathPrefix[] = "/2/websocket/";
constexpr char kBearer[] = "Bearer ";
// A peer that opens a connection and never finishes its upgrade request.
constexpr auto kUpgradeDeadline = std::chrono::seconds(30);
// How long Stop waits for the sessions' closing handshakes before it cuts
// them off.
constexpr auto kCloseDeadline = std::chrono::seconds(2);
// Long enough for any honest wait of a test, short enough that a broken one
// fails well inside the test runner's time-out.
constexpr auto kAwaitDeadline = std::chrono::seconds(60);
// A session sends presence and transient sections, which are small.
constexpr size_t kMaxIncomingFrame = 4 << 20;
// Frames not yet written to a session; past this its peer has stopped
// reading, and holding more for it would only grow the server.
constexpr size_t kMaxUnsentBytes = 64 << 20;

// Asio opens its sockets without close-on-exec. A process that a test starts
// while the server runs would otherwise inherit the listening socket and keep
// the port taken after Stop, so that the server cannot start on it again.
void CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

class WebsocketServer::Impl {
 public:
  explicit Impl(WebsocketServer* server) : server(server) {}
  ~Impl() { sessions.clear(); }

  void Accept();
  // Every session of the account but `except`, which sent it.
  void Relay(const std::string& user_id, uint64_t except, const std::string& frame);
  // Told by a session as it ends; the server's thread ends once the last
  // session of a stopping server has.
  void Forget(uint64_t id);

  WebsocketServer* const server;
  // Declared first, destroyed last: the sockets below belong to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer backstop{io};
  // The members below belong to the server's thread.
  // Every session, from its accept to its end, whether its handshake is
  // done or not, by its number.
  std::map<uint64_t, std::shared_ptr<Session>> sessions;
  uint64_t next_id = 1;
  bool stopping = false;
};

// One peer's connection: its upgrade request read and checked, then, once
// open, its frames read and relayed and the frames pushed to it written in
// order. Lives on the server's thread only; shared with its pending
// handlers.
class WebsocketServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* impl, tcp::socket socket, uint64_t id) : impl_(impl), ws_(std::move(socket)), id_(id) {}

  void Start();
  // Queues one frame for the peer; nothing once the session closes.
  void Send(const std::shared_ptr<const std::string>& frame);
  // A close frame ("going away"); the read loop then ends the session.
  void Close();

  bool open() const { return open_; }
  uint64_t id() const { return id_; }
  const std::string& user_id() const { return user_id_; }
  const std::string& token() const { return token_; }

 private:
  void OnRequest(beast::error_code failed);
  void Refuse(http::status status, const std::string& text);
  void OnAccept(beast::error_code failed);
  void Read();
  void OnRead(beast::error_code failed);
  void Write();
  void End(const std::string& why);

  Impl* const impl_;
  websocket::stream<beast::tcp_stream> ws_;
  const uint64_t id_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::unique_ptr<http::response<http::string_body>> refusal_;
  std::string user_id_;
  std::string token_;
  std::deque<std::shared_ptr<const std::string>> unsent_;
  size_t unsent_bytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

void WebsocketServer::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code failed, tcp::socket socket) {
    if (failed || stopping) return;  // closed by Stop
    CloseOnExec(socket.native_handle());
    auto session = std::make_shared<Session>(this, std::move(socket), next_id++);
    sessions[session->id()] = session;
    session->Start();
    Accept();
  });
}

void WebsocketServer::Impl::Relay(const std::string& user_id, uint64_t except, const std::string& frame) {
  auto shared = std::make_shared<const std::string>(frame);
  for (const auto& [id, session] : sessions) {
    if (id != except && session->open() && session->user_id() == user_id) session->Send(shared);
  }
}

void WebsocketServer::Impl::Forget(uint64_t id) {
  sessions.erase(id);
  if (stopping && sessions.empty()) backstop.cancel();
}

void WebsocketServer::Session::Start() {
  beast::get_lowest_layer(ws_).expires_after(kUpgradeDeadline);
  http::async_read(ws_.next_layer(), buffer_, request_,
                   [self = shared_from_this()](beast::error_code failed, size_t) { self->OnRequest(failed); });
}

void WebsocketServer::Session::OnRequest(beast::error_code failed) {
  if (failed) return End("no upgrade request: " + failed.message());
  if (impl_->stopping) return End("the server is stopping");
  if (!websocket::is_upgrade(request_)) return Refuse(http::status::upgrade_required, "a websocket upgrade only");
  std::string path(request_.target());
  path = path.substr(0, path.find('?'));
  if (path.rfind(kPathPrefix, 0) != 0 || path.size() == sizeof(kPathPrefix) - 1) {
    return Refuse(http::status::not_found, "no socket at " + path);
  }
  user_id_ = path.substr(sizeof(kPathPrefix) - 1);
  const std::string authorization(request_[http::field::authorization]);
  if (authorization.rfind(kBearer, 0) == 0) token_ = authorization.substr(sizeof(kBearer) - 1);
  std::string refusal;
  if (!impl_->server->check_(user_id_, token_, &refusal)) return Refuse(http::status::unauthorized, refusal);

  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMaxIncomingFrame);
  ws_.binary(true);
  ws_.async_accept(request_, [self = shared_from_this()](beast::error_code failed) { self->OnAccept(failed); });
}

void WebsocketServer::Session::Refuse(http::status status, const std::string& text) {
  LOG(WARN) << "REFERENCE Websocket upgrade for " << request_.target() << " refused: " << static_cast<int>(status)
            << " " << text;
  refusal_ = std::make_unique<http::response<http::string_body>>(status, request_.version());
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = text;
  refusal_->prepare_payload();
  http::async_write(ws_.next_layer(), *refusal_, [self = shared_from_this()](beast::error_code, size_t) {
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    self->End("refused");
  });
}

void WebsocketServer::Session::OnAccept(beast::error_code failed) {
  if (failed) return End("handshake failed: " + failed.message());
  open_ = true;
  impl_->server->CountSession(user_id_, 1);
  LOG(INFO) << "REFERENCE Websocket session " << id_ << " of " << user_id_ << " open";
  if (impl_->stopping) Close();
  Read();
}

void WebsocketServer::Session::Read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code failed, size_t) { self->OnRead(failed); });
}

void WebsocketServer::Session::OnRead(beast::error_code failed) {
  if (failed) {
    if (closing_) return End("closed by the server");
    return End(failed == websocket::error::closed ? std::string("closed by the peer") : failed.message());
  }
  const std::string frame = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (!ws_.got_binary()) {
    LOG(WARN) << "REFERENCE Websocket session " << id_ << " of " << user_id_ << ": a text frame dropped";
  } else {
    proto::api::SyncerResponse relayed;
    std::string why_not;
    if (WebsocketServer::Relay(user_id_, frame, &relayed, &why_not)) {
      impl_->Relay(user_id_, id_, relayed.SerializeAsString());
    } else {
      LOG(WARN) << "REFERENCE Websocket session " << id_ << " of " << user_id_ << ": a frame dropped, " << why_not;
    }
  }
  Read();
}

void WebsocketServer::Session::Send(const std::shared_ptr<const std::string>& frame) {
  if (!open_ || closing_) return;
  if (unsent_bytes_ + frame->size() > kMaxUnsentBytes) {
    LOG(WARN) << "REFERENCE Websocket session " << id_ << " of " << user_id_ << " cut: " << unsent_bytes_
              << " bytes wait for a peer that does not read";
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    return;
  }
  unsent_bytes_ += frame->size();
  unsent_.push_back(frame);
  if (!writing_) Write();
}

void WebsocketServer::Session::Write() {
  writing_ = true;
  ws_.async_write(asio::buffer(*unsent_.front()), [self = shared_from_this()](beast::error_code failed, size_t) {
    self->writing_ = false;
    if (failed) {
      // The read loop sees the same end and ends the session.
      self->unsent_.clear();
      self->unsent_bytes_ = 0;
      return;
    }
    self->unsent_bytes_ -= self->unsent_.front()->size();
    self->unsent_.pop_front();
    if (!self->unsent_.empty() && !self->closing_) self->Write();
  });
}

void WebsocketServer::Session::Close() {
  if (closing_ || ended_) return;
  closing_ = true;
  if (!open_) {
    // Still in its upgrade: the pending read ends with the socket.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    return;
  }
  ws_.async_close(websocket::close_reason(websocket::close_code::going_away, "the server is stopping"),
                  [self = shared_from_this()](beast::error_code) {});
}

void WebsocketServer::Session::End(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  if (open_) {
    open_ = false;
    impl_->server->CountSession(user_id_, -1);
    LOG(INFO) << "REFERENCE Websocket session " << id_ << " of " << user_id_ << " ended: " << why;
  }
  impl_->Forget(id_);
}

std::string WebsocketServer::PathOf(const std::string& user_id) { return kPathPrefix + user_id; }

bool WebsocketServer::Relay(const std::string& user_id, const std::string& frame, proto::api::SyncerResponse* out,
                            std::string* why_not) {
  syncer::Session session;
  if (!session.ParseFromString(frame)) {
    *why_not = "not a Session";
    return false;
  }
  Payload* payload = out->mutable_payloads();
  if (session.has_transient_sections() || session.has_transient_sections_packet()) {
    TransientSections sections;
    if (session.has_transient_sections()) {
      sections = session.transient_sections();
    } else if (!sections.ParsePartialFromPbLiteString(session.transient_sections_packet())) {
      *why_not = "a transient sections packet that does not read";
      return false;
    }
    if (sections.has_user_id() && sections.user_id() != user_id) {
      *why_not = "transient sections of another user, " + sections.user_id();
      return false;
    }
    *payload->mutable_transient_sections() = std::move(sections);
    return true;
  }
  session.set_user_id(user_id);
  session.set_server_now(timestamp() / 1000);
  *payload->add_sessions() = std::move(session);
  return true;
}

WebsocketServer::WebsocketServer(TokenCheck check) : check_(std::move(check)) {}

WebsocketServer::~WebsocketServer() { Stop(); }

bool WebsocketServer::Start(const std::string& host, int port, std::string* error) {
  if (impl_) {
    *error = "the websocket server runs already";
    return false;
  }
  auto impl = std::make_unique<Impl>(this);
  beast::error_code failed;
  const asio::ip::address address = asio::ip::make_address(host, failed);
  if (failed) {
    *error = "cannot listen on " + host + ": " + failed.message();
    return false;
  }
  const tcp::endpoint endpoint(address, static_cast<uint16_t>(port));
  impl->acceptor.open(endpoint.protocol(), failed);
  if (!failed) CloseOnExec(impl->acceptor.native_handle());
  if (!failed) impl->acceptor.set_option(asio::socket_base::reuse_address(true), failed);
  if (!failed) impl->acceptor.bind(endpoint, failed);
  if (!failed) impl->acceptor.listen(asio::socket_base::max_listen_connections, failed);
  if (failed) {
    *error = "cannot listen for websockets on " + host + ":" + std::to_string(port) + ": " + failed.message();
    return false;
  }
  port_ = impl->acceptor.local_endpoint().port();
  impl->Accept();
  impl_ = std::move(impl);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = true;
  }
  thread_ = std::thread([io = &impl_->io] { io->run(); });
  return true;
}

void WebsocketServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    running_ = false;
  }
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] {
    impl->stopping = true;
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    if (impl->sessions.empty()) return;
    // Closing ends sessions, which takes them out of the map.
    std::vector<std::shared_ptr<Session>> closing;
    for (const auto& [id, session] : impl->sessions) closing.push_back(session);
    for (const auto& session : closing) session->Close();
    if (impl->sessions.empty()) return;
    impl->backstop.expires_after(kCloseDeadline);
    impl->backstop.async_wait([impl](beast::error_code failed) {
      if (!failed) impl->io.stop();  // a peer that does not answer the close
    });
  });
  thread_.join();
  impl_.reset();
  port_ = 0;
  std::lock_guard<std::mutex> hold(mutex_);
  open_.clear();
  changed_.notify_all();
}

void WebsocketServer::Push(const std::string& user_id, const std::string& except_token, std::string frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!running_) return;
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl, user_id, except_token, frame = std::make_shared<const std::string>(std::move(frame))] {
    for (const auto& [id, session] : impl->sessions) {
      if (session->open() && session->user_id() == user_id && session->token() != except_token) session->Send(frame);
    }
  });
}

int WebsocketServer::sessions(const std::string& user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = open_.find(user_id);
  return it == open_.end() ? 0 : it->second;
}

bool WebsocketServer::AwaitSessions(const std::string& user_id, int count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kAwaitDeadline, [&] {
    auto it = open_.find(user_id);
    return (it == open_.end() ? 0 : it->second) == count;
  });
}

void WebsocketServer::CountSession(const std::string& user_id, int delta) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    open_[user_id] += delta;
  }
  changed_.notify_all();
}

}  // namespace syncer::testing
