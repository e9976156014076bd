// Stand-in for a Windows critical section: a re-entrant lock whose owner may
// enter it again (and must leave it as often), and which a contending thread
// spins on for a number of rounds before it blocks.
//
// Thread-safe; Leave must be called by the thread that entered.
#ifndef PLATFORM_CRITICAL_SECTION_H_
#define PLATFORM_CRITICAL_SECTION_H_

#include <mutex>

namespace platform {

class CriticalSection {
 public:
  explicit CriticalSection(int spin_count) : spin_count_(spin_count) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() {
    for (int i = 0; i < spin_count_; ++i) {
      if (mutex_.try_lock()) return;
    }
    mutex_.lock();
  }
  void Leave() { mutex_.unlock(); }

 private:
  const int spin_count_;
  std::recursive_mutex mutex_;
};

}  // namespace platform

#endif  // PLATFORM_CRITICAL_SECTION_H_
