// Messages filled with random values through reflection, for tests and
// benchmarks of the message codecs. Deterministic for a given generator state.
//
// Values are those every codec must carry: extremes and random bits of every
// number type (finite floats only), strings of ASCII, escapes, control bytes
// and UTF-8 sequences of every length, declared enum values, nested and
// repeated messages down to a depth limit.
#ifndef TESTING_RANDOM_MESSAGE_H_
#define TESTING_RANDOM_MESSAGE_H_

#include <random>

#include <google/protobuf/message.h>

namespace syncer::testing {

struct RandomMessageOptions {
  // Nested messages below the top-level one.
  int max_depth = 3;
  // Elements of a repeated field: 0 to this many.
  int max_repeated = 4;
  // The chance that a singular field is set, or a repeated one filled.
  double fill_probability = 0.6;
  // Characters of a string: 0 to this many.
  int max_string_length = 24;
  // Values as stored records mostly hold them, for benchmarks: words with an
  // occasional non-ASCII letter, small counts, microsecond timestamps and
  // short decimals, instead of the whole mix of edges, escapes and bits.
  bool realistic = false;
};

// Sets random fields of `message`, which should be empty.
void FillRandomly(google::protobuf::Message* message, std::mt19937_64* random,
                  const RandomMessageOptions& options = RandomMessageOptions());

}  // namespace syncer::testing

#endif  // TESTING_RANDOM_MESSAGE_H_
