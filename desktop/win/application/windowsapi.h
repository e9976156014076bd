// The desktop client of the server API.
//
// Every endpoint call becomes one blocking exchange (HttpRequest): a PUT of
// the serialised request to the API base URL + "/2/" + the endpoint, with the
// session's bearer token and the id of the user it is the token of (the
// header X-Syncer-User), gzip of bodies above 1,024 bytes when the caller
// asks for it, and the reply parsed into the caller's response. A failed call
// whose reply says the token was refused asks the delegate to sign the user
// out, when the server that answered is the one the token was sent to (not
// another that a redirect led to). Bulk payloads come from server-given URLs
// and element resources from the CDN, which never sees the token.
//
// The bearer token goes only to the origins (scheme, host, port) of the API
// base URL and, for a client made from a Host record, of the record's web
// base URLs; a bulk payload elsewhere is fetched without it.
//
// A failed exchange is kept as the client's last failure (LastFailure), in
// words for the host to show; those the client refused or cut while it
// stopped are not failures of the server's.
//
// Any number of threads may call a client at once; each call blocks only its
// own thread. mutex_ guards the accepting switch and the set of exchanges in
// flight and is never held during an exchange; it is taken before an
// exchange's own lock. A client must outlive the calls made on it.
#ifndef DESKTOP_WIN_APPLICATION_WINDOWSAPI_H_
#define DESKTOP_WIN_APPLICATION_WINDOWSAPI_H_

#include <memory>
#include <set>
#include <string>

#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/core/runtime/mutex.h"

namespace syncer {

class WindowsAPI : public API {
 public:
  WindowsAPI(Delegate* delegate, const std::string& base_url, const std::string& oauth_token,
             const std::string& cdn_base_url, const std::string& user_agent, const std::string& user_id);
  // Base URLs from the host's record; the token also goes to its web bases.
  WindowsAPI(Delegate* delegate, const Host& host, const std::string& oauth_token, const std::string& user_agent,
             const std::string& user_id);
  ~WindowsAPI() override;

  // A client of its own lock and set, accepting calls whatever this one does.
  std::unique_ptr<API> Copy() override;
  void StopAcceptingRequests() override;
  void ResumeAcceptingRequests() override;
  bool AcceptingRequests() override;
  uint64_t StopCount() override;
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override;
  bool ApiCall(const std::string& call, const std::string& request, google::protobuf::Message* response, bool compress,
               int* status_code) override;
  // A URL without "http" in it is taken to be https.
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override;
  // `hash` may hold only letters, digits, '-' and '_'; `path` must not climb
  // out of its folder. Written to a temporary file beside `path` and moved into
  // place; an existing file is never replaced.
  bool CdnDownloadHashToPath(const std::string& hash, const std::string& path) override;

  // How many of this client's exchanges have failed, and the last of them
  // into `failure`; 0 while none has, `failure` then untouched. A copy
  // keeps its own.
  uint64_t LastFailure(HttpFailure* failure);

 private:
  WindowsAPI(Delegate* delegate, const std::string& base_url, const std::string& oauth_token,
             const std::string& cdn_base_url, const std::string& user_agent, const std::string& user_id,
             const std::set<std::string>& token_origins);

  bool Execute(const std::string& call, const std::string& request_data, google::protobuf::Message* response,
               bool compress, int* status_code);
  bool ExecuteRequest(const std::string& method, const std::string& url, const std::string& request_data,
                      google::protobuf::Message* response, bool compress, int* status_code);
  // `answered_url`, when not null, receives the URL whose server sent the
  // reply (HttpRequest::answered_url). A failure is kept (LastFailure).
  bool DoFetch(const std::string& method, const std::string& url, const std::string& headers,
               const std::string& request_data, std::string* response_data, int* status_code,
               std::string* answered_url);

  const std::string user_agent_;
  const std::set<std::string> token_origins_;
  const std::string download_headers_;        // no credentials
  const std::string api_headers_;             // the bearer token and the user
  const std::string compressed_api_headers_;  // the token, for a gzip body

  Mutex mutex_;
  bool accepting_requests_ GUARDED_BY(mutex_) = true;
  uint64_t stop_count_ GUARDED_BY(mutex_) = 0;
  std::set<std::shared_ptr<HttpRequest>> live_requests_ GUARDED_BY(mutex_);
  uint64_t failures_ GUARDED_BY(mutex_) = 0;
  HttpFailure last_failure_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_WINDOWSAPI_H_
