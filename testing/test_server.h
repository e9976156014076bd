// A loopback HTTP server for tests of the API client and the sync loops.
//
// Each TestServer listens on an ephemeral port of 127.0.0.1 from construction
// to destruction, over plain HTTP or over TLS with a certificate it makes for
// itself at construction, which no client trusts. It records every request
// (method, path, headers and the body with any gzip content encoding undone)
// before it answers, and answers each path from a script: a status and
// body, optionally gzipped, held until the test releases it, broken off
// mid-body, or one that never ends. A path's script is a chain of answers,
// one for each request in turn, whose last answer stays for every request
// after it; or a responder, a function of the test that makes the answer
// from the request (a server that keeps what it is sent). Unscripted paths
// get 404, or the answer for all others when one is set.
//
// Any thread may script, read and release; the server answers on threads of
// its own, and calls a responder on them without any lock of its own held, so
// a responder may use the server's other methods. Waits end at a generous
// deadline, so a broken test fails instead of hanging.
#ifndef TESTING_TEST_SERVER_H_
#define TESTING_TEST_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace syncer::testing {

struct RecordedRequest {
  std::string method;
  std::string path;                                 // without the query
  std::string query;                                // as sent, without "?"
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // with the content encoding undone
  size_t wire_size = 0;                             // the body's length on the wire (Content-Length)

  // The first value of a header, or "" when it was not sent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;  // extra reply headers
  bool gzip = false;                           // sent gzipped, with "Content-Encoding: gzip"
  bool hang = false;                           // held until Release or the server's end
  bool drop = false;                           // the connection closes after half the body
  // The body is sent again and again, chunked (with `gzip`, as one gzip
  // stream), until the client goes away, the server stops or the deadline.
  bool endless = false;
  // A request without "Authorization: Bearer " + this gets the invalid-token
  // reply instead (401).
  std::string require_bearer;
  // A request that carries any Authorization header gets 400 instead.
  bool forbid_authorization = false;

  // 401 replies whose text makes the client sign out.
  static Answer InvalidToken();
  static Answer ExpiredToken();
  // A 302 to `location`.
  static Answer Redirect(const std::string& location);
};

class TestServer {
 public:
  enum class Transport {
    kHttp,
    // HTTPS with a self-signed certificate for 127.0.0.1, made at run time.
    kUntrustedHttps,
  };

  explicit TestServer(Transport transport = Transport::kHttp);
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  // Releases held answers, then stops.
  ~TestServer();

  // "http://127.0.0.1:" (or "https://") and the port.
  std::string base_url() const;
  int port() const { return port_; }

  // Makes an answer from a request; called on the server's threads, perhaps
  // several at once.
  using Responder = std::function<Answer(const RecordedRequest& request)>;

  // Answers requests for `path` (without query) from now on.
  void Script(const std::string& path, const Answer& answer);
  // Answers the next requests for `path` with `answers` in turn, and every
  // request after them with the last one. Must not be empty.
  void ScriptChain(const std::string& path, const std::vector<Answer>& answers);
  // Answers requests for `path` with what `responder` makes of each; the
  // request it is given has its body even while bodies are not recorded.
  void Respond(const std::string& path, Responder responder);
  // Answers every path that has no script or responder of its own with what
  // `responder` makes, instead of 404.
  void RespondToOthers(Responder responder);
  // A bulk payload at `path` that demands the bearer `token`.
  void ServeBulkPayload(const std::string& path, const std::string& bytes, const std::string& token);
  // A CDN file at "/" + `hash` that refuses any credentials.
  void ServeCdnFile(const std::string& hash, const std::string& bytes);

  // Whether recorded requests keep their bodies (they do at first); a
  // benchmark that sends megabytes turns it off.
  void set_record_bodies(bool record);

  std::vector<RecordedRequest> requests();
  size_t request_count();
  // Blocks until `count` requests have arrived; false at the deadline.
  bool AwaitRequests(size_t count);
  // Blocks until `count` answers are held at once; false at the deadline.
  bool AwaitHeld(size_t count);
  // Answers held now.
  size_t held_count();
  // Lets every answer held so far go out: those of the requests recorded
  // before it, including one whose responder has not returned yet.
  void Release();

 private:
  void Handle(const httplib::Request& request, httplib::Response* response);
  // Waits, with `*hold` on mutex_, until releases_ is no longer `releases`
  // (its value when the request was recorded) or the server ends, counted in
  // held_.
  void HoldAnswer(std::unique_lock<std::mutex>* hold, uint64_t releases);

  const Transport transport_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Each path's chain; never empty. The front answers the next request and
  // is dropped after it unless it is the last.
  std::map<std::string, std::deque<Answer>> answers_;  // guarded by mutex_
  std::map<std::string, Responder> responders_;        // guarded by mutex_
  Responder others_;                                   // guarded by mutex_
  std::vector<RecordedRequest> requests_;              // guarded by mutex_
  bool record_bodies_ = true;                          // guarded by mutex_
  uint64_t releases_ = 0;                              // guarded by mutex_
  size_t held_ = 0;                                    // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
};

// A port held by a socket that does not listen, which refuses every
// connection. Held for its whole life: a port bound and let go could be
// taken by another process meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort();

  std::string base_url() const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A port that accepts no connection: its listen queue is full, so a connect to
// it stays unanswered until the client gives up.
class StalledPort {
 public:
  StalledPort();
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;
  ~StalledPort();

  std::string base_url() const;

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace syncer::testing

#endif  // TESTING_TEST_SERVER_H_
