/*
 * Keeps entries, their heads and the word tokens in step as objects are written, and answers plain
 * lookups by id, slug or path. An entry lives in entries_ under its id, and its ordinal is its
 * fixed place in heads_, which repeats its kinds and affinity beside the start of its normal form.
 * AddEntry finds or makes the entry, then SetEntry writes both places and rebuilds the tokens if
 * the name or visibility changed. Tokens hold raw pointers and are removed by building a matching
 * key, so the word lists kept with entries and values must mirror what was inserted.
 */
#include "syncer/core/autocomplete/index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include "syncer/core/autocomplete/normalize.h"

namespace syncer {

namespace autocomplete_internal {

size_t CombineHash(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The weight takes no part. Thread id, kind and text must not change while a value sits in a
// hashed container, or it can no longer be found there.
size_t ValueHash::operator()(const Value& value) const {
  size_t h = std::hash<std::string>()(value.thread_id);
  h = CombineHash(h, std::hash<int32_t>()(value.kind));
  return CombineHash(h, std::hash<std::string>()(value.text));
}

// Hashes what the pointer leads to, so two separately made links with the same thread, kind and
// target hash alike. The link must not be null.
size_t LinkHash::operator()(const std::shared_ptr<LinkedEntryValue>& link) const {
  size_t h = std::hash<std::string>()(link->thread_id);
  h = CombineHash(h, std::hash<int32_t>()(link->kind));
  return CombineHash(h, std::hash<std::string>()(link->target_id));
}

// Orders by text, kind, falling weight, thread id and finally value address. The integer heads go
// first because they often settle a comparison without reading the strings.
bool ThreadTokenOrder::operator()(const ThreadToken& a, const ThreadToken& b) const {
  if (a.text_head != b.text_head) return a.text_head < b.text_head;
  // When both texts fit in the 8 bytes of a head, equal heads leave only the length to tell them
  // apart. A longer text needs the full comparison.
  if (a.text.size() > 8 || b.text.size() > 8) {
    if (const int c = a.text.compare(b.text); c != 0) return c < 0;
  } else if (a.text.size() != b.text.size()) {
    return a.text.size() < b.text.size();
  }
  if (a.kind != b.kind) return a.kind < b.kind;
  // Weights are finite (the adders see to it), so this is a strict order.
  if (a.weight != b.weight) return a.weight > b.weight;
  if (a.thread != b.thread) {
    if (a.id_head[0] != b.id_head[0]) return a.id_head[0] < b.id_head[0];
    if (a.id_head[1] != b.id_head[1]) return a.id_head[1] < b.id_head[1];
    // The two id heads cover 16 bytes, so the thread is followed to its id only when one of the
    // ids is longer.
    if (a.id_size > 16 || b.id_size > 16) {
      if (const int c = a.thread->id.compare(b.thread->id); c != 0) return c < 0;
    } else if (a.id_size != b.id_size) {
      return a.id_size < b.id_size;
    }
  }
  // Keeps apart two values of one thread that agree in text, kind and weight. std::less gives a
  // total order even for pointers to unrelated objects, which a plain < does not promise.
  return std::less<const Value*>()(a.value, b.value);
}

}  // namespace autocomplete_internal

Autocomplete::ThreadToken::IdHeads::IdHeads(const std::string& id)
    : head{autocomplete_internal::HeadKey(id, 0), autocomplete_internal::HeadKey(id, 8)},
      size(static_cast<uint32_t>(id.size())) {}

// The text head is read from the stored member, not the parameter, so the struct must declare text
// before text_head: members are initialised in declaration order.
Autocomplete::ThreadToken::ThreadToken(std::string_view text, const ThreadEntry* thread, const IdHeads& id,
                                       const Value* value, double weight, int32_t kind)
    : text(text),
      thread(thread),
      value(value),
      ordinal(thread->ordinal),
      weight(weight),
      text_head(autocomplete_internal::HeadKey(this->text, 0)),
      id_head{id.head[0], id.head[1]},
      id_size(id.size),
      kind(kind) {}

Autocomplete::ThreadToken::ThreadToken(std::string_view text, const ThreadEntry* thread, const Value* value,
                                       double weight, int32_t kind)
    : ThreadToken(text, thread, IdHeads(thread->id), value, weight, kind) {}

// The key carries kinds 0 whatever the token was added with, so this relies on Remove matching by
// word and entry.
void Autocomplete::Index::RemoveTokensOf(Entry* entry) {
  for (const std::string& word : entry->words) tokens_.Remove(Token{word, entry, 0});
  entry->words.clear();
}

void Autocomplete::Index::InsertToken(int32_t kinds, Entry* entry, std::string_view text) {
  // An entry has a few words: its own list tells faster than the array
  // whether the token is held.
  if (std::find(entry->words.begin(), entry->words.end(), text) != entry->words.end()) return;
  // This list is what RemoveTokensOf works from; a token added without being listed here would
  // outlive its name.
  entry->words.emplace_back(text);
  tokens_.Add(Token{std::string(text), entry, kinds, entry->ordinal});
}

void Autocomplete::Index::FileFolder(const std::string& id, const std::string& root, bool visible) {
  auto [filed, inserted] = path_root_of_folder_.try_emplace(id, root);
  // A folder moving from root A to root B leaves A's set first. UnfileFolder erases the map item
  // that filed points at, so the iterator must be taken anew.
  if (!inserted && filed->second != root) {
    UnfileFolder(id);
    filed = path_root_of_folder_.emplace(id, root).first;
  }
  // A root once known stays known, with no folder left under it or not.
  auto& ids = folders_by_path_root_[root];
  if (!ids) ids = std::make_shared<std::set<std::string>>();
  // A hidden folder stays recorded under its root and is only left out of the set, so a later
  // visible write puts it back.
  if (visible) {
    ids->insert(id);
  } else {
    ids->erase(id);
  }
}

void Autocomplete::Index::UnfileFolder(const std::string& id) {
  auto filed = path_root_of_folder_.find(id);
  if (filed == path_root_of_folder_.end()) return;
  if (auto ids = folders_by_path_root_.find(filed->second); ids != folders_by_path_root_.end()) {
    ids->second->erase(id);
  }
  // Erased last, since the root it holds is needed to find the set above.
  path_root_of_folder_.erase(filed);
}

// The tokens keep the address of value, so pass the stored object, not a copy, and leave it in
// place until EraseThreadTokens has run.
void Autocomplete::Index::InsertThreadTokens(const ThreadEntry* thread, const Value& value) {
  const ThreadToken::IdHeads id(thread->id);
  for (const std::string& word : value.words)
    thread_tokens_.Emplace(word, thread, id, &value, value.weight, value.kind);
}

// Weight, kind and value address are part of the sort order. Call this before changing any of them
// or the word list, or the keys built here will not match the stored tokens.
void Autocomplete::Index::EraseThreadTokens(const ThreadEntry* thread, const Value& value) {
  const ThreadToken::IdHeads id(thread->id);
  for (const std::string& word : value.words) {
    thread_tokens_.Remove(ThreadToken{word, thread, id, &value, value.weight, value.kind});
  }
}

Autocomplete::Autocomplete(const proto::rollouts::RolloutState& rollouts, const std::string& user_id)
    : rollouts_(std::make_unique<proto::rollouts::RolloutState>(rollouts)),
      user_id_(user_id),
      index_(std::make_unique<Index>()) {
  CopyEmojiEntries();
}

// Must not copy the emoji entries: SharedEmojiEntries makes its index this way inside its static
// initialiser, which the copy would enter again.
Autocomplete::Autocomplete(NoEmoji)
    : rollouts_(std::make_unique<proto::rollouts::RolloutState>()), index_(std::make_unique<Index>()) {}

Autocomplete::~Autocomplete() {
  // Tokens point at entries: the index goes first.
  index_.reset();
}

void Autocomplete::set_domain(const std::string& domain) { domain_ = domain; }

Autocomplete::Entries::iterator Autocomplete::FindOrMakeEntry(const std::string& id, bool* created) {
  auto [it, made] = entries_.try_emplace(id);
  *created = made;
  if (made) {
    it->second = std::make_unique<Entry>();
    // Entries are never removed, so an ordinal stays valid: after 1,726 emoji, numbered from 0,
    // the next new entry gets 1726. Growing heads_ can move it, so take references to heads only
    // afterwards.
    it->second->ordinal = static_cast<uint32_t>(heads_.size());
    heads_.emplace_back();
  }
  return it;
}

void Autocomplete::AddEntry(int kinds, const std::string& id, const std::string& name, bool hidden,
                            const std::string& extra, double affinity) {
  bool created = false;
  const auto it = FindOrMakeEntry(id, &created);
  SetEntry(it, created, kinds, name, hidden, extra, affinity);
}

Autocomplete::Entry* Autocomplete::SetEntry(Entries::iterator it, bool created, int kinds, const std::string& name,
                                            bool hidden, const std::string& extra, double affinity) {
  const bool effective_hidden = hidden || name.empty();
  Entry* entry = it->second.get();
  EntryHead& head = heads_[entry->ordinal];
  // Must be worked out before the assignments below overwrite the old name and hidden flag.
  const bool changed = created || entry->hidden != effective_hidden || entry->name != name;
  entry->kinds = kinds;
  entry->id = it->first;
  entry->name = name;
  entry->extra = extra;
  entry->hidden = effective_hidden;
  entry->affinity = affinity;
  head.kinds = kinds;
  head.affinity = affinity;
  if (!changed) return entry;

  index_->RemoveTokensOf(entry);
  // Cleared before the hidden case returns, so a hidden entry does not keep the normal form of its
  // former name as known.
  head.normal_known = false;
  if (effective_hidden) return entry;
  std::string& normal = normal_scratch_;
  normal.clear();
  int32_t count = 0;
  Index* const index = index_.get();  // the callback runs under the caller's lock
  // A malformed name has an empty normal form, which no query begins.
  if (internal::NormalizeUtf8(name, &normal)) {
    internal::ForEachNormalToken(normal, [&](std::string_view token) {
      index->InsertToken(kinds, entry, token);
      ++count;
    });
  }
  entry->token_count = count;
  head.normal_size = static_cast<uint32_t>(normal.size());
  // Wipes the previous name's bytes: writing "ann" over "annabel" would otherwise leave "abel"
  // behind it. A form longer than the head is cut, while normal_size keeps its full length.
  std::fill(std::begin(head.normal_head), std::end(head.normal_head), '\0');
  std::memcpy(head.normal_head, normal.data(), std::min(normal.size(), EntryHead::kNormalHead));
  head.normal_known = true;
  return entry;
}

void Autocomplete::RemoveTokensForIds(const std::map<std::string, std::string>& replaced_ids) {
  if (replaced_ids.empty()) return;
  Lock lock(&lock_);
  for (const auto& [temp_id, server_id] : replaced_ids) {
    // Name and hidden flag stay as they were, so a later AddEntry that repeats both does not bring
    // the tokens back.
    if (auto entry = entries_.find(temp_id); entry != entries_.end()) index_->RemoveTokensOf(entry->second.get());
    index_->UnfileFolder(temp_id);
  }
}

void Autocomplete::PlaceAddedWords() {
  Lock lock(&lock_);
  index_->tokens_.PlaceAdds();
  index_->thread_tokens_.PlaceAdds();
}

namespace {

// The map is read in place, so the caller must hold the index lock throughout.
template <typename Map>
bool CopyFound(const Map& map, const std::string& key, std::string* out) {
  auto it = map.find(key);
  if (it == map.end()) return false;
  *out = it->second;
  return true;
}

}  // namespace

bool Autocomplete::GetIdForSecretPath(const std::string& secret_path, std::string* id) {
  Lock lock(&lock_);
  return CopyFound(index_->secret_paths_, secret_path, id);
}

bool Autocomplete::GetThreadIdForUrlSlug(const std::string& url_slug, std::string* id) {
  Lock lock(&lock_);
  return CopyFound(index_->thread_url_slugs_, url_slug, id);
}

bool Autocomplete::GetFolderIdForUrlSlug(const std::string& url_slug, std::string* id) {
  Lock lock(&lock_);
  return CopyFound(index_->folder_url_slugs_, url_slug, id);
}

bool Autocomplete::GetContactIdForUserId(const std::string& user_id, std::string* contact_id) {
  Lock lock(&lock_);
  return CopyFound(index_->contact_by_user_, user_id, contact_id);
}

bool Autocomplete::GetContactIdForThreadId(const std::string& thread_id, std::string* contact_id) {
  Lock lock(&lock_);
  return CopyFound(index_->contact_by_thread_, thread_id, contact_id);
}

bool Autocomplete::GetCompanyMemberIdForUserId(const std::string& user_id, std::string* company_member_id) {
  Lock lock(&lock_);
  return CopyFound(index_->member_by_user_, user_id, company_member_id);
}

bool Autocomplete::GetFolderIdsForPathRoot(const std::string& root, std::vector<std::string>* ids) {
  Lock lock(&lock_);
  auto it = index_->folders_by_path_root_.find(root);
  // A known root without visible folders gives true and appends nothing, which tells it from a
  // root never seen.
  if (it == index_->folders_by_path_root_.end()) return false;
  ids->insert(ids->end(), it->second->begin(), it->second->end());
  return true;
}

void Autocomplete::ListVisibleEntryIds(int kinds, std::vector<std::string>* ids) {
  // Masks the request, not the entry: COMPANY_MEMBER alone lists nothing, but an entry that also
  // has another requested bit is still listed.
  kinds &= ~proto::autocomplete::COMPANY_MEMBER;
  Lock lock(&lock_);
  for (const auto& [id, entry] : entries_) {
    if (!entry->hidden && (entry->kinds & kinds) != 0) ids->push_back(id);
  }
}

bool Autocomplete::FilterThreadsWithTables(const std::vector<std::string>& thread_ids, std::vector<std::string>* out) {
  Lock lock(&lock_);
  for (const std::string& id : thread_ids) {
    auto it = index_->thread_has_table_.find(id);
    // A thread with no record is passed over like one recorded without a table, and an id given
    // twice is appended twice.
    if (it != index_->thread_has_table_.end() && it->second) out->push_back(id);
  }
  return true;
}

bool Autocomplete::GetAffinity(const std::string& id, double* affinity) {
  Lock lock(&lock_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    *affinity = it->second->affinity;
    return true;
  }
  if (auto it = index_->threads_.find(id); it != index_->threads_.end()) {
    *affinity = it->second->affinity;
    return true;
  }
  return false;
}

bool Autocomplete::GetDisplayName(const std::string& id, std::string* name) {
  Lock lock(&lock_);
  // An entry wins over a thread with the same id, even when its name and extra text are both
  // empty; the result is then true with an empty name.
  if (auto it = entries_.find(id); it != entries_.end()) {
    *name = it->second->extra.empty() ? it->second->name : it->second->extra;
    return true;
  }
  if (auto it = index_->threads_.find(id); it != index_->threads_.end()) {
    *name = it->second->title;
    return true;
  }
  return false;
}

}  // namespace syncer
