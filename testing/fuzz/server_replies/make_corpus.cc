// Writes the seed corpus of the server-replies fuzz target: the reference
// server's own replies to a device holding the target's workspace, framed as
// the target reads them (workspace.h), one file per exchange, and inputs that
// interleave those replies with local edits, claims and answers to them.
//
//   make_corpus <folder>
//
// The server runs in this process on a loopback port; the requests are the
// ones the engine fills from the device's store (the same store the target
// starts from), sent over HTTP with the account's token. Reply bodies are
// kept as the server sent them: a bulk payload fetched with gzip accepted
// stays gzipped.
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>
#include <leveldb/helpers/memenv.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "testing/fuzz/server_replies/workspace.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/reference_server/reference_server.h"

namespace syncer::testing::server_replies {
namespace {

constexpr char kToken[] = "corpus-token";

// The host of a loop: changes are dropped.
class RecordingHost : public Delegate {
 public:
  void ApplyChanges(Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

// The desktop client against the server, keeping each reply it parsed, in
// its wire form (an empty one for a call that failed).
class RecordingApi : public WindowsAPI {
 public:
  RecordingApi(ReferenceServer* server, std::vector<std::string>* replies)
      : WindowsAPI(&host_, server->base_url(), kToken, server->base_url(), "engine/1.0", kUserId), replies_(replies) {}

  bool ApiCall(const std::string& call, const std::string& request, google::protobuf::Message* response, bool compress,
               int* status_code) override {
    const bool ok = WindowsAPI::ApiCall(call, request, response, compress, status_code);
    replies_->push_back(ok ? response->SerializeAsString() : std::string());
    return ok;
  }

 private:
  RecordingHost host_;
  std::vector<std::string>* const replies_;
};

class Generator {
 public:
  explicit Generator(std::string folder) : folder_(std::move(folder)) {}

  bool failed() const { return failed_; }

  void Fail(const std::string& what) {
    std::fprintf(stderr, "make_corpus: %s\n", what.c_str());
    failed_ = true;
  }

  // A server holding `payload` for the account, with the generator's token.
  std::unique_ptr<ReferenceServer> StartServer(ReferenceServer::Options options, const Payload& payload) {
    auto server = std::make_unique<ReferenceServer>(std::move(options));
    std::string error;
    if (!server->Start(&error) || !server->AddAccount(kUserId, &error) || !server->AddToken(kUserId, kToken, &error) ||
        !server->Seed(kUserId, payload, &error)) {
      Fail("the reference server did not start: " + error);
      return nullptr;
    }
    return server;
  }

  // The reply body of a PUT of `request` to the endpoint, as sent.
  std::string Put(ReferenceServer* server, const std::string& endpoint, const google::protobuf::Message& request) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_decompress(false);
    const httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    auto reply = client.Put("/2/" + endpoint, headers, request.SerializeAsString(), "application/octet-stream");
    if (!reply || reply->status != 200) {
      Fail("no reply of 200 to " + endpoint);
      return "";
    }
    return reply->body;
  }

  // The body of a bulk payload, gzipped when `gzip` (and the server found it
  // worth compressing).
  std::string Get(ReferenceServer* server, const std::string& url, bool gzip) {
    const size_t path = url.find("/bulk/");
    if (path == std::string::npos) {
      Fail("a bulk payload URL without its path: " + url);
      return "";
    }
    httplib::Client client("127.0.0.1", server->port());
    client.set_decompress(false);
    httplib::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
    if (gzip) headers.emplace("Accept-Encoding", "gzip");
    auto reply = client.Get(url.substr(path), headers);
    if (!reply || reply->status != 200) {
      Fail("no reply of 200 to " + url);
      return "";
    }
    return reply->body;
  }

  void Write(const std::string& name, Path path, const std::vector<std::string>& replies) {
    std::string input(1, static_cast<char>(path));
    for (const std::string& reply : replies) input += Frame(reply);
    std::ofstream out(folder_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << input;
    if (!out) Fail("could not write " + name);
  }

 private:
  const std::string folder_;
  bool failed_ = false;
};

// The device the target starts from, in an Env of its own.
struct Device {
  Device() : env(leveldb::NewMemEnv(leveldb::Env::Default())) {
    database = std::make_unique<Database>();
    ok = OpenDevice(env.get(), database.get()) && SeedDevice(database.get());
  }
  ~Device() { database.reset(); }

  std::unique_ptr<leveldb::Env> env;
  std::unique_ptr<Database> database;
  bool ok = false;
};

// The pages the server answers `request` with at `endpoint`, until it says
// there is no more: the partial handler's by the sequence of the request's
// user action, the updater's by the identical request.
void NumberPage(proto::api::PartialRequest* request, int page) {
  request->set_user_action_id("corpus");
  request->set_user_action_sequence(page);
}
void NumberPage(proto::api::UpdateRequest*, int) {}

template <typename Request>
std::vector<std::string> Pages(Generator* generator, ReferenceServer* server, const std::string& endpoint,
                               Request request) {
  std::vector<std::string> pages;
  for (int i = 0; i < 20; ++i) {
    NumberPage(&request, i);
    pages.push_back(generator->Put(server, endpoint, request));
    proto::api::SyncerResponse response;
    if (!response.ParseFromString(pages.back())) {
      generator->Fail("a page of " + endpoint + " does not parse");
      break;
    }
    if (!response.more_data()) break;
  }
  return pages;
}

// Long messages, so that the bulk payloads of a first sync are worth
// compressing.
Payload BulkWorkspace() {
  Payload payload = ServerWorkspace();
  const Message model = payload.messages(0);
  for (int i = 0; i < 24; ++i) {
    Message* message = payload.add_messages();
    *message = model;
    message->set_id("abcADbulk" + std::string(1, static_cast<char>('a' + i)) + "0");
    message->set_text(std::string(120, static_cast<char>('a' + i)) + " filler text of a long message");
  }
  return payload;
}

// One step of a kSteps input (workspace.h).
std::string StepOf(Step step, const std::string& rest = "") { return std::string(1, static_cast<char>(step)) + rest; }

// A handler call in the binary form.
std::string EditStep(proto::handlers::Handler handler, const google::protobuf::MessageLite& request) {
  const int value = static_cast<int>(handler);
  std::string rest = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8), 0};
  return StepOf(kEditStep, rest + request.SerializeAsString());
}

std::string PageStep(Source_Type source, const std::string& page) {
  const char selector = source == Source::ZERO_PARTIAL ? 1 : source == Source::GET_PARCELS ? 2 : 0;
  return StepOf(kPageStep, std::string(1, selector) + page);
}

// A pass of a loop: 0 the backlog, 1 the checksum exchange, 2 bulk payloads.
std::string LoopStep(char loop, const std::vector<std::string>& replies) {
  std::string rest(1, loop);
  for (const std::string& reply : replies) rest += Frame(reply);
  return StepOf(kLoopStep, rest);
}

// The made answer, one Answer a claimed object (the seeded claim holds the
// thread, the section and the new message, in that order).
std::string AnswerStep(std::initializer_list<Answer> answers = {}) {
  std::string rest;
  for (const Answer answer : answers) rest.push_back(static_cast<char>(answer));
  return StepOf(kAnswerStep, rest);
}

// Inputs that interleave pages with local edits, claims and their replies:
// what the server sent (`pages` of a partial fetch of its later writes,
// `update` of an update, `zero` of a first sync), `backlog`, the checksum
// `exchange`, the `bulk` announcement and payloads and the `reply` to the
// seeded claim.
void WriteSteps(Generator* generator, const std::vector<std::string>& pages, const std::vector<std::string>& update,
                const std::vector<std::string>& zero, const std::string& backlog,
                const std::vector<std::string>& exchange, const std::vector<std::string>& bulk,
                const std::string& reply) {
  proto::handlers::UpdateThread_Request rename;
  rename.set_thread_id(kThreadId);
  rename.set_title("Plans, renamed again");
  proto::handlers::SendMessage_Request send;
  send.mutable_message()->set_thread_id(kThreadId);
  send.mutable_message()->set_text("sent while the upload was out");
  proto::handlers::ToggleSectionCheckedState_Request check;
  check.set_section_id(kSectionId);
  check.set_checked(true);
  const std::string claim = StepOf(kClaimStep);

  std::vector<std::string> steps = {claim, AnswerStep()};
  for (const std::string& page : pages) steps.push_back(PageStep(Source::PARTIAL, page));
  generator->Write("steps-taken-then-later-pages", kSteps, steps);

  generator->Write("steps-edits-while-in-flight", kSteps,
                   {claim, EditStep(proto::handlers::UPDATE_THREAD, rename),
                    EditStep(proto::handlers::SEND_MESSAGE, send), AnswerStep(), claim, AnswerStep()});

  generator->Write("steps-partly-taken", kSteps,
                   {claim, AnswerStep({kTaken, kOlder, kUnanswered}), claim, AnswerStep({kUnanswered, kTaken, kOlder}),
                    claim, AnswerStep()});

  steps = {claim, AnswerStep({kUnanswered, kUnanswered, kUnanswered}), claim, StepOf(kLostStep), claim};
  for (const std::string& page : update) steps.push_back(PageStep(Source::PARTIAL, page));
  steps.push_back(AnswerStep({kOlder, kTaken, kTaken}));
  generator->Write("steps-unanswered-lost-then-update", kSteps, steps);

  steps = {claim, StepOf(kReplyStep, reply)};
  for (const std::string& page : pages) steps.push_back(PageStep(Source::PARTIAL, page));
  steps.push_back(EditStep(proto::handlers::TOGGLE_SECTION_CHECKED_STATE, check));
  steps.push_back(claim);
  steps.push_back(StepOf(kReplyStep, reply));
  generator->Write("steps-server-reply", kSteps, steps);

  generator->Write("steps-loops-while-in-flight", kSteps,
                   {EditStep(proto::handlers::SEND_MESSAGE, send), claim, LoopStep(0, {backlog}), LoopStep(1, exchange),
                    AnswerStep({kTaken, kUnanswered, kTaken, kTaken}), claim, LoopStep(2, bulk), AnswerStep()});

  steps = {EditStep(proto::handlers::TOGGLE_SECTION_CHECKED_STATE, check), claim};
  for (const std::string& page : zero) steps.push_back(PageStep(Source::ZERO_PARTIAL, page));
  steps.push_back(AnswerStep({kTaken, kOlder, kTaken}));
  steps.push_back(EditStep(proto::handlers::UPDATE_THREAD, rename));
  steps.push_back(claim);
  steps.push_back(AnswerStep());
  generator->Write("steps-first-sync-while-in-flight", kSteps, steps);
}

int Run(const std::string& folder) {
  Generator generator(folder);
  DeviceVersion::Init("9.8.7", 65, "Linux 6.1", "Box 9 Pro");
  // The loops wait on the test clock, which moves only to their next pass.
  ManualClock clock(1700000000000000);
  ReferenceServer::Options options;
  options.page_size = 4;
  options.bulk_threshold_bytes = -1;
  std::unique_ptr<ReferenceServer> server = generator.StartServer(options, ServerWorkspace());
  if (!server) return 1;
  const int64_t seeded = server->version();

  // A first sync: every page, and the first alone.
  proto::api::PartialRequest zero;
  zero.set_use_recipe3(true);
  const std::vector<std::string> zero_pages = Pages(&generator, server.get(), "zero-partial", zero);
  std::vector<std::string> partial_pages, update_pages, exchange, bulk;
  std::string backlog_reply, save_reply;
  generator.Write("zero-partial-pages", kZeroPartial, zero_pages);
  generator.Write("zero-partial-first-page", kZeroPartial, {zero_pages.front()});
  proto::api::UpdateRequest zero_update;
  generator.Write("zero-update-pages", kPartial, Pages(&generator, server.get(), "zero-update", zero_update));

  // What the server wrote since the device synced.
  std::string error;
  if (!server->Seed(kUserId, LaterServerWrites(), &error)) generator.Fail("later writes: " + error);
  proto::api::PartialRequest partial;
  partial.set_min_updated_usec(seeded);
  partial.set_use_recipe3(true);
  partial_pages = Pages(&generator, server.get(), "partial", partial);
  generator.Write("partial-later-writes", kPartial, partial_pages);
  proto::api::UpdateRequest update;
  update.set_checkpoint_usec(seeded);
  update_pages = Pages(&generator, server.get(), "update", update);
  generator.Write("update-later-writes", kPartial, update_pages);
  proto::api::BacklogRequest backlog;
  backlog.set_use_element_index(true);
  backlog_reply = generator.Put(server.get(), "backlog", backlog);
  generator.Write("backlog", kBacklog, {backlog_reply});
  proto::api::GetParcelsRequest parcels;
  parcels.set_from_parcels_loop(true);
  generator.Write("get-parcels", kGetParcels, {generator.Put(server.get(), "get-parcels", parcels)});

  // The checksum exchange of the device, made by its own loop over the
  // desktop client: the filter answers, the checksum answer with its
  // challenges, and the passes after it that answer them.
  {
    Device device;
    if (!device.ok) generator.Fail("the device's store could not be made");
    std::vector<std::string> replies;
    RecordingApi api(server.get(), &replies);
    RecordingHost host;
    ChecksumLoop loop(&api, device.database.get(), &host);
    loop.Start();
    loop.ScheduleNow();
    for (int pass = 0; pass < 3; ++pass) {
      int64_t scheduled = 0;
      bool blocked = false;
      do {
        if (!LoopPeer::AwaitAsleepAndRead(&loop, &scheduled, &blocked)) generator.Fail("the checksum loop hangs");
      } while (scheduled != 0 && scheduled <= clock.Now());
      if (pass == 0) generator.Write("checksum-first-pass", kChecksum, replies);
      if (scheduled == 0) break;
      clock.Set(scheduled);
    }
    loop.Stop();
    generator.Write("checksum-exchange", kChecksum, replies);
    exchange = replies;
  }

  // The upload of the device's local edits: the reply to its real claim.
  {
    Device device;
    proto::api::SavePayloadsRequest request;
    Changes claim(Changes::LOCAL);
    if (!device.ok || !device.database->GetSavePayloadsRequest(&request, &claim)) {
      generator.Fail("the device claimed nothing to upload");
    }
    save_reply = generator.Put(server.get(), "save-payloads", request);
    generator.Write("save-payloads-reply", kSavePayloads, {save_reply});
  }
  server->Stop();

  // A first sync answered in bulk: the announcement, then each payload,
  // gzipped and plain.
  options.bulk_threshold_bytes = 0;
  options.bulk_payload_bytes = 2048;
  std::unique_ptr<ReferenceServer> bulk_server = generator.StartServer(options, BulkWorkspace());
  if (!bulk_server) return 1;
  const std::string announcement = generator.Put(bulk_server.get(), "zero-partial", zero);
  proto::api::SyncerResponse announced;
  if (!announced.ParseFromString(announcement) || announced.resources_size() == 0) {
    generator.Fail("the first sync announced no bulk payload");
  } else {
    for (const bool gzip : {true, false}) {
      std::vector<std::string> replies = {announcement};
      for (const proto::api::SyncerResource& resource : announced.resources()) {
        replies.push_back(generator.Get(bulk_server.get(), resource.url(), gzip));
      }
      generator.Write(gzip ? "bulk-payloads-gzip" : "bulk-payloads-plain", kBulkPayload, replies);
      if (gzip) bulk = replies;
    }
  }
  bulk_server->Stop();
  WriteSteps(&generator, partial_pages, update_pages, zero_pages, backlog_reply, exchange, bulk, save_reply);
  return generator.failed() ? 1 : 0;
}

}  // namespace
}  // namespace syncer::testing::server_replies

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  return syncer::testing::server_replies::Run(argv[1]);
}
