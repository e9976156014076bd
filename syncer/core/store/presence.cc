/*
 * Tracks who is online, on which device and in which container, from the sessions and user
 * presences passed to Update. Sessions are held by user and session id, and a second map holds one
 * active session per container and user for lookups by container. Both maps are ordered pairs, so
 * a query for one user or container walks a single run of keys. Queries test the age of what they
 * find against the clock, so their answers expire without a new update. One mutex covers the
 * public calls, and Prune runs inside Update with it held.
 */
#include "syncer/core/store/presence.h"

#include <algorithm>

#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"

namespace syncer {

namespace {

// Session limits: an age of 60 seconds is still kept and 61 is stale, while 19 still counts as
// recent and 20 doesn't. Sessions therefore stay stored for a while after they stop being active.
constexpr int64_t kStaleSeconds = 60;
constexpr int64_t kActiveSeconds = 20;
constexpr int64_t kReachableSeconds = 300;
constexpr int64_t kPruneIntervalUsec = 5000000;

// The clock counts microseconds, whereas session and presence times are in milliseconds; both are
// brought to seconds before they are compared.
int64_t NowSeconds() { return timestamp() / 1000000; }

// Whole seconds since a millisecond time; negative for a time ahead.
int64_t AgeSeconds(int64_t milliseconds) { return NowSeconds() - milliseconds / 1000; }

// A session without a time is never stale, so pruning keeps it, but it is never recent either and
// so can't count as active.
bool IsStale(const Session& session) { return session.has_now() && AgeSeconds(session.now()) > kStaleSeconds; }

// A time ahead of the local clock gives a negative age and counts as recent.
bool IsRecent(const Session& session) { return session.has_now() && AgeSeconds(session.now()) < kActiveSeconds; }

bool IsActive(const Session& session) { return session.active() && IsRecent(session); }

bool IsActive2(const Session& session) { return session.active2() && IsRecent(session); }

bool IsReachable(const UserPresence& presence) {
  return presence.has_last_reachable() && AgeSeconds(presence.last_reachable()) < kReachableSeconds;
}

std::set<std::string> ContainerIds(const Session& session) {
  std::vector<std::string> folders = FolderUnionIds(session.folder_union());
  std::set<std::string> ids(folders.begin(), folders.end());
  if (session.has_thread_id()) ids.insert(session.thread_id());
  return ids;
}

// The rank settles which device GetInfo shows for a user with several sessions: desktop over web,
// web over tablet, tablet over phone. An unlisted type ranks 0 and can't replace another.
int DeviceRank(proto::http::Device_Type device) {
  switch (device) {
    case proto::http::Device::WEB:
      return 3;
    case proto::http::Device::IPHONE:
    case proto::http::Device::ANDROID_PHONE:
      return 1;
    case proto::http::Device::IPAD:
    case proto::http::Device::ANDROID_TABLET:
      return 2;
    case proto::http::Device::MAC:
    case proto::http::Device::WINDOWS:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

Presence::Presence(const std::string& user_id) : user_id_(user_id) {}

void Presence::Update(const google::protobuf::RepeatedPtrField<Session>& sessions,
                      const google::protobuf::RepeatedPtrField<UserPresence>& presences, Changes* changes) {
  // A stand-by object for a null argument lets the code below add to changes without checking.
  Changes ignored(Changes::NETWORK);
  if (!changes) changes = &ignored;
  Lock lock(&mutex_);
  for (const Session& session : sessions) {
    changes->AddSession(session);
    // A stale session is still put in the changes but doesn't replace a stored copy.
    if (IsStale(session)) continue;
    const std::pair<std::string, std::string> key(session.user_id(), session.session_id());
    auto copy = std::make_shared<const Session>(session);
    const std::set<std::string> containers = ContainerIds(session);
    auto stored = sessions_.find(key);
    if (stored == sessions_.end()) {
      sessions_.emplace(key, copy);
    } else {
      // The window moved: it is no longer active where it was.
      for (const std::string& id : ContainerIds(*stored->second)) {
        if (!containers.count(id)) container_sessions_.erase({id, session.user_id()});
      }
      changes->AddSession(*stored->second);
      stored->second = copy;
    }
    if (!IsActive(session) && !IsActive2(session)) continue;
    for (const std::string& id : containers) {
      // The map has room for one session per container and user, so when several compete the one
      // with the later time stays; on equal times the first does. The entry shares its copy with
      // sessions_.
      auto [entry, inserted] = container_sessions_.emplace(std::make_pair(id, session.user_id()), copy);
      if (!inserted && session.has_now() && session.now() > entry->second->now()) entry->second = copy;
    }
  }
  for (const UserPresence& presence : presences) {
    changes->AddUserPresence(presence);
    user_presences_[presence.user_id()] = std::make_shared<const UserPresence>(presence);
  }
  Prune(changes);
}

void Presence::Prune(Changes* changes) {
  const int64_t now = timestamp();
  // At most one sweep runs in five seconds, however often Update is called. Skipping one doesn't
  // alter the answers of the queries, which check activity themselves; the sweep bounds what the
  // two session maps hold.
  if (now - last_prune_usec_ < kPruneIntervalUsec) return;
  last_prune_usec_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (IsStale(*it->second)) {
      changes->AddSession(*it->second);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = container_sessions_.begin(); it != container_sessions_.end();) {
    if (!IsActive(*it->second) && !IsActive2(*it->second)) {
      it = container_sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// The sessions are added to the changes before they are dropped. The user presences stay, so a
// user can still be online through a recent reachable time.
void Presence::ClearSessions(Changes* changes) {
  Lock lock(&mutex_);
  if (changes) {
    for (const auto& [key, session] : sessions_) changes->AddSession(*session);
  }
  sessions_.clear();
  container_sessions_.clear();
}

bool Presence::IsOnline(const std::string& user_id) {
  Lock lock(&mutex_);
  if (user_id == user_id_) return true;
  // Pairs sort by user first and an empty session id sorts before any other, so this lands on the
  // user's first session. The loop stops at the next user's key.
  for (auto it = sessions_.lower_bound({user_id, std::string()}); it != sessions_.end() && it->first.first == user_id;
       ++it) {
    if (IsActive(*it->second)) return true;
  }
  auto presence = user_presences_.find(user_id);
  return presence != user_presences_.end() && IsReachable(*presence->second);
}

void Presence::GetInfo(const std::string& user_id, Info* info) {
  Lock lock(&mutex_);
  for (auto it = sessions_.lower_bound({user_id, std::string()}); it != sessions_.end() && it->first.first == user_id;
       ++it) {
    const Session& session = *it->second;
    if (!IsActive(session) || !IsActive2(session)) continue;
    info->online = true;
    // Only a strictly higher rank replaces the device: a phone (1) gives way to a Mac (4), and on
    // a tie the session with the lower id keeps its place.
    if (DeviceRank(session.device()) > DeviceRank(info->device)) info->device = session.device();
    if ((session.mode() == Session::THREAD_MODE || session.mode() == Session::DOCUMENT_MODE) &&
        session.has_document_id()) {
      (session.editing() ? info->editing_doc_ids : info->active_doc_ids).push_back(session.document_id());
    }
  }
  auto stored = user_presences_.find(user_id);
  if (stored == user_presences_.end()) return;
  const UserPresence& presence = *stored->second;
  if (IsReachable(presence)) {
    info->online = true;
    return;
  }
  // An unset time reads as 0 and loses to the other one. With last_active 5000 and last_reachable
  // 9000 the result is 9, in seconds.
  if (!info->online && (presence.has_last_active() || presence.has_last_reachable())) {
    info->last_online = std::max(presence.last_active(), presence.last_reachable()) / 1000;
  }
}

void Presence::GetActiveUsers(const std::string& container_id, std::set<std::string>* user_ids) {
  Lock lock(&mutex_);
  for (auto it = container_sessions_.lower_bound({container_id, std::string()});
       it != container_sessions_.end() && it->first.first == container_id; ++it) {
    // Entries can outlive their activity until the next sweep, so each one is tested again.
    if (IsActive(*it->second) || IsActive2(*it->second)) user_ids->insert(it->first.second);
  }
}

bool Presence::IsThreadActiveElsewhere(const std::string& thread_id) {
  Lock lock(&mutex_);
  for (auto it = container_sessions_.lower_bound({thread_id, std::string()});
       it != container_sessions_.end() && it->first.first == thread_id; ++it) {
    if (it->first.second != user_id_ && (IsActive(*it->second) || IsActive2(*it->second))) return true;
  }
  // The container map keeps one session per user and can't tell one window from two, so the user's
  // own sessions are counted in sessions_. The count takes in every active session on the thread,
  // which is why a single one isn't enough.
  int own = 0;
  for (auto it = sessions_.lower_bound({user_id_, std::string()}); it != sessions_.end() && it->first.first == user_id_;
       ++it) {
    const Session& session = *it->second;
    if (session.thread_id() == thread_id && (IsActive(session) || IsActive2(session))) ++own;
  }
  return own >= 2;
}

void Presence::GetMessagingUsers(const std::string& id, std::map<std::string, int64_t>* users) {
  Lock lock(&mutex_);
  for (const auto& [key, session] : sessions_) {
    // The substring search is a cheap filter that spares parsing most lists. It may also hit
    // inside a longer id, so the exact lookup in the parsed map decides.
    if (!IsActive(*session) || session->messaging().find(id) == std::string::npos) continue;
    std::map<std::string, int64_t> parsed;
    ParseMessagingList(session->messaging(), &parsed);
    auto entry = parsed.find(id);
    if (entry != parsed.end()) (*users)[key.first] = entry->second;
  }
}

}  // namespace syncer
