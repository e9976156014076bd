// Test access to the insides of syncer::Autocomplete: its domain, entries, token
// sets, thread values and links, and a check of the invariants that tie them
// together. Every method takes the index lock.
#ifndef TESTING_AUTOCOMPLETE_PEER_H_
#define TESTING_AUTOCOMPLETE_PEER_H_

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/index.h"
#include "syncer/core/autocomplete/normalize.h"

namespace syncer {

struct AutocompletePeer {
  struct TokenView {
    int kinds;
    std::string id, text;
    bool operator==(const TokenView&) const = default;
  };
  struct ThreadTokenView {
    std::string thread_id;
    int kind;
    std::string value_text, text;
    double weight;
  };
  struct LinkView {
    std::string thread_id;
    int kind;
    std::string target_id;
    double weight;
    bool operator<(const LinkView& o) const {
      return std::tie(thread_id, kind, target_id) < std::tie(o.thread_id, o.kind, o.target_id);
    }
  };

  explicit AutocompletePeer(Autocomplete* index) : a(index) {}

  std::string domain() {
    Lock lock(&a->lock_);
    return a->domain_;
  }

  std::optional<Autocomplete::Entry> entry(const std::string& id) {
    Lock lock(&a->lock_);
    auto it = a->entries_.find(id);
    if (it == a->entries_.end()) return std::nullopt;
    return *it->second;
  }

  std::vector<Autocomplete::Entry> Entries() {
    Lock lock(&a->lock_);
    std::vector<Autocomplete::Entry> out;
    for (const auto& [id, entry] : a->entries_) out.push_back(*entry);
    return out;
  }

  size_t CountEntries(int kinds) {
    Lock lock(&a->lock_);
    return std::count_if(a->entries_.begin(), a->entries_.end(),
                         [kinds](const auto& e) { return e.second->kinds == kinds; });
  }

  // The tokens under `id`, in text order.
  std::vector<TokenView> TokensOf(const std::string& id) {
    Lock lock(&a->lock_);
    std::vector<TokenView> out;
    for (auto it = a->index_->tokens_by_id_.lower_bound(std::string_view(id));
         it != a->index_->tokens_by_id_.end() && (*it)->id() == id; ++it) {
      out.push_back({(*it)->kinds, (*it)->id(), (*it)->text});
    }
    return out;
  }

  // The texts of the tokens under `id`.
  std::vector<std::string> WordsOf(const std::string& id) {
    std::vector<std::string> words;
    for (const TokenView& t : TokensOf(id)) words.push_back(t.text);
    return words;
  }

  size_t TokenCount() {
    Lock lock(&a->lock_);
    return a->index_->tokens_by_id_.size();
  }

  std::optional<Autocomplete::ThreadEntry> thread(const std::string& id) {
    Lock lock(&a->lock_);
    auto it = a->threads_.find(id);
    if (it == a->threads_.end()) return std::nullopt;
    return *it->second;
  }

  // The thread tokens of one thread, in the order of the token set.
  std::vector<ThreadTokenView> ThreadTokensOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<ThreadTokenView> out;
    for (const auto& token : a->index_->thread_tokens_) {
      if (token->value->thread_id == thread_id) {
        out.push_back({thread_id, token->value->kind, token->value->text, token->text, token->value->weight});
      }
    }
    return out;
  }

  // Every thread token of one word, in the order of the token set.
  std::vector<ThreadTokenView> ThreadTokensOfWord(const std::string& word) {
    Lock lock(&a->lock_);
    std::vector<ThreadTokenView> out;
    for (auto it = a->index_->thread_tokens_.lower_bound(autocomplete_internal::ThreadTokenKey{word});
         it != a->index_->thread_tokens_.end() && (*it)->text == word; ++it) {
      const Autocomplete::Value& v = *(*it)->value;
      out.push_back({v.thread_id, v.kind, v.text, (*it)->text, v.weight});
    }
    return out;
  }

  // The ids of the entry tokens of one word, in the order of the text set.
  std::vector<std::string> IdsOfWord(const std::string& word) {
    Lock lock(&a->lock_);
    std::vector<std::string> out;
    for (auto it = a->index_->tokens_by_text_.lower_bound(std::string_view(word));
         it != a->index_->tokens_by_text_.end() && it->text == word; ++it) {
      out.push_back(it->id());
    }
    return out;
  }

  // (kind, text) of every value of a thread, sorted.
  std::vector<std::pair<int, std::string>> ValuesOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<std::pair<int, std::string>> out;
    auto it = a->threads_.find(thread_id);
    if (it == a->threads_.end()) return out;
    for (const auto& value : it->second->values) out.emplace_back(value->kind, value->text);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The links of a thread, sorted.
  std::vector<LinkView> LinksOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<LinkView> out;
    auto it = a->threads_.find(thread_id);
    if (it == a->threads_.end()) return out;
    for (const auto& l : it->second->links) out.push_back({l->thread_id, l->kind, l->target_id, l->weight});
    std::sort(out.begin(), out.end());
    return out;
  }

  // The tokens themselves, in the order of the token set; holding them keeps
  // their identities from being reused.
  std::vector<std::shared_ptr<Autocomplete::ThreadToken>> ThreadTokenIdentities(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<std::shared_ptr<Autocomplete::ThreadToken>> out;
    for (const auto& token : a->index_->thread_tokens_) {
      if (token->value->thread_id == thread_id) out.push_back(token);
    }
    return out;
  }

  size_t LinkTargetCount() {
    Lock lock(&a->lock_);
    return a->index_->links_by_target_.size();
  }

  std::set<std::string> SourcesOf(const std::string& id) {
    Lock lock(&a->lock_);
    auto it = a->sources_.find(id);
    return it == a->sources_.end() ? std::set<std::string>() : it->second;
  }

  std::optional<bool> WorkgroupFlag(const std::string& id) {
    Lock lock(&a->lock_);
    auto it = a->index_->workgroup_flags_.find(id);
    if (it == a->index_->workgroup_flags_.end()) return std::nullopt;
    return it->second;
  }

  // The first broken invariant, or "" when all hold.
  std::string CheckInvariants() {
    Lock lock(&a->lock_);
    const Autocomplete::Index& index = *a->index_;
    std::ostringstream problem;
    if (index.tokens_by_id_.size() != index.tokens_by_text_.size()) {
      problem << "token sets differ in size: " << index.tokens_by_id_.size() << " " << index.tokens_by_text_.size();
      return problem.str();
    }
    for (const Autocomplete::Token& token : index.tokens_by_text_) {
      auto it = index.tokens_by_id_.find(&token);
      if (it == index.tokens_by_id_.end() || *it != &token) return "token by text missing by id: " + token.text;
      if (a->entries_.find(token.id()) == a->entries_.end()) return "token without entry: " + token.id();
    }
    for (const auto& [id, entry] : a->entries_) {
      if (entry->id != id) return "entry under another id: " + id;
      if (entry->hidden || !check_entry_words) continue;
      const Autocomplete::Entry* owner = entry.get();
      std::string normal = NormalizeText(entry->name);
      bool ok = true;
      internal::ForEachNormalToken(normal, [&](std::string_view word) {
        ok = ok && index.tokens_by_text_.count(Autocomplete::Token{0, owner, std::string(word)}) == 1;
      });
      if (!ok) return "visible entry without its words: " + id;
    }
    size_t value_tokens = 0;
    for (const auto& [value, tokens] : index.value_tokens_) {
      auto thread = a->threads_.find(value->thread_id);
      if (thread == a->threads_.end()) return "value without thread: " + value->thread_id;
      auto held = thread->second->values.find(value);
      if (held == thread->second->values.end() || *held != value) return "value not in its thread: " + value->text;
      for (const auto& token : *tokens) {
        if (token->value != value) return "token of another value: " + token->text;
        auto it = index.thread_tokens_.find(token);
        if (it == index.thread_tokens_.end() || *it != token) return "value token not in the token set: " + token->text;
      }
      value_tokens += tokens->size();
    }
    if (value_tokens != index.thread_tokens_.size()) return "thread token set holds tokens of no value";
    for (const auto& [id, thread] : a->threads_) {
      if (thread->hidden && (!thread->values.empty() || !thread->links.empty()))
        return "hidden thread with values: " + id;
      for (const auto& value : thread->values) {
        if (index.value_tokens_.find(value) == index.value_tokens_.end()) return "value without tokens: " + value->text;
      }
      for (const auto& link : thread->links) {
        auto targets = index.links_by_target_.find(link->target_id);
        if (targets == index.links_by_target_.end() || targets->second->count(link) == 0) {
          return "link not under its target: " + link->target_id;
        }
      }
    }
    for (const auto& [target, links] : index.links_by_target_) {
      if (links->empty()) return "empty link set: " + target;
    }
    return "";
  }

  Autocomplete* a;
  // Whether CheckInvariants expects every visible entry to hold its words,
  // which RemoveTokensForIds breaks on purpose.
  bool check_entry_words = true;
};

}  // namespace syncer

#endif  // TESTING_AUTOCOMPLETE_PEER_H_
