// Writes the seed corpus of the fuzz target with the engine behind the
// window bridge (engine_inputs.h) into the folder given.
//   window_engine_make_seeds testing/fuzz/window_engine/corpus
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/fuzz/window_engine/engine_inputs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const auto& [name, bytes] : syncer::fuzz::EngineSeedInputs()) {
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
