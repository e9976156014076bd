// The inputs of the window bridge's fuzz target (window_bridge_fuzzer.cc) and
// of its seed generator: how one input's bytes are cut into page messages,
// the store every input starts from, and the seed inputs, made from the
// messages the page sends.
//
// An input is up to kMaxMessages records, each a form byte, a code byte, a
// two-byte little-endian length and that many bytes (cut short at the end of
// the input). The form says how the bytes reach the bridge:
// - kBinary: as they stand, with the code byte as the host's code;
// - kBinaryOwnOp: as they stand, with the message's own op as the code when
//   the bytes give one, else the code byte (the host reads the op it was
//   handed, and most messages carry theirs);
// - kPbLite: the page's PbLite text of a FromJs, read, written in binary and
//   handed in with its op; a text that does not read sends nothing.
#ifndef TESTING_FUZZ_WINDOW_BRIDGE_PAGE_INPUTS_H_
#define TESTING_FUZZ_WINDOW_BRIDGE_PAGE_INPUTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "syncer.pb.h"

namespace syncer::fuzz {

struct PageRecord {
  enum Form : uint8_t { kBinary = 0, kBinaryOwnOp = 1, kPbLite = 2 };
  Form form = kBinary;
  uint8_t code = 0;
  std::string bytes;
};

constexpr size_t kMaxMessages = 4;

std::string EncodeInput(const std::vector<PageRecord>& records);
std::vector<PageRecord> DecodeInput(const uint8_t* data, size_t size);

// The signed-in user of the store and the ids of what it holds.
constexpr char kUserId[] = "abcAEAself1";
constexpr char kServer[] = "https://api.workspace.example";
constexpr char kOtherUserId[] = "abcAEAother";
constexpr char kFolderId[] = "abcAOAfold1";
constexpr char kThreadId[] = "abcAAAthrd1";
constexpr char kDocumentId[] = "abcABAdocu1";
constexpr char kUntitledDocumentId[] = "abcABAdocu2";
constexpr char kMessageId[] = "abcADAmesg1";
constexpr char kSectionId[] = "abcACAsect1";

// The server's copies of the store every input starts from.
Payload StorePayload();

// The seed inputs, by file name.
std::vector<std::pair<std::string, std::string>> SeedInputs();

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_WINDOW_BRIDGE_PAGE_INPUTS_H_
