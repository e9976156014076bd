// The loop that lets the server check the local replica root by root and
// repair it.
//
// A pass sends the receipt of every root that has a stored root checksum to
// "checksum-filter", as a difference against a filter base: the set of roots
// the server remembers under a 64-bit checksum from an earlier pass. The
// server answers with the roots it wants to examine, and corrections; for
// those roots the pass calls "checksum", with the group data of the user
// actions the server left pending, applies every answer to the database and
// hands the changes to the host. The bulk download loop stops this loop for
// its downloads and starts and wakes it when its queue is empty, which is what
// runs it.
//
// Delays the server chooses go through ClampServerDelay: a missing, zero,
// negative or tiny interval waits the floor, so that no answer can make the
// loop call the server in a tight loop. A failed call retries after 20
// seconds. The pending load-object states live as long as the server keeps
// naming them (ten minutes at most after it last did), and so do the times
// they were last named, so that neither grows without end.
//
// Threads: as every Loop (syncer/app/loops/loop.h). The pass runs on the loop
// thread, blocks it for the two HTTP calls and calls the delegate from it; the
// filter base and the load-object states are the loop thread's own (and
// construction's and destruction's), so they need no lock. A stop seen at any
// point of a pass ends it at once, with nothing scheduled. The API client, the
// database and the delegate must outlive the loop.
#ifndef SYNCER_APP_LOOPS_CHECKSUM_LOOP_H_
#define SYNCER_APP_LOOPS_CHECKSUM_LOOP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_field.h>

#include "api.pb.h"
#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;

class ChecksumLoop : public Loop {
 public:
  // After a failed call.
  static constexpr double kRetrySeconds = 20.0;
  // How long a load-object state is kept after the server last named it.
  static constexpr int64_t kLoadObjectStateUsec = 600000000;

  ChecksumLoop(API* api, Database* database, Delegate* delegate);
  ~ChecksumLoop() override;

  std::string Name() const override { return "ChecksumLoop"; }

  // Forgets the filter base: the next filter request carries every root.
  void ClearFilterBase();
  // `full_request`'s roots become the filter base the server remembers
  // under `checksum`.
  void SetFilterBase(uint64_t checksum, const proto::api::ChecksumRequest& full_request);
  // `*filtered` becomes `full_request` as a difference against the filter
  // base: only the roots that are new or whose checksum or receipt signature
  // changed, and the base's roots that are gone; the whole of it when there
  // is no base.
  void BuildFilteredRequest(const proto::api::ChecksumRequest& full_request, proto::api::ChecksumRequest* filtered);
  // The same, asking `stop` every kStopCheckRoots roots: false, with
  // `*filtered` unfinished, as soon as it says true. Linear in the roots when
  // both lists ascend by root id, each root once (as the walk over the
  // stored records gives them); otherwise it looks every root up.
  bool BuildFilteredRequest(const proto::api::ChecksumRequest& full_request, proto::api::ChecksumRequest* filtered,
                            const std::function<bool()>& stop);
  // How many roots the difference goes through between two looks at a stop.
  static constexpr int kStopCheckRoots = 1024;

  // How many load-object ids have a time kept. For tests, between passes.
  size_t LoadObjectStateTimesForTesting() const { return load_object_state_seen_usec_.size(); }

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;

  // The loop thread's own, like the three below. 0: no filter base.
  uint64_t filter_base_checksum_ = 0;
  // Only its root_data is read. It lives on an arena of its own: a pass's
  // full request, made on an arena, becomes the base without a copy, and a
  // request of a million roots is freed in a few blocks rather than root by
  // root, which a stop would otherwise wait for. Null: no base.
  std::unique_ptr<google::protobuf::Arena> filter_base_arena_;
  proto::api::ChecksumRequest* filter_base_request_ = nullptr;
  google::protobuf::RepeatedPtrField<proto::api::LoadObjectState> load_object_states_;
  // When a checksum answer last named a load-object state of that id.
  std::map<std::string, int64_t> load_object_state_seen_usec_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_CHECKSUM_LOOP_H_
