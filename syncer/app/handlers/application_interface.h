// What the handlers and their loaders need of the sync engine that owns them.
//
// The sync engine (its application object) is a layer above the handlers: it
// owns the Handlers and hands itself over as this interface, which it
// implements. The handlers call back through it for the server (the API
// client the engine was built with, never the copy its save-payloads loop
// uses), for the network update path that writes a server reply and tells the
// page, for the inbox update, for the metrics queue and for the element
// resource files on disk. A Handlers built without one (a null pointer) owns a
// metrics queue of its own and has no server, no update path and no resource
// files: the handlers that need them are not run then.
//
// Threads: every operation is called from the host's pool threads that run
// handler calls, several at once, and must allow that; none is called with a
// lock of the handlers held. The ones that reach the server block their
// caller until the exchange ends or the API client is stopped.
#ifndef SYNCER_APP_HANDLERS_APPLICATION_INTERFACE_H_
#define SYNCER_APP_HANDLERS_APPLICATION_INTERFACE_H_

#include <map>
#include <string>

#include "api.pb.h"
#include "syncer.pb.h"

namespace syncer {

class API;
class Changes;
class Metrics;

class ApplicationInterface {
 public:
  virtual ~ApplicationInterface() = default;

  // The API client the engine was built with; it outlives the handlers. Its
  // endpoint methods may be called from any number of threads at once.
  virtual API* api() = 0;
  // The engine's metrics queue; it outlives the handlers. Any thread.
  virtual Metrics* metrics() = 0;

  // Writes a server reply through the database into a change record of its
  // own and tells the page, as a network update of `source`. Blocks on the
  // storage lock only.
  virtual bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source) = 0;
  // The same into `changes`; a thread or folder named by `object_id` (a
  // document by its thread) is then marked safe to open.
  virtual bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                 const std::string& object_id, Changes* changes) = 0;
  // Fetches the user's latest server updates and writes them; blocks until
  // they are written or the wait has timed out. True when they were.
  virtual bool UpdateInbox(bool user_initiated) = 0;

  // ---- The element resource files the engine keeps on disk, by element
  // config. Each reads under the resource store's own lock.

  // Replaces `hashes` with the resources known for the element config:
  // resource name (version, ":" and path) to content hash.
  virtual void GetElementResourceHashes(const std::string& element_config_id,
                                        std::map<std::string, std::string>* hashes) = 0;
  // Whether the resource file of the element config with `hash` is on disk.
  virtual bool HasElementResourceFile(const std::string& element_config_id, const std::string& hash) = 0;
  // Appends the local path of the file that the element config lists under
  // `version` and `path`; false, logged, when no file is stored for it.
  virtual bool GetLocalElementResourcePath(const std::string& element_config_id, const std::string& version,
                                           const std::string& path, std::string* out) = 0;

  // Whether the engine runs in development mode, against a developer's own
  // servers: only then may element frames load scripts, fonts and styles
  // from the development origins as well. Off unless the engine says so.
  virtual bool ElementDevelopmentMode() { return false; }
};

}  // namespace syncer

#endif  // SYNCER_APP_HANDLERS_APPLICATION_INTERFACE_H_
