#include "syncer/core/autocomplete/index.h"

#include <string_view>
#include <utility>

#include "syncer/core/autocomplete/normalize.h"

namespace syncer {

namespace autocomplete_internal {

size_t CombineHash(size_t seed, size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

size_t ValueHash::operator()(const Value& value) const {
  size_t h = std::hash<std::string>()(value.thread_id);
  h = CombineHash(h, std::hash<int32_t>()(value.kind));
  return CombineHash(h, std::hash<std::string>()(value.text));
}

size_t LinkHash::operator()(const std::shared_ptr<LinkedEntryValue>& link) const {
  size_t h = std::hash<std::string>()(link->thread_id);
  h = CombineHash(h, std::hash<int32_t>()(link->kind));
  return CombineHash(h, std::hash<std::string>()(link->target_id));
}

size_t ThreadTokenHash::operator()(const std::shared_ptr<ThreadToken>& token) const {
  return CombineHash(std::hash<const Value*>()(token->value.get()), std::hash<std::string>()(token->text));
}

bool ThreadTokenOrder::operator()(const std::shared_ptr<ThreadToken>& a, const std::shared_ptr<ThreadToken>& b) const {
  if (const int c = a->text.compare(b->text); c != 0) return c < 0;
  const Value* x = a->value.get();
  const Value* y = b->value.get();
  if (x == nullptr || y == nullptr) return x == nullptr && y != nullptr;
  if (x->kind != y->kind) return x->kind < y->kind;
  // Weights are finite (the adders see to it), so this is a strict order.
  if (x->weight != y->weight) return x->weight > y->weight;
  if (const int c = x->thread_id.compare(y->thread_id); c != 0) return c < 0;
  return std::less<const Value*>()(x, y);
}

}  // namespace autocomplete_internal

using autocomplete_internal::ThreadTokenSet;

void Autocomplete::Index::RemoveTokensOf(std::string_view id) {
  auto it = tokens_by_id_.lower_bound(id);
  while (it != tokens_by_id_.end() && (*it)->id() == id) {
    auto owner = tokens_by_text_.find(**it);
    it = tokens_by_id_.erase(it);
    tokens_by_text_.erase(owner);
  }
}

void Autocomplete::Index::InsertToken(int32_t kinds, const Entry* entry, std::string text) {
  auto [it, inserted] = tokens_by_text_.insert(Token{kinds, entry, std::move(text)});
  if (inserted) tokens_by_id_.insert(&*it);
}

void Autocomplete::Index::FileFolder(const std::string& id, const std::string& root, bool visible) {
  auto [filed, inserted] = path_root_of_folder_.try_emplace(id, root);
  if (!inserted && filed->second != root) {
    UnfileFolder(id);
    filed = path_root_of_folder_.emplace(id, root).first;
  }
  // A root once known stays known, with no folder left under it or not.
  auto& ids = folders_by_path_root_[root];
  if (!ids) ids = std::make_shared<std::set<std::string>>();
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
  path_root_of_folder_.erase(filed);
}

void Autocomplete::Index::InsertThreadTokens(const ThreadTokenSet& tokens) {
  for (const auto& token : tokens) thread_tokens_.insert(token);
}

void Autocomplete::Index::EraseThreadTokens(const ThreadTokenSet& tokens) {
  for (const auto& token : tokens) thread_tokens_.erase(token);
}

Autocomplete::Autocomplete(const proto::rollouts::RolloutState& rollouts, const std::string& user_id)
    : rollouts_(std::make_unique<proto::rollouts::RolloutState>(rollouts)),
      user_id_(user_id),
      index_(std::make_unique<Index>()) {
  AddEmojiEntries();
}

Autocomplete::~Autocomplete() {
  // Tokens point at entries: the index goes first.
  index_.reset();
}

void Autocomplete::set_domain(const std::string& domain) { domain_ = domain; }

void Autocomplete::AddEntry(int kinds, const std::string& id, const std::string& name, bool hidden,
                            const std::string& extra, double affinity) {
  const bool effective_hidden = hidden || name.empty();
  auto [it, created] = entries_.try_emplace(id);
  if (created) it->second = std::make_unique<Entry>();
  Entry* entry = it->second.get();
  const bool changed = created || entry->hidden != effective_hidden || entry->name != name;
  entry->kinds = kinds;
  entry->id = id;
  entry->name = name;
  entry->extra = extra;
  entry->hidden = effective_hidden;
  entry->affinity = affinity;
  if (!changed) return;

  index_->RemoveTokensOf(id);
  if (effective_hidden) return;
  std::string normal;
  int32_t count = 0;
  Index* const index = index_.get();  // the callback runs under the caller's lock
  if (internal::NormalizeUtf8(name, &normal)) {
    internal::ForEachNormalToken(normal, [&](std::string_view token) {
      index->InsertToken(kinds, entry, std::string(token));
      ++count;
    });
  }
  entry->token_count = count;
}

void Autocomplete::RemoveTokensForIds(const std::map<std::string, std::string>& replaced_ids) {
  if (replaced_ids.empty()) return;
  Lock lock(&lock_);
  for (const auto& [temp_id, server_id] : replaced_ids) {
    index_->RemoveTokensOf(temp_id);
    index_->UnfileFolder(temp_id);
  }
}

namespace {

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
  return CopyFound(secret_paths_, secret_path, id);
}

bool Autocomplete::GetThreadIdForUrlSlug(const std::string& url_slug, std::string* id) {
  Lock lock(&lock_);
  return CopyFound(thread_url_slugs_, url_slug, id);
}

bool Autocomplete::GetFolderIdForUrlSlug(const std::string& url_slug, std::string* id) {
  Lock lock(&lock_);
  return CopyFound(folder_url_slugs_, url_slug, id);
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
  if (it == index_->folders_by_path_root_.end()) return false;
  ids->insert(ids->end(), it->second->begin(), it->second->end());
  return true;
}

void Autocomplete::ListVisibleEntryIds(int kinds, std::vector<std::string>* ids) {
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
  if (auto it = threads_.find(id); it != threads_.end()) {
    *affinity = it->second->affinity;
    return true;
  }
  return false;
}

bool Autocomplete::GetDisplayName(const std::string& id, std::string* name) {
  Lock lock(&lock_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    *name = it->second->extra.empty() ? it->second->name : it->second->extra;
    return true;
  }
  if (auto it = threads_.find(id); it != threads_.end()) {
    *name = it->second->title;
    return true;
  }
  return false;
}

}  // namespace syncer
