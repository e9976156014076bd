// Test access to the insides of syncer::Autocomplete: its domain, entries, token
// sets, thread values and links, and a check of the invariants that tie them
// together. Every method takes the index lock.
#ifndef TESTING_AUTOCOMPLETE_PEER_H_
#define TESTING_AUTOCOMPLETE_PEER_H_

#include <algorithm>
#include <memory>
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
    auto entry = a->entries_.find(id);
    if (entry == a->entries_.end()) return out;
    for (const std::string& word : entry->second->words) {
      const Autocomplete::Token* token = a->index_->tokens_.Find(Autocomplete::Token{word, entry->second.get(), 0});
      out.push_back({token ? token->kinds : -1, id, word});
    }
    std::sort(out.begin(), out.end(), [](const TokenView& x, const TokenView& y) { return x.text < y.text; });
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
    return a->index_->tokens_.size();
  }

  // An index whose emoji entries are added one by one, as the index the
  // shared emoji entries are made on adds them.
  static std::unique_ptr<Autocomplete> WithEmojiAddedOneByOne() {
    std::unique_ptr<Autocomplete> index(new Autocomplete(Autocomplete::NoEmoji{}));
    index->AddEmojiEntries();
    return index;
  }

  // Every entry with its head, and every token in the order of the token
  // set, a line each.
  std::vector<std::string> Describe() {
    Lock lock(&a->lock_);
    std::vector<std::string> lines;
    for (const auto& [id, entry] : a->entries_) {
      const Autocomplete::EntryHead& head = a->heads_[entry->ordinal];
      std::ostringstream line;
      line << id << " kinds " << entry->kinds << " hidden " << entry->hidden << " affinity " << entry->affinity
           << " name '" << entry->name << "' extra '" << entry->extra << "' tokens " << entry->token_count
           << " ordinal " << entry->ordinal << " words";
      for (const std::string& word : entry->words) line << " " << word;
      line << " head " << head.kinds << " " << head.affinity << " " << head.normal_known << " " << head.normal_size
           << " '" << std::string(head.normal_head, sizeof(head.normal_head)) << "'";
      lines.push_back(line.str());
    }
    lines.push_back(std::to_string(a->heads_.size()) + " heads");
    a->index_->tokens_.ForEach([&](const Autocomplete::Token& token) {
      a->lock_.AssertHeld();  // the scan runs under this call's lock
      lines.push_back("token " + token.text + " " + token.id() + " " + std::to_string(token.kinds) + " " +
                      std::to_string(token.ordinal) +
                      (token.entry == a->entries_.at(token.id()).get() ? "" : " stray"));
    });
    return lines;
  }

  std::optional<Autocomplete::ThreadEntry> thread(const std::string& id) {
    Lock lock(&a->lock_);
    auto it = a->index_->threads_.find(id);
    if (it == a->index_->threads_.end()) return std::nullopt;
    return *it->second;
  }

  // The thread tokens of one thread, in the order of the token set.
  std::vector<ThreadTokenView> ThreadTokensOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<ThreadTokenView> out;
    a->index_->thread_tokens_.ForEach([&](const Autocomplete::ThreadToken& token) {
      if (token.thread->id == thread_id) {
        out.push_back({thread_id, token.kind, token.value->text, token.text, token.weight});
      }
    });
    return out;
  }

  // Every thread token of one word, in the order of the token set.
  std::vector<ThreadTokenView> ThreadTokensOfWord(const std::string& word) {
    Lock lock(&a->lock_);
    std::vector<ThreadTokenView> out;
    a->index_->thread_tokens_.ForEachWithPrefix(word, [&](const Autocomplete::ThreadToken& token) {
      if (token.text != word) return;
      const Autocomplete::Value& v = *token.value;
      out.push_back({v.thread_id, v.kind, v.text, token.text, v.weight});
    });
    return out;
  }

  // The ids of the entry tokens of one word, in the order of the text set.
  std::vector<std::string> IdsOfWord(const std::string& word) {
    Lock lock(&a->lock_);
    std::vector<std::string> out;
    a->index_->tokens_.ForEachWithPrefix(word, [&](const Autocomplete::Token& token) {
      if (token.text == word) out.push_back(token.id());
    });
    return out;
  }

  // (kind, text) of every value of a thread, sorted.
  std::vector<std::pair<int, std::string>> ValuesOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<std::pair<int, std::string>> out;
    auto it = a->index_->threads_.find(thread_id);
    if (it == a->index_->threads_.end()) return out;
    for (const auto& value : it->second->values) out.emplace_back(value->kind, value->text);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The links of a thread, sorted.
  std::vector<LinkView> LinksOf(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<LinkView> out;
    auto it = a->index_->threads_.find(thread_id);
    if (it == a->index_->threads_.end()) return out;
    for (const auto& l : it->second->links) out.push_back({l->thread_id, l->kind, l->target_id, l->weight});
    std::sort(out.begin(), out.end());
    return out;
  }

  // A thread token's identity: its value object and its text. Holding the
  // value keeps its address from being reused.
  struct ThreadTokenIdentity {
    std::shared_ptr<Autocomplete::Value> value;
    std::string text;
    bool operator==(const ThreadTokenIdentity&) const = default;
  };

  // The identities of a thread's tokens, in the order of the token set.
  std::vector<ThreadTokenIdentity> ThreadTokenIdentities(const std::string& thread_id) {
    Lock lock(&a->lock_);
    std::vector<ThreadTokenIdentity> out;
    a->index_->thread_tokens_.ForEach([&](const Autocomplete::ThreadToken& token) {
      if (token.thread->id != thread_id) return;
      for (const auto& value : token.thread->values) {
        if (value.get() == token.value) out.push_back({value, token.text});
      }
    });
    return out;
  }

  size_t LinkTargetCount() {
    Lock lock(&a->lock_);
    return a->index_->links_by_target_.size();
  }

  std::set<std::string> SourcesOf(const std::string& id) {
    Lock lock(&a->lock_);
    if (auto thread = a->index_->threads_.find(id); thread != a->index_->threads_.end())
      return thread->second->sources.Keys();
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
    Autocomplete::Index& index = *a->index_;
    std::ostringstream problem;
    size_t words = 0;
    for (const auto& [id, entry] : a->entries_) {
      if (entry->id != id) return "entry under another id: " + id;
      const std::set<std::string> unique(entry->words.begin(), entry->words.end());
      if (unique.size() != entry->words.size()) return "entry with a word twice: " + id;
      for (const std::string& word : entry->words) {
        if (!index.tokens_.Find(Autocomplete::Token{word, entry.get(), 0})) return "entry word without token: " + word;
      }
      words += entry->words.size();
      if (entry->hidden || !check_entry_words) continue;
      std::string normal = NormalizeText(entry->name);
      bool ok = true;
      internal::ForEachNormalToken(normal,
                                   [&](std::string_view word) { ok = ok && unique.count(std::string(word)) == 1; });
      if (!ok) return "visible entry without its words: " + id;
    }
    std::string stray;
    index.tokens_.ForEach([&](const Autocomplete::Token& token) {
      a->lock_.AssertHeld();  // the callback runs under the lock held here
      auto entry = a->entries_.find(token.id());
      if (entry == a->entries_.end() || entry->second.get() != token.entry)
        stray = "token without entry: " + token.id();
    });
    if (!stray.empty()) return stray;
    if (words != index.tokens_.size()) {
      problem << "entries hold " << words << " words, the array " << index.tokens_.size() << " tokens";
      return problem.str();
    }
    size_t value_words = 0;
    for (const auto& [id, thread] : a->index_->threads_) {
      if (thread->hidden && (!thread->values.empty() || !thread->links.empty()))
        return "hidden thread with values: " + id;
      for (const auto& value : thread->values) {
        if (value->thread_id != id) return "value under another thread: " + value->text;
        const std::set<std::string> unique(value->words.begin(), value->words.end());
        if (unique.size() != value->words.size()) return "value with a word twice: " + value->text;
        for (const std::string& word : value->words) {
          const Autocomplete::ThreadToken key{word, thread.get(), value.get(), value->weight, value->kind};
          if (!index.thread_tokens_.Find(key)) return "value token not in the token array: " + word;
        }
        value_words += value->words.size();
      }
      for (const auto& link : thread->links) {
        auto targets = index.links_by_target_.find(link->target_id);
        if (targets == index.links_by_target_.end() || targets->second->count(link) == 0) {
          return "link not under its target: " + link->target_id;
        }
      }
    }
    index.thread_tokens_.ForEach([&](const Autocomplete::ThreadToken& token) {
      bool held = false;
      for (const auto& value : token.thread->values) held = held || value.get() == token.value;
      if (!held) stray = "thread token of no value of its thread: " + token.text;
    });
    if (!stray.empty()) return stray;
    if (value_words != index.thread_tokens_.size()) return "thread token array holds tokens of no value";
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
