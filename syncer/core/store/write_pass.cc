/*
 * Both kinds of pass turn the database's write status into a bool and marks on the caller's
 * Changes. WritePass sends its own batch through CommitStep, so a whole pass and a single step get
 * the same index flush, status check and notice to the write state.
 */
#include "syncer/core/store/write_pass.h"

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"

namespace syncer {

WritePass::WritePass(Storage* storage) : WritePass(storage, nullptr) {}

WritePass::WritePass(Storage* storage, leveldb::WriteBatch* batch)
    : storage_(storage), lock_(&storage->mutex_), state_(storage), batch_(batch ? batch : &own_batch_) {}

WritePass::~WritePass() = default;

bool WritePass::Commit(Changes* changes) {
  // The flag is set before the write, so a failed commit uses up the pass as well: a second call
  // stops here.
  CHECK(!committed_);
  committed_ = true;
  return CommitStep(batch_, changes);
}

bool WritePass::CommitStep(leveldb::WriteBatch* step, Changes* changes) {
  // The store's delegate as it is at the commit: the sync engine may have
  // registered itself since the pass began.
  state_.FlushIndexRemovals(step);
  const bool ok = storage_->CheckWriteStatus(storage_->db()->Write(db::WriteOptions(), step), changes);
  state_.Committed(step, ok);
  if (ok && changes) changes->set_committed();
  return ok;
}

BareWritePass::BareWritePass(db::DB* db, NetworkDelegate* delegate) : db_(db), delegate_(delegate) {}

bool BareWritePass::Commit(Changes* changes) {
  CHECK(!committed_);
  committed_ = true;
  const bool ok = Storage::CheckWriteStatus(db_->Write(db::WriteOptions(), &batch_), changes, delegate_);
  if (ok && changes) changes->set_committed();
  return ok;
}

}  // namespace syncer
