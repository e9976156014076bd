/*
 * Keeps an account's unread, unseen and contact state in maps and sets, and derives its counts and
 * ordered lists from them. Written objects come in through the update methods, which adjust that
 * state under mutex_; where a list depends on it, a new sorted vector replaces the old one in
 * lists_ and Changes is told its name. Signals have two independent thresholds, the seen time for
 * the badge count and the read time for the unread list. The contact lists test company_members_,
 * so memberships must be taken in before RebuildContactIndexes runs; a later membership change
 * does not rebuild them by itself.
 */
#include "syncer/core/store/local_indexes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "threads_common.pb.h"
#include "users_common.pb.h"

namespace syncer {

namespace {

bool IsChatClass(proto::threads::ThreadEnum::Class thread_class) {
  return thread_class == proto::threads::ThreadEnum::TWO_PERSON_CHAT ||
         thread_class == proto::threads::ThreadEnum::GROUP_CHAT;
}

// Affinities come from the server: a NaN must not break the sort's order.
double SortableAffinity(double affinity) {
  // Under the descending sort a NaN lands last: affinities 3, NaN, -1 come out as 3, -1, NaN.
  return std::isnan(affinity) ? -std::numeric_limits<double>::infinity() : affinity;
}

}  // namespace

bool IsThreadUnread(const Thread& thread, const ThreadMember& member) {
  if (thread.inbox_record().has_max_inbox_visible_message_sequence()) {
    // With the thread seen to 5, the member to 8 and a newest visible message of 8, seen becomes 8
    // and the thread is read; with an empty member it stays 5 and the thread is unread.
    int64_t seen = thread.seen_message_sequence();
    if (!member.id().empty()) seen = std::max(seen, member.seen_message_sequence());
    return seen < thread.inbox_record().max_inbox_visible_message_sequence();
  }
  return thread.unread_count() != 0;
}

bool IsThreadHiddenFromInbox(const Thread& thread) {
  // An absent notification level or absent settings do not hide the thread, hence the has_ tests;
  // an absent inbox position does.
  const bool shown =
      thread.has_inbox_position() && !thread.deleted() && !thread.is_guest() &&
      (!thread.has_notification_level() || thread.notification_level() != proto::users::NotificationLevel::HIDDEN) &&
      (!thread.has_notification_settings() || thread.notification_settings().show_in_inbox());
  return !shown;
}

bool UnreadChatNeedsMember(const Thread& thread) {
  // Mirrors the conditions under which UpdateUnreadChatThread gets as far as the member's sequence
  // in IsThreadUnread. A change to either must be matched here, or writers will skip a membership
  // that matters.
  return IsChatClass(thread.thread_class()) && thread.inbox_record().has_max_inbox_visible_message_sequence();
}

LocalIndexes::LocalIndexes(const std::string& user_id, const proto::rollouts::RolloutState& rollouts)
    : user_id_(user_id), autocomplete_(rollouts, user_id) {}

LocalIndexes::~LocalIndexes() = default;

// ---- Cached lists

bool LocalIndexes::GetIndexIds(const std::string& name, IdList* ids) {
  std::shared_ptr<const IdList> list;
  {
    // Only the pointer is taken under the lock. It keeps the old list alive if a writer replaces
    // the entry while the strings are being copied.
    Lock lock(&mutex_);
    auto it = lists_.find(name);
    if (it == lists_.end()) return false;
    list = it->second;
  }
  *ids = *list;
  return true;
}

bool LocalIndexes::ListEntries(const std::string& name, std::vector<std::pair<std::string, std::string>>* entries) {
  if (name != kUnreadSignalsList) return false;
  // One hold covers both the list and the map of times, so ids and times belong to the same state.
  // A list not built yet yields true with no entries.
  Lock lock(&mutex_);
  entries->clear();
  auto list = lists_.find(name);
  if (list == lists_.end()) return true;
  for (const std::string& id : *list->second) {
    auto signal = unread_signals_.find(id);
    if (signal == unread_signals_.end()) continue;
    entries->emplace_back(id, EncodeUint64Key(static_cast<uint64_t>(signal->second), true));
  }
  return true;
}

void LocalIndexes::SetIndex(const std::string& name, Changes* changes, std::shared_ptr<const IdList> ids) {
  // A null list is stored as an empty one, so the name counts as cached from then on.
  if (!ids) ids = std::make_shared<const IdList>();
  Lock lock(&mutex_);
  std::shared_ptr<const IdList>& cached = lists_[name];
  // An equal list causes no reload, but order counts: going from a, b to b, a does. The first
  // store of a name is marked even when the list is empty, because cached is still null.
  if (cached && *cached == *ids) return;
  cached = std::move(ids);
  if (changes) changes->MarkIndexForReload(name);
}

// ---- Signals

void LocalIndexes::UpdateUnseenSignals(const Payload& payload, int64_t seen_signals_usec) {
  Lock lock(&mutex_);
  if (seen_signals_usec > 0) {
    seen_signals_usec_ = seen_signals_usec;
    // Both collections lose the id together, which keeps badged_signal_ids_ a subset of
    // unseen_signals_.
    for (auto it = unseen_signals_.begin(); it != unseen_signals_.end();) {
      if (it->second <= seen_signals_usec) {
        badged_signal_ids_.erase(it->first);
        it = unseen_signals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Signal& signal : payload.signals()) {
    // Deleted and already seen signals raise this maximum too, and nothing lowers it.
    max_unseen_signal_usec_ = std::max(max_unseen_signal_usec_, signal.unseen_usec());
    if (!signal.deleted() && signal.unseen_usec() > seen_signals_usec_) {
      unseen_signals_[signal.id()] = signal.unseen_usec();
      // With a seen time of 100, a signal unseen at 150 and badged at 80 enters both collections
      // and adds nothing to the count. With a badge time of 0, meaning none, or of 120 it enters
      // only unseen_signals_ and adds one.
      if (signal.badge_usec() != 0 && signal.badge_usec() <= seen_signals_usec_) {
        badged_signal_ids_.insert(signal.id());
      }
    } else {
      unseen_signals_.erase(signal.id());
      badged_signal_ids_.erase(signal.id());
    }
  }
}

int32_t LocalIndexes::SignalsNumUnseen() {
  Lock lock(&mutex_);
  // The unsigned subtraction cannot wrap, since every badged id is also an unseen id.
  return static_cast<int32_t>(unseen_signals_.size() - badged_signal_ids_.size());
}

int64_t LocalIndexes::SeenSignalsUsec() {
  Lock lock(&mutex_);
  return seen_signals_usec_;
}

int64_t LocalIndexes::MaxUnseenSignalUsec() {
  Lock lock(&mutex_);
  return max_unseen_signal_usec_;
}

int64_t LocalIndexes::ReadSignalsUsec() {
  Lock lock(&mutex_);
  return read_signals_usec_;
}

void LocalIndexes::LoadUnreadSignals(const Payload& payload, int64_t read_signals_usec) {
  Lock lock(&mutex_);
  read_signals_usec_ = read_signals_usec;
  for (const Signal& signal : payload.signals()) {
    // The comparison is strict: a signal whose unread_usec equals the read time is already read.
    if (!signal.deleted() && signal.unread_usec() > read_signals_usec) {
      unread_signals_.emplace(signal.id(), signal.display_usec());
    }
  }
  RebuildUnreadSignalsList();
}

void LocalIndexes::UpdateUnreadSignal(const Signal& signal, int64_t read_signals_usec, Changes* changes) {
  Lock lock(&mutex_);
  bool changed;
  if (!signal.deleted() && signal.unread_usec() > read_signals_usec) {
    // A listed signal keeps its place: its time is not refreshed.
    changed = unread_signals_.emplace(signal.id(), signal.display_usec()).second;
  } else {
    changed = unread_signals_.erase(signal.id()) > 0;
  }
  // A rewrite that leaves the signal on the same side of the read time costs neither a sort nor a
  // reload.
  if (!changed) return;
  RebuildUnreadSignalsList();
  if (changes) changes->MarkIndexForReload(kUnreadSignalsList);
}

void LocalIndexes::SetReadSignalsUsec(int64_t read_signals_usec, Changes* changes) {
  Lock lock(&mutex_);
  read_signals_usec_ = read_signals_usec;
  // Entries are dropped without comparing their times to the new read time, so the caller must
  // pass one that covers them all.
  unread_signals_.clear();
  lists_[kUnreadSignalsList] = std::make_shared<const IdList>();
  if (changes) changes->MarkIndexForReload(kUnreadSignalsList);
}

void LocalIndexes::RebuildUnreadSignalsList() {
  // Pointers to the map's keys spare copying ids during the sort. They stay valid because mutex_
  // is held and the map is not touched until the list is built.
  std::vector<std::pair<int64_t, const std::string*>> by_time;
  by_time.reserve(unread_signals_.size());
  for (const auto& [id, display_usec] : unread_signals_) by_time.emplace_back(display_usec, &id);
  std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  auto list = std::make_shared<IdList>();
  list->reserve(by_time.size());
  for (const auto& entry : by_time) list->push_back(*entry.second);
  lists_[kUnreadSignalsList] = std::move(list);
}

// ---- Threads, documents and memberships

bool LocalIndexes::UpdateUnreadChatThread(const Thread& thread, const ThreadMember& member) {
  // Worked out before locking, since it reads only the arguments.
  const bool unread_chat =
      IsChatClass(thread.thread_class()) && IsThreadUnread(thread, member) && !IsThreadHiddenFromInbox(thread);
  Lock lock(&mutex_);
  if (unread_chat) {
    const bool added = unread_chat_thread_ids_.insert(thread.id()).second;
    if (thread.thread_class() == proto::threads::ThreadEnum::TWO_PERSON_CHAT) {
      unread_two_person_chat_ids_.insert(thread.id());
    } else {
      // The thread may have been a two-person chat at its last write. Dropping it here keeps the
      // smaller set exact, though the return value reports only the total's change.
      unread_two_person_chat_ids_.erase(thread.id());
    }
    return added;
  }
  unread_two_person_chat_ids_.erase(thread.id());
  return unread_chat_thread_ids_.erase(thread.id()) > 0;
}

int32_t LocalIndexes::UnreadChatCount() {
  Lock lock(&mutex_);
  return static_cast<int32_t>(unread_chat_thread_ids_.size());
}

int32_t LocalIndexes::UnreadTwoPersonChatCount() {
  Lock lock(&mutex_);
  return static_cast<int32_t>(unread_two_person_chat_ids_.size());
}

void LocalIndexes::SetThreadIdForDocument(const std::string& document_id, const std::string& thread_id) {
  Lock lock(&mutex_);
  thread_ids_by_document_[document_id] = thread_id;
}

bool LocalIndexes::GetThreadIdForDocument(const std::string& document_id, std::string* thread_id) {
  Lock lock(&mutex_);
  auto it = thread_ids_by_document_.find(document_id);
  if (it == thread_ids_by_document_.end()) return false;
  *thread_id = it->second;
  return true;
}

void LocalIndexes::UpdateWorkgroupMember(const WorkgroupMember& member) {
  Lock lock(&mutex_);
  // A negative level counts as removed; level 0 is still a live membership.
  if (member.deleted() || member.level() < 0) {
    workgroup_member_ids_.erase(member.user_id());
  } else {
    workgroup_member_ids_[member.user_id()] = member.id();
  }
}

bool LocalIndexes::GetWorkgroupMemberId(const std::string& user_id, std::string* member_id) {
  Lock lock(&mutex_);
  auto it = workgroup_member_ids_.find(user_id);
  if (it == workgroup_member_ids_.end()) return false;
  *member_id = it->second;
  return true;
}

void LocalIndexes::UpdateCompanyMember(const CompanyMember& member) {
  Lock lock(&mutex_);
  // The key is the pair, so leaving one company does not affect the user's membership in another.
  std::pair<std::string, std::string> pair(member.user_id(), member.company_id());
  if (member.deleted() || member.level() < 0) {
    company_members_.erase(pair);
  } else {
    company_members_.insert(std::move(pair));
  }
}

bool LocalIndexes::ContainsCompanyMember(const std::string& user_id, const std::string& company_id) {
  Lock lock(&mutex_);
  return company_members_.count({user_id, company_id}) > 0;
}

namespace {

// The contact lists of the signed-in user's company, rebuilt from the
// contacts that `for_each_contact(visit)` passes to visit(id, contact).
template <typename ForEachContact>
void RebuildContactLists(LocalIndexes* indexes, Storage* storage, Changes* changes, ForEachContact&& for_each_contact) {
  if (!storage || indexes->user_id().empty()) return;
  User user;
  if (!storage->Read(indexes->user_id(), &user, false)) return;
  const std::string& company_id = user.company_data().id();
  if (company_id.empty()) return;

  // The lists are built without the lock; each membership test takes it.
  std::vector<std::pair<double, std::string>> site;
  std::vector<std::pair<double, std::string>> sharing;
  for_each_contact([&](std::string_view id, const Contact& contact) {
    if (contact.deleted() || contact.disabled() || contact.robot()) return;
    const bool member = indexes->ContainsCompanyMember(contact.user_id(), company_id);
    const double score = SortableAffinity(contact.affinity());
    if (member) site.emplace_back(score, std::string(id));
    // A member with affinity 0 goes into both lists, an outsider with 0.5 only into sharing, and
    // an outsider with 0 or NaN into neither, as NaN > 0 is false.
    if (member || contact.affinity() > 0) sharing.emplace_back(score, std::string(id));
  });
  auto by_score = [](std::vector<std::pair<double, std::string>>* scored) {
    // Stable, so that equal scores keep the contacts' key order.
    std::stable_sort(scored->begin(), scored->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    auto ids = std::make_shared<LocalIndexes::IdList>();
    ids->reserve(scored->size());
    for (auto& entry : *scored) ids->push_back(std::move(entry.second));
    return ids;
  };
  // SetIndex takes mutex_ itself and marks a list only if it changed, so a rebuild that yields the
  // same order triggers no reload.
  indexes->SetIndex(kContactSiteList, changes, by_score(&site));
  indexes->SetIndex(kContactSharingList, changes, by_score(&sharing));
}

}  // namespace

void LocalIndexes::RebuildContactIndexes(Storage* storage, Changes* changes) {
  RebuildContactLists(this, storage, changes, [storage](const auto& visit) {
    // The slice is only viewed here; the visitor copies the id into a string before the callback
    // returns.
    storage->ReadType(proto::id::CONTACT, [&](const leveldb::Slice& id, const google::protobuf::Message& message) {
      if (const auto* contact = dynamic_cast<const Contact*>(&message))
        visit(std::string_view(id.data(), id.size()), *contact);
    });
  });
}

void LocalIndexes::RebuildContactIndexes(Storage* storage, const google::protobuf::RepeatedPtrField<Contact>& contacts,
                                         Changes* changes) {
  RebuildContactLists(this, storage, changes, [&contacts](const auto& visit) {
    // Ties keep the order of this field, so both overloads agree only when the contacts arrive in
    // key order.
    for (const Contact& contact : contacts) visit(contact.id(), contact);
  });
}

}  // namespace syncer
