// Well-formed UTF-8, for texts the engine hands to readers that require it
// (the PbLite and JSON texts, the log's records, the host's callbacks).
//
// Well-formed means as Unicode defines it: each code point in its shortest
// form, no surrogate (U+D800 to U+DFFF), nothing above U+10FFFF, and no
// sequence cut short. Bytes from the store, the server and the page are
// whatever their sender made them, so a text that quotes them is checked here
// before it goes where only UTF-8 may go.
//
// Stateless; any thread.
#ifndef SYNCER_CORE_RUNTIME_UTF8_H_
#define SYNCER_CORE_RUNTIME_UTF8_H_

#include <string>
#include <string_view>

namespace syncer {

bool IsValidUtf8(std::string_view text);

// `text` with every byte that is not part of a well-formed sequence written
// as "\x" and two lower-case hexadecimal digits; the rest, backslashes
// included, as it stands. For log lines, where the bytes themselves matter.
std::string EscapeInvalidUtf8(std::string_view text);

// `text` with every maximal part that begins no well-formed sequence (a lone
// byte, or the start of a sequence that goes wrong) replaced by U+FFFD, as
// Unicode recommends for conversions. For texts a person reads (the host's
// texts, the syncer program's JSON).
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace syncer

#endif  // SYNCER_CORE_RUNTIME_UTF8_H_
