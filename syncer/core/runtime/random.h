// Random values from one process-wide Mersenne twister, seeded once from the
// platform's random source and the time (or by a test, SeedRandomForTesting).
//
// Every draw is made under the engine's lock, so any thread may call these.
#ifndef SYNCER_CORE_RANDOM_H_
#define SYNCER_CORE_RANDOM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace syncer {

// A uniform draw over 0 to 4294967295.
uint32_t GenerateRandomUint32();
// A uniform draw over 0 to `bound`, inclusive.
uint32_t GenerateRandomUint32(uint32_t bound);
// Replaces every element with a full-range draw, first element first.
void GenerateRandomWords(std::vector<uint32_t>* words);
// 32 lowercase hex digits: four full-range draws, each zero-padded to 8.
std::string GenerateRandomHex();
// `length` characters over 0-9, A-Z, a-z.
std::string GenerateRandomString(size_t length);
// A uniform draw over 0 to 32767.
uint32_t GenerateRandom15Bits();
// Three characters of the URL-safe alphabet for bits 10-14, 5-9 and 0-4.
std::string Base64UrlEncode15Bits(uint32_t value);

// Tests only: restarts the twister from `seed`, so that the draws after it
// (the temporary ids of a replayed run among them) are the same each time.
void SeedRandomForTesting(uint32_t seed);

}  // namespace syncer

#endif  // SYNCER_CORE_RANDOM_H_
