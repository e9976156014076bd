// The loop that uploads local edits.
//
// A pass claims every dirty object of the store as one save-payloads request
// (their dirty field lists become pending), sends it to the "save-payloads"
// endpoint, merges the answer into the store and hands the changes to the
// host; the next pass follows at once, for what was edited meanwhile. With
// nothing dirty it looks again after 60 seconds. The host hears once each
// time uploading starts or stops.
//
// It must never lose an edit: whatever a pass claimed and the server did not
// answer (no reply, an error status, a refused call, a reply that came while
// the loop was being stopped) goes back to the dirty state before the pass
// ends, so a later pass sends it again; and a claim left behind (by a process
// that died mid-upload, or by an answer the store could not merge) goes back
// before the first pass of every start. A failure backs off 2, 4, 8, 16, 32 and then 60
// seconds, under the loop's not-before block, so that no local save shortens
// it; the block stands until an upload succeeds, so a pass that finds nothing
// to claim meanwhile looks again a minute later under it. A reply that
// leaves some of what was sent to go out again (not answered, or answered
// with a version older than the copy here) is a failure too, for the
// back-off and the reports; only a reply that took everything is a success.
// Edits that cannot be read now stay dirty, and the next look backs off the
// same way. From the third failure in a row on, each one reports the threads
// that hold unsaved content, and the first success after that an empty
// report.
//
// Threads: as every Loop (syncer/app/loops/loop.h). The pass runs on the loop
// thread, blocks it for one HTTP call at most and calls the delegate from it;
// its state is the loop thread's own. The API client (the application's
// second one, so that stopping the other loops' calls does not cut an upload),
// the database, the delegate and the metrics queue must outlive the loop.
#ifndef SYNCER_APP_LOOPS_SAVE_PAYLOADS_LOOP_H_
#define SYNCER_APP_LOOPS_SAVE_PAYLOADS_LOOP_H_

#include <string>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/loops/backoff.h"
#include "syncer/app/loops/loop.h"

namespace syncer {

class API;
class Database;
class Delegate;
class Metrics;

class SavePayloadsLoop : public Loop {
 public:
  // With nothing to upload.
  static constexpr double kIdleSeconds = 60.0;
  // The failure in a row from which each one reports the unsaved content.
  static constexpr int kReportUnsavedAfter = 3;

  SavePayloadsLoop(API* api, Database* database, Delegate* delegate, Metrics* metrics);
  ~SavePayloadsLoop() override;

  std::string Name() const override { return "SavePayloadsLoop"; }

  // Fills `unsaved` with one entry per thread of `request` that is stored and
  // not deleted: its new messages (temporary ids), its sections and its cell
  // sections, in id order. Reads the store; any thread.
  void CollectUnsavedChanges(const proto::api::SavePayloadsRequest& request, UnsavedChanges* unsaved);

 protected:
  void ExecuteUpdate() override;
  // The failure count and the back-off start over, and a claim left by a
  // process that died mid-upload is put back, so that it goes out again.
  void ResetState() override;

 private:
  // Tells the host, when it was told otherwise last.
  void SetSavingPayloads(bool saving);
  // The upload of `request` failed with `status_code`: puts the claim back
  // and counts it.
  void Failed(const proto::api::SavePayloadsRequest& request, int status_code);
  // One more failure in a row: from the third on it reports what
  // `unsaved_part` carried as unsaved; then it backs off.
  void CountFailure(const proto::api::SavePayloadsRequest& unsaved_part, int status_code);

  API* const api_;
  Database* const database_;
  Delegate* const delegate_;
  Metrics* const metrics_;

  // The loop thread's own, like the two below.
  bool saving_payloads_ = false;
  int failure_count_ = 0;
  BackOff back_off_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_SAVE_PAYLOADS_LOOP_H_
