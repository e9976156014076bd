// Writes the window bridge fuzz target's seed corpus (page_inputs.h) into
// the folder given: one file per page message the target is seeded with.
//   window_bridge_make_seeds testing/fuzz/window_bridge/corpus
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/fuzz/window_bridge/page_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const auto& [name, bytes] : syncer::fuzz::SeedInputs()) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.good()) {
      std::fprintf(stderr, "could not write %s\n", name.c_str());
      return 1;
    }
    ++written;
  }
  std::printf("%d seeds\n", written);
  return 0;
}
