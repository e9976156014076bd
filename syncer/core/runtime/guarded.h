// The boundary between the engine's own code, which throws nothing, and what
// it calls, which may: an allocation, the standard library's conversions, a
// delegate of the host. An operation that callers see as a bool runs its body
// through Guarded, so that an exception reaches them as a logged false and
// never as an unwinding through the sync engine or the host.
//
// Stateless; any thread may use it.
#ifndef SYNCER_CORE_GUARDED_H_
#define SYNCER_CORE_GUARDED_H_

#include <exception>

#include "syncer/core/runtime/log.h"

namespace syncer {

// The result of `body`, or false, logged at ERROR as "<operation> failed: "
// and the exception's text, when it threw.
template <typename Body>
bool Guarded(const char* operation, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LOG(ERROR) << operation << " failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << operation << " failed with an exception of unknown type";
  }
  return false;
}

}  // namespace syncer

#endif  // SYNCER_CORE_GUARDED_H_
