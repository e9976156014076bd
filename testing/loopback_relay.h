// A TCP relay on an ephemeral loopback port that stays put while the server
// behind it comes and goes: each connection it accepts is joined to a new
// connection to the port it relays to now, and bytes go both ways until
// either side closes. While it relays to no port, or the port refuses, an
// accepted connection is closed at once, as a server that is down would
// refuse it. Clients are given the relay's port once and reach every
// incarnation of a server that restarts on a new ephemeral port.
//
// Threads: one thread of its own, started by Start and joined by Stop (and
// the destructor); SetTarget and port may be called from any thread.
#ifndef TESTING_LOOPBACK_RELAY_H_
#define TESTING_LOOPBACK_RELAY_H_

#include <atomic>
#include <string>
#include <thread>

namespace syncer::testing {

class LoopbackRelay {
 public:
  LoopbackRelay() = default;
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  ~LoopbackRelay();

  // Listens on 127.0.0.1 and an ephemeral port; false, with the reason,
  // when it cannot.
  bool Start(std::string* error);
  // Closes every connection and the listening socket, and joins the thread.
  void Stop();

  int port() const { return port_; }
  // New connections go to 127.0.0.1:`port` from now on; 0: none. Those
  // already joined stay as they are.
  void SetTarget(int port) { target_.store(port); }

 private:
  void Run();

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte on it ends Run
  int port_ = 0;
  std::atomic<int> target_{0};
  std::thread thread_;
};

}  // namespace syncer::testing

#endif  // TESTING_LOOPBACK_RELAY_H_
