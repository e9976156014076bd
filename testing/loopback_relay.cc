#include "testing/loopback_relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace syncer::testing {

namespace {

// Bytes read from one side and not yet written to the other, at most.
constexpr size_t kBufferBytes = 256 * 1024;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One direction of a joined pair: what `from` sent that `to` has yet to
// take, and whether `from` has closed its side.
struct Flow {
  std::string pending;
  bool ended = false;   // `from` sent its last byte
  bool shut = false;    // and `to` was told so
  bool broken = false;  // a read or write failed: the pair goes
};

struct Pair {
  int client = -1;
  int server = -1;
  Flow up;    // client to server
  Flow down;  // server to client
};

// Reads what `from` has into the flow; false when nothing more will come.
void ReadInto(int from, Flow* flow) {
  char buffer[16384];
  for (;;) {
    if (flow->pending.size() >= kBufferBytes) return;
    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n > 0) {
      flow->pending.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      flow->ended = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      flow->broken = true;
    }
    return;
  }
}

void WriteFrom(int to, Flow* flow) {
  while (!flow->pending.empty()) {
    const ssize_t n = send(to, flow->pending.data(), flow->pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      flow->pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    flow->broken = true;
    return;
  }
  if (flow->ended && !flow->shut) {
    shutdown(to, SHUT_WR);
    flow->shut = true;
  }
}

}  // namespace

LoopbackRelay::~LoopbackRelay() { Stop(); }

bool LoopbackRelay::Start(std::string* error) {
  if (thread_.joinable()) return true;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    *error = std::string("no socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 128) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    Stop();
    return false;
  }
  SetNonBlocking(listener_);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void LoopbackRelay::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  port_ = 0;
}

void LoopbackRelay::Run() {
  std::list<Pair> pairs;
  const auto close_pair = [](Pair& pair) {
    close(pair.client);
    close(pair.server);
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (Pair& pair : pairs) {
      // Read a side only while what it sent before has room; write it
      // while something waits for it.
      const short client_events =
          static_cast<short>((!pair.up.ended && pair.up.pending.size() < kBufferBytes ? POLLIN : 0) |
                             (!pair.down.pending.empty() ? POLLOUT : 0));
      const short server_events =
          static_cast<short>((!pair.down.ended && pair.down.pending.size() < kBufferBytes ? POLLIN : 0) |
                             (!pair.up.pending.empty() ? POLLOUT : 0));
      // A side with nothing to wait for is left out: a closed socket would
      // report its hang-up again and again.
      fds.push_back({client_events != 0 ? pair.client : -1, client_events, 0});
      fds.push_back({server_events != 0 ? pair.server : -1, server_events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    size_t index = 2;
    for (auto it = pairs.begin(); it != pairs.end(); index += 2) {
      Pair& pair = *it;
      const short client = fds[index].revents;
      const short server = fds[index + 1].revents;
      if (client & (POLLIN | POLLHUP | POLLERR)) ReadInto(pair.client, &pair.up);
      if (server & (POLLIN | POLLHUP | POLLERR)) ReadInto(pair.server, &pair.down);
      WriteFrom(pair.server, &pair.up);
      WriteFrom(pair.client, &pair.down);
      // Once either side has closed and the other has all it sent, the
      // exchange is over: HTTP clients do not half-close, and a server that
      // closed has answered or died.
      const bool done = pair.up.shut || pair.down.shut || pair.up.broken || pair.down.broken;
      if (done) {
        close_pair(pair);
        it = pairs.erase(it);
      } else {
        ++it;
      }
    }

    if (fds[1].revents & POLLIN) {
      for (;;) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        const int target = target_.load();
        int server = -1;
        if (target != 0) {
          server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          const sockaddr_in address = Loopback(target);
          // A loopback connect is answered at once, by a listener or a refusal.
          if (server >= 0 && connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(server);
            server = -1;
          }
        }
        if (server < 0) {
          // Nobody serves now: the client sees its connection refused.
          linger refuse{1, 0};
          setsockopt(client, SOL_SOCKET, SO_LINGER, &refuse, sizeof refuse);
          close(client);
          continue;
        }
        SetNonBlocking(server);
        const int one = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Pair pair;
        pair.client = client;
        pair.server = server;
        pairs.push_back(std::move(pair));
      }
    }
  }
  for (Pair& pair : pairs) close_pair(pair);
}

}  // namespace syncer::testing
