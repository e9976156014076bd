// Base64 encoding and decoding against a plain copy of the same bytes, the
// floor any text conversion of a message sits on.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "syncer/core/runtime/base64.h"
#include "syncer/core/runtime/random.h"

namespace {

// Input and output buffer are made before the loop, so neither generating nor allocating them is
// timed.
void BM_Memcpy(benchmark::State& state) {
  const std::string bytes = syncer::GenerateRandomString(state.range(0));
  std::string out(bytes.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // Nothing reads `out` afterwards; without this and the clobber the compiler could drop the
    // copy.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  const std::string bytes = syncer::GenerateRandomString(state.range(0));
  std::string out(modp_b64_encode_len(bytes.size()) + 1, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(modp_b64_encode(out.data(), bytes.data(), bytes.size()));
    benchmark::ClobberMemory();
  }
  // Counts raw input, not the longer text: 1,024 bytes become 1,368 characters but count as 1,024,
  // so the rate compares directly with the copy's.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Decode(benchmark::State& state) {
  std::string text = syncer::GenerateRandomString(state.range(0));
  // Encodes in place before timing starts, so the loop measures decoding alone.
  modp_b64_encode(&text);
  std::string out(state.range(0), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Base64Decode(out.data(), out.size(), text.data(), text.size()));
    benchmark::ClobberMemory();
  }
  // Counts the bytes decoded, not `text.size()`, to match the other two rates.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// All three share the sizes 1 KiB and 1 MiB, giving each conversion a floor at its own size.
BENCHMARK(BM_Memcpy)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Encode)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
