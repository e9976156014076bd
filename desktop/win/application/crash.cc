#include "desktop/win/application/crash.h"

#include <csignal>
#include <cstdlib>

void Crash::Abort() { std::abort(); }

void Crash::Segfault() {
  // What an access violation raises here; a null write would be undefined
  // behaviour that the compiler may turn into something else.
  std::raise(SIGSEGV);
  std::abort();
}
