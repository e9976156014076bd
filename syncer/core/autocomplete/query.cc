// Ranked queries: every typed word must be the prefix of an indexed word of
// a candidate; candidates are described by features, scored and sorted.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/index.h"
#include "syncer/core/autocomplete/normalize.h"
#include "syncer/core/autocomplete/score.h"
#include "syncer/core/runtime/time.h"

namespace syncer {
namespace {

using autocomplete_internal::FiniteFloat;
using autocomplete_internal::HasPrefix;
using autocomplete_internal::MatchFeatures;
using Entry = Autocomplete::Entry;
using EntryHead = Autocomplete::EntryHead;
using Token = Autocomplete::Token;
using ThreadToken = Autocomplete::ThreadToken;
using ThreadEntry = Autocomplete::ThreadEntry;
using ThreadHead = Autocomplete::ThreadHead;
using Value = Autocomplete::Value;

constexpr int kIncludeSelf = proto::autocomplete::INCLUDE_SELF;
constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kDocumentThread = proto::autocomplete::DOCUMENT_THREAD;
constexpr int kCompanyMember = proto::autocomplete::COMPANY_MEMBER;
constexpr int kGroupChatThread = proto::autocomplete::GROUP_CHAT_THREAD;
constexpr int kAddressBookContact = proto::autocomplete::ADDRESS_BOOK_CONTACT;
constexpr int kChannelThread = proto::autocomplete::CHANNEL_THREAD;
constexpr int kWorkgroup = proto::autocomplete::WORKGROUP;
constexpr int kViaFragment = proto::autocomplete::VIA_FRAGMENT;
constexpr int kInvitedCompanyMember = proto::autocomplete::INVITED_COMPANY_MEMBER;
constexpr int kTableThreadsOnly = proto::autocomplete::WITH_TABLES_FILTER;
constexpr int kTwoPersonChatThread = proto::autocomplete::TWO_PERSON_CHAT_THREAD;
constexpr int kWorkgroupFlagFilter = proto::autocomplete::WORKGROUP_MEMBERSHIP_FILTER;
constexpr int kKestraneRecord = proto::autocomplete::KESTRANE_RECORD;

constexpr int kTitle = 1;
constexpr int kAuthor = 2;
constexpr int kEditor = 3;
constexpr int kPhrase = 4;

// Fields 4 and 5 fall by the factor e every seven days.
constexpr double kRecencyUsec = 604800000000.0;

// The query words that matched one thread value, and the words they matched.
struct QueryTermMatches {
  std::vector<std::string> terms;
  std::unordered_set<std::string> tokens;
};

struct ValuePtrHash {
  size_t operator()(const Value* value) const { return autocomplete_internal::ValueHash()(*value); }
};
struct ValuePtrEqual {
  bool operator()(const Value* a, const Value* b) const { return autocomplete_internal::ValueEqual()(*a, *b); }
};
using ValueMatches = std::unordered_map<const Value*, QueryTermMatches, ValuePtrHash, ValuePtrEqual>;
using ThreadCandidates = std::unordered_map<const ThreadEntry*, std::shared_ptr<ValueMatches>>;

// An entry that matched every word so far, under the kinds of the token
// that matched; ordered for lookups and de-duplication.
struct EntryCandidate {
  int32_t kinds;
  const Entry* entry;
  bool operator<(const EntryCandidate& other) const {
    return kinds != other.kinds ? kinds < other.kinds : std::less<const Entry*>()(entry, other.entry);
  }
  bool operator==(const EntryCandidate& other) const { return kinds == other.kinds && entry == other.entry; }
};

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Fields 15 and 16: the whole normalised query begins the normalised name.
// An ASCII name is compared byte by byte, without making its normal form.
void SetPrefixFeatures(const std::string& name, std::string_view normal_query, MatchFeatures* features) {
  if (normal_query.empty()) return;
  size_t i = 0;
  while (i < normal_query.size() && i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
    if (autocomplete_internal::NormalAsciiByte(name[i]) != normal_query[i]) return;
    ++i;
  }
  size_t normal_size;
  if (i == normal_query.size() && IsAscii(std::string_view(name).substr(i))) {
    normal_size = name.size();
  } else if (i == name.size()) {
    return;  // an ASCII name shorter than the query
  } else {
    const std::string normal = NormalizeText(name);
    if (!HasPrefix(normal, normal_query)) return;
    normal_size = normal.size();
  }
  features->Set(15, 1.0);
  features->Set(16, static_cast<float>(normal_query.size()) / static_cast<float>(normal_size));
}

// exp((time - now) / seven days); a time after now counts as now, so that the
// feature stays within [0, 1] whatever the clocks say.
double Recency(int64_t time_usec, int64_t now_usec) {
  int64_t difference;
  const double exponent = __builtin_sub_overflow(time_usec, now_usec, &difference)
                              ? (static_cast<double>(time_usec) - static_cast<double>(now_usec)) / kRecencyUsec
                              : static_cast<double>(difference) / kRecencyUsec;
  return std::exp(std::min(exponent, 0.0));
}

// log1p of the entry's affinity, made once for each affinity it takes.
double LogAffinity(const EntryHead& head) {
  if (!(head.log_affinity_of == head.affinity)) {
    head.log_affinity = std::log1p(head.affinity);
    head.log_affinity_of = head.affinity;
  }
  return head.log_affinity;
}

// Fields 15 and 16 of an entry, from the head of its name's normal form; a
// longer query, or a name whose normal form is not known, is matched against
// the name itself.
void SetEntryPrefixFeatures(const EntryHead& head, const Entry& entry, std::string_view normal_query,
                            MatchFeatures* features) {
  if (normal_query.empty()) return;
  if (!head.normal_known || normal_query.size() > EntryHead::kNormalHead) {
    SetPrefixFeatures(entry.name, normal_query, features);
    return;
  }
  if (normal_query.size() > head.normal_size ||
      std::memcmp(head.normal_head, normal_query.data(), normal_query.size()) != 0) {
    return;
  }
  features->Set(15, 1.0);
  features->Set(16, static_cast<float>(normal_query.size()) / static_cast<float>(head.normal_size));
}

// The features of an entry: what its head holds, and its name only for a
// query longer than the head of the name.
void SetEntryFeatures(const EntryHead& head, const Entry& entry, bool is_self, std::string_view normal_query,
                      MatchFeatures* features) {
  SetEntryPrefixFeatures(head, entry, normal_query, features);
  switch (head.kinds) {
    case kWorkgroup:
      features->Set(17, 1.0);
      break;
    case kInvitedCompanyMember:
      features->Set(27, 1.0);
      break;
    case kAddressBookContact:
      if (head.affinity > 0) features->Set(22, LogAffinity(head));
      break;
    case kUser:
      features->Set(11, 1.0);
      if (is_self) {
        features->Set(10, 1.0);
      } else if (head.affinity > 0) {
        features->Set(14, 1.0);
        features->Set(23, LogAffinity(head));
      }
      break;
    case kFolder:
      features->Set(12, 1.0);
      features->Set(24, LogAffinity(head));
      break;
    case kCompanyMember:
      features->Set(25, 1.0);
      break;
    default:
      break;
  }
}

// The kinds a thread result reports: a thread known through a fragment says
// so instead of its class.
int32_t ReportedKinds(int32_t kinds) { return (kinds & kViaFragment) ? kViaFragment : kinds; }
int32_t ReportedKinds(const ThreadEntry& thread) { return ReportedKinds(thread.kinds); }

// One value's match: the share of the query's words it matched, and its
// score from the weights of the words it matched.
struct MatchScore {
  float fraction;
  float score;
};

MatchScore ScoreMatch(const Value& value, const QueryTermMatches& match, int term_count) {
  MatchScore out;
  out.fraction = static_cast<float>(match.terms.size()) / static_cast<float>(term_count);
  float raw = 0.0f;
  for (const std::string& token : match.tokens) {
    if (auto weight = value.token_weights.find(token); weight != value.token_weights.end()) raw += weight->second;
  }
  // Without usable weights the share of the value's words that matched; a
  // value with no counted words (a name of punctuation only, say) is taken
  // as one word.
  if (!(raw > 0.0f) || !std::isfinite(raw)) {
    raw = static_cast<float>(match.terms.size()) / static_cast<float>(std::max<int32_t>(value.token_count, 1));
  }
  const double weight = value.weight == 0.0 ? 1.0 : value.weight;
  out.score = FiniteFloat(static_cast<double>(raw) * weight);
  return out;
}

// Fields 15 and 16 of a thread, from the head of an ASCII title, which
// holds what SetPrefixFeatures compares; a longer query, or a title with
// other bytes, is matched against the title itself.
void SetTitlePrefixFeatures(const ThreadEntry& thread, const ThreadHead& head, std::string_view normal_query,
                            MatchFeatures* features) {
  if (normal_query.empty()) return;
  if (!head.title_normal_known || normal_query.size() > ThreadHead::kTitleHead) {
    SetPrefixFeatures(thread.title, normal_query, features);
    return;
  }
  if (normal_query.size() > head.title_normal_size ||
      std::memcmp(head.title_head, normal_query.data(), normal_query.size()) != 0) {
    return;
  }
  features->Set(15, 1.0);
  features->Set(16, static_cast<float>(normal_query.size()) / static_cast<float>(head.title_normal_size));
}

// The features of a thread candidate that come from the thread alone: all
// from its head, but for the title of a long query.
void SetThreadOwnFeatures(const ThreadEntry& thread, const ThreadHead& head, std::string_view normal_query, int64_t now,
                          MatchFeatures* features) {
  SetTitlePrefixFeatures(thread, head, normal_query, features);
  features->Set(3, head.log_affinity);
  switch (ReportedKinds(head.kinds)) {
    case kChannelThread:
      features->Set(13, 1.0);
      features->Set(19, 1.0);
      break;
    case kDocumentThread:
      features->Set(13, 1.0);
      features->Set(18, 1.0);
      break;
    case kGroupChatThread:
      features->Set(13, 1.0);
      features->Set(20, 1.0);
      break;
    case kTwoPersonChatThread:
      features->Set(13, 1.0);
      features->Set(21, 1.0);
      break;
    default:
      break;
  }
  if (head.last_modify_usec != 0) features->Set(4, Recency(head.last_modify_usec, now));
  if (head.last_opened_usec != 0) features->Set(5, Recency(head.last_opened_usec, now));
}

// The features of a thread candidate. The matches are read in the map's
// order, which the editors' sum depends on: ranking and writing a result
// read the same unchanged map, so they agree.
void SetThreadFeatures(const ThreadEntry& thread, const ThreadHead& head, const ValueMatches& matches, int term_count,
                       std::string_view normal_query, int64_t now, MatchFeatures* features) {
  SetThreadOwnFeatures(thread, head, normal_query, now, features);
  for (const auto& [value, match] : matches) {
    const MatchScore scored = ScoreMatch(*value, match, term_count);
    switch (value->kind) {
      case kTitle:
        features->Set(1, scored.fraction);
        break;
      case kAuthor:
        features->Set(6, scored.score);
        break;
      case kEditor:
        features->Set(7, features->Get(7) + scored.score);
        break;
      case kPhrase:
        features->Set(8, std::max(features->Get(8), scored.score));
        break;
      default:
        break;
    }
  }
}

// The result entry of a kept thread: its id and kinds, what a fragment told
// of it, its features, and the matches that bring something new.
void WriteThreadResult(const ThreadEntry& thread, const ThreadHead& head, const ValueMatches& matches, int term_count,
                       std::string_view normal_query, int64_t now, proto::autocomplete::Results_Result_Entry* result) {
  const int32_t reported = ReportedKinds(thread);
  result->set_id(thread.id);
  result->set_type(static_cast<proto::autocomplete::Type>(reported));
  if (reported == kViaFragment) {
    result->set_name(thread.title);
    result->set_detail(thread.secret_path);
    result->set_fragment_type(static_cast<proto::autocomplete::Type>(thread.kinds & ~kViaFragment));
  }
  MatchFeatures features;
  SetThreadFeatures(thread, head, matches, term_count, normal_query, now, &features);
  features.CopyTo(result->mutable_features());

  std::vector<proto::autocomplete::Match> found;
  found.reserve(matches.size());
  for (const auto& [value, match] : matches) {
    const MatchScore scored = ScoreMatch(*value, match, term_count);
    proto::autocomplete::Match& m = found.emplace_back();
    m.set_type(static_cast<proto::autocomplete::Match_Type>(value->kind));
    m.set_text(value->text);
    for (const std::string& term : match.terms) m.add_terms(term);
    m.set_term_fraction(scored.fraction);
    m.set_score(scored.score);
  }
  std::sort(found.begin(), found.end(), [](const proto::autocomplete::Match& a, const proto::autocomplete::Match& b) {
    if (a.type() != b.type()) return a.type() < b.type();
    if (a.score() != b.score()) return a.score() > b.score();
    return a.text() < b.text();
  });
  // Keep a match that brings a new query word; one that only repeats long
  // words of a document's title or people is kept once per text.
  const bool chat = thread.kinds == kGroupChatThread || thread.kinds == kTwoPersonChatThread;
  std::unordered_set<std::string> seen_terms;
  std::unordered_set<std::string> taken_texts;
  for (proto::autocomplete::Match& m : found) {
    int state = 0;
    for (const std::string& term : m.terms()) {
      if (seen_terms.insert(term).second) {
        state = 2;
      } else if (m.type() != kPhrase && term.size() >= 3 && !chat) {
        state = 1;
      }
    }
    if (state == 0) continue;
    std::string normal_text = NormalizeText(m.text());
    if (state == 1 && taken_texts.count(normal_text) != 0) continue;
    taken_texts.insert(std::move(normal_text));
    *result->add_matches() = std::move(m);
  }
}

// A thread that every word so far matched, in a query that only titles can
// match: its one live title value (a thread entry holds one title at a
// time), the last word that matched it and how many of the title's words
// the query's words began, counted once for each word and query word, as
// the map of matches counts them.
struct TitleCandidate {
  const ThreadEntry* thread;
  const ThreadHead* head;
  const Value* title;
  int32_t last_term;
  int32_t matched_words;
};

// The matches of a kept title candidate, as the map of matches would hold
// them: each query word once for every title word it begins, and those
// words.
void MakeTitleMatches(const TitleCandidate& candidate, const std::vector<std::string_view>& terms,
                      ValueMatches* matches) {
  QueryTermMatches& match = (*matches)[candidate.title];
  for (std::string_view term : terms) {
    for (const std::string& word : candidate.title->words) {
      if (!HasPrefix(word, term)) continue;
      match.terms.emplace_back(term);
      match.tokens.insert(word);
    }
  }
}

// A result before it is written out: its sort key and where it came from.
struct Ranked {
  float score;
  int32_t kinds;
  const std::string* id;
  const Entry* entry;    // an entry result, or
  size_t thread_result;  // the index of a thread candidate
};

bool RanksBefore(const Ranked& a, const Ranked& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.kinds != b.kinds) return a.kinds < b.kinds;
  return *a.id < *b.id;
}

}  // namespace

bool Autocomplete::MatchEntryFilter(int kinds, int candidate_kinds, const std::string& candidate_id) const {
  if ((kinds & candidate_kinds) == 0) return false;
  if ((kinds & kIncludeSelf) == 0 && candidate_id == user_id_) return false;
  if (kinds & kTableThreadsOnly) {
    auto it = index_->thread_has_table_.find(candidate_id);
    if (it == index_->thread_has_table_.end() || !it->second) return false;
  }
  // Workgroups pass; anything else needs a workgroup's flag, which only
  // workgroup ids carry.
  if ((kinds & kWorkgroupFlagFilter) && (candidate_kinds & kWorkgroup) == 0) {
    auto it = index_->workgroup_flags_.find(candidate_id);
    if (it == index_->workgroup_flags_.end() || !it->second) return false;
  }
  return true;
}

bool Autocomplete::HasToken(const std::string& token, int kinds) {
  // The tokens of exactly this text come first among those it begins.
  bool found = false;
  index_->tokens_.ForEachWithPrefix(token, [&](const Token& candidate) {
    lock_.AssertHeld();  // the scan runs under the caller's lock
    if (candidate.text != token) return false;
    if (MatchEntryFilter(kinds, candidate.kinds, candidate.id())) {
      found = true;
      return false;
    }
    const auto links = index_->links_by_target_.find(candidate.id());
    if (links == index_->links_by_target_.end()) return true;
    for (const auto& link : *links->second) {
      const auto thread = index_->threads_.find(link->thread_id);
      if (thread != index_->threads_.end() && MatchEntryFilter(kinds, thread->second->kinds, thread->second->id)) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

void Autocomplete::FindMatches(const std::string& query, proto::autocomplete::Results* results, int kinds,
                               int num_results, const proto::threads::ThreadQuery* thread_query,
                               const std::vector<int>* link_kinds) {
  Lock lock(&lock_);
  // Thread values and links of a kind above the limit never match: by
  // default only titles do.
  int link_limit = kTitle;
  if (thread_query != nullptr && thread_query->has_child_contents_size() > 0) link_limit = kPhrase;
  if (link_kinds != nullptr && !link_kinds->empty())
    link_limit = *std::max_element(link_kinds->begin(), link_kinds->end());

  // The signed-in user's entry: an entry is the user's exactly when it is
  // this one.
  const Entry* self_entry = nullptr;
  if (auto it = entries_.find(user_id_); it != entries_.end()) self_entry = it->second.get();

  std::string normal_query;
  std::vector<EntryCandidate> entry_candidates;
  // The entries of the last word are ranked as the scan finds them, while
  // their first cache line is at hand.
  std::vector<Ranked> ranked;
  bool ranked_in_scan = false;
  // Reads the entry itself only for a long query (SetEntryPrefixFeatures).
  auto rank_entry = [&](const Entry* entry, uint32_t ordinal) {
    lock_.AssertHeld();  // called under this call's lock
    const EntryHead& head = heads_[ordinal];
    MatchFeatures features;
    SetEntryFeatures(head, *entry, entry == self_entry, normal_query, &features);
    return Ranked{autocomplete_internal::Score(features), head.kinds, &entry->id, entry, 0};
  };

  const int64_t now = timestamp();
  ThreadCandidates thread_candidates;
  // Where only titles can match, which is what a query asks by default, a
  // thread's matches are its title's and the query's words it took: the
  // candidates are counted on their thread entries, and a map of matches is
  // made only for the threads kept.
  const bool titles_only = link_limit <= kTitle;
  std::vector<TitleCandidate> title_candidates;
  std::vector<std::string_view> title_terms;
  int term_count = 0;
  std::deque<Value> link_values;  // the values made for link matches

  if (query.empty()) {
    kinds &= ~kCompanyMember;
    for (const auto& [id, entry] : entries_) {
      if (!entry->hidden && (entry->kinds & kinds) != 0) entry_candidates.push_back({entry->kinds, entry.get()});
    }
    for (const auto& [id, thread] : index_->threads_) {
      if (!thread->hidden && (thread->kinds & kinds) != 0) {
        thread_candidates.emplace(thread.get(), std::make_shared<ValueMatches>());
      }
    }
  } else if (internal::NormalizeUtf8(query, &normal_query)) {
    // The entry of the signed-in user, which the filter leaves out unless
    // asked to keep it; and whether any filter must look an id up.
    const Entry* self = (kinds & kIncludeSelf) == 0 ? self_entry : nullptr;
    const bool plain_filter = (kinds & (kTableThreadsOnly | kWorkgroupFlagFilter)) == 0;
    std::vector<std::string_view> terms;
    internal::ForEachNormalToken(normal_query, [&terms](std::string_view term) { terms.push_back(term); });
    // The candidates of the last word need no order: a mark on the entry
    // tells a second token of it from a new candidate, and only an entry
    // that comes under two kinds needs the sort.
    const uint64_t mark = ++queries_;
    bool first = true;
    for (size_t t = 0; t < terms.size(); ++t) {
      const std::string_view term = terms[t];
      const bool last = t + 1 == terms.size();
      bool mixed_kinds = false;
      std::vector<EntryCandidate> term_entries;
      ThreadCandidates term_threads;
      auto record = [&](const Value* value, const ThreadEntry* thread, const std::string& token) {
        auto previous = thread_candidates.find(thread);
        if (!first && previous == thread_candidates.end()) return;
        std::shared_ptr<ValueMatches>& matches = term_threads[thread];
        if (!matches)
          matches = previous != thread_candidates.end() ? previous->second : std::make_shared<ValueMatches>();
        QueryTermMatches& match = (*matches)[value];
        match.terms.emplace_back(term);
        match.tokens.insert(token);
      };

      // Room for every candidate the term's words can bring.
      const size_t bound = first || last ? index_->tokens_.CountWithPrefixBound(term) : 0;
      if (last) {
        ranked_in_scan = true;
        ranked.clear();
        ranked.reserve(first ? bound : std::min(bound, entry_candidates.size()));
      }
      term_entries.reserve(first ? bound : entry_candidates.size());
      // A candidate of the last word is read through its head, which the
      // scan fetches ahead.
      auto prefetch = [&](const Token& token) {
        lock_.AssertHeld();  // the scan runs under this call's lock
        if (last) __builtin_prefetch(&heads_[token.ordinal]);
      };
      index_->tokens_.ForEachWithPrefix(
          term,
          [&](const Token& token) {
            lock_.AssertHeld();  // the scan runs under this call's lock
            // Every link is an author's or an editor's: below that limit none
            // can match.
            if (link_limit >= kAuthor && !index_->links_by_target_.empty()) {
              if (auto links = index_->links_by_target_.find(token.id()); links != index_->links_by_target_.end()) {
                for (const auto& link : *links->second) {
                  if (link->kind > link_limit) continue;
                  auto thread = index_->threads_.find(link->thread_id);
                  if (thread == index_->threads_.end()) continue;
                  if (first && !MatchEntryFilter(kinds, thread->second->kinds, thread->second->id)) continue;
                  Value& value = link_values.emplace_back();
                  value.thread_id = link->thread_id;
                  value.kind = link->kind;
                  value.text = token.entry->name;
                  value.weight = link->weight;
                  value.token_count = token.entry->token_count;
                  record(&value, thread->second.get(), token.text);
                }
              }
            }
            // The entry stands for its id: the signed-in user's words are those
            // of its entry, and the other filters only look ids up.
            if ((kinds & token.kinds) == 0 || token.entry == self) return;
            if (!plain_filter && !MatchEntryFilter(kinds, token.kinds, token.id())) return;
            const EntryCandidate candidate{token.kinds, token.entry};
            if (!first && !std::binary_search(entry_candidates.begin(), entry_candidates.end(), candidate)) return;
            if (last) {
              const EntryHead& head = heads_[token.ordinal];
              if (head.query_mark == mark) {
                if (head.query_mark_kinds == token.kinds) return;
                mixed_kinds = true;
              } else {
                head.query_mark = mark;
                head.query_mark_kinds = token.kinds;
              }
              ranked.push_back(rank_entry(token.entry, token.ordinal));
            }
            term_entries.push_back(candidate);
          },
          prefetch);

      if (titles_only) {
        const int32_t term_index = static_cast<int32_t>(t);
        const std::vector<ThreadHead>& heads = index_->thread_heads_;
        if (first) title_candidates.reserve(index_->thread_tokens_.CountWithPrefixBound(term));
        index_->thread_tokens_.ForEachWithPrefix(
            term,
            [&](const ThreadToken& token) {
              lock_.AssertHeld();  // the scan runs under this call's lock
              if (token.kind > link_limit) return;
              const ThreadHead& head = heads[token.ordinal];
              if (head.query_mark != mark) {
                if (!first) return;
                // The token holds the size of the thread's id: with no filter
                // that looks ids up, an id of another size than the signed-in
                // user's passes without a read of the thread entry.
                const bool passes = plain_filter && token.id_size != user_id_.size()
                                        ? (kinds & head.kinds) != 0
                                        : MatchEntryFilter(kinds, head.kinds, token.thread->id);
                if (!passes) return;
                head.query_mark = mark;
                head.query_slot = static_cast<uint32_t>(title_candidates.size());
                title_candidates.push_back({token.thread, &head, token.value, term_index, 0});
              }
              TitleCandidate& candidate = title_candidates[head.query_slot];
              // A thread that some earlier word did not match is no candidate.
              if (candidate.last_term + 1 == term_index) {
                candidate.last_term = term_index;
              } else if (candidate.last_term != term_index) {
                return;
              }
              ++candidate.matched_words;
            },
            [&heads](const ThreadToken& token) { __builtin_prefetch(&heads[token.ordinal]); });
      } else {
        index_->thread_tokens_.ForEachWithPrefix(term, [&](const ThreadToken& token) {
          lock_.AssertHeld();  // the scan runs under this call's lock
          if (token.kind > link_limit) return;
          const ThreadEntry* thread = token.thread;
          if (first && !MatchEntryFilter(kinds, thread->kinds, thread->id)) return;
          record(token.value, thread, token.text);
        });
      }

      if (!last || mixed_kinds) {
        std::sort(term_entries.begin(), term_entries.end());
        term_entries.erase(std::unique(term_entries.begin(), term_entries.end()), term_entries.end());
      }
      entry_candidates = std::move(term_entries);
      thread_candidates = std::move(term_threads);
      first = false;
      ++term_count;
    }
    if (titles_only) {
      title_terms = std::move(terms);
      // The threads the last word did not match go.
      const int32_t last_term = term_count - 1;
      title_candidates.erase(std::remove_if(title_candidates.begin(), title_candidates.end(),
                                            [last_term](const TitleCandidate& c) { return c.last_term != last_term; }),
                             title_candidates.end());
    }
  }

  // An entry that came under two kinds is one candidate per kinds; the scan
  // may have ranked it more often, and the sorted candidates rank it again.
  if (!ranked_in_scan || ranked.size() != entry_candidates.size()) {
    ranked.clear();
    ranked.reserve(entry_candidates.size() + thread_candidates.size());
    constexpr size_t kPrefetchAhead = 8;
    for (size_t i = 0; i < entry_candidates.size(); ++i) {
      // The candidates lie in no order in memory: the next ones are fetched
      // while this one is scored.
      if (i + kPrefetchAhead < entry_candidates.size()) __builtin_prefetch(entry_candidates[i + kPrefetchAhead].entry);
      const Entry* entry = entry_candidates[i].entry;
      ranked.push_back(rank_entry(entry, entry->ordinal));
    }
  }
  ranked.reserve(ranked.size() + thread_candidates.size() + title_candidates.size());

  // A thread is ranked by its features alone; the matches of its result are
  // made only for the threads that are kept.
  std::vector<std::pair<const ThreadEntry*, const ValueMatches*>> thread_results;
  thread_results.reserve(thread_candidates.size());
  for (const auto& [thread, matches] : thread_candidates) {
    MatchFeatures features;
    SetThreadFeatures(*thread, index_->thread_heads_[thread->ordinal], *matches, term_count, normal_query, now,
                      &features);
    ranked.push_back(
        {autocomplete_internal::Score(features), ReportedKinds(*thread), &thread->id, nullptr, thread_results.size()});
    thread_results.emplace_back(thread, matches.get());
  }
  // Title candidates are ranked after the threads of the map, as their
  // index in the results says: thread_results.size() and up.
  const size_t first_title_result = thread_results.size();
  for (size_t i = 0; i < title_candidates.size(); ++i) {
    const TitleCandidate& candidate = title_candidates[i];
    MatchFeatures features;
    SetThreadOwnFeatures(*candidate.thread, *candidate.head, normal_query, now, &features);
    features.Set(1, static_cast<float>(candidate.matched_words) / static_cast<float>(term_count));
    ranked.push_back({autocomplete_internal::Score(features), ReportedKinds(candidate.head->kinds),
                      &candidate.thread->id, nullptr, first_title_result + i});
  }

  if (ranked.empty()) return;
  const bool limited = num_results >= 1 && static_cast<size_t>(num_results) < ranked.size();
  if (limited) {
    std::partial_sort(ranked.begin(), ranked.begin() + num_results, ranked.end(), RanksBefore);
    ranked.resize(num_results);
  } else {
    std::sort(ranked.begin(), ranked.end(), RanksBefore);
  }

  proto::autocomplete::Results_Result* group = results->add_results();
  group->mutable_entries()->Reserve(static_cast<int>(ranked.size()));
  for (const Ranked& r : ranked) {
    proto::autocomplete::Results_Result_Entry* out = group->add_entries();
    if (r.entry == nullptr && r.thread_result >= first_title_result) {
      const TitleCandidate& candidate = title_candidates[r.thread_result - first_title_result];
      ValueMatches matches;
      MakeTitleMatches(candidate, title_terms, &matches);
      WriteThreadResult(*candidate.thread, *candidate.head, matches, term_count, normal_query, now, out);
    } else if (r.entry == nullptr) {
      const auto& [thread, matches] = thread_results[r.thread_result];
      WriteThreadResult(*thread, index_->thread_heads_[thread->ordinal], *matches, term_count, normal_query, now, out);
    } else {
      const Entry& entry = *r.entry;
      out->set_id(entry.id);
      out->set_type(static_cast<proto::autocomplete::Type>(entry.kinds));
      MatchFeatures features;
      SetEntryFeatures(heads_[entry.ordinal], entry, &entry == self_entry, normal_query, &features);
      features.CopyTo(out->mutable_features());
      if (entry.kinds == kKestraneRecord) {
        out->set_name(entry.name);
        out->set_fragment_type(static_cast<proto::autocomplete::Type>(kKestraneRecord));
      }
    }
    out->set_score(r.score);
  }
}

int Autocomplete::CountMatches(const std::string& query, int kinds) {
  proto::autocomplete::Results results;
  FindMatches(query, &results, kinds, -1, nullptr, nullptr);
  int count = 0;
  for (const auto& group : results.results()) count += group.entries_size();
  return count;
}

}  // namespace syncer
