#include "syncer/core/store/write_pass.h"

#include "syncer/core/runtime/log.h"

namespace syncer {

WritePass::WritePass(Storage* storage) : WritePass(storage, nullptr) {}

WritePass::WritePass(Storage* storage, leveldb::WriteBatch* batch)
    : storage_(storage), db_(storage->db()), delegate_(nullptr), batch_(batch ? batch : &own_batch_) {
  lock_.emplace(&storage->mutex_);
  state_.emplace(storage);
}

WritePass::WritePass(db::DB* db, NetworkDelegate* delegate)
    : storage_(nullptr), db_(db), delegate_(delegate), batch_(&own_batch_) {}

// The members go in reverse: the batch, then the write state, which wakes the
// loops, then the lock.
WritePass::~WritePass() = default;

bool WritePass::Commit(Changes* changes) {
  CHECK(!committed_);
  committed_ = true;
  return CommitStep(batch_, changes);
}

bool WritePass::CommitStep(leveldb::WriteBatch* step, Changes* changes) {
  const leveldb::Status status = db_->Write(db::WriteOptions(), step);
  // The store's delegate as it is at the commit: the sync engine may have
  // registered itself since the pass began.
  if (storage_) return storage_->CheckWriteStatus(status, changes);
  return Storage::CheckWriteStatus(status, changes, delegate_);
}

}  // namespace syncer
