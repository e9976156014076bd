// The records of the autocomplete index and the token arrays that order them.
// Internal to the autocomplete library; every member of these records is
// guarded by the owning Autocomplete's lock.
//
// The words of entries and of thread values each lie in one TokenArray: a
// contiguous array sorted by the set order, so that the prefix scan of a
// query, which starts at the lower bound of a typed word, walks contiguous
// memory. An entry keeps the texts of its own words (Entry::words), and a
// thread value those of its value (Value::words), to drop them on update; a
// token's id is its entry's, and the entry outlives the token (entries are
// never removed).
//
// Entry tokens are ordered by (text, id). Thread tokens are ordered by text,
// then kind (titles before phrases), then heavier values first, then thread
// id, and finally by the identity of the value, so that equal-ranking words
// of two values of one thread are both kept and never removed in each other's
// place. A value's weight is part of that order: it changes only while the
// value's tokens are out of the array.
#ifndef SYNCER_CORE_AUTOCOMPLETE_INDEX_H_
#define SYNCER_CORE_AUTOCOMPLETE_INDEX_H_

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

struct Autocomplete::Entry {
  int32_t kinds = 0;
  bool hidden = false;
  double affinity = 0.0;
  std::string name;
  std::string id;
  std::string extra;
  int32_t token_count = 0;
  // The entry's place in Autocomplete::heads_; entries are never removed, so
  // it stays the entry's.
  uint32_t ordinal = 0;
  // The texts of the tokens under this id, each once, in the order they came:
  // the name's words and those other adders put here.
  std::vector<std::string> words;
};

// What a query reads of an entry it takes as a candidate, one cache line an
// entry, in one array in the order the entries came (Autocomplete::heads_):
// the candidates of a word lie close together there, where the entries
// themselves lie scattered over the heap. The adders that change an entry's
// kinds or affinity change them here too.
struct alignas(64) Autocomplete::EntryHead {
  // How many bytes of the name's normal form the head keeps.
  static constexpr size_t kNormalHead = 16;

  double affinity = 0.0;
  // log1p of the affinity, for the affinity it was made of.
  mutable double log_affinity_of = std::numeric_limits<double>::quiet_NaN();
  mutable double log_affinity = 0.0;
  // Scratch of the queries, which change it under the lock they hold: the
  // query that last took the entry as a candidate of its last word, and under
  // which kinds.
  mutable uint64_t query_mark = 0;
  mutable int32_t query_mark_kinds = 0;
  int32_t kinds = 0;
  uint32_t normal_size = 0;  // bytes of the name's normal form
  // Whether normal_size and normal_head are those of the entry's name: they
  // are made with the name's words, and a name set without its words (a
  // hidden entry's) leaves them unknown.
  bool normal_known = false;
  char normal_head[kNormalHead] = {};  // its first bytes, the rest zero
};

struct Autocomplete::Token {
  std::string text;
  const Entry* entry;  // its id is the token's id
  int32_t kinds;
  uint32_t ordinal = 0;  // the entry's
  bool dead = false;     // removed, still in place in the sorted array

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
  // The texts of the value's thread tokens, each once, while the value is
  // indexed.
  std::vector<std::string> words;
};

struct Autocomplete::LinkedEntryValue {
  std::string thread_id;
  int32_t kind = 0;  // 2 author, 3 editor
  std::string target_id;
  double weight = 0.0;
};

// The sort key is held here, not read through `value`: a removed token keeps
// its place in the sorted array after its value is gone. The first bytes of
// the text and of the thread's id are held as numbers that order as the
// bytes do, so that most comparisons of a sort read neither the text nor the
// thread entry.
struct Autocomplete::ThreadToken {
  // The heads of a thread id, which every token of the thread shares.
  struct IdHeads {
    explicit IdHeads(const std::string& id);
    uint64_t head[2];
    uint32_t size;
  };

  // `thread` has its id; `id` is made of it.
  ThreadToken(std::string_view text, const ThreadEntry* thread, const IdHeads& id, const Value* value, double weight,
              int32_t kind);
  ThreadToken(std::string_view text, const ThreadEntry* thread, const Value* value, double weight, int32_t kind);

  std::string text;
  const ThreadEntry* thread;  // the value's thread; never removed
  const Value* value;         // identity only, unless the token is live
  uint32_t ordinal;           // the thread's
  double weight;              // the value's weight when the token came
  uint64_t text_head;         // the text's first 8 bytes, big-endian, zero-padded
  uint64_t id_head[2];        // the thread id's first 16 bytes, alike
  uint32_t id_size;           // the thread id's
  int32_t kind;               // the value's kind
  bool dead = false;          // removed, still in place in the sorted array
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
// (text, id); a key is a text alone, which sorts before the text's tokens.
struct TokenOrder {
  using is_transparent = void;
  bool operator()(const Token& a, const Token& b) const {
    const int c = a.text.compare(b.text);
    return c != 0 ? c < 0 : a.id() < b.id();
  }
  bool operator()(const Token& a, std::string_view text) const { return std::string_view(a.text) < text; }
  bool operator()(std::string_view text, const Token& b) const { return text <= std::string_view(b.text); }
  // What a scan reads of a token beyond the token itself.
  static void Prefetch(const Token& token) { __builtin_prefetch(token.entry); }
};

// (text, kind, weight descending, thread id, value identity); a key is a text
// alone, which sorts before the text's tokens.
struct ThreadTokenOrder {
  using is_transparent = void;
  bool operator()(const ThreadToken& a, const ThreadToken& b) const;
  bool operator()(const ThreadToken& a, std::string_view text) const { return std::string_view(a.text) < text; }
  bool operator()(std::string_view text, const ThreadToken& b) const { return text <= std::string_view(b.text); }
  static void Prefetch(const ThreadToken& token) { __builtin_prefetch(token.thread); }
};

using ValueSet = std::unordered_set<std::shared_ptr<Value>, ValueHash, ValueEqual>;
using LinkSet = std::unordered_set<std::shared_ptr<LinkedEntryValue>, LinkHash, LinkEqual>;

// The values or links of one thread: each once by Equal, in the order they
// came. A thread has a few (one title, most often one author): a lone item is
// held in place, a short list is searched in place, and only a long one is
// also hashed, so that a thread costs no table of its own and most threads no
// list either.
template <typename T, typename Hash, typename Equal>
class UniqueList {
 public:
  using Item = std::shared_ptr<T>;

  UniqueList() = default;
  UniqueList(const UniqueList& other) : single_(other.single_), items_(other.items_) {
    if (other.hashed_) Rehash();
  }
  UniqueList& operator=(const UniqueList& other) {
    if (this != &other) {
      single_ = other.single_;
      items_ = other.items_;
      hashed_.reset();
      if (other.hashed_) Rehash();
    }
    return *this;
  }
  UniqueList(UniqueList&&) = default;
  UniqueList& operator=(UniqueList&&) = default;

  const Item* begin() const { return items_.empty() ? &single_ : items_.data(); }
  const Item* end() const { return begin() + size(); }
  size_t size() const { return items_.empty() ? (single_ ? 1 : 0) : items_.size(); }
  bool empty() const { return size() == 0; }

  // The held item equal to `item`, or null.
  const Item* Find(const Item& item) const {
    if (hashed_) {
      auto it = hashed_->find(item);
      return it == hashed_->end() ? nullptr : &items_[it->second];
    }
    for (const Item& held : *this) {
      if (Equal()(held, item)) return &held;
    }
    return nullptr;
  }

  // Appends `item`, which is not null, unless an equal one is held; false
  // then.
  bool Add(Item item) {
    if (Find(item)) return false;
    if (items_.empty() && !single_) {
      single_ = std::move(item);
      return true;
    }
    if (items_.empty()) {
      // The second item: both move to the list.
      items_.reserve(2);
      items_.push_back(std::move(single_));
      single_.reset();
    }
    items_.push_back(std::move(item));
    if (hashed_) {
      hashed_->emplace(items_.back(), items_.size() - 1);
    } else if (items_.size() > kSearched) {
      Rehash();
    }
    return true;
  }

  // Removes every item; keeps the room.
  void clear() {
    single_.reset();
    items_.clear();
    hashed_.reset();
  }

  // Removes the item that is `item` itself, if held.
  void Erase(const Item& item) {
    if (items_.empty()) {
      if (single_ == item) single_.reset();
      return;
    }
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) return;
    items_.erase(it);
    if (hashed_) Rehash();
  }

 private:
  static constexpr size_t kSearched = 16;

  void Rehash() {
    hashed_ = std::make_unique<std::unordered_map<Item, size_t, Hash, Equal>>();
    for (size_t i = 0; i < items_.size(); ++i) hashed_->emplace(items_[i], i);
  }

  // The only item while items_ is empty; null otherwise.
  Item single_;
  std::vector<Item> items_;                                                // every item once there are two
  std::unique_ptr<std::unordered_map<Item, size_t, Hash, Equal>> hashed_;  // item to place, past kSearched
};

using ValueList = UniqueList<Value, ValueHash, ValueEqual>;
using LinkList = UniqueList<LinkedEntryValue, LinkHash, LinkEqual>;

// A hash table from strings to V for the tables the index only looks up by
// key. Open addressing over a small slot array (the record's place and part
// of its key's hash), with the records themselves in one dense array in the
// order they came: an insert costs no node of its own, and growing the table
// moves neither the records nor their keys. An erase moves the last record
// into the erased one's place. Iterators are pointers into the records; any
// insert or erase may move them. Not thread-safe: the owning Autocomplete's
// lock guards it.
template <typename V>
class StringMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  iterator begin() { return records_.data(); }
  iterator end() { return records_.data() + records_.size(); }
  const_iterator begin() const { return records_.data(); }
  const_iterator end() const { return records_.data() + records_.size(); }
  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  iterator find(std::string_view key) {
    const size_t slot = FindSlot(key, Hash(key));
    return slot == kNone ? end() : &records_[slots_[slot].record - 1];
  }
  const_iterator find(std::string_view key) const { return const_cast<StringMap*>(this)->find(key); }
  size_t count(std::string_view key) const { return find(key) != end() ? 1 : 0; }

  // The record of `key`, made with a value-initialised V when absent; true
  // when made.
  std::pair<iterator, bool> try_emplace(std::string_view key) {
    const uint64_t hash = Hash(key);
    if (const size_t slot = FindSlot(key, hash); slot != kNone) return {&records_[slots_[slot].record - 1], false};
    if ((records_.size() + 1) * 8 > slots_.size() * 5) Grow();
    const uint32_t record = static_cast<uint32_t>(records_.size());
    records_.emplace_back(std::string(key), V());
    Place(Slot{record + 1, static_cast<uint32_t>(hash)});
    return {&records_[record], true};
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  void erase(iterator it) {
    const uint32_t record = static_cast<uint32_t>(it - records_.data());
    size_t slot = SlotOfRecord(record);
    // Backward-shift deletion: the records after the freed slot that would
    // be found sooner move up into it.
    const size_t mask = slots_.size() - 1;
    size_t next = slot;
    while (true) {
      next = (next + 1) & mask;
      if (slots_[next].record == 0) break;
      const size_t home = slots_[next].tag & mask;
      const bool moves = slot <= next ? (home <= slot || home > next) : (home <= slot && home > next);
      if (moves) {
        slots_[slot] = slots_[next];
        slot = next;
      }
    }
    slots_[slot] = Slot{};
    const uint32_t last = static_cast<uint32_t>(records_.size() - 1);
    if (record != last) {
      slots_[SlotOfRecord(last)].record = record + 1;
      records_[record] = std::move(records_[last]);
    }
    records_.pop_back();
  }
  bool erase(std::string_view key) {
    const iterator it = find(key);
    if (it == end()) return false;
    erase(it);
    return true;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Slot {
    uint32_t record = 0;  // the record's place + 1; 0 for an empty slot
    uint32_t tag = 0;     // the low bits of the key's hash, which pick the home slot
  };

  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

  size_t FindSlot(std::string_view key, uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t slot = tag & mask;; slot = (slot + 1) & mask) {
      const Slot& s = slots_[slot];
      if (s.record == 0) return kNone;
      if (s.tag == tag && records_[s.record - 1].first == key) return slot;
    }
  }

  // The slot that holds `record`, which is held.
  size_t SlotOfRecord(uint32_t record) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = static_cast<uint32_t>(Hash(records_[record].first)) & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot].record == record + 1) return slot;
    }
  }

  void Place(Slot s) {
    const size_t mask = slots_.size() - 1;
    size_t slot = s.tag & mask;
    while (slots_[slot].record != 0) slot = (slot + 1) & mask;
    slots_[slot] = s;
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.record != 0) Place(s);
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most 5/8 used
  std::vector<value_type> records_;
};

// Bytes [offset, offset + 8) of `text` as a number that orders as they do,
// the bytes past the end taken as zeros. Two texts whose heads differ order
// as their heads do; equal heads leave the order to the bytes after them, or,
// when neither text goes past them, to the lengths.
inline uint64_t HeadKey(std::string_view text, size_t offset) {
  uint64_t key = 0;
  if (offset < text.size()) std::memcpy(&key, text.data() + offset, std::min<size_t>(8, text.size() - offset));
  // The first byte is the most significant.
  if constexpr (std::endian::native == std::endian::little) key = __builtin_bswap64(key);
  return key;
}

// An ASCII byte in the search normal form.
inline char NormalAsciiByte(char c) {
  if (c == '/' || c == '-') return ' ';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

// Whether `text` begins with `prefix`.
inline bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A set of tokens in one strict order, for prefix scans. Most of it is one
// sorted contiguous array; what changed since it was last rebuilt lies beside
// it, so that an add or a removal costs a logarithmic step and an amortised
// constant share of a rebuild, not a move of the array:
// - adds first go to an unsorted list, which the next read places: a few
//   into a small ordered set, a bulk of them (the start-up fill, a large
//   server payload) into a rebuild of the array;
// - a removal of a token of the array marks it dead in its place.
// The array is rebuilt, dead tokens dropped and the set merged in, once the
// set and the dead tokens outgrow a sixteenth of it. A scan merges the array
// and the set, so it sees the tokens in the set order whatever their place.
//
// T has a `text` and a `dead` flag; Order orders two T by their texts first,
// byte-wise, and a T and a text either way round (a text alone sorting before
// the tokens of that text), and its static Prefetch(const T&) fetches what a
// scan reads through a token. Keys are unique: an add must not bring a token
// equal to one that is held, and the callers keep lists of what they hold to
// see to it. Not thread-safe: the owning Autocomplete's lock guards it.
template <typename T, typename Order>
class TokenArray {
 public:
  // Adds a token that is not held.
  void Add(T token) { Emplace(std::move(token)); }

  // Adds the token made of `args`, which is not held, made in its place.
  template <typename... Args>
  void Emplace(Args&&... args) {
    // A new chunk once the last is full: a bulk of adds never moves the
    // tokens it added before.
    if (unsorted_.empty() || unsorted_.back().size() == kChunk) {
      unsorted_.emplace_back();
      if (unsorted_.size() > 1) unsorted_.back().reserve(kChunk);
    }
    unsorted_.back().emplace_back(std::forward<Args>(args)...);
    ++unsorted_size_;
  }

  // Places the adds that wait for the next read.
  void PlaceAdds() { Place(); }

  // Makes an empty array hold `tokens`, which are unique and in order.
  void AssignSorted(std::vector<T> tokens) {
    CHECK(size() == 0);
    sorted_ = std::move(tokens);
  }

  // Removes the token equal to `key`; false when none is held.
  bool Remove(const T& key) {
    Place();
    if (auto it = recent_.find(key); it != recent_.end()) {
      recent_.erase(it);
      return true;
    }
    T* held = FindSorted(key);
    if (held == nullptr) return false;
    held->dead = true;
    ++dead_;
    if (Outgrown()) Rebuild();
    return true;
  }

  // The held token equal to `key`, or null.
  const T* Find(const T& key) {
    Place();
    if (auto it = recent_.find(key); it != recent_.end()) return &*it;
    return FindSorted(key);
  }

  // Calls `callback(const T&)` for every token whose text begins with
  // `prefix`, in order; a callback that returns bool ends the scan by
  // returning false. The callback must not change the array.
  template <typename Callback>
  void ForEachWithPrefix(std::string_view prefix, Callback&& callback) {
    ForEachWithPrefix(prefix, std::forward<Callback>(callback), [](const T& token) { Order::Prefetch(token); });
  }

  // The same, with `prefetch(const T&)` called on the tokens ahead of the
  // scan instead of Order::Prefetch, to fetch what the callback reads.
  template <typename Callback, typename Prefetch>
  void ForEachWithPrefix(std::string_view prefix, Callback&& callback, Prefetch&& prefetch) {
    Place();
    auto a = std::lower_bound(sorted_.begin(), sorted_.end(), prefix, Order());
    auto b = recent_.lower_bound(prefix);
    const auto a_end = sorted_.end();
    const auto b_end = recent_.end();
    while (true) {
      while (a != a_end && a->dead) ++a;
      // The array is read in order; what its tokens point to is not.
      if (a_end - a > kPrefetchAhead) prefetch(*(a + kPrefetchAhead));
      const bool a_in = a != a_end && HasPrefix(a->text, prefix);
      const bool b_in = b != b_end && HasPrefix(b->text, prefix);
      if (!a_in && !b_in) return;
      const T& next = a_in && (!b_in || Order()(*a, *b)) ? *a++ : *b++;
      if constexpr (std::is_same_v<decltype(callback(next)), bool>) {
        if (!callback(next)) return;
      } else {
        callback(next);
      }
    }
  }

  // A bound of the number of tokens whose text begins with `prefix`, for a
  // caller to reserve room: removed tokens of the array and the recent adds
  // count too.
  size_t CountWithPrefixBound(std::string_view prefix) {
    Place();
    auto a = std::lower_bound(sorted_.begin(), sorted_.end(), prefix, Order());
    auto b = std::partition_point(a, sorted_.end(), [prefix](const T& t) { return HasPrefix(t.text, prefix); });
    return static_cast<size_t>(b - a) + recent_.size();
  }

  // Every token, in order.
  template <typename Callback>
  void ForEach(Callback&& callback) {
    ForEachWithPrefix(std::string_view(), std::forward<Callback>(callback));
  }

  size_t size() const { return sorted_.size() - dead_ + recent_.size() + unsorted_size_; }

 private:
  // How far ahead of a scan the memory its tokens point to is fetched.
  static constexpr ptrdiff_t kPrefetchAhead = 8;
  // From this many adds on, they are sorted through their texts' heads.
  static constexpr size_t kSortedByHeads = 64;
  // Adds not yet placed lie in chunks of this many.
  static constexpr size_t kChunk = 1024;
  // The set and the dead tokens may grow to a sixteenth of the array, and
  // to this many however small it is.
  static constexpr size_t kMinChanges = 512;

  bool Outgrown() const { return recent_.size() + dead_ > std::max(kMinChanges, sorted_.size() / 16); }

  T* FindSorted(const T& key) {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key, Order());
    if (it == sorted_.end() || Order()(key, *it) || it->dead) return nullptr;
    return &*it;
  }

  // Settles the unsorted adds: into the set, or, in bulk, into a rebuild.
  void Place() {
    if (unsorted_size_ == 0) return;
    if (unsorted_size_ + recent_.size() > std::max(kMinChanges, sorted_.size() / 16)) {
      Rebuild();
      return;
    }
    for (std::vector<T>& chunk : unsorted_) {
      for (T& token : chunk) {
        const bool added = recent_.insert(std::move(token)).second;
        CHECK(added);  // an add never brings a token that is held
      }
    }
    unsorted_.clear();
    unsorted_size_ = 0;
  }

  // Moves the adds not yet placed, which are unique, out in order. Most adds
  // come in bulk and in runs that are in order already (the objects of a
  // scan come by id, and one word's tokens of them in the order of their
  // ids): the tokens are ordered by the first bytes of their texts, which
  // moves small keys, not tokens, each token then moved once to its place,
  // and only a run of tokens with equal heads that is not in order yet is
  // sorted again, in place.
  std::vector<T> TakeSortedAdds() {
    std::vector<T> sorted;
    sorted.reserve(unsorted_size_);
    if (unsorted_size_ < kSortedByHeads) {
      for (std::vector<T>& chunk : unsorted_) {
        for (T& token : chunk) sorted.push_back(std::move(token));
      }
      std::sort(sorted.begin(), sorted.end(), Order());
      unsorted_.clear();
      unsorted_size_ = 0;
      return sorted;
    }
    // A key's place is its token's among the adds; equal heads keep the
    // order they came in. Every chunk but the last is full.
    std::vector<std::pair<uint64_t, uint32_t>> keys;
    keys.reserve(unsorted_size_);
    for (const std::vector<T>& chunk : unsorted_) {
      for (const T& token : chunk) keys.emplace_back(HeadKey(token.text, 0), static_cast<uint32_t>(keys.size()));
    }
    SortByHead(&keys);
    // The tokens are read in no order: the next ones are fetched while one
    // is moved.
    auto token_at = [this](uint32_t place) -> T& { return unsorted_[place / kChunk][place % kChunk]; };
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i + static_cast<size_t>(kPrefetchAhead) < keys.size()) {
        const char* ahead = reinterpret_cast<const char*>(&token_at(keys[i + kPrefetchAhead].second));
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + sizeof(T) - 1);
      }
      sorted.push_back(std::move(token_at(keys[i].second)));
    }
    unsorted_.clear();
    unsorted_size_ = 0;
    // Texts with different heads order as their heads do; within a run of
    // equal heads the order is the tokens' own.
    for (size_t begin = 0; begin < keys.size();) {
      size_t end = begin + 1;
      while (end < keys.size() && keys[end].first == keys[begin].first) ++end;
      if (end - begin > 1 && !InOrder(sorted.begin() + begin, sorted.begin() + end)) {
        std::sort(sorted.begin() + begin, sorted.begin() + end, Order());
      }
      begin = end;
    }
    return sorted;
  }

  // A stable sort of (head, place) keys by head: a radix sort, a byte of the
  // head a pass from the last, skipping the bytes that all heads share (the
  // zeros past the end of short words, the letters of a common first word).
  static void SortByHead(std::vector<std::pair<uint64_t, uint32_t>>* keys) {
    std::vector<std::pair<uint64_t, uint32_t>> buffer(keys->size());
    for (int shift = 0; shift < 64; shift += 8) {
      size_t starts[256] = {};
      for (const auto& key : *keys) ++starts[(key.first >> shift) & 0xff];
      if (starts[(keys->front().first >> shift) & 0xff] == keys->size()) continue;
      size_t start = 0;
      for (size_t& count : starts) start += std::exchange(count, start);
      for (const auto& key : *keys) buffer[starts[(key.first >> shift) & 0xff]++] = key;
      keys->swap(buffer);
    }
  }

  // Whether [begin, end) is strictly ascending.
  template <typename It>
  static bool InOrder(It begin, It end) {
    for (It next = begin + 1; next < end; ++begin, ++next) {
      if (!Order()(*begin, *next)) return false;
    }
    return true;
  }

  void Rebuild() {
    std::vector<T> changes = TakeSortedAdds();
    if (!recent_.empty()) {
      std::vector<T> adds = std::move(changes);
      changes.clear();
      changes.reserve(recent_.size() + adds.size());
      std::merge(std::make_move_iterator(adds.begin()), std::make_move_iterator(adds.end()), recent_.begin(),
                 recent_.end(), std::back_inserter(changes), Order());
    }
    recent_.clear();
    if (sorted_.size() == dead_) {
      // Nothing to merge with: the changes are the array.
      CHECK(InOrder(changes.begin(), changes.end()));  // an add never brings a token that is held
      sorted_ = std::move(changes);
      dead_ = 0;
      return;
    }
    std::vector<T> merged;
    merged.reserve(sorted_.size() - dead_ + changes.size());
    auto c = changes.begin();
    for (T& token : sorted_) {
      if (token.dead) continue;
      while (c != changes.end() && Order()(*c, token)) merged.push_back(std::move(*c++));
      CHECK(c == changes.end() || Order()(token, *c));  // an add never brings a token that is held
      merged.push_back(std::move(token));
    }
    for (; c != changes.end(); ++c) merged.push_back(std::move(*c));
    sorted_ = std::move(merged);
    dead_ = 0;
  }

  std::vector<T> sorted_;  // in order; dead tokens keep their place
  size_t dead_ = 0;
  std::set<T, Order> recent_;  // adds since the last rebuild, in order
  // Adds not yet placed, in chunks of kChunk (the last may hold fewer), and
  // how many.
  std::vector<std::vector<T>> unsorted_;
  size_t unsorted_size_ = 0;
};

// The keys of the sources that show a thread: "Thread" for the stored
// thread, a fragment's source key for each fragment. Nearly every thread is
// shown by its stored copy, most by nothing else: that key is a flag, and
// only the others take a set.
class SourceKeys {
 public:
  static constexpr std::string_view kStoredThread = "Thread";

  void Insert(const std::string& key) {
    if (key == kStoredThread) {
      stored_ = true;
    } else {
      others_.insert(key);
    }
  }
  void Erase(const std::string& key) {
    if (key == kStoredThread) {
      stored_ = false;
    } else {
      others_.erase(key);
    }
  }
  // Inserts or erases the stored thread's key.
  void SetStored(bool shown) { stored_ = shown; }
  // Takes over the keys of `keys`.
  void Assign(std::set<std::string> keys) {
    stored_ = keys.erase(std::string(kStoredThread)) > 0;
    others_ = std::move(keys);
  }
  bool empty() const { return !stored_ && others_.empty(); }
  // Every key, for tests.
  std::set<std::string> Keys() const {
    std::set<std::string> keys = others_;
    if (stored_) keys.emplace(kStoredThread);
    return keys;
  }

 private:
  bool stored_ = false;
  std::set<std::string> others_;
};

}  // namespace autocomplete_internal

// What a query reads of a thread it takes as a candidate, one cache line a
// thread, in one array in the order the threads came (Index::thread_heads_):
// the candidates of a word lie close together there, where the thread
// entries lie scattered over the heap. AddThread sets it with the entry's
// own fields.
struct alignas(64) Autocomplete::ThreadHead {
  // How many bytes of the title's normal form the head keeps.
  static constexpr size_t kTitleHead = 16;

  // Scratch of the queries that only titles can match, which change it
  // under the lock they hold: the query that last took the thread as a
  // candidate, and the candidate's place in that query's list.
  mutable uint64_t query_mark = 0;
  mutable uint32_t query_slot = 0;
  int32_t kinds = 0;
  double log_affinity = 0.0;  // log1p of the thread's affinity
  int64_t last_modify_usec = 0;
  int64_t last_opened_usec = 0;
  uint32_t title_normal_size = 0;  // bytes of the title's normal form
  // Whether title_normal_size and title_head are those of the title: false
  // for a title that is not all ASCII, which a query reads itself.
  bool title_normal_known = false;
  char title_head[kTitleHead] = {};  // the normal form's first bytes, the rest zero
};

struct Autocomplete::ThreadEntry {
  int32_t kinds = 0;
  std::string id;
  std::string title;
  std::string secret_path;
  bool hidden = false;
  double affinity = 0.0;
  autocomplete_internal::ValueList values;
  autocomplete_internal::LinkList links;
  int64_t last_modify_usec = 0;
  int64_t last_opened_usec = 0;
  // The updated_usec of the thread's last indexed version; every thread
  // entry is made by indexing a version.
  int64_t updated_usec = 0;
  // The keys of the sources that show the thread; hidden when none.
  autocomplete_internal::SourceKeys sources;
  uint32_t ordinal = 0;  // its place in Index::thread_heads_
};

struct Autocomplete::Index {
  // Removes every token of the entry, whatever adder put it there.
  void RemoveTokensOf(Entry* entry);
  // Adds a token to the entry; a text the entry already has stays as it is.
  void InsertToken(int32_t kinds, Entry* entry, std::string_view text);

  // Files the folder under `root`, listed when `visible`, and takes it out
  // of the root it was filed under before, if another.
  void FileFolder(const std::string& id, const std::string& root, bool visible);
  // Takes the folder out of the root it is filed under.
  void UnfileFolder(const std::string& id);

  // Adds or removes the thread tokens of one value.
  void InsertThreadTokens(const ThreadEntry* thread, const Value& value);
  void EraseThreadTokens(const ThreadEntry* thread, const Value& value);

  autocomplete_internal::TokenArray<Token, autocomplete_internal::TokenOrder> tokens_;
  // Looked up by key only.
  autocomplete_internal::StringMap<std::string> contact_by_user_;
  autocomplete_internal::StringMap<std::string> contact_by_thread_;
  autocomplete_internal::StringMap<std::string> member_by_user_;
  std::map<std::string, std::shared_ptr<std::set<std::string>>> folders_by_path_root_;
  std::map<std::string, std::string> path_root_of_folder_;  // the key of folders_by_path_root_ it is filed under
  autocomplete_internal::StringMap<bool> thread_has_table_;
  std::map<std::string, bool> workgroup_flags_;
  autocomplete_internal::TokenArray<ThreadToken, autocomplete_internal::ThreadTokenOrder> thread_tokens_;
  autocomplete_internal::StringMap<std::shared_ptr<autocomplete_internal::LinkSet>> links_by_target_;
  // Secret paths of threads and folders, and url slugs, to the object's id;
  // looked up by key only.
  autocomplete_internal::StringMap<std::string> secret_paths_;
  autocomplete_internal::StringMap<std::string> thread_url_slugs_;
  autocomplete_internal::StringMap<std::string> folder_url_slugs_;
  // Thread id to thread entry.
  autocomplete_internal::StringMap<std::unique_ptr<ThreadEntry>> threads_;
  std::vector<ThreadHead> thread_heads_;  // by ThreadEntry::ordinal

  // Scratch of AddThread, empty between its calls; kept so that a thread
  // costs no lists of its own.
  autocomplete_internal::ValueList new_values_;
  std::vector<std::shared_ptr<LinkedEntryValue>> new_links_;
  std::vector<std::pair<ThreadEntry*, std::shared_ptr<Value>>> drop_values_;
  std::vector<std::pair<ThreadEntry*, std::shared_ptr<LinkedEntryValue>>> drop_links_;
  std::vector<std::shared_ptr<Value>> add_values_;
  std::vector<std::shared_ptr<LinkedEntryValue>> add_links_;
  // The distinct words of the value being indexed, viewing its normal form.
  std::vector<std::string_view> words_;
};

// What every index starts with: the emoji entries, made once a process as the
// first adds of an index make them, and only read after (emoji.cc). Every
// index copies them: its queries write marks into its heads, and its adders
// may change an emoji's entry like any other.
struct Autocomplete::EmojiEntries {
  std::vector<Entry> entries;    // by ordinal
  std::vector<uint32_t> by_id;   // the ordinals in id order
  std::vector<EntryHead> heads;  // by ordinal
  std::vector<Token> tokens;     // in order, each entry one of `entries`
};

}  // namespace syncer

#endif  // SYNCER_CORE_AUTOCOMPLETE_INDEX_H_
