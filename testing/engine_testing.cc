/*
 * Both update forms end in one path: the database applies the response, then the outcome joins a
 * list under the lock. AwaitUpdates and TakeUpdates work on that same list, so a test waits first
 * and takes afterwards.
 */
#include "testing/engine_testing.h"

#include <chrono>
#include <utility>

#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/random.h"

namespace syncer::testing {

TestApplication::TestApplication(Database* database, API* api)
    : database_(database), api_(api), partial_handler_(std::make_unique<PartialHandler>(database, this, &metrics_)) {}

// Destroyed here, the handler goes while the overrides and metrics it was given still exist.
TestApplication::~TestApplication() { partial_handler_.reset(); }

bool TestApplication::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source) {
  Changes changes(Changes::NETWORK);
  changes.set_cache_policy(Changes::CACHE_ALL_BUT_CLEAN_SECTIONS);
  return UpdateFromNetwork(response, source, "", &changes);
}

bool TestApplication::UpdateFromNetwork(const proto::api::SyncerResponse& response, Source_Type source,
                                        const std::string& object_id, Changes* changes) {
  const bool applied = database_->ApplySyncerResponse(response, changes, source);
  // The two-argument form passes an empty id, so it marks nothing.
  if (applied && object_id.size() == 11) {
    const proto::id::Type type = ID::Type(object_id);
    if (type == proto::id::THREAD || type == proto::id::FOLDER) database_->MarkRootIdSafeToOpen(object_id);
  }
  // Locked only after the apply; failed applies are recorded too.
  std::lock_guard<std::mutex> hold(mutex_);
  updates_.push_back({source, object_id, response, applied});
  updated_.notify_all();
  return applied;
}

bool TestApplication::UpdateInbox(bool user_initiated) {
  return partial_handler_->Await(user_initiated, GenerateRandomHex(), proto::handlers::UpdateInbox_Status_STATUS_1,
                                 60.0, 0);
}

bool TestApplication::AwaitUpdates(size_t count) {
  std::unique_lock<std::mutex> hold(mutex_);
  // Counts only updates not yet taken: after one is awaited and taken, AwaitUpdates(1) waits for
  // another.
  return updated_.wait_for(hold, std::chrono::seconds(60), [&] { return updates_.size() >= count; });
}

std::vector<NetworkUpdate> TestApplication::TakeUpdates() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The exchange leaves the list empty, restarting the count.
  return std::exchange(updates_, {});
}

}  // namespace syncer::testing
