// The inputs of the handler-calls fuzz target: a sequence of handler calls
// on one store, in which a later call may name the ids that earlier calls
// made. Shared by the target and its corpus writer.
//
// An input is up to kMaxSteps steps, each ended by kStepEnd but the last.
// A step is two bytes of handler value (little-endian, taken modulo one past
// the largest value, so that values without a handler are tried too), one
// byte whose lowest bit asks for the PbLite form, and the request; a step of
// fewer than three bytes is skipped. An input without kStepEnd is one call,
// as the target's inputs were before it took sequences.
//
// In a request, "$" and a digit N stand for the id made N ids before the
// last one made by the calls before it (so "$0" is the last), counted round
// when fewer were made, and stay as they are when none was. In the PbLite
// form the two bytes are replaced wherever they stand; in the binary form a
// length-delimited field that holds exactly them is, at any depth of
// messages the bytes parse as, with every enclosing length written anew.
#ifndef TESTING_FUZZ_HANDLER_CALLS_SEQUENCE_H_
#define TESTING_FUZZ_HANDLER_CALLS_SEQUENCE_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace syncer {
class Database;
}

namespace syncer::fuzz {

inline constexpr size_t kMaxSteps = 8;
inline constexpr std::string_view kStepEnd = "\xff;step;\xff";

struct Step {
  int handler = 0;  // already taken modulo one past the largest value
  bool pblite = false;
  std::string request;  // with its placeholders
};

// The steps of an input, at most kMaxSteps.
std::vector<Step> SplitSteps(std::string_view input);
// The input of `steps`; each step's handler is written as is.
std::string JoinSteps(const std::vector<Step>& steps);

// The ids the calls of a sequence made, in the order they came.
class MadeIds {
 public:
  // Records the temporary ids that `response` names and the objects and
  // chunks that are keys of `after` and not of `before` (the store's keys
  // around a call), each id once.
  void Record(const std::string& response, const std::map<std::string, std::string>& before,
              const std::map<std::string, std::string>& after);
  const std::vector<std::string>& ids() const { return ids_; }
  // `request` with its placeholders replaced (see above).
  std::string Substitute(const std::string& request, bool pblite) const;

 private:
  void Add(const std::string& id);

  std::vector<std::string> ids_;
  std::set<std::string> known_;
};

// Every key of the store with its value.
std::map<std::string, std::string> StoredKeys(Database* database);

// The id of an object or chunk key of the store; empty for other keys.
std::string IdOfKey(const std::string& key);

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_HANDLER_CALLS_SEQUENCE_H_
