// The handlers that reach the server, tested through a real sync engine:
// ServerHandlersFixture builds a syncer::Application on the loop tests'
// fixture (the account's database, the test clock, the loopback server, a
// recording host and the real API client), records every network update the
// application is handed, and calls the application's own handlers as the host
// bridge does. The application's inbox update goes through its partial
// handler, as it does when eventual partial sync is on.
#ifndef TESTING_ENGINE_TESTING_H_
#define TESTING_ENGINE_TESTING_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/app/application.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/partial_handler.h"
#include "syncer/core/store/changes.h"
#include "testing/application_testing.h"

namespace syncer::testing {

// One network update the engine was handed.
struct NetworkUpdate {
  Source_Type source;
  std::string object_id;  // empty for the forms without one
  proto::api::SyncerResponse response;
  bool applied;  // what UpdateFromNetwork returned
};

// The updates an application is handed, from any thread.
class NetworkUpdateRecorder {
 public:
  void Record(NetworkUpdate update);
  // The updates recorded so far, taken out.
  std::vector<NetworkUpdate> Take();
  // Blocks until `count` updates have been recorded and not taken; false at
  // a generous deadline of real time, so that a broken test fails.
  bool Await(size_t count);

 private:
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::vector<NetworkUpdate> updates_;  // guarded by mutex_
};

class ServerHandlersFixture : public ApplicationFixture {
 protected:
  void SetUp() override;
  void TearDown() override {
    // As the engine stops: its client first, so that a send in flight ends.
    api_.StopAcceptingRequests();
    application_.reset();
  }

  PartialHandler* partial_handler() { return ApplicationPeer::partial_handler(application_.get()); }
  std::vector<NetworkUpdate> TakeUpdates() { return updates_.Take(); }
  bool AwaitUpdates(size_t count) { return updates_.Await(count); }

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

  NetworkUpdateRecorder updates_;
  // The application's own.
  Handlers* handlers_ = nullptr;
};

}  // namespace syncer::testing

#endif  // TESTING_ENGINE_TESTING_H_
