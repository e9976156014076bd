/*
 * Reads and writes named values in the database and keeps one of them, the rollout state, parsed
 * in memory. The cache is filled on first use from the same Get that serves other values, and
 * later reads copy from it under the mutex. A change of the state goes to the store first, then to
 * the caller's changes, then to the cache.
 */
#include "syncer/core/store/preferences.h"

#include <memory>

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

constexpr char kRolloutState[] = "rollout_state";

}  // namespace

Preferences::~Preferences() = default;

bool Preferences::Set(const std::string& name, const std::string& value) {
  return Storage::CheckWriteStatus(db_->Put(db::WriteOptions(), PreferenceKey(name), value), nullptr,
                                   network_delegate_);
}

std::string Preferences::Get(const std::string& name) {
  std::string value;
  if (!db_->Get(db::ReadOptions(), PreferenceKey(name), &value).ok()) return std::string();
  return value;
}

bool Preferences::GetAll(std::map<std::string, std::string>* preferences) {
  const std::string prefix = kPreferencePrefix;
  db::SnapshotScan scan(db_);
  // The loop tests no prefix itself and relies on the scan to end with the range given to Seek.
  // Names lose the prefix, so "preference/b/c" becomes "b/c"; entries already in the map are
  // overwritten or kept.
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    (*preferences)[std::string(scan.key().data() + prefix.size(), scan.key().size() - prefix.size())] =
        scan.value().ToString();
  }
  if (scan.status().ok()) return true;
  LOG(ERROR) << "The scan of the preferences broke off: " << scan.status().ToString();
  return false;
}

void Preferences::LoadRolloutState() {
  if (rollout_state_) return;
  rollout_state_ = std::make_unique<proto::rollouts::RolloutState>();
  // A failed parse can leave the fields read before the error, so Clear drops them.
  if (!rollout_state_->ParseFromString(Get(kRolloutState))) rollout_state_->Clear();
}

void Preferences::GetRolloutState(proto::rollouts::RolloutState* out) {
  Lock lock(&mutex_);
  LoadRolloutState();
  out->CopyFrom(*rollout_state_);
}

void Preferences::SetRolloutState(const proto::rollouts::RolloutState& state, Changes* changes) {
  std::string bytes;
  if (!state.SerializeToString(&bytes)) bytes.clear();
  if (!Set(kRolloutState, bytes)) LOG(ERROR) << "Could not store the rollout state";
  if (changes) changes->SetRolloutState(state);
  Lock lock(&mutex_);
  // The cache may not exist yet, and the copy below needs an object to write into.
  LoadRolloutState();
  rollout_state_->CopyFrom(state);
}

bool Preferences::EnableRolloutFlag(const std::string& field_name) {
  proto::rollouts::RolloutState state;
  GetRolloutState(&state);
  const google::protobuf::FieldDescriptor* field = state.GetDescriptor()->FindFieldByName(field_name);
  // The type check must precede GetBool, which is fatal on a field of another type.
  if (!field || field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
    return false;
  }
  const google::protobuf::Reflection* reflection = state.GetReflection();
  if (reflection->GetBool(state, field)) return false;
  reflection->SetBool(&state, field, true);
  // The change isn't passed on to the caller; this object only satisfies the call.
  Changes discarded(Changes::LOCAL);
  SetRolloutState(state, &discarded);
  return true;
}

}  // namespace syncer
