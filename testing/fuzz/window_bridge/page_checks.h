// What the window bridge's fuzz targets check of the host calls an input
// made (window_bridge_fuzzer.cc, and the target with the engine behind the
// bridge, testing/fuzz/window_engine): which requests must be answered and
// which may be, and whether the calls the host received keep to that.
#ifndef TESTING_FUZZ_WINDOW_BRIDGE_PAGE_CHECKS_H_
#define TESTING_FUZZ_WINDOW_BRIDGE_PAGE_CHECKS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bridge.pb.h"
#include "testing/bridge_host.h"

namespace syncer::fuzz {

// The answers the page may get: per request id, how many it must get (a
// load or handler call that parsed) and how many it may get (those, and an
// export or print, which stays unanswered when its document is unknown).
struct Expected {
  std::map<int32_t, int> required;
  std::map<int32_t, int> allowed;
  // The handlers called under each request id.
  std::multimap<int32_t, int> handlers;
  bool any_parsed = false;
};

// Counts a message that parsed, handed in with the host code `code`.
void Expect(const proto::bridge::FromJs& message, int32_t code, Expected* expected);

// What is wrong with the calls a window's host received, or "" when
// nothing is: a call while no message parsed, a text that is not UTF-8, a
// call text that does not read, a websocket payload that is no Session, an
// answer to a request no message made or more answers than asked, a load
// or handler call left unanswered (unless `complete` is false, while work
// may still be on its way), a handler call's success with a response of no
// handler it called. Each answer read goes into `answers`, when not null.
std::string CheckCalls(const std::vector<testing::HostCall>& calls, const Expected& expected, bool complete,
                       std::vector<testing::PageMessage>* answers = nullptr);

// Whether every load and handler call that must be answered has been.
bool AllAnswered(const std::vector<testing::HostCall>& calls, const Expected& expected);

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_WINDOW_BRIDGE_PAGE_CHECKS_H_
