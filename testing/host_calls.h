// syncer::testing::HostCalls: calls that a test makes on threads of their
// own, as the host makes them (an inbox update, a load, a pause), owned by
// the test's fixture, or by a local declared after the engine it calls.
//
// A test that fails while such a call still waits on the test clock must end
// at once rather than hang until CTest's time-out: End runs the release the
// owner gave, which must make every call return (stop the client's requests,
// stop or pause what they wait on), and then waits for each; the destructor
// ends them unless End did. End must run while what the calls use is alive:
// a fixture ends them in TearDown, before the engine goes.
//
// Threads: the test's own thread only.
#ifndef TESTING_HOST_CALLS_H_
#define TESTING_HOST_CALLS_H_

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <type_traits>
#include <utility>

namespace syncer::testing {

class HostCalls {
 public:
  explicit HostCalls(std::function<void()> release) : release_(std::move(release)) {}
  HostCalls(const HostCalls&) = delete;
  HostCalls& operator=(const HostCalls&) = delete;
  ~HostCalls() { End(); }

  // Runs `call` on a thread of its own; the future stays valid until End.
  template <typename Call>
  auto& Add(Call call) {
    using Result = decltype(call());
    auto& list = Calls<Result>();
    list.push_back(std::async(std::launch::async, std::move(call)));
    return list.back();
  }

  // Releases every call still running and waits for it; once only.
  void End() {
    if (!release_) return;
    release_();
    release_ = nullptr;
    booleans_.clear();
    others_.clear();
  }

  // Whether the call has returned within a generous bound of real time, so
  // that a broken test fails instead of waiting for ever.
  template <typename Result>
  static bool Ready(std::future<Result>& call) {
    return call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

 private:
  template <typename Result>
  std::list<std::future<Result>>& Calls() {
    if constexpr (std::is_same_v<Result, bool>) {
      return booleans_;
    } else {
      static_assert(std::is_same_v<Result, void>, "a host call returns bool or nothing");
      return others_;
    }
  }

  std::function<void()> release_;
  std::list<std::future<bool>> booleans_;
  std::list<std::future<void>> others_;
};

}  // namespace syncer::testing

#endif  // TESTING_HOST_CALLS_H_
