// A workspace of a given size for the benchmarks of paths whose cost must not
// grow with the replica: the `syncer` demo's workspace (threads with their
// documents, sections, messages and folder placements, 14 objects a thread),
// applied to a database through the sync engine's own path for server data,
// in payloads of 2,000 objects as the server sends them, each object stamped
// with a version and a part checksum as the server stamps what it stores
// (so that the store keeps a checksum record of every root). Its ids are of the
// demo's space, so they never meet a benchmark's own objects. Called from one
// thread.
#ifndef BENCHMARKS_BACKGROUND_H_
#define BENCHMARKS_BACKGROUND_H_

#include <cstdint>

namespace syncer {
class Database;
}

namespace syncer::benchmarks {

// Applies about `objects` objects (a whole number of threads) to `database`
// and sets `*applied` to how many it stored. False, logged, when a payload
// did not apply.
bool ApplyBackground(Database* database, int64_t objects, int64_t* applied);

}  // namespace syncer::benchmarks

#endif  // BENCHMARKS_BACKGROUND_H_
