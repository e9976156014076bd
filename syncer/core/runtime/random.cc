/*
 * Draws go through one lazily created engine, reached through EngineSlot and advanced under
 * EngineLock. Single draws take the lock in Draw, while GenerateRandomWords holds it for a whole
 * vector. Seeding before the first draw creates the engine, so the platform source is then not
 * read.
 */
#include "syncer/core/runtime/random.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "syncer/core/runtime/mutex.h"

namespace syncer {

namespace {

constexpr char kStringAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kShortCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The engine and the lock that every draw takes: the twister's state is not
// safe to advance from two threads at once.
Mutex& EngineLock() {
  // Never deleted, so a draw made during static destruction still finds its lock.
  static Mutex* const lock = new Mutex;
  return *lock;
}

// Returns the pointer by reference so that both the first draw and the test seeding can fill it.
std::mt19937*& EngineSlot() REQUIRES(EngineLock()) {
  static std::mt19937* engine = nullptr;
  return engine;
}

std::mt19937& GetRandomEngine() REQUIRES(EngineLock()) {
  std::mt19937*& engine = EngineSlot();
  if (engine == nullptr) {
    std::random_device source;
    std::seed_seq seed{static_cast<uint32_t>(source()), static_cast<uint32_t>(std::time(nullptr))};
    engine = new std::mt19937(seed);
  }
  return *engine;
}

uint32_t Draw(uint32_t bound) {
  Lock lock(&EngineLock());
  // The distribution is new for each draw and carries nothing over, so reseeding the engine alone
  // repeats the results.
  return std::uniform_int_distribution<uint32_t>(0, bound)(GetRandomEngine());
}

}  // namespace

uint32_t GenerateRandomUint32() { return Draw(UINT32_MAX); }

uint32_t GenerateRandomUint32(uint32_t bound) { return Draw(bound); }

void GenerateRandomWords(std::vector<uint32_t>* words) {
  Lock lock(&EngineLock());
  std::uniform_int_distribution<uint32_t> full;
  for (uint32_t& word : *words) word = full(GetRandomEngine());
}

std::string GenerateRandomHex() {
  std::vector<uint32_t> words(4);
  GenerateRandomWords(&words);
  char text[33];
  // 32 digits plus the terminator fill the 33 bytes.
  std::snprintf(text, sizeof(text), "%08x%08x%08x%08x", words[0], words[1], words[2], words[3]);
  return std::string(text, 32);
}

std::string GenerateRandomString(size_t length) {
  std::string text(length, '\0');
  for (char& c : text) c = kStringAlphabet[GenerateRandomUint32() % 62];
  return text;
}

uint32_t GenerateRandom15Bits() { return Draw((1u << 15) - 1); }

void SeedRandomForTesting(uint32_t seed) {
  Lock lock(&EngineLock());
  std::mt19937*& engine = EngineSlot();
  if (engine == nullptr) {
    engine = new std::mt19937(seed);
  } else {
    engine->seed(seed);
  }
}

std::string Base64UrlEncode15Bits(uint32_t value) {
  // Masking with 31 reaches 'A' to 'f' and ignores bits 15 and up: 32 gives "ABA", 32768 gives
  // "AAA".
  return {kShortCodeAlphabet[(value >> 10) & 31], kShortCodeAlphabet[(value >> 5) & 31],
          kShortCodeAlphabet[value & 31]};
}

}  // namespace syncer
