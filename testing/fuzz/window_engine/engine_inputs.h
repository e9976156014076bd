// The inputs of the fuzz target with the sync engine behind the window
// bridge (window_engine_fuzzer.cc) and of its seed generator: how an input's
// bytes are cut into steps, and the seed inputs.
//
// An input is up to kMaxSteps records laid out as the window bridge
// target's (testing/fuzz/window_bridge/page_inputs.h: a form byte, a code
// byte, a two-byte little-endian length and that many bytes), with the form
// read modulo 5. Forms 0 to 2 are page messages, handed in as that target
// hands them in, so that the seeds of that target serve here too. The other
// two are steps of the engine and the server:
// - kAdvance: the engine clock moves on by the code plus one, in seconds
//   (1 to 256), and the loops whose time came run their passes;
// - kServer: by the code modulo 3, another device's rename on the server of
//   the seeded thread (0) or folder (1) to the record's bytes (as UTF-8),
//   or (2) the engine started again, as a host does that keeps the account
//   after the page's sign-out.
#ifndef TESTING_FUZZ_WINDOW_ENGINE_ENGINE_INPUTS_H_
#define TESTING_FUZZ_WINDOW_ENGINE_ENGINE_INPUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/fuzz/window_bridge/page_inputs.h"

namespace syncer::fuzz {

struct EngineStep {
  enum Kind { kPage, kAdvance, kServerThreadTitle, kServerFolderTitle, kResume };
  Kind kind = kPage;
  PageRecord page;   // kPage
  int seconds = 0;   // kAdvance
  std::string text;  // the server renames
};

constexpr uint8_t kAdvanceForm = 3;
constexpr uint8_t kServerForm = 4;
constexpr size_t kMaxSteps = 12;

std::vector<EngineStep> DecodeEngineInput(const uint8_t* data, size_t size);

// The records of the engine's steps, to append to a page input's.
std::string AdvanceRecord(int seconds);  // 1 to 256
std::string ServerRecord(EngineStep::Kind kind, const std::string& text = "");

// The seed inputs, by file name: every seed of the window bridge target
// followed by a few seconds of the engine, and inputs that export and print
// with edits pending, sign out with and without them, and meet renames made
// on the server.
std::vector<std::pair<std::string, std::string>> EngineSeedInputs();

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_WINDOW_ENGINE_ENGINE_INPUTS_H_
