// A syncer::Delegate that records what the engine tells the host: each
// change record handed over (as the page would read it, with whether it
// reported a failed write), the saving switch, the unsaved-changes reports,
// the notifications and the sign-outs. Any thread may call it; the waits end
// at a deadline of real time (false then), so a broken test fails instead of
// hanging.
#ifndef TESTING_RECORDING_DELEGATE_H_
#define TESTING_RECORDING_DELEGATE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/core/store/changes.h"

namespace syncer::testing {

class RecordingDelegate : public Delegate {
 public:
  struct Applied {
    ChangesData data;  // SerializeForJs of the record
    bool write_error = false;
  };

  void ApplyChanges(Changes* changes) override {
    Applied applied;
    changes->SerializeForJs(&applied.data);
    applied.write_error = changes->leveldb_write_error();
    Add([&] { applied_.push_back(std::move(applied)); });
  }
  void ClientShouldSignOut(proto::api::SignOutReason_Code reason, const std::string& user_id) override {
    Add([&] { sign_outs_.emplace_back(reason, user_id); });
  }
  void SavingPayloadsChanged(bool saving) override {
    Add([&] { saving_.push_back(saving); });
  }
  void ShowNotifications(const google::protobuf::RepeatedPtrField<Notification>& notifications) override {
    Add([&] { notifications_.push_back(notifications.size()); });
  }
  void UpdateUnsavedChanges(const UnsavedChanges& status) override {
    Add([&] { unsaved_.push_back(status); });
  }

  std::vector<Applied> applied() { return Get(applied_); }
  std::vector<bool> saving() { return Get(saving_); }
  std::vector<UnsavedChanges> unsaved() { return Get(unsaved_); }
  std::vector<int> notifications() { return Get(notifications_); }
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs() { return Get(sign_outs_); }

  // Until `count` change records have been handed over.
  bool AwaitApplied(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return applied_.size() >= count; });
  }

 private:
  template <typename Change>
  void Add(Change change) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      change();
    }
    changed_.notify_all();
  }
  template <typename T>
  T Get(const T& list) {
    std::lock_guard<std::mutex> hold(mutex_);
    return list;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Applied> applied_;                                                   // guarded by mutex_
  std::vector<std::pair<proto::api::SignOutReason_Code, std::string>> sign_outs_;  // guarded by mutex_
  std::vector<bool> saving_;                                                       // guarded by mutex_
  std::vector<int> notifications_;                                                 // guarded by mutex_
  std::vector<UnsavedChanges> unsaved_;                                            // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_RECORDING_DELEGATE_H_
