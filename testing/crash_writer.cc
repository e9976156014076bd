// The writer process of the killed-writer tests: it opens the account's
// database in a data folder and writes the seed's workload
// (testing/crash_workload.h) through the database, batch after batch. After
// each batch whose write succeeded it writes the batch's number and a newline
// straight to its standard output (no buffer stands between the commit and
// the report), and "done" after the last. The parent kills it with SIGKILL
// somewhere along the way.
//
//   syncer_crash_writer <data folder> <seed> <batches>
//
// Exits 0 after the last batch, 1 when the database would not open, 2 on
// wrong arguments, 3 when a write failed.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>

#include "syncer/core/database/database.h"
#include "testing/crash_workload.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: syncer_crash_writer <data folder> <seed> <batches>" << std::endl;
    return 2;
  }
  char* end = nullptr;
  const uint64_t seed = std::strtoull(argv[2], &end, 10);
  if (*end != '\0') return 2;
  const long batches = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || batches < 0) return 2;

  syncer::Database database;
  if (!database.Open(syncer::testing::kCrashUserId, argv[1], syncer::testing::kCrashServer, /*wipe=*/false,
                     /*create_if_missing=*/true, false, nullptr, nullptr)) {
    std::cerr << "the database did not open" << std::endl;
    return 1;
  }
  syncer::testing::CrashWorkload workload(seed);
  for (long k = 0; k < batches; ++k) {
    const syncer::testing::CrashBatch& batch = workload.Next();
    if (!syncer::testing::CrashWorkload::Write(&database, batch)) {
      std::cerr << "batch " << batch.number << " was not written" << std::endl;
      return 3;
    }
    if (!Say(std::to_string(batch.number))) return 3;
  }
  Say("done");
  return 0;
}
