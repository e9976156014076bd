// syncer::Presence: what the server says about other people's live sessions
// and presence, held in memory only.
//
// It keeps the latest copy of every session (which thread, document or folder
// a window shows, whether it is active, which chats it shows), the latest
// presence record of every user, and an index of which users have an active
// session in which thread or folder. Every change is reported into the
// operation's Changes. Times are whole seconds: a stored millisecond value is
// truncated to seconds and compared with the current second of the engine's
// clock. A session whose `now` is more than 60 seconds old is stale; one with
// `active` (or `active2`) set and a `now` less than 20 seconds old is active,
// a `now` in the future included; a session without `now` is neither.
//
// Every operation holds mutex_ for its whole run, so any thread may call in:
// the sync engine's network updates, handler threads and the host bridge.
#ifndef SYNCER_CORE_PRESENCE_H_
#define SYNCER_CORE_PRESENCE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "http_common.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"

namespace syncer {

class Changes;

class Presence {
 public:
  // What GetInfo learned of a user. The caller initialises it; GetInfo only
  // raises `online`, improves `device`, sets `last_online` and appends ids.
  struct Info {
    bool online = false;
    proto::http::Device_Type device = proto::http::Device::UNKNOWN;
    int64_t last_online = 0;  // seconds
    std::vector<std::string> editing_doc_ids;
    std::vector<std::string> active_doc_ids;
  };

  explicit Presence(const std::string& user_id);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // Takes in a payload's sessions and presence updates; stale sessions are
  // reported but not kept. Prunes at most once every 5 seconds. `changes`
  // may be null, here and below: nothing is reported then.
  void Update(const google::protobuf::RepeatedPtrField<Session>& sessions,
              const google::protobuf::RepeatedPtrField<UserPresence>& presences, Changes* changes);
  // Forgets every session, reporting each; presence records stay.
  void ClearSessions(Changes* changes);

  bool IsOnline(const std::string& user_id);
  void GetInfo(const std::string& user_id, Info* info);
  // The users with an active session in the thread or folder.
  void GetActiveUsers(const std::string& container_id, std::set<std::string>* user_ids);
  // Someone else has the thread open and active, or the signed-in user has it
  // active in two sessions.
  bool IsThreadActiveElsewhere(const std::string& thread_id);
  // For each user with an active session whose messaging list names `id`:
  // the number that list gives it.
  void GetMessagingUsers(const std::string& id, std::map<std::string, int64_t>* users);

 private:
  using SessionPtr = std::shared_ptr<const Session>;

  void Prune(Changes* changes) REQUIRES(mutex_);

  Mutex mutex_;
  const std::string user_id_;
  std::map<std::string, std::shared_ptr<const UserPresence>> user_presences_ GUARDED_BY(mutex_);
  // By (user id, session id).
  std::map<std::pair<std::string, std::string>, SessionPtr> sessions_ GUARDED_BY(mutex_);
  // By (thread or folder id, user id): the users active there.
  std::map<std::pair<std::string, std::string>, SessionPtr> container_sessions_ GUARDED_BY(mutex_);
  int64_t last_prune_usec_ GUARDED_BY(mutex_) = 0;
};

}  // namespace syncer

#endif  // SYNCER_CORE_PRESENCE_H_
