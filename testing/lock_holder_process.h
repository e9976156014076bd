// The test side of testing/lock_holder.cc: starts that program, which holds an
// account's database open, and with it LevelDB's lock, until this side closes
// its input. The process is killed and waited for by its pid when the object
// goes. Every wait has a deadline of real time, since it waits on another
// process. Used from one test thread.
#ifndef SYNCER_TESTING_LOCK_HOLDER_PROCESS_H_
#define SYNCER_TESTING_LOCK_HOLDER_PROCESS_H_

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace syncer {
namespace testing {

class LockHolderProcess {
 public:
  // program: the path of the built syncer_lock_holder.
  LockHolderProcess(const std::string& program, const std::string& user_id, const std::string& directory,
                    const std::string& server_url);
  LockHolderProcess(const LockHolderProcess&) = delete;
  LockHolderProcess& operator=(const LockHolderProcess&) = delete;
  ~LockHolderProcess();

  // The holder says the database is open.
  bool AwaitLocked();

  // Ends its input and waits for it to exit, which lets go of the lock; one
  // that has not ended its output within 30 seconds is killed, and false.
  bool Stop();

 private:
  // -1 when the deadline passed.
  ssize_t ReadWithDeadline(char* buffer, size_t size);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace testing
}  // namespace syncer

#endif  // SYNCER_TESTING_LOCK_HOLDER_PROCESS_H_
