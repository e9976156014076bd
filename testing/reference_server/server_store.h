// syncer::testing::ServerStore: what the reference server holds, in a LevelDB
// folder of its own, and the server's side of every sync exchange.
//
// Each account has an object space of its own: the objects its devices and
// the tests put there, each under its server id, with a version (its
// `sequence`) taken from one counter that every write of the server moves, a
// `part_checksum` of its content, and a log of which object each version
// wrote, from which the changes since a client's checkpoint are read in
// version order. A save that leaves an object's content as it was makes no
// new version, and the checksum repair makes one only for a damaged copy: so
// a device that passes a version by (its copy had edits in flight, and their
// reply came after it and older) holds different content, which the
// checksum exchange finds and repairs. The part checksums of each object's
// earlier versions are kept, so that the repair can tell a copy that is
// merely behind (sent the version held as it is) from a damaged one (which
// needs a new version to replace it). Temporary ids of uploads map to the
// server ids made for them, so that an upload sent again after a lost reply
// finds the object it made the first time; an object keeps the temporary id
// it was made under, and its updates carry it, so that the device that made
// it knows an update of its own unanswered copy.
//
// The checksum records a faithful replica keeps are made by the engine's own
// per-type checksum upkeep (syncer::Type::UpdateChecksum into a batch that is
// never written): types whose objects the engine keeps no record for have none
// here either, and each record sits under the root the engine files it under.
// A root's checksum is RootChecksumOf its records; a receipt carries a
// signature of that checksum, so that a receipt the server gave for a root
// holds exactly while the root is unchanged.
//
//   family          key                                           value
//   account         "a/" + user id                                empty
//   token           "k/" + SHA-256 of the token, hexadecimal      user id, "\n", "valid" or "expired"
//   object          "o/" + user id + "/" + id                     the object's message
//   version log     "v/" + user id + "/" + 16 hex digits          the id the version wrote
//   root record     "r/" + user id + "/" + root id + NUL + id     ChecksumValue (hash; sequence: version)
//   temporary id    "t/" + user id + "/" + temporary id           the server id
//   cell place      "c/" + user id + "/" + cell id                Payload.DocumentCellSections without cells
//   former sums     "h/" + user id + "/" + id                     part checksums of its earlier versions, 8 bytes
//                                                                 each (least significant first), oldest first
//   parcel          "p/" + user id + "/" + 3-digit type + "/" + key  Parcel
//   bulk payload    "b/" + bulk id                                user id + serialised Payload
//   filter base     "f/" + user id + "/" + 16 hex digits          ChecksumRequest holding the base's roots
//   client sequence "s/" + user id + "/" + client id              decimal text: the highest client sequence
//                                                                 of the client's uploads taken
//   counters        "m/version", "m/ids", "m/challenges"          decimal text
//   signing key     "m/secret"                                    hexadecimal
//
// Tokens are kept only as their hashes. User ids have the server's form (11
// letters or digits), so no user id holds a "/".
//
// Threads: every operation takes the store's one lock for its whole run, so
// operations are serialised; any thread may call any of them once Open has
// succeeded.
#ifndef TESTING_REFERENCE_SERVER_SERVER_STORE_H_
#define TESTING_REFERENCE_SERVER_SERVER_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <leveldb/write_batch.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/db.h"

namespace syncer::testing {

class ServerStore {
 public:
  enum class TokenState { kUnknown, kValid, kExpired };

  // One page of the changes after a checkpoint.
  struct Page {
    // Every object written after the checkpoint up to `end` is in the
    // payload, `end` included.
    Payload payload;
    int64_t end = 0;
    bool more = false;
    // Receipts of the roots whose newest object is in the page.
    std::vector<proto::api::RootData> receipts;
  };

  ServerStore();
  ServerStore(const ServerStore&) = delete;
  ServerStore& operator=(const ServerStore&) = delete;
  ~ServerStore();

  // Opens, or creates, the store in `path`. False, with the reason, when the
  // folder cannot be opened or holds no store of this kind.
  bool Open(const std::string& path, std::string* error);
  void Close();

  // Every key of the open store with its value; and the store made to hold
  // exactly those again, counters and signing key included, so that a tool
  // that runs many short sessions starts each from the same server.
  bool SaveState(std::map<std::string, std::string>* out);
  bool RestoreState(const std::map<std::string, std::string>& state);

  // ---- Accounts and bearer tokens
  bool AddAccount(const std::string& user_id, std::string* error);
  bool HasAccount(const std::string& user_id);
  // A token of the account; giving one that exists moves it to the account.
  bool AddToken(const std::string& user_id, const std::string& token, std::string* error);
  // An expired token is refused with the text that tells the client its
  // session merely ran out; a revoked one is forgotten.
  bool ExpireToken(const std::string& token);
  bool RevokeToken(const std::string& token);
  TokenState CheckToken(const std::string& token, std::string* user_id);

  // ---- The objects, for tests and tools
  // Stores every object and cell section of the payload as the server's own
  // write (a new version and part checksum each; temporary ids are refused)
  // and its parcels that carry data. A cell needs a thread, and a row and a
  // column among its parents, or the engine would drop it.
  bool Seed(const std::string& user_id, const Payload& payload, std::string* error);
  // Every object the account holds, as the server holds it.
  bool ReadObjects(const std::string& user_id, Payload* out);
  bool ReadObject(const std::string& user_id, const std::string& id, google::protobuf::Message* out);
  // The checksum of every root of the account that has checksum records.
  std::map<std::string, uint64_t> RootChecksums(const std::string& user_id);
  // The hash of each record a replica keeps for the root's objects, by id.
  std::map<std::string, uint64_t> RootRecords(const std::string& user_id, const std::string& root_id);
  // The last version written; 0 before any write.
  int64_t version();

  // The checksum of a root whose objects' checksum records hold these hashes:
  // FNV-1a over each id, a NUL and the hash's eight bytes (least significant
  // first), in id order; never 0. A replica's own records give the same value.
  static uint64_t RootChecksumOf(const std::map<std::string, uint64_t>& hashes);
  // The part checksum the server gives an object: a hash of its content
  // without the header's bookkeeping (version, dirty and pending lists,
  // temporary id, merged state, checksum, modality, overlay sequence) and
  // without the client's own fields; never 0 and never the forced-resync mark.
  static uint64_t ContentChecksum(const google::protobuf::Message& object);
  // Whether the two objects hold the same content, as ContentChecksum sees it.
  static bool SameContent(const google::protobuf::Message& a, const google::protobuf::Message& b);

  // ---- The server's side of the sync exchanges
  // At most `limit` objects written after version `after`, oldest first.
  bool ReadChanges(const std::string& user_id, int64_t after, int limit, Page* page);
  // The bytes of the account's objects, for the bulk threshold.
  int64_t AccountBytes(const std::string& user_id);
  // Stores the account's objects as bulk payloads of about `payload_bytes`
  // each and returns their ids in `ids`, with the version they hold
  // everything up to. Payloads are made once for what the account holds:
  // while no object or cell place of the store has been written since, the
  // same ids come back (a payload holds no per-device state), so that every
  // first sync of an unchanged account does not parse and re-store all of it.
  bool MakeBulkPayloads(const std::string& user_id, int64_t payload_bytes, std::vector<std::string>* ids,
                        std::vector<int64_t>* sizes, int64_t* end);
  // The serialised payload of a bulk id of the account.
  bool ReadBulkPayload(const std::string& user_id, const std::string& bulk_id, std::string* bytes);
  // Merges the upload into the account's objects and fills the reply the
  // client's store applies: each uploaded object under its server id, with
  // the temporary id it was sent under. An edit of a document's title or
  // mini-app mode is taken into its thread's inbox record too (effective_title,
  // miniapp_mode_type), which only the server writes: a new version of the
  // thread when that changes it, which the reply does not carry unless the
  // upload carried the thread. When `written` is not null it gets
  // what the upload wrote as the account's other devices read it, in pages
  // of at most `written_limit` objects (none when nothing changed): read
  // under the same lock as the write, so that a later write of the same
  // objects cannot slip in between.
  bool SavePayloads(const std::string& user_id, const proto::api::SavePayloadsRequest& request,
                    proto::api::SyncerResponse* reply, std::string* error, std::vector<Page>* written = nullptr,
                    int written_limit = 500);
  // The roots whose receipts do not hold, those the client lacks, and those
  // it should drop; a filter base is resolved and a new one stored.
  bool ChecksumFilter(const std::string& user_id, const proto::api::ChecksumRequest& request,
                      proto::api::SyncerResponse* reply);
  // A root asked for without the client's records gets a challenge naming
  // the root's objects; one that answers a challenge gets every object it
  // lacks or holds with another checksum, and a fresh receipt.
  bool Checksum(const std::string& user_id, const proto::api::ChecksumRequest& request,
                proto::api::SyncerResponse* reply);
  // Each requested parcel the account holds, with its data; one it does not
  // hold comes back without data at the version asked for, which ends the
  // client's request for it.
  bool GetParcels(const std::string& user_id, const proto::api::GetParcelsRequest& request,
                  proto::api::SyncerResponse* reply);

 private:
  // Every helper below runs with mutex_ held.
  struct RootSummary {
    std::map<std::string, uint64_t> hashes;  // by object id
    int64_t newest = 0;                      // the highest version among them
  };

  bool ReadCounter(const char* key, int64_t* value);
  // ReadChanges of the versions after `after` up to `through` only.
  bool ReadChangesLocked(const std::string& user_id, int64_t after, int64_t through, int limit, Page* page);
  bool ReadAccountLocked(const std::string& user_id);
  bool Commit(leveldb::WriteBatch* batch);
  // The record the engine keeps for the object; false for an object it keeps
  // none for.
  bool EngineRecord(const google::protobuf::Message& object, ChecksumValue* record);
  // Into `batch`: the object under its id with the next version and its part
  // checksum, the version log and the root record, replacing those of
  // `stored` (null for a new object). `object` is updated in place.
  void WriteObject(const std::string& user_id, google::protobuf::Message* object,
                   const google::protobuf::Message* stored, leveldb::WriteBatch* batch);
  bool ReadStored(const std::string& user_id, const std::string& id, std::unique_ptr<google::protobuf::Message>* out);
  // Whether `part_checksum` is that of an earlier version of the object.
  bool WasVersionOf(const std::string& user_id, const std::string& id, uint64_t part_checksum);
  // Appends a copy of the object to its list of the payload; a cell goes
  // into the entry of its spreadsheet. False for an object of no list.
  bool AddToPayload(const std::string& user_id, const std::string& id, const google::protobuf::Message& object,
                    Payload* payload);
  std::map<std::string, RootSummary> ReadRoots(const std::string& user_id, const std::string& only_root);
  uint64_t Sign(const std::string& user_id, const std::string& root_id, uint64_t root_checksum) const;
  void FillReceipt(const std::string& user_id, const std::string& root_id, uint64_t root_checksum,
                   proto::api::RootData* out) const;
  std::string NewServerId(const std::string& user_id, int type, const std::map<std::string, std::string>& taken);
  // The server id a temporary id maps to; empty when none does.
  std::string MappedId(const std::string& user_id, const std::string& temp_id,
                       const std::map<std::string, std::string>& fresh);

  std::mutex mutex_;
  std::unique_ptr<db::Options> options_;  // guarded by mutex_
  std::unique_ptr<db::DB> db_;            // guarded by mutex_
  // The engine's checksum upkeep runs against it; it reads from db_, where no
  // key of its own ever lies, and its writes go to batches thrown away.
  std::unique_ptr<syncer::Checksum> scratch_checksum_;  // guarded by mutex_
  std::string secret_;                                  // guarded by mutex_
  // Objects and cell places put into a batch since Open (a batch that then
  // failed counts too): what a set of bulk payloads was made at.
  int64_t object_writes_ = 0;  // guarded by mutex_
  struct BulkSet {
    int64_t object_writes = 0;
    int64_t payload_bytes = 0;
    std::vector<std::string> ids;
    std::vector<int64_t> sizes;
    int64_t end = 0;
  };
  // The bulk payloads last made for each account, by user id.
  std::map<std::string, BulkSet> bulk_sets_;  // guarded by mutex_
  int64_t version_ = 0;                       // guarded by mutex_
  int64_t ids_ = 0;                           // guarded by mutex_
  int64_t challenges_ = 0;                    // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_REFERENCE_SERVER_SERVER_STORE_H_
