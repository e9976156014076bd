// Behaviour objects of the thread type.
//
// A write of a thread keeps the thread lists the page builds its views from
// (the inbox, unread, starred, private, created, chat, channel, shared,
// template and per-workgroup lists, each ordered by a number of the thread),
// the in-memory set of unread chat threads and the thread's autocomplete
// entry. When the server names a new thread's id, its child lists and its
// unsaved children follow.
#ifndef SYNCER_CORE_TYPES_THREAD_H_
#define SYNCER_CORE_TYPES_THREAD_H_

#include <string>

#include <leveldb/write_batch.h>

#include "syncer/core/types/known_type.h"

namespace syncer::types {

class Thread : public KnownType<::syncer::Thread> {
 public:
  proto::id::Type type() const override { return proto::id::THREAD; }

  void UpdateIndexes(leveldb::WriteBatch* batch, Storage* storage, Index* index, const std::string& user_id,
                     const google::protobuf::Message& message, bool remove, Changes* changes) const override;
  void ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const google::protobuf::Message& message,
                     const std::string& temp_id, const std::string& id, Changes* changes) const override
      REQUIRES(storage->mutex());
  void UpdateLocalIndexes(const google::protobuf::Message& message, Storage* storage, LocalIndexes* local_indexes,
                          Changes* changes) const override;
  void InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const override;
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override;
  // The checksum records, then the root's safe-to-open marker when the server
  // asked for it.
  void UpdateChecksum(leveldb::WriteBatch* batch, const google::protobuf::Message& message, Checksum* checksum,
                      Source_Type source) const override;
};

// The thread's entries in "Thread/unread" and "Thread/messages/unread", taken
// out with `remove`, for a hidden thread, one that is not `unread` and (for the
// second list) one that is no chat. Shared with the membership type, whose
// writes change whether the signed-in user has read the thread.
void UpdateThreadUnreadIndexes(leveldb::WriteBatch* batch, const ::syncer::Thread& thread, bool unread, bool remove,
                               Changes* changes);

}  // namespace syncer::types

#endif  // SYNCER_CORE_TYPES_THREAD_H_
