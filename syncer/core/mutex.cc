/*
 * Gives each mutex its spin count and sends timed condition waits through the current clock.
 */
#include "syncer/core/mutex.h"

#include "syncer/core/time.h"

namespace syncer {

namespace {
constexpr int kSpinCount = 1024;
}  // namespace

Mutex::Mutex() : section_(kSpinCount) {}

void CondVar::WaitFor(int64_t milliseconds) { CurrentClock()->WaitFor(&cv_, mutex_, milliseconds, signals_); }

}  // namespace syncer
