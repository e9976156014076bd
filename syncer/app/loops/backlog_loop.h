// The loop that keeps the replica current while the host runs the engine in
// the background.
//
// A pass calls the "backlog" endpoint with the backlog position the engine
// last received (the preference "backlog_updated_usec", which every applied
// answer that carries one moves), applies the answer's payload and hands the
// changes to the host, then waits as long as the answer's next_backlog_ms asks
// (60 seconds when it does not say, or when the call failed). That wait goes
// through ClampServerDelay: a missing, zero, negative or tiny value waits the
// floor, so that no answer can make the loop call the server in a tight loop.
//
// Threads: as every Loop (syncer/app/loops/loop.h). The pass runs on the loop
// thread, blocks it for one HTTP call and calls the delegate from it; the loop
// keeps no state of its own. The API client, the database and the delegate
// must outlive the loop.
#ifndef SYNCER_APP_LOOPS_BACKLOG_LOOP_H_
#define SYNCER_APP_LOOPS_BACKLOG_LOOP_H_

#include <string>

#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;

class BacklogLoop : public Loop {
 public:
  // When the answer names no time, and after a failed call.
  static constexpr double kDefaultSeconds = 60.0;

  BacklogLoop(API* api, Database* database, Delegate* delegate);
  ~BacklogLoop() override;

  std::string Name() const override { return "BacklogLoop"; }

 protected:
  void ExecuteUpdate() override;

 private:
  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_BACKLOG_LOOP_H_
