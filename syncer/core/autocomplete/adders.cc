// The per-type adders: how stored objects and fragments become entries,
// tokens, thread values and links.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/index.h"
#include "syncer/core/autocomplete/normalize.h"
#include "syncer/core/runtime/id.h"

namespace syncer {
namespace {

using autocomplete_internal::LinkList;
using autocomplete_internal::LinkSet;
using autocomplete_internal::ValueList;

constexpr int kUser = proto::autocomplete::USER;
constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kCompanyMember = proto::autocomplete::COMPANY_MEMBER;
constexpr int kAddressBookContact = proto::autocomplete::ADDRESS_BOOK_CONTACT;
constexpr int kNumberedItem = proto::autocomplete::KIND_BIT_8;
constexpr int kWorkgroup = proto::autocomplete::WORKGROUP;
constexpr int kViaFragment = proto::autocomplete::VIA_FRAGMENT;
constexpr int kInvitedCompanyMember = proto::autocomplete::INVITED_COMPANY_MEMBER;
constexpr int kElementConfig = proto::autocomplete::ELEMENT_CONFIG;
constexpr int kKestraneRecord = proto::autocomplete::KESTRANE_RECORD;

constexpr int kTitle = 1;
constexpr int kAuthor = 2;
constexpr int kEditor = 3;
constexpr int kPhrase = 4;

// Calls `callback(std::string_view token)` for every token of `text`.
template <typename Callback>
void ForEachTokenOf(const std::string& text, Callback&& callback) {
  std::string normal;
  if (internal::NormalizeUtf8(text, &normal)) internal::ForEachNormalToken(normal, callback);
}

// The entry kind of a thread class, or 0 for a class that is not indexed.
int ThreadKind(proto::threads::ThreadEnum_Class thread_class) {
  switch (thread_class) {
    case proto::threads::ThreadEnum::DOCUMENT:
      return proto::autocomplete::DOCUMENT_THREAD;
    case proto::threads::ThreadEnum::TWO_PERSON_CHAT:
      return proto::autocomplete::TWO_PERSON_CHAT_THREAD;
    case proto::threads::ThreadEnum::GROUP_CHAT:
      return proto::autocomplete::GROUP_CHAT_THREAD;
    case proto::threads::ThreadEnum::CHANNEL:
      return proto::autocomplete::CHANNEL_THREAD;
    default:
      return 0;
  }
}

std::shared_ptr<Autocomplete::Value> MakeValue(const std::string& thread_id, int kind, const std::string& text,
                                               double weight) {
  auto value = std::make_shared<Autocomplete::Value>();
  value->thread_id = thread_id;
  value->kind = kind;
  value->text = text;
  value->weight = weight;
  return value;
}

std::shared_ptr<Autocomplete::LinkedEntryValue> MakeLink(const std::string& thread_id, int kind,
                                                         const std::string& target_id, double weight) {
  auto link = std::make_shared<Autocomplete::LinkedEntryValue>();
  link->thread_id = thread_id;
  link->kind = kind;
  link->target_id = target_id;
  link->weight = weight;
  return link;
}

// The head of an ASCII title, as a query compares the title with its own
// normal form (byte by byte, a byte in the normal form for each): the
// title's size and its first bytes in the normal form. A title with other
// bytes has none, and a query reads the title itself.
void SetTitleHead(const std::string& title, Autocomplete::ThreadHead* head) {
  std::fill(std::begin(head->title_head), std::end(head->title_head), '\0');
  head->title_normal_known =
      std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!head->title_normal_known) {
    head->title_normal_size = 0;
    return;
  }
  head->title_normal_size = static_cast<uint32_t>(title.size());
  const size_t bytes = std::min(title.size(), Autocomplete::ThreadHead::kTitleHead);
  for (size_t i = 0; i < bytes; ++i) head->title_head[i] = autocomplete_internal::NormalAsciiByte(title[i]);
}

}  // namespace

void Autocomplete::AddUser(const User& user, int kinds, double affinity) {
  if (user.robot()) return;
  const bool hidden = user.deleted() || user.disabled();
  bool created = false;
  const auto existing = FindOrMakeEntry(user.id(), &created);
  const bool relink = !hidden && (created || existing->second->hidden);
  Entry* const user_entry = SetEntry(existing, created, kinds, user.name(), hidden, user.first_name(), affinity);
  if (!relink) return;

  // The person comes back: its company member's words move to the user's id,
  // so that it is found once, by the words of both.
  auto member = index_->member_by_user_.find(user.id());
  if (member == index_->member_by_user_.end()) return;
  const auto member_entry = entries_.find(member->second);
  if (member_entry == entries_.end()) return;
  for (const std::string& word : member_entry->second->words) index_->InsertToken(kinds, user_entry, word);
  SetEntry(member_entry, false, kCompanyMember, "", true, "", 0.0);
}

void Autocomplete::AddContact(const User& user, const Contact& contact) {
  Lock lock(&lock_);
  index_->contact_by_user_[user.id()] = contact.id();
  if (contact.has_thread_id()) index_->contact_by_thread_[contact.thread_id()] = contact.id();
  AddUser(user, kUser, contact.affinity());
}

void Autocomplete::RefreshUser(const User& user) {
  Lock lock(&lock_);
  auto it = entries_.find(user.id());
  if (it != entries_.end()) {
    AddUser(user, it->second->kinds, it->second->affinity);
  } else {
    AddUser(user, kUser, 0.0);
  }
}

void Autocomplete::AddUserWithAffinity(const User& user, double affinity) {
  Lock lock(&lock_);
  AddUser(user, kUser, affinity);
}

void Autocomplete::UpdateContact(const Contact& contact) {
  Lock lock(&lock_);
  index_->contact_by_user_[contact.user_id()] = contact.id();
  if (contact.has_thread_id()) index_->contact_by_thread_[contact.thread_id()] = contact.id();
  auto it = entries_.find(contact.user_id());
  if (it != entries_.end()) {
    it->second->affinity = contact.affinity();
    heads_[it->second->ordinal].affinity = contact.affinity();
  } else {
    AddEntry(kUser, contact.user_id(), "", true, "", contact.affinity());
  }
}

void Autocomplete::AddCompanyMember(const CompanyMember& member) {
  Lock lock(&lock_);
  const bool inactive = member.deleted() || member.level() < 0;
  if (inactive) {
    index_->member_by_user_.erase(member.user_id());
  } else {
    index_->member_by_user_[member.user_id()] = member.id();
  }
  auto user = entries_.find(member.user_id());
  const bool hidden = inactive || user != entries_.end();
  bool created = false;
  const auto member_entry = FindOrMakeEntry(member.id(), &created);
  Entry* owner = SetEntry(member_entry, created, kCompanyMember, member.name(), hidden, "", 0.0);
  if (inactive || member.email_address().empty()) return;
  // The e-mail words go to the person's visible user entry, to nothing while
  // that entry is hidden, and to the member while the user has no entry.
  int kinds = kCompanyMember;
  if (user != entries_.end()) {
    if (user->second->hidden) return;
    kinds = user->second->kinds;
    owner = user->second.get();
  }
  Index* const index = index_.get();  // the callback runs under the lock held here
  ForEachTokenOf(member.email_address(), [&](std::string_view token) { index->InsertToken(kinds, owner, token); });
}

void Autocomplete::AddInvitedCompanyMember(const InvitedCompanyMember& member) {
  if (!member.is_lightweight_user()) return;
  Lock lock(&lock_);
  const bool hidden = member.deleted() || member.level() < 0 || member.has_been_provisioned();
  AddEntry(kInvitedCompanyMember, member.id(), member.provisioning_data().name(), hidden, "", 0.0);
  if (hidden) return;
  Entry* const owner = entries_.find(member.id())->second.get();
  Index* const index = index_.get();  // the callback runs under the lock held here
  for (const std::string& email : member.provisioning_data().emails()) {
    ForEachTokenOf(email, [&](std::string_view token) { index->InsertToken(kInvitedCompanyMember, owner, token); });
  }
}

void Autocomplete::AddFolder(const Folder& folder) {
  const auto folder_class = folder.folder_class();
  if (folder_class != proto::folders::FolderEnum::STANDARD && folder_class != proto::folders::FolderEnum::PERSONAL &&
      folder_class != proto::folders::FolderEnum::TRASH) {
    return;
  }
  std::string name = folder.title();
  if (folder_class == proto::folders::FolderEnum::PERSONAL && name.empty()) name = "Private";

  Lock lock(&lock_);
  if (folder.has_url_slug()) index_->folder_url_slugs_[folder.url_slug()] = folder.id();
  if (folder.has_link_settings() && folder.link_settings().has_secret_path()) {
    index_->secret_paths_[folder.link_settings().secret_path()] = folder.id();
  }
  const bool hidden = folder.deleted() || folder.inaccessible();
  AddEntry(kFolder, folder.id(), name, hidden, "", 0.0);
  if (!folder.has_full_path()) {
    index_->UnfileFolder(folder.id());
    return;
  }
  const std::string& path = folder.full_path();
  index_->FileFolder(folder.id(), path.substr(0, path.find(',')), !hidden);
}

void Autocomplete::AddDocument(const Document& document) {
  Lock lock(&lock_);
  bool has_table = false;
  for (const auto& table : document.table_metadatas().metadatas()) has_table = has_table || !table.deleted();
  // An absent thread reads as one without a table: only a thread that has or
  // had one takes a record.
  if (has_table) {
    index_->thread_has_table_[document.thread_id()] = true;
  } else if (auto held = index_->thread_has_table_.find(document.thread_id());
             held != index_->thread_has_table_.end()) {
    held->second = false;
  }
}

void Autocomplete::AddElementConfig(const ElementConfig& config) {
  Lock lock(&lock_);
  AddEntry(kElementConfig, config.id(), config.name(), config.deleted() || config.disabled(), "", 0.0);
}

void Autocomplete::AddWorkgroup(const Workgroup& workgroup) {
  Lock lock(&lock_);
  AddEntry(kWorkgroup, workgroup.id(), workgroup.name(), workgroup.deleted() || workgroup.disabled(), "", 0.0);
  index_->workgroup_flags_[workgroup.id()] = !workgroup.has_member_level() || workgroup.member_level() < 0;
}

void Autocomplete::AddAddressBookContact(const proto::users::AddressBookContact& contact) {
  Lock lock(&lock_);
  AddEntry(kAddressBookContact, contact.id(), contact.name(), false, "", contact.affinity());
}

void Autocomplete::AddNumberedItem(int number, const std::string& name) {
  Lock lock(&lock_);
  AddEntry(kNumberedItem, std::to_string(number), name, false, "", 0.0);
}

void Autocomplete::SetObjectSource(const std::string& id, bool deleted, const std::string& source_key) {
  Lock lock(&lock_);
  // A thread entry holds its own sources; the noted ones of other objects
  // are made empty when absent.
  if (auto thread = index_->threads_.find(id); thread != index_->threads_.end()) {
    if (deleted) {
      thread->second->sources.Erase(source_key);
    } else {
      thread->second->sources.Insert(source_key);
    }
    return;
  }
  std::set<std::string>& sources = sources_[id];
  if (deleted) {
    sources.erase(source_key);
  } else {
    sources.insert(source_key);
  }
}

void Autocomplete::AddFragment(const proto::fragments::Fragment& fragment, const std::string& source_key) {
  const proto::id::Type type = ID::Type(fragment.id());
  if (type == proto::id::THREAD) {
    const proto::fragments::Fragment_Thread& summary = fragment.thread();
    Thread thread;
    thread.set_id(fragment.id());
    thread.mutable_inbox_record()->set_effective_title(summary.title());
    // Only a secret path the fragment carries may name the thread: an absent
    // one must not become the empty path.
    if (summary.has_secret_path()) thread.set_secret_path(summary.secret_path());
    thread.set_thread_class(summary.thread_class());
    thread.set_updated_usec(fragment.updated_usec());
    thread.set_author_id(summary.author_id());
    thread.set_deleted(fragment.deleted() || summary.deleted());
    thread.set_affinity(summary.score());
    if (summary.has_edit_secret_path())
      thread.mutable_edit_link_settings()->set_secret_path(summary.edit_secret_path());
    SetObjectSource(fragment.id(), fragment.deleted(), source_key);
    AddThread(thread, true);
  } else if (type == proto::id::KESTRANE_RECORD) {
    SetObjectSource(fragment.id(), fragment.deleted(), source_key);
    Lock lock(&lock_);
    AddEntry(kKestraneRecord, fragment.kestrane_record().id(), fragment.kestrane_record().name(), fragment.deleted(),
             "", 0.0);
  }
}

void Autocomplete::AddThread(const Thread& thread, bool via_fragment) {
  int kinds = ThreadKind(thread.thread_class());
  if (kinds == 0) return;
  const std::string& id = thread.id();

  Lock lock(&lock_);
  auto [slot, created] = index_->threads_.try_emplace(id);
  if (created) {
    slot->second = std::make_unique<ThreadEntry>();
    slot->second->ordinal = static_cast<uint32_t>(index_->thread_heads_.size());
    index_->thread_heads_.emplace_back();
    // The sources noted before the thread had an entry move into it.
    if (!sources_.empty()) {
      if (auto noted = sources_.find(id); noted != sources_.end()) {
        slot->second->sources.Assign(std::move(noted->second));
        sources_.erase(noted);
      }
    }
  }
  ThreadEntry* const entry = slot->second.get();
  // The stored thread's source is noted first, even for an older version;
  // under the same hold of the lock as the rest, which a query cannot tell
  // from two holds.
  autocomplete_internal::SourceKeys& sources = entry->sources;
  if (!via_fragment) sources.SetStored(!thread.deleted());
  if (!created && static_cast<uint64_t>(entry->updated_usec) > static_cast<uint64_t>(thread.updated_usec())) {
    return;  // an older version never replaces a newer one
  }
  if (thread.has_secret_path()) {
    index_->secret_paths_[thread.secret_path()] = id;
  } else if (thread.has_link_settings() && thread.link_settings().has_secret_path()) {
    index_->secret_paths_[thread.link_settings().secret_path()] = id;
  }
  if (thread.has_edit_link_settings() && thread.edit_link_settings().has_secret_path()) {
    index_->secret_paths_[thread.edit_link_settings().secret_path()] = id;
  }
  if (thread.has_url_slug()) index_->thread_url_slugs_[thread.url_slug()] = id;

  const bool hidden = sources.empty();
  if (via_fragment) kinds |= kViaFragment;

  // What this version contributes; nothing while no source shows the thread.
  // A new thread entry takes it as it comes; a held one compares it with
  // what it holds. The lists are the index's scratch, emptied on the way
  // out.
  Index* const index = index_.get();
  ValueList& new_values = index->new_values_;
  std::vector<std::shared_ptr<LinkedEntryValue>>& new_links = index->new_links_;
  if (!hidden) {
    new_values.Add(MakeValue(id, kTitle, thread.inbox_record().effective_title(), 0.0));
    if (thread.thread_class() == proto::threads::ThreadEnum::DOCUMENT) {
      new_links.push_back(MakeLink(id, kAuthor, thread.author_id(), 0.0));
      if (thread.has_search_data()) {
        const Thread_ThreadSearch& search = thread.search_data();
        std::vector<const std::string*> editors;
        if (search.has_self_interaction() && search.self_interaction().has_last_modify_usec() &&
            search.self_interaction().last_modify_usec() > 0) {
          editors.push_back(&user_id_);
        }
        for (const auto& editor : search.top_document_editors()) editors.push_back(&editor.user_id());
        const float n = static_cast<float>(editors.size());
        for (size_t i = 0; i < editors.size(); ++i) {
          new_links.push_back(MakeLink(id, kEditor, *editors[i], (n - static_cast<float>(i)) / n));
        }
        for (const auto& phrase : search.phrases()) {
          // A score that is no finite number would break the thread-token
          // order and every score made from it: it counts as no weight.
          const double weight = std::isfinite(phrase.score()) ? phrase.score() : 0.0;
          auto value = MakeValue(id, kPhrase, phrase.phrase(), weight);
          value->term_weights.assign(phrase.weights().begin(), phrase.weights().end());
          new_values.Add(std::move(value));
        }
      }
    }
  }
  // The links come in the order a set of them, filled one link at a time,
  // would hold them, the first of equal ones kept: the order in which a
  // person's links join the person's set, which queries walk.
  if (new_links.size() > 1) {
    LinkSet ordered;
    for (const auto& link : new_links) ordered.insert(link);
    new_links.assign(ordered.begin(), ordered.end());
  }

  // Values and links to drop, each with the thread entry that holds it, and
  // those to add to this thread's entry.
  auto& drop_values = index->drop_values_;
  auto& drop_links = index->drop_links_;
  auto& add_values = index->add_values_;
  auto& add_links = index->add_links_;

  if (thread.has_temp_id() && thread.temp_id() != id) {
    if (auto temp = index_->threads_.find(thread.temp_id()); temp != index_->threads_.end()) {
      for (const auto& value : temp->second->values) drop_values.emplace_back(temp->second.get(), value);
      for (const auto& link : temp->second->links) drop_links.emplace_back(temp->second.get(), link);
    }
  }

  if (created) {
    add_values.assign(new_values.begin(), new_values.end());
    add_links.swap(new_links);
  } else {
    for (const auto& value : new_values) {
      const std::shared_ptr<Value>* held = entry->values.Find(value);
      if (held == nullptr) {
        add_values.push_back(value);
      } else if ((*held)->term_weights != value->term_weights) {
        drop_values.emplace_back(entry, *held);
        add_values.push_back(value);
      } else if ((*held)->weight != value->weight) {
        // The weight orders the value's tokens: they leave the set while it
        // changes, and come back the same tokens.
        index_->EraseThreadTokens(entry, **held);
        (*held)->weight = value->weight;
        index_->InsertThreadTokens(entry, **held);
      }
    }
    for (const auto& held : entry->values) {
      if (new_values.Find(held) == nullptr) drop_values.emplace_back(entry, held);
    }
    LinkList compared_links;
    for (const auto& link : new_links) compared_links.Add(link);
    for (const auto& link : new_links) {
      const std::shared_ptr<LinkedEntryValue>* held = entry->links.Find(link);
      if (held == nullptr) {
        add_links.push_back(link);
      } else {
        (*held)->weight = link->weight;
      }
    }
    for (const auto& held : entry->links) {
      if (compared_links.Find(held) == nullptr) drop_links.emplace_back(entry, held);
    }
  }

  entry->kinds = kinds;
  entry->id = id;
  entry->title = thread.inbox_record().effective_title();
  if (via_fragment) entry->secret_path = thread.secret_path();
  entry->hidden = hidden;
  // Equal affinities are ordered by recency.
  entry->affinity = thread.affinity() + static_cast<double>(thread.updated_usec()) / 1e16;
  if (thread.has_search_data() && thread.search_data().has_self_interaction()) {
    entry->last_modify_usec = thread.search_data().self_interaction().last_modify_usec();
    entry->last_opened_usec = thread.search_data().self_interaction().last_opened_usec();
  }
  ThreadHead& head = index_->thread_heads_[entry->ordinal];
  head.kinds = entry->kinds;
  head.log_affinity = std::log1p(entry->affinity);
  head.last_modify_usec = entry->last_modify_usec;
  head.last_opened_usec = entry->last_opened_usec;
  SetTitleHead(entry->title, &head);

  for (auto& [holder, value] : drop_values) {
    index_->EraseThreadTokens(holder, *value);
    value->words.clear();
    holder->values.Erase(value);
  }
  for (auto& [holder, link] : drop_links) {
    if (auto targets = index_->links_by_target_.find(link->target_id); targets != index_->links_by_target_.end()) {
      targets->second->erase(link);
      if (targets->second->empty()) index_->links_by_target_.erase(targets);
    }
    holder->links.Erase(link);
  }
  std::vector<std::string_view>& words = index->words_;
  for (const auto& value : add_values) {
    int32_t position = 0;
    normal_scratch_.clear();
    if (!internal::NormalizeUtf8(value->text, &normal_scratch_)) normal_scratch_.clear();
    internal::ForEachNormalToken(normal_scratch_, [&](std::string_view word) {
      if (static_cast<size_t>(position) < value->term_weights.size()) {
        value->token_weights[std::string(word)] += value->term_weights[position];
      }
      // A word that comes twice in the text is one token.
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
      ++position;
    });
    value->token_count = position;
    // The value's list is made once, at its size.
    value->words.reserve(words.size());
    for (std::string_view word : words) value->words.emplace_back(word);
    words.clear();
    index_->InsertThreadTokens(entry, *value);
    entry->values.Add(value);
  }
  for (const auto& link : add_links) {
    auto& targets = index_->links_by_target_[link->target_id];
    if (!targets) targets = std::make_shared<LinkSet>();
    targets->insert(link);
    entry->links.Add(link);
  }
  entry->updated_usec = thread.updated_usec();
  new_values.clear();
  new_links.clear();
  drop_values.clear();
  drop_links.clear();
  add_values.clear();
  add_links.clear();
}

}  // namespace syncer
