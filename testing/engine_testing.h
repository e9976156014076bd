// The handlers that reach the server, over a stand-in for the sync engine:
// TestApplication implements what the handlers need of the engine with the
// real parts (the account's database, the real API client against the
// loopback server, the database's own apply path for every network update)
// and records each network update it is handed. ServerHandlersFixture puts
// it together with the test clock, the loopback server and a Handlers built
// on it as the engine builds them, and calls handlers as the host bridge
// does.
#ifndef TESTING_ENGINE_TESTING_H_
#define TESTING_ENGINE_TESTING_H_

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/partial_handler.h"
#include "syncer/app/metrics.h"
#include "syncer/core/store/changes.h"
#include "testing/loop_fixture.h"

namespace syncer::testing {

// One network update the engine was handed.
struct NetworkUpdate {
  Source_Type source;
  std::string object_id;  // empty for the form without one
  proto::api::SyncerResponse response;
  bool applied;  // what the database's apply returned
};

class TestApplication : public ApplicationInterface {
 public:
  // `database` and `api` outlive the object. The inbox update runs through a
  // partial handler of its own, as the engine's does when eventual partial
  // sync is on.
  TestApplication(Database* database, API* api);
  ~TestApplication() override;

  API* api() override { return api_; }
  Metrics* metrics() override { return &metrics_; }
  // Both apply through Database::ApplySyncerResponse into the given record
  // (or one of their own) and mark a freshly loaded root safe to open, as
  // the engine does, and record the update.
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source) override;
  bool UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source, const std::string& object_id,
                         Changes* changes) override;
  // Waits 60 s for the first reply of an update with a new user action id.
  bool UpdateInbox(bool user_initiated) override;
  void GetElementResourceHashes(const std::string&, std::map<std::string, std::string>* hashes) override {
    hashes->clear();
  }
  bool HasElementResourceFile(const std::string&, const std::string&) override { return false; }
  bool GetLocalElementResourcePath(const std::string&, const std::string&, const std::string&, std::string*) override {
    return false;
  }

  PartialHandler* partial_handler() { return partial_handler_.get(); }
  // The updates handed over so far, taken out.
  std::vector<NetworkUpdate> TakeUpdates();
  // Blocks until `count` updates have been handed over and not taken; false
  // at a generous deadline of real time, so that a broken test fails.
  bool AwaitUpdates(size_t count);

 private:
  Database* const database_;
  API* const api_;
  Metrics metrics_;
  std::mutex mutex_;
  std::condition_variable updated_;
  std::vector<NetworkUpdate> updates_;  // guarded by mutex_
  std::unique_ptr<PartialHandler> partial_handler_;
};

class ServerHandlersFixture : public LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    application_ = std::make_unique<TestApplication>(database_.get(), &api_);
    handlers_ = std::make_unique<Handlers>(database_.get(), application_.get());
  }
  void TearDown() override {
    // As the engine stops: its client first, so that a send in flight ends.
    api_.StopAcceptingRequests();
    handlers_.reset();
    application_.reset();
  }

  // One call in the binary form, as the bridge makes it; the response parsed
  // from what Call wrote, when it returned true.
  template <typename Response>
  bool Call(proto::handlers::Handler handler, const google::protobuf::MessageLite& request, Response* response,
            Changes* changes = nullptr) {
    Changes own(Changes::LOCAL);
    Changes* record = changes ? changes : &own;
    record->set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
    std::string serialized;
    if (!handlers_->Call(handler, request.SerializePartialAsString(), &serialized, record, false)) {
      EXPECT_EQ(serialized, "") << "a failed call wrote a response";
      return false;
    }
    EXPECT_TRUE(response->ParsePartialFromString(serialized)) << "the response does not parse";
    return true;
  }

  std::unique_ptr<TestApplication> application_;
  std::unique_ptr<Handlers> handlers_;
};

}  // namespace syncer::testing

#endif  // TESTING_ENGINE_TESTING_H_
