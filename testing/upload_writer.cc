// The writer process of the upload reliability test: it opens the account's
// database in a data folder, starts a save-payloads loop against the API base
// URL it is given, and runs the seed's steps (testing/upload_workload.h):
// each edit is saved as a handler saves it (which asks the loop for an upload)
// and then acknowledged with its number and a newline written straight to its
// standard output; each advance moves its test clock; each pause waits until
// the loop sleeps. The loop uploads meanwhile, on its own thread. After the last step it stops the
// loop as the application does without saving, says "done" and exits; the
// parent kills it with SIGKILL somewhere along the way.
//
//   syncer_upload_writer <data folder> <API base URL> <seed> <edits>
//
// Exits 0 after the last step, 1 when the database would not open, 2 on wrong
// arguments, 3 when a write failed.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <unistd.h>

#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "rollouts.pb.h"
#include "syncer/app/api/api_windows_http.h"
#include "syncer/app/delegate.h"
#include "syncer/app/loops/save_payloads_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/network_delegate.h"
#include "syncer/core/store/storage.h"
#include "testing/loop_testing.h"
#include "testing/manual_clock.h"
#include "testing/upload_workload.h"

namespace {

using syncer::testing::UploadStep;
using syncer::testing::UploadWorkload;

// The whole line, past short writes and signals.
bool Say(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What the application does with the store's requests for an upload.
class Wakes : public syncer::NetworkDelegate {
 public:
  explicit Wakes(syncer::Loop* loop) : loop_(loop) {}
  void ScheduleSavePayloads(double delay_seconds) override { loop_->Schedule(delay_seconds); }
  void FetchParcels() override {}
  void ProcessPendingParcels() override {}
  void RecordMetric(const std::string&, const std::map<std::string, std::string>&) override {}
  void RecordMetric(const std::string&) override {}

 private:
  syncer::Loop* const loop_;
};

// A word to the test's server, as a metric. Sent as a bare exchange, not
// through the loop's client, so that this thread does not fill in the device
// description while the loop's does: that reads the time zone, whose guard
// inside the C library ThreadSanitizer cannot see.
void Tell(const std::string& base_url, const std::string& word) {
  proto::api::RecordMetricsRequest request;
  request.add_metrics()->set_name(word);
  std::string reply;
  int status = 0;
  syncer::HttpRequest::Create("PUT", base_url + "/2/metrics", "upload writer", "", request.SerializeAsString())
      ->Execute(&reply, &status);
}

class Host : public syncer::Delegate {
 public:
  void ApplyChanges(syncer::Changes*) override {}
  void ClientShouldSignOut(proto::api::SignOutReason_Code, const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: syncer_upload_writer <data folder> <API base URL> <seed> <edits>" << std::endl;
    return 2;
  }
  char* end = nullptr;
  const uint64_t seed = std::strtoull(argv[3], &end, 10);
  if (*end != '\0') return 2;
  const long edits = std::strtol(argv[4], &end, 10);
  if (*end != '\0' || edits < 0) return 2;

  syncer::testing::ManualClock clock(syncer::testing::kUploadStartUsec);
  DeviceVersion::Init("1.0", 1, "Linux", "upload writer");
  syncer::Database database;
  if (!database.Open(syncer::testing::kUploadUserId, argv[1], syncer::testing::kUploadServer, /*wipe=*/false,
                     /*create_if_missing=*/true, false, nullptr, nullptr)) {
    std::cerr << "the database did not open" << std::endl;
    return 1;
  }
  {
    proto::api::SyncerResponse initial;
    *initial.mutable_payloads() = UploadWorkload::InitialPayload();
    syncer::Changes changes(syncer::Changes::NETWORK);
    if (!database.ApplySyncerResponse(initial, &changes, syncer::Source::PARTIAL)) return 3;
  }

  Host host;
  syncer::WindowsAPI api(&host, argv[2], syncer::testing::kUploadToken, argv[2], "upload writer",
                         syncer::testing::kUploadUserId);
  syncer::Metrics metrics;
  syncer::SavePayloadsLoop loop(&api, &database, &host, &metrics);
  Wakes wakes(&loop);
  database.SetNetworkDelegate(&wakes);
  loop.Start();
  loop.ScheduleNow();

  const UploadWorkload workload(seed, static_cast<int>(edits));
  for (const UploadStep& step : workload.steps()) {
    if (step.kind == UploadStep::kAdvance) {
      clock.Advance(step.advance_usec);
      continue;
    }
    if (step.kind == UploadStep::kSettle) {
      // The loop uploads what it can; with no reply held back, each of its
      // passes ends, and it sleeps (in a back-off, or with nothing to send).
      Tell(argv[2], syncer::testing::kUploadSettle);
      syncer::LoopPeer::AwaitAsleep(&loop);
      Tell(argv[2], syncer::testing::kUploadResume);
      continue;
    }
    syncer::Changes changes(syncer::Changes::LOCAL);
    bool saved = false;
    if (UploadWorkload::IsCell(step.target)) {
      // As the editor sends a cell: its id, its row and column, the text.
      google::protobuf::RepeatedPtrField<syncer::Section> cells;
      syncer::Section* cell = cells.Add();
      cell->set_id(UploadWorkload::TargetId(step.target));
      cell->mutable_parents()->add_ids(UploadWorkload::kRowId);
      cell->mutable_parents()->add_ids(UploadWorkload::ColumnId(step.target - UploadWorkload::kThreads));
      cell->set_alt_rtml(UploadWorkload::Title(step.edit));
      saved = database.storage()->UpdateFromEditor(UploadWorkload::ThreadId(0), UploadWorkload::kDocumentId, cells,
                                                   &changes, {}, proto::rollouts::RolloutState());
    } else {
      // As a handler edits: the stored copy, changed, its field marked dirty.
      syncer::Thread thread;
      if (!database.storage()->Read(UploadWorkload::TargetId(step.target), &thread, true)) return 3;
      thread.set_title(UploadWorkload::Title(step.edit));
      bool listed = false;
      for (int number : thread.dirty()) listed = listed || number == syncer::Thread::kTitleFieldNumber;
      if (!listed) thread.add_dirty(syncer::Thread::kTitleFieldNumber);
      saved = database.SaveObjects({&thread}, &changes);
    }
    if (!saved || changes.leveldb_write_error()) {
      std::cerr << "edit " << step.edit << " was not saved" << std::endl;
      return 3;
    }
    if (!Say(std::to_string(step.edit))) return 3;
  }
  api.StopAcceptingRequests();
  loop.Stop();
  database.SetNetworkDelegate(nullptr);
  Say("done");
  return 0;
}
