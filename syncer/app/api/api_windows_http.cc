#include "syncer/app/api/api_windows_http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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
    }
  }
  const int64_t deadline = timestamp() + kMaxWaitSeconds * 1000000;
  while (!done_) {
    const int64_t left = deadline - timestamp();
    if (left <= 0) {
      LOG(ERROR) << method_ << " " << UrlForLog(url_) << " failed: no reply within " << kMaxWaitSeconds << " s";
      done_ = true;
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

void HttpRequest::Run() {
  std::string reply;
  int status = 0;
  std::string answered_url;
  const bool ok = DoExecute(&reply, &status, &answered_url);
  Lock lock(&mutex_);
  if (done_) return;  // cancelled or timed out: no one reads this result
  done_ = true;
  success_ = ok;
  response_data_ = std::move(reply);
  status_code_ = status;
  answered_url_ = std::move(answered_url);
  signal_.SignalAll();
}

bool HttpRequest::DoExecute(std::string* response_data, int* status_code, std::string* answered_url) {
  CHECK(status_code);
  const std::string shown_url = UrlForLog(url_);
  HttpUrl parts;
  int error = 0;
  if (!CrackHttpUrl(url_, &parts, &error)) {
    LOG(ERROR) << "InternetCrackUrl failed (" << error << ") in cracking " << shown_url;
    return false;
  }
  if (request_data_.empty()) {
    LOG(INFO) << method_ << " " << shown_url;
  } else {
    LOG(INFO) << method_ << " " << shown_url << " (" << request_data_.size() << " bytes)";
  }

  if (!CurlReady()) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const bool has_body = method_ != "GET" || !request_data_.empty();
  curl_slist* headers = HeaderList(headers_, has_body);
  ReplySink sink{response_data, max_reply_bytes.load(), false, &abandoned_};

  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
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
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckAbandoned);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandoned_);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Where the last status line came from: the URL asked for, or the last
  // one a redirect led to.
  char* effective_url = nullptr;
  if (status != 0 && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
      effective_url != nullptr) {
    *answered_url = effective_url;
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (code != CURLE_OK) {
    // The wait is over, or the process is exiting: no one reads this.
    if (abandoned_.load() || Workers::Get().exiting()) return false;
    if (sink.too_large) {
      LOG(ERROR) << method_ << " " << shown_url << " failed: reply larger than " << sink.limit << " bytes";
      return false;
    }
    // A reply that broke off after its status line fails silently, with
    // what arrived of its body.
    if (status != 0) return false;
    LOG(ERROR) << method_ << " " << shown_url << " failed: " << static_cast<int>(code);
    return false;
  }
  if (status == 0) {
    LOG(ERROR) << method_ << " " << shown_url << " failed: " << static_cast<int>(CURLE_WEIRD_SERVER_REPLY);
    return false;
  }
  *status_code = static_cast<int>(status);
  if (status != 200) {
    LOG(ERROR) << method_ << " " << shown_url << " failed with HTTP status: " << status;
    return false;
  }
  return true;
}

}  // namespace syncer
