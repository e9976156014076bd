/*
 * Sends hand-made records through both channels and compares the exact bytes that reach the file
 * or the console. The fixture gives each test a folder and the UTC zone; tests that check a time
 * stamp also set a manual clock, since the file channel stamps its lines from timestamp().
 * Temporary files stand for a console that is no terminal, and a pseudo-terminal for one that is.
 * The last test changes the process-wide base directory and has to put it back.
 */
#include "desktop/win/application/logchannels.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/log.h"
#include "testing/manual_clock.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

// The time and function set here appear in no expected line: the file's stamp is the moment of
// writing, not the record's own time. The cast lets a test pass a level outside DATA to ERROR,
// such as 9.
LogMessage Record(int level, const std::string& file, int line, const std::string& text) {
  LogMessage record;
  record.set_level(static_cast<LogMessage_Level>(level));
  record.set_file(file);
  record.set_line(line);
  record.set_function("ignored()");
  record.set_message(text);
  record.set_time(1);
  return record;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ReadAll(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
  return text;
}

class LogChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lines carry local time: pin the zone so that the expected text is fixed.
    const char* zone = getenv("TZ");
    if (zone) saved_zone_ = zone;
    had_zone_ = zone != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (had_zone_) {
      setenv("TZ", saved_zone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    std::filesystem::remove_all(dir_);
  }

  const std::string dir_ = testing::NewTestPath();
  std::string saved_zone_;
  bool had_zone_ = false;
};

// The clock stands one microsecond before the next second: the channel's division drops the
// fraction, so 09.999999 is written as :09 and not :10.
TEST_F(LogChannelsTest, FileLinesCarryLocalTimeLevelAndFileName) {
  // 2024-03-05T14:07:09 UTC.
  testing::ManualClock clock(1709647629 * int64_t{1000000} + 999999);
  struct Case {
    int level;
    std::string file;
    int line;
    std::string message;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {0, "syncer/core/store/storage.cc", 12, "d", "2024-03-05T14:07:09 DATA [storage.cc:12] d\n"},
      {1, "C:\\src\\desktop\\win\\bridge.cc", 7, "i", "2024-03-05T14:07:09 INFO [bridge.cc:7] i\n"},
      {2, "D:file.cc", 1, "w", "2024-03-05T14:07:09 WARN [file.cc:1] w\n"},
      {3, "a/b\\c.cc", 300, "e", "2024-03-05T14:07:09 ERROR [c.cc:300] e\n"},
      {4, "x.cc", 2, "local",
       "2024-03-05T14:07:09 NO"
       "COMMIT [x.cc:2] local\n"},
      {9, "", 0, "",
       "2024-03-05T14:07:09 NO"
       "COMMIT [:0] \n"},
      {1, "m.cc", 5, "two\nlines", "2024-03-05T14:07:09 INFO [m.cc:5] two\nlines\n"},
  };
  const std::string path = dir_ + "/plix.log";
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  {
    FileLogChannel channel(path, console);
    for (const Case& c : cases) {
      const std::string before = ReadAll(path);
      channel.AddMessage(Record(c.level, c.file, c.line, c.message));
      // Each line is on disk as soon as the call returns.
      EXPECT_EQ(ReadAll(path), before + c.expect) << c.file;
    }
  }
  EXPECT_EQ(ReadAll(console), "");
  std::fclose(console);
}

TEST_F(LogChannelsTest, FileIsCreatedForItsOwnerOnlyAndAppendedTo) {
  testing::ManualClock clock(0);
  const std::string path = dir_ + "/plix.log";
  // With no mask, the mode found below is the one the channel asked for; a mask such as 077 would
  // hide a wider one.
  const mode_t old_mask = umask(0);
  {
    FileLogChannel channel(path, stdout);
    channel.AddMessage(Record(1, "a.cc", 1, "first"));
  }
  // Restored ahead of the assertions, since a failed ASSERT leaves the test at once.
  umask(old_mask);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    // A second engine of the process, or the next start, appends.
    FileLogChannel channel(path, stdout);
    channel.AddMessage(Record(2, "b.cc", 2, "second"));
  }
  EXPECT_EQ(ReadAll(path), "1970-01-01T00:00:00 INFO [a.cc:1] first\n1970-01-01T00:00:00 WARN [b.cc:2] second\n");
}

TEST_F(LogChannelsTest, FileThatCannotBeOpenedReportsOnceAndStaysSilent) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  // Opening creates a file but no folder, so this path fails. The one console line comes from the
  // constructor; both records then return early on the -1 descriptor.
  const std::string path = dir_ + "/missing/plix.log";
  {
    FileLogChannel channel(path, console);
    channel.AddMessage(Record(3, "a.cc", 1, "lost"));
    channel.AddMessage(Record(3, "a.cc", 2, "lost"));
  }
  EXPECT_EQ(ReadAll(console), "ERROR Could not open log file for output.\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  std::fclose(console);
}

TEST_F(LogChannelsTest, ConsoleThatIsNoTerminalGetsPlainLines) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  CLRLogChannel channel(console);
  channel.AddMessage(Record(0, "p/q.cc", 3, "data"));
  channel.AddMessage(Record(3, "p\\r.cc", 4, "error"));
  channel.AddMessage(Record(4, "s.cc", 5, "debug"));
  // No escape codes, not even the colour reset.
  EXPECT_EQ(ReadAll(console),
            "DATA [q.cc:3] data\nERROR [r.cc:4] error\nNO"
            "COMMIT [s.cc:5] debug\n");
  std::fclose(console);
}

// A pseudo-terminal stands for an interactive console.
TEST_F(LogChannelsTest, TerminalConsoleIsColouredByLevel) {
  // O_NOCTTY keeps the test process from taking the pseudo-terminal as its controlling terminal.
  // The other end can be opened only after grantpt and unlockpt.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  // Raw mode: the terminal passes the bytes through unchanged.
  struct termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  // Otherwise output processing could turn each "\n" into "\r\n", and the comparison would fail.
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::FILE* console = fdopen(slave, "w");
  ASSERT_NE(console, nullptr);
  std::string expected;
  {
    CLRLogChannel channel(console);
    struct Case {
      int level;
      std::string expect;
    };
    // Level 4 has no colour of its own but still ends with the reset, which depends on the
    // terminal alone.
    const std::vector<Case> cases = {
        {0, "\x1b[37mDATA [f.cc:1] m\x1b[0m\n"},
        {1, "\x1b[92mINFO [f.cc:1] m\x1b[0m\n"},
        {2, "\x1b[93mWARN [f.cc:1] m\x1b[0m\n"},
        {3, "\x1b[91mERROR [f.cc:1] m\x1b[0m\n"},
        {4,
         "NO"
         "COMMIT [f.cc:1] m\x1b[0m\n"},
    };
    for (const Case& c : cases) {
      channel.AddMessage(Record(c.level, "f.cc", 1, "m"));
      expected += c.expect;
    }
  }
  std::fclose(console);
  std::string got;
  char buffer[512];
  // A read may bring only part of the output. With the terminal end closed, a read past the last
  // byte fails instead of blocking, so short output ends in a failed comparison and not a hang.
  while (got.size() < expected.size()) {
    ssize_t n = read(master, buffer, sizeof(buffer));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(got, expected);
}

TEST_F(LogChannelsTest, BothChannelsReceiveWhatTheLogIsGiven) {
  testing::ManualClock clock(0);
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  const std::string path = dir_ + "/plix.log";
  Log log;
  log.AddChannel(std::make_shared<CLRLogChannel>(console));
  // The console is given here only for the report of a failed open, so the record must reach it
  // once, from the other channel.
  log.AddChannel(std::make_shared<FileLogChannel>(path, console));
  log.AddMessage(Record(2, "/src/desktop/win/application/nativebridge.cc", 40, "BRIDGE warned"));
  EXPECT_EQ(ReadAll(console), "WARN [nativebridge.cc:40] BRIDGE warned\n");
  EXPECT_EQ(ReadAll(path), "1970-01-01T00:00:00 WARN [nativebridge.cc:40] BRIDGE warned\n");
  std::fclose(console);
}

TEST_F(LogChannelsTest, BaseDirectoryIsTheExecutablesFolderUnlessSet) {
  const std::string executable = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  EXPECT_EQ(ApplicationBaseDirectory(), executable);
  SetApplicationBaseDirectory(dir_);
  EXPECT_EQ(ApplicationBaseDirectory(), dir_);
  {
    testing::ManualClock clock(0);
    // The default constructor looks up the base directory here, once, so the override has to be in
    // place first.
    FileLogChannel channel;
    channel.AddMessage(Record(1, "a.cc", 1, "here"));
  }
  // The override holds for the whole process: left in place, it would still name dir_ after
  // TearDown has removed it.
  SetApplicationBaseDirectory("");
  EXPECT_EQ(ApplicationBaseDirectory(), executable);
  EXPECT_EQ(ReadAll(dir_ + "/plix.log"), "1970-01-01T00:00:00 INFO [a.cc:1] here\n");
}

}  // namespace
}  // namespace syncer
