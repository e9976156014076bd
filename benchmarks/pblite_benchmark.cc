// The PbLite text form against the floor of the binary form and against
// protobuf's JSON, on the same messages in one run: a large payload, a deep
// section tree, the rollout state with its far and sparse field numbers, and a
// lite message. Each parse starts from a fresh message.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "pblite_lite.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "testing/random_message.h"

namespace {

using syncer::testing::FillRandomly;
using syncer::testing::RandomMessageOptions;

syncer::Payload MakePayload() {
  // The constant seed makes std::mt19937_64 yield the same sequence in every process, so separate
  // runs measure the same draws. Changing the seed or an option can change the message and with it
  // the measured sizes.
  std::mt19937_64 random(1);
  RandomMessageOptions options;
  options.realistic = true;
  options.max_depth = 3;
  options.max_repeated = 12;
  options.fill_probability = 0.5;
  syncer::Payload payload;
  FillRandomly(&payload, &random, options);
  return payload;
}

syncer::Section MakeSectionTree() {
  // Each maker has a generator of its own, so a sample does not depend on which benchmark asks
  // first.
  std::mt19937_64 random(2);
  RandomMessageOptions options;
  options.realistic = true;
  options.max_depth = 5;
  options.max_repeated = 5;
  options.fill_probability = 0.5;
  syncer::Section section;
  FillRandomly(&section, &random, options);
  return section;
}

proto::rollouts::RolloutState MakeRolloutState() {
  std::mt19937_64 random(3);
  RandomMessageOptions options;
  options.realistic = true;
  options.fill_probability = 0.3;
  proto::rollouts::RolloutState state;
  FillRandomly(&state, &random, options);
  return state;
}

pblite_test::LiteMessage MakeLiteMessage() {
  pblite_test::LiteMessage m;
  m.set_number(1234);
  m.set_text("a lite message with a title");
  m.set_ratio(0.25);
  m.set_stamp(1700000000000000);
  // Even i gives OFF and odd i gives ON, so the items hold 1,000 of each, named "item 0" to "item
  // 1999", while modes holds ON 2,000 times.
  for (int i = 0; i < 2000; ++i) {
    auto* item = m.add_items();
    item->set_name("item " + std::to_string(i));
    item->set_mode(i % 2 ? pblite_test::ON : pblite_test::OFF);
    m.add_modes(pblite_test::ON);
  }
  return m;
}

template <typename M, M (*Make)()>
const M& Sample() {
  // Built on the first call and kept for the process, one for each pair of M and Make. The
  // serialise and parse benchmarks of a type therefore share one message, and since both fetch it
  // before their loops, building it is not timed.
  static const M sample = Make();
  return sample;
}

enum class Form { kBinary, kPbLite, kJson };

template <typename M>
std::string Write(const M& m, Form form) {
  std::string text;
  switch (form) {
    case Form::kBinary:
      m.SerializeToString(&text);
      break;
    case Form::kPbLite:
      m.SerializePartialToPbLiteString(&text);
      break;
    case Form::kJson:
      // This has to be decided at compile time, because MessageToJsonString takes a full
      // google::protobuf::Message and a lite type would not compile here. For a lite type the text
      // stays empty.
      if constexpr (std::is_base_of_v<google::protobuf::Message, M>) {
        google::protobuf::util::MessageToJsonString(m, &text);
      }
      break;
  }
  return text;
}

template <typename M>
bool Read(const std::string& text, Form form, M* m) {
  switch (form) {
    case Form::kBinary:
      return m->ParseFromString(text);
    case Form::kPbLite:
      return m->ParsePartialFromPbLiteString(text);
    case Form::kJson:
      if constexpr (std::is_base_of_v<google::protobuf::Message, M>) {
        return google::protobuf::util::JsonStringToMessage(text, m).ok();
      }
      // Reached only for lite types, where JSON counts as a failed parse.
      return false;
  }
  return false;
}

template <typename M, M (*Make)(), Form form>
void BM_Serialize(benchmark::State& state) {
  const M& m = Sample<M, Make>();
  // One untimed write gives the size used for both counters: 1,000 iterations of a 2,500-byte text
  // report 2,500,000 bytes.
  const size_t size = Write(m, form).size();
  for (auto _ : state) {
    std::string text = Write(m, form);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["text_bytes"] = static_cast<double>(size);
}

template <typename M, M (*Make)(), Form form>
void BM_Parse(benchmark::State& state) {
  const std::string text = Write(Sample<M, Make>(), form);
  for (auto _ : state) {
    // Constructing and destroying m falls inside the timed loop, so every form's parse figure
    // carries that cost.
    M m;
    if (!Read(text, form, &m)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

// #Make turns the maker's name into the label, as in "MakePayload/parse/json". The last
// registration has no semicolon because the line using the macro supplies it.
#define FULL_BENCHMARKS(Type, Make)                                                    \
  BENCHMARK(BM_Serialize<Type, Make, Form::kBinary>)->Name(#Make "/serialize/binary"); \
  BENCHMARK(BM_Serialize<Type, Make, Form::kPbLite>)->Name(#Make "/serialize/pblite"); \
  BENCHMARK(BM_Serialize<Type, Make, Form::kJson>)->Name(#Make "/serialize/json");     \
  BENCHMARK(BM_Parse<Type, Make, Form::kBinary>)->Name(#Make "/parse/binary");         \
  BENCHMARK(BM_Parse<Type, Make, Form::kPbLite>)->Name(#Make "/parse/pblite");         \
  BENCHMARK(BM_Parse<Type, Make, Form::kJson>)->Name(#Make "/parse/json")

FULL_BENCHMARKS(syncer::Payload, MakePayload);
FULL_BENCHMARKS(syncer::Section, MakeSectionTree);
FULL_BENCHMARKS(proto::rollouts::RolloutState, MakeRolloutState);
// The lite message is registered by hand without the JSON pair, since Write would yield an empty
// text and Read would return false.
BENCHMARK(BM_Serialize<pblite_test::LiteMessage, MakeLiteMessage, Form::kBinary>)
    ->Name("MakeLiteMessage/serialize/binary");
BENCHMARK(BM_Serialize<pblite_test::LiteMessage, MakeLiteMessage, Form::kPbLite>)
    ->Name("MakeLiteMessage/serialize/pblite");
BENCHMARK(BM_Parse<pblite_test::LiteMessage, MakeLiteMessage, Form::kBinary>)->Name("MakeLiteMessage/parse/binary");
BENCHMARK(BM_Parse<pblite_test::LiteMessage, MakeLiteMessage, Form::kPbLite>)->Name("MakeLiteMessage/parse/pblite");

}  // namespace

BENCHMARK_MAIN();
