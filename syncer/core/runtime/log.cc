#include "syncer/core/runtime/log.h"

#include <cstdlib>
#include <iostream>

#include "syncer/core/runtime/time.h"
#include "syncer/core/runtime/utf8.h"

namespace syncer {

namespace {
constexpr size_t kRecentLimit = 200;
}  // namespace

Log& Log::instance() {
  static Log* const log = new Log;
  return *log;
}

void Log::AddChannel(std::shared_ptr<Channel> channel) {
  Lock lock(&mutex_);
  channels_.push_back(std::move(channel));
}

void Log::AddMessage(const LogMessage& record) {
  // Statements quote what the page, the server and the host sent, and a
  // host hands in whole records: their bytes are escaped here, before the
  // lock, so that every channel and every reader of the kept records gets
  // text that a PbLite or JSON writer takes.
  if (!IsValidUtf8(record.message()) || !IsValidUtf8(record.file()) || !IsValidUtf8(record.function())) {
    LogMessage text = record;
    text.set_message(EscapeInvalidUtf8(record.message()));
    text.set_file(EscapeInvalidUtf8(record.file()));
    text.set_function(EscapeInvalidUtf8(record.function()));
    AddText(text);
    return;
  }
  AddText(record);
}

void Log::AddText(const LogMessage& record) {
  Lock lock(&mutex_);
  if (channels_.empty()) channels_.push_back(std::make_shared<StderrLogChannel>());
  recent_.push_front(std::make_shared<const LogMessage>(record));
  while (recent_.size() > kRecentLimit) recent_.pop_back();
  for (const auto& channel : channels_) channel->AddMessage(record);
}

void Log::GetRecentMessages(google::protobuf::RepeatedPtrField<LogMessage>* out, unsigned int limit) {
  Lock lock(&mutex_);
  const size_t wanted = limit == 0 ? recent_.size() : limit;
  for (const auto& record : recent_) {
    if (static_cast<size_t>(out->size()) >= wanted) break;
    *out->Add() = *record;
  }
}

void StderrLogChannel::AddMessage(const LogMessage& record) {
  std::cerr << "[" << record.file() << ":" << record.line() << "] " << record.message() << std::endl;
}

namespace internal {

void LogStreamLine::operator=(const LogStream& stream) {
  LogMessage record;
  record.set_level(static_cast<LogMessage::Level>(stream.level_));
  record.set_file(stream.file_);
  record.set_line(stream.line_);
  record.set_function(stream.function_);
  record.set_message(stream.buffer_.str());
  record.set_time(timestamp());
  Log::instance().AddMessage(record);
}

void CheckFailed(const char* file, int line, const char* function, const char* text) {
  LogStreamLine() = LogStream(LogLevel::ERROR, file, line, function) << text;
  std::abort();
}

}  // namespace internal
}  // namespace syncer
