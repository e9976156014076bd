/*
 * Runs a local HTTP or TLS server that gives scripted answers and records what it was asked. The
 * server's pool threads enter Handle, which picks an Answer and stores the request under mutex_,
 * may hold the answer back, checks the credentials and then sends the body plain, gzipped, broken
 * off or without end. Test threads set scripts and read records under the same mutex, and changed_
 * wakes both sides: tests waiting for requests, and handlers waiting for Release or shutdown.
 * RefusingPort and StalledPort stand apart and give addresses where connecting fails.
 */
#include "testing/test_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include <httplib.h>
#include <zlib.h>

namespace syncer::testing {

namespace {

// Long enough for any honest wait of a test, short enough that a broken one
// fails well inside the test runner's time-out.
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr const char kInvalidTokenText[] = "OAuth token is invalid or expired";

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  // Adding 16 to the 15 window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the worst case, so the single Z_FINISH call below completes the
  // stream; the string is then cut to the bytes written.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The chunks of an endless body: the body again and again, each time through
// one running gzip stream when asked, flushed so that every chunk decodes.
class EndlessStream {
 public:
  EndlessStream(std::string body, bool gzip) : body_(std::move(body)), gzip_(gzip) {
    if (gzip_) deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  }
  EndlessStream(const EndlessStream&) = delete;
  EndlessStream& operator=(const EndlessStream&) = delete;
  ~EndlessStream() {
    if (gzip_) deflateEnd(&stream_);
  }

  // When the server gives up on a client that never goes away.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

  // The returned reference holds until the next call, which overwrites chunk_.
  const std::string& Next() {
    if (!gzip_) return body_;
    // The extra 64 bytes leave room for what the flush adds beyond the bound.
    chunk_.resize(deflateBound(&stream_, body_.size()) + 64);
    stream_.next_in = reinterpret_cast<Bytef*>(body_.data());
    stream_.avail_in = static_cast<uInt>(body_.size());
    stream_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
    stream_.avail_out = static_cast<uInt>(chunk_.size());
    // A sync flush ends the chunk on a byte boundary but leaves the stream open, so the client can
    // decode all it has received while the next chunk continues the same stream.
    deflate(&stream_, Z_SYNC_FLUSH);
    chunk_.resize(chunk_.size() - stream_.avail_out);
    return chunk_;
  }

 private:
  std::string body_;
  const bool gzip_;
  const std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kDeadline;
  // Zeroed, so that zlib finds null allocators and uses its default ones.
  z_stream stream_{};
  std::string chunk_;
};

// A server over TLS whose certificate, for 127.0.0.1, is signed by its own
// key: valid for a day around now, and trusted by no one.
std::unique_ptr<httplib::Server> UntrustedHttpsServer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  if (key == nullptr || certificate == nullptr) std::abort();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  // Clients match an IP address against this extension, so the address is right and only the
  // unknown signer is left to object to.
  X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers all the fields set above.
  if (names == nullptr || X509_add_ext(certificate, names, -1) != 1 || X509_sign(certificate, key, EVP_sha256()) == 0) {
    std::abort();
  }
  // X509_add_ext added a copy, so this one is still ours to free.
  X509_EXTENSION_free(names);
  // The server's context holds references of its own.
  auto server = std::make_unique<httplib::SSLServer>(certificate, key);
  X509_free(certificate);
  EVP_PKEY_free(key);
  if (!server->is_valid()) std::abort();
  return server;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  // A missing header and an empty one both give an empty string; has_header tells them apart.
  return it == headers.end() ? "" : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const { return headers.count(Lower(name)) != 0; }

Answer Answer::InvalidToken() {
  Answer answer;
  answer.status = 401;
  answer.body = kInvalidTokenText;
  return answer;
}

Answer Answer::ExpiredToken() {
  Answer answer;
  answer.status = 401;
  // Begins with the same text as InvalidToken, so only the ending tells the two apart.
  answer.body = std::string(kInvalidTokenText) + " (simple expiration)";
  return answer;
}

Answer Answer::Redirect(const std::string& location) {
  Answer answer;
  answer.status = 302;
  answer.headers["Location"] = location;
  return answer;
}

TestServer::TestServer(Transport transport)
    : transport_(transport),
      server_(transport == Transport::kHttp ? std::make_unique<httplib::Server>() : UntrustedHttpsServer()) {
  // A pool built here, so that sanitizers see its locking.
  server_->new_task_queue = [] { return new httplib::ThreadPool(8); };
  // Benchmarks reuse one connection for many requests.
  server_->set_keep_alive_max_count(100000);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { Handle(request, &response); };
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
  // Bound before the thread starts, so port_ is fixed by the time base_url can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() has no effect before the accept loop runs; it starts at once.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) std::abort();
    std::this_thread::yield();
  }
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Set under the lock, so a handler about to wait cannot miss it. It wakes held answers and
    // ends endless ones, which would otherwise keep their pool threads busy and delay the join
    // until their deadline.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestServer::base_url() const {
  return (transport_ == Transport::kHttp ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

void TestServer::Script(const std::string& path, const Answer& answer) { ScriptChain(path, {answer}); }

void TestServer::ScriptChain(const std::string& path, const std::vector<Answer>& answers) {
  // Handle takes the front of the queue unchecked, so a queue must never be empty.
  if (answers.empty()) std::abort();
  std::lock_guard<std::mutex> hold(mutex_);
  // A path has either scripted answers or a responder; the latest call replaces the other kind.
  responders_.erase(path);
  answers_[path] = std::deque<Answer>(answers.begin(), answers.end());
}

void TestServer::Respond(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.erase(path);
  responders_[path] = std::move(responder);
}

void TestServer::RespondToOthers(Responder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  others_ = std::move(responder);
}

void TestServer::ServeBulkPayload(const std::string& path, const std::string& bytes, const std::string& token) {
  Answer answer;
  answer.body = bytes;
  answer.require_bearer = token;
  Script(path, answer);
}

void TestServer::ServeCdnFile(const std::string& hash, const std::string& bytes) {
  Answer answer;
  answer.body = bytes;
  // A request that carries an Authorization header gets 400 in place of the file.
  answer.forbid_authorization = true;
  Script("/" + hash, answer);
}

void TestServer::set_record_bodies(bool record) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Affects only the stored records: a responder is given the body either way.
  record_bodies_ = record;
}

std::vector<RecordedRequest> TestServer::requests() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

size_t TestServer::request_count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_.size();
}

bool TestServer::AwaitRequests(size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Counts all requests since the start, not new ones: after three, waiting for 3 returns at once.
  // False when the deadline passes first.
  return changed_.wait_for(hold, kDeadline, [&] { return requests_.size() >= count; });
}

bool TestServer::AwaitHeld(size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Counts the answers held at this moment, so it falls again after a Release.
  return changed_.wait_for(hold, kDeadline, [&] { return held_ >= count; });
}

size_t TestServer::held_count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return held_;
}

void TestServer::Release() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A counter rather than a flag: it lets go each answer whose request arrived before this call,
    // and a later request, which reads the new value, is held again.
    ++releases_;
  }
  changed_.notify_all();
}

void TestServer::HoldAnswer(std::unique_lock<std::mutex>* hold, uint64_t releases) {
  ++held_;
  changed_.notify_all();
  // The wait gives up the mutex, so other requests go on. A request that read 4 passes at once if
  // a Release has already made it 5; after the deadline the answer goes out anyway.
  changed_.wait_for(*hold, kDeadline, [&] { return releases_ != releases || stopping_; });
  --held_;
}

void TestServer::Handle(const httplib::Request& request, httplib::Response* response) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  const size_t query = request.target.find('?');
  if (query != std::string::npos) record.query = request.target.substr(query + 1);
  for (const auto& [name, value] : request.headers) record.headers.emplace(Lower(name), value);
  // The length the client declared; without the header it is 0.
  record.wire_size = std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);

  Answer answer;
  Responder responder;
  // A Release from here on lets this request's answer go, should it be held.
  uint64_t releases = 0;
  {
    std::unique_lock<std::mutex> hold(mutex_);
    releases = releases_;
    auto it = answers_.find(request.path);
    if (it != answers_.end()) {
      answer = it->second.front();
      // The last answer stays for good: a chain of A and B answers A, B, B, B.
      if (it->second.size() > 1) it->second.pop_front();
    } else if (auto found = responders_.find(request.path); found != responders_.end()) {
      responder = found->second;
    } else if (others_) {
      responder = others_;
    } else {
      answer.status = 404;
      answer.body = "no script for " + request.path;
    }
    if (record_bodies_) record.body = request.body;
    // Stored before any hold and before the reply, so AwaitRequests sees a held request, and a
    // client that has its answer finds the request in requests().
    requests_.push_back(record);
    changed_.notify_all();
    if (!responder && answer.hang) HoldAnswer(&hold, releases);
  }
  if (responder) {
    // Outside the lock: the responder may call back into the server.
    record.body = request.body;
    answer = responder(record);
    if (answer.hang) {
      std::unique_lock<std::mutex> hold(mutex_);
      // Uses the count read on arrival, so a Release made while the responder ran also frees this
      // answer.
      HoldAnswer(&hold, releases);
    }
  }

  const std::string authorization = request.get_header_value("Authorization");
  // Checked after the answer was taken, so a refused request still uses up its place in a chain.
  // The refusal replaces the whole answer, with its headers and its gzip, drop and endless
  // settings.
  if (!answer.require_bearer.empty() && authorization != "Bearer " + answer.require_bearer) {
    answer = Answer::InvalidToken();
  } else if (answer.forbid_authorization && request.has_header("Authorization")) {
    answer = Answer();
    answer.status = 400;
    answer.body = "credentials are not accepted here";
  }

  response->status = answer.status;
  for (const auto& [name, value] : answer.headers) response->set_header(name, value);
  if (answer.endless) {
    if (answer.gzip) response->set_header("Content-Encoding", "gzip");
    // Shared because the provider runs after Handle has returned.
    auto stream = std::make_shared<EndlessStream>(answer.body, answer.gzip);
    response->set_chunked_content_provider("application/octet-stream", [this, stream](size_t, httplib::DataSink& sink) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Returning false ends the body; the provider is otherwise called again and again.
        if (stopping_) return false;
      }
      if (std::chrono::steady_clock::now() > stream->deadline()) return false;
      const std::string& chunk = stream->Next();
      // False once the client has gone away, which ends the stream too.
      return sink.write(chunk.data(), chunk.size());
    });
    return;
  }
  std::string body = answer.body;
  if (answer.gzip) {
    body = Gzip(body);
    response->set_header("Content-Encoding", "gzip");
  }
  if (answer.drop) {
    const size_t length = body.size();
    response->set_content_provider(length, "application/octet-stream",
                                   [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The full length was announced but half is sent: of 1000
                                     // bytes the client gets 500. With gzip, it is the compressed
                                     // body that is halved.
                                     sink.write(body.data(), body.size() / 2);
                                     return false;  // breaks the connection off
                                   });
    return;
  }
  // Not a type the server compresses by itself.
  response->set_content(body, "application/octet-stream");
}

RefusingPort::RefusingPort() {
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // Port 0 lets the system choose, and getsockname reads the choice back. The socket is bound but
  // never listens, so connections are refused while no one else can take the port.
  if (socket_ < 0 || bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { close(socket_); }

std::string RefusingPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

StalledPort::StalledPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  // A queue of no places that one connection fills: later ones get no answer
  // to their SYN.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this connection without an accept, and nothing here accepts it, so it
  // keeps the queue full until the destructor.
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) std::abort();
}

StalledPort::~StalledPort() {
  close(filler_);
  close(listener_);
}

std::string StalledPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace syncer::testing
