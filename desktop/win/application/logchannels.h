// The two log channels of a desktop installation.
//
// CLRLogChannel writes each record to the process console as one line, "LEVEL
// [file:line] message", coloured by level with ANSI codes when, and only when,
// the console is a terminal. FileLogChannel appends each record, stamped with
// the local time, to plix.log in the application's base directory; it creates
// the file readable and writable by its owner only, since log lines can name
// the user's objects.
//
// Both are registered once per process (ApplicationBridge::InitializeLogging)
// and stay registered. syncer::Log hands them one record at a time, under its
// own lock, so they take no lock of their own; they must not be called
// concurrently outside it.
#ifndef DESKTOP_WIN_APPLICATION_LOGCHANNELS_H_
#define DESKTOP_WIN_APPLICATION_LOGCHANNELS_H_

#include <cstdio>
#include <string>

#include "syncer/core/runtime/log.h"

namespace syncer {

// The folder the application runs from: the one set with
// SetApplicationBaseDirectory, or else the folder of the running executable.
// Ends without a separator. Any thread.
std::string ApplicationBaseDirectory();
// Overrides where the application's base directory lies (the host's setting);
// an empty text returns to the executable's folder. Call before the file
// channel is made.
void SetApplicationBaseDirectory(const std::string& directory);

// The level's name as the channels write it: "DATA", "INFO", "WARN", "ERROR",
// and "NOCOMMIT" for any other value.
const char* LogLevelName(int level);
// The record's file reduced to its last path component (after the last "\",
// "/" or ":"), ":", and its line.
std::string LogLocation(const LogMessage& record);

class CLRLogChannel : public Log::Channel {
 public:
  // Writes to standard output.
  CLRLogChannel();
  // Writes to `console`, which outlives the channel. Colours only when it is
  // a terminal.
  explicit CLRLogChannel(std::FILE* console);

  void AddMessage(const LogMessage& record) override;

 private:
  std::FILE* const console_;
  const bool colour_;
};

class FileLogChannel : public Log::Channel {
 public:
  // Opens plix.log in ApplicationBaseDirectory().
  FileLogChannel();
  // Opens `path`, for appending; `console` receives the one line that reports
  // a file that cannot be opened.
  FileLogChannel(const std::string& path, std::FILE* console);
  FileLogChannel(const FileLogChannel&) = delete;
  FileLogChannel& operator=(const FileLogChannel&) = delete;
  ~FileLogChannel() override;

  // Nothing once the file failed to open or a write failed.
  void AddMessage(const LogMessage& record) override;

 private:
  int fd_ = -1;  // -1: the channel is silent for good
};

}  // namespace syncer

#endif  // DESKTOP_WIN_APPLICATION_LOGCHANNELS_H_
