#include "syncer/app/api/api_windows_http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"

namespace syncer {

namespace {

constexpr long kConnectTimeoutMs = 30 * 1000;
// A transfer slower than one byte per second over this long has stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;
constexpr size_t kDefaultMaxReplyBytes = size_t{256} << 20;
constexpr int64_t kMaxWaitSeconds = 10 * 60;
// The longest host name or path a URL may have; longer ones do not fit the
// exchange's buffers.
constexpr size_t kMaxUrlPart = 255;
// The system's number for a value that does not fit its buffer.
constexpr int kInsufficientBuffer = 122;

std::atomic<size_t> max_reply_bytes{kDefaultMaxReplyBytes};

// How long the process's exit waits for running workers to stop: their
// transfers notice within about a second (the progress callback).
constexpr auto kExitWait = std::chrono::seconds(5);

// The worker threads of the exchanges. A caller may stop waiting for its
// worker, so a worker can still be inside libcurl, or in the thread-exit
// clean-up OpenSSL runs after it, when the process exits, where OpenSSL's exit
// handler frees the locks and tables they use. So every worker is joined: the
// finished ones when the next starts, all of them by the exit handler
// registered right after libcurl's set-up (exit handlers run in reverse order
// of registration, so it runs before OpenSSL's), which first stops every
// transfer. Real time and std primitives on purpose: the wait must end
// whatever the engine's clock does, and after the engine's statics are gone.
class Workers {
 public:
  // Never destroyed: the exit handler and late workers use it.
  static Workers& Get() {
    static Workers* const workers = new Workers;
    return *workers;
  }

  // Runs `body` on a thread of its own. False, with the reason, when the
  // process is exiting or no thread could be made.
  bool Start(std::function<void()> body, std::string* error) {
    std::list<Worker> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exiting_.load()) {
        *error = "the process is exiting";
        return false;
      }
      TakeFinished(&finished);
      workers_.emplace_back();
      Worker* worker = &workers_.back();
      try {
        // The thread touches its entry only under mutex_, held until the
        // entry has its thread.
        worker->thread = std::thread([this, worker, body = std::move(body)] {
          body();
          std::lock_guard<std::mutex> lock(mutex_);
          worker->finished = true;
          finished_.notify_all();
        });
      } catch (const std::system_error& e) {
        workers_.pop_back();
        *error = e.what();
        return false;
      }
    }
    for (Worker& worker : finished) worker.thread.join();
    return true;
  }

  bool exiting() const { return exiting_.load(std::memory_order_relaxed); }
  // Workers not yet joined.
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
  }

  static void JoinAtExit() {
    Workers& workers = Get();
    std::list<Worker> finished;
    {
      std::unique_lock<std::mutex> lock(workers.mutex_);
      workers.exiting_.store(true);
      workers.finished_.wait_for(lock, kExitWait, [&] {
        for (const Worker& worker : workers.workers_) {
          if (!worker.finished) return false;
        }
        return true;
      });
      // One still running after the wait stays listed: it writes its entry
      // when it ends.
      workers.TakeFinished(&finished);
    }
    for (Worker& worker : finished) worker.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;  // guarded by mutex_; the body has returned
  };

  // Moves the entries of finished workers to `out`. Needs mutex_.
  void TakeFinished(std::list<Worker>* out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->finished) {
        out->splice(out->end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable finished_;
  std::list<Worker> workers_;  // guarded by mutex_
  std::atomic<bool> exiting_{false};
};

// libcurl's global state is set up once, before the first handle.
bool CurlReady() {
  static const bool ready = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    std::atexit(Workers::JoinAtExit);
    return true;
  }();
  return ready;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// One part of a parsed URL, or empty when the URL has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return "";
  std::string text(value);
  curl_free(value);
  return text;
}

// The standard reasons of the statuses a server or a proxy in front of it
// commonly sends, for replies that carry none (HTTP/2 has no reason phrase).
constexpr std::pair<int, const char*> kStandardReasons[] = {
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {421, "Misdirected Request"},
    {426, "Upgrade Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {511, "Network Authentication Required"},
};

const char* StandardReason(int status) {
  for (const auto& [code, reason] : kStandardReasons) {
    if (code == status) return reason;
  }
  return "";
}

// The reason phrase of the last status line a transfer saw (a redirect or
// an interim reply has a status line of its own).
size_t KeepReason(char* data, size_t size, size_t count, void* context) {
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    std::string* reason = static_cast<std::string*>(context);
    reason->clear();
    // "HTTP/1.1 503 Service Unavailable": the text after the code.
    const size_t code = line.find(' ');
    const size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (text != std::string_view::npos) {
      std::string_view phrase = line.substr(text + 1);
      while (!phrase.empty() && (phrase.back() == '\r' || phrase.back() == '\n')) phrase.remove_suffix(1);
      // Printable text only: a reply's bytes reach log lines and terminals.
      for (const char c : phrase.substr(0, 100)) {
        reason->push_back(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f ? c : '?');
      }
    }
  }
  return bytes;
}

// How a failed transfer is named to a user, by libcurl's number and the
// system's.
HttpFailure::Kind KindOf(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ECONNREFUSED ? HttpFailure::kConnectionRefused : HttpFailure::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return HttpFailure::kCertificate;
    default:
      return HttpFailure::kOther;
  }
}

// `text` without the secrets of an exchange: the user name and password of
// its URL and the value of its Authorization header. libcurl's words name
// hosts and ports, not these; this keeps it so whatever they say.
std::string WithoutSecrets(std::string text, const std::string& url, const std::string& headers) {
  std::vector<std::string> secrets;
  const size_t scheme = url.find("://");
  const size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = url.find('@', authority);
  if (at != std::string::npos && at < url.find_first_of("/?#", authority)) {
    secrets.push_back(url.substr(authority, at - authority));
  }
  size_t begin = 0;
  while (begin < headers.size()) {
    size_t end = headers.find("\r\n", begin);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(begin, end - begin);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(line.substr(0, colon)) == "authorization") {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      if (value != std::string::npos) secrets.push_back(line.substr(value));
    }
    begin = end + 2;
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t found; (found = text.find(secret)) != std::string::npos;) text.replace(found, secret.size(), "...");
  }
  return text;
}

struct ReplySink {
  std::string* body;
  size_t limit;
  bool too_large = false;
  const std::atomic<bool>* abandoned;
};

size_t AppendReply(char* data, size_t size, size_t count, void* context) {
  ReplySink* sink = static_cast<ReplySink*>(context);
  const size_t bytes = size * count;
  if (sink->abandoned->load(std::memory_order_relaxed) || Workers::Get().exiting()) return 0;
  if (sink->body->size() + bytes > sink->limit) {
    // The transfer ends here, and what it decoded so far is let go at once:
    // a refused reply reaches no one, and the exchanges of a process hold
    // no more than what each is still allowed.
    sink->too_large = true;
    std::string().swap(*sink->body);
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

// Called by libcurl at least once a second while a transfer runs, also while
// it connects; a non-zero answer ends the transfer.
int CheckAbandoned(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const bool abandoned = static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed);
  return abandoned || Workers::Get().exiting() ? 1 : 0;
}

// The header block as libcurl's list: one entry per CR LF-ended line.
curl_slist* HeaderList(const std::string& headers, bool has_body) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  size_t begin = 0;
  while (begin < headers.size()) {
    size_t end = headers.find("\r\n", begin);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(begin, end - begin);
    if (!line.empty()) {
      list = curl_slist_append(list, line.c_str());
      if (Lower(line.substr(0, 13)) == "content-type:") has_content_type = true;
    }
    begin = end + 2;
  }
  // libcurl would add "Expect: 100-continue" to large bodies and a form
  // content type to every body; the server expects neither.
  list = curl_slist_append(list, "Expect:");
  if (has_body && !has_content_type) list = curl_slist_append(list, "Content-Type:");
  return list;
}

}  // namespace

std::string StatusWithReason(int status, const std::string& reason) {
  const std::string shown = reason.empty() ? StandardReason(status) : reason;
  return shown.empty() ? std::to_string(status) : std::to_string(status) + " " + shown;
}

bool CrackHttpUrl(const std::string& url, HttpUrl* parts, int* error) {
  *error = 0;
  if (url.find('\0') != std::string::npos) {
    *error = CURLUE_MALFORMED_INPUT;
    return false;
  }
  CURLU* handle = curl_url();
  if (handle == nullptr) {
    *error = CURLUE_OUT_OF_MEMORY;
    return false;
  }
  const CURLUcode code = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0);
  HttpUrl result;
  if (code == CURLUE_OK) {
    result.scheme = Lower(UrlPart(handle, CURLUPART_SCHEME));
    result.host = Lower(UrlPart(handle, CURLUPART_HOST));
    const std::string port = UrlPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    result.port = port.empty() ? 0 : std::atoi(port.c_str());
  }
  curl_url_cleanup(handle);
  if (code != CURLUE_OK) {
    *error = code;
    return false;
  }
  if (result.scheme != "http" && result.scheme != "https") {
    *error = CURLUE_UNSUPPORTED_SCHEME;
    return false;
  }
  // The path as written: everything after the authority, query included.
  size_t authority = url.find(':') + 1;
  while (authority < url.size() && url[authority] == '/') ++authority;
  const size_t path = url.find_first_of("/?#", authority);
  if (path != std::string::npos) result.path = url.substr(path);
  if (result.host.size() > kMaxUrlPart || result.path.size() > kMaxUrlPart) {
    *error = kInsufficientBuffer;
    return false;
  }
  *parts = std::move(result);
  return true;
}

std::string UrlForLog(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  // The path begins at the first "/" that follows neither ":" nor "/", so
  // that "http://", "http:/" and leading slashes stay in front of it, also in
  // a URL that does not split.
  size_t path = 0;
  while ((path = shown.find('/', path)) != std::string::npos &&
         (path == 0 || shown[path - 1] == ':' || shown[path - 1] == '/')) {
    ++path;
  }
  const size_t authority_end = std::min(path, shown.size());
  if (authority_end == 0) return shown;
  const size_t at = shown.rfind('@', authority_end - 1);
  if (at == std::string::npos) return shown;
  // Without "://" a scheme cannot be told from a user name ("http:u:p@h",
  // "u:p@h"), so everything before the "@" goes but leading slashes.
  const size_t scheme_end = shown.find("://");
  const size_t begin =
      scheme_end != std::string::npos && scheme_end < at ? scheme_end + 3 : shown.find_first_not_of('/');
  shown.erase(begin, at + 1 - begin);
  return shown;
}

std::shared_ptr<HttpRequest> HttpRequest::Create(const std::string& method, const std::string& url,
                                                 const std::string& user_agent, const std::string& headers,
                                                 const std::string& request_data) {
  return std::shared_ptr<HttpRequest>(new HttpRequest(method, url, user_agent, headers, request_data));
}

HttpRequest::HttpRequest(const std::string& method, const std::string& url, const std::string& user_agent,
                         const std::string& headers, const std::string& request_data)
    : method_(method), url_(url), user_agent_(user_agent), headers_(headers), request_data_(request_data) {}

HttpRequest::~HttpRequest() = default;

size_t HttpRequest::WorkersForTesting() { return Workers::Get().count(); }

void HttpRequest::SetMaxReplyBytesForTesting(size_t bytes) {
  max_reply_bytes.store(bytes != 0 ? bytes : kDefaultMaxReplyBytes);
}

bool HttpRequest::Execute(std::string* response_data, int* status_code) {
  CHECK(response_data);
  CHECK(response_data->empty());
  Lock lock(&mutex_);
  CHECK(!started_);
  started_ = true;
  // The wait is counted from before the request can go out: a server (or a
  // test clock) that sees the request has seen the deadline already fixed.
  const int64_t deadline = timestamp() + kMaxWaitSeconds * 1000000;
  if (!done_) {
    // libcurl is set up before the first worker starts, so that the exit
    // handler that joins the workers is in place by then; the worker reports
    // a failed set-up.
    CurlReady();
    // The worker's own reference keeps the request alive after the wait.
    std::string error;
    if (!Workers::Get().Start([self = shared_from_this()] { self->Run(); }, &error)) {
      LOG(ERROR) << method_ << " " << UrlForLog(url_) << " failed: no worker thread (" << error << ")";
      done_ = true;
      failure_.kind = HttpFailure::kOther;
      failure_.text = "no worker thread (" + error + ")";
      failure_.url = UrlForLog(url_);
    }
  }
  while (!done_) {
    const int64_t left = deadline - timestamp();
    if (left <= 0) {
      LOG(ERROR) << method_ << " " << UrlForLog(url_) << " failed: no reply within " << kMaxWaitSeconds << " s";
      done_ = true;
      failure_.kind = HttpFailure::kTimedOut;
      failure_.text = "no reply within " + std::to_string(kMaxWaitSeconds) + " s";
      failure_.url = UrlForLog(url_);
      abandoned_.store(true);
      break;
    }
    signal_.WaitFor((left + 999) / 1000);
  }
  CHECK(done_);
  if (status_code != nullptr) *status_code = status_code_;
  response_data->swap(response_data_);
  return success_;
}

void HttpRequest::Cancel() {
  abandoned_.store(true);
  Lock lock(&mutex_);
  if (done_) return;
  done_ = true;
  response_data_.clear();
  answered_url_.clear();
  signal_.SignalAll();
}

std::string HttpRequest::answered_url() {
  Lock lock(&mutex_);
  return answered_url_;
}

HttpFailure HttpRequest::failure() {
  Lock lock(&mutex_);
  return failure_;
}

void HttpRequest::Run() {
  std::string reply;
  int status = 0;
  std::string answered_url;
  HttpFailure failure;
  const bool ok = DoExecute(&reply, &status, &answered_url, &failure);
  Lock lock(&mutex_);
  if (done_) return;  // cancelled or timed out: no one reads this result
  done_ = true;
  success_ = ok;
  response_data_ = std::move(reply);
  status_code_ = status;
  answered_url_ = std::move(answered_url);
  failure_ = std::move(failure);
  signal_.SignalAll();
}

bool HttpRequest::DoExecute(std::string* response_data, int* status_code, std::string* answered_url,
                            HttpFailure* failure) {
  CHECK(status_code);
  const std::string shown_url = UrlForLog(url_);
  failure->url = shown_url;
  HttpUrl parts;
  int error = 0;
  if (!CrackHttpUrl(url_, &parts, &error)) {
    LOG(ERROR) << "InternetCrackUrl failed (" << error << ") in cracking " << shown_url;
    failure->kind = HttpFailure::kOther;
    failure->text = "the URL does not split (" + std::to_string(error) + ")";
    return false;
  }
  if (request_data_.empty()) {
    LOG(INFO) << method_ << " " << shown_url;
  } else {
    LOG(INFO) << method_ << " " << shown_url << " (" << request_data_.size() << " bytes)";
  }

  failure->kind = HttpFailure::kOther;
  if (!CurlReady()) {
    failure->text = "libcurl does not start";
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    failure->text = "libcurl does not start";
    return false;
  }
  const bool has_body = method_ != "GET" || !request_data_.empty();
  curl_slist* headers = HeaderList(headers_, has_body);
  ReplySink sink{response_data, max_reply_bytes.load(), false, &abandoned_};
  char error_words[CURL_ERROR_SIZE] = {};
  std::string reason;

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_words);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // Decodes what the reply's content encoding says; the header block
  // chooses what is asked for.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (!user_agent_.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (has_body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_data_.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request_data_.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepReason);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckAbandoned);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandoned_);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  // Where the last status line came from: the URL asked for, or the last
  // one a redirect led to.
  char* effective_url = nullptr;
  if (status != 0 && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
      effective_url != nullptr) {
    *answered_url = effective_url;
  }
  // Where a redirect not followed points.
  char* redirect_url = nullptr;
  if (status >= 300 && status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK &&
      redirect_url != nullptr) {
    failure->location = UrlForLog(redirect_url);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    // The wait is over, or the process is exiting: no one reads this.
    if (abandoned_.load() || Workers::Get().exiting()) {
      *failure = HttpFailure();
      return false;
    }
    failure->code = static_cast<int>(code);
    failure->status = static_cast<int>(status);
    if (sink.too_large) {
      failure->text = "reply larger than " + std::to_string(sink.limit) + " bytes";
      LOG(ERROR) << method_ << " " << shown_url << " failed: " << failure->text;
      return false;
    }
    // libcurl's own words, which say what and where ("Failed to connect to
    // 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"), or its
    // words for the number when it left none.
    failure->text = WithoutSecrets(error_words[0] != '\0' ? error_words : curl_easy_strerror(code), url_, headers_);
    // A reply that broke off after its status line fails silently, with
    // what arrived of its body.
    if (status != 0) return false;
    failure->kind = KindOf(code, os_errno);
    LOG(ERROR) << method_ << " " << shown_url << " failed: " << static_cast<int>(code) << " (" << failure->text << ")";
    return false;
  }
  if (status == 0) {
    failure->code = static_cast<int>(CURLE_WEIRD_SERVER_REPLY);
    failure->text = curl_easy_strerror(CURLE_WEIRD_SERVER_REPLY);
    LOG(ERROR) << method_ << " " << shown_url << " failed: " << failure->code << " (" << failure->text << ")";
    return false;
  }
  *status_code = static_cast<int>(status);
  if (status != 200) {
    failure->kind = failure->location.empty() ? HttpFailure::kStatus : HttpFailure::kRedirect;
    failure->status = static_cast<int>(status);
    failure->text = StatusWithReason(static_cast<int>(status), reason);
    LOG(ERROR) << method_ << " " << shown_url << " failed with HTTP status: " << status;
    if (failure->kind == HttpFailure::kRedirect) {
      LOG(INFO) << method_ << " " << shown_url << " redirects to " << failure->location << ", which it does not follow";
    }
    return false;
  }
  *failure = HttpFailure();
  return true;
}

}  // namespace syncer
