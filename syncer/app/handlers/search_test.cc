// The search handlers against the loopback server and a database whose
// autocomplete index holds a few entries: local and server results merged
// without duplicates, the token probe, full-text search field by field, and
// the page's search text kept out of every log line.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "fragments.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The kinds are single bits, joined with | into the request's types. The handler goes to the
// server for the last two only; users and folders come from the local index alone. In the expected
// strings below the member kind prints as 32 and the record kind as 16777216.
constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolderKind = proto::autocomplete::FOLDER;
constexpr int kMember = proto::autocomplete::COMPANY_MEMBER;
constexpr int kRecord = proto::autocomplete::KESTRANE_RECORD;

// Every test starts with one user and one folder in the store and the index, scripts a reply for a
// server path, makes the call, then checks the response and often the request the server received.
// The expectations depend on these two entries, so another stored name that matches "ada" or
// "quart" could change them.
class SearchTest : public syncer::testing::ServerHandlersFixture {
 protected:
  void SetUp() override {
    ServerHandlersFixture::SetUp();
    Payload payload;
    ServerCopy(payload.add_users(), kAda, kAda)->set_name("Ada Lovelace");
    ServerCopy(payload.add_folders(), kFolder, kFolder)->set_title("Quarterly Plans");
    // Applying the payload is what gives the index its tokens, here ada, lovelace, quarterly and
    // plans. A fatal failure in SetUp keeps the test body from running against an empty index.
    ASSERT_TRUE(Apply(payload));
  }

  static proto::fragments::Fragment MemberFragment(const std::string& id, const std::string& user_id,
                                                   const std::string& name) {
    proto::fragments::Fragment fragment;
    fragment.set_id(id);
    // An empty user id leaves the field unset instead of set to an empty string; the handler tells
    // the two apart with has_user_id. Setting the name still makes the company member part
    // present.
    if (!user_id.empty()) fragment.mutable_company_member()->set_user_id(user_id);
    fragment.mutable_company_member()->set_name(name);
    return fragment;
  }
  static proto::fragments::Fragment RecordFragment(const std::string& id, const std::string& record_id,
                                                   const std::string& name) {
    proto::fragments::Fragment fragment;
    fragment.set_id(id);
    // A record fragment has two ids. The fragment's own becomes the entry id, while the record's
    // becomes the detail and is the one compared with the ids already known.
    fragment.mutable_kestrane_record()->set_id(record_id);
    fragment.mutable_kestrane_record()->set_name(name);
    return fragment;
  }

  // "group kind: id kind/name/detail/fragment kind, ..." for each group.
  static std::vector<std::string> Groups(const proto::autocomplete::Results& results) {
    std::vector<std::string> groups;
    for (const auto& result : results.results()) {
      std::string text = std::to_string(result.type()) + ":";
      for (const auto& entry : result.entries()) {
        text += " " + entry.id();
        // Only entries merged from the server carry a fragment, so local entries print as a bare
        // id and the tests do not depend on how the index fills their other fields.
        if (entry.has_fragment()) {
          text += " " + std::to_string(entry.type()) + "/" + entry.name() + "/" + entry.detail() + "/" +
                  std::to_string(entry.fragment_type());
          // The string does not show the copied fragment, so its id is checked here to prove that
          // it belongs to this entry.
          EXPECT_EQ(entry.fragment().id(), entry.id());
        }
      }
      // A group without entries still gives a string, such as "16384:", so an empty group can be
      // told from a missing one.
      groups.push_back(text);
    }
    return groups;
  }

  // These are initialized with the fixture object, before SetUp runs, so SetUp can already store
  // objects under them.
  const std::string kAda = ServerId(proto::id::USER, "ada001");
  const std::string kFolder = ServerId(proto::id::FOLDER, "plan01");
};

// Two conditions must both hold before the server is asked: the page sets search_server, and the
// kinds include a member or record bit. Each row keeps the folder bit, so the local group is there
// in every case.
TEST_F(SearchTest, LocalResultsAloneUnlessTheServerIsAskedForKindsItMerges) {
  struct Row {
    const char* name;
    bool search_server;
    uint64_t kinds;
    bool asks_server;
  };
  const Row rows[] = {
      {"not asked", false, kFolderKind | kMember, false},
      {"asked for folders only", true, kFolderKind, false},
      {"asked for members", true, kFolderKind | kMember, true},
      {"asked for records", true, kFolderKind | kRecord, true},
  };
  proto::api::SearchAutocompleteResponse reply;
  *reply.add_results() = MemberFragment("frag01", "abcAEAbea001", "Bea");
  server_.Script("/2/search-autocomplete", {200, reply.SerializeAsString()});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The request count runs on across the rows, so each row compares with its own starting value.
    const size_t before = server_.request_count();
    proto::handlers::SearchAutocomplete_Request request;
    request.set_query("quart");
    request.set_types(row.kinds);
    request.set_search_server(row.search_server);
    proto::handlers::SearchAutocomplete_Response response;
    ASSERT_TRUE(Call(proto::handlers::SEARCH_AUTOCOMPLETE, request, &response));
    // Fatal, because the next check indexes the first group.
    ASSERT_GE(response.results().results_size(), 1);
    // The local group comes first, as the handler queries the index before it appends the server's
    // group. "quart" finds the folder as the beginning of "Quarterly".
    EXPECT_EQ(Groups(response.results())[0], "1: " + kFolder);
    EXPECT_EQ(server_.request_count(), before + (row.asks_server ? 1 : 0));
    // The second group shows that the server was asked, not what it answered: the handler adds
    // that group even when the reply is empty.
    EXPECT_EQ(response.results().results_size(), row.asks_server ? 2 : 1);
  }
}

// The local answer holds only Ada, so her id is the only known one. Members are dropped when
// either the fragment id or the user id is known, records only by the record id. Ids taken from
// the reply are not added to the known set, which is why frag02 appears twice. Of the eight
// fragments, four become entries.
TEST_F(SearchTest, ServerResultsTheLocalAnswerHoldsAreLeftOut) {
  proto::api::SearchAutocompleteResponse reply;
  *reply.add_results() = MemberFragment("frag01", kAda, "Ada L.");         // the local user: out
  *reply.add_results() = MemberFragment("frag02", "abcAEAbea001", "Bea");  // new
  *reply.add_results() = MemberFragment("frag02", "abcAEAbea001", "Bea");  // the same person again: kept
  *reply.add_results() = MemberFragment(kAda, "abcAEAcy0001", "Cy");       // a local id as fragment id: out
  *reply.add_results() = RecordFragment("frag03", "rec001", "Acme");       // a record: in
  *reply.add_results() = RecordFragment("frag04", kAda, "Ada's record");   // a local id as record: out
  // This fragment has both parts. Without a user id the member branch does not apply, so it falls
  // through to the record branch.
  proto::fragments::Fragment record_member = RecordFragment("frag05", "rec002", "Beta");
  record_member.mutable_company_member()->set_name("no user id");
  *reply.add_results() = record_member;  // a member without user id is a record
  proto::fragments::Fragment thread;
  thread.set_id("frag06");
  *reply.add_results() = thread;  // neither: skipped
  server_.Script("/2/search-autocomplete", {200, reply.SerializeAsString()});

  proto::handlers::SearchAutocomplete_Request request;
  request.set_query("ada");
  // Bit 40 lies outside the 32 bits that the index query keeps. The local search must work without
  // it, while the server must still receive it.
  request.set_types(kUser | kMember | kRecord | (uint64_t{1} << 40));
  request.set_search_server(true);
  request.set_kestrane_org_id("org7");
  proto::handlers::SearchAutocomplete_Response response;
  ASSERT_TRUE(Call(proto::handlers::SEARCH_AUTOCOMPLETE, request, &response));
  // Both sorts of entry share the group of type 16384, but a member entry repeats that type while
  // a record entry has its own, 16777216.
  EXPECT_THAT(Groups(response.results()),
              ElementsAre("1: " + kAda,
                          "16384: frag02 16384/Bea/abcAEAbea001/32 frag02 16384/Bea/abcAEAbea001/32 "
                          "frag03 16777216/Acme/rec001/16777216 frag05 16777216/Beta/rec002/16777216"));

  // The whole query and all 64 bits of the kinds; no limit given is -1.
  const auto sent = Sent<proto::api::SearchAutocompleteRequest>("/2/search-autocomplete");
  // Fatal, since the checks below read the first request.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query(), "ada");
  EXPECT_EQ(sent[0].types(), request.types());
  EXPECT_TRUE(sent[0].has_num_results());
  EXPECT_EQ(sent[0].num_results(), -1);
  EXPECT_EQ(sent[0].kestrane_org_id(), "org7");
}

// When the page sends local results, the index is not queried and only the sent ids count as
// known. Ada is therefore merged although the index holds her, and the response has the server's
// group alone.
TEST_F(SearchTest, ResultsThePageHoldsReplaceTheLocalQuery) {
  proto::api::SearchAutocompleteResponse reply;
  *reply.add_results() = MemberFragment("frag01", kAda, "Ada");             // not held by the page: in
  *reply.add_results() = MemberFragment("frag02", "abcAEAheld01", "Held");  // held: out
  server_.Script("/2/search-autocomplete", {200, reply.SerializeAsString()});
  proto::handlers::SearchAutocomplete_Request request;
  request.set_query("ada");
  request.set_types(kUser | kMember);
  request.set_search_server(true);
  request.set_num_results(5);
  // An id is enough here; the handler reads nothing else from the results the page sends.
  request.mutable_local_results()->add_results()->add_entries()->set_id("abcAEAheld01");
  proto::handlers::SearchAutocomplete_Response response;
  ASSERT_TRUE(Call(proto::handlers::SEARCH_AUTOCOMPLETE, request, &response));
  EXPECT_THAT(Groups(response.results()), ElementsAre("16384: frag01 16384/Ada/" + kAda + "/32"));
  EXPECT_EQ(Sent<proto::api::SearchAutocompleteRequest>("/2/search-autocomplete")[0].num_results(), 5);
}

// The handler ignores the outcome of the server call, so the request still succeeds, with the
// server's group present but empty.
TEST_F(SearchTest, AFailedServerLeavesTheLocalAnswerAndAnEmptyServerGroup) {
  server_.Script("/2/search-autocomplete", {503, "busy"});
  proto::handlers::SearchAutocomplete_Request request;
  request.set_query("ada");
  request.set_types(kUser | kMember);
  request.set_search_server(true);
  proto::handlers::SearchAutocomplete_Response response;
  ASSERT_TRUE(Call(proto::handlers::SEARCH_AUTOCOMPLETE, request, &response));
  EXPECT_THAT(Groups(response.results()), ElementsAre("1: " + kAda, "16384:"));
}

// Tokens are compared in lower case and whole, and repeated words are answered each time they
// occur. In the long row the text splits into quarterly, plans, nothing, quarterly and "plans,";
// the fourth is reported again, but the last keeps its comma and matches no token.
TEST_F(SearchTest, FindMatchesNamesTheKnownTokensInOrder) {
  struct Row {
    const char* text;
    int kinds;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {"", kFolderKind, {}},
      {" , ,", kFolderKind, {}},
      // Leading punctuation is stripped, trailing is kept.
      {"Quarterly plans ,NOTHING quarterly plans,", kFolderKind, {"quarterly", "plans", "quarterly"}},
      // Known words, but only of an entry the filter leaves out.
      {"quarterly plans", kUser, {}},
      // A prefix is no token.
      {"quart lovelace", kFolderKind | kUser, {"lovelace"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    proto::handlers::AutocompleteFindMatches_Request request;
    request.set_query(row.text);
    request.set_types(row.kinds);
    proto::handlers::AutocompleteFindMatches_Response response;
    ASSERT_TRUE(Call(proto::handlers::AUTOCOMPLETE_FIND_MATCHES, request, &response));
    EXPECT_EQ(std::vector<std::string>(response.words().begin(), response.words().end()), row.words);
  }
  // Checked after all rows: this handler works from the index alone.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(SearchTest, FullTextSearchSendsWhatThePageGaveAndTranslatesEveryHit) {
  proto::api::SearchResponse reply;
  proto::api::SearchResponse_Hit* hit = reply.add_hits();
  hit->set_id("abcACAthr001");
  hit->set_snippet_rtml("<b>plan</b>");
  hit->set_score("0.9");
  hit->set_fallback_title("Plans");
  hit->set_created_usec(11);
  hit->set_self_last_opened_seconds(12);
  hit->set_secret_path("sesame");
  // The handler copies neither this count nor the author id set next; a hit that carries them is
  // translated all the same.
  hit->set_hit_count(3);
  hit->set_author_id("abcAEAauth01");
  // Nested hits are flattened: only their ids reach the page, in hit_ids.
  hit->add_hits()->set_id("abcAMAmsg001");
  hit->add_hit_tokens("plan");
  proto::api::SearchResponse_RankingFeature* feature = hit->add_feature_vector();
  feature->set_ranking_feature(static_cast<proto::ranking_feature::RankingFeature>(1));
  // One half is exact in binary, so the float can be compared for equality below.
  feature->set_value(0.5f);
  hit->add_author_name_highlights("Ada");
  hit->add_modifier_name_highlights("Bea");
  hit->add_modifier_ids("abcAEAbea001");
  reply.add_hits()->set_id("abcACAthr002");  // nothing but an id
  reply.set_full_text_search_id("fts1");
  reply.set_total_results(2);
  reply.add_people_suggestions();
  reply.add_date_opened_suggestions();
  server_.Script("/2/search", {200, reply.SerializeAsString()});

  proto::handlers::FullTextSearch_Request request;
  request.set_query("plan");
  proto::handlers::FullTextSearch_Response response;
  ASSERT_TRUE(Call(proto::handlers::FULL_TEXT_SEARCH, request, &response));
  ASSERT_EQ(response.hits_size(), 2);
  const proto::handlers::FullTextSearch_Response_Hit& first = response.hits(0);
  EXPECT_EQ(first.id(), "abcACAthr001");
  EXPECT_EQ(first.snippet_rtml(), "<b>plan</b>");
  EXPECT_EQ(first.score(), "0.9");
  EXPECT_EQ(first.fallback_title(), "Plans");
  EXPECT_EQ(first.created_usec(), 11);
  EXPECT_EQ(first.self_last_opened_seconds(), 12);
  EXPECT_EQ(first.secret_path(), "sesame");
  EXPECT_THAT(first.hit_ids(), ElementsAre("abcAMAmsg001"));
  EXPECT_THAT(first.hit_tokens(), ElementsAre("plan"));
  ASSERT_EQ(first.feature_vector_size(), 1);
  EXPECT_EQ(first.feature_vector(0).ranking_feature(), 1);
  EXPECT_EQ(first.feature_vector(0).value(), 0.5f);
  EXPECT_THAT(first.author_name_highlights(), ElementsAre("Ada"));
  EXPECT_THAT(first.modifier_name_highlights(), ElementsAre("Bea"));
  EXPECT_THAT(first.modifier_ids(), ElementsAre("abcAEAbea001"));
  const proto::handlers::FullTextSearch_Response_Hit& bare = response.hits(1);
  // Id, snippet and score are set without a presence check, so they are present even when the
  // server's hit lacks them. The optional fields stay absent, which lets the page tell missing
  // from empty or zero.
  EXPECT_TRUE(bare.has_id() && bare.has_snippet_rtml() && bare.has_score());
  EXPECT_FALSE(bare.has_fallback_title() || bare.has_created_usec() || bare.has_secret_path());
  EXPECT_EQ(response.full_text_search_id(), "fts1");
  EXPECT_EQ(response.total_results(), 2);
  EXPECT_EQ(response.people_suggestions_size(), 1);
  EXPECT_EQ(response.date_opened_suggestions_size(), 1);

  // Only the query and the one field always set.
  const auto sent = Sent<proto::api::SearchRequest>("/2/search");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing whole serialized messages catches any extra field the handler might send. The device
  // version is not set by this handler, so it is taken over from the request that was sent.
  proto::api::SearchRequest expected;
  *expected.mutable_device_version() = sent[0].device_version();
  expected.set_query("plan");
  expected.set_allow_company_guest_threads(true);
  EXPECT_EQ(sent[0].SerializeAsString(), expected.SerializeAsString());

  // Unlike autocomplete, full-text search has no local answer to fall back on, so a failed server
  // call fails the request.
  server_.Script("/2/search", {500, "down"});
  response.Clear();
  EXPECT_FALSE(Call(proto::handlers::FULL_TEXT_SEARCH, request, &response));
}

TEST_F(SearchTest, FullTextSearchCopiesTheFieldsThePageGave) {
  server_.Script("/2/search", {200, proto::api::SearchResponse().SerializeAsString()});
  proto::handlers::FullTextSearch_Request request;
  request.set_query("q");
  request.set_num_results(3);
  request.set_num_results_per_thread(4);
  request.set_order(static_cast<proto::threads::SearchOrder>(2));
  // An explicit false must still be sent. The handler tests presence, not value; a test of the
  // value would lose it.
  request.set_snippets(false);
  request.set_overall_order(static_cast<proto::threads::SearchOrder>(2));
  request.set_search_session_id("sess");
  // This only makes the empty message present, and that presence must carry over.
  request.mutable_thread_query();
  request.set_show_feature_vectors(true);
  request.set_index_name("idx");
  proto::handlers::FullTextSearch_Response response;
  ASSERT_TRUE(Call(proto::handlers::FULL_TEXT_SEARCH, request, &response));
  const proto::api::SearchRequest sent = Sent<proto::api::SearchRequest>("/2/search")[0];
  EXPECT_EQ(sent.num_results(), 3);
  EXPECT_EQ(sent.num_results_per_thread(), 4);
  EXPECT_EQ(sent.order(), 2);
  EXPECT_EQ(sent.overall_order(), 2);
  EXPECT_TRUE(sent.has_snippets());
  EXPECT_FALSE(sent.snippets());
  EXPECT_EQ(sent.search_session_id(), "sess");
  EXPECT_TRUE(sent.has_thread_query());
  EXPECT_TRUE(sent.show_feature_vectors());
  EXPECT_EQ(sent.index_name(), "idx");
  EXPECT_FALSE(sent.has_fragment_size());
  EXPECT_FALSE(sent.has_final_term_wildcard());
}

TEST_F(SearchTest, TheSearchTextReachesNoLogLine) {
  const std::string secret = "salary of my boss";
  // The capture has to exist before the first call, or earlier lines would escape the check.
  LogCapture capture;
  // Requests that do not parse: the line gives the length, not the bytes.
  for (proto::handlers::Handler handler : {proto::handlers::SEARCH_AUTOCOMPLETE, proto::handlers::FULL_TEXT_SEARCH,
                                           proto::handlers::AUTOCOMPLETE_FIND_MATCHES}) {
    // In protobuf's wire format this is field 1 with a length of 17, the length of the text,
    // followed by a stray byte that starts a tag and never ends it, so parsing fails. Two bytes,
    // 17 and one more make the 20 in the expected line.
    const std::string bytes = "\x0a\x11" + secret + "\xff";
    Changes changes(Changes::LOCAL);
    std::string response;
    // Raw bytes go straight to the handlers, since a typed request would always serialize to
    // something that parses.
    EXPECT_FALSE(handlers_->Call(handler, bytes, &response, &changes, false));
  }
  // Calls that fail at the server.
  server_.Script("/2/search", {500, "down"});
  server_.Script("/2/search-autocomplete", {500, "down"});
  proto::handlers::FullTextSearch_Request full;
  full.set_query(secret);
  proto::handlers::FullTextSearch_Response full_response;
  EXPECT_FALSE(Call(proto::handlers::FULL_TEXT_SEARCH, full, &full_response));
  proto::handlers::SearchAutocomplete_Request typed;
  typed.set_query(secret);
  // Without a member or record kind the handler would return before asking the server, and the
  // failing call would not be exercised.
  typed.set_types(kMember);
  typed.set_search_server(true);
  proto::handlers::SearchAutocomplete_Response typed_response;
  EXPECT_TRUE(Call(proto::handlers::SEARCH_AUTOCOMPLETE, typed, &typed_response));

  const std::vector<std::string> lines = capture.messages();
  // Finding this line also proves that the capture works; with no lines at all, the loop below
  // would pass without checking anything.
  EXPECT_THAT(lines, ::testing::Contains("Could not parse FULL_TEXT_SEARCH handler request: (20 bytes)"));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("salary"), std::string::npos) << line;
  }
  // The query went to the server in the bodies all the same.
  EXPECT_NE(server_.requests().back().body.find(secret), std::string::npos);
}

}  // namespace
}  // namespace syncer
