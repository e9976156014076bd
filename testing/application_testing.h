// Tools for tests and benchmarks of the sync engine's application
// (syncer/app/application.h).
//
// ApplicationPeer reaches what the application owns: its loops, its updater,
// and the observer that is told each step of the start and stop sequences.
// ApplicationFixture is the loop tests' fixture (a database of the account,
// the test clock, the loopback server, a recording host and the real API
// client) with an application built on them; the application goes before
// them. Eventually waits, yielding, until a condition holds or a deadline of
// real time passes, for states that no signal announces (a loop thread
// between two steps of its pass).
#ifndef TESTING_APPLICATION_TESTING_H_
#define TESTING_APPLICATION_TESTING_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "syncer/app/application.h"
#include "testing/loop_fixture.h"

namespace syncer {

class Updater;
class UpdaterImpl;

struct ApplicationPeer {
  // Set before the first start or stop; called on the thread that runs it.
  static void ObserveSteps(Application* application, std::function<void(const std::string& step)> observer);
  // The seven loops, in the order of the application's members.
  static std::vector<Loop*> Loops(Application* application);
  // The loop of that Name().
  static Loop* FindLoop(Application* application, const std::string& name);
  static BulkDownloadLoop* bulk_download_loop(Application* application);
  static UpdaterImpl* updater(Application* application);
};

namespace testing {

// Until `condition` holds; false at the deadline.
bool Eventually(const std::function<bool()>& condition);

class ApplicationFixture : public LoopFixture {
 protected:
  ~ApplicationFixture() override { application_.reset(); }

  // A new application on the fixture's client, database and host.
  void MakeApplication(bool inbox_via_updater = false) {
    application_.reset();
    application_ =
        std::make_unique<Application>(&api_, database_.get(), &host_, data_ + "/resources", inbox_via_updater);
  }
  Loop* loop(const std::string& name) { return ApplicationPeer::FindLoop(application_.get(), name); }
  // The names of the loops whose threads run.
  std::vector<std::string> RunningLoops();

  std::unique_ptr<Application> application_;
};

}  // namespace testing
}  // namespace syncer

#endif  // TESTING_APPLICATION_TESTING_H_
