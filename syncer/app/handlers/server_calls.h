// What the handlers that reach the server share: one endpoint call on the
// engine's API client, and a reply's objects handed to the engine's network
// update path.
//
// A Handlers built without an engine has no server: its calls fail at once,
// as a call refused by a stopped client does, and each handler then follows
// its own rule for a failed call. Stateless; any thread, with no lock held.
// Internal to the handlers.
#ifndef SYNCER_APP_HANDLERS_SERVER_CALLS_H_
#define SYNCER_APP_HANDLERS_SERVER_CALLS_H_

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/application_interface.h"

namespace syncer {

// Calls `endpoint` of the engine's API client with `request`, parsing the
// reply into `reply`. False when there is no engine or the call failed; the
// reply may then hold part of an answer, as the client leaves it.
template <typename Request, typename Reply>
bool CallServer(ApplicationInterface* application, bool (API::*endpoint)(const Request&, Reply*),
                const Request& request, Reply* reply) {
  if (!application || !application->api()) return false;
  return (application->api()->*endpoint)(request, reply);
}

// Writes the reply's objects as a network update of a user's action; the
// page hears of them as such, not in the handler's own change record. What
// the write returns is not the handler's result.
inline void ApplyUserAction(ApplicationInterface* application, const proto::api::SyncerResponse& response) {
  if (application) application->UpdateFromNetwork(response, Source::USER_ACTION);
}

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_SERVER_CALLS_H_
