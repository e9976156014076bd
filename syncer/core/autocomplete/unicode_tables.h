// The two per-code-point tables of the search normal form, fixed to the
// Unicode 8.0 character database (the installed database is newer; the tables
// are generated from it at build time, keeping only what 8.0 assigned).
//
// LowerCodePoint: an uppercase letter (category Lu) with a simple lowercase
// mapping becomes that mapping; titlecase letters, Roman numerals, circled
// letters and letters encoded after 8.0 keep their form.
//
// BaseCodePoint: a code point with a canonical decomposition becomes the first
// code point of its full canonical decomposition, so precomposed letters lose
// their marks; compatibility decompositions and the arithmetic Hangul
// decomposition are not applied.
//
// Every other code point, and every value above U+10FFFF, maps to itself.
// Both are pure lookups without allocation; any thread may call them.
// Internal to the autocomplete library: the normal form (normalize.h) is
// their one user.
#ifndef SYNCER_CORE_AUTOCOMPLETE_UNICODE_TABLES_H_
#define SYNCER_CORE_AUTOCOMPLETE_UNICODE_TABLES_H_

#include <cstdint>

namespace syncer {

uint32_t LowerCodePoint(uint32_t code_point);
uint32_t BaseCodePoint(uint32_t code_point);

}  // namespace syncer

#endif  // SYNCER_CORE_AUTOCOMPLETE_UNICODE_TABLES_H_
