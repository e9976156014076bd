// Calls that need a lock held, each in a function of its own that takes the
// lock first. As it stands the file holds every lock it needs and compiles
// clean under Clang's thread-safety analysis (it is part of the build);
// compiled with SYNCER_DROP_LOCK_<CASE>, the function of that case makes its
// call without the lock, and the analysis must refuse it (check.cmake). The
// functions are never called.
#include <leveldb/write_batch.h>

#include "syncer.pb.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/preferences.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace syncer::thread_safety_check {

void AddEntry(Autocomplete* autocomplete) {
#ifndef SYNCER_DROP_LOCK_ADD_ENTRY
  Lock lock(autocomplete->mutex());
#endif
  autocomplete->AddEntry(proto::autocomplete::USER, "abcAEAuser1", "Ann Example", false, "", 1.0);
}

void AddUser(Autocomplete* autocomplete, const User& user) {
#ifndef SYNCER_DROP_LOCK_ADD_USER
  Lock lock(autocomplete->mutex());
#endif
  autocomplete->AddUser(user, proto::autocomplete::USER, 1.0);
}

void SetDomain(Autocomplete* autocomplete) {
#ifndef SYNCER_DROP_LOCK_SET_DOMAIN
  Lock lock(autocomplete->mutex());
#endif
  autocomplete->set_domain("example.com");
}

// A store write outside a write pass.
void WriteObject(Storage* storage, const Type& type, const Thread& thread, leveldb::WriteBatch* batch) {
#ifndef SYNCER_DROP_LOCK_WRITE_OBJECT
  WritePass pass(storage);
#endif
  storage->WriteObject(type, thread, batch, nullptr, Source::LOCAL);
}

// A type's upkeep outside a write pass.
void UpdateParcels(Storage* storage, const Type& type, const Thread& thread, leveldb::WriteBatch* batch) {
#ifndef SYNCER_DROP_LOCK_UPDATE_PARCELS
  WritePass pass(storage);
#endif
  type.UpdateParcels(batch, storage, thread, false, nullptr);
}

bool RolloutState(Preferences* preferences) {
#ifndef SYNCER_DROP_LOCK_ROLLOUT_STATE
  Lock lock(preferences->mutex());
#endif
  preferences->LoadRolloutState();
  return preferences->rollout_state().teams_replies();
}

}  // namespace syncer::thread_safety_check
