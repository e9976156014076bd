// Collects the records of syncer::Log::instance() while it lives, for tests
// that check what the engine logged. Only one LogCapture may live at a time.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include "syncer.pb.h"

namespace syncer::testing {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<LogMessage> records();
  // The texts of the records, oldest first.
  std::vector<std::string> messages();
  // Whether any record's text contains `fragment`.
  bool Contains(const std::string& fragment);

 private:
  friend class CaptureChannel;
  void Add(const LogMessage& record);

  std::mutex mutex_;
  std::vector<LogMessage> records_;  // guarded by mutex_
};

// For death tests, inside the statement that dies: a process that has had a
// LogCapture has a channel and so no standard-error channel; this adds one, so
// the dying child's last record reaches the death test's matcher.
void LogToStderr();

}  // namespace syncer::testing

#endif  // TESTING_LOG_CAPTURE_H_
