/*
 * Answers a sync client's HTTP requests from a ServerStore and pushes saved changes to websocket
 * sessions, with faults injected on request. Handle is the path of each HTTP request: it names the
 * endpoint, counts the request, draws a fault, checks the token, calls the handler found in
 * kEndpoints and sends the reply, compressed where that pays. Start opens the store before
 * anything can serve from it, and Stop closes it last. mutex_ guards the counters, the
 * continuations, the compressed payloads and the stop flag, and changed_ wakes those who wait on
 * them; calls into store_ are made without holding it.
 */
#include "testing/reference_server/reference_server.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include <httplib.h>
#include <zlib.h>

#include "syncer/core/runtime/log.h"
#include "testing/reference_server/server_keys.h"

namespace syncer::testing {

namespace {

// Both prefixes end in a slash, so what follows one is exactly the endpoint's name or the bulk
// payload's id.
constexpr char kApiPrefix[] = "/2/";
constexpr char kBulkPrefix[] = "/bulk/";
// These two are no entries of kEndpoints; they are the names under which bulk downloads and
// websocket token checks are counted.
constexpr char kBulkEndpoint[] = "bulk";
constexpr char kWebsocketEndpoint[] = "websocket";
constexpr char kInvalidToken[] = "OAuth token is invalid or expired";
constexpr char kExpiredToken[] = "OAuth token is invalid or expired (simple expiration)";
// A token shown for another user than the one it was issued to (the client
// names the user it signed in as): refused in the words of an expired
// token, which sign the client out and keep its replica, whose edits are
// the other user's and wait for that user's token.
constexpr char kOtherUsersToken[] =
    "OAuth token is invalid or expired (simple expiration): it was issued to another user";
constexpr char kUserHeader[] = "X-Syncer-User";
// Replies above this are gzipped for a client that accepts it, as the
// client does for its own bodies.
constexpr size_t kGzipAbove = 1024;
// How long Start waits for the accept loop to run.
constexpr auto kStartDeadline = std::chrono::seconds(30);
// Long enough for any honest wait of a test, short enough that a broken one
// fails well inside the test runner's time-out.
constexpr auto kAwaitDeadline = std::chrono::seconds(60);
// Continuations kept at most; a test never comes near, a forgotten one goes.
constexpr size_t kMaxContinuations = 10000;
// Bytes of gzipped bulk payloads kept at most; above, they are all let go.
constexpr size_t kMaxGzippedBulkBytes = 256 << 20;

// Compresses in one call. Adding 16 to the window bits asks zlib for a gzip header and trailer in
// place of its own, and deflateBound makes the output large enough for a single deflate with
// Z_FINISH. An empty result means failure, which Handle meets by sending the body as it is.
std::string Gzip(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END ? out : std::string();
}

// Takes lower-case digits only, and refuses an empty text. An id from a request path that holds a
// slash or a dot is thus answered with 404 before the store is asked.
bool IsHex(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A reply that breaks off after half its body, so that the client sees a
// connection that ended mid-reply.
void SetDropped(httplib::Response* response, std::string body) {
  // An empty body, as for a fault that comes before handling, would make a complete reply of
  // length 0. Padded to 64 bytes, it promises 64 and sends 32.
  if (body.size() < 64) body.resize(64, '.');
  const size_t length = body.size();
  response->status = 200;
  response->set_content_provider(length, "application/octet-stream",
                                 [body = std::move(body)](size_t, size_t, httplib::DataSink& sink) {
                                   // The full length is announced but half is written; returning
                                   // false then makes httplib give up the reply and close the
                                   // connection.
                                   sink.write(body.data(), body.size() / 2);
                                   return false;
                                 });
}

template <typename Message>
bool Parse(const std::string& body, Message* message) {
  return message->ParseFromString(body);
}

}  // namespace

// Names are matched whole. The five paging endpoints share ServePage, which tells them apart by
// the name in the call. A name that is not here is still counted and can draw a fault before its
// 404.
const ReferenceServer::Endpoint ReferenceServer::kEndpoints[] = {
    {"zero-partial", &ReferenceServer::ServePage},
    {"partial", &ReferenceServer::ServePage},
    {"zero-update", &ReferenceServer::ServePage},
    {"update", &ReferenceServer::ServePage},
    {"backlog", &ReferenceServer::ServePage},
    {"save-payloads", &ReferenceServer::ServeSave},
    {"checksum-filter", &ReferenceServer::ServeChecksumFilter},
    {"checksum", &ReferenceServer::ServeChecksum},
    {"get-parcels", &ReferenceServer::ServeParcels},
    {"metrics", &ReferenceServer::ServeMetrics},
    {"login", &ReferenceServer::ServeLogin},
};

ReferenceServer::ReferenceServer() : ReferenceServer(Options()) {}

// The callback decides whether a websocket session may open for a user: only a valid token issued
// to that same user passes, and otherwise `refusal` gets the reason. It captures `this`, so the
// server must stay at one address for as long as websocket_ can call it.
ReferenceServer::ReferenceServer(Options options)
    : options_(std::move(options)),
      websocket_([this](const std::string& user_id, const std::string& token, std::string* refusal) {
        // Counted before the token is looked at, so refused attempts show in request_count and
        // wake AwaitRequests too.
        Count(kWebsocketEndpoint);
        std::string owner;
        switch (store_.CheckToken(token, &owner)) {
          case ServerStore::TokenState::kValid:
            if (owner == user_id) return true;
            *refusal = kInvalidToken;
            return false;
          case ServerStore::TokenState::kExpired:
            *refusal = kExpiredToken;
            return false;
          case ServerStore::TokenState::kUnknown:
            break;
        }
        *refusal = kInvalidToken;
        return false;
      }) {}

ReferenceServer::~ReferenceServer() {
  // The store must be closed before its folder is removed. Only a folder that Start made up is
  // deleted; one given in the options stays.
  Stop();
  if (!temporary_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary_dir_, ignored);
  }
}

// Brings up the store, the HTTP port, the websocket server and the accept thread, in that order.
// server_ is set only once the first three have succeeded, and it is what marks the server as
// running: before that point a failure has to close the store here, since Stop would return at
// once.
bool ReferenceServer::Start(std::string* error) {
  if (server_) {
    *error = "the server runs already";
    return false;
  }
  std::string dir = options_.data_dir;
  if (dir.empty()) {
    // The folder's name is kept across Stop, so a second Start on the same object opens the same
    // store again.
    if (temporary_dir_.empty()) {
      std::error_code failed;
      const std::filesystem::path base = std::filesystem::temp_directory_path(failed);
      if (failed) {
        *error = "no temporary folder: " + failed.message();
        return false;
      }
      // Two 32-bit draws make one 64-bit name, so that servers running side by side do not share a
      // folder.
      std::random_device device;
      temporary_dir_ =
          (base / ("reference_server_" + server_keys::Hex16((static_cast<uint64_t>(device()) << 32) | device())))
              .string();
    }
    dir = temporary_dir_;
  }
  std::error_code failed;
  std::filesystem::create_directories(dir, failed);
  if (failed) {
    *error = "cannot create " + dir + ": " + failed.message();
    return false;
  }
  if (!store_.Open(dir, error)) return false;

  auto server = std::make_unique<httplib::Server>();
  // A pool built here, so that sanitizers see its locking.
  server->new_task_queue = [] { return new httplib::ThreadPool(8); };
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, &response); };
  server->Get(".*", handler);
  server->Put(".*", handler);
  server->Post(".*", handler);
  int port = 0;
  // Port 0 lets the system choose. A failed bind leaves `port` at 0 or below in either branch,
  // which the check after it relies on.
  if (options_.port == 0) {
    port = server->bind_to_any_port(options_.host);
  } else if (server->bind_to_port(options_.host, options_.port)) {
    port = options_.port;
  }
  if (port <= 0) {
    *error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    store_.Close();
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stop leaves the flag set; without this, each delayed or held request after a restart would
    // be answered with 503.
    stopping_ = false;
  }
  if (!websocket_.Start(options_.host, options_.websocket_port, error)) {
    store_.Close();
    return false;
  }
  server_ = std::move(server);
  // Set before the thread starts, because handlers read port_ without a lock.
  port_ = port;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() has no effect before the accept loop runs, which starts at once.
  const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
  // Returning earlier would let a caller's Stop come before the accept loop and be lost.
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "the server did not start listening";
      Stop();
      return false;
    }
    std::this_thread::yield();
  }
  LOG(INFO) << "REFERENCE Listening on " << base_url() << " and for websockets on port " << websocket_.port()
            << ", store in " << dir;
  return true;
}

// Does nothing when the server is not running, so the destructor may call it after an explicit
// Stop. The order matters: waiting requests are woken first, then the HTTP server ends, then the
// websockets, then the store that both of them use.
void ReferenceServer::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the mutex so that a request about to wait in Wait cannot miss it. Without the flag
    // a held reply would keep its pool thread, and the join below, waiting for a release.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  // After the HTTP server: an upload it was answering may still push.
  websocket_.Stop();
  port_ = 0;
  store_.Close();
}

std::string ReferenceServer::base_url() const { return "http://" + options_.host + ":" + std::to_string(port_); }

std::string ReferenceServer::websocket_url(const std::string& user_id) const {
  // Without a websocket port the URL is empty, and ServeLogin passes that on as it is.
  if (websocket_.port() == 0) return std::string();
  return "ws://" + options_.host + ":" + std::to_string(websocket_.port()) + WebsocketServer::PathOf(user_id);
}

int ReferenceServer::websocket_sessions(const std::string& user_id) { return websocket_.sessions(user_id); }

bool ReferenceServer::AwaitWebsocketSessions(const std::string& user_id, int count) {
  return websocket_.AwaitSessions(user_id, count);
}

bool ReferenceServer::AddAccount(const std::string& user_id, std::string* error) {
  return store_.AddAccount(user_id, error);
}

bool ReferenceServer::AddToken(const std::string& user_id, const std::string& token, std::string* error) {
  return store_.AddToken(user_id, token, error);
}

bool ReferenceServer::ExpireToken(const std::string& token) { return store_.ExpireToken(token); }
bool ReferenceServer::RevokeToken(const std::string& token) { return store_.RevokeToken(token); }

bool ReferenceServer::Seed(const std::string& user_id, const Payload& payload, std::string* error) {
  return store_.Seed(user_id, payload, error);
}

bool ReferenceServer::ReadObjects(const std::string& user_id, Payload* out) { return store_.ReadObjects(user_id, out); }

bool ReferenceServer::ReadObject(const std::string& user_id, const std::string& id, google::protobuf::Message* out) {
  return store_.ReadObject(user_id, id, out);
}

std::map<std::string, uint64_t> ReferenceServer::RootChecksums(const std::string& user_id) {
  return store_.RootChecksums(user_id);
}

std::map<std::string, uint64_t> ReferenceServer::RootRecords(const std::string& user_id, const std::string& root_id) {
  return store_.RootRecords(user_id, root_id);
}

int64_t ReferenceServer::version() { return store_.version(); }

bool ReferenceServer::SaveState(std::map<std::string, std::string>* out) { return store_.SaveState(out); }

bool ReferenceServer::RestoreState(const std::map<std::string, std::string>& state) {
  // The store goes first: when it fails, the counters and caches stay as they were.
  if (!store_.RestoreState(state)) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  // The continuations are positions in the store's former state, and would make a page start at
  // the wrong place in the new one. Scheduled and random faults are kept.
  continuations_.clear();
  gzipped_bulk_.clear();
  gzipped_bulk_bytes_ = 0;
  requests_.clear();
  metrics_.clear();
  return true;
}

int64_t ReferenceServer::request_count(const std::string& endpoint) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = requests_.find(endpoint);
  return it == requests_.end() ? 0 : it->second;
}

int64_t ReferenceServer::metric_count(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? 0 : it->second;
}

// Releases by number, not by flag. A request that was counted when releases_ was 0 goes on once it
// is 1; one counted after that has noted 1 and waits for the next release.
void ReferenceServer::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++releases_;
  }
  changed_.notify_all();
}

// Waits for a total, not for further requests: `count` includes those that came before the call.
// It tells that requests have arrived, not that they were answered, and returns false at the
// deadline.
bool ReferenceServer::AwaitRequests(const std::string& endpoint, int64_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, kAwaitDeadline, [&] {
    auto it = requests_.find(endpoint);
    return it != requests_.end() && it->second >= count;
  });
}

// Counts and notes the release number under one lock. Once AwaitRequests has seen a request, a
// ReleaseHeld that follows is therefore sure to let it go, even if the request has not yet reached
// Wait.
uint64_t ReferenceServer::Count(const std::string& endpoint) {
  uint64_t releases = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++requests_[endpoint];
    releases = releases_;
  }
  changed_.notify_all();
  return releases;
}

// Returns false when the server is stopping, in which case the caller answers 503. `releases` must
// be the number that Count gave this same request.
bool ReferenceServer::Wait(const Fault& fault, uint64_t releases, const std::string& endpoint,
                           const std::string& token) {
  // Called before the mutex is taken, so that the callback may itself call ReleaseHeld or read a
  // counter without a deadlock.
  if (fault.kind == Fault::Kind::kHold && options_.on_held) options_.on_held(endpoint, token);
  std::unique_lock<std::mutex> hold(mutex_);
  if (fault.kind == Fault::Kind::kDelay) {
    // changed_ is also notified for each counted request and each release; the predicate makes the
    // delay run its full time through those, and lets only a stop cut it short.
    changed_.wait_for(hold, fault.delay, [&] { return stopping_; });
  } else if (fault.kind == Fault::Kind::kHold) {
    changed_.wait(hold, [&] { return releases_ != releases || stopping_; });
  }
  return !stopping_;
}

// Runs on the pool's threads, several requests at a time. The sequence is fixed: count, draw,
// fault before handling, token, handler, fault after handling, reply. Moving a step changes what a
// test can observe, such as whether a failed upload was stored.
void ReferenceServer::Handle(const httplib::Request& request, httplib::Response* response) {
  const auto refuse = [&](int status, const std::string& text) {
    response->status = status;
    response->set_content(text, "text/plain");
  };
  std::string endpoint;
  std::string bulk_id;
  const std::string& path = request.path;
  if (path.rfind(kApiPrefix, 0) == 0 && request.method == "PUT") {
    // sizeof counts the closing NUL, hence the -1: "/2/partial" gives "partial".
    endpoint = path.substr(sizeof(kApiPrefix) - 1);
  } else if (path.rfind(kBulkPrefix, 0) == 0 && request.method == "GET") {
    endpoint = kBulkEndpoint;
    bulk_id = path.substr(sizeof(kBulkPrefix) - 1);
  } else {
    // Such a request is neither counted nor given a fault.
    refuse(404, "no such path: " + request.method + " " + path);
    return;
  }
  // A release from here on lets this request's held reply go.
  const uint64_t releases = Count(endpoint);

  static constexpr char kBearer[] = "Bearer ";
  const std::string authorization = request.get_header_value("Authorization");
  std::string token;
  if (authorization.rfind(kBearer, 0) == 0) token = authorization.substr(sizeof(kBearer) - 1);
  // Drawn before the token is checked, so a request with an unknown token can also use up a
  // scheduled fault.
  const std::optional<Fault> fault = faults_.Draw(endpoint, token);
  const auto fail = [&](const Fault& injected, const std::string& reply) {
    if (injected.kind == Fault::Kind::kDrop) {
      SetDropped(response, reply);
    } else {
      refuse(injected.status, injected.body);
    }
  };
  if (fault && !fault->after_handling) {
    // After a delay or a release the request goes on to normal handling; a status or a drop ends
    // it here, with nothing read from or written to the store.
    if (fault->kind == Fault::Kind::kDelay || fault->kind == Fault::Kind::kHold) {
      if (!Wait(*fault, releases, endpoint, token)) return refuse(503, "the server is stopping");
    } else {
      return fail(*fault, std::string());
    }
  }

  std::string user_id;
  // Checked after the wait, so a token that a test expires while the request is held is refused.
  switch (store_.CheckToken(token, &user_id)) {
    case ServerStore::TokenState::kUnknown:
      return refuse(401, kInvalidToken);
    case ServerStore::TokenState::kExpired:
      return refuse(401, kExpiredToken);
    case ServerStore::TokenState::kValid:
      break;
  }
  // A client that names its user is answered only with that user's data.
  const std::string claimed = request.get_header_value(kUserHeader);
  if (!claimed.empty() && claimed != user_id) {
    LOG(WARN) << "REFERENCE Refusing a token of " << user_id << " shown for " << claimed;
    return refuse(401, kOtherUsersToken);
  }

  Reply reply;
  Call call;
  if (endpoint == kBulkEndpoint) {
    if (!IsHex(bulk_id) || !store_.ReadBulkPayload(user_id, bulk_id, &reply.body)) {
      reply = {404, "no bulk payload " + bulk_id};
    }
  } else {
    call.endpoint = endpoint;
    call.user_id = user_id;
    call.token = token;
    call.body = request.body;
    // URLs in the replies are built from the address that the client itself used, so that they
    // lead it back here; without the header they fall back to the configured host and port.
    call.host = request.get_header_value("Host");
    if (call.host.empty()) call.host = options_.host + ":" + std::to_string(port_);
    const Endpoint* found = nullptr;
    for (const Endpoint& row : kEndpoints) {
      if (endpoint == row.name) found = &row;
    }
    reply = found ? (this->*found->handler)(&call) : Reply{404, "no endpoint " + endpoint};
  }

  // The handler has run and what it saved stays saved. Returning from here leaves
  // call.continuation unused, so a client that repeats its request for a lost page gets that page
  // again.
  if (fault && fault->after_handling) {
    if (fault->kind == Fault::Kind::kDelay || fault->kind == Fault::Kind::kHold) {
      if (!Wait(*fault, releases, endpoint, token)) return refuse(503, "the server is stopping");
    } else {
      return fail(*fault, reply.body);
    }
  }
  if (reply.status != 200) return refuse(reply.status, reply.body);

  std::string body = std::move(reply.body);
  const std::string accepted = request.get_header_value("Accept-Encoding");
  // A bulk payload is compressed once and kept, since many clients may fetch it; other replies are
  // compressed for each request. The client's header is only searched for the word "gzip".
  if (body.size() > kGzipAbove && accepted.find("gzip") != std::string::npos) {
    std::string compressed = endpoint == kBulkEndpoint ? GzippedBulkPayload(bulk_id, body) : Gzip(body);
    if (!compressed.empty()) {
      body = std::move(compressed);
      response->set_header("Content-Encoding", "gzip");
    }
  }
  response->status = 200;
  if (!call.continuation || body.empty()) {
    // Not a type the server would compress by itself.
    response->set_content(body, "application/octet-stream");
    return;
  }
  // Taken before the body is moved into the callback below.
  const size_t length = body.size();
  // A continuation is kept only for a reply that the client can have read
  // whole: it is noted before the last byte goes out, since the client may
  // ask for the next page the moment it has that byte, and taken back when
  // the byte could not be written. A reply the client never saw is then sent
  // again, not skipped.
  response->set_content_provider(length, "application/octet-stream",
                                 [this, body = std::move(body), continuation = std::move(call.continuation)](
                                     size_t offset, size_t size, httplib::DataSink& sink) {
                                   // httplib may ask for the body in pieces; a piece that does not
                                   // reach the end is written as it is.
                                   const size_t count = std::min(size, body.size() - offset);
                                   if (count == 0 || offset + count != body.size())
                                     return sink.write(body.data() + offset, count);
                                   // For a body of 3000 bytes asked for in one piece, 2999 go out
                                   // first, then the continuation is kept, then the last byte
                                   // follows.
                                   if (count > 1 && !sink.write(body.data() + offset, count - 1)) return false;
                                   const std::optional<int64_t> previous =
                                       KeepContinuation(continuation->first, continuation->second);
                                   if (sink.write(body.data() + body.size() - 1, 1)) return true;
                                   // Puts back what was there before this reply; -1 stands for
                                   // nothing and erases the key.
                                   KeepContinuation(continuation->first, previous.value_or(-1));
                                   return false;
                                 });
}

// Looks up by id alone, so it relies on one id standing for one content for as long as the entry
// is kept. Handle has by then read the body for the requesting user.
std::string ReferenceServer::GzippedBulkPayload(const std::string& bulk_id, const std::string& body) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = gzipped_bulk_.find(bulk_id);
    if (it != gzipped_bulk_.end()) return it->second;
  }
  // Compressed without the lock, so that other requests are not held up. Two threads may do the
  // same work at once.
  std::string compressed = Gzip(body);
  if (compressed.empty()) return compressed;
  std::lock_guard<std::mutex> hold(mutex_);
  // A payload larger than the limit on its own is still kept, as the only entry, until the next
  // one clears it.
  if (gzipped_bulk_bytes_ + compressed.size() > kMaxGzippedBulkBytes) {
    gzipped_bulk_.clear();
    gzipped_bulk_bytes_ = 0;
  }
  // The size is added only by the thread whose entry went in; adding it twice would fill the limit
  // too early.
  if (gzipped_bulk_.emplace(bulk_id, compressed).second) gzipped_bulk_bytes_ += compressed.size();
  return compressed;
}

// Stores where the next page starts, or erases the key when `start` is negative. The earlier value
// is returned so that the caller can undo the change.
std::optional<int64_t> ReferenceServer::KeepContinuation(const std::string& key, int64_t start) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::optional<int64_t> previous;
  auto it = continuations_.find(key);
  if (it != continuations_.end()) previous = it->second;
  if (start < 0) {
    continuations_.erase(key);
  } else {
    // Clearing loses other clients' places: their next page then starts from the checkpoint in
    // their request, which repeats changes but skips none.
    if (continuations_.size() >= kMaxContinuations) continuations_.clear();
    continuations_[key] = start;
  }
  return previous;
}

// Reads the position from whichever of three request types the endpoint uses, then answers with
// the changes after it. For the endpoints that page on the server's side, a continuation kept for
// an earlier reply can move the start forward. The new continuation is only put in the call;
// Handle keeps it as the reply goes out.
ReferenceServer::Reply ReferenceServer::ServePage(Call* call) {
  const std::string& endpoint = call->endpoint;
  const bool zero = endpoint == "zero-partial" || endpoint == "zero-update";
  const bool backlog = endpoint == "backlog";
  int64_t checkpoint = 0;
  // The key under which this request's next page is found, and where this
  // page starts.
  std::string key;
  std::string next_key;
  if (endpoint == "zero-partial" || endpoint == "partial") {
    proto::api::PartialRequest request;
    if (!Parse(call->body, &request)) return {400, "cannot parse the " + endpoint + " request"};
    if (!zero) checkpoint = request.min_updated_usec();
    // The partial handler pages by its user action's sequence.
    if (!request.user_action_id().empty()) {
      // The token is part of the key, so two devices of one user do not move each other's pages.
      const std::string action = call->token + "\n" + endpoint + "\n" + request.user_action_id() + "\n";
      key = action + std::to_string(request.user_action_sequence());
      next_key = action + std::to_string(request.user_action_sequence() + 1);
      // Sequence 0 begins a new run and ignores anything kept. It notes its next page under 1; the
      // request with sequence 1 looks there and notes its own under 2.
      if (request.user_action_sequence() == 0) key.clear();
    }
  } else if (endpoint == "zero-update" || endpoint == "update") {
    proto::api::UpdateRequest request;
    if (!Parse(call->body, &request)) return {400, "cannot parse the " + endpoint + " request"};
    if (!zero) checkpoint = request.checkpoint_usec();
    // The updater sends the identical request again for the next page.
    key = next_key = call->token + "\n" + endpoint + "\n" + std::to_string(checkpoint);
  } else {
    // The backlog has no key: the client sends back the position it got with the last page.
    proto::api::BacklogRequest request;
    if (!Parse(call->body, &request)) return {400, "cannot parse the backlog request"};
    checkpoint = request.backlog_updated_usec();
  }
  int64_t start = checkpoint;
  if (!key.empty()) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = continuations_.find(key);
    // With a checkpoint of 500 and a kept position of 700, the page starts at 700. The larger one
    // wins, so a kept position cannot take the client behind its own checkpoint.
    if (it != continuations_.end()) start = std::max(start, it->second);
  }

  proto::api::SyncerResponse response;
  Payload* payload = response.mutable_payloads();
  // Only the first page of a full load can be replaced by bulk payloads; one that is already
  // part-way goes on in pages. A negative threshold turns them off, and an account of exactly the
  // threshold is still paged.
  if (zero && start == 0 && options_.bulk_threshold_bytes >= 0 &&
      store_.AccountBytes(call->user_id) > options_.bulk_threshold_bytes) {
    std::vector<std::string> ids;
    std::vector<int64_t> sizes;
    int64_t end = 0;
    if (!store_.MakeBulkPayloads(call->user_id, options_.bulk_payload_bytes, &ids, &sizes, &end)) {
      return {500, "cannot make the bulk payloads"};
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      proto::api::SyncerResource* resource = response.add_resources();
      resource->set_type(proto::api::SyncerResource::PAYLOADS);
      // The path leads back to Handle, which takes the id from behind the prefix.
      resource->set_url("http://" + call->host + kBulkPrefix + ids[i]);
      resource->set_size(sizes[i]);
    }
    // No receipts: the roots are not held until the payloads are, and the
    // checksum loop asks for receipts of roots without one.
    payload->set_min_updated_usec(end);
    payload->set_update_checkpoint_usec(end);
    payload->set_backlog_updated_usec(end);
    return {200, response.SerializeAsString()};
  }

  ServerStore::Page page;
  if (!store_.ReadChanges(call->user_id, start, options_.page_size, &page)) return {500, "cannot read the changes"};
  *payload = std::move(page.payload);
  response.set_more_data(page.more);
  payload->set_backlog_updated_usec(page.end);
  // A backlog page moves only the backlog's position; the other endpoints move the client's update
  // positions along with it.
  if (backlog) {
    payload->set_next_backlog_ms(options_.next_backlog_ms);
    payload->set_backlog_done(!page.more);
  } else {
    payload->set_min_updated_usec(page.end);
    payload->set_update_checkpoint_usec(page.end);
  }
  for (proto::api::RootData& receipt : page.receipts) *response.add_group_marker_updates() = std::move(receipt);
  if (!next_key.empty()) {
    // An update at checkpoint 500 whose page ends at 700 with more to come notes 700 for the
    // identical request that follows. The last page erases the key, or the next update from 500
    // would start part-way. Keys with a sequence need no erasing, as each page has its own.
    if (page.more) {
      call->continuation.emplace(next_key, page.end);
    } else if (next_key == key) {
      call->continuation.emplace(next_key, -1);
    }
  }
  return {200, response.SerializeAsString()};
}

// Stores the upload first and pushes it before the reply is returned, so other devices hear of it
// even when a fault then loses the reply. If the store fails, nothing is pushed and its error text
// becomes the reply.
ReferenceServer::Reply ReferenceServer::ServeSave(Call* call) {
  proto::api::SavePayloadsRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the save-payloads request"};
  proto::api::SyncerResponse response;
  std::string error;
  std::vector<ServerStore::Page> written;
  // `written` comes back in pages, and each of them becomes one push message.
  if (!store_.SavePayloads(call->user_id, request, &response, &error, &written, options_.page_size)) {
    return {500, error};
  }
  // The uploading device has the reply; the others hear of it now.
  for (ServerStore::Page& page : written) {
    proto::api::SyncerResponse push;
    *push.mutable_payloads() = std::move(page.payload);
    websocket_.Push(call->user_id, call->token, push.SerializeAsString());
  }
  return {200, response.SerializeAsString()};
}

ReferenceServer::Reply ReferenceServer::ServeChecksumFilter(Call* call) {
  proto::api::ChecksumRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the checksum-filter request"};
  proto::api::SyncerResponse response;
  if (!store_.ChecksumFilter(call->user_id, request, &response)) return {500, "cannot compare the checksums"};
  // Of the two checksum replies only this one carries the schedule for the client's loop.
  response.set_checksum_loop_schedule_seconds(options_.checksum_loop_schedule_seconds);
  return {200, response.SerializeAsString()};
}

ReferenceServer::Reply ReferenceServer::ServeChecksum(Call* call) {
  proto::api::ChecksumRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the checksum request"};
  proto::api::SyncerResponse response;
  if (!store_.Checksum(call->user_id, request, &response)) return {500, "cannot compare the checksums"};
  return {200, response.SerializeAsString()};
}

ReferenceServer::Reply ReferenceServer::ServeParcels(Call* call) {
  proto::api::GetParcelsRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the get-parcels request"};
  proto::api::SyncerResponse response;
  if (!store_.GetParcels(call->user_id, request, &response)) return {500, "cannot read the parcels"};
  return {200, response.SerializeAsString()};
}

// The user comes from the token that Handle has checked, not from the request, which is parsed
// only to refuse a malformed one. The API and the CDN addresses both name this server, so bulk
// downloads arrive here as well.
ReferenceServer::Reply ReferenceServer::ServeLogin(Call* call) {
  proto::api::DeprecatedLoginRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the login request"};
  proto::api::LoginResponse login;
  login.set_user_id(call->user_id);
  login.set_websocket_url(websocket_url(call->user_id));
  Host* host = login.mutable_host();
  host->set_api_base_url("http://" + call->host);
  host->set_cdn_base_url("http://" + call->host);
  host->set_local(true);
  return {200, login.SerializeAsString()};
}

ReferenceServer::Reply ReferenceServer::ServeMetrics(Call* call) {
  proto::api::RecordMetricsRequest request;
  if (!Parse(call->body, &request)) return {400, "cannot parse the metrics request"};
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Adds one for each entry, whatever value it carries: a request that lists the same name twice
    // counts 2 in metric_count.
    for (const proto::metrics::Metric& metric : request.metrics()) ++metrics_[metric.name()];
  }
  return {200, proto::api::GenericResponse().SerializeAsString()};
}

}  // namespace syncer::testing
