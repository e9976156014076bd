/*
 * Reads the system clock in 100-nanosecond units since 1970, dropping anything finer, and adds the
 * fixed distance from 1601, so the Unix epoch itself gives 116444736000000000.
 */
#include "platform/system_time.h"

#include <chrono>

namespace platform {

namespace {
// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
}  // namespace

uint64_t GetSystemTimeAsFileTime() {
  using Units = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const auto since_unix = std::chrono::duration_cast<Units>(std::chrono::system_clock::now().time_since_epoch());
  return kFileTimeUnixEpoch + static_cast<uint64_t>(since_unix.count());
}

}  // namespace platform
