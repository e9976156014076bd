// The process-wide log and the fatal check.
//
// A statement, LOG(ERROR) << "text " << value, becomes one syncer::LogMessage
// when it ends. The log hands each record to every registered channel, in the
// order of registration, and keeps copies of the newest 200 in memory. When a
// record arrives while no channel is registered, a standard-error channel is
// installed first and stays. A record's texts (message, file, function) are
// kept and handed on as UTF-8: a byte that is part of no well-formed sequence
// is written as \xHH, so that the kept records can always be written as
// PbLite or JSON text.
//
// Any thread may log. The log's Mutex is held while a record is kept and handed
// to the channels, so channels see records one at a time, on the logging
// thread; a channel must not wait for another thread that might log. The text
// of a statement is built without any lock.
//
// CHECK(condition) logs "CHECK failed: " and the condition's source text at
// ERROR and aborts the process. It is for the engine's own invariants, never
// for what the server, the page or the disk handed in.
#ifndef SYNCER_CORE_LOG_H_
#define SYNCER_CORE_LOG_H_

#include <deque>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include <google/protobuf/repeated_field.h>

#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"

namespace syncer {

// The same numbers as syncer.LogMessage.Level.
enum class LogLevel { DATA = 0, INFO = 1, WARN = 2, ERROR = 3, LOCAL_DEBUG = 4 };

class Log {
 public:
  class Channel {
   public:
    virtual ~Channel() = default;
    // `record` is valid only during the call; a channel that keeps it copies it.
    virtual void AddMessage(const LogMessage& record) = 0;
  };

  // The process-wide log, made on first use and never destroyed.
  static Log& instance();

  // A log of its own, with no channel and nothing kept. The engine logs to
  // instance(); separate logs exist for tests.
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void AddChannel(std::shared_ptr<Channel> channel);
  // Keeps the record and hands it to the channels, its texts made UTF-8
  // first.
  void AddMessage(const LogMessage& record);
  // Appends copies of the kept records, newest first, until `out` holds
  // `limit` records; 0 means every kept record.
  void GetRecentMessages(google::protobuf::RepeatedPtrField<LogMessage>* out, unsigned int limit);

 private:
  // AddMessage for a record whose texts are UTF-8.
  void AddText(const LogMessage& record);

  Mutex mutex_;
  std::vector<std::shared_ptr<Channel>> channels_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<const LogMessage>> recent_ GUARDED_BY(mutex_);  // newest first
};

// Writes "[file:line] message" lines to standard error.
class StderrLogChannel : public Log::Channel {
 public:
  void AddMessage(const LogMessage& record) override;
};

namespace internal {

// One statement in progress; it belongs to the thread that made it.
class LogStream {
 public:
  LogStream(LogLevel level, const char* file, int line, const char* function)
      : level_(level), file_(file), line_(line), function_(function) {}

  // Enum values stream as their numbers.
  template <typename T>
  LogStream& operator<<(const T& value) {
    if constexpr (std::is_enum_v<T>) {
      buffer_ << static_cast<std::underlying_type_t<T>>(value);
    } else {
      buffer_ << value;
    }
    return *this;
  }

 private:
  friend class LogStreamLine;

  const LogLevel level_;
  const char* const file_;
  const int line_;
  const char* const function_;
  std::stringstream buffer_;
};

// Assigning a finished LogStream ends the statement: the record is made,
// stamped with the clock and handed to Log::instance().
class LogStreamLine {
 public:
  void operator=(const LogStream& stream);
};

[[noreturn]] void CheckFailed(const char* file, int line, const char* function, const char* text);

}  // namespace internal
}  // namespace syncer

#define LOG(level)                      \
  ::syncer::internal::LogStreamLine() = \
      ::syncer::internal::LogStream(::syncer::LogLevel::level, __FILE__, __LINE__, __PRETTY_FUNCTION__)

#define CHECK(condition) \
  ((condition)           \
       ? (void)0         \
       : ::syncer::internal::CheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "CHECK failed: " #condition))

#endif  // SYNCER_CORE_LOG_H_
