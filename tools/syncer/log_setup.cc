/*
 * Sends the engine's log records through one process-wide channel whose target can be swapped
 * while records arrive. InstallLog and LogToFolder both reach it through Sink, so whichever runs
 * first registers it. DescribeDevice is independent of the log.
 */
#include "tools/syncer/log_setup.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/logchannels.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/mutex.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

class LogSink : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override {
    Lock lock(&mutex_);
    // Written under the lock, so set_target cannot release a target in the middle of a record.
    // Without a target the record is dropped.
    if (target_) target_->AddMessage(record);
  }
  void set_target(std::shared_ptr<Log::Channel> target) {
    Lock lock(&mutex_);
    target_ = std::move(target);
  }

 private:
  Mutex mutex_;
  std::shared_ptr<Log::Channel> target_ GUARDED_BY(mutex_);
};

LogSink* Sink() {
  // Registered before the engine's first record, so that the log adds no
  // standard-error channel of its own.
  static LogSink* const sink = [] {
    auto shared = std::make_shared<LogSink>();
    // Taken before the move empties `shared`; it stays valid only while the log keeps the channel.
    LogSink* raw = shared.get();
    Log::instance().AddChannel(std::move(shared));
    return raw;
  }();
  return sink;
}

}  // namespace

void InstallLog() { Sink(); }

void LogToFolder(const std::string& folder, bool verbose) {
  // `verbose` wins even when a folder is given.
  if (verbose) {
    Sink()->set_target(std::make_shared<StderrLogChannel>());
  } else if (folder.empty()) {
    Sink()->set_target(nullptr);
  } else {
    Sink()->set_target(std::make_shared<FileLogChannel>((fs::path(folder) / "syncer.log").string(), stderr));
  }
}

void DescribeDevice() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (DeviceVersion::Instance() == nullptr) DeviceVersion::Init("1.0", 1, "Linux", "syncer command line");
  });
}

}  // namespace syncer::cli
