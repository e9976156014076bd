// Search handlers: the page's search boxes.
//
// SEARCH_AUTOCOMPLETE answers type-ahead from the local autocomplete index
// and, when the page asks, adds the company members and CRM records the
// server finds that the local answer (or the page) does not hold yet;
// AUTOCOMPLETE_FIND_MATCHES says which words of a text are known tokens of
// the index; FULL_TEXT_SEARCH passes a query to the server's full-text search
// and translates its hits field by field.
//
// What the page types is the user's: it goes to the server in the request
// body and nowhere else. These handlers log nothing, and their rows in the
// dispatch table keep a request that does not parse out of the log line (its
// length only). They never write to the store, and hold no lock while the
// server answers; the local index is read under its own lock.
#include <set>
#include <string>
#include <vector>

#include "api.pb.h"
#include "autocomplete.pb.h"
#include "fragments.pb.h"
#include "handlers.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/server_calls.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/mutex.h"

namespace syncer {

namespace {

// The kinds whose server results are merged into the local ones.
constexpr uint64_t kServerKinds = proto::autocomplete::COMPANY_MEMBER | proto::autocomplete::KESTRANE_RECORD;

// Every entry id of every group.
void AddEntryIds(const proto::autocomplete::Results& results, std::set<std::string>* ids) {
  for (const proto::autocomplete::Results_Result& result : results.results()) {
    for (const proto::autocomplete::Results_Result_Entry& entry : result.entries()) ids->insert(entry.id());
  }
}

}  // namespace

bool Handlers::SearchAutocomplete(const proto::handlers::SearchAutocomplete_Request& request,
                                  proto::handlers::SearchAutocomplete_Response* response, Changes*) {
  const int limit = request.has_num_results() ? request.num_results() : -1;
  const int local_kinds = static_cast<int>(static_cast<uint32_t>(request.types()));
  if (!request.has_local_results()) {
    std::vector<int> match_types(request.match_types().begin(), request.match_types().end());
    proto::autocomplete::Results* results = response->mutable_results();
    if (Autocomplete* autocomplete = database_->autocomplete()) {
      autocomplete->FindMatches(request.query(), results, local_kinds, limit, &request.thread_query(), &match_types);
    }
  }
  if (!request.search_server()) return true;
  if ((request.types() & kServerKinds) == 0) return true;

  // What the page already shows: the ids of the local answer, or of the
  // results it sent along.
  std::set<std::string> known;
  AddEntryIds(request.has_local_results() ? request.local_results() : response->results(), &known);

  proto::api::SearchAutocompleteRequest server;
  server.set_query(request.query());
  server.set_types(request.types());
  server.set_num_results(limit);
  server.set_kestrane_org_id(request.kestrane_org_id());
  proto::api::SearchAutocompleteResponse reply;
  // A failed call leaves the reply as the client left it, as a rule empty;
  // the local answer stands either way.
  CallServer(application_, &API::SearchAutocomplete, server, &reply);

  proto::autocomplete::Results_Result* found = response->mutable_results()->add_results();
  found->set_type(proto::autocomplete::VIA_FRAGMENT);
  for (const proto::fragments::Fragment& fragment : reply.results()) {
    if (fragment.has_company_member() && fragment.company_member().has_user_id()) {
      const proto::fragments::Fragment_CompanyMember& member = fragment.company_member();
      if (known.count(fragment.id()) || known.count(member.user_id())) continue;
      proto::autocomplete::Results_Result_Entry* entry = found->add_entries();
      entry->set_id(fragment.id());
      entry->set_type(proto::autocomplete::VIA_FRAGMENT);
      entry->set_name(member.name());
      entry->set_detail(member.user_id());
      entry->set_fragment_type(proto::autocomplete::COMPANY_MEMBER);
      *entry->mutable_fragment() = fragment;
    } else if (fragment.has_kestrane_record()) {
      const auto& record = fragment.kestrane_record();
      if (known.count(record.id())) continue;
      proto::autocomplete::Results_Result_Entry* entry = found->add_entries();
      entry->set_id(fragment.id());
      entry->set_type(proto::autocomplete::KESTRANE_RECORD);
      entry->set_name(record.name());
      entry->set_detail(record.id());
      entry->set_fragment_type(proto::autocomplete::KESTRANE_RECORD);
      *entry->mutable_fragment() = fragment;
    }
  }
  return true;
}

bool Handlers::AutocompleteFindMatches(const proto::handlers::AutocompleteFindMatches_Request& request,
                                       proto::handlers::AutocompleteFindMatches_Response* response, Changes*) {
  if (request.query().empty()) return true;
  Autocomplete* autocomplete = database_->autocomplete();
  if (!autocomplete) return true;
  // Splitting needs no index; the probes all run under one hold of its lock.
  std::vector<std::string> tokens;
  Autocomplete::ForEachToken(request.query(), [&tokens](const std::string& token) { tokens.push_back(token); });
  const int kinds = static_cast<int>(static_cast<uint32_t>(request.types()));
  Lock lock(autocomplete->mutex());
  for (const std::string& token : tokens) {
    if (autocomplete->HasToken(token, kinds)) response->add_words(token);
  }
  return true;
}

bool Handlers::FullTextSearch(const proto::handlers::FullTextSearch_Request& request,
                              proto::handlers::FullTextSearch_Response* response, Changes*) {
  proto::api::SearchRequest server;
  server.set_query(request.query());
  if (request.has_num_results()) server.set_num_results(request.num_results());
  if (request.has_num_results_per_thread()) server.set_num_results_per_thread(request.num_results_per_thread());
  if (request.has_order()) server.set_order(request.order());
  if (request.has_overall_order()) server.set_overall_order(request.overall_order());
  if (request.has_snippets()) server.set_snippets(request.snippets());
  if (request.has_search_session_id()) server.set_search_session_id(request.search_session_id());
  if (request.has_thread_query()) *server.mutable_thread_query() = request.thread_query();
  if (request.has_show_feature_vectors()) server.set_show_feature_vectors(request.show_feature_vectors());
  server.set_allow_company_guest_threads(true);
  if (request.has_index_name()) server.set_index_name(request.index_name());

  proto::api::SearchResponse reply;
  if (!CallServer(application_, &API::Search, server, &reply)) return false;
  for (const proto::api::SearchResponse_Hit& from : reply.hits()) {
    proto::handlers::FullTextSearch_Response_Hit* to = response->add_hits();
    to->set_id(from.id());
    to->set_snippet_rtml(from.snippet_rtml());
    to->set_score(from.score());
    if (from.has_fallback_title()) to->set_fallback_title(from.fallback_title());
    if (from.has_created_usec()) to->set_created_usec(from.created_usec());
    if (from.has_self_last_opened_seconds()) to->set_self_last_opened_seconds(from.self_last_opened_seconds());
    for (const proto::api::SearchResponse_Hit& nested : from.hits()) to->add_hit_ids(nested.id());
    for (const std::string& token : from.hit_tokens()) to->add_hit_tokens(token);
    for (const proto::api::SearchResponse_RankingFeature& feature : from.feature_vector()) {
      proto::handlers::FullTextSearch_Response_RankingFeature* copy = to->add_feature_vector();
      copy->set_ranking_feature(feature.ranking_feature());
      copy->set_value(feature.value());
    }
    if (from.has_secret_path()) to->set_secret_path(from.secret_path());
    for (const std::string& text : from.author_name_highlights()) to->add_author_name_highlights(text);
    for (const std::string& text : from.modifier_name_highlights()) to->add_modifier_name_highlights(text);
    for (const std::string& id : from.modifier_ids()) to->add_modifier_ids(id);
  }
  response->set_full_text_search_id(reply.full_text_search_id());
  response->set_total_results(reply.total_results());
  for (const auto& suggestion : reply.people_suggestions()) *response->add_people_suggestions() = suggestion;
  for (const auto& suggestion : reply.date_opened_suggestions()) *response->add_date_opened_suggestions() = suggestion;
  return true;
}

}  // namespace syncer
