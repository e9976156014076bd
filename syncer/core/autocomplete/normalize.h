// The search normal form and the tokeniser built on it. Every text that enters
// the autocomplete index and every query typed against it passes through the
// same form, so that matching ignores case, accents and the common word
// joiners.
//
// The normal form of a UTF-8 text: '/', '-' and U+00A0 become spaces, then
// every code point is lower-cased (LowerCodePoint) and that result reduced to
// its base (BaseCodePoint), once, in that order; the result is encoded in the
// shortest UTF-8. Overlong forms are read as the value they encode and
// surrogate values pass through; any other malformed input is refused whole:
// nothing is produced and one ERROR line is logged.
//
// A token is a run of the normal form between U+0020 spaces, with its leading
// punctuation (Unicode category P and the ASCII punctuation and symbols)
// removed; empty runs give no token.
//
// These are internal to the autocomplete library; other code tokenises through
// syncer::Autocomplete::ForEachToken. Everything here is stateless apart from
// one compiled pattern made once per process, so any thread may call in.
#ifndef SYNCER_CORE_AUTOCOMPLETE_NORMALIZE_H_
#define SYNCER_CORE_AUTOCOMPLETE_NORMALIZE_H_

#include <sstream>
#include <string>
#include <string_view>

namespace syncer {

// Appends the normal form of `text` to `out`; appends nothing for an empty or
// malformed text.
void NormalizeUtf8(const std::string& text, std::stringstream* out);

// The normal form of `text`; empty for a malformed text.
std::string NormalizeText(const std::string& text);

namespace internal {

// The same into a string: appends the normal form to `out`, or returns
// false, logs and leaves `out` as it was.
bool NormalizeUtf8(std::string_view text, std::string* out);

// Whether `c` is one of the 32 ASCII punctuation characters and symbols
// ([:punct:]).
constexpr bool IsAsciiPunctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// `piece` without its leading run of punctuation.
std::string_view TrimLeadingPunctuation(std::string_view piece);

// Calls `callback(std::string_view token)` for every token of the normal
// form `normal`, in order. The views point into `normal`.
template <typename Callback>
void ForEachNormalToken(std::string_view normal, Callback&& callback) {
  size_t begin = 0;
  while (begin < normal.size()) {
    size_t end = normal.find(' ', begin);
    if (end == std::string_view::npos) end = normal.size();
    std::string_view token = normal.substr(begin, end - begin);
    // Most pieces begin with an ASCII letter or digit, which leaves nothing
    // to trim.
    if (!token.empty() && (static_cast<unsigned char>(token[0]) >= 0x80 || IsAsciiPunctuation(token[0]))) {
      token = TrimLeadingPunctuation(token);
    }
    if (!token.empty()) callback(token);
    begin = end + 1;
  }
}

}  // namespace internal
}  // namespace syncer

#endif  // SYNCER_CORE_AUTOCOMPLETE_NORMALIZE_H_
