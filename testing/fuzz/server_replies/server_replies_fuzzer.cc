// libFuzzer target for what the server answers: the replies of every sync
// path, applied to a seeded replica as the application applies them. Pages
// of a sync go through Database::ApplySyncerResponse with the source the
// application gives them; the backlog, checksum, upload and bulk-payload
// replies go through the loops themselves (a pass of each, on its own
// thread, over an API client whose transport hands out the input's frames
// and parses them as the desktop client does; a bulk payload body in gzip is
// inflated as the HTTP layer inflates it). The input's layout is in
// workspace.h.
//
// Each input starts from the same replica (ServerWorkspace, synced, with the
// LocalEdits waiting for upload), copied into an in-memory Env of its own,
// the test clock stands still and the random source starts from one seed,
// so that an input replays alike. After the
// input, beyond the sanitizers' checks:
// - the replica reopens, loads as the host loads it at start-up, and its
//   index entries, dirty markers and checksum records agree with its objects
//   (testing/index_check.h);
// - the requests that follow fill from it, and the next upload's claim
//   reads every edit and leaves markers that agree with the objects;
// - a reply the client refused (one that does not parse) changed nothing:
//   the store is as it was when the call went out. An upload's claim goes
//   back, which leaves its client sequence behind; a bulk payload given up
//   leaves the record that it was.
//
// An input of the kSteps path interleaves pages and loop passes with local
// edits (handler calls, as the page makes them), the upload loop's claims
// and their replies: made from the claim (each object taken, answered with
// an older version, or not answered), as bytes, or lost. A model kept apart
// from the replica (Model) follows what was edited and what the server
// acknowledged, and after each step, beside the index check:
// - every edit the server has not acknowledged is still in its object's
//   dirty list, or in its pending list while the claim that holds it is in
//   flight, and every claim holds every such edit;
// - no object the server acknowledged goes back to an older version, so a
//   later page loses nothing acknowledged;
// - after the next start has put the claims back, every such edit is dirty.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <leveldb/helpers/memenv.h>
#include <zlib.h>

#include "api.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loops/backlog_loop.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/fake_network_delegate.h"
#include "testing/fuzz/server_replies/workspace.h"
#include "testing/index_check.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"

namespace syncer::testing::server_replies {
namespace {

constexpr size_t kMaxFrames = 16;
constexpr int64_t kNow = 1700000000000000;
// The HTTP layer's cap on a decoded reply.
constexpr size_t kMaxReplyBytes = 256u << 20;

using Snapshot = std::map<std::string, std::string>;

[[noreturn]] void Fail(const std::string& what, const std::vector<std::string>& lines = {}) {
  std::fprintf(stderr, "server_replies: %s\n", what.c_str());
  for (const std::string& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
  std::abort();
}

// The log's records are kept, not printed: a run logs on most inputs.
class QuietChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage&) override {}
};

Snapshot Take(Database* database) {
  Snapshot snapshot;
  db::SnapshotScan scan(database->storage()->db());
  for (scan.Seek(""); scan.Valid(); scan.Next()) snapshot[scan.key().ToString()] = scan.value().ToString();
  return snapshot;
}

// Short values in hexadecimal, for the report of a difference.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < 512; ++i) {
    text.push_back(kDigits[static_cast<unsigned char>(bytes[i]) >> 4]);
    text.push_back(kDigits[static_cast<unsigned char>(bytes[i]) & 15]);
  }
  return bytes.size() > 512 ? text + "..." : text;
}

// The keys whose values differ between the two, but those in `allowed`.
std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after,
                                     const std::vector<std::string>& allowed) {
  std::vector<std::string> lines;
  const auto is_allowed = [&](const std::string& key) {
    for (const std::string& name : allowed) {
      if (key == name) return true;
    }
    return false;
  };
  for (const auto& [key, value] : before) {
    const auto found = after.find(key);
    if (is_allowed(key)) continue;
    if (found == after.end()) {
      lines.push_back("removed " + key);
    } else if (found->second != value) {
      lines.push_back("changed " + key + " (" + Hex(value) + " -> " + Hex(found->second) + ")");
    }
  }
  for (const auto& [key, value] : after) {
    if (!before.count(key) && !is_allowed(key)) lines.push_back("added " + key);
  }
  return lines;
}

// What the host does with changes: the page is told of them.
class Host : public Delegate {
 public:
  void ApplyChanges(Changes* changes) override {
    ChangesData data;
    changes->SerializeForJs(&data);
  }
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

// Gunzips one gzip stream as the HTTP layer decodes a gzip reply body; false
// for a body that is no whole gzip stream or that decodes past the cap.
bool Gunzip(const std::string& body, std::string* out) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    out->append(buffer, sizeof(buffer) - stream.avail_out);
    if (out->size() > kMaxReplyBytes) result = Z_MEM_ERROR;
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) result = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END;
}

// An API client whose transport answers each call with the input's next
// frame, parsed as the desktop client parses a reply; with the frames used
// up, calls fail as a lost connection does. `on_call` runs as a call goes
// out, before its reply is parsed.
class ReplayApi : public API {
 public:
  ReplayApi(Delegate* delegate, std::vector<std::string>* frames, size_t* next)
      : API(delegate, kServerUrl, "t0ken", kServerUrl, kUserId), frames_(frames), next_(next) {}

  std::function<void()> on_call;
  // The calls whose reply did not parse.
  int refused = 0;
  // The bulk payloads asked for, and those that came.
  std::set<std::string> fetched_urls;
  std::set<std::string> downloaded_urls;

  std::unique_ptr<API> Copy() override { return std::make_unique<ReplayApi>(delegate_, frames_, next_); }
  void StopAcceptingRequests() override {}
  void ResumeAcceptingRequests() override {}
  void FillDeviceVersion(proto::api::DeviceVersion* device_version) override { device_version->Clear(); }

  bool ApiCall(const std::string&, const std::string&, google::protobuf::Message* response, bool,
               int* status_code) override {
    std::string reply;
    if (!Next(&reply)) {
      if (status_code) *status_code = 0;
      return false;
    }
    if (status_code) *status_code = 200;
    if (!response->ParseFromString(reply)) {
      ++refused;
      return false;
    }
    return true;
  }
  bool DownloadBulkPayload(const std::string& url, Payload* payload) override {
    const bool ok = Download(payload);
    fetched_urls.insert(url);
    if (ok) downloaded_urls.insert(url);
    return ok;
  }
  bool CdnDownloadHashToPath(const std::string&, const std::string&) override { return false; }

 private:
  bool Download(Payload* payload) {
    std::string body;
    if (!Next(&body)) return false;
    std::string decoded;
    if (body.size() >= 2 && body[0] == '\x1f' && body[1] == '\x8b') {
      if (!Gunzip(body, &decoded)) {
        ++refused;
        return false;
      }
    } else {
      decoded.swap(body);
    }
    if (!payload->ParseFromString(decoded)) {
      ++refused;
      return false;
    }
    return true;
  }

  bool Next(std::string* reply) {
    if (on_call) on_call();
    if (*next_ >= frames_->size()) return false;
    *reply = (*frames_)[(*next_)++];
    return true;
  }

  std::vector<std::string>* const frames_;
  size_t* const next_;
};

// Runs the loop's passes until it sleeps with nothing due: its first pass and
// every pass that one asks for at once; then, while `more` says so, the time
// moves on to the next pass it scheduled, at most kMaxRounds times.
constexpr int kMaxRounds = 4;
void RunPasses(Loop* loop, ManualClock* clock, const std::function<bool()>& more = nullptr) {
  loop->Start();
  if (!loop->ScheduleNow()) Fail("the loop did not take its first pass");
  int rounds = 0;
  for (;;) {
    int64_t scheduled = 0;
    bool blocked = false;
    if (!LoopPeer::AwaitAsleepAndRead(loop, &scheduled, &blocked)) Fail("the loop did not come to rest");
    if (scheduled != 0 && scheduled <= clock->Now()) continue;
    if (!more || scheduled == 0 || ++rounds > kMaxRounds || !more()) break;
    clock->Set(scheduled);
  }
  loop->Stop();
}

// Whether the store agrees with itself; the lines of what does not.
std::vector<std::string> StoreDifferences(Database* database) {
  std::vector<std::string> lines = IndexDifferences(database->storage(), kUserId);
  for (std::string& line : DirtyMarkerDifferences(database->storage())) lines.push_back(std::move(line));
  for (std::string& line : ChecksumDifferences(database->storage())) lines.push_back(std::move(line));
  return lines;
}

// A page of a sync, as the application applies it: false when it did not
// parse (refused, nothing applied) or when the database failed it.
bool ApplyPage(Database* database, Host* host, const std::string& bytes, Source_Type source, bool* refused) {
  proto::api::SyncerResponse response;
  *refused = !response.ParseFromString(bytes);
  if (*refused) return false;
  Changes changes(Changes::NETWORK);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  if (!database->ApplySyncerResponse(response, &changes, source)) return false;
  changes.Log(source);
  host->ApplyChanges(&changes);
  return true;
}

// The replies of one path, applied to the replica as the application applies
// them; a refused reply must have changed nothing.
void RunPath(Path path, std::vector<std::string> frames, Database* database, Host* host, ManualClock* clock) {
  // Where a refused reply must have left the store, and which keys it may
  // have changed all the same.
  bool refused = false;
  Snapshot before_refused;
  std::vector<std::string> may_change;

  size_t next = 0;
  ReplayApi api(host, &frames, &next);
  // The store as the last call went out, for a refusal of its reply found
  // when the next call goes out or the pass has ended.
  Snapshot at_call;
  int refused_calls = 0;
  const auto note_refusal = [&] {
    if (api.refused > refused_calls && !refused) {
      refused = true;
      before_refused = at_call;
    }
    refused_calls = api.refused;
  };

  switch (path) {
    case kPartial:
    case kZeroPartial:
    case kGetParcels: {
      const Source_Type source = path == kPartial       ? Source::PARTIAL
                                 : path == kZeroPartial ? Source::ZERO_PARTIAL
                                                        : Source::GET_PARCELS;
      // The pages of one fetch, until one fails or says there is no more.
      for (const std::string& frame : frames) {
        const Snapshot before = Take(database);
        bool page_refused = false;
        const bool applied = ApplyPage(database, host, frame, source, &page_refused);
        if (page_refused) {
          refused = true;
          before_refused = before;
        }
        if (!applied) break;
        proto::api::SyncerResponse response;
        response.ParseFromString(frame);
        if (!response.more_data()) break;
      }
      break;
    }
    case kBacklog: {
      BacklogLoop loop(&api, database, host);
      api.on_call = [&] {
        note_refusal();
        at_call = Take(database);
      };
      RunPasses(&loop, clock);
      note_refusal();
      break;
    }
    case kChecksum: {
      // The challenges of one answer are answered in the next pass.
      ChecksumLoop loop(&api, database, host);
      api.on_call = [&] {
        note_refusal();
        at_call = Take(database);
      };
      RunPasses(&loop, clock, [&] {
        note_refusal();
        return !refused && next < frames.size();
      });
      note_refusal();
      break;
    }
    case kSavePayloads: {
      // The claim is the pass's own; a refused reply puts it back, which
      // leaves the client's sequence moved on.
      // One reply: a second pass, for what was edited meanwhile, finds the
      // connection lost.
      if (frames.size() > 1) frames.resize(1);
      const Snapshot before_pass = Take(database);
      Metrics metrics;
      SavePayloadsLoop loop(&api, database, host, &metrics);
      RunPasses(&loop, clock);
      if (api.refused > 0) {
        refused = true;
        before_refused = before_pass;
        may_change = {PreferenceKey("client_id"), PreferenceKey("max_client_sequence")};
      }
      break;
    }
    case kBulkPayload: {
      // The announcement is applied as the application applies an answer of
      // a first sync; the loop then fetches what it recorded.
      bool page_refused = false;
      proto::api::SyncerResponse announcement;
      const bool applied = !frames.empty() &&
                           ApplyPage(database, host, frames[0], Source::ZERO_PARTIAL, &page_refused) &&
                           announcement.ParseFromString(frames[0]);
      next = frames.empty() ? 0 : 1;
      std::vector<std::string> empty;
      size_t none = 0;
      ReplayApi checksum_api(host, &empty, &none);
      ChecksumLoop checksum_loop(&checksum_api, database, host);
      BulkDownloadLoop loop(&api, database, host, &checksum_loop);
      if (applied) {
        for (const proto::api::SyncerResource& resource : announcement.resources()) {
          if (HoldsUnknownEnumValue(resource, proto::api::SyncerResource::kTypeFieldNumber)) continue;
          if (resource.type() == proto::api::SyncerResource::PAYLOADS) loop.AddUrl(resource.url());
        }
      }
      if (loop.QueuedUrls() == 0) loop.AddUrl(kBulkUrl);
      const Snapshot before_fetch = Take(database);
      RunPasses(&loop, clock);
      // The pass that found the queue empty started the checksum loop.
      checksum_loop.Stop();
      // With one payload fetched and none of its attempts through, a refused
      // body gave it up; with more, the others' writes come after it.
      if (api.refused > 0 && api.fetched_urls.size() == 1 && api.downloaded_urls.empty()) {
        refused = true;
        before_refused = before_fetch;
        may_change = {PreferenceKey("bulk_payloads_pending"), PreferenceKey("bulk_payload_missed")};
      }
      break;
    }
    case kSteps:
    case kPathCount:
      break;
  }

  if (refused) {
    const std::vector<std::string> changed = Differences(before_refused, Take(database), may_change);
    if (!changed.empty()) Fail("a refused reply changed the store", changed);
  }
}

// ---- The steps of an interleaved input, and the model they are checked
// against.

// Dirty marks (field numbers of a dirty list) by object id.
using Marks = std::map<std::string, std::set<int>>;

// The repeated int32 field of that number (a dirty or pending list).
std::set<int> List(const google::protobuf::Message& object, int number) {
  std::set<int> list;
  const google::protobuf::FieldDescriptor* field = object.GetDescriptor()->FindFieldByNumber(number);
  if (!field || !field->is_repeated() || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_INT32) {
    return list;
  }
  const google::protobuf::Reflection* reflection = object.GetReflection();
  for (int i = 0; i < reflection->FieldSize(object, field); ++i)
    list.insert(reflection->GetRepeatedInt32(object, field, i));
  return list;
}

void SetString(google::protobuf::Message* object, int number, const std::string& value) {
  const google::protobuf::FieldDescriptor* field = object->GetDescriptor()->FindFieldByNumber(number);
  if (field && !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    object->GetReflection()->SetString(object, field, value);
  }
}

void SetInt64(google::protobuf::Message* object, int number, int64_t value) {
  const google::protobuf::FieldDescriptor* field = object->GetDescriptor()->FindFieldByNumber(number);
  if (field && !field->is_repeated() && field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64) {
    object->GetReflection()->SetInt64(object, field, value);
  }
}

void ClearField(google::protobuf::Message* object, int number) {
  const google::protobuf::FieldDescriptor* field = object->GetDescriptor()->FindFieldByNumber(number);
  if (field) object->GetReflection()->ClearField(object, field);
}

// The stored object under `id` itself (not followed from a temporary id),
// or null.
std::unique_ptr<google::protobuf::Message> ReadObject(Database* database, const std::string& id) {
  Payload scratch;
  const google::protobuf::Message* prototype = AddObjectToPayload(&scratch, id);
  if (!prototype) return nullptr;
  std::unique_ptr<google::protobuf::Message> object(prototype->New());
  if (!database->storage()->Read(id, object.get(), false)) return nullptr;
  return object;
}

// The ids of the objects whose stored bytes differ between the two (also
// those only in `after`).
std::set<std::string> ChangedObjects(const Snapshot& before, const Snapshot& after) {
  std::set<std::string> ids;
  for (const auto& [key, value] : after) {
    if (key.rfind(kObjectPrefix, 0) != 0 || key.size() <= kObjectIdOffset || key[kObjectIdOffset - 1] != '/') continue;
    const auto found = before.find(key);
    if (found == before.end() || found->second != value) ids.insert(key.substr(kObjectIdOffset));
  }
  return ids;
}

// Whether the fields a dirty mark stands for hold the same values in both.
bool SameMarkedValues(const google::protobuf::Message& a, const google::protobuf::Message& b, int mark) {
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  google::protobuf::util::MessageDifferencer differencer;
  for (int number : FieldsOfDirtyMark(a.GetDescriptor(), mark)) {
    const google::protobuf::FieldDescriptor* field = a.GetDescriptor()->FindFieldByNumber(number);
    if (field && !differencer.CompareWithFields(a, b, {field}, {field})) return false;
  }
  return true;
}

std::string MarkText(const std::string& id, int mark) { return id + " field " + std::to_string(mark); }

// What the steps did, kept apart from the replica: the dirty marks of every
// edit the server has not acknowledged (by the object's current id), the
// claim in flight with each claimed object as the claim left it, and the
// version of every object the server acknowledged. After each step the
// replica must agree: each unacknowledged mark is in its object's dirty
// list, or in its pending list while a claim that holds the object is in
// flight; an acknowledged object is not older than the version the server
// acknowledged.
class Model {
 public:
  explicit Model(Marks seeded) : unacknowledged_(std::move(seeded)) {}

  bool in_flight() const { return in_flight_; }
  const proto::api::SavePayloadsRequest& claim() const { return claim_; }

  // A handler call wrote the objects that differ between the two: each mark
  // in their dirty lists is an edit to be acknowledged.
  void Edited(Database* database, const Snapshot& before, const Snapshot& after) {
    for (const std::string& id : ChangedObjects(before, after)) {
      const std::unique_ptr<google::protobuf::Message> object = ReadObject(database, id);
      if (!object) continue;
      for (int mark : List(*object, header::kDirty)) unacknowledged_[id].insert(mark);
    }
  }

  // A claim went out: it must hold every object with an unacknowledged edit
  // that is not held by an earlier claim whose answer could not be merged.
  void Claimed(Database* database, const proto::api::SavePayloadsRequest& request) {
    in_flight_ = true;
    claim_ = request;
    claimed_.clear();
    ForEachPayloadObject(request.payloads(), [&](const std::string& id, const Type&, const google::protobuf::Message&) {
      std::unique_ptr<google::protobuf::Message> object = ReadObject(database, id);
      if (object) claimed_[id] = std::move(object);
      return true;
    });
    for (const auto& [id, marks] : unacknowledged_) {
      if (!claimed_.count(id) && !left_claimed_.count(id)) Fail("the claim left out an edit of " + id);
    }
  }

  // The claimed marks of `id` that an answer taking it acknowledges: those
  // whose fields still hold the values claimed; the others were edited again
  // since and wait for the next upload. Read before the answer is merged.
  std::set<int> Acknowledgeable(Database* database, const std::string& id) const {
    std::set<int> marks;
    const auto claimed = claimed_.find(id);
    if (claimed == claimed_.end()) return marks;
    const std::unique_ptr<google::protobuf::Message> current = ReadObject(database, id);
    if (!current) return marks;
    for (int mark : List(*claimed->second, header::kPending)) {
      if (mark >= header::kFirstLocalField || SameMarkedValues(*current, *claimed->second, mark)) marks.insert(mark);
    }
    return marks;
  }

  // The server took the claimed object `id`, as `server_id` with `sequence`.
  void Taken(const std::string& id, const std::string& server_id, int64_t sequence, const std::set<int>& acknowledged) {
    if (!claimed_.count(id)) return;
    const auto marks = unacknowledged_.find(id);
    if (marks != unacknowledged_.end()) {
      std::set<int> left;
      for (int mark : marks->second) {
        if (!acknowledged.count(mark)) left.insert(mark);
      }
      unacknowledged_.erase(marks);
      if (!left.empty()) unacknowledged_[server_id].insert(left.begin(), left.end());
    }
    acknowledged_[server_id] = std::max(acknowledged_[server_id], sequence);
  }

  // The claim's answer was merged (`merged`), or no answer came and the
  // claim was put back.
  void Answered(bool merged) {
    // An answer that could not be merged leaves what it did not reach
    // claimed until the next start.
    if (!merged) {
      for (const auto& [id, object] : claimed_) left_claimed_.insert(id);
    }
    in_flight_ = false;
    claimed_.clear();
  }

  // The replica against the model after a step. A step that applies what
  // the server sent (`from_server`) may remove or delete an object, edited
  // or acknowledged: the server's word, and it leaves the model; so may a
  // handler call (`edited`) remove one.
  void Check(Database* database, bool from_server, bool edited, const char* step) {
    std::vector<std::string> lines;
    for (auto it = unacknowledged_.begin(); it != unacknowledged_.end();) {
      const std::unique_ptr<google::protobuf::Message> object = ReadObject(database, it->first);
      const bool deleted = object && header::ReadBool(*object, header::kDeleted);
      if ((!object && (from_server || edited)) || (deleted && from_server)) {
        it = unacknowledged_.erase(it);
        continue;
      }
      if (!object) {
        lines.push_back("an edited object is gone: " + it->first);
        ++it;
        continue;
      }
      const std::set<int> dirty = List(*object, header::kDirty);
      const std::set<int> pending = List(*object, header::kPending);
      const bool may_pend = (in_flight_ && claimed_.count(it->first)) || left_claimed_.count(it->first);
      for (int mark : it->second) {
        if (dirty.count(mark)) continue;
        if (pending.count(mark)) {
          if (!may_pend) lines.push_back("pending with no claim in flight: " + MarkText(it->first, mark));
          continue;
        }
        lines.push_back("neither dirty nor in flight: " + MarkText(it->first, mark));
      }
      ++it;
    }
    for (auto it = acknowledged_.begin(); it != acknowledged_.end();) {
      const std::unique_ptr<google::protobuf::Message> object = ReadObject(database, it->first);
      if (!object) {
        if (from_server || edited) {
          it = acknowledged_.erase(it);
          continue;
        }
        lines.push_back("an acknowledged object is gone: " + it->first);
      } else if (header::ReadInt64(*object, header::kSequence) < it->second) {
        lines.push_back("an acknowledged object went back to an older version: " + it->first + " at " +
                        std::to_string(header::ReadInt64(*object, header::kSequence)) + ", acknowledged at " +
                        std::to_string(it->second));
      }
      ++it;
    }
    if (!lines.empty()) Fail(std::string("after a ") + step + " step, the replica lost what the model holds", lines);
  }

  // The host's next start: the loop's first pass puts every claim back.
  void Restarted() {
    in_flight_ = false;
    claimed_.clear();
    left_claimed_.clear();
  }

  const Marks& unacknowledged() const { return unacknowledged_; }

 private:
  Marks unacknowledged_;
  std::map<std::string, int64_t> acknowledged_;
  bool in_flight_ = false;
  proto::api::SavePayloadsRequest claim_;
  std::map<std::string, std::unique_ptr<google::protobuf::Message>> claimed_;
  std::set<std::string> left_claimed_;
};

// The dirty marks of every object of the store.
Marks DirtyMarks(Database* database, const Snapshot& snapshot) {
  Marks marks;
  for (const std::string& id : ChangedObjects(Snapshot(), snapshot)) {
    const std::unique_ptr<google::protobuf::Message> object = ReadObject(database, id);
    if (!object) continue;
    const std::set<int> dirty = List(*object, header::kDirty);
    if (!dirty.empty()) marks[id] = dirty;
  }
  return marks;
}

// The server's answer to the claim in flight, made from the claim: one
// Answer for each claimed object. Tells the model what it takes.
proto::api::SyncerResponse MakeAnswer(Database* database, Model* model, const std::string& modes, int* next_id,
                                      int64_t* next_sequence) {
  const proto::api::SavePayloadsRequest& request = model->claim();
  std::map<std::string, std::string> server_ids;
  ForEachPayloadObject(request.payloads(), [&](const std::string& id, const Type&, const google::protobuf::Message&) {
    if (ID::IsTempId(id)) server_ids[id] = ServerIdFor(id, (*next_id)++);
    return true;
  });
  proto::api::SyncerResponse response;
  size_t i = 0;
  ForEachPayloadObject(request.payloads(), [&](const std::string& id, const Type& type,
                                               const google::protobuf::Message& sent) {
    const Answer mode = i < modes.size() ? static_cast<Answer>(static_cast<uint8_t>(modes[i]) % kAnswerCount) : kTaken;
    ++i;
    const auto server_id = server_ids.find(id);
    const int64_t sent_sequence = type.sequence(sent);
    if (mode == kUnanswered || (mode == kOlder && (server_id != server_ids.end() || sent_sequence <= 0))) return true;
    const std::string answer_id = server_id != server_ids.end() ? server_id->second : id;
    google::protobuf::Message* answer = AddObjectToPayload(response.mutable_payloads(), answer_id);
    if (!answer || answer->GetDescriptor() != sent.GetDescriptor()) {
      if (answer) RemoveLastObjectFromPayload(response.mutable_payloads(), answer);
      return true;
    }
    answer->CopyFrom(sent);
    ClearField(answer, header::kDirty);
    ClearField(answer, header::kPending);
    ClearLocalFields(answer);
    SetString(answer, header::kId, answer_id);
    if (server_id != server_ids.end()) {
      SetString(answer, answer->GetDescriptor() == Section::descriptor() ? header::kSectionTempId : header::kTempId,
                id);
    }
    const auto root = server_ids.find(type.root_id(sent));
    if (root != server_ids.end()) SetString(answer, header::kRootId, root->second);
    const int64_t sequence = mode == kOlder ? sent_sequence - 1 : (*next_sequence)++;
    SetInt64(answer, header::kSequence, sequence);
    // The server's checksum of its version, as every answer carries one.
    header::SetUInt64(answer, header::kPartChecksum, 7000000 + static_cast<uint64_t>(sequence));
    if (mode == kTaken) model->Taken(id, answer_id, sequence, model->Acknowledgeable(database, id));
    return true;
  });
  return response;
}

// The objects `response` answers, by the id each was sent under: its own,
// or the temporary id it names; with the id answered and its sequence.
std::map<std::string, std::pair<std::string, int64_t>> AnsweredObjects(const proto::api::SyncerResponse& response) {
  std::map<std::string, std::pair<std::string, int64_t>> answered;
  ForEachPayloadObject(response.payloads(),
                       [&](const std::string& id, const Type& type, const google::protobuf::Message& answer) {
                         if (ID::Type(id) != type.type()) return true;
                         const std::string temp_id = type.temp_id(answer);
                         answered[id] = {id, type.sequence(answer)};
                         if (!temp_id.empty()) answered[temp_id] = {id, type.sequence(answer)};
                         return true;
                       });
  return answered;
}

// The steps of a kSteps input, each checked against the model.
void RunSteps(const std::vector<std::string>& steps, Database* database, Host* host, ManualClock* clock, Model* model) {
  int next_id = 1;
  int64_t next_sequence = 1000000;
  for (const std::string& frame : steps) {
    if (frame.empty()) continue;
    const Step step = static_cast<Step>(static_cast<uint8_t>(frame[0]) % kStepCount);
    const std::string rest = frame.substr(1);
    bool from_server = false;
    const char* name = "";
    switch (step) {
      case kPageStep: {
        name = "page";
        from_server = true;
        if (rest.empty()) break;
        static const Source_Type kSources[] = {Source::PARTIAL, Source::ZERO_PARTIAL, Source::GET_PARCELS};
        const Source_Type source = kSources[static_cast<uint8_t>(rest[0]) % 3];
        const Snapshot before = Take(database);
        bool refused = false;
        ApplyPage(database, host, rest.substr(1), source, &refused);
        if (refused) {
          const std::vector<std::string> changed = Differences(before, Take(database), {});
          if (!changed.empty()) Fail("a refused page changed the store", changed);
        }
        break;
      }
      case kEditStep: {
        name = "edit";
        if (rest.size() < 3) break;
        const int value =
            (static_cast<uint8_t>(rest[0]) | (static_cast<uint8_t>(rest[1]) << 8)) % (proto::handlers::Handler_MAX + 2);
        const bool pblite = (rest[2] & 1) != 0;
        const Snapshot before = Take(database);
        Handlers handlers(database, nullptr);
        Changes changes(Changes::LOCAL);
        std::string response;
        if (handlers.Call(static_cast<proto::handlers::Handler>(value), rest.substr(3), &response, &changes, pblite)) {
          host->ApplyChanges(&changes);
        }
        model->Edited(database, before, Take(database));
        break;
      }
      case kClaimStep: {
        name = "claim";
        if (model->in_flight()) break;
        proto::api::SavePayloadsRequest request;
        Changes changes(Changes::LOCAL);
        bool read_failed = false;
        if (database->GetSavePayloadsRequest(&request, &changes, &read_failed)) {
          model->Claimed(database, request);
        } else if (read_failed) {
          Fail("a claim could not read its edits");
        }
        break;
      }
      case kAnswerStep:
      case kReplyStep: {
        name = step == kAnswerStep ? "answer" : "reply";
        if (!model->in_flight()) break;
        const proto::api::SavePayloadsRequest request = model->claim();
        proto::api::SyncerResponse response;
        std::set<std::string> not_taken;
        bool merged = false;
        Changes changes(Changes::NETWORK);
        changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
        if (step == kAnswerStep) {
          response = MakeAnswer(database, model, rest, &next_id, &next_sequence);
          merged = database->ApplySavePayloadsResponse(request, response, &changes, &not_taken);
        } else if (!response.ParseFromString(rest)) {
          // As the loop takes a reply that does not parse: no answer.
          if (!database->UnclaimDirtyObjects()) Fail("the claim could not be put back");
          merged = true;
        } else {
          // What the reply took is what the store says it took; whatever it
          // did not answer at all must go out again.
          std::map<std::string, std::pair<std::string, int64_t>> answered = AnsweredObjects(response);
          for (auto it = answered.begin(); it != answered.end();) {
            bool claimed = false;
            ForEachPayloadObject(request.payloads(),
                                 [&](const std::string& id, const Type&, const google::protobuf::Message&) {
                                   claimed = claimed || id == it->first;
                                   return !claimed;
                                 });
            it = claimed ? std::next(it) : answered.erase(it);
          }
          // The model's view is taken before the merge; what the reply did
          // not take is known after it.
          std::map<std::string, std::set<int>> acknowledgeable;
          for (const auto& [id, answer] : answered) acknowledgeable[id] = model->Acknowledgeable(database, id);
          merged = database->ApplySavePayloadsResponse(request, response, &changes, &not_taken);
          for (const auto& [id, answer] : answered) {
            if (!not_taken.count(id) && !not_taken.count(answer.first)) {
              model->Taken(id, answer.first, answer.second, acknowledgeable[id]);
            }
          }
        }
        if (merged) host->ApplyChanges(&changes);
        model->Answered(merged);
        break;
      }
      case kLostStep:
        name = "lost reply";
        if (!model->in_flight()) break;
        if (!database->UnclaimDirtyObjects()) Fail("the claim could not be put back");
        model->Answered(true);
        break;
      case kLoopStep: {
        name = "loop";
        from_server = true;
        if (rest.empty()) break;
        static const Path kLoops[] = {kBacklog, kChecksum, kBulkPayload};
        const Path path = kLoops[static_cast<uint8_t>(rest[0]) % 3];
        RunPath(path, Unframe(reinterpret_cast<const uint8_t*>(rest.data()) + 1, rest.size() - 1, kMaxFrames), database,
                host, clock);
        break;
      }
      case kStepCount:
        break;
    }
    const std::vector<std::string> lines = StoreDifferences(database);
    if (!lines.empty()) Fail(std::string("after a ") + name + " step, the store disagrees with its objects", lines);
    model->Check(database, from_server, step == kEditStep, name);
  }
}

// The replica every input starts from, made once; each input gets a copy in
// an Env of its own.
class Template {
 public:
  Template() : env_(leveldb::NewMemEnv(leveldb::Env::Default())) {
    Database database;
    if (!OpenDevice(env_.get(), &database) || !SeedDevice(&database)) Fail("the seeded replica could not be made");
    snapshot_ = Take(&database);
    dirty_marks_ = DirtyMarks(&database, snapshot_);
    folder_ = std::string(kDataDir) + "/" + kUserId + ".2.0";
  }

  // What the replica holds, key by key.
  const Snapshot& snapshot() const { return snapshot_; }
  // The dirty marks of its local edits.
  const Marks& dirty_marks() const { return dirty_marks_; }

  std::unique_ptr<leveldb::Env> Copy() const {
    std::unique_ptr<leveldb::Env> env(leveldb::NewMemEnv(leveldb::Env::Default()));
    std::vector<std::string> names;
    if (!env_->GetChildren(folder_, &names).ok()) Fail("the seeded replica cannot be listed");
    env->CreateDir(kDataDir);
    env->CreateDir(folder_);
    for (const std::string& name : names) {
      const std::string path = folder_ + "/" + name;
      std::string bytes;
      if (!leveldb::ReadFileToString(env_.get(), path, &bytes).ok() ||
          !leveldb::WriteStringToFile(env.get(), bytes, path).ok()) {
        Fail("the seeded replica could not be copied: " + path);
      }
    }
    return env;
  }

 private:
  std::unique_ptr<leveldb::Env> env_;
  Snapshot snapshot_;
  Marks dirty_marks_;
  std::string folder_;
};

void RunInput(const uint8_t* data, size_t size) {
  static ManualClock* const clock = new ManualClock(kNow);
  static const Template* const seeded = [] {
    if (!std::getenv("SERVER_REPLIES_LOG")) Log::instance().AddChannel(std::make_shared<QuietChannel>());
    return new Template();
  }();
  if (size == 0) return;
  // Every input starts at the same time, and makes the same temporary ids
  // (the order of a claim, and so which object each byte of a made answer
  // picks, follows them).
  clock->Set(kNow);
  SeedRandomForTesting(1);
  const Path path = static_cast<Path>(data[0] % kPathCount);
  std::vector<std::string> frames = Unframe(data + 1, size - 1, kMaxFrames);

  std::unique_ptr<leveldb::Env> env = seeded->Copy();
  FakeNetworkDelegate network;
  Host host;
  auto database = std::make_unique<Database>();
  if (!OpenDevice(env.get(), database.get())) Fail("the seeded replica did not open");
  database->SetNetworkDelegate(&network);

  // The upload path's loop takes what it claims without the model, which
  // follows every other path.
  Model model(seeded->dirty_marks());
  const bool modelled = path != kSavePayloads;
  if (path == kSteps) {
    RunSteps(frames, database.get(), &host, clock, &model);
  } else {
    RunPath(path, std::move(frames), database.get(), &host, clock);
    if (modelled) model.Check(database.get(), true, false, "path");
  }

  std::vector<std::string> lines = StoreDifferences(database.get());
  if (!lines.empty()) Fail("the store disagrees with its objects", lines);

  // The host's next start: the replica opens and loads. A store that holds
  // what it started with opened at the start of the input.
  if (Take(database.get()) == seeded->snapshot()) return;
  database.reset();
  database = std::make_unique<Database>();
  if (!OpenDevice(env.get(), database.get())) Fail("the replica no longer opens");
  database->SetNetworkDelegate(&network);
  if (!database->Initialize()) Fail("the replica no longer loads");
  lines = StoreDifferences(database.get());
  if (!lines.empty()) Fail("the reopened store disagrees with its objects", lines);
  // The upload loop's first pass puts back what was claimed: every edit not
  // acknowledged is dirty again.
  if (!database->UnclaimDirtyObjects()) Fail("the claims could not be put back after the start");
  model.Restarted();
  if (modelled) model.Check(database.get(), false, false, "restart");

  // What the reply left must not stop the requests that follow: each sync
  // request fills from it, and the next upload's claim reads every edit.
  proto::api::PartialRequest partial;
  proto::api::UpdateRequest update;
  proto::api::BacklogRequest backlog;
  if (!database->FillPartialRequest(&partial) || !database->FillUpdateRequest(&update) ||
      !database->FillBacklogRequest(&backlog)) {
    Fail("the next sync request cannot be filled");
  }
  proto::api::ChecksumRequest checksum;
  if (!database->checksum()->FillChecksumRequest(&checksum)) Fail("the next checksum request cannot be filled");
  proto::api::SavePayloadsRequest upload;
  Changes claim(Changes::LOCAL);
  bool read_failed = false;
  database->GetSavePayloadsRequest(&upload, &claim, &read_failed);
  if (read_failed) Fail("the next upload cannot read its edits");
  if (modelled) model.Claimed(database.get(), upload);
  lines = DirtyMarkerDifferences(database->storage());
  if (!lines.empty()) Fail("the next upload's claim left dirty markers that disagree with the objects", lines);
}

}  // namespace
}  // namespace syncer::testing::server_replies

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  syncer::testing::server_replies::RunInput(data, size);
  return 0;
}
