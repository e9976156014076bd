#include "desktop/win/application/logchannels.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <unistd.h>

#include "syncer/core/runtime/time.h"

namespace syncer {
namespace {

std::mutex base_directory_mutex;
std::string base_directory_override;  // guarded by base_directory_mutex

// ANSI foreground colours for the console colours of the levels: gray (7),
// green (10), yellow (14) and red (12); nullptr leaves the colour as it is.
const char* LevelColour(int level) {
  switch (level) {
    case LogMessage::DATA:
      return "\x1b[37m";
    case LogMessage::INFO:
      return "\x1b[92m";
    case LogMessage::WARN:
      return "\x1b[93m";
    case LogMessage::ERROR:
      return "\x1b[91m";
    default:
      return nullptr;
  }
}

constexpr char kResetColour[] = "\x1b[0m";

// Writes all of `text`; false when the file refuses some of it.
bool WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string ApplicationBaseDirectory() {
  {
    std::lock_guard<std::mutex> lock(base_directory_mutex);
    if (!base_directory_override.empty()) return base_directory_override;
  }
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path(error).string();
  return executable.parent_path().string();
}

void SetApplicationBaseDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(base_directory_mutex);
  base_directory_override = directory;
}

const char* LogLevelName(int level) {
  switch (level) {
    case LogMessage::DATA:
      return "DATA";
    case LogMessage::INFO:
      return "INFO";
    case LogMessage::WARN:
      return "WARN";
    case LogMessage::ERROR:
      return "ERROR";
    default:
      return "NO"
             "COMMIT";
  }
}

std::string LogLocation(const LogMessage& record) {
  const std::string& file = record.file();
  size_t cut = file.find_last_of("\\/:");
  std::string location = cut == std::string::npos ? file : file.substr(cut + 1);
  location += ':';
  location += std::to_string(record.line());
  return location;
}

CLRLogChannel::CLRLogChannel() : CLRLogChannel(stdout) {}

CLRLogChannel::CLRLogChannel(std::FILE* console) : console_(console), colour_(::isatty(::fileno(console)) == 1) {}

void CLRLogChannel::AddMessage(const LogMessage& record) {
  std::string line;
  const char* colour = colour_ ? LevelColour(record.level()) : nullptr;
  if (colour) line += colour;
  line += LogLevelName(record.level());
  line += " [";
  line += LogLocation(record);
  line += "] ";
  line += record.message();
  if (colour_) line += kResetColour;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), console_);
  std::fflush(console_);
}

FileLogChannel::FileLogChannel() : FileLogChannel(ApplicationBaseDirectory() + "/plix.log", stdout) {}

FileLogChannel::FileLogChannel(const std::string& path, std::FILE* console) {
  // Appending, so that every line lands at the end even while another
  // process (a second instance, a diagnostics report) has the file open.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd_ < 0) {
    std::fputs("ERROR Could not open log file for output.\n", console);
    std::fflush(console);
  }
}

FileLogChannel::~FileLogChannel() {
  if (fd_ >= 0) ::close(fd_);
}

void FileLogChannel::AddMessage(const LogMessage& record) {
  if (fd_ < 0) return;
  time_t seconds = static_cast<time_t>(timestamp() / 1000000);
  struct tm local;
  char stamp[32] = "";
  if (localtime_r(&seconds, &local)) strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  line += LogLevelName(record.level());
  line += " [";
  line += LogLocation(record);
  line += "] ";
  line += record.message();
  line += '\n';
  // One write a line: nothing is buffered, so the file is whole up to the
  // last record even when the process ends abruptly.
  if (!WriteAll(fd_, line)) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace syncer
