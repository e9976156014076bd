/*
 * Maps a code point by adding a signed delta, found through a block index and then the low byte.
 */
#include "syncer/core/autocomplete/unicode_tables.h"

namespace syncer {
namespace {

// kLowerBlocks, kLowerDeltas, kBaseBlocks, kBaseDeltas.
#include "unicode_tables.inc"

// One index byte stands for 256 code points.
constexpr uint32_t kEnd = sizeof(kLowerBlocks) << 8;
static_assert(sizeof(kBaseBlocks) << 8 == kEnd);

}  // namespace

uint32_t LowerCodePoint(uint32_t code_point) {
  if (code_point >= kEnd) return code_point;
  return code_point + kLowerDeltas[kLowerBlocks[code_point >> 8]][code_point & 0xFF];
}

uint32_t BaseCodePoint(uint32_t code_point) {
  if (code_point >= kEnd) return code_point;
  // A negative delta wraps correctly in unsigned arithmetic: 0xE9 plus -0x84 gives 0x65.
  return code_point + kBaseDeltas[kBaseBlocks[code_point >> 8]][code_point & 0xFF];
}

}  // namespace syncer
