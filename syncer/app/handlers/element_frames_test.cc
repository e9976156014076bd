// Element frames through Call (and the host bridge's direct entry), over an
// element config and its manifest parcel stored through the engine's write
// paths: the exact page of each frame type and the exact policy, versioned
// URLs, base hrefs, migrations, localized scripts, the defaults of empty
// lists, and values that hold markup, rewrite references or policy
// separators.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elements_common.pb.h"
#include "handlers.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/element_resource_store.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/metrics.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::handlers::GetElementFrame_Request;
using proto::handlers::GetElementFrame_Response;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An engine as the frames see it: in development mode or not, and with a
// resource store of the test's making or none. It has no server and no
// update path, and asking for them, or for resource files without a store,
// fails the test.
class FrameApplication : public ApplicationInterface {
 public:
  // The store is borrowed, not owned, and may be null. The object that passes it in must keep it
  // alive for as long as handlers can reach this application.
  FrameApplication(bool development, ElementResourceStore* store) : development_(development), store_(store) {}

  // ADD_FAILURE records the failure without stopping anything, so the handler under test goes on
  // with the null returned here. The same holds for the false results of the update methods below.
  API* api() override {
    ADD_FAILURE() << "the API client was asked for";
    return nullptr;
  }
  Metrics* metrics() override { return &metrics_; }
  bool UpdateFromNetwork(const proto::api::SyncerResponse&, Source_Type) override {
    ADD_FAILURE() << "an update from the network";
    return false;
  }
  bool UpdateFromNetwork(const proto::api::SyncerResponse&, Source_Type, const std::string&, Changes*) override {
    ADD_FAILURE() << "an update from the network";
    return false;
  }
  bool UpdateInbox(bool) override {
    ADD_FAILURE() << "an inbox update";
    return false;
  }
  // The map is emptied before the store is checked, so the caller gets an empty map and not stale
  // entries even on the failing path.
  void GetElementResourceHashes(const std::string& element_config_id,
                                std::map<std::string, std::string>* hashes) override {
    hashes->clear();
    if (!store_) {
      ADD_FAILURE() << "the resource hashes were asked for";
      return;
    }
    store_->GetHashes(element_config_id, hashes);
  }
  // Without a store the answer is false as well as a test failure, so a handler that asks takes
  // the path of a file that is not there.
  bool HasElementResourceFile(const std::string& element_config_id, const std::string& hash) override {
    if (!store_) {
      ADD_FAILURE() << "a resource file was asked for";
      return false;
    }
    return store_->HasFile(element_config_id, hash);
  }
  bool GetLocalElementResourcePath(const std::string& element_config_id, const std::string& version,
                                   const std::string& path, std::string* out) override {
    if (!store_) {
      ADD_FAILURE() << "a resource path was asked for";
      return false;
    }
    return store_->GetLocalResourcePath(element_config_id, version, path, out);
  }
  // This flag decides whether the development origins join the font, script and style directives
  // of the policy; the two exact policy tests cover both settings.
  bool ElementDevelopmentMode() override { return development_; }

 private:
  const bool development_;
  ElementResourceStore* const store_;
  Metrics metrics_;
};

// Tests store the config and the manifest first, then ask for a frame. The ASSERTs inside the void
// helpers leave only the helper, not the test, so after a failed store the test body still runs
// and tends to report follow-on failures; the first one reported is the one to read.
class ElementFramesTest : public syncer::testing::HandlersFixture {
 protected:
  // The config's id, the manifest parcel's key and the requests' element id are all this one
  // value; the frame is found only because they agree.
  const std::string kElement = ServerId(proto::id::ELEMENT_CONFIG, "elem01");

  // The config with `migrations` (version number, or -1 for none; file name).
  void StoreConfig(const std::vector<std::pair<int, std::string>>& migrations = {}) {
    Payload payload;
    ElementConfig* config = ServerCopy(payload.add_element_configs(), kElement, kElement);
    for (const auto& [version, name] : migrations) {
      proto::elements::Migration* migration = config->add_migrations();
      // A migration given as -1 keeps its version number unset, which is a different state from
      // version 0.
      if (version >= 0) migration->set_version_number(version);
      migration->mutable_js_file()->set_name(name);
    }
    // The payload goes through the fixture's Apply, so the config is stored the way the engine
    // would store it and not written to tables directly.
    ASSERT_TRUE(Apply(payload));
  }
  // A manifest of one script and one style sheet, sequence 7, stored as the
  // fetched parcel of the element.
  static ElementResourceManifest Manifest() {
    // The script's hash matters beyond file lookup: translations are tied to their script by a
    // file name that starts with that hash, as in dist/H1-fr.js. The style sheet has no hash here,
    // so a test that looks up its file must set one.
    ElementResourceManifest manifest;
    manifest.set_resources_sequence(7);
    proto::elements::StaticResource* script = manifest.add_js_files();
    script->set_name("dist/main.js");
    script->set_hash("H1");
    manifest.add_css_files()->set_name("dist/style.css");
    // The quotes in this JSON must come out as &quot; in the page, because the text is placed in
    // an attribute.
    manifest.set_serialized_config_params("{\"a\":1}");
    return manifest;
  }
  void StoreManifest(const ElementResourceManifest& manifest) { StoreManifestData(manifest.SerializeAsString()); }
  // Takes raw bytes and not a message so that a test can also store data that does not parse as a
  // manifest.
  void StoreManifestData(const std::string& data) {
    Parcel parcel;
    parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
    parcel.set_key(kElement);
    parcel.set_version("1");
    parcel.set_data(data);
    // Announced by the server, then fetched.
    Payload announced;
    *announced.add_parcels() = parcel;
    // The same parcel object is announced and then saved, so type, key and version agree between
    // the two steps.
    ASSERT_TRUE(Apply(announced));
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(database_->SaveParcel(parcel, &changes));
  }
  void SetVersioningRollout(bool on) {
    Payload payload;
    payload.mutable_rollout_state()->set_nubits_versioning(on);
    ASSERT_TRUE(Apply(payload));
  }

  // A complete view request except for the optional parts: version number, language codes, mobile
  // flag, image sources and developer's base href stay unset, and tests add the one they are
  // about.
  GetElementFrame_Request ViewRequest() const {
    GetElementFrame_Request request;
    request.set_element_config_id(kElement);
    request.set_frame_type(GetElementFrame_Request::VIEW_FRAME);
    request.set_cdn_base_url("https://cdn.example");
    request.add_extra_domains("https://extra.example");
    request.set_base_href("https://app.example");
    request.set_elements_css_url("https://app.example/elements.css");
    // This URL already has a query, so the version token must be joined with an ampersand; the
    // style sheet and ancillary URLs have none and get a question mark.
    request.set_elements_js_url("https://app.example/elements.js?build=4");
    request.set_elements_ancillary_js_url("https://app.example/ancillary.js");
    return request;
  }

  // The frame through Call; false when the call failed. Nothing may be
  // recorded in the change record.
  bool Frame(const GetElementFrame_Request& request, GetElementFrame_Response* response) {
    // A fresh record for each call, checked below whether or not the call succeeded, so a refused
    // frame must also leave no changes behind.
    Changes changes(Changes::LOCAL);
    const bool ok = Call(proto::handlers::GET_ELEMENT_FRAME, request, response, &changes);
    EXPECT_TRUE(changes.empty(false));
    return ok;
  }
  // For tests that expect success. A failed call is reported but does not stop the test; the
  // caller then works on whatever the response holds.
  GetElementFrame_Response Frame(const GetElementFrame_Request& request) {
    GetElementFrame_Response response;
    EXPECT_TRUE(Frame(request, &response));
    return response;
  }

  // The version token the element API URLs of this process carry.
  static std::string Token(const GetElementFrame_Response& response) {
    const std::string& html = response.html();
    // The first match is enough, since the links of one page carry the same token. In a view frame
    // it is found in the element style sheet link, in a controller frame in the ancillary script.
    const size_t at = html.find("ver=");
    if (at == std::string::npos) return "";
    // Cuts out the run of digits after the four characters of "ver=". For "ver=123' data" the
    // search stops at the quote and the length is 3. If no digit follows, the length is 0 and the
    // result is empty.
    return html.substr(at + 4, html.find_first_not_of("0123456789", at + 4) - at - 4);
  }

  // The page's element API links with `token`.
  static std::string Page(const std::string& head, const std::string& body_class, const std::string& params) {
    // Builds the expected view page only; a controller page has neither of the two div elements.
    // The params must be passed in already escaped, because this helper inserts them as they are.
    return "<!doctype html><html><head><meta charset='utf-8'>" + head + "</head><body class='" + body_class +
           "'><div id='plix-element-root' data-config-params='" + params +
           "'></div><div id='plix-container'></div></body></html>";
  }
};

// Whole strings are compared, so a change in element order, quoting or spacing fails here even if
// a browser would treat the page the same.
TEST_F(ElementFramesTest, TheViewFrameAndItsPolicyExactly) {
  StoreConfig();
  StoreManifest(Manifest());
  const GetElementFrame_Response response = Frame(ViewRequest());
  // The token differs from run to run, so it is read from the page and then used to build the
  // expected text.
  const std::string token = Token(response);
  ASSERT_FALSE(token.empty());
  // The token is a number no later than the present time. The ASSERT above must come first,
  // because stoll throws on an empty string.
  EXPECT_LE(std::stoll(token), timestamp());

  // The manifest's sequence, 7, becomes the last part of the base href, which is what versions the
  // relative names: dist/style.css and dist/main.js carry no token of their own, while the element
  // API style sheet does.
  EXPECT_EQ(response.html(),
            Page("<base href='https://app.example/-/element/resource/" + kElement +
                     "/7/'><link rel='stylesheet' href='https://app.example/elements.css?ver=" + token +
                     "' data-api='1'><link rel='stylesheet' href='dist/style.css'>"
                     "<link rel='preload' href='dist/main.js' as='script' crossorigin='anonymous'>",
                 "", "{&quot;a&quot;:1}"));
  // Without development mode no development origin is allowed; the empty
  // lists leave their directives the base domains, or 'none'.
  const std::string base = "'self' https://cdn.example https://extra.example ";
  // The spaces are part of the comparison. The base string ends in one space and the policy text
  // adds its own around each list, so an empty list leaves a gap: font-src ends in three spaces
  // before its semicolon. Browsers ignore the extra spaces, but this test does not.
  EXPECT_EQ(response.csp(), "default-src 'none'; connect-src " + base + " ; font-src " + base +
                                "  ; frame-src 'none'; img-src " + base + " data: blob: ; media-src " + base +
                                " blob: ; script-src " + base + "  ; child-src 'none'; style-src " + base +
                                " 'unsafe-inline'  ; form-action 'none';");

  // The token is the same in every frame of the process.
  EXPECT_EQ(Token(Frame(ViewRequest())), token);
}

// Each list gets a host of its own, so a source that lands in the wrong directive shows up in the
// exact comparison.
TEST_F(ElementFramesTest, TheControllerFrameExactlyAndEveryPolicyListInItsPlace) {
  StoreConfig();
  ElementResourceManifest manifest = Manifest();
  // The older resource domains widen the base list itself, so this host is expected in each
  // directive that starts with the base, from connect-src to style-src. The older frame domain
  // goes to frame-src alone, ahead of the newer frame sources.
  manifest.add_resource_domains("https://old.example");
  manifest.add_frame_src_domains("https://oldframe.example");
  proto::elements::CspSources* csp = manifest.mutable_csp_sources();
  csp->add_connect_srcs("wss://live.example");
  csp->add_font_srcs("https://fonts.example");
  csp->add_frame_srcs("https://frame.example");
  csp->add_img_srcs("https://img.example");
  csp->add_media_srcs("https://media.example");
  csp->add_script_srcs("'unsafe-eval'");
  csp->add_style_srcs("https://style.example");
  // Worker sources are expected under child-src, which is 'none' when the list is empty.
  csp->add_worker_srcs("blob:");
  csp->add_worker_srcs("https://worker.example");
  StoreManifest(manifest);

  GetElementFrame_Request request = ViewRequest();
  request.set_frame_type(GetElementFrame_Request::CONTROLLER_FRAME);
  // The only visible effect is the class of the body, 'mobile' in place of an empty one.
  request.set_is_mobile(true);
  request.add_img_src("https://pictures.example");
  // The host's development mode: its origins join the fonts, scripts and
  // styles.
  FrameApplication application(true, nullptr);
  // Replaces the fixture's handlers with ones that use the application above. They keep pointing
  // at that local object, so they have to be dropped before it goes out of scope.
  handlers_ = std::make_unique<Handlers>(database_.get(), &application);
  // Capturing starts after the config and manifest are stored, so the exact list of messages
  // covers the frame alone.
  LogCapture capture;
  const GetElementFrame_Response response = Frame(request);
  const std::string token = Token(response);
  ASSERT_FALSE(token.empty());

  // A controller page has no base href, style sheets, preloads or config params, only two scripts,
  // the ancillary one first. The existing build=4 query turns the separator into &amp;ver=,
  // escaped because it stands in an attribute.
  EXPECT_EQ(response.html(),
            "<!doctype html><html><head><meta charset='utf-8'></head><body class='mobile'>"
            "<script src='https://app.example/ancillary.js?ver=" +
                token +
                "' data-api-ancillary='1'></script>"
                "<script src='https://app.example/elements.js?build=4&amp;ver=" +
                token + "' data-api='1'></script></body></html>");
  const std::string base = "'self' https://cdn.example https://extra.example https://old.example ";
  // These origins are expected at the end of font-src, script-src and style-src only; connect-src,
  // img-src and media-src stay without them even in development mode.
  const std::string debug = "https://localhost:3000 https://dev.workspace.example:3000 https://dev.workspace.example ";
  EXPECT_EQ(response.csp(), "default-src 'none'; connect-src " + base + " wss://live.example ; font-src " + base +
                                " https://fonts.example  " + debug +
                                "; frame-src https://oldframe.example https://frame.example ; img-src " + base +
                                " data: blob: https://pictures.example https://img.example ; media-src " + base +
                                " blob: https://media.example ; script-src " + base + " 'unsafe-eval'  " + debug +
                                "; child-src blob: https://worker.example ; style-src " + base +
                                " 'unsafe-inline' https://style.example  " + debug + "; form-action 'none';");
  // A deprecated domain is reported but still honoured: both hosts named here are also in the
  // policy expected above.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Deprecated resource domain 'https://old.example' in element config: " + kElement,
                          "Deprecated frame_src domain 'https://oldframe.example' in element config: " + kElement));
  // The handlers are a fixture member and would outlive this function's local application, so they
  // are destroyed here, while it still exists.
  handlers_.reset();
}

TEST_F(ElementFramesTest, ADevelopersServerIsTheBaseHrefAndTheLastBaseDomainWithoutCrossOrigin) {
  StoreConfig({{4, "dist/migrate-4.js"}});
  StoreManifest(Manifest());
  GetElementFrame_Request request = ViewRequest();
  request.set_dev_base_href("https://dev.example/element/");
  // A version must be given for the migration to show up at all; 1 is below the stored 4, so
  // dist/migrate-4.js is preloaded before the main script.
  request.set_version_number(1);
  const GetElementFrame_Response response = Frame(request);
  EXPECT_THAT(response.html(), HasSubstr("<base href='https://dev.example/element/'>"));
  EXPECT_THAT(response.html(), HasSubstr("<link rel='preload' href='dist/migrate-4.js' as='script'>"
                                         "<link rel='preload' href='dist/main.js' as='script'></head>"));
  // Looks at the whole page, so the attribute may not appear on the style sheet links either.
  EXPECT_THAT(response.html(), Not(HasSubstr("crossorigin")));
  // The developer's address joins the base list after the extra domains, so it is also allowed as
  // a source and not just used to resolve relative names.
  EXPECT_THAT(
      response.csp(),
      HasSubstr("connect-src 'self' https://cdn.example https://extra.example https://dev.example/element/  ;"));
}

TEST_F(ElementFramesTest, MigrationsAfterTheFramesVersionArePreloadedInVersionOrder) {
  // Stored out of order on purpose, with two files for version 9 in reverse name order and one
  // migration without a number. The results below show a sort by version and then by name, so
  // m9a.js precedes m9b.js.
  StoreConfig({{5, "m5.js"}, {3, "m3.js"}, {9, "m9b.js"}, {-1, "none.js"}, {9, "m9a.js"}, {2, "m2.js"}});
  StoreManifest(Manifest());
  // Returns the preloaded names in page order. The main script is always expected last, so each
  // list below also shows that migrations come before it.
  auto migrations = [&](std::optional<int> version) {
    GetElementFrame_Request request = ViewRequest();
    // Leaving the field unset is not the same as sending 0: version 0 brings in the five numbered
    // migrations, an unset version none.
    if (version) request.set_version_number(*version);
    const std::string html = Frame(request).html();
    std::vector<std::string> preloaded;
    for (size_t at = html.find("<link rel='preload' href='"); at != std::string::npos;
         at = html.find("<link rel='preload' href='", at + 1)) {
      // The name runs from the end of the prefix to the next single quote. This works because
      // these names hold no quote that would need escaping.
      const size_t start = at + std::strlen("<link rel='preload' href='");
      preloaded.push_back(html.substr(start, html.find('\'', start) - start));
    }
    return preloaded;
  };
  // The comparison is strict: a frame at version 3 no longer needs m3.js and starts with m5.js. In
  // the same way version 9 gets neither of its own two files below.
  EXPECT_THAT(migrations(3), ElementsAre("m5.js", "m9a.js", "m9b.js", "dist/main.js"));
  EXPECT_THAT(migrations(0), ElementsAre("m2.js", "m3.js", "m5.js", "m9a.js", "m9b.js", "dist/main.js"));
  EXPECT_THAT(migrations(9), ElementsAre("dist/main.js"));
  // Without the frame's version nothing is migrated.
  EXPECT_THAT(migrations(std::nullopt), ElementsAre("dist/main.js"));
}

TEST_F(ElementFramesTest, TheScriptOfTheFirstLanguageWithATranslationIsPreloaded) {
  StoreConfig();
  ElementResourceManifest manifest = Manifest();
  // The language key is what stands between the script's hash and the extension. With the script's
  // hash H1, dist/H1-pt-BR.js has the key pt-BR, dist/H2-es.js belongs to another script, and
  // dist/H1-.js has an empty key.
  for (const char* name : {"dist/H1-fr.js", "dist/H1-de.js", "dist/H1-pt-BR.js", "dist/H2-es.js", "dist/H1-.js"}) {
    manifest.add_localized_js_files()->set_name(name);
  }
  StoreManifest(manifest);
  struct Case {
    std::vector<std::string> languages;
    std::string chosen;
  };
  // An exact key wins; otherwise the first two letters are compared. So pt-PT finds pt-BR through
  // "pt", while "f" is not stretched to "fr" and the search moves on to "de". English stops the
  // search at once: en-US followed by fr gives the main script, not the French one.
  const Case cases[] = {
      // The first code decides, by its first two letters when no key is it.
      {{"fr-CA", "de"}, "dist/H1-fr.js"},
      {{"de", "fr"}, "dist/H1-de.js"},
      {{"pt-PT"}, "dist/H1-pt-BR.js"},
      {{"pt-BR"}, "dist/H1-pt-BR.js"},
      // English is the script itself, also against its translation's key.
      {{"en-US", "fr"}, "dist/main.js"},
      // A code too short to match by letters, one with no translation (the
      // other script's, a name with no language) and none at all.
      {{"f", "de"}, "dist/H1-de.js"},
      {{"es", "ja"}, "dist/main.js"},
      {{}, "dist/main.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.languages));
    GetElementFrame_Request request = ViewRequest();
    for (const std::string& code : c.languages) request.add_language_codes(code);
    // The closing head tag is part of the match, so the chosen script must be the last preload on
    // the page.
    EXPECT_THAT(Frame(request).html(),
                HasSubstr("<link rel='preload' href='" + c.chosen + "' as='script' crossorigin='anonymous'></head>"));
  }
}

TEST_F(ElementFramesTest, ValuesWithMarkupOrRewriteReferencesStayTextInTheirAttributes) {
  StoreConfig({{2, "m'2\".js"}});
  // Holds the five characters that HTML escaping replaces, plus a backslash, $1 and $MIGRATIONS,
  // which a page built by pattern or placeholder replacement could expand. In the escaped form
  // only the five change; the rest must come through as typed.
  const std::string nasty = "a\"b<c>&d\\e$1'$MIGRATIONS";
  const std::string escaped = "a&quot;b&lt;c&gt;&amp;d\\e$1&#39;$MIGRATIONS";
  ElementResourceManifest manifest;
  manifest.set_resources_sequence(7);
  // The same value goes into a script name, a style sheet name, the params and the element style
  // sheet URL, so each place where text enters the page is tried.
  manifest.add_js_files()->set_name(nasty + ".js");
  manifest.add_css_files()->set_name(nasty + ".css");
  manifest.set_serialized_config_params(nasty);
  StoreManifest(manifest);
  GetElementFrame_Request request = ViewRequest();
  request.set_elements_css_url("https://app.example/" + nasty);
  // Nothing in this value needs escaping, so the base href must show \1 and $0 unchanged.
  request.set_base_href("https://app.example/\\1$0");
  // Below the migration's version 2, so its name, which holds both kinds of quote, is written to
  // the page as well. The apostrophe matters most, since the page puts its attributes in single
  // quotes.
  request.set_version_number(1);
  const GetElementFrame_Response response = Frame(request);
  const std::string token = Token(response);

  EXPECT_EQ(response.html(),
            Page("<base href='https://app.example/\\1$0/-/element/resource/" + kElement +
                     "/7/'><link rel='stylesheet' href='https://app.example/" + escaped + "?ver=" + token +
                     "' data-api='1'><link rel='stylesheet' href='" + escaped +
                     ".css'><link rel='preload' href='m&#39;2&quot;.js' as='script' crossorigin='anonymous'>"
                     "<link rel='preload' href='" +
                     escaped + ".js' as='script' crossorigin='anonymous'>",
                 "", escaped));
}

TEST_F(ElementFramesTest, APolicySourceThatCouldEndItsDirectiveIsLeftOutAndLogged) {
  StoreConfig();
  ElementResourceManifest manifest = Manifest();
  manifest.mutable_csp_sources()->add_script_srcs("https://ok.example");
  // A semicolon ends a directive, so this value would otherwise add a script-src of its own. The
  // sources below try a comma, which separates whole policies, a space, which would make two
  // sources out of one, and then control characters, non-ASCII bytes and angle brackets.
  manifest.mutable_csp_sources()->add_script_srcs("https://a.example; script-src *");
  manifest.mutable_csp_sources()->add_connect_srcs("https://b.example,https://c.example");
  manifest.add_frame_src_domains("https://d.example https://e.example");
  StoreManifest(manifest);
  GetElementFrame_Request request = ViewRequest();
  request.add_extra_domains("https://f.example\n");
  request.add_img_src("https://\xc3\xa9.example");
  request.add_img_src("https://g.example/<x>");
  // The base URL of the request is checked like the manifest's sources. Since it is refused, it is
  // missing from each directive that starts with the base list, not from one alone.
  request.set_cdn_base_url("https://cdn.example\t$SCRIPT_SRC");

  LogCapture capture;
  const GetElementFrame_Response response = Frame(request);
  const std::string refused = "' in element config: " + kElement;
  // The messages come in a fixed order: base domains first, then connect, frame, image and script
  // sources. The older frame domain is reported twice, as deprecated and then as refused. Tab,
  // newline and non-ASCII bytes are logged as \x escapes, so each message stays on one line.
  EXPECT_THAT(capture.messages(),
              ElementsAre("Refused content security policy source 'https://cdn.example\\x09$SCRIPT_SRC" + refused,
                          "Refused content security policy source 'https://f.example\\x0a" + refused,
                          "Refused content security policy source 'https://b.example,https://c.example" + refused,
                          "Deprecated frame_src domain 'https://d.example https://e.example" + refused,
                          "Refused content security policy source 'https://d.example https://e.example" + refused,
                          "Refused content security policy source 'https://\\xc3\\xa9.example" + refused,
                          "Refused content security policy source 'https://g.example/<x>" + refused,
                          "Refused content security policy source 'https://a.example; script-src *" + refused));
  // The frame is still built, with what was allowed.
  EXPECT_THAT(response.html(), HasSubstr("<link rel='preload' href='dist/main.js'"));
  const std::string base = "'self' https://extra.example ";
  EXPECT_EQ(response.csp(), "default-src 'none'; connect-src " + base + " ; font-src " + base +
                                "  ; frame-src 'none'; img-src " + base + " data: blob: ; media-src " + base +
                                " blob: ; script-src " + base + " https://ok.example  ; child-src 'none'; style-src " +
                                base + " 'unsafe-inline'  ; form-action 'none';");
}

TEST_F(ElementFramesTest, TheVersioningRolloutNeedsTheViewFramesVersion) {
  StoreConfig({{5, "m5.js"}});
  StoreManifest(Manifest());
  GetElementFrame_Request controller = ViewRequest();
  controller.set_frame_type(GetElementFrame_Request::CONTROLLER_FRAME);
  GetElementFrame_Request versioned = ViewRequest();
  // Version 4 is below the migration's 5, so this request shows both that the rollout accepts it
  // and that the migration is preloaded.
  versioned.set_version_number(4);

  // Off: a view frame without its version builds, without migrations.
  SetVersioningRollout(false);
  EXPECT_THAT(Frame(ViewRequest()).html(), Not(HasSubstr("m5.js")));

  SetVersioningRollout(true);
  LogCapture capture;
  GetElementFrame_Response refused;
  // Uses the overload that returns the result, because the other one would report the expected
  // refusal as a failure.
  EXPECT_FALSE(Frame(ViewRequest(), &refused));
  EXPECT_THAT(capture.messages(), ElementsAre("v is a required param when using nubits_versioning"));
  // The controller request has no version either, yet it is built: the rollout's demand is limited
  // to view frames.
  EXPECT_THAT(Frame(controller).html(), HasSubstr("<body class=''><script"));
  EXPECT_THAT(Frame(versioned).html(), HasSubstr("m5.js"));
}

TEST_F(ElementFramesTest, NothingIsBuiltWithoutTheConfigOrAManifestThatParses) {
  // One capture spans the four attempts, so the last line shows that none of these failures logs a
  // message, unlike the refusal under the versioning rollout.
  LogCapture capture;
  GetElementFrame_Response response;
  EXPECT_FALSE(Frame(ViewRequest(), &response));  // no config
  // Each step supplies what the previous attempt lacked, so the order of the stores matters:
  // config first, then a parcel whose data is unusable.
  StoreConfig();
  EXPECT_FALSE(Frame(ViewRequest(), &response));  // no manifest
  StoreManifestData("\xff\xff\xff");
  EXPECT_FALSE(Frame(ViewRequest(), &response));  // a manifest that does not parse
  GetElementFrame_Request unnamed = ViewRequest();
  unnamed.clear_element_config_id();
  EXPECT_FALSE(Frame(unnamed, &response));
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST_F(ElementFramesTest, TheHostBridgesDirectCallOfAnUnknownFrameTypeGetsAPolicyAndNoPage) {
  StoreConfig();
  StoreManifest(Manifest());
  GetElementFrame_Request request = ViewRequest();
  // Neither the view nor the controller type used elsewhere here; the cast is needed to put such a
  // number into the enum field.
  request.set_frame_type(static_cast<proto::handlers::GetElementFrame_Request_FrameType>(3));
  GetElementFrame_Response response;
  Changes changes(Changes::LOCAL);
  // Goes to the handler itself and not through Call, so the request arrives as it is built here.
  // The handler succeeds even though it has no page for the type.
  ASSERT_TRUE(handlers_->GetElementFrame(request, &response, &changes));
  // The page is set to an empty string and not left unset, so a caller that tests for its presence
  // finds it.
  EXPECT_TRUE(response.has_html());
  EXPECT_EQ(response.html(), "");
  EXPECT_THAT(response.csp(), HasSubstr("frame-src 'none'; img-src 'self' https://cdn.example"));
  EXPECT_TRUE(changes.empty(false));
}

TEST_F(ElementFramesTest, AResourcePathNeedsTheEnginesResourceStore) {
  // Without a sync engine there are no resource files.
  proto::handlers::GetElementResourceFilePath_Request request;
  request.set_element_config_id(kElement);
  request.set_version("7");
  request.set_path("dist/main.js");
  proto::handlers::GetElementResourceFilePath_Response response;
  // A plain failure with the path left unset, so a caller cannot mistake an empty path for a
  // result.
  EXPECT_FALSE(Call(proto::handlers::GET_ELEMENT_RESOURCE_FILE_PATH, request, &response));
  EXPECT_FALSE(response.has_file_path());
}

TEST_F(ElementFramesTest, AResourcePathIsTheStoresFileOfThatVersionAndPath) {
  // The fetched manifest of sequence 7 names a script, its French
  // translation and a style sheet by hash; the files of the script and the
  // style sheet are in the account's resource folder, the translation's is
  // not (yet) downloaded.
  ElementResourceManifest manifest = Manifest();
  // The shared manifest gives the style sheet no hash, and files are found by hash, so it needs
  // one here.
  manifest.mutable_css_files(0)->set_hash("c55");
  proto::elements::StaticResource* french = manifest.add_localized_js_files();
  french->set_name("dist/H1-fr.js");
  french->set_hash("f1");
  StoreManifest(manifest);
  const std::string folder = data_ + "/" + kUserId + ".staticResources";
  std::filesystem::create_directories(folder);
  // A file is named by the element id, a dash and the hash, not by its path in the manifest. Each
  // temporary stream closes at the end of its statement, so both files are complete before the
  // store is created.
  for (const std::string& hash : {"H1", "c55"}) std::ofstream(folder + "/" + kElement + "-" + hash) << hash;

  // The store lives on the heap, as the engine keeps it: it logs with its
  // lock held, and ThreadSanitizer would take a store on the stack and a
  // later test's log capture at the same address for one lock.
  auto store = std::make_unique<ElementResourceStore>(database_.get(), folder);
  // The store must outlive this application, and both must outlive the handlers made next; the
  // locals are destroyed in reverse order, and the handlers are dropped by hand at the end.
  FrameApplication application(false, store.get());
  handlers_ = std::make_unique<Handlers>(database_.get(), &application);

  struct Case {
    std::string element;
    std::string version;
    std::string path;
    std::optional<std::string> file;
  };
  // A valid id for which nothing is stored, so a path and version that work for the first element
  // must not work for this one.
  const std::string other_element = ServerId(proto::id::ELEMENT_CONFIG, "elem02");
  // Only the first two cases yield a file. The expected path is built from the manifest's hash:
  // dist/main.js has hash H1 and so resolves to the name ending in -H1. The climbing path aims at
  // a name that does exist in the folder, yet fails like the others.
  const Case cases[] = {
      {kElement, "7", "dist/main.js", folder + "/" + kElement + "-H1"},
      {kElement, "7", "dist/style.css", folder + "/" + kElement + "-c55"},
      // Known, but its file is not there.
      {kElement, "7", "dist/H1-fr.js", std::nullopt},
      // Another version, a path the manifest does not name, a path that
      // climbs out, another element and none.
      {kElement, "8", "dist/main.js", std::nullopt},
      {kElement, "7", "dist/other.js", std::nullopt},
      {kElement, "7", "../" + kElement + "-H1", std::nullopt},
      {other_element, "7", "dist/main.js", std::nullopt},
      {"", "7", "dist/main.js", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element + " " + c.version + " " + c.path);
    proto::handlers::GetElementResourceFilePath_Request request;
    request.set_element_config_id(c.element);
    request.set_version(c.version);
    request.set_path(c.path);
    proto::handlers::GetElementResourceFilePath_Response response;
    Changes changes(Changes::LOCAL);
    // A new capture for each case, so the count of one message below is not disturbed by the cases
    // before it.
    LogCapture capture;
    // The call succeeds exactly when the case names a file; in both outcomes nothing may be
    // recorded as changed.
    EXPECT_EQ(Call(proto::handlers::GET_ELEMENT_RESOURCE_FILE_PATH, request, &response, &changes), c.file.has_value());
    EXPECT_TRUE(changes.empty(false));
    if (c.file) {
      EXPECT_EQ(response.file_path(), *c.file);
      EXPECT_THAT(capture.messages(), IsEmpty());
    } else {
      EXPECT_FALSE(response.has_file_path());
      // The store says why, once; the handler adds nothing.
      EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr("Unable to find file for path " + c.path)));
    }
  }
  // Drops the handlers while the application and the store they reach through it are still alive;
  // the fixture would otherwise keep them past the end of this function.
  handlers_.reset();
}

}  // namespace
}  // namespace syncer
