#include "tools/syncer/control_socket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/test_database.h"

extern char** environ;

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;
using proto::handlers::Handler;

unsigned Mode(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::NewTestPath();
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A server whose runner answers as `answer` says and counts its calls.
  ControlServer::Runner Answering(const ControlAnswer& answer) {
    return [this, answer](Handler handler, const std::string& request) {
      ++runs_;
      last_handler_ = handler;
      last_request_ = request;
      return answer;
    };
  }

  std::string SocketPath() const { return (fs::path(folder_) / kControlSocketName).string(); }

  std::string folder_;
  std::atomic<int> runs_{0};
  Handler last_handler_ = proto::handlers::STAR;
  std::string last_request_;
};

// Each outcome of a call crosses the socket as the follower's runner gave
// it, with the handler and the request's bytes (a NUL among them) intact.
TEST_F(ControlSocketTest, EachOutcomeCrossesAsTheFollowerGaveIt) {
  struct Case {
    ControlAnswer::Outcome outcome;
    std::string response;
    std::string error;
  };
  const Case cases[] = {
      {ControlAnswer::kAnswered,
       std::string("\x0a\x03"
                   "abc\0z",
                   7),
       ""},
      {ControlAnswer::kAnswered, "", ""},
      {ControlAnswer::kHandlerFailed, "", "the handler failed"},
      {ControlAnswer::kStoreFailed, "", "IO error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    ControlAnswer given;
    given.outcome = c.outcome;
    given.response = c.response;
    given.error = c.error;
    ControlServer server(Answering(given));
    std::string error;
    ASSERT_TRUE(server.Start(folder_, &error)) << error;
    EXPECT_EQ(Mode(SocketPath()), 0600u);
    const std::string request("\x08\x01\0\x02", 4);
    ControlAnswer answer;
    ASSERT_EQ(CallThroughControl(folder_, proto::handlers::UPDATE_THREAD, request, &answer, &error),
              ControlReach::kAnswered)
        << error;
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.response, c.response);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(last_handler_, proto::handlers::UPDATE_THREAD);
    EXPECT_EQ(last_request_, request);
    server.Stop();
    // The follower takes its socket file with it.
    EXPECT_FALSE(fs::exists(SocketPath()));
  }
}

// Without a follower a caller is told so, and may open the replica itself:
// no socket file, or one that a killed follower left behind. The next
// follower replaces the old file; a file of the name that is no socket is
// left alone.
TEST_F(ControlSocketTest, NoFollowerIsToldAndAStaleSocketIsReplaced) {
  std::string error;
  ControlAnswer answer;
  EXPECT_EQ(CallThroughControl(folder_, proto::handlers::STAR, "", &answer, &error), ControlReach::kNoFollower);

  // What a follower killed with SIGKILL leaves: a bound socket file, with
  // nobody listening.
  const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(stale, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
  close(stale);
  ASSERT_TRUE(fs::exists(SocketPath()));
  EXPECT_EQ(CallThroughControl(folder_, proto::handlers::STAR, "", &answer, &error), ControlReach::kNoFollower);
  EXPECT_EQ(runs_, 0);

  ControlAnswer given;
  given.outcome = ControlAnswer::kAnswered;
  ControlServer server(Answering(given));
  ASSERT_TRUE(server.Start(folder_, &error)) << error;
  ASSERT_EQ(CallThroughControl(folder_, proto::handlers::STAR, "", &answer, &error), ControlReach::kAnswered) << error;
  EXPECT_EQ(runs_, 1);
  server.Stop();

  {
    std::ofstream file(SocketPath());
    file << "not a socket";
  }
  ControlServer refused(Answering(given));
  EXPECT_FALSE(refused.Start(folder_, &error));
  EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_regular_file(SocketPath()));
}

// The follower reads its peer's credentials before a byte of the call: a
// uid it does not admit is answered with a refusal, and the call never
// reaches the engine. Here the follower admits another uid than the test's,
// which then stands for the stranger.
TEST_F(ControlSocketTest, AUidThatIsNotAdmittedIsRefusedBeforeTheCallIsRead) {
  testing::LogCapture log;
  ControlAnswer given;
  given.outcome = ControlAnswer::kAnswered;
  ControlServer server(Answering(given), getuid() + 1);
  std::string error;
  ASSERT_TRUE(server.Start(folder_, &error)) << error;
  ControlAnswer answer;
  ASSERT_EQ(CallThroughControl(folder_, proto::handlers::SEND_MESSAGE, "secret text", &answer, &error),
            ControlReach::kAnswered)
      << error;
  EXPECT_EQ(answer.outcome, ControlAnswer::kRefused);
  EXPECT_NE(answer.error.find("uid " + std::to_string(getuid())), std::string::npos) << answer.error;
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(server.refused(), 1);
  EXPECT_TRUE(log.Contains("CONTROL Refused a call from uid " + std::to_string(getuid())));
}

// The same with a real stranger, where the test may become one: this test
// program, started again with the socket's path in kStrangerSocket, drops
// to another uid at once and calls; it reaches the socket (its folder and
// file opened up on purpose, as a mode mistake would) and is refused all the
// same.
constexpr char kStrangerSocket[] = "SYNCER_CONTROL_STRANGER_SOCKET";
constexpr uid_t kNobody = 65534;

// The stranger's run: its exit code says what it met (0: a refusal).
int CallAsStranger(const char* path) {
  if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 10;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 11;
  const std::string call("SYC1\0\0\0\x14\0\0\0\0", 12);
  // The refusal may come first and end the connection: a failed send still
  // leaves it to read, as the program's own caller does.
  [[maybe_unused]] const ssize_t sent = send(fd, call.data(), call.size(), MSG_NOSIGNAL);
  char answer[5];
  size_t got = 0;
  while (got < sizeof(answer)) {
    const ssize_t n = read(fd, answer + got, sizeof(answer) - got);
    if (n <= 0) return 13;
    got += static_cast<size_t>(n);
  }
  // The magic, then the outcome.
  return answer[4] == ControlAnswer::kRefused ? 0 : 14;
}

// Before the tests run: the started-again program does nothing else.
[[maybe_unused]] const bool kRanAsStranger = [] {
  const char* path = std::getenv(kStrangerSocket);
  if (path != nullptr) _exit(CallAsStranger(path));
  return false;
}();

TEST_F(ControlSocketTest, AnotherUsersProcessIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  ControlAnswer given;
  given.outcome = ControlAnswer::kAnswered;
  ControlServer server(Answering(given));
  std::string error;
  ASSERT_TRUE(server.Start(folder_, &error)) << error;
  fs::permissions(folder_, fs::perms::all, fs::perm_options::replace);
  fs::permissions(SocketPath(), fs::perms::all, fs::perm_options::replace);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kStrangerSocket) + "=" + SocketPath());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(runs_, 0);
  EXPECT_EQ(server.refused(), 1);
}

// Bytes that are not a call, or a call cut short, are dropped without
// reaching the engine, and the next caller is served.
TEST_F(ControlSocketTest, BytesThatAreNoCallAreDroppedAndTheNextCallIsServed) {
  ControlAnswer given;
  given.outcome = ControlAnswer::kAnswered;
  given.response = "ok";
  ControlServer server(Answering(given));
  std::string error;
  ASSERT_TRUE(server.Start(folder_, &error)) << error;
  const std::string garbage[] = {
      std::string("GET / HTTP/1.1\r\n\r\n"),
      std::string("SYC1\0\0\0\x14\xff\xff\xff\xff", 12),  // a length past the bound
      std::string("SYC1\0\0\0\x14\0\0\0\x10"
                  "short",
                  17),  // fewer bytes than it says
  };
  for (const std::string& bytes : garbage) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, SocketPath().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    shutdown(fd, SHUT_WR);
    char byte;
    EXPECT_LE(read(fd, &byte, 1), 0) << "an answer to bytes that are no call";
    close(fd);
  }
  EXPECT_EQ(runs_, 0);
  ControlAnswer answer;
  ASSERT_EQ(CallThroughControl(folder_, proto::handlers::STAR, "", &answer, &error), ControlReach::kAnswered) << error;
  EXPECT_EQ(answer.response, "ok");
}

// A data folder whose path is too long for a socket address is reached
// through its descriptor instead, by the follower and its callers alike.
TEST_F(ControlSocketTest, AFolderTooLongForASocketAddressIsReachedAllTheSame) {
  std::string deep = folder_;
  while (deep.size() < 200) deep = (fs::path(deep) / "a-folder-with-a-long-name").string();
  fs::create_directories(deep);
  ControlAnswer given;
  given.outcome = ControlAnswer::kAnswered;
  given.response = "deep";
  ControlServer server(Answering(given));
  std::string error;
  ASSERT_TRUE(server.Start(deep, &error)) << error;
  EXPECT_EQ(Mode((fs::path(deep) / kControlSocketName).string()), 0600u);
  ControlAnswer answer;
  ASSERT_EQ(CallThroughControl(deep, proto::handlers::STAR, "", &answer, &error), ControlReach::kAnswered) << error;
  EXPECT_EQ(answer.response, "deep");
  server.Stop();
  EXPECT_FALSE(fs::exists((fs::path(deep) / kControlSocketName).string()));
}

}  // namespace
}  // namespace syncer::cli
