#include "testing/loopback_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace syncer::testing {
namespace {

// Every read and accept of the test gives up after this: a relay that
// forwards nothing fails the test instead of hanging it.
constexpr int kDeadlineSeconds = 30;

void SetDeadline(int fd) {
  timeval deadline{kDeadlineSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on an ephemeral loopback port, as a server behind the
// relay.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    SetDeadline(fd_);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // The next connection, or -1 at the deadline.
  int Accept() {
    const int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) SetDeadline(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  SetDeadline(fd);
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes; what came when the peer closed or the
// deadline passed first.
std::string Receive(int fd, size_t size) {
  std::string text;
  char buffer[4096];
  while (text.size() < size) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - text.size()), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// Whether the peer has closed: a read ends with nothing, or is refused.
bool Closed(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST(LoopbackRelayTest, ConnectionsReachTheServerOfTheMomentAndAreRefusedWhileThereIsNone) {
  LoopbackRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;
  ASSERT_NE(relay.port(), 0);

  // Nobody behind it: the client's connection is closed at once.
  {
    const int client = Connect(relay.port());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Closed(client));
    close(client);
  }

  // Each server in turn, on a port of its own, behind the relay's one port;
  // a large reply crosses whole, and the server's close reaches the client.
  const std::string request = "PUT /2/partial";
  const std::string reply(1 << 20, 'r');
  for (int server_start = 0; server_start < 2; ++server_start) {
    SCOPED_TRACE(server_start);
    Listener server;
    relay.SetTarget(server.port());
    const int client = Connect(relay.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, request));
    const int accepted = server.Accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(Receive(accepted, request.size()), request);
    ASSERT_TRUE(SendAll(accepted, reply));
    close(accepted);
    EXPECT_EQ(Receive(client, reply.size()), reply);
    EXPECT_TRUE(Closed(client));
    close(client);
  }

  relay.Stop();
  EXPECT_EQ(relay.port(), 0);
}

TEST(LoopbackRelayTest, AClientThatClosesEndsItsServerConnection) {
  LoopbackRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;
  Listener server;
  relay.SetTarget(server.port());
  const int client = Connect(relay.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(SendAll(client, "GET /bulk/1"));
  const int accepted = server.Accept();
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(Receive(accepted, 11), "GET /bulk/1");
  close(client);
  EXPECT_TRUE(Closed(accepted));
  close(accepted);
}

}  // namespace
}  // namespace syncer::testing
