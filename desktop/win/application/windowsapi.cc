#include "desktop/win/application/windowsapi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <unistd.h>

#include <zlib.h>

#include "desktop/win/application/deviceversion.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/delegate.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"

namespace syncer {

namespace {

constexpr size_t kCompressAbove = 1024;
constexpr size_t kGzipChunk = 4096;

// The header lines that go with the token: the token, and the user the
// client signed in as, so that a server can refuse a token issued to another
// user instead of serving that user's account into this one's replica. A
// user id that could break the header block is not sent.
std::string TokenHeaders(const std::string& oauth_token, const std::string& user_id) {
  std::string headers = "Authorization: Bearer " + oauth_token + "\r\nAccept-Encoding: gzip\r\n";
  const bool printable =
      !user_id.empty() && std::all_of(user_id.begin(), user_id.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (printable) headers += "X-Syncer-User: " + user_id + "\r\n";
  return headers;
}

// scheme://host:port of an http or https URL, or empty.
std::string Origin(const std::string& url) {
  HttpUrl parts;
  int error = 0;
  if (!CrackHttpUrl(url, &parts, &error)) return "";
  return parts.scheme + "://" + parts.host + ":" + std::to_string(parts.port);
}

std::set<std::string> OriginsOf(std::initializer_list<std::string> urls) {
  std::set<std::string> origins;
  for (const std::string& url : urls) {
    std::string origin = Origin(url);
    if (!origin.empty()) origins.insert(std::move(origin));
  }
  return origins;
}

std::set<std::string> HostOrigins(const Host& host) {
  std::set<std::string> origins = OriginsOf({host.api_base_url(), host.web_base_url(), host.teams_web_base_url()});
  for (const std::string& url : host.all_web_base_urls()) origins.merge(OriginsOf({url}));
  return origins;
}

// One gzip stream (RFC 1952) of `data`, fed to the compressor in 4 KiB chunks.
bool Gzip(const std::string& data, std::string* out) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&stream, data.size()));
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  size_t offset = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    const size_t chunk = std::min(kGzipChunk, data.size() - offset);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    stream.avail_in = static_cast<uInt>(chunk);
    offset += chunk;
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    result = deflate(&stream, flush);
    // With room for the bound, every round takes its whole chunk.
    if (stream.avail_in != 0 || (flush == Z_FINISH && result == Z_OK)) result = Z_BUF_ERROR;
  }
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return result == Z_STREAM_END;
}

// Digests in hexadecimal or URL-safe Base64.
bool IsResourceHash(const std::string& hash) {
  return !hash.empty() &&
         std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// A path that names a file and has no ".." step out of its folder.
bool IsResourcePath(const std::string& path) {
  if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos) return false;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (path.compare(begin, end - begin, "..") == 0) return false;
    begin = end + 1;
  }
  return true;
}

bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Moves `from` to `to` unless something exists at `to`.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  unlink(from.c_str());
  return true;
}

}  // namespace

WindowsAPI::WindowsAPI(Delegate* delegate, const std::string& base_url, const std::string& oauth_token,
                       const std::string& cdn_base_url, const std::string& user_agent, const std::string& user_id)
    : WindowsAPI(delegate, base_url, oauth_token, cdn_base_url, user_agent, user_id, OriginsOf({base_url})) {}

WindowsAPI::WindowsAPI(Delegate* delegate, const Host& host, const std::string& oauth_token,
                       const std::string& user_agent, const std::string& user_id)
    : WindowsAPI(delegate, host.api_base_url(), oauth_token, host.cdn_base_url(), user_agent, user_id,
                 HostOrigins(host)) {}

WindowsAPI::WindowsAPI(Delegate* delegate, const std::string& base_url, const std::string& oauth_token,
                       const std::string& cdn_base_url, const std::string& user_agent, const std::string& user_id,
                       const std::set<std::string>& token_origins)
    : API(delegate, base_url, oauth_token, cdn_base_url, user_id),
      user_agent_(user_agent),
      token_origins_(token_origins),
      download_headers_("Accept-Encoding: gzip\r\n"),
      api_headers_(TokenHeaders(oauth_token, user_id)),
      compressed_api_headers_(api_headers_ + "Content-Encoding: gzip\r\n") {}

WindowsAPI::~WindowsAPI() = default;

std::unique_ptr<API> WindowsAPI::Copy() {
  return std::unique_ptr<API>(
      new WindowsAPI(delegate_, base_url_, oauth_token_, cdn_base_url_, user_agent_, user_id_, token_origins_));
}

void WindowsAPI::StopAcceptingRequests() {
  Lock lock(&mutex_);
  accepting_requests_ = false;
  ++stop_count_;
  for (const auto& request : live_requests_) request->Cancel();
  live_requests_.clear();
}

void WindowsAPI::ResumeAcceptingRequests() {
  Lock lock(&mutex_);
  accepting_requests_ = true;
}

bool WindowsAPI::AcceptingRequests() {
  Lock lock(&mutex_);
  return accepting_requests_;
}

uint64_t WindowsAPI::StopCount() {
  Lock lock(&mutex_);
  return stop_count_;
}

void WindowsAPI::FillDeviceVersion(proto::api::DeviceVersion* device_version) {
  if (DeviceVersion* instance = DeviceVersion::Instance()) {
    instance->GetDeviceVersion(device_version);
    return;
  }
  // The host has not described the device yet; send no stale description.
  device_version->Clear();
  static std::once_flag logged;
  std::call_once(logged, [] { LOG(ERROR) << "Server call before DeviceVersion::Init: no device description sent"; });
}

bool WindowsAPI::ApiCall(const std::string& call, const std::string& request, google::protobuf::Message* response,
                         bool compress, int* status_code) {
  return Execute(call, request, response, compress, status_code);
}

bool WindowsAPI::Execute(const std::string& call, const std::string& request_data, google::protobuf::Message* response,
                         bool compress, int* status_code) {
  return ExecuteRequest("PUT", base_url_ + "/2/" + call, request_data, response, compress, status_code);
}

bool WindowsAPI::ExecuteRequest(const std::string& method, const std::string& url, const std::string& request_data,
                                google::protobuf::Message* response, bool compress, int* status_code) {
  const bool with_token = token_origins_.count(Origin(url)) != 0;
  std::string reply;
  std::string answered_url;
  bool fetched;
  if (compress && request_data.size() > kCompressAbove) {
    std::string body;
    if (!Gzip(request_data, &body)) {
      LOG(ERROR) << "Compressing the request failed: " << request_data.size() << " bytes";
      return false;
    }
    const std::string headers = with_token ? compressed_api_headers_ : download_headers_ + "Content-Encoding: gzip\r\n";
    fetched = DoFetch(method, url, headers, body, &reply, status_code, &answered_url);
  } else {
    fetched = DoFetch(method, url, with_token ? api_headers_ : download_headers_, request_data, &reply, status_code,
                      &answered_url);
  }
  if (!fetched) {
    // Only a server that was shown the token can say it was refused: the
    // one it was sent to, and not another that a redirect led to, which got
    // no token (the transport never carries it to another origin).
    const bool refused_by_token_holder = with_token && Origin(answered_url) == Origin(url);
    const proto::api::SignOutReason_Code reason =
        refused_by_token_holder ? GetSignOutReason(reply) : proto::api::SignOutReason::VALID_TOKEN;
    if (reason != proto::api::SignOutReason::VALID_TOKEN && delegate_ != nullptr) {
      delegate_->ClientShouldSignOut(reason, user_id_);
    }
    return false;
  }
  if (!response->ParseFromString(reply)) {
    LOG(ERROR) << "Parsing response failed: " << reply.size();
    HttpFailure failure;
    failure.kind = HttpFailure::kBadReply;
    failure.status = 200;
    failure.text = "a reply of " + std::to_string(reply.size()) + " bytes that is not the answer asked for";
    failure.url = UrlForLog(url);
    Lock lock(&mutex_);
    ++failures_;
    last_failure_ = std::move(failure);
    return false;
  }
  return true;
}

bool WindowsAPI::DoFetch(const std::string& method, const std::string& url, const std::string& headers,
                         const std::string& request_data, std::string* response_data, int* status_code,
                         std::string* answered_url) {
  std::shared_ptr<HttpRequest> request;
  {
    Lock lock(&mutex_);
    if (!accepting_requests_) return false;
    request = HttpRequest::Create(method, url, user_agent_, headers, request_data);
    CHECK(request);
    live_requests_.insert(request);
  }
  const bool result = request->Execute(response_data, status_code);
  if (answered_url != nullptr) *answered_url = request->answered_url();
  HttpFailure failure = result ? HttpFailure() : request->failure();
  Lock lock(&mutex_);
  live_requests_.erase(request);
  if (failure.kind != HttpFailure::kNone) {
    ++failures_;
    last_failure_ = std::move(failure);
  }
  return result;
}

uint64_t WindowsAPI::LastFailure(HttpFailure* failure) {
  Lock lock(&mutex_);
  if (failures_ != 0) *failure = last_failure_;
  return failures_;
}

bool WindowsAPI::DownloadBulkPayload(const std::string& url, Payload* payload) {
  const std::string full_url = url.find("http") != std::string::npos ? url : "https://" + url;
  return ExecuteRequest("GET", full_url, "", payload, /*compress=*/false, /*status_code=*/nullptr);
}

bool WindowsAPI::CdnDownloadHashToPath(const std::string& hash, const std::string& path) {
  if (!IsResourceHash(hash) || !IsResourcePath(path)) {
    LOG(ERROR) << "Refusing element resource download to " << path << ": not a resource hash or file path";
    return false;
  }
  std::string reply;
  if (!DoFetch("GET", cdn_base_url_ + "/" + hash, download_headers_, "", &reply, nullptr, nullptr)) return false;

  // A name of its own, so that two downloads of one file cannot mix.
  const std::string temp_path = path + "." + GenerateRandomHex().substr(0, 16) + ".tmp";
  const int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    // Nothing was created: the name is new to this download.
    LOG(ERROR) << "Failed to open file: " << temp_path;
    return false;
  }
  // A file whose data did not reach the disk must not be moved into place.
  const bool written = WriteAll(fd, reply) && fsync(fd) == 0;
  if (close(fd) != 0 || !written) {
    LOG(ERROR) << "Failed to write file: " << temp_path;
    unlink(temp_path.c_str());
    return false;
  }
  if (!RenameNoReplace(temp_path, path)) {
    LOG(ERROR) << "Couldn't rename '" << temp_path << "' to '" << path << "'.";
    unlink(temp_path.c_str());
    return false;
  }
  return true;
}

}  // namespace syncer
