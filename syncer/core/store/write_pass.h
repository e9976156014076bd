// syncer::WritePass: the one way the engine commits a batch to its database.
//
// A pass of the store waits for the storage lock, opens the store's one
// Storage::WriteState, and collects its records in batch(). Commit writes the
// batch, all of it or none, and checks the result with
// Storage::CheckWriteStatus, which logs a failure, counts it as a metric and
// flags the changes. When the pass goes it closes the write state (which wakes
// the parcel loops the pass asked for, after the commit, whether or not it
// succeeded) and only then releases the lock.
//
// A BareWritePass does the same over a bare database, without the lock and
// the write state. It is for the checksum service's markers, which it writes
// outside the storage lock; its writer answers for whatever else writes the
// same keys.
//
// Threads: any thread may run a pass, and a pass belongs to the thread that
// made it. Store passes run one at a time, so their commits never interleave.
// The lock is re-entrant but the write state is not: a thread inside a store
// pass must not open a second one on the same store (the process stops); the
// upkeep of a pass reaches its state through Storage::write_state() instead.
// A WritePass is the storage lock held, for Clang's thread-safety analysis
// too: what REQUIRES the lock may be called while one is in scope.
#ifndef SYNCER_CORE_WRITE_PASS_H_
#define SYNCER_CORE_WRITE_PASS_H_

#include <leveldb/write_batch.h>

#include "syncer/core/runtime/mutex.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/storage.h"

namespace syncer {

class Changes;
class NetworkDelegate;

class SCOPED_CAPABILITY WritePass {
 public:
  explicit WritePass(Storage* storage) ACQUIRE(storage->mutex());
  // A store pass that collects into, and commits, the caller's batch: for a
  // caller that put records of its own into it before the pass began. The
  // batch must outlive the pass; null gives the pass a batch of its own.
  WritePass(Storage* storage, leveldb::WriteBatch* batch) ACQUIRE(storage->mutex());
  WritePass(const WritePass&) = delete;
  WritePass& operator=(const WritePass&) = delete;
  // The members go in reverse: the batch, then the write state, which wakes
  // the loops, then the lock.
  ~WritePass() RELEASE();

  leveldb::WriteBatch* batch() { return batch_; }
  // The store's write state.
  Storage::WriteState* state() { return &state_; }

  // Writes the batch and checks the status; a failure is flagged in `changes`
  // when given, a success marks it committed. The write is not synced:
  // Storage::MakeDurable does that, outside the lock. At most once per pass.
  bool Commit(Changes* changes);
  // For a pass that commits in steps, each step its own batch, under the one
  // lock and write state: writes `step` and checks the status as Commit
  // does. Any number of times; the pass's own batch is not touched.
  bool CommitStep(leveldb::WriteBatch* step, Changes* changes);

 private:
  Storage* const storage_;
  // Taken first and let go last: the write state opens and closes under it.
  Lock lock_;
  Storage::WriteState state_;
  leveldb::WriteBatch own_batch_;
  leveldb::WriteBatch* const batch_;  // own_batch_ or the caller's
  bool committed_ = false;
};

class BareWritePass {
 public:
  // Failed commits are reported through `delegate`, which may be null.
  BareWritePass(db::DB* db, NetworkDelegate* delegate);
  BareWritePass(const BareWritePass&) = delete;
  BareWritePass& operator=(const BareWritePass&) = delete;

  leveldb::WriteBatch* batch() { return &batch_; }
  // As WritePass::Commit.
  bool Commit(Changes* changes);

 private:
  db::DB* const db_;
  NetworkDelegate* const delegate_;
  leveldb::WriteBatch batch_;
  bool committed_ = false;
};

}  // namespace syncer

#endif  // SYNCER_CORE_WRITE_PASS_H_
