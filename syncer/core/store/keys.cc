/*
 * Joins prefixes, ids, names and sortable numbers into the byte strings used as database keys.
 * Input is refused in two places, SetObjectKey and ParcelLetter: a type with no place in the key
 * space gives an empty key and an error line, so callers must test for the empty key before they
 * use it. The other builders take their parts as they come. Snapshot times and doubles both go
 * through EncodeUint64KeyTo, so one byte order serves every sortable number, while index keys are
 * laid out by FillIndexKey in the header.
 */
#include "syncer/core/store/keys.h"

#include <cstring>
#include <vector>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

std::string Join(const char* prefix, const leveldb::Slice& rest) {
  std::string key = prefix;
  key.append(rest.data(), rest.size());
  return key;
}

bool ParcelLetter(Parcel_Type type, char* letter) {
  const int number = type;
  if (number < 0 || number >= 26) {
    LOG(ERROR) << "No parcel key for parcel type " << number;
    return false;
  }
  *letter = static_cast<char>('A' + number);
  return true;
}

// An empty result can only mean a refused type, since the prefixes passed here are never empty;
// ParcelDownloadKey relies on this to tell failure from success.
std::string ParcelFamilyKey(const char* prefix, Parcel_Type type, const leveldb::Slice& key) {
  char letter;
  if (!ParcelLetter(type, &letter)) return std::string();
  std::string result = prefix;
  result += letter;
  result += '/';
  result.append(key.data(), key.size());
  return result;
}

}  // namespace

std::string ObjectKey(proto::id::Type type, const leveldb::Slice& id) {
  std::string key;
  SetObjectKey(type, id, &key);
  return key;
}

// `id` must not view into `*out`: the prefix overwrites that buffer before the id is copied.
bool SetObjectKey(proto::id::Type type, const leveldb::Slice& id, std::string* out) {
  std::string& key = *out;
  const int number = type;
  if (number >= 0 && number < 62) {
    key.assign(kObjectPrefix);
    key += ID::CharFromType(type);
    key += '/';
    key.append(id.data(), id.size());
    return true;
  }
  key.assign(kObjectPrefix);
  if (type == proto::id::KESTRANE_RECORD) {
    key += "kr";
  } else if (type == proto::id::KESTRANE_RECORD_VIEW) {
    key += "kr-v";
    // A view id of three parts is filed under its user, one of four under its thread. With user U,
    // "kr-v:org/rec/U" becomes "object/kr-v/U/kr-v:org/rec/U", so one prefix scan finds all the
    // views of U. Any other count adds no middle part.
    const std::vector<std::string> parts = ID::parseKestraneRecordViewSyncerId(id.ToString());
    if (parts.size() == 4) key += "/" + parts[3];
    if (parts.size() == 3) key += "/" + parts[2];
  } else if (type == proto::id::KESTRANE_RECORD_DESCRIBE_VIEW ||
             type == proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW) {
    key += "krd-v/";
    const std::vector<std::string> parts = ID::parseKRDVId(id.ToString());
    if (parts.size() >= 2) key += parts[1];
  } else {
    // Ids arrive from the server and the page: one of no storable type must
    // cost that one object, not the process.
    LOG(ERROR) << "No object key for id '" << id.ToString() << "' of type " << number;
    // The buffer already holds "object/", the scan prefix of the whole family, which must not be
    // left behind as if it were a key.
    key.clear();
    return false;
  }
  key += '/';
  key.append(id.data(), id.size());
  return true;
}

std::string ObjectKey(const leveldb::Slice& id) { return ObjectKey(ID::Type(id), id); }

std::string DirtyKey(const leveldb::Slice& id) { return Join(kDirtyPrefix, id); }

std::string TempIdKey(const leveldb::Slice& temp_id) { return Join(kTempIdPrefix, temp_id); }

// The closing '/' keeps a scan of thread "ab" out of the chunks of "abc". An empty thread id gives
// "chunk//", not the family's prefix.
std::string ChunkPrefix(const leveldb::Slice& thread_id) { return Join(kChunkPrefix, thread_id) + "/"; }

std::string ChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id) {
  std::string key = ChunkPrefix(thread_id);
  key.append(row_id.data(), row_id.size());
  return key;
}

std::string DirtyChunkKey(const std::string& thread_id, const std::string& row_id) {
  return kDirtyChunkPrefix + thread_id + "/" + row_id;
}

// A result of 0 is ambiguous: the '/' may come first, as in "/def", or be absent. Only the log
// line tells the two apart.
int FindChunkSeparatorIndex(const leveldb::Slice& rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '/') return static_cast<int>(i);
  }
  LOG(WARN) << "Failed to find separator index: " << rest.ToString();
  return 0;
}

std::string ParcelKey(Parcel_Type type, const leveldb::Slice& key) {
  return ParcelFamilyKey(kParcelDataPrefix, type, key);
}

std::string ParcelDownloadKey(Parcel_Type type, const leveldb::Slice& key, const leveldb::Slice& version) {
  std::string result = ParcelFamilyKey(kParcelDownloadPrefix, type, key);
  if (result.empty()) return result;
  result += '/';
  result.append(version.data(), version.size());
  return result;
}

std::string ParcelPendingKey(Parcel_Type type, const leveldb::Slice& key) {
  return ParcelFamilyKey(kParcelPendingPrefix, type, key);
}

std::string LocalDocumentSnapshotPrefix(const std::string& document_id) {
  return kLocalDocumentSnapshotPrefix + document_id + "/";
}

// Ascending, so the oldest snapshot comes first. This holds for times of zero or more: the cast
// gives a negative time a set top bit, which sorts after them all.
std::string LocalDocumentSnapshotKey(const std::string& document_id, int64_t time_usec) {
  return LocalDocumentSnapshotPrefix(document_id) + EncodeUint64Key(static_cast<uint64_t>(time_usec), false);
}

std::string LocalDocumentSnapshotMetadataKey(int64_t time_usec) {
  return kLocalDocumentSnapshotMetadataPrefix + EncodeUint64Key(static_cast<uint64_t>(time_usec), false);
}

std::string FragmentCollectionKey(const std::string& collection_id, const std::string& extra_id) {
  return kFragmentCollectionPrefix + collection_id + (extra_id.empty() ? "" : "/" + extra_id);
}

std::string FragmentKey(const std::string& collection_id, const std::string& extra_id, const std::string& fragment_id) {
  return kFragmentPrefix + collection_id + (extra_id.empty() ? "" : "/" + extra_id) + ">/" + fragment_id;
}

std::string IndexListPrefix(const std::string& list_name) { return kIndexPrefix + list_name + "/"; }

std::string IndexKey(const std::string& list_name, const std::string& sort_key, const std::string& id) {
  std::string key;
  SetIndexKey(list_name, sort_key, id, &key);
  return key;
}

// No part may be `*key` itself, which is resized and overwritten while the parts are still being
// read.
void SetIndexKey(const std::string& list_name, const std::string& sort_key, const std::string& id, std::string* key) {
  // Sized once and filled in place: a thread's write alone builds a dozen
  // or more.
  key->resize(IndexKeySize(list_name, sort_key, id));
  FillIndexKey(list_name, sort_key, id, key->data());
}

std::string EncodeUint64Key(uint64_t value, bool descending) {
  std::string key(8, '\0');
  EncodeUint64KeyTo(value, descending, key.data());
  return key;
}

void EncodeUint64KeyTo(uint64_t value, bool descending, char* out) {
  if (descending) value = ~value;
  // Spelled out byte by byte, which compilers turn into one swapped store.
  out[0] = static_cast<char>(value >> 56);
  out[1] = static_cast<char>(value >> 48);
  out[2] = static_cast<char>(value >> 40);
  out[3] = static_cast<char>(value >> 32);
  out[4] = static_cast<char>(value >> 24);
  out[5] = static_cast<char>(value >> 16);
  out[6] = static_cast<char>(value >> 8);
  out[7] = static_cast<char>(value);
}

uint64_t DecodeUint64Key(const std::string& key, bool descending) {
  if (key.size() != 8) return 0;
  uint64_t value = 0;
  // The unsigned type matters: where char is signed, a byte such as 0xff would widen to all ones
  // and wipe out the bytes already gathered.
  for (unsigned char byte : key) value = (value << 8) | byte;
  return descending ? ~value : value;
}

std::string EncodeDescendingDouble(double value) {
  std::string key(8, '\0');
  EncodeDescendingDoubleTo(value, key.data());
  return key;
}

// The mapped bits rise with the value and are then inverted. 1.0 is 0x3ff0000000000000, gains the
// sign bit as 0xbff0000000000000 and is stored as 0x400fffffffffffff; -1.0 is negated to
// 0x4010000000000000 and stored as 0xbfefffffffffffff, which sorts later.
void EncodeDescendingDoubleTo(double value, char* out) {
  uint64_t bits;
  static_assert(sizeof(bits) == sizeof(value));
  std::memcpy(&bits, &value, sizeof(bits));
  // Negatives are negated, so -0 meets +0 (whose sign bit is then set);
  // positives get the sign bit, so they sort above every negative.
  bits = (bits & kSignBit) ? (~bits + 1) : (bits | kSignBit);
  EncodeUint64KeyTo(bits, true, out);
}

std::string ObjectChecksumKey(const std::string& id) { return kObjectChecksumPrefix + id; }
std::string RootChecksumKey(const std::string& root_id) { return kRootChecksumPrefix + root_id; }
std::string SafeRootKey(const std::string& root_id) { return kSafeRootPrefix + root_id; }
std::string FreshRootKey(const std::string& root_id) { return kFreshRootPrefix + root_id; }
std::string OpenedRootKey(const std::string& root_id) { return kOpenedRootPrefix + root_id; }
// The '/' after the root id keeps the entries of root "ab" apart from those of "abc".
std::string HeldApartKey(const std::string& root_id, const std::string& id) {
  return kHeldApartPrefix + root_id + "/" + id;
}

std::string PreferenceKey(const std::string& name) { return kPreferencePrefix + name; }

}  // namespace syncer
