// The loop that fetches the parcels the store has marked for download.
//
// A write that refers to a parcel the store lacks, or holds in an older
// version, leaves a download entry and wakes this loop. A pass sends the
// download entries (at most kMaxParcelsPerRequest, in key order) to
// "get-parcels" and applies the answer, which stores the parcels it carries
// and so removes the entries they satisfy; the next pass follows at once
// while answers do that. With nothing to fetch, or after an answer that
// satisfied none of the entries sent (a server that does not have them, or an
// answer the store could not apply), it looks again after 60 seconds, so that
// such a server is not asked in a tight loop; a new entry still wakes it at
// once. A failed call retries after 10 seconds.
//
// Threads: as every Loop (syncer/app/loops/loop.h). The pass runs on the loop
// thread, blocks it for one HTTP call and calls the delegate from it; the loop
// keeps no state of its own. The API client, the database and the delegate
// must outlive the loop.
#ifndef SYNCER_APP_LOOPS_PARCELS_LOOP_H_
#define SYNCER_APP_LOOPS_PARCELS_LOOP_H_

#include <cstddef>
#include <string>

#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;

class ParcelsLoop : public Loop {
 public:
  static constexpr size_t kMaxParcelsPerRequest = 500;
  // With nothing to fetch, or nothing fetched.
  static constexpr double kIdleSeconds = 60.0;
  // After a failed call.
  static constexpr double kRetrySeconds = 10.0;

  ParcelsLoop(API* api, Database* database, Delegate* delegate);
  ~ParcelsLoop() override;

  std::string Name() const override { return "ParcelsLoop"; }

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_PARCELS_LOOP_H_
