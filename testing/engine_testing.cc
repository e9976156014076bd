#include "testing/engine_testing.h"

#include <chrono>
#include <utility>

#include "syncer/core/database/database.h"
#include "syncer/core/store/preferences.h"

namespace syncer::testing {

void NetworkUpdateRecorder::Record(NetworkUpdate update) {
  std::lock_guard<std::mutex> hold(mutex_);
  updates_.push_back(std::move(update));
  recorded_.notify_all();
}

std::vector<NetworkUpdate> NetworkUpdateRecorder::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::exchange(updates_, {});
}

bool NetworkUpdateRecorder::Await(size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  return recorded_.wait_for(hold, std::chrono::seconds(60), [&] { return updates_.size() >= count; });
}

void ServerHandlersFixture::SetUp() {
  ApplicationFixture::SetUp();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(database_->preferences()->EnableRolloutFlag("partial_eventual_sync"));
  MakeApplication();
  ApplicationPeer::ObserveNetworkUpdates(application_.get(),
                                         [this](const proto::api::SyncerResponse& response, Source_Type source,
                                                const std::string& object_id, bool applied) {
                                           updates_.Record({source, object_id, response, applied});
                                         });
  handlers_ = application_->handlers();
}

}  // namespace syncer::testing
