// libFuzzer target for the window bridge: the page's messages, in binary with
// the host's code and in the PbLite form, handed to
// NativeBridge::handleMessageBinaryWithCode through the test host, the loads
// and handler calls they start included. Each input (page_inputs.h) starts
// from the same store, so that its outcome depends on its bytes alone: after
// an input that changed any key or value, the store made at start-up is
// copied and opened afresh; the next input reuses a store left as it was
// (opening one costs more than most inputs).
//
// Beyond the sanitizers' checks it aborts when
// - the work the messages started has not ended within a deadline (the
//   host's pool and UI thread drained, without sleeping);
// - messages none of which parses made the host hear anything;
// - a host callback received a text that is not UTF-8, a call text the page
//   could not read, or a websocket payload that is no Session;
// - an answer went to a request no message made, a request was answered
//   more often than it was made, a load or handler call that parsed was not
//   answered, or a handler call's success carried no response of its
//   handler;
// - the store's indexes, dirty markers or checksum records disagree with its
//   objects once an input that changed it has ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "api.pb.h"
#include "bridge.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "testing/bridge_host.h"
#include "testing/fake_network_delegate.h"
#include "testing/fuzz/window_bridge/page_checks.h"
#include "testing/fuzz/window_bridge/page_inputs.h"
#include "testing/index_check.h"
#include "testing/manual_clock.h"

namespace syncer::fuzz {
namespace {

namespace fs = std::filesystem;
using proto::bridge::FromJs;

// The longest a message's work may take before the input counts as a hang.
constexpr std::chrono::seconds kDrainDeadline(20);

void Fail(const std::string& what) {
  std::fprintf(stderr, "window_bridge_fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Keeps the engine's log quiet, but for the line a failed CHECK writes
// before it aborts.
class QuietChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override {
    if (record.message().rfind("CHECK failed", 0) == 0) std::fprintf(stderr, "%s\n", record.message().c_str());
  }
};

bool ParsesAsPageMessage(const std::string& bytes, FromJs* message) {
  return message->ParsePartialFromString(bytes) && message->IsInitialized();
}

Host HostRecord() {
  Host record;
  record.set_api_base_url("https://api.example");
  record.set_web_base_url("https://web.example");
  record.set_cdn_base_url("https://cdn.example");
  record.set_elements_base_host("elements.example");
  return record;
}

class Fixture {
 public:
  Fixture() : root_(fs::temp_directory_path() / ("window_bridge_fuzzer." + std::to_string(::getpid()))) {
    Log::instance().AddChannel(std::make_shared<QuietChannel>());
    fs::remove_all(root_);
    fs::create_directories(template_);
    Database database;
    if (!database.Open(kUserId, template_.string(), kServer, false, true, false, nullptr, nullptr)) {
      Fail("the store would not open");
    }
    database.SetNetworkDelegate(&delegate_);
    proto::api::SyncerResponse response;
    *response.mutable_payloads() = StorePayload();
    Changes changes(Changes::NETWORK);
    if (!database.ApplySyncerResponse(response, &changes, Source::PARTIAL)) Fail("the store's objects were refused");
  }
  ~Fixture() {
    database_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void Run(const std::vector<PageRecord>& records);

 private:
  void Reset();

  testing::ManualClock clock_{1700000000123456};
  testing::FakeNetworkDelegate delegate_;
  const fs::path root_;
  const fs::path template_ = root_ / "template";
  const fs::path work_ = root_ / "work";
  std::unique_ptr<Database> database_;  // null until the first input
  // Every key and value of the store as Reset left it.
  std::string content_;
};

// Every key and value of the store, in order.
std::string Content(Database* database) {
  std::string out;
  db::SnapshotScan scan(database->storage()->db());
  for (scan.Seek(""); scan.Valid(); scan.Next()) {
    const std::string key = scan.key().ToString();
    const std::string value = scan.value().ToString();
    out += std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
  }
  return out;
}

void Fixture::Reset() {
  database_.reset();
  std::error_code ec;
  fs::remove_all(work_, ec);
  fs::copy(template_, work_, fs::copy_options::recursive, ec);
  if (ec) Fail("the store could not be copied: " + ec.message());
  database_ = std::make_unique<Database>();
  if (!database_->Open(kUserId, work_.string(), kServer, false, false, false, nullptr, nullptr)) {
    Fail("the store's copy would not open");
  }
  database_->SetNetworkDelegate(&delegate_);
  content_ = Content(database_.get());
}

void Fixture::Run(const std::vector<PageRecord>& records) {
  if (!database_) Reset();
  {
    testing::BridgeHost host(database_.get(), HostRecord(), 4, 64);
    Expected expected;
    // All of an input's messages go in before its work is waited for, so
    // that its loads and handler calls run side by side, as the page's do.
    for (const PageRecord& record : records) {
      std::string bytes = record.bytes;
      int32_t code = record.code;
      if (record.form == PageRecord::kPbLite) {
        FromJs read;
        if (!read.ParsePartialFromPbLiteString(record.bytes)) continue;
        bytes = read.SerializePartialAsString();
        code = read.op();
      }
      FromJs message;
      const bool parsed = ParsesAsPageMessage(bytes, &message);
      if (record.form == PageRecord::kBinaryOwnOp && message.has_op()) code = message.op();
      if (parsed) Expect(message, code, &expected);
      host.SendBytes(bytes, code);
    }
    if (!host.Drain(kDrainDeadline)) Fail("the work of the messages did not end");
    const std::string wrong = CheckCalls(host.calls(), expected, true);
    if (!wrong.empty()) Fail(wrong);
    host.ShutDown(true);
  }
  if (Content(database_.get()) == content_) return;
  Storage* storage = database_->storage();
  for (const std::string& line : testing::IndexDifferences(storage, kUserId)) Fail("index: " + line);
  for (const std::string& line : testing::DirtyMarkerDifferences(storage)) Fail("dirty marker: " + line);
  for (const std::string& line : testing::ChecksumDifferences(storage)) Fail("checksum: " + line);
  Reset();
}

Fixture* fixture = nullptr;

}  // namespace
}  // namespace syncer::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  syncer::fuzz::fixture = new syncer::fuzz::Fixture();
  std::atexit([] { delete syncer::fuzz::fixture; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  syncer::fuzz::fixture->Run(syncer::fuzz::DecodeInput(data, size));
  return 0;
}
