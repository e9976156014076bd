// Element frames: the page an embedded element runs in, and the content
// security policy the host applies to that frame, built from the element's
// stored config and resource manifest; and the local file that holds one of
// the element's resources.
//
// They read local data only (the config, its manifest parcel, the rollout
// state, the resource files the engine keeps), never reach the server and
// record nothing in the change record.
//
// What a frame is built from comes from the page, the host and the server, so
// none of it may change the markup or the policy around it: every value put
// into the HTML is escaped for the single-quoted attribute it stands in; a
// template is filled in one pass, so that inserted text is never read again
// as a placeholder or a rewrite; and a policy source that could end its
// directive or start another (";", ",", white space, or any character a
// source never holds) is left out of the policy, with a log line, while the
// frame is still built.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "elements_common.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/log_text.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using FrameType = proto::handlers::GetElementFrame_Request_FrameType;

constexpr char kViewFrameTemplate[] =
    "<!doctype html><html><head><meta charset='utf-8'><base href='$BASE_HREF'>"
    "<link rel='stylesheet' href='$ELEMENTS_CSS_URL' data-api='1'>$CSS_FILES$MIGRATIONS$JS_PRELOADS</head>"
    "<body class='$BODY_CLASS'><div id='plix-element-root' data-config-params='$CONFIG_PARAMS'></div>"
    "<div id='plix-container'></div></body></html>";
constexpr char kControllerFrameTemplate[] =
    "<!doctype html><html><head><meta charset='utf-8'></head><body class='$BODY_CLASS'>"
    "<script src='$ELEMENTS_ANCILLARY_JS_URL' data-api-ancillary='1'></script>"
    "<script src='$ELEMENTS_JS_URL' data-api='1'></script></body></html>";
constexpr char kPolicyTemplate[] =
    "default-src 'none'; connect-src $BASE_DOMAINS $CONNECT_SRC; font-src $BASE_DOMAINS $FONT_SRC $DEBUG_DOMAINS; "
    "frame-src $FRAME_SRC; img-src $BASE_DOMAINS data: blob: $IMG_SRC; media-src $BASE_DOMAINS blob: $MEDIA_SRC; "
    "script-src $BASE_DOMAINS $SCRIPT_SRC $DEBUG_DOMAINS; child-src $WORKER_SRC; "
    "style-src $BASE_DOMAINS 'unsafe-inline' $STYLE_SRC $DEBUG_DOMAINS; form-action 'none';";

// The source a directive gets when its list is empty.
constexpr char kNone[] = "'none'";
// Preloads of resources under the element's own base URL are fetched
// without credentials.
constexpr char kCrossOrigin[] = " crossorigin='anonymous'";

// A template's placeholders and what stands in for them.
using Values = std::vector<std::pair<std::string_view, std::string>>;

// The servers a developer runs an element from, allowed only in development
// mode.
const std::vector<std::string>& DevelopmentOrigins() {
  static const std::vector<std::string> origins = [] {
    std::string host = "https://";
    host.append(kDevelopmentServerDomain);
    return std::vector<std::string>{"https://localhost:3000", host + ":3000", host};
  }();
  return origins;
}

// Makes the element API's URLs of this process distinct from those of
// earlier runs, so that no cached copy of an older engine's is used: the
// time of the first frame asked for, the same for every later one.
const std::string& VersionToken() {
  static const std::string token = std::to_string(timestamp());
  return token;
}

std::string VersionedUrl(const std::string& url) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "ver=" + VersionToken();
}

// The text of a single-quoted HTML attribute that reads back as `value`.
std::string EscapeAttribute(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// `text` with each "$" + name of `values` replaced by its value, in one pass
// over the template alone: nothing inserted is looked at again, so a value
// that holds "$", a backslash or another placeholder's name stays as it is.
// With `every` each occurrence of a name is replaced, else only its first.
// A "$" that starts no name is kept.
std::string FillTemplate(std::string_view text, const Values& values, bool every) {
  std::string filled;
  std::vector<bool> used(values.size(), false);
  size_t at = 0;
  while (at < text.size()) {
    const size_t dollar = text.find('$', at);
    if (dollar == std::string_view::npos) break;
    filled.append(text, at, dollar - at);
    // The longest name that starts here and may still be replaced.
    int match = -1;
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string_view name = values[i].first;
      if ((every || !used[i]) && text.substr(dollar + 1, name.size()) == name &&
          (match < 0 || name.size() > values[match].first.size())) {
        match = static_cast<int>(i);
      }
    }
    if (match < 0) {
      filled += '$';
      at = dollar + 1;
      continue;
    }
    used[match] = true;
    filled += values[match].second;
    at = dollar + 1 + values[match].first.size();
  }
  filled.append(text.substr(std::min(at, text.size())));
  return filled;
}

// What a policy source may hold: a keyword, nonce or hash in single quotes,
// a scheme, or a host with its scheme, port and path, none of them with the
// separators of sources and directives.
bool IsPolicySource(std::string_view source) {
  static constexpr char kPunctuation[] = "-._~!$&'()*+=:@/%";
  for (char c : source) {
    const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alphanumeric && (c == '\0' || !std::strchr(kPunctuation, c))) return false;
  }
  return true;
}

// One directive's list of sources.
class Sources {
 public:
  explicit Sources(const std::string* element_config_id) : element_config_id_(element_config_id) {}

  // Adds the source; one that is no policy source is left out, logged.
  void Add(const std::string& source) {
    if (!IsPolicySource(source)) {
      LOG(ERROR) << "Refused content security policy source '" << BytesForLog(source)
                 << "' in element config: " << BytesForLog(*element_config_id_);
      return;
    }
    joined_ += source;
    joined_ += ' ';
  }
  template <typename List>
  void AddAll(const List& sources) {
    for (const std::string& source : sources) Add(source);
  }

  // Every source followed by one space; `empty` when there is none.
  std::string Join(const char* empty = "") const { return joined_.empty() ? empty : joined_; }

 private:
  const std::string* const element_config_id_;
  std::string joined_;
};

// "<link rel='preload' ...>" of one script.
std::string ScriptPreload(const std::string& name, const char* cross_origin) {
  return "<link rel='preload' href='" + EscapeAttribute(name) + "' as='script'" + cross_origin + ">";
}

// The file of the manifest's script `file` that suits the user's languages
// best: the first language with a translation, matched whole or by its first
// two letters, else the script itself (which is the English one).
const std::string& LocalizedScript(const proto::elements::StaticResource& file, const ElementResourceManifest& manifest,
                                   const google::protobuf::RepeatedPtrField<std::string>& language_codes) {
  // Translations are named "dist/" + the script's hash + "-" + language +
  // three characters of extension.
  const std::string prefix = "dist/" + file.hash() + "-";
  std::map<std::string, const std::string*> by_language;
  for (const proto::elements::StaticResource& localized : manifest.localized_js_files()) {
    const std::string& name = localized.name();
    if (name.size() <= prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) continue;
    by_language[name.substr(prefix.size(), name.size() - prefix.size() - 3)] = &name;
  }
  by_language["en"] = &file.name();

  for (const std::string& code : language_codes) {
    const auto exact = by_language.find(code);
    if (exact != by_language.end()) return *exact->second;
    if (code.size() < 2) continue;
    for (const auto& [language, name] : by_language) {
      if (language.size() >= 2 && language.compare(0, 2, code, 0, 2) == 0) return *name;
    }
  }
  return file.name();
}

}  // namespace

bool Handlers::GetElementFrame(const proto::handlers::GetElementFrame_Request& request,
                               proto::handlers::GetElementFrame_Response* response, Changes* changes) {
  const std::string& id = request.element_config_id();
  VersionToken();

  proto::rollouts::RolloutState rollouts;
  database_->preferences()->GetRolloutState(&rollouts);
  const int frame_type = request.frame_type();
  if (rollouts.nubits_versioning() && frame_type == proto::handlers::GetElementFrame_Request::VIEW_FRAME &&
      !request.has_version_number()) {
    LOG(ERROR) << "v is a required param when using nubits_versioning";
    return false;
  }

  // An empty id names nothing; the store would log it as malformed.
  ElementConfig config;
  if (id.empty() || !database_->storage()->Read(id, &config, false)) return false;
  Parcel parcel;
  if (!database_->LoadParcel(Parcel::ELEMENT_RESOURCE_MANIFEST, id, &parcel)) return false;
  ElementResourceManifest manifest;
  if (!manifest.ParseFromString(parcel.data())) return false;

  std::string css_files;
  for (const proto::elements::StaticResource& file : manifest.css_files()) {
    css_files += "<link rel='stylesheet' href='" + EscapeAttribute(file.name()) + "'>";
  }

  Sources base_domains(&id);
  base_domains.Add("'self'");
  base_domains.Add(request.cdn_base_url());
  base_domains.AddAll(request.extra_domains());
  for (const std::string& domain : manifest.resource_domains()) {
    LOG(ERROR) << "Deprecated resource domain '" << BytesForLog(domain) << "' in element config: " << BytesForLog(id);
    base_domains.Add(domain);
  }

  // A developer's own server serves the resources as they are; otherwise
  // they come, without credentials, from under the element's base URL.
  std::string base_href;
  const char* cross_origin;
  if (!request.dev_base_href().empty()) {
    base_href = request.dev_base_href();
    base_domains.Add(request.dev_base_href());
    cross_origin = "";
  } else {
    base_href =
        request.base_href() + "/-/element/resource/" + id + "/" + std::to_string(manifest.resources_sequence()) + "/";
    cross_origin = kCrossOrigin;
  }

  // The migrations of versions after the one the frame has, in version
  // order.
  std::string migrations;
  if (request.has_version_number()) {
    std::vector<const proto::elements::Migration*> later;
    for (const proto::elements::Migration& migration : config.migrations()) {
      if (migration.has_version_number() && migration.version_number() > request.version_number()) {
        later.push_back(&migration);
      }
    }
    std::sort(later.begin(), later.end(), [](const auto* a, const auto* b) {
      if (a->version_number() != b->version_number()) return a->version_number() < b->version_number();
      return a->js_file().name() < b->js_file().name();
    });
    for (const proto::elements::Migration* migration : later) {
      migrations += ScriptPreload(migration->js_file().name(), cross_origin);
    }
  }

  std::string js_preloads;
  for (const proto::elements::StaticResource& file : manifest.js_files()) {
    js_preloads += ScriptPreload(LocalizedScript(file, manifest, request.language_codes()), cross_origin);
  }

  const char* frame_template = "";
  if (frame_type == proto::handlers::GetElementFrame_Request::VIEW_FRAME) {
    frame_template = kViewFrameTemplate;
  } else if (frame_type == proto::handlers::GetElementFrame_Request::CONTROLLER_FRAME) {
    frame_template = kControllerFrameTemplate;
  }
  response->set_html(FillTemplate(
      frame_template,
      {
          {"BODY_CLASS", request.is_mobile() ? "mobile" : ""},
          {"ELEMENTS_CSS_URL", EscapeAttribute(VersionedUrl(request.elements_css_url()))},
          {"ELEMENTS_JS_URL", EscapeAttribute(VersionedUrl(request.elements_js_url()))},
          {"ELEMENTS_ANCILLARY_JS_URL", EscapeAttribute(VersionedUrl(request.elements_ancillary_js_url()))},
          {"BASE_HREF", EscapeAttribute(base_href)},
          {"CSS_FILES", css_files},
          {"MIGRATIONS", migrations},
          {"JS_PRELOADS", js_preloads},
          {"CONFIG_PARAMS", EscapeAttribute(manifest.serialized_config_params())},
      },
      false));

  const proto::elements::CspSources& csp = manifest.csp_sources();
  Sources debug_domains(&id);
  if (application_ && application_->ElementDevelopmentMode()) debug_domains.AddAll(DevelopmentOrigins());
  Sources connect(&id);
  connect.AddAll(csp.connect_srcs());
  Sources font(&id);
  font.AddAll(csp.font_srcs());
  Sources frame(&id);
  for (const std::string& domain : manifest.frame_src_domains()) {
    LOG(ERROR) << "Deprecated frame_src domain '" << BytesForLog(domain) << "' in element config: " << BytesForLog(id);
    frame.Add(domain);
  }
  frame.AddAll(csp.frame_srcs());
  Sources img(&id);
  img.AddAll(request.img_src());
  img.AddAll(csp.img_srcs());
  Sources media(&id);
  media.AddAll(csp.media_srcs());
  Sources script(&id);
  script.AddAll(csp.script_srcs());
  Sources style(&id);
  style.AddAll(csp.style_srcs());
  Sources worker(&id);
  worker.AddAll(csp.worker_srcs());
  response->set_csp(FillTemplate(kPolicyTemplate,
                                 {
                                     {"BASE_DOMAINS", base_domains.Join()},
                                     {"DEBUG_DOMAINS", debug_domains.Join()},
                                     {"CONNECT_SRC", connect.Join()},
                                     {"FONT_SRC", font.Join()},
                                     {"FRAME_SRC", frame.Join(kNone)},
                                     {"IMG_SRC", img.Join()},
                                     {"MEDIA_SRC", media.Join()},
                                     {"SCRIPT_SRC", script.Join()},
                                     {"STYLE_SRC", style.Join()},
                                     {"WORKER_SRC", worker.Join(kNone)},
                                 },
                                 true));
  return true;
}

bool Handlers::GetElementResourceFilePath(const proto::handlers::GetElementResourceFilePath_Request& request,
                                          proto::handlers::GetElementResourceFilePath_Response* response,
                                          Changes* changes) {
  // Without a sync engine there is no resource store, and no file.
  if (!application_) return false;
  std::string path;
  if (!application_->GetLocalElementResourcePath(request.element_config_id(), request.version(), request.path(),
                                                 &path)) {
    return false;
  }
  response->set_file_path(path);
  return true;
}

}  // namespace syncer
