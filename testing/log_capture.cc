#include "testing/log_capture.h"

#include <chrono>
#include <memory>

#include "syncer/core/runtime/log.h"

namespace syncer::testing {

namespace {
// Held while a record is handed to the capture, so that a capture is not
// destroyed under a thread that is still logging into it.
std::mutex active_mutex;
LogCapture* active = nullptr;  // guarded by active_mutex
}  // namespace

// The log cannot drop a channel, so one channel is registered for the whole
// process and forwards to whichever capture is alive.
class CaptureChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override {
    std::lock_guard<std::mutex> hold(active_mutex);
    if (active != nullptr) active->Add(record);
  }
};

LogCapture::LogCapture() {
  static const bool registered = [] {
    Log::instance().AddChannel(std::make_shared<CaptureChannel>());
    return true;
  }();
  (void)registered;
  std::lock_guard<std::mutex> hold(active_mutex);
  active = this;
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> hold(active_mutex);
  active = nullptr;
}

void LogCapture::Add(const LogMessage& record) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    records_.push_back(record);
  }
  added_.notify_all();
}

std::vector<LogMessage> LogCapture::records() {
  std::lock_guard<std::mutex> hold(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages() {
  std::vector<std::string> texts;
  for (const auto& record : records()) texts.push_back(record.message());
  return texts;
}

bool LogCapture::Contains(const std::string& fragment) {
  for (const auto& text : messages()) {
    if (text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::AwaitCount(const std::string& fragment, size_t count, const std::string& or_fragment) {
  std::unique_lock<std::mutex> hold(mutex_);
  return added_.wait_for(hold, std::chrono::minutes(1), [&] {
    size_t found = 0;
    for (const auto& record : records_) {
      if (record.message().find(fragment) != std::string::npos) ++found;
      if (!or_fragment.empty() && record.message().find(or_fragment) != std::string::npos) return true;
    }
    return found >= count;
  });
}

void LogToStderr() { Log::instance().AddChannel(std::make_shared<StderrLogChannel>()); }

}  // namespace syncer::testing
