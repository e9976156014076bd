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
// and the test clock stands still, so that an input replays alike. After the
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

#include <leveldb/helpers/memenv.h>
#include <zlib.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/backlog_loop.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/enum_values.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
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

// The replica every input starts from, made once; each input gets a copy in
// an Env of its own.
class Template {
 public:
  Template() : env_(leveldb::NewMemEnv(leveldb::Env::Default())) {
    Database database;
    if (!OpenDevice(env_.get(), &database) || !SeedDevice(&database)) Fail("the seeded replica could not be made");
    snapshot_ = Take(&database);
    folder_ = std::string(kDataDir) + "/" + kUserId + ".2.0";
  }

  // What the replica holds, key by key.
  const Snapshot& snapshot() const { return snapshot_; }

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
  std::string folder_;
};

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

void RunInput(const uint8_t* data, size_t size) {
  static ManualClock* const clock = new ManualClock(kNow);
  static const Template* const seeded = [] {
    if (!std::getenv("SERVER_REPLIES_LOG")) Log::instance().AddChannel(std::make_shared<QuietChannel>());
    return new Template();
  }();
  if (size == 0) return;
  // Every input starts at the same time.
  clock->Set(kNow);
  const Path path = static_cast<Path>(data[0] % kPathCount);
  std::vector<std::string> frames = Unframe(data + 1, size - 1, kMaxFrames);

  std::unique_ptr<leveldb::Env> env = seeded->Copy();
  FakeNetworkDelegate network;
  Host host;
  auto database = std::make_unique<Database>();
  if (!OpenDevice(env.get(), database.get())) Fail("the seeded replica did not open");
  database->SetNetworkDelegate(&network);

  // Where a refused reply must have left the store, and which keys it may
  // have changed all the same.
  bool refused = false;
  Snapshot before_refused;
  std::vector<std::string> may_change;

  size_t next = 0;
  ReplayApi api(&host, &frames, &next);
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
        const Snapshot before = Take(database.get());
        bool page_refused = false;
        const bool applied = ApplyPage(database.get(), &host, frame, source, &page_refused);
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
      BacklogLoop loop(&api, database.get(), &host);
      api.on_call = [&] {
        note_refusal();
        at_call = Take(database.get());
      };
      RunPasses(&loop, clock);
      note_refusal();
      break;
    }
    case kChecksum: {
      // The challenges of one answer are answered in the next pass.
      ChecksumLoop loop(&api, database.get(), &host);
      api.on_call = [&] {
        note_refusal();
        at_call = Take(database.get());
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
      const Snapshot before_pass = Take(database.get());
      Metrics metrics;
      SavePayloadsLoop loop(&api, database.get(), &host, &metrics);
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
                           ApplyPage(database.get(), &host, frames[0], Source::ZERO_PARTIAL, &page_refused) &&
                           announcement.ParseFromString(frames[0]);
      next = frames.empty() ? 0 : 1;
      std::vector<std::string> empty;
      size_t none = 0;
      ReplayApi checksum_api(&host, &empty, &none);
      ChecksumLoop checksum_loop(&checksum_api, database.get(), &host);
      BulkDownloadLoop loop(&api, database.get(), &host, &checksum_loop);
      if (applied) {
        for (const proto::api::SyncerResource& resource : announcement.resources()) {
          if (HoldsUnknownEnumValue(resource, proto::api::SyncerResource::kTypeFieldNumber)) continue;
          if (resource.type() == proto::api::SyncerResource::PAYLOADS) loop.AddUrl(resource.url());
        }
      }
      if (loop.QueuedUrls() == 0) loop.AddUrl(kBulkUrl);
      const Snapshot before_fetch = Take(database.get());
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
    case kPathCount:
      break;
  }

  if (refused) {
    const std::vector<std::string> changed = Differences(before_refused, Take(database.get()), may_change);
    if (!changed.empty()) Fail("a refused reply changed the store", changed);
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
  lines = DirtyMarkerDifferences(database->storage());
  if (!lines.empty()) Fail("the next upload's claim left dirty markers that disagree with the objects", lines);
}

}  // namespace
}  // namespace syncer::testing::server_replies

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  syncer::testing::server_replies::RunInput(data, size);
  return 0;
}
