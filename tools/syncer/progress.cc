/*
 * Turns sync counters or a retry notice into one line of text and passes it to Draw, which writes
 * only to a terminal and notes that a line stands there, so that Clear has something to wipe.
 */
#include "tools/syncer/progress.h"

#include <ostream>
#include <sstream>

namespace syncer::cli {

Progress::Progress(const Io& io, const std::string& label) : io_(io), label_(label) {}

Progress::~Progress() { Clear(); }

void Progress::Show(const AccountCounters& counters, size_t pending_bulk, size_t announced_bulk) {
  std::ostringstream line;
  line << counters.objects_applied << " objects applied, bulk payloads " << announced_bulk - pending_bulk << "/"
       << announced_bulk << ", uploads " << counters.uploads;
  Draw(line.str());
}

void Progress::ShowRetry(const std::string& what, double seconds) {
  std::ostringstream line;
  line << what << ", trying again in " << seconds << " s";
  Draw(line.str());
}

void Progress::Clear() {
  if (!drawn_) return;
  *io_.err << "\r\033[K" << std::flush;
  drawn_ = false;
}

// The erase after the text removes what a longer earlier line would leave behind.
void Progress::Draw(const std::string& text) {
  if (!io_.terminal) return;
  *io_.err << "\r" << label_ << text << "\033[K" << std::flush;
  drawn_ = true;
}

}  // namespace syncer::cli
