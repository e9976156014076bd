// The key builders of the reference server's store (the table is in
// server_store.h), and the hash its checksums and names are made with.
// Stateless; any thread may call them.
#ifndef TESTING_REFERENCE_SERVER_SERVER_KEYS_H_
#define TESTING_REFERENCE_SERVER_SERVER_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace syncer::testing::server_keys {

// 64-bit FNV-1a: `hash` goes on over the bytes; a number is hashed as its
// eight bytes, least significant first.
inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;
uint64_t Fnv(uint64_t hash, const void* data, size_t size);
uint64_t FnvU64(uint64_t hash, uint64_t value);

// 11 ASCII letters or digits: the server's form, which never holds a "/".
bool IsUserId(const std::string& user_id);
// Sixteen lowercase hexadecimal digits, so that numbers sort as text.
std::string Hex16(uint64_t value);

std::string Account(const std::string& user_id);
std::string Token(const std::string& token);
std::string ObjectPrefix(const std::string& user_id);
std::string Object(const std::string& user_id, const std::string& id);
std::string VersionPrefix(const std::string& user_id);
std::string Version(const std::string& user_id, int64_t version);
std::string RootPrefix(const std::string& user_id);
// The records of one root: a NUL ends the root id, which may hold any other
// byte.
std::string RootOnlyPrefix(const std::string& user_id, const std::string& root_id);
std::string Root(const std::string& user_id, const std::string& root_id, const std::string& id);
std::string TempId(const std::string& user_id, const std::string& temp_id);
// Where a cell section sits: its spreadsheet, document and thread.
std::string CellPlace(const std::string& user_id, const std::string& cell_id);
std::string FormerChecksums(const std::string& user_id, const std::string& id);
std::string ClientSequence(const std::string& user_id, const std::string& client_id);
std::string Parcel(const std::string& user_id, int type, const std::string& key);
std::string Bulk(const std::string& bulk_id);
std::string FilterBase(const std::string& user_id, uint64_t checksum);

}  // namespace syncer::testing::server_keys

#endif  // TESTING_REFERENCE_SERVER_SERVER_KEYS_H_
