// Standard Base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, '=' padding, no line
// breaks): the text form of messages handed to the page and of the device
// version. Stateless; any thread.
#ifndef SYNCER_CORE_BASE64_H_
#define SYNCER_CORE_BASE64_H_

#include <cstddef>
#include <string>

// The characters an encoding of `len` bytes needs, without the NUL.
constexpr size_t modp_b64_encode_len(size_t len) { return (len + 2) / 3 * 4; }

// Writes the encoding of `len` bytes and a NUL to `dest`, which must hold
// modp_b64_encode_len(len) + 1 characters; returns the count without the NUL.
size_t modp_b64_encode(char* dest, const char* src, size_t len);

// Replaces the bytes of `text` by their encoding.
void modp_b64_encode(std::string* text);

// What Base64Decode returns for a text that is not Base64 or does not fit.
constexpr size_t kBase64DecodeError = static_cast<size_t>(-1);

// Decodes `len` characters into `dest`, which holds `dest_capacity` bytes;
// returns the number of bytes written, or kBase64DecodeError for a length that
// is not a multiple of 4, a character outside the alphabet (also a '=' other
// than one or two at the end), or a result longer than `dest_capacity`. On an
// error the bytes in `dest` are meaningless. The unused low bits of the last
// character are ignored.
size_t Base64Decode(char* dest, size_t dest_capacity, const char* src, size_t len);

#endif  // SYNCER_CORE_BASE64_H_
