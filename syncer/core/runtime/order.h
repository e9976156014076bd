// syncer::Order: string keys that place an item between two neighbours of a
// user-ordered list, so that inserting or moving an item writes only its own
// key. Keys are letters ('A'-'Z' then 'a'-'z', in byte order) compared as
// bytes. No key ends in 'A': nothing lies between K and K + "A", so such a key
// would leave no room before it.
//
// Every function is static and stateless; any thread may call any of them.
#ifndef SYNCER_CORE_ORDER_H_
#define SYNCER_CORE_ORDER_H_

#include <string>

namespace syncer {

class Order {
 public:
  // A key strictly between the neighbours; an empty neighbour means none on
  // that side. Neighbours out of order, or that this function cannot have
  // made, give "aaa".
  static std::string Generate(const std::string& before, const std::string& after);
  // Each letter mirrored ('A' <-> 'z', 'Z' <-> 'a'), any other byte 'a', then
  // '~': for letter keys x < y, Invert(x) > Invert(y).
  static std::string Invert(const std::string& key);
  static bool IsBetween(const std::string& candidate, const std::string& before, const std::string& after);
  static char NextLetter(char letter);
  static char PreviousLetter(char letter);
  // The next key of the same length; empty when every letter is 'z'.
  static std::string Increment(const std::string& key);
  // The previous key of the same length that does not end in 'A'; empty when
  // every letter is 'A' or 'B'.
  static std::string Decrement(const std::string& key);
  static bool IsAtOrAfter(const std::string& candidate, const std::string& after);
};

}  // namespace syncer

#endif  // SYNCER_CORE_ORDER_H_
