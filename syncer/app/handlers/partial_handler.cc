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
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/preferences.h"

namespace syncer {

namespace {

// A pass that has asked for this many pages and is still told more follow
// ends there: a server that never stops saying so would otherwise keep the
// worker fetching as fast as it answers.
constexpr int kMaxPagesPerPass = 100;
// After such a pass, the update goes on from its stored checkpoint this
// much later.
constexpr int64_t kCutPassPauseSeconds = 60;

}  // namespace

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

void PartialHandlerRequest::FinishLocked() {
  done_ = true;
  cond_.SignalAll();
}

bool PartialHandlerRequest::Join(bool same_action, int* wanted) {
  Lock lock(&mutex_);
  if (!same_action && done_) return false;
  *wanted = same_action ? 1 : sends_ + 1;
  if (*wanted > wanted_) wanted_ = *wanted;
  return true;
}

void PartialHandlerRequest::Run() {
  API* api = application_ ? application_->api() : nullptr;
  proto::api::PartialRequest request;
  bool new_pass = true;
  int pages = 0;  // of this pass
  // After a pass that the page bound cut: when the next pass starts. Until
  // then only a caller who waits for a request sent after its call has one
  // sent, of one page.
  int64_t resume_at = 0;
  while (true) {
    if (resume_at > 0) {
      Lock lock(&mutex_);
      // A caller waits for the reply to a request not sent yet.
      const auto asked = [this]() REQUIRES(mutex_) { return waiting_ > 0 && wanted_ > sends_; };
      while (!stop_ && !asked()) {
        const int64_t left = MillisecondsLeft(resume_at);
        if (left == 0) break;
        cond_.WaitFor(left);
      }
      if (stop_) {
        FinishLocked();
        return;
      }
      if (!asked()) {
        resume_at = 0;
        pages = 0;
      }
      new_pass = true;
    }
    if (new_pass) {
      // Each pass asks from the stored checkpoint, which the pages before
      // it moved.
      request.Clear();
      if (!database_->FillPartialRequest(&request)) {
        // The filler has logged why; without the checkpoint the server would
        // send everything again.
        Lock lock(&mutex_);
        FinishLocked();
        return;
      }
      request.set_user_initiated(user_initiated_);
      request.set_user_action_id(user_action_id_);
      new_pass = false;
    }
    const std::map<std::string, std::string> arguments = {
        {"user_action_id", user_action_id_}, {"user_action_sequence", std::to_string(request.user_action_sequence())}};
    int send = 0;
    {
      Lock lock(&mutex_);
      if (stop_) {
        FinishLocked();
        return;
      }
      send = ++sends_;
    }
    metrics_->Record("partial_v1", arguments);
    const bool zero = request.min_updated_usec() <= 0;
    proto::api::SyncerResponse reply;
    const bool sent = api && (zero ? api->ZeroPartial(request, &reply) : api->Partial(request, &reply));
    {
      Lock lock(&mutex_);
      if (!sent) {
        metrics_->Record("partial_v1_failure", arguments);
        FinishLocked();
        return;
      }
      // A reply that comes back after Stop is dropped: the engine is going.
      if (stop_) {
        FinishLocked();
        return;
      }
    }
    const bool written = application_->UpdateFromNetwork(reply, zero ? Source::ZERO_PARTIAL : Source::PARTIAL);
    if (resume_at == 0) ++pages;
    {
      Lock lock(&mutex_);
      if (!written) {
        // Not stored (a failed write): its checkpoints did not move, and the
        // next page's would pass it. The update ends here; the next one asks
        // again from the checkpoint before it.
        LOG(WARN) << "Partial update " << user_action_id_ << ": page " << send
                  << " was not written; the update ends there";
        metrics_->Record("partial_v1_failure", arguments);
        FinishLocked();
        return;
      }
      written_ = send;
      if (!reply.more_data()) {
        state_ = 3;
        metrics_->Record("partial_v1_complete", arguments);
        cond_.SignalAll();
        // A caller who joined after this pass's last request went out wants
        // what came since: one more pass.
        if (wanted_ <= sends_) {
          FinishLocked();
          return;
        }
        new_pass = true;
        resume_at = 0;
        pages = 0;
        continue;
      }
      if (state_ == 1) {
        state_ = 2;
        if (!database_->preferences()->Set("update_inbox_first_response_complete", "1")) {
          LOG(ERROR) << "Could not store update_inbox_first_response_complete";
        }
      }
      cond_.SignalAll();
      // A caller's page in the pause after a cut pass: the pause goes on.
      if (resume_at > 0) continue;
      if (pages >= kMaxPagesPerPass) {
        LOG(WARN) << "Partial update " << user_action_id_ << ": the server still has more after " << pages
                  << " pages; going on from the stored checkpoint in " << kCutPassPauseSeconds
                  << " s, and at once for a caller who waits";
        resume_at = timestamp() + kCutPassPauseSeconds * 1000000LL;
        continue;
      }
    }
    request.set_user_action_sequence(request.user_action_sequence() + 1);
  }
}

bool PartialHandlerRequest::Wait(double timeout, int wanted) {
  Lock lock(&mutex_);
  const int64_t deadline = DeadlineAfter(timeout);
  if (written_ < wanted && !done_ && !stop_ && MillisecondsLeft(deadline) > 0) {
    // A worker that waits out the pause after a cut pass sends at once for
    // a caller who waits.
    ++waiting_;
    cond_.SignalAll();
    while (written_ < wanted && !done_ && !stop_) {
      const int64_t left = MillisecondsLeft(deadline);
      if (left == 0) break;
      cond_.WaitFor(left);
    }
    --waiting_;
  }
  // Each caller's answer is its own: whether the reply it waits for was
  // written, whatever other callers and later pages of the update did.
  if (written_ >= wanted) return true;
  metrics_->Record("partial_v1_timeout", {{"user_action_id", user_action_id_}});
  return false;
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
  int wanted = 0;
  const std::shared_ptr<PartialHandlerRequest> request = requests_.EnterOrJoin(
      user_action_id,
      [&] {
        return std::make_shared<PartialHandlerRequest>(database_, application_, metrics_, user_initiated,
                                                       user_action_id);
      },
      [&](PartialHandlerRequest& running, bool same_action) { return running.Join(same_action, &wanted); });
  if (!request) {
    LOG(WARN) << "Skipping partial because PartialHandler is stopped.";
    return false;
  }
  const bool answer = request->Wait(timeout, wanted);
  requests_.Leave();
  return answer;
}

void PartialHandler::Start() { requests_.Start(); }

void PartialHandler::Stop() { requests_.Stop(); }

}  // namespace syncer
