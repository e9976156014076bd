/*
 * Turns a seed into a fixed list of steps, and builds the ids, texts and starting payload those
 * steps refer to. The constructor fills steps_ once, and edits() filters that list without drawing
 * again. Targets share one number range, threads first and then cells, which TargetId maps to
 * stored ids. Title and EditOf are inverses for edits from 1 up, so a text read back leads to its
 * edit.
 */
#include "testing/upload_workload.h"

#include <cstdlib>
#include <random>

namespace syncer::testing {

namespace {

// The clock's advances: within a back-off, past one, past the longest, and
// past the client's wait for a reply (ten minutes).
constexpr int64_t kAdvancesUsec[] = {500000, 2000000, 9000000, 61000000, 700000000};

}  // namespace

UploadWorkload::UploadWorkload(uint64_t seed, int edits) {
  std::mt19937_64 random(seed);
  int made = 0;
  while (made < edits) {
    UploadStep step;
    // Plain remainders keep the steps equal across builds: the standard fixes this engine's
    // output, but not that of its distributions. Adding, dropping or reordering a draw changes
    // every later step of a seed.
    const uint64_t kind = random() % 100;
    if (kind < 50) {
      step.kind = UploadStep::kEdit;
      // Only edits count towards the loop's end, so the last step is always an edit, and zero
      // edits give no steps.
      step.edit = ++made;
      step.target = static_cast<int>(random() % kTargets);
    } else if (kind < 70) {
      step.kind = UploadStep::kSettle;
    } else {
      step.kind = UploadStep::kAdvance;
      const uint64_t draw = random() % 100;
      // A draw of 90, for example, picks index 3, 61 seconds.
      step.advance_usec = kAdvancesUsec[draw < 35 ? 0 : draw < 65 ? 1 : draw < 85 ? 2 : draw < 95 ? 3 : 4];
    }
    steps_.push_back(step);
  }
}

std::string UploadWorkload::ThreadId(int thread) { return "abcAAAupl0" + std::to_string(thread); }

std::string UploadWorkload::ColumnId(int cell) { return "abcACAuplc" + std::to_string(cell); }

std::string UploadWorkload::TargetId(int target) {
  // Target 5 is cell 1: "s:abcACAuplrw;abcACAuplc1".
  if (!IsCell(target)) return ThreadId(target);
  return std::string("s:") + kRowId + ";" + ColumnId(target - kThreads);
}

int UploadWorkload::EditOf(const std::string& title) {
  if (title.rfind("edit ", 0) != 0) return -1;
  char* end = nullptr;
  const long edit = std::strtol(title.c_str() + 5, &end, 10);
  // "edit 12" gives 12; "initial", "edit ", "edit 0" and "edit 7x" give -1.
  return *end == '\0' && edit > 0 ? static_cast<int>(edit) : -1;
}

Payload UploadWorkload::InitialPayload() {
  Payload payload;
  for (int k = 0; k < kThreads; ++k) {
    Thread* thread = payload.add_threads();
    thread->set_id(ThreadId(k));
    thread->set_root_id(ThreadId(k));
    thread->set_sequence(1);
    thread->set_title(Title(0));
  }
  // The row and the columns are sections of the document, stored so that
  // the cells have a place.
  Document* document = payload.add_documents();
  document->set_id(kDocumentId);
  document->set_thread_id(ThreadId(0));
  document->set_root_id(ThreadId(0));
  document->set_sequence(1);
  Payload_DocumentCellSections* cells = payload.add_document_cell_sections();
  cells->set_document_id(kDocumentId);
  cells->set_thread_id(ThreadId(0));
  // Pass -1 makes the row, which has no cell of its own.
  for (int k = -1; k < kCells; ++k) {
    Section* section = payload.add_sections();
    section->set_id(k < 0 ? std::string(kRowId) : ColumnId(k));
    section->set_thread_id(ThreadId(0));
    section->set_document_id(kDocumentId);
    section->set_root_id(ThreadId(0));
    section->set_sequence(1);
    if (k < 0) continue;
    Section* cell = cells->add_cell_sections();
    cell->set_id(TargetId(kThreads + k));
    cell->set_sequence(1);
    cell->mutable_parents()->add_ids(kRowId);
    cell->mutable_parents()->add_ids(ColumnId(k));
    cell->set_alt_rtml(Title(0));
  }
  return payload;
}

std::vector<UploadStep> UploadWorkload::edits() const {
  std::vector<UploadStep> edits;
  for (const UploadStep& step : steps_) {
    if (step.kind == UploadStep::kEdit) edits.push_back(step);
  }
  return edits;
}

}  // namespace syncer::testing
