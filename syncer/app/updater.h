// The engine's handle on the component that fetches the user's latest server
// updates on request, so that several requests made close together share one
// fetch.
//
// Update blocks its caller until the fetch that serves it has ended or the
// caller's own time-out has passed; it is true only when that fetch ended with
// an applied final response before the deadline, and false at once while the
// updater is pausing or paused. Pause blocks until no update thread lives;
// Update then refuses until Resume. The destructor pauses and waits for the
// update threads before it returns.
//
// Any thread may call any method; Update calls run at the same time.
#ifndef SYNCER_APP_UPDATER_H_
#define SYNCER_APP_UPDATER_H_

#include <map>
#include <memory>
#include <string>

namespace syncer {

class Application;
class Metrics;

class Updater {
 public:
  virtual ~Updater() = default;

  // Leaves the paused state; returns at once when the updater runs.
  virtual void Resume() = 0;
  virtual void Pause() = 0;
  // No behaviour depends on the contents of `requests`.
  virtual bool Update(const std::map<std::string, std::string>& requests, float timeout_seconds) = 0;

  // The one implementation, fetching for `application` and recording its
  // metrics into `metrics`; both must outlive it.
  static std::unique_ptr<Updater> Create(Application* application, Metrics* metrics);
};

}  // namespace syncer

#endif  // SYNCER_APP_UPDATER_H_
