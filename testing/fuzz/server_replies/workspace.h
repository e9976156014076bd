// The small workspace of the server-replies fuzz target and of the generator
// of its seed corpus: what the server holds of one account, the copy a device
// keeps of it with a few local edits waiting for upload, and what the server
// writes after the device last synced. Both build the device's store with
// SeedDevice, so that the upload a fuzzed save-payloads reply answers is the
// very claim the generator sent to the reference server.
//
// An input of the target is a path selector and the replies of that path:
//
//   byte 0       the path (Path, modulo kPathCount)
//   then frames  each a 4-byte little-endian length and that many bytes;
//                a length past the end takes what is left
//
// The frames are the replies in the order the path asks for them: the pages
// of a sync, the filter answer and then the checksum answer, the upload's
// reply, the announcing response and then the bulk payload bodies (gzipped
// or plain, as the server sends them).
//
// The path kSteps interleaves: each frame is one step, its first byte the
// Step (modulo kStepCount) and the rest what the step takes:
//
//   kPageStep    a Source byte (partial, zero-partial, get-parcels, modulo
//                3), then one page of a sync
//   kEditStep    a handler call as the page makes it: two bytes of handler
//                value (little-endian), a byte whose lowest bit asks for the
//                PbLite form, then the request
//   kClaimStep   the upload loop's claim of the dirty objects (nothing while
//                a claim is in flight)
//   kAnswerStep  the server's answer to the claim in flight, made from it:
//                byte i picks the Answer for the i-th object claimed (in
//                payload order); objects past the bytes are taken
//   kReplyStep   the reply to the claim in flight, as bytes
//   kLostStep    no reply to the claim in flight
//   kLoopStep    a byte picking the backlog, checksum or bulk-payload path
//                (modulo 3), then that path's frames
#ifndef TESTING_FUZZ_SERVER_REPLIES_WORKSPACE_H_
#define TESTING_FUZZ_SERVER_REPLIES_WORKSPACE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <leveldb/env.h>

#include "syncer.pb.h"
#include "syncer/core/database/database.h"

namespace syncer::testing::server_replies {

inline constexpr char kUserId[] = "abcAEAself1";
inline constexpr char kServerUrl[] = "https://api.workspace.example";
// The device's data folder inside its Env.
inline constexpr char kDataDir[] = "/server-replies";
// The workspace's thread and a section of its document, which the seeds'
// edits name.
inline constexpr char kThreadId[] = "abcAAthrd01";
inline constexpr char kSectionId[] = "abcACsect01";
// Where the bulk payloads of an announcing response without URLs are said
// to be.
inline constexpr char kBulkUrl[] = "https://api.workspace.example/bulk/0";

enum Path : uint8_t {
  kPartial = 0,      // pages of "partial", "update" and "zero-update"
  kZeroPartial = 1,  // pages of "zero-partial"
  kBacklog = 2,
  kGetParcels = 3,
  kChecksum = 4,      // "checksum-filter" answers, then "checksum"
  kSavePayloads = 5,  // the reply to the claim of the local edits
  kBulkPayload = 6,   // an announcing response, then the payload bodies
  kSteps = 7,         // the steps below, one a frame
  kPathCount = 8,
};

enum Step : uint8_t {
  kPageStep = 0,
  kEditStep = 1,
  kClaimStep = 2,
  kAnswerStep = 3,
  kReplyStep = 4,
  kLostStep = 5,
  kLoopStep = 6,
  kStepCount = 7,
};

// What the made answer does with one claimed object: it answers it with a
// newer version (under a server id for one made here), with a version older
// than the copy here (an object made here is left unanswered instead), or
// not at all.
enum Answer : uint8_t {
  kTaken = 0,
  kOlder = 1,
  kUnanswered = 2,
  kAnswerCount = 3,
};

// The id the made answer gives an object made here under `temp_id`: the
// type letter of the temporary id, then `n`.
std::string ServerIdFor(const std::string& temp_id, int n);

// What the server holds: a thread with its document, sections and messages,
// a folder holding it, the user and a contact, each with its root id,
// sequence and part checksum.
Payload ServerWorkspace();
// What the server writes after the device synced: an edit of the thread, a
// new message and a new section.
Payload LaterServerWrites();
// The edits the device makes before it uploads: the thread renamed, a
// section edited and a new message under a temporary id.
std::vector<std::shared_ptr<google::protobuf::Message>> LocalEdits();

// Opens the account's database in kDataDir on `env` (which must outlive it).
bool OpenDevice(leveldb::Env* env, Database* database);
// The device's store: ServerWorkspace applied as the answer of a first sync
// (with its checkpoints), then LocalEdits saved as a handler saves them, then
// loaded as the host loads it at start-up.
bool SeedDevice(Database* database);

// The input framing (see above).
std::string Frame(const std::string& bytes);
std::vector<std::string> Unframe(const uint8_t* data, size_t size, size_t max_frames);

}  // namespace syncer::testing::server_replies

#endif  // TESTING_FUZZ_SERVER_REPLIES_WORKSPACE_H_
