// One blocking HTTP exchange, over libcurl.
//
// HttpRequest sends a method, an absolute http or https URL, a user agent, a
// block of header lines (each ended by CR LF) and a body, and brings back the
// reply body and the HTTP status. The exchange runs on a detached worker thread
// of its own while the caller of Execute waits on a condition variable, so
// that another thread can end the wait at once with Cancel; the worker then
// abandons its transfer and its late result is dropped. The worker holds the
// request alive until it ends, so a caller may let go of it at any time.
//
// Execute is called once, by the thread that waits; Cancel may come from any
// thread at any time, also with a lock of the caller's held (it takes only the
// request's own lock). Only a reply with status 200 succeeds.
//
// Limits: 30 s to connect; a transfer that moves nothing for 60 s fails; a
// reply that decodes to more than 256 MiB fails as soon as it has decoded
// past that, and brings back no body; a caller waits at most 10 minutes of
// the engine clock (syncer/core/runtime/time.h), after which the wait ends as
// if cancelled and the log says so. Replies in gzip (or any other encoding
// libcurl decodes) reach the caller decoded. Certificates are checked against
// the system's store, as libcurl reads it; only http and https are spoken; a
// GET follows redirects, a PUT does not.
//
// A failed exchange also says why, in words a host can show its user
// (HttpFailure): its log line carries libcurl's number and text, never a
// URL's user name, password or query, nor a header's value.
#ifndef SYNCER_APP_API_API_WINDOWS_HTTP_H_
#define SYNCER_APP_API_API_WINDOWS_HTTP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "syncer/core/runtime/mutex.h"

namespace syncer {

// The parts of an absolute http or https URL.
struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case
  int port = 0;        // the URL's, or the scheme's default
  std::string path;    // as written, with the query; may be empty
};

// Why an exchange failed. Holds no credentials: URLs as UrlForLog shows them,
// no header values.
struct HttpFailure {
  enum Kind {
    kNone = 0,           // no failure, or one nobody reads (a cancel)
    kConnectionRefused,  // nothing listens at the server's address and port
    kCannotConnect,      // no route to it, or another failure to connect
    kNameNotResolved,    // the host name does not resolve
    kTimedOut,           // no connection, or no reply, in the time allowed
    kCertificate,        // the server's certificate is not trusted
    kRedirect,           // a 3xx reply the exchange does not follow
    kStatus,             // another status than 200 (not a redirect)
    kBadReply,           // a 200 whose body is not what was asked for
    kOther,              // any other failure of the transfer
  };
  Kind kind = kNone;
  int code = 0;          // libcurl's number; 0 when the transfer itself went through
  int status = 0;        // the reply's status; 0 when none arrived
  std::string text;      // libcurl's words, or the status with its reason
  std::string url;       // the URL asked for
  std::string location;  // kRedirect: where the reply points
};

// "503 Service Unavailable": the status with the reason its reply gave, or
// with the standard reason when the reply gave none.
std::string StatusWithReason(int status, const std::string& reason);

// Splits `url`. Fails for a URL without a scheme, with a scheme other than
// http or https, that does not parse, or whose host name or path (query
// included) is longer than 255 characters; `*error` then holds the reason's
// number.
bool CrackHttpUrl(const std::string& url, HttpUrl* parts, int* error);

// `url` as log lines show it: without query, fragment or user name and
// password, which may carry credentials; also when it is no URL that splits
// ("user:password@host/path" shows as "host/path").
std::string UrlForLog(const std::string& url);

class HttpRequest : public std::enable_shared_from_this<HttpRequest> {
 public:
  static std::shared_ptr<HttpRequest> Create(const std::string& method, const std::string& url,
                                             const std::string& user_agent, const std::string& headers,
                                             const std::string& request_data);
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest();

  // Runs the exchange and blocks until it ends, is cancelled or runs out of
  // time. `response_data` must be empty; it receives the reply body, also the
  // body of a failed reply, and nothing when cancelled or over the cap. `status_code`, when
  // not null, receives the reply's status, or 0 when none arrived.
  bool Execute(std::string* response_data, int* status_code);

  // Ends a waiting (or a later) Execute at once with failure, an empty reply
  // and status 0. An exchange that has already stored its result keeps it.
  void Cancel();

  // After Execute: the URL whose server sent the reply, the one asked for or
  // the last that a redirect led to; empty when no reply arrived, also after
  // a cancel. What a reply says about the caller's credentials counts only
  // when it came from where they were sent.
  std::string answered_url();
  // After a failed Execute: why. kNone after a success or a cancel.
  HttpFailure failure();

  // Replaces the cap on a decoded reply; 0 restores the default. For tests.
  static void SetMaxReplyBytesForTesting(size_t bytes);
  // How many worker threads are not yet joined. The process's exit stops
  // their transfers and joins them before libcurl's libraries clean up. For
  // tests.
  static size_t WorkersForTesting();

 private:
  HttpRequest(const std::string& method, const std::string& url, const std::string& user_agent,
              const std::string& headers, const std::string& request_data);

  // The worker's body: the exchange, then its result stored unless the wait
  // has ended.
  void Run();
  // The exchange itself, on the worker thread.
  bool DoExecute(std::string* response_data, int* status_code, std::string* answered_url, HttpFailure* failure);

  const std::string method_;
  const std::string url_;
  const std::string user_agent_;
  const std::string headers_;
  const std::string request_data_;

  Mutex mutex_;
  CondVar signal_{&mutex_};
  bool started_ GUARDED_BY(mutex_) = false;
  bool done_ GUARDED_BY(mutex_) = false;  // the result below is final
  bool success_ GUARDED_BY(mutex_) = false;
  std::string response_data_ GUARDED_BY(mutex_);
  int status_code_ GUARDED_BY(mutex_) = 0;
  std::string answered_url_ GUARDED_BY(mutex_);
  HttpFailure failure_ GUARDED_BY(mutex_);
  // Set when the wait ended without the worker; tells the worker's transfer
  // to stop.
  std::atomic<bool> abandoned_{false};
};

}  // namespace syncer

#endif  // SYNCER_APP_API_API_WINDOWS_HTTP_H_
