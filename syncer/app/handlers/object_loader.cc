/*
 * Loads one object from the server page by page on a worker thread, while callers wait for a stage
 * of that load. Await enters the request for an id and blocks in Wait; Run meanwhile sends a
 * request, has the reply written to the store and prepares the request for the next page. The two
 * sides meet in the fields under the request's mutex_ and its one condition, and Run lets the lock
 * go for the network call and the store write. Each way out of Run's loop leads to Finish, on
 * which Stop depends.
 */
#include "syncer/app/handlers/object_loader.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/api/api.h"
#include "syncer/app/handlers/application_interface.h"
#include "syncer/app/handlers/deadline.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/decimal.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/preferences.h"

namespace syncer {

namespace {

using Arguments = std::map<std::string, std::string>;

// A pass that has taken this many pages and is still told more follow ends
// there: a server that never stops saying so would otherwise keep the worker
// loading as fast as it answers.
constexpr int kMaxPagesPerPass = 100;
// After such a pass, the load goes on from the stored receipt this much
// later.
constexpr int64_t kCutPassPauseSeconds = 60;

// A stored checkpoint as a number, when it is one; a text that is not is
// left out, as an unknown one would be.
bool ReadNumberPreference(Database* database, const std::string& name, int64_t* value) {
  const std::string text = database->preferences()->Get(name);
  // A preference that was never stored is an ordinary case and passes without a log line.
  if (text.empty()) return false;
  if (ParseInt64(text, value)) return true;
  LOG(ERROR) << "Preference " << name << " holds no number; left out of the load request";
  return false;
}

// Milliseconds from a stored time to now, or "-1" when none is known.
std::string MillisecondsSince(bool known, int64_t then_usec, int64_t now_usec) {
  // Whole milliseconds, the rest cut off: from 5,000,000 to 7,500,999 usec gives "2500".
  return known ? std::to_string((now_usec - then_usec) / 1000) : "-1";
}

}  // namespace

ObjectLoaderRequest::ObjectLoaderRequest(Database* database, ApplicationInterface* application, Metrics* metrics,
                                         const std::string& user_action_id, const std::string& id,
                                         const std::string& secret_path)
    : database_(database),
      application_(application),
      metrics_(metrics),
      user_action_id_(user_action_id),
      id_(id),
      secret_path_(secret_path) {}

// Destroying a std::thread that is still joinable ends the process, so JoinWorker has to come
// before the last reference goes.
ObjectLoaderRequest::~ObjectLoaderRequest() { CHECK(!worker_.joinable()); }

void ObjectLoaderRequest::StartWorker() {
  CHECK(!worker_.joinable());
  // The thread holds a bare pointer to this request, which must therefore stay alive until
  // JoinWorker has returned.
  worker_ = std::thread(&ObjectLoaderRequest::Run, this);
}

// Does nothing when no worker was started or it is already joined. Must not be called with mutex_
// held: the worker needs that lock to finish.
void ObjectLoaderRequest::JoinWorker() {
  if (worker_.joinable()) worker_.join();
}

// Waiters and Stop sleep on the same condition, so all of them are woken and each tests its own
// reason to go on.
void ObjectLoaderRequest::Finish() {
  Lock lock(&mutex_);
  done_ = true;
  cond_.SignalAll();
}

void ObjectLoaderRequest::Run() {
  const int64_t start_usec = timestamp();
  proto::api::ObjectRequest request;
  request.set_user_action_id(user_action_id_);
  if (!id_.empty()) database_->checksum()->FillObjectRequest(id_, &request);
  if (!secret_path_.empty()) request.set_secret_path(secret_path_);
  // One variable serves the three reads; a field is set only after a read that succeeded, so a
  // missing number never carries over the one before it.
  int64_t value = 0;
  if (ReadNumberPreference(database_, "installed_usec", &value)) request.mutable_metrics()->set_installed_usec(value);
  if (ReadNumberPreference(database_, "zero_partial_usec", &value)) {
    request.mutable_metrics()->set_zero_partial_usec(value);
  }
  if (ReadNumberPreference(database_, "min_updated_usec", &value)) {
    request.mutable_metrics()->set_min_updated_usec(value);
  }
  const bool thread = ID::Type(id_) == proto::id::THREAD;
  bool initial_recorded = false;
  // Without an application there is no API: the first send then counts as failed, and the loop
  // ends before application_ is used for the write.
  API* api = application_ ? application_->api() : nullptr;
  int pages = 0;  // written in this pass

  while (true) {
    {
      Lock lock(&mutex_);
      if (stop_) {
        failed_ = true;
        break;
      }
    }
    const int64_t now = timestamp();
    const proto::api::ObjectRequest_Metrics& known = request.metrics();
    Arguments arguments = {
        {"user_action_id", user_action_id_},
        {"id", id_},
        {"user_action_sequence", std::to_string(request.user_action_sequence())},
        {"ms_since_zero_partial", MillisecondsSince(known.has_zero_partial_usec(), known.zero_partial_usec(), now)},
        {"ms_since_install", MillisecondsSince(known.has_installed_usec(), known.installed_usec(), now)}};
    // Left out altogether when unknown, unlike the two times above, which are then sent as "-1".
    if (known.has_min_updated_usec()) {
      arguments["ms_since_min_updated"] = MillisecondsSince(true, known.min_updated_usec(), now);
    }
    metrics_->Record("load_object", arguments);

    proto::api::ObjectResponse reply;
    // Called without the lock, so that waiters can time out and Stop can set its mark during a
    // slow exchange.
    const bool sent = api && api->LoadObject(request, &reply);
    if (thread && !initial_recorded) {
      // How long the first answer for a thread took, whatever it was.
      initial_recorded = true;
      arguments = {{"initial_load_latency", std::to_string(timestamp() - start_usec)}};
      metrics_->Record("initial_load_object", arguments);
    }
    if (!sent) {
      Lock lock(&mutex_);
      failed_ = true;
      metrics_->Record("load_object_failure", arguments);
      break;
    }
    // A refusal for good does not set failed_. The stage stays where it was, so a caller waiting
    // for a later one still gets false, and finds the message in the response.
    if (reply.has_error() && !reply.error().should_retry()) {
      Lock lock(&mutex_);
      arguments["error_message"] = reply.error().message();
      metrics_->Record("load_object_failure", arguments);
      response_.set_error_message(reply.error().message());
      break;
    }
    if (reply.has_error()) {
      {
        Lock lock(&mutex_);
        // Counted over the whole load, not for each page: the first retryable error makes it 1 and
        // the request is sent again, a second makes it 2, above max_retries_, and the load ends.
        ++retries_;
        if (retries_ > max_retries_) break;
        metrics_->Record("load_object_retry", arguments);
      }
      // Pages written before the error have changed the store, so the retry starts a new sequence
      // at 0 with data read afresh.
      request.clear_group_data();
      request.clear_element_data();
      request.set_user_action_sequence(0);
      if (!id_.empty()) database_->checksum()->FillObjectRequest(id_, &request);
      continue;
    }
    {
      Lock lock(&mutex_);
      // A reply that comes back after Stop is dropped: the engine is going.
      if (stop_) {
        failed_ = true;
        break;
      }
    }
    auto changes = std::make_unique<Changes>(Changes::NETWORK);
    changes->set_cache_policy(Changes::CACHE_ALL);
    const bool written =
        application_->UpdateFromNetwork(reply.syncer_response(), Source::LOAD_OBJECT, reply.id(), changes.get());
    {
      Lock lock(&mutex_);
      if (!written) {
        // Not stored (a failed write): the next page's checkpoints and
        // receipts would pass it, and its objects would never come. The load
        // ends failed here; the next one asks again.
        LOG(WARN) << "Load of " << id_ << ": page " << request.user_action_sequence() + 1
                  << " was not written; the load ends there";
        failed_ = true;
        metrics_->Record("load_object_failure", arguments);
        break;
      }
      // Replaces the changes of the page before; a caller that copies the result late gets those
      // of the last written page only.
      changes_ = std::move(changes);
      response_.set_id(reply.id());
      response_.set_request_access(reply.request_access());
      if (!reply.syncer_response().more_data()) {
        // Needs no signal here: Finish follows at once and wakes the waiters, who then see stage
        // 3.
        stage_ = 3;
        metrics_->Record("load_object_complete", arguments);
        break;
      }
      if (stage_ == 1) {
        stage_ = 2;
        cond_.SignalAll();
      }
      // Pages 1 to 99 go straight on to the next request; the 100th waits here first. The wait
      // releases the lock, and Stop's signal cuts it short.
      if (++pages >= kMaxPagesPerPass) {
        LOG(WARN) << "Load of " << id_ << ": the server still has more after " << pages
                  << " pages; going on from the stored receipt in " << kCutPassPauseSeconds << " s";
        const int64_t until = timestamp() + kCutPassPauseSeconds * 1000000LL;
        while (!stop_) {
          const int64_t left = MillisecondsLeft(until);
          if (left == 0) break;
          cond_.WaitFor(left);
        }
        if (stop_) {
          failed_ = true;
          break;
        }
      }
    }
    request.clear_group_data();
    request.clear_element_data();
    request.clear_receipt();
    // Still true after the pause, since pages is reset only here.
    if (pages >= kMaxPagesPerPass) {
      // The next pass starts over from what the pages before it stored.
      pages = 0;
      request.set_user_action_sequence(0);
      if (!id_.empty()) database_->checksum()->FillObjectRequest(id_, &request);
      continue;
    }
    // Within a pass, the next page carries the elements the server asked about in this reply, and
    // the next sequence number: 0 for the first page, 1 for the second.
    database_->FillElementData(id_, reply.challenge_ids(), request.mutable_element_data());
    request.set_user_action_sequence(request.user_action_sequence() + 1);
  }
  Finish();
}

bool ObjectLoaderRequest::Wait(double timeout, int stage) {
  Lock lock(&mutex_);
  const int64_t deadline = DeadlineAfter(timeout);
  // Being woken proves nothing: a caller waiting for stage 3 is also woken at stage 2, and sleeps
  // again for the time it has left.
  while (stage_ < stage && !done_ && !stop_ && retries_ <= max_retries_) {
    const int64_t left = MillisecondsLeft(deadline);
    if (left == 0) break;
    cond_.WaitFor(left);
  }
  if (stage_ < stage) {
    // Nothing resets failed_, so a time-out here counts for every caller sharing this request,
    // while the worker goes on loading.
    failed_ = true;
    metrics_->Record("load_object_timeout", {{"user_action_id", user_action_id_}, {"id", id_}});
  }
  return !failed_;
}

void ObjectLoaderRequest::CopyResult(proto::handlers::LoadObject_Response* response, Changes* changes) {
  Lock lock(&mutex_);
  *response = response_;
  // Before the first written reply there is nothing to copy, and the caller's changes stay as they
  // were.
  if (changes_) changes->CopyFrom(*changes_);
}

// The worker must have been started: only the end of Run sets done_, and without it this wait has
// no end. The thread itself is still to be joined.
void ObjectLoaderRequest::Stop() {
  Lock lock(&mutex_);
  stop_ = true;
  cond_.SignalAll();
  while (!done_) cond_.Wait();
}

bool ObjectLoaderRequest::IsDone() {
  Lock lock(&mutex_);
  return done_;
}

ObjectLoader::ObjectLoader(Database* database, ApplicationInterface* application, Metrics* metrics)
    : database_(database), application_(application), metrics_(metrics) {
  // Workers use both unchecked; the application alone may be null.
  CHECK(database_ != nullptr);
  CHECK(metrics_ != nullptr);
}

ObjectLoader::~ObjectLoader() { Stop(); }

bool ObjectLoader::Await(const std::string& user_action_id, const std::string& id, const std::string& secret_path,
                         proto::handlers::LoadObject_Stage stage, proto::handlers::LoadObject_Response* response,
                         Changes* changes, double timeout, int) {
  const std::shared_ptr<ObjectLoaderRequest> request = requests_.Enter(id, [&] {
    return std::make_shared<ObjectLoaderRequest>(database_, application_, metrics_, user_action_id, id, secret_path);
  });
  // Nothing was entered, so there is no Leave on this path. After a successful Enter, each path
  // must reach Leave, since Stop waits for the callers still inside.
  if (!request) return false;
  const bool answer = request->Wait(timeout, stage);
  // Copied also when the wait failed, so that the caller gets the server's error message or the
  // pages written so far.
  if (response && changes) request->CopyResult(response, changes);
  requests_.Leave();
  return answer;
}

void ObjectLoader::Start() { requests_.Start(); }

void ObjectLoader::Stop() { requests_.Stop(); }

}  // namespace syncer
