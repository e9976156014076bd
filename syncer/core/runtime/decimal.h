// Numbers stored as decimal text (preferences, checkpoints, the snapshot
// total) read back without exceptions: a text that is not a number of the
// type is a false result for the caller to report, never a throw and never a
// silent zero.
//
// Stateless; any thread may call these.
#ifndef SYNCER_CORE_DECIMAL_H_
#define SYNCER_CORE_DECIMAL_H_

#include <cstdint>
#include <string_view>

namespace syncer {

// The whole text as a signed decimal int64: an optional '-' and at least one
// digit, nothing else (no '+', no spaces, no trailing bytes), within range.
// `*value` is set only on success.
bool ParseInt64(std::string_view text, int64_t* value);

}  // namespace syncer

#endif  // SYNCER_CORE_DECIMAL_H_
