// The seeded workload of the upload reliability test: a writer process
// (testing/upload_writer.cc) that edits a few threads as a handler does while
// its save-payloads loop uploads them to a loopback server, and is killed
// somewhere along the way; the test then checks what reached the server.
//
// Both processes draw the same steps from the seed: edits of the targets'
// texts ("edit " + the edit's number, so that a text tells which edit wrote
// it), advances of the writer's test clock, which let back-offs run out and
// cut uploads the server holds for longer than the client waits, and pauses
// in which the writer lets its loop upload what it can before it edits on
// (it asks the server, with a "metrics" call carrying the metric "settle",
// to hold no reply back meanwhile, and with one carrying "resume" to go on). The
// targets are the titles of a few threads, edited as a handler edits them,
// and the texts of a few cells of one spreadsheet row, edited as the editor
// sends them (a claim does not take a cell again while it waits for a reply,
// so a claim that is never put back keeps it from the server). They start as
// the server's copies: every text "initial", sequence 1.
//
// Plain values; nothing here is thread-safe.
#ifndef TESTING_UPLOAD_WORKLOAD_H_
#define TESTING_UPLOAD_WORKLOAD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "syncer.pb.h"

namespace syncer::testing {

inline constexpr char kUploadUserId[] = "abcAEAupld1";
inline constexpr char kUploadServer[] = "https://api.workspace.example";
inline constexpr char kUploadToken[] = "upl0ad";
inline constexpr int64_t kUploadStartUsec = 1700000000000000;
// The metrics of the writer's pauses.
inline constexpr char kUploadSettle[] = "settle";
inline constexpr char kUploadResume[] = "resume";

struct UploadStep {
  enum Kind { kEdit, kAdvance, kSettle };
  Kind kind = kEdit;
  int edit = 0;    // from 1, for an edit
  int target = 0;  // what an edit changes: a thread below kThreads, else a cell
  int64_t advance_usec = 0;
};

class UploadWorkload {
 public:
  static constexpr int kThreads = 4;
  static constexpr int kCells = 3;
  static constexpr int kTargets = kThreads + kCells;
  // The spreadsheet of the cells: a document of thread 0 and one row.
  static constexpr char kDocumentId[] = "abcABAupld1";
  static constexpr char kRowId[] = "abcACAuplrw";

  UploadWorkload(uint64_t seed, int edits);

  static std::string ThreadId(int thread);
  // The target's id: a thread id, or a cell-section id.
  static std::string TargetId(int target);
  static bool IsCell(int target) { return target >= kThreads; }
  static std::string ColumnId(int cell);
  static std::string Title(int edit) { return edit == 0 ? "initial" : "edit " + std::to_string(edit); }
  // The edit number a title names; -1 for a title of no edit.
  static int EditOf(const std::string& title);
  // The server's copies the writer starts from.
  static Payload InitialPayload();

  const std::vector<UploadStep>& steps() const { return steps_; }
  // The edits alone, in order: edits()[k - 1] is edit k.
  std::vector<UploadStep> edits() const;

 private:
  std::vector<UploadStep> steps_;
};

}  // namespace syncer::testing

#endif  // TESTING_UPLOAD_WORKLOAD_H_
