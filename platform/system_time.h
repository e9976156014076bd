// Stand-in for the Windows system clock: the wall-clock time as a count of
// 100-nanosecond units since 1601-01-01 00:00:00 UTC (a FILETIME).
#ifndef PLATFORM_SYSTEM_TIME_H_
#define PLATFORM_SYSTEM_TIME_H_

#include <cstdint>

namespace platform {

uint64_t GetSystemTimeAsFileTime();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_TIME_H_
