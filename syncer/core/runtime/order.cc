/*
 * Makes string keys that sort between two neighbours without changing either neighbour's key.
 * Letters rank A to Z and then a to z, as in ASCII. Generate tries its candidates in turn and
 * returns the first that IsBetween accepts; an empty neighbour leaves that side open. No state is
 * kept between calls.
 */
#include "syncer/core/runtime/order.h"

#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

const char kFirst[] = "aaa";

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string Order::Generate(const std::string& before, const std::string& after) {
  if (before.empty() && after.empty()) return kFirst;
  if (!before.empty() && !after.empty() && before >= after) return kFirst;
  std::string candidate;
  if (!before.empty()) {
    candidate = Increment(before);
    if (IsBetween(candidate, before, after)) return candidate;
  }
  if (!after.empty()) {
    candidate = Decrement(after);
    if (IsBetween(candidate, before, after)) return candidate;
  }
  // Between "aab" and "aac" both steps above only reach a neighbour, so the key grows instead:
  // "aabaaaa".
  if (!before.empty()) {
    candidate = before + "aaaa";
    if (IsBetween(candidate, before, after)) return candidate;
  }
  if (!after.empty()) {
    // Neighbours made here always reach this point in this shape. Keys come
    // from the server, though, and one of another shape must not stop the
    // process: it gets the fallback key.
    if (!before.empty() && after.compare(0, before.size(), before) != 0) {
      LOG(ERROR) << "Ordering key " << after << " does not begin with its lower neighbour " << before;
      return kFirst;
    }
    if (after[after.size() - 1] != 'B') {
      LOG(ERROR) << "Ordering key " << after << " does not end in B";
      return kFirst;
    }
    // For "aab" and "aabB" this gives "aabAaaaaaa": A sorts below the final B, and the tail keeps
    // the key clear of "aabA", which IsBetween refuses.
    candidate = after.substr(0, after.size() - 1) + "A" + "aaaaaa";
    if (IsBetween(candidate, before, after)) return candidate;
  }
  return kFirst;
}

// 187 is 'A' + 'z', so the letters swap end for end and the sort order reverses. The closing '~'
// sorts above every letter, which reverses prefixes too: "a" becomes "Z~", above "ZY~" for "ab".
std::string Order::Invert(const std::string& key) {
  std::string inverted;
  inverted.reserve(key.size() + 1);
  for (char c : key) inverted += IsLetter(c) ? static_cast<char>(187 - c) : 'a';
  inverted += '~';
  return inverted;
}

bool Order::IsBetween(const std::string& candidate, const std::string& before, const std::string& after) {
  if (candidate.empty()) return false;
  // No key of letters fits between a key and the same key plus "A", so that candidate would leave
  // no room for a later insertion.
  if (!before.empty() && (candidate <= before || candidate == before + "A")) return false;
  if (!after.empty() && candidate >= after) return false;
  return true;
}

char Order::NextLetter(char letter) { return letter == 'Z' ? 'a' : static_cast<char>(letter + 1); }

char Order::PreviousLetter(char letter) { return letter == 'a' ? 'Z' : static_cast<char>(letter - 1); }

// Trailing z's carry to the left: "aaz" becomes "abB". A key of z's alone gives the empty string,
// which IsBetween refuses.
std::string Order::Increment(const std::string& key) {
  std::string result = key;
  for (size_t i = result.size(); i-- > 0;) {
    if (result[i] != 'z') {
      result[i] = NextLetter(result[i]);
      return result;
    }
    result[i] = 'B';
  }
  return std::string();
}

// Borrows at B as well as at A, so a lowered letter never becomes A: "abB" becomes "aaz".
std::string Order::Decrement(const std::string& key) {
  std::string result = key;
  for (size_t i = result.size(); i-- > 0;) {
    if (result[i] != 'A' && result[i] != 'B') {
      result[i] = PreviousLetter(result[i]);
      return result;
    }
    result[i] = 'z';
  }
  return std::string();
}

bool Order::IsAtOrAfter(const std::string& candidate, const std::string& after) { return candidate >= after; }

}  // namespace syncer
