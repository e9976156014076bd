#include "desktop/win/application/mainthread.h"

#include <atomic>

#include "syncer/core/runtime/log.h"

namespace syncer {
namespace {

// Whether the marker exists, that is whether SetMainThread has run.
std::atomic<bool> main_thread_{false};
// Each thread's value of the marker: false until SetMainThread sets it on its
// own thread.
thread_local bool on_main_thread = false;

}  // namespace

void SetMainThread() {
  static std::atomic<bool> once{false};
  CHECK(!once);
  once = true;
  on_main_thread = true;
  main_thread_ = true;
}

bool IsMainThread() {
  CHECK(main_thread_);
  return on_main_thread;
}

}  // namespace syncer
