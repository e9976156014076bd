#include "syncer/app/api/api.h"

namespace syncer {

API::API(Delegate* delegate, const std::string& base_url, const std::string& oauth_token,
         const std::string& cdn_base_url, const std::string& user_id)
    : delegate_(delegate),
      base_url_(base_url),
      oauth_token_(oauth_token),
      cdn_base_url_(cdn_base_url),
      user_id_(user_id) {}

API::~API() = default;

#define SYNCER_API_DEFINE_ENDPOINT(method, endpoint, Request, Response)                                  \
  bool API::method(const proto::api::Request& request, proto::api::Response* response) {                 \
    return ApiCall(endpoint, Serialize(request), response, /*compress=*/false, /*status_code=*/nullptr); \
  }
SYNCER_API_ENDPOINTS(SYNCER_API_DEFINE_ENDPOINT)
#undef SYNCER_API_DEFINE_ENDPOINT

bool API::SavePayloads(const proto::api::SavePayloadsRequest& request, proto::api::SyncerResponse* response,
                       int* status_code) {
  return ApiCall("save-payloads", Serialize(request), response, request.compress_request(), status_code);
}

proto::api::SignOutReason_Code API::GetSignOutReason(const std::string& data) {
  if (data.find("OAuth token is invalid or expired") == std::string::npos)
    return proto::api::SignOutReason::VALID_TOKEN;
  if (data.find("(simple expiration)") != std::string::npos) return proto::api::SignOutReason::EXPIRED_TOKEN;
  return proto::api::SignOutReason::INVALID_TOKEN;
}

}  // namespace syncer
