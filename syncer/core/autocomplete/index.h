// The records of the autocomplete index and the token sets that order them.
// Internal to the autocomplete library; every member of these records is
// guarded by the owning Autocomplete's lock.
//
// Each word of an entry is stored once, in tokens_by_text_ ordered by (text,
// id), and pointed to from tokens_by_id_ ordered by (id, text). Prefix scans,
// which start at the lower bound of a typed word, walk the first, which holds
// the words themselves; the second finds an entry's words to drop them on
// update. A token's id is its entry's, and the entry outlives the token
// (entries are never removed).
//
// Thread tokens are ordered by text, then kind (titles before phrases), then
// heavier values first, then thread id, and finally by the identity of the
// value, so that equal-ranking words of two values of one thread are both
// kept and never removed in each other's place. A value's weight is part of
// that order: it changes only while the value's tokens are out of the set.
#ifndef SYNCER_CORE_AUTOCOMPLETE_INDEX_H_
#define SYNCER_CORE_AUTOCOMPLETE_INDEX_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/autocomplete.h"

namespace syncer {

struct Autocomplete::Entry {
  int32_t kinds = 0;
  std::string id;
  std::string name;
  std::string extra;
  bool hidden = false;
  double affinity = 0.0;
  int32_t token_count = 0;
};

struct Autocomplete::Token {
  int32_t kinds;
  const Entry* entry;  // its id is the token's id
  std::string text;

  const std::string& id() const { return entry->id; }
};

struct Autocomplete::Value {
  std::string thread_id;
  int32_t kind = 0;  // 1 title, 4 phrase; 2 author and 3 editor in queries
  std::string text;
  double weight = 0.0;
  int32_t token_count = 0;
  std::vector<float> term_weights;
  std::unordered_map<std::string, float> token_weights;
};

struct Autocomplete::LinkedEntryValue {
  std::string thread_id;
  int32_t kind = 0;  // 2 author, 3 editor
  std::string target_id;
  double weight = 0.0;
};

struct Autocomplete::ThreadToken {
  std::shared_ptr<Value> value;
  std::string text;
};

namespace autocomplete_internal {

using Entry = Autocomplete::Entry;
using Token = Autocomplete::Token;
using Value = Autocomplete::Value;
using LinkedEntryValue = Autocomplete::LinkedEntryValue;
using ThreadToken = Autocomplete::ThreadToken;

size_t CombineHash(size_t seed, size_t value);

// Values and links are equal by (thread, kind, text or target).
struct ValueHash {
  size_t operator()(const std::shared_ptr<Value>& value) const { return (*this)(*value); }
  size_t operator()(const Value& value) const;
};
struct ValueEqual {
  bool operator()(const std::shared_ptr<Value>& a, const std::shared_ptr<Value>& b) const { return (*this)(*a, *b); }
  bool operator()(const Value& a, const Value& b) const {
    return a.kind == b.kind && a.thread_id == b.thread_id && a.text == b.text;
  }
};
struct LinkHash {
  size_t operator()(const std::shared_ptr<LinkedEntryValue>& link) const;
};
struct LinkEqual {
  bool operator()(const std::shared_ptr<LinkedEntryValue>& a, const std::shared_ptr<LinkedEntryValue>& b) const {
    return a->kind == b->kind && a->thread_id == b->thread_id && a->target_id == b->target_id;
  }
};
// Thread tokens are equal by the identity of their value and their text.
struct ThreadTokenHash {
  size_t operator()(const std::shared_ptr<ThreadToken>& token) const;
};
struct ThreadTokenEqual {
  bool operator()(const std::shared_ptr<ThreadToken>& a, const std::shared_ptr<ThreadToken>& b) const {
    return a->value == b->value && a->text == b->text;
  }
};

// (id, text); a key is an id alone, which sorts before the id's tokens.
struct TokenById {
  using is_transparent = void;
  bool operator()(const Token* a, const Token* b) const {
    const int c = a->id().compare(b->id());
    return c != 0 ? c < 0 : a->text < b->text;
  }
  bool operator()(const Token* a, std::string_view id) const { return std::string_view(a->id()) < id; }
  bool operator()(std::string_view id, const Token* b) const { return id <= std::string_view(b->id()); }
};

// (text, id); a key is a text alone, which sorts before the text's tokens.
struct TokenByText {
  using is_transparent = void;
  bool operator()(const Token& a, const Token& b) const {
    const int c = a.text.compare(b.text);
    return c != 0 ? c < 0 : a.id() < b.id();
  }
  bool operator()(const Token& a, std::string_view text) const { return std::string_view(a.text) < text; }
  bool operator()(std::string_view text, const Token& b) const { return text <= std::string_view(b.text); }
};

// A lookup key of the thread-token order: a text with no value, which sorts
// before every token of that text.
struct ThreadTokenKey {
  std::string_view text;
};

struct ThreadTokenOrder {
  using is_transparent = void;
  bool operator()(const std::shared_ptr<ThreadToken>& a, const std::shared_ptr<ThreadToken>& b) const;
  bool operator()(const std::shared_ptr<ThreadToken>& a, ThreadTokenKey key) const {
    return std::string_view(a->text) < key.text;
  }
  bool operator()(ThreadTokenKey key, const std::shared_ptr<ThreadToken>& b) const {
    return key.text <= std::string_view(b->text);
  }
};

using ValueSet = std::unordered_set<std::shared_ptr<Value>, ValueHash, ValueEqual>;
using LinkSet = std::unordered_set<std::shared_ptr<LinkedEntryValue>, LinkHash, LinkEqual>;
using ThreadTokenSet = std::unordered_set<std::shared_ptr<ThreadToken>, ThreadTokenHash, ThreadTokenEqual>;

// Whether `text` begins with `prefix`.
inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace autocomplete_internal

struct Autocomplete::ThreadEntry {
  int32_t kinds = 0;
  std::string id;
  std::string title;
  std::string secret_path;
  bool hidden = false;
  double affinity = 0.0;
  autocomplete_internal::ValueSet values;
  autocomplete_internal::LinkSet links;
  int64_t last_modify_usec = 0;
  int64_t last_opened_usec = 0;
};

struct Autocomplete::Index {
  // Removes every token of `id` from both sets.
  void RemoveTokensOf(std::string_view id);
  // Adds a token to both sets; an equal (id, text) token stays as it is.
  void InsertToken(int32_t kinds, const Entry* entry, std::string text);

  // Files the folder under `root`, listed when `visible`, and takes it out
  // of the root it was filed under before, if another.
  void FileFolder(const std::string& id, const std::string& root, bool visible);
  // Takes the folder out of the root it is filed under.
  void UnfileFolder(const std::string& id);

  // Adds or removes the thread tokens of one value, in thread_tokens_ only.
  void InsertThreadTokens(const autocomplete_internal::ThreadTokenSet& tokens);
  void EraseThreadTokens(const autocomplete_internal::ThreadTokenSet& tokens);

  std::set<const Token*, autocomplete_internal::TokenById> tokens_by_id_;
  std::set<Token, autocomplete_internal::TokenByText> tokens_by_text_;
  std::map<std::string, std::string> contact_by_user_;
  std::map<std::string, std::string> contact_by_thread_;
  std::map<std::string, std::string> member_by_user_;
  std::map<std::string, std::shared_ptr<std::set<std::string>>> folders_by_path_root_;
  std::map<std::string, std::string> path_root_of_folder_;  // the key of folders_by_path_root_ it is filed under
  std::map<std::string, bool> thread_has_table_;
  std::map<std::string, bool> workgroup_flags_;
  std::set<std::shared_ptr<ThreadToken>, autocomplete_internal::ThreadTokenOrder> thread_tokens_;
  std::unordered_map<std::shared_ptr<Value>, std::shared_ptr<autocomplete_internal::ThreadTokenSet>,
                     autocomplete_internal::ValueHash, autocomplete_internal::ValueEqual>
      value_tokens_;
  std::unordered_map<std::string, std::shared_ptr<autocomplete_internal::LinkSet>> links_by_target_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_AUTOCOMPLETE_INDEX_H_
