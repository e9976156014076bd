// syncer::Preferences: small named values of the engine, stored in the object
// database under "preference/" + name, and the server-given rollout state kept
// parsed in memory.
//
// Values are raw bytes; numbers are stored as decimal text. A missing value
// reads as the empty string, which callers take as "not set". Set, Get and
// GetAll take no lock and rely on the database's own thread safety; mutex_
// guards only the cached rollout state, which every reader receives as its
// own copy.
#ifndef SYNCER_CORE_PREFERENCES_H_
#define SYNCER_CORE_PREFERENCES_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "rollouts.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/db.h"

namespace syncer {

class Changes;
class NetworkDelegate;

class Preferences {
 public:
  explicit Preferences(db::DB* db) : db_(db) {}
  Preferences(const Preferences&) = delete;
  Preferences& operator=(const Preferences&) = delete;
  ~Preferences();

  // False when the write failed, which is logged and counted as every failed
  // write of the store is (Storage::CheckWriteStatus, through the network
  // delegate once one is set): a checkpoint the disk refused is a failed
  // write, not a server that did not answer. The caller says what the value
  // was for.
  [[nodiscard]] bool Set(const std::string& name, const std::string& value);
  // Empty when missing or unreadable.
  std::string Get(const std::string& name);
  // Every stored preference by name, over one snapshot; false, logged, when
  // the scan broke off on a read error, with what it read before.
  bool GetAll(std::map<std::string, std::string>* preferences);

  // With mutex() held: makes the cache from the stored state the first time;
  // a stored state that does not parse leaves every switch unset.
  void LoadRolloutState() REQUIRES(mutex_);
  // The cached state, read in place by callers that hold mutex() and have
  // called LoadRolloutState.
  const proto::rollouts::RolloutState& rollout_state() const REQUIRES(mutex_) { return *rollout_state_; }
  // A copy of the cached state.
  void GetRolloutState(proto::rollouts::RolloutState* out);
  // Stores the state, copies it into `changes` for the page, and replaces the
  // cache. The cache and the changes get it even when the store does not; a
  // failed store is logged, and the next start has the state stored before.
  void SetRolloutState(const proto::rollouts::RolloutState& state, Changes* changes);
  // Sets the bool switch of that field name; false when there is no such
  // switch or it was already on.
  bool EnableRolloutFlag(const std::string& field_name);

  Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }

  // Where failed writes are reported; null (the default) reports none.
  void set_network_delegate(NetworkDelegate* delegate) { network_delegate_ = delegate; }

 private:
  db::DB* const db_;
  std::atomic<NetworkDelegate*> network_delegate_{nullptr};
  Mutex mutex_;
  std::unique_ptr<proto::rollouts::RolloutState> rollout_state_ GUARDED_BY(mutex_);
};

}  // namespace syncer

#endif  // SYNCER_CORE_PREFERENCES_H_
