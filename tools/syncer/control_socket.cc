#include "tools/syncer/control_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "syncer/core/runtime/log.h"

namespace syncer::cli {
namespace {

namespace fs = std::filesystem;

// Opens each message, so that bytes of anything else are not taken for a
// call; the digit is the form's version.
constexpr char kMagic[4] = {'S', 'Y', 'C', '1'};
// A request or an answer larger than this is refused: the page's own
// messages stay far below it.
constexpr uint32_t kMaxBytes = 256u << 20;
// How long the follower waits for the bytes of a call once it has
// connected: a caller that sends nothing does not hold the door.
constexpr std::chrono::seconds kCallReadTimeout(10);

std::string Errno() { return std::strerror(errno); }

// A socket address for `folder`/kControlSocketName. A path longer than
// sun_path holds is reached through the folder's descriptor instead, which
// `*folder_fd` then keeps open for the caller to close.
bool MakeAddress(const std::string& folder, sockaddr_un* address, int* folder_fd, std::string* error) {
  *folder_fd = -1;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  std::string path = (fs::path(folder) / kControlSocketName).string();
  if (path.size() >= sizeof(address->sun_path)) {
    *folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folder_fd < 0) {
      *error = "cannot open the data folder " + folder + ": " + Errno();
      return false;
    }
    path = "/proc/self/fd/" + std::to_string(*folder_fd) + "/" + kControlSocketName;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

void CloseFolder(int folder_fd) {
  if (folder_fd >= 0) close(folder_fd);
}

void SetTimeouts(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value));
}

bool PeerOf(int fd, ucred* peer) {
  socklen_t size = sizeof(*peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &size) == 0 && size == sizeof(*peer);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream, a time-out or
// an error. `*got` counts what arrived.
bool ReadAll(int fd, char* out, size_t size, size_t* got) {
  size_t read_so_far = 0;
  while (read_so_far < size) {
    const ssize_t n = recv(fd, out + read_so_far, size - read_so_far, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    read_so_far += static_cast<size_t>(n);
    *got += static_cast<size_t>(n);
  }
  return true;
}

void PutU32(uint32_t value, std::string* out) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((value >> shift) & 0xff));
}

bool ReadU32(int fd, uint32_t* value, size_t* got) {
  unsigned char bytes[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(bytes), sizeof(bytes), got)) return false;
  *value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  return true;
}

bool ReadMagic(int fd, size_t* got) {
  char magic[sizeof(kMagic)];
  return ReadAll(fd, magic, sizeof(magic), got) && std::memcmp(magic, kMagic, sizeof(kMagic)) == 0;
}

// A length and that many bytes, refused above kMaxBytes.
bool ReadBlock(int fd, std::string* out, size_t* got) {
  uint32_t size = 0;
  if (!ReadU32(fd, &size, got) || size > kMaxBytes) return false;
  out->resize(size);
  return ReadAll(fd, out->data(), size, got);
}

std::string AnswerBytes(const ControlAnswer& answer) {
  std::string bytes(kMagic, sizeof(kMagic));
  bytes.push_back(static_cast<char>(answer.outcome));
  PutU32(static_cast<uint32_t>(answer.response.size()), &bytes);
  bytes += answer.response;
  PutU32(static_cast<uint32_t>(answer.error.size()), &bytes);
  bytes += answer.error;
  return bytes;
}

}  // namespace

ControlServer::ControlServer(Runner runner, uid_t admitted_uid)
    : runner_(std::move(runner)), admitted_uid_(admitted_uid) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& folder, std::string* error) {
  if (listener_ >= 0) {
    *error = "the control socket listens already";
    return false;
  }
  path_ = (fs::path(folder) / kControlSocketName).string();
  struct stat existing;
  if (lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = path_ + " is not a socket: left as it is";
      return false;
    }
    // A follower's that is gone: the caller holds the replica's lock.
    if (unlink(path_.c_str()) != 0) {
      *error = "cannot remove the old socket " + path_ + ": " + Errno();
      return false;
    }
  }
  sockaddr_un address;
  int folder_fd = -1;
  if (!MakeAddress(folder, &address, &folder_fd, error)) return false;
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool listening = listener_ >= 0;
  if (!listening) *error = "cannot make a socket: " + Errno();
  // Bound under the program's file mode mask (077), then narrowed to what a
  // socket needs: its owner's reads and writes.
  if (listening && bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "cannot bind " + path_ + ": " + Errno();
    listening = false;
  }
  CloseFolder(folder_fd);
  struct stat bound;
  if (listening && (chmod(path_.c_str(), S_IRUSR | S_IWUSR) != 0 || lstat(path_.c_str(), &bound) != 0)) {
    *error = "cannot make " + path_ + " private: " + Errno();
    unlink(path_.c_str());
    listening = false;
  }
  if (listening && listen(listener_, 16) != 0) {
    *error = "cannot listen on " + path_ + ": " + Errno();
    unlink(path_.c_str());
    listening = false;
  }
  if (listening && pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "cannot make a pipe: " + Errno();
    unlink(path_.c_str());
    listening = false;
  }
  if (!listening) {
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return false;
  }
  device_ = bound.st_dev;
  inode_ = bound.st_ino;
  thread_ = std::thread([this] { Serve(); });
  LOG(INFO) << "CONTROL Listening on " << path_;
  return true;
}

void ControlServer::Stop() {
  if (listener_ < 0) return;
  const char byte = 0;
  while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  struct stat now;
  if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) unlink(path_.c_str());
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
  listener_ = -1;
  wake_[0] = wake_[1] = -1;
}

void ControlServer::Serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      LOG(ERROR) << "CONTROL Cannot wait for calls: " << Errno();
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        LOG(WARN) << "CONTROL Cannot accept a call: " << Errno();
      }
      continue;
    }
    ServeConnection(connection);
    close(connection);
  }
}

void ControlServer::ServeConnection(int connection) {
  SetTimeouts(connection, kCallReadTimeout);
  ucred peer{};
  if (!PeerOf(connection, &peer)) {
    LOG(WARN) << "CONTROL A call whose sender cannot be told is refused: " << Errno();
    ++refused_;
    return;
  }
  if (peer.uid != admitted_uid_) {
    // Before a byte of the call is read: nothing of it reaches the engine.
    LOG(WARN) << "CONTROL Refused a call from uid " << peer.uid << " (process " << peer.pid << "): only uid "
              << admitted_uid_ << " may call";
    ++refused_;
    ControlAnswer refusal;
    refusal.outcome = ControlAnswer::kRefused;
    refusal.error = "the follower takes calls from its own user only, not from uid " + std::to_string(peer.uid);
    WriteAll(connection, AnswerBytes(refusal));
    return;
  }
  size_t got = 0;
  uint32_t handler = 0;
  std::string request;
  if (!ReadMagic(connection, &got) || !ReadU32(connection, &handler, &got) || !ReadBlock(connection, &request, &got)) {
    LOG(WARN) << "CONTROL A call that does not read (" << got << " bytes) is dropped";
    return;
  }
  ControlAnswer answer;
  if (!proto::handlers::Handler_IsValid(static_cast<int>(handler))) {
    answer.error = "no handler " + std::to_string(handler) + " in this build";
  } else {
    answer = runner_(static_cast<proto::handlers::Handler>(handler), request);
  }
  // The call is made whether or not its caller is still there to read it.
  SetTimeouts(connection, std::chrono::seconds(60));
  if (!WriteAll(connection, AnswerBytes(answer))) {
    LOG(WARN) << "CONTROL The answer to a call of handler " << handler << " did not reach its caller: " << Errno();
  }
  ++answered_;
}

ControlReach CallThroughControl(const std::string& folder, proto::handlers::Handler handler, const std::string& request,
                                ControlAnswer* answer, std::string* error, std::chrono::seconds timeout) {
  const std::string path = (fs::path(folder) / kControlSocketName).string();
  sockaddr_un address;
  int folder_fd = -1;
  if (!MakeAddress(folder, &address, &folder_fd, error)) return ControlReach::kFailed;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CloseFolder(folder_fd);
    *error = "cannot make a socket: " + Errno();
    return ControlReach::kFailed;
  }
  int connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  while (connected != 0 && errno == EINTR) {
    connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  const int connect_errno = errno;
  CloseFolder(folder_fd);
  if (connected != 0) {
    close(fd);
    // No socket file, or one that nobody listens on any more.
    if (connect_errno == ENOENT || connect_errno == ECONNREFUSED) return ControlReach::kNoFollower;
    *error = "cannot reach the follower's socket " + path + ": " + std::strerror(connect_errno);
    return ControlReach::kFailed;
  }
  ucred peer{};
  if (!PeerOf(fd, &peer) || peer.uid != getuid()) {
    close(fd);
    *error = "the socket " + path + " is not held by this user's follower: the call is not sent";
    return ControlReach::kFailed;
  }
  SetTimeouts(fd, timeout);
  std::string bytes(kMagic, sizeof(kMagic));
  PutU32(static_cast<uint32_t>(handler), &bytes);
  PutU32(static_cast<uint32_t>(request.size()), &bytes);
  bytes += request;
  // A refusal may come before the call is read: a failed send then still
  // leaves an answer to read.
  const bool sent = request.size() <= kMaxBytes && WriteAll(fd, bytes);
  size_t got = 0;
  uint8_t outcome = 0;
  const bool read = ReadMagic(fd, &got) && ReadAll(fd, reinterpret_cast<char*>(&outcome), 1, &got) &&
                    outcome <= ControlAnswer::kRefused && ReadBlock(fd, &answer->response, &got) &&
                    ReadBlock(fd, &answer->error, &got);
  close(fd);
  if (read) {
    answer->outcome = static_cast<ControlAnswer::Outcome>(outcome);
    return ControlReach::kAnswered;
  }
  if (!sent && got == 0) {
    *error = "the call could not be sent to the follower in " + folder + ": it was not made";
  } else {
    *error = "no answer from the follower in " + folder +
             " (it may have stopped): the call may or may not have been made, and is not made again";
  }
  return ControlReach::kFailed;
}

}  // namespace syncer::cli
