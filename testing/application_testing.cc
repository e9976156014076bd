/*
 * Reaches into an Application for tests: hands out its loops and updater, installs a step
 * observer, and reports which loop threads run. FindLoop and RunningLoops both walk the list built
 * by Loops, so that list decides what they can see. The pointers are borrowed and die with the
 * application.
 */
#include "testing/application_testing.h"

#include <chrono>
#include <thread>
#include <utility>

#include "syncer/app/loops/backlog_loop.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/loops/checksum_loop.h"
#include "syncer/app/loops/metrics_loop.h"
#include "syncer/app/loops/parcels_loop.h"
#include "syncer/app/loops/pending_parcels_loop.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/updater_impl.h"
#include "testing/loop_testing.h"

namespace syncer {

void ApplicationPeer::ObserveSteps(Application* application, std::function<void(const std::string& step)> observer) {
  application->step_observer_ = std::move(observer);
}

std::vector<Loop*> ApplicationPeer::Loops(Application* application) {
  return {application->checksum_loop_.get(), application->save_payloads_loop_.get(),
          application->metrics_loop_.get(),  application->bulk_download_loop_.get(),
          application->parcels_loop_.get(),  application->pending_parcels_loop_.get(),
          application->backlog_loop_.get()};
}

// An unknown name gives nullptr, so a misspelt name shows up only when the result is used.
Loop* ApplicationPeer::FindLoop(Application* application, const std::string& name) {
  for (Loop* loop : Loops(application)) {
    if (loop->Name() == name) return loop;
  }
  return nullptr;
}

BulkDownloadLoop* ApplicationPeer::bulk_download_loop(Application* application) {
  return application->bulk_download_loop_.get();
}

// The cast is unchecked: the application's updater must really be an UpdaterImpl.
UpdaterImpl* ApplicationPeer::updater(Application* application) {
  return static_cast<UpdaterImpl*>(application->updater_.get());
}

namespace testing {

bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    // The clock is read only after a failed check, so a condition that already holds succeeds
    // without any wait.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Needs MakeApplication first.
std::vector<std::string> ApplicationFixture::RunningLoops() {
  std::vector<std::string> names;
  for (Loop* loop : ApplicationPeer::Loops(application_.get())) {
    if (LoopPeer::Running(loop)) names.push_back(loop->Name());
  }
  return names;
}

}  // namespace testing
}  // namespace syncer
