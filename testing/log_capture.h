// Collects the records of syncer::Log::instance() while it lives, for tests
// that check what the engine logged, or wait for it to log something. Only
// one LogCapture may live at a time; any thread may read it.
#ifndef TESTING_LOG_CAPTURE_H_
#define TESTING_LOG_CAPTURE_H_

#include <condition_variable>
#include <cstddef>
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
  // Blocks until `count` records contain `fragment`, or one contains
  // `or_fragment` when it is not empty; false after a deadline of real time
  // (a minute), so that a broken test fails instead of hanging.
  bool AwaitCount(const std::string& fragment, size_t count, const std::string& or_fragment = "");

 private:
  friend class CaptureChannel;
  void Add(const LogMessage& record);

  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<LogMessage> records_;  // guarded by mutex_
};

// For death tests, inside the statement that dies: a process that has had a
// LogCapture has a channel and so no standard-error channel; this adds one, so
// the dying child's last record reaches the death test's matcher.
void LogToStderr();

}  // namespace syncer::testing

#endif  // TESTING_LOG_CAPTURE_H_
