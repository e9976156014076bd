// syncer::testing::ReferenceServer: a sync server to run the engine against,
// in-process, on a loopback port, over Debian's cpp-httplib, with a LevelDB
// store of its own (ServerStore).
//
// It speaks the endpoints the engine's sync loops call, as the API client
// sends them: a PUT of the serialised request to "/2/" + the endpoint with
// "Authorization: Bearer " + a token of an account, replies gzipped when the
// client accepts it; and bulk payloads at "/bulk/" + an id, fetched with GET
// and the same token.
//
//   endpoint                   what it does
//   zero-partial, zero-update  every object of the account, in pages; above
//                              the bulk threshold, bulk payload URLs instead
//   partial, update, backlog   the objects written after the request's
//                              checkpoint, in pages with more_data
//   save-payloads              merges the dirty fields of each upload, gives
//                              temporary ids server ids (and each folder a
//                              client makes its path: its parent's path and
//                              its own id, or its own id alone for a root or
//                              a collection), and answers each object with
//                              its new version; a document whose title or
//                              mini-app mode it names gives its thread a new
//                              version whose inbox record shows them (the
//                              record's effective_title and
//                              miniapp_mode_type are derived, never sent)
//   checksum-filter, checksum  compare the client's receipts and checksum
//                              records with the server's and repair
//   get-parcels                the parcels the account holds
//   metrics                    accepted and counted
//   login                      the account's record for a signed-in device
//                              (proto::api::LoginResponse): its user id, the
//                              URL of its websocket and its server addresses
//
// Every page carries the three checkpoints (min_updated_usec,
// update_checkpoint_usec, backlog_updated_usec), which are server versions,
// and the receipt of every root whose newest object it holds. A repeated page
// request continues where the last page for it ended: the partial handler's
// by its user action and page number, the updater's identical request by the
// token and checkpoint; a reply that the server failed on purpose or could
// not send leaves no continuation behind. (One that went out whole and that
// the client then dropped, by cancelling the call, cannot be told from one it
// applied: the updater's identical next request skips it.)
//
// A token that is unknown or revoked gets 401 with "OAuth token is invalid or
// expired", one that expired the same with " (simple expiration)": the texts
// by which the engine's API client signs the user out.
//
// Cell sections of spreadsheets are kept like objects, each with the place
// (thread, document, spreadsheet) its upload or seed named; a page that holds
// a cell also holds the cell's row and column sections.
//
// The websocket (WebsocketServer, websocket_server.h) listens on a port of
// its own, named by the URL in the login record: "ws://" + host + ":" + its
// port + "/2/websocket/" + the user id. When an upload changes objects,
// every other open socket of the account (those of other tokens) gets what
// it wrote at once, as a SyncerResponse of the objects as a page would give
// them: the objects themselves, so that the receiving engine applies them
// as they come, but no checkpoint and no receipt. A pushed page says nothing
// of what came before it, which its receiver may have missed while its
// socket was down: its checkpoints stay where its last page of changes left
// them, and the next one (after a reconnect, say) brings everything since,
// the pushed objects again among it, at the versions it holds. Presence and
// transient sections a socket sends go to the account's other sockets.
//
// What it does not do: objects shared between accounts (each account has an
// object space of its own: seed a shared root into each), the other
// endpoints of the API (404), load-object and get-object, fragments,
// notifications, and pushes of changes that were not uploads (seeds,
// checksum repairs): devices find those when they ask.
//
// Bulk payloads are made once for what an account holds (ServerStore::
// MakeBulkPayloads) and each is gzipped once, when first sent: a first sync
// of an unchanged account costs the server reads, not a rebuild.
//
// Faults: FaultPlan (fault_plan.h) says which requests fail and how (those
// of one bearer token, say); the server applies them before or after
// handling a request, and tells Options::on_held of each reply it holds.
//
// Threads: Start and Stop belong to the owner; every other method may be
// called from any thread while the server runs (the account and object
// methods fail while it is stopped), as the server answers
// on threads of its own (a pool that Stop joins, and the websocket's thread). Waits inside the server
// (delays, held replies) run on real time, not on the engine's clock, and end
// at Stop.
#ifndef TESTING_REFERENCE_SERVER_REFERENCE_SERVER_H_
#define TESTING_REFERENCE_SERVER_REFERENCE_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <google/protobuf/message.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "testing/reference_server/fault_plan.h"
#include "testing/reference_server/server_store.h"
#include "testing/reference_server/websocket_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace syncer::testing {

class ReferenceServer {
 public:
  struct Options {
    // The store's folder; kept. Empty: a new temporary folder, removed when
    // the server is destroyed.
    std::string data_dir;
    // 0: an ephemeral port.
    int port = 0;
    // The websocket's port; 0: an ephemeral one (the login record names it).
    int websocket_port = 0;
    std::string host = "127.0.0.1";
    // Objects in one page of changes.
    int page_size = 500;
    // A first sync of an account whose objects take more bytes than this is
    // answered with bulk payload URLs; negative: never.
    int64_t bulk_threshold_bytes = 4 << 20;
    // About this many bytes of objects per bulk payload.
    int64_t bulk_payload_bytes = 1 << 20;
    int checksum_loop_schedule_seconds = 60;
    int next_backlog_ms = 60000;
    // Called on the server's thread as a reply is held (a hold fault), with
    // the request's endpoint and bearer token, before it waits: a tool that
    // aims at a moment of one device's exchange learns that it has come.
    std::function<void(const std::string& endpoint, const std::string& token)> on_held;
  };

  ReferenceServer();
  explicit ReferenceServer(Options options);
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  // Stops the server.
  ~ReferenceServer();

  // Opens the store and starts listening; false, with the reason, when either
  // fails. A stopped server may be started again on the same folder.
  bool Start(std::string* error);
  // Releases held replies, stops listening and joins the server's threads.
  void Stop();

  // The port listened on; 0 while stopped.
  int port() const { return port_; }
  // "http://" + host + ":" + port: the API base URL the engine is given.
  std::string base_url() const;
  // The account's websocket URL, as the login record gives it; empty while
  // stopped.
  std::string websocket_url(const std::string& user_id) const;
  // The account's open websockets, and a wait until there are `count` of
  // them (false after a generous deadline).
  int websocket_sessions(const std::string& user_id);
  bool AwaitWebsocketSessions(const std::string& user_id, int count);

  // ---- Accounts
  // A user id of the server's form (11 letters or digits).
  bool AddAccount(const std::string& user_id, std::string* error);
  // A bearer token of the account, for one of its devices.
  bool AddToken(const std::string& user_id, const std::string& token, std::string* error);
  bool ExpireToken(const std::string& token);
  bool RevokeToken(const std::string& token);

  // ---- What the server holds
  // The objects (under server ids), cell sections and parcels of the
  // payload, as writes of the server's own, for the account. Objects should
  // carry the root_id the server would give them: the engine files them by
  // it, and so does the server.
  bool Seed(const std::string& user_id, const Payload& payload, std::string* error);
  bool ReadObjects(const std::string& user_id, Payload* out);
  bool ReadObject(const std::string& user_id, const std::string& id, google::protobuf::Message* out);
  std::map<std::string, uint64_t> RootChecksums(const std::string& user_id);
  // The part checksum of each object of the root that a replica keeps a
  // checksum record for, by id.
  std::map<std::string, uint64_t> RootRecords(const std::string& user_id, const std::string& root_id);
  // The last version written (1 before any).
  int64_t version();

  // ---- Sessions from one state
  // What the store holds now; and the server made to hold it again: the
  // store, its counters and signing key, and the server's own memory of
  // earlier requests (page continuations, the bulk payloads compressed, the
  // request and metric counts) forgotten. For a tool that runs many short
  // sessions against the same server, one after another: restoring while a
  // request is in flight is not supported.
  bool SaveState(std::map<std::string, std::string>* out);
  bool RestoreState(const std::map<std::string, std::string>& state);

  // ---- Counters
  // Requests that arrived for the endpoint ("bulk" for bulk payloads,
  // "websocket" for websocket upgrades), also those refused or failed.
  int64_t request_count(const std::string& endpoint);
  // Metrics of that name received through "metrics".
  int64_t metric_count(const std::string& name);
  // Blocks until `count` requests for the endpoint have arrived (and been
  // counted, before any fault or handling); false after a generous deadline,
  // so that a broken test fails instead of hanging.
  bool AwaitRequests(const std::string& endpoint, int64_t count);

  // ---- Faults
  FaultPlan* faults() { return &faults_; }
  // Lets the held reply of every request that has arrived so far go out
  // (a request counted by request_count has arrived).
  void ReleaseHeld();

 private:
  struct Reply {
    int status = 200;
    std::string body;
  };

  // One authenticated request, as an endpoint's handler sees it.
  struct Call {
    std::string endpoint;
    std::string user_id;
    std::string token;
    std::string body;
    // The Host header, for the URLs of bulk payloads.
    std::string host;
    // Where a repeated request for the next page is to start, keyed as the
    // handler chose; kept once the reply has gone out (a start below 0
    // forgets the key).
    std::optional<std::pair<std::string, int64_t>> continuation;
  };
  using Handler = Reply (ReferenceServer::*)(Call* call);
  struct Endpoint {
    const char* name;
    Handler handler;
  };
  static const Endpoint kEndpoints[];

  void Handle(const httplib::Request& request, httplib::Response* response);
  // The handler of each endpoint of the table.
  Reply ServePage(Call* call);
  Reply ServeSave(Call* call);
  Reply ServeChecksumFilter(Call* call);
  Reply ServeChecksum(Call* call);
  Reply ServeParcels(Call* call);
  Reply ServeMetrics(Call* call);
  Reply ServeLogin(Call* call);
  // Sets where the next page for `key` starts (a start below 0 forgets the
  // key) and returns the start it had.
  std::optional<int64_t> KeepContinuation(const std::string& key, int64_t start);
  // Waits out a delay, or until held replies are released after the
  // request's arrival, which saw `releases` releases; false when the server
  // stops first. A hold is reported to Options::on_held first.
  bool Wait(const Fault& fault, uint64_t releases, const std::string& endpoint, const std::string& token);
  // Counts the request's arrival; the number of releases so far.
  uint64_t Count(const std::string& endpoint);
  // The gzip form of the bulk payload `bulk_id`, whose bytes are `body`:
  // compressed when first sent and kept, as a payload never changes under
  // its id. Empty when it does not compress.
  std::string GzippedBulkPayload(const std::string& bulk_id, const std::string& body);

  Options options_;
  std::string temporary_dir_;  // removed by the destructor when not empty
  ServerStore store_;
  FaultPlan faults_;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  WebsocketServer websocket_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;                    // guarded by mutex_
  uint64_t releases_ = 0;                    // guarded by mutex_
  std::map<std::string, int64_t> requests_;  // guarded by mutex_
  std::map<std::string, int64_t> metrics_;   // guarded by mutex_
  // Where the next page of a repeated request starts, by request key.
  std::map<std::string, int64_t> continuations_;  // guarded by mutex_
  // The gzip forms of the bulk payloads sent, by bulk id, and their bytes.
  std::map<std::string, std::string> gzipped_bulk_;  // guarded by mutex_
  size_t gzipped_bulk_bytes_ = 0;                    // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_REFERENCE_SERVER_REFERENCE_SERVER_H_
