// syncer::testing::FaultPlan: which requests of the reference server fail, and
// how.
//
// A fault is a status code with a text, a connection broken off mid-reply, a
// delay, or a reply held until released; each either comes before the server
// looks at the request (nothing of it is stored) or after it has handled it (a
// reply lost on its way back, the case that tests a client's retries for
// idempotence). Faults are given per endpoint ("save-payloads", or "bulk" for
// bulk-payload downloads; "" for every request), to be used a number of times
// or until cleared, or drawn at random from a seeded generator, so that a run
// that failed can be replayed from its seed.
//
// Scheduled faults come first: the endpoint's own, in the order given, then
// those for every request; only a request that none of them takes makes a
// random draw. The random draws are made in the order requests arrive.
//
// Thread-safe: the server's threads draw while a test adds and clears faults.
#ifndef TESTING_REFERENCE_SERVER_FAULT_PLAN_H_
#define TESTING_REFERENCE_SERVER_FAULT_PLAN_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace syncer::testing {

struct Fault {
  enum class Kind {
    kStatus,  // answered with `status` and `body`
    kDrop,    // the connection closes after part of the reply
    kDelay,   // answered normally after `delay`
    kHold,    // answered normally once the test releases held replies
  };

  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body = "injected failure";
  std::chrono::milliseconds delay{0};
  // The request is handled, and what it changes stored, before the fault.
  bool after_handling = false;

  static Fault Status(int status, const std::string& body = "injected failure");
  static Fault Drop();
  static Fault Delay(std::chrono::milliseconds delay);
  static Fault Hold();
  // The same fault, coming after the request was handled.
  Fault After() const;
};

// Faults drawn at random for the requests that no scheduled fault takes.
struct RandomFaults {
  uint64_t seed = 0;
  // The chance that one request gets a fault, from 0 to 1.
  double probability = 0;
  // The faults to choose from, each as likely as the others.
  std::vector<Fault> faults;
  // The endpoints whose requests may get one; every endpoint when empty.
  std::set<std::string> endpoints;
};

class FaultPlan {
 public:
  // Scheduled faults are used this many times, or until cleared.
  static constexpr int kForever = -1;

  // The next `times` requests of `endpoint` ("" for any) get `fault`, after
  // those scheduled for it before; with a `token`, only requests made with
  // that bearer token.
  void Add(const std::string& endpoint, const Fault& fault, int times = 1, const std::string& token = "");
  // Replaces the random faults; a probability of 0 ends them.
  void SetRandom(const RandomFaults& random);
  // Ends every scheduled and random fault.
  void Clear();

  // The fault for the next request of `endpoint`, made with `token`, if it
  // gets one.
  std::optional<Fault> Draw(const std::string& endpoint, const std::string& token = "");
  // How many requests got a fault since the plan was made.
  int64_t applied();

 private:
  struct Scheduled {
    Fault fault;
    int remaining;      // kForever, or more than 0
    std::string token;  // empty: any request's
  };

  // The first fault of `queue` for a request made with `token`, used once;
  // false when there is none.
  static bool TakeFrom(std::deque<Scheduled>* queue, const std::string& token, Fault* fault);

  std::mutex mutex_;
  std::map<std::string, std::deque<Scheduled>> scheduled_;  // guarded by mutex_
  RandomFaults random_;                                     // guarded by mutex_
  std::mt19937_64 generator_;                               // guarded by mutex_
  int64_t applied_ = 0;                                     // guarded by mutex_
};

}  // namespace syncer::testing

#endif  // TESTING_REFERENCE_SERVER_FAULT_PLAN_H_
