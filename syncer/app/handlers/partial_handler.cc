#include "syncer/app/handlers/partial_handler.h"

#include <string>
#include <utility>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/deadline.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/preferences.h"

namespace syncer {

PartialHandlerRequest::PartialHandlerRequest(Database* database, ApplicationInterface* application, Metrics* metrics,
                                             bool user_initiated, const std::string& user_action_id)
    : database_(database),
      application_(application),
      metrics_(metrics),
      user_initiated_(user_initiated),
      user_action_id_(user_action_id) {}

PartialHandlerRequest::~PartialHandlerRequest() { CHECK(!worker_.joinable()); }

void PartialHandlerRequest::StartWorker() {
  CHECK(!worker_.joinable());
  worker_ = std::thread(&PartialHandlerRequest::Run, this);
}

void PartialHandlerRequest::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

void PartialHandlerRequest::Finish() {
  Lock lock(&mutex_);
  done_ = true;
  cond_.SignalAll();
}

void PartialHandlerRequest::Run() {
  proto::api::PartialRequest request;
  if (!database_->FillPartialRequest(&request)) {
    // The filler has logged why; without the checkpoint the server would
    // send everything again.
    {
      Lock lock(&mutex_);
      failed_ = true;
    }
    Finish();
    return;
  }
  request.set_user_initiated(user_initiated_);
  request.set_user_action_id(user_action_id_);
  API* api = application_ ? application_->api() : nullptr;

  while (true) {
    const std::map<std::string, std::string> arguments = {
        {"user_action_id", user_action_id_}, {"user_action_sequence", std::to_string(request.user_action_sequence())}};
    {
      Lock lock(&mutex_);
      if (stop_) {
        failed_ = true;
        break;
      }
    }
    metrics_->Record("partial_v1", arguments);
    const bool zero = request.min_updated_usec() <= 0;
    proto::api::SyncerResponse reply;
    const bool sent = api && (zero ? api->ZeroPartial(request, &reply) : api->Partial(request, &reply));
    {
      Lock lock(&mutex_);
      if (!sent) {
        failed_ = true;
        metrics_->Record("partial_v1_failure", arguments);
        break;
      }
      // A reply that comes back after Stop is dropped: the engine is going.
      if (stop_) {
        failed_ = true;
        break;
      }
    }
    application_->UpdateFromNetwork(reply, zero ? Source::ZERO_PARTIAL : Source::PARTIAL);
    {
      Lock lock(&mutex_);
      if (!reply.more_data()) {
        state_ = 3;
        metrics_->Record("partial_v1_complete", arguments);
        break;
      }
      if (state_ == 1) {
        state_ = 2;
        if (!database_->preferences()->Set("update_inbox_first_response_complete", "1")) {
          LOG(ERROR) << "Could not store update_inbox_first_response_complete";
        }
        cond_.SignalAll();
      }
    }
    request.set_user_action_sequence(request.user_action_sequence() + 1);
  }
  Finish();
}

bool PartialHandlerRequest::Wait(double timeout) {
  Lock lock(&mutex_);
  const int64_t deadline = DeadlineAfter(timeout);
  while (state_ == 1 && !done_ && !stop_) {
    const int64_t left = MillisecondsLeft(deadline);
    if (left == 0) break;
    cond_.WaitFor(left);
  }
  if (state_ == 1) {
    failed_ = true;
    metrics_->Record("partial_v1_timeout", {{"user_action_id", user_action_id_}});
  }
  return !failed_;
}

void PartialHandlerRequest::Stop() {
  Lock lock(&mutex_);
  stop_ = true;
  cond_.SignalAll();
  while (!done_) cond_.Wait();
}

bool PartialHandlerRequest::IsDone() {
  Lock lock(&mutex_);
  return done_;
}

PartialHandler::PartialHandler(Database* database, ApplicationInterface* application, Metrics* metrics)
    : database_(database), application_(application), metrics_(metrics) {
  CHECK(database_ != nullptr);
  CHECK(metrics_ != nullptr);
}

PartialHandler::~PartialHandler() { Stop(); }

bool PartialHandler::Await(bool user_initiated, const std::string& user_action_id, proto::handlers::UpdateInbox_Status,
                           double timeout, int) {
  std::shared_ptr<PartialHandlerRequest> request;
  {
    Lock lock(&mutex_);
    if (stopped_) {
      LOG(WARN) << "Skipping partial because PartialHandler is stopped.";
      return false;
    }
    ++in_flight_;
    std::shared_ptr<PartialHandlerRequest>& slot = requests_[user_action_id];
    if (!slot) {
      slot = std::make_shared<PartialHandlerRequest>(database_, application_, metrics_, user_initiated, user_action_id);
      slot->StartWorker();
    }
    request = slot;
  }
  CHECK(request);
  const bool answer = request->Wait(timeout);
  Lock lock(&mutex_);
  --in_flight_;
  cond_.SignalAll();
  RemoveFinishedRequests();
  return answer;
}

void PartialHandler::Start() {
  Lock lock(&mutex_);
  stopped_ = false;
}

void PartialHandler::Stop() {
  Lock lock(&mutex_);
  stopped_ = true;
  // No caller can add an update from here on: Await adds only under this
  // lock and before it sees the flag, and this lock is let go only inside the
  // waits below, after the flag is set.
  for (auto& [id, request] : requests_) request->Stop();
  while (in_flight_ != 0) cond_.Wait();
  RemoveFinishedRequests();
  CHECK(requests_.size() == 0);
}

void PartialHandler::RemoveFinishedRequests() {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (!it->second->IsDone()) {
      ++it;
      continue;
    }
    // Its worker has set done_ and only returns now.
    it->second->JoinWorker();
    it = requests_.erase(it);
  }
}

}  // namespace syncer
