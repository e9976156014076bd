// The key space of the engine's database: every prefix, and the only builders
// of the keys under them.
//
// Every record lives in one LevelDB key space under the default bytewise
// comparator. Keys are plain text prefixes that end in "/", followed by ids or
// names byte for byte (never escaped, quoted or length-prefixed). Numbers that
// must sort are 8 big-endian bytes, every bit inverted for descending order.
//
//   family               key                                                value
//   object               "object/" + T + "/" + id                           the object's message
//   dirty marker         "dirty/" + id                                      empty
//   temporary id         "tempid/" + temporary id                           the server id
//   cell chunk           "chunk/" + thread id + "/" + row id                CellChunk
//   dirty chunk marker   "dchunk/" + thread id + "/" + row id               empty
//   parcel data          "parcel/data/" + L + "/" + parcel key              Parcel
//   parcel to download   "parcel/download/" + L + "/" + key + "/" + version Parcel naming what to fetch
//   pending parcel       "parcel/pending/" + L + "/" + parcel key           Parcel
//   document snapshot    "local-document-snapshots/" + document id + "/"
//                          + 8-byte time                                    LocalDocumentSnapshot
//   snapshot metadata    "local-document-snapshots-metadata/" + 8-byte time LocalDocumentSnapshotMetadata
//   snapshot total size  "local-document-snapshots-storage-size/"           decimal text
//   fragment             "fragment/" + collection [+ "/" + extra id]
//                          + ">/" + fragment id                             proto::fragments::Fragment
//   fragment collection  "fragment_collection/" + collection
//                          [+ "/" + extra id]                               proto::fragments::CollectionData
//   index entry          "index/" + list name + "/" + sort key + "#" + id   the id
//   object checksum      "checksum/object/" + object id                     ChecksumValue
//   root checksum        "checksum/root/" + root id                         ChecksumValue
//   safe root marker     "checksum/safe/" + root id                         empty
//   fresh root marker    "checksum/fresh/" + root id                        empty
//   opened root marker   "checksum/opened/" + root id                       empty
//   preference           "preference/" + name                               raw bytes
//
// T is the type letter of a type below 62 (syncer::ID::CharFromType), "kr" for
// CRM records, "kr-v/" + the view's user or thread id for record views, and
// "krd-v/" + the second part of the id for describe views; cell sections live
// in chunks and navigation objects are never stored. L is 'A' plus the parcel
// type's number. Fragment collection ids contain '/', so ">/" ends the
// collection part of a fragment key.
//
// Bytewise, "-" sorts before "/" and "/" before "_": the snapshot metadata and
// size keys sort before the snapshots, the fragments before the collections,
// and since every prefix ends in "/", no scan of one family meets another.
// The autocomplete index and the in-memory local indexes keep nothing here.
//
// Every function is stateless; any thread may call any of them.
#ifndef SYNCER_CORE_KEYS_H_
#define SYNCER_CORE_KEYS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <leveldb/slice.h>

#include "id.pb.h"
#include "syncer.pb.h"

namespace syncer {

inline constexpr char kObjectPrefix[] = "object/";
// Where the id begins in the key of an object of a one-letter type: after
// "object/", the letter and "/".
inline constexpr size_t kObjectIdOffset = 9;
inline constexpr char kDirtyPrefix[] = "dirty/";
inline constexpr char kTempIdPrefix[] = "tempid/";
inline constexpr char kChunkPrefix[] = "chunk/";
inline constexpr char kDirtyChunkPrefix[] = "dchunk/";
inline constexpr char kParcelDataPrefix[] = "parcel/data/";
inline constexpr char kParcelDownloadPrefix[] = "parcel/download/";
inline constexpr char kParcelPendingPrefix[] = "parcel/pending/";
inline constexpr char kLocalDocumentSnapshotPrefix[] = "local-document-snapshots/";
inline constexpr char kLocalDocumentSnapshotMetadataPrefix[] = "local-document-snapshots-metadata/";
// A whole key, not a prefix.
inline constexpr char kLocalDocumentSnapshotStorageSizeKey[] = "local-document-snapshots-storage-size/";
inline constexpr char kFragmentPrefix[] = "fragment/";
inline constexpr char kFragmentCollectionPrefix[] = "fragment_collection/";
inline constexpr char kIndexPrefix[] = "index/";
inline constexpr char kObjectChecksumPrefix[] = "checksum/object/";
inline constexpr char kRootChecksumPrefix[] = "checksum/root/";
inline constexpr char kSafeRootPrefix[] = "checksum/safe/";
inline constexpr char kFreshRootPrefix[] = "checksum/fresh/";
inline constexpr char kOpenedRootPrefix[] = "checksum/opened/";
inline constexpr char kHeldApartPrefix[] = "checksum/apart/";
inline constexpr char kPreferencePrefix[] = "preference/";

// ---- objects, markers and chunks

// "object/" + T + "/" + id; with an empty id, the scan prefix of the type.
// Ids of types without an object key (cell sections, navigation objects, ids
// of no known form) give an empty key and an error is logged.
std::string ObjectKey(proto::id::Type type, const leveldb::Slice& id);
std::string ObjectKey(const leveldb::Slice& id);
// ObjectKey into `key` (replacing what it held), for a writer that reuses
// one buffer; false, `key` empty, where ObjectKey gives an empty key.
bool SetObjectKey(proto::id::Type type, const leveldb::Slice& id, std::string* key);
std::string DirtyKey(const leveldb::Slice& id);
std::string TempIdKey(const leveldb::Slice& temp_id);
std::string ChunkPrefix(const leveldb::Slice& thread_id);
std::string ChunkKey(const leveldb::Slice& thread_id, const leveldb::Slice& row_id);
std::string DirtyChunkKey(const std::string& thread_id, const std::string& row_id);
// In the part of a "chunk/" or "dchunk/" key after its prefix: the index of
// the first '/', which ends the thread id; 0, with a warning, when there is
// none.
int FindChunkSeparatorIndex(const leveldb::Slice& rest);

// ---- parcels

// A parcel type number outside 0-25 has no letter: the result is empty and an
// error is logged.
std::string ParcelKey(Parcel_Type type, const leveldb::Slice& key);
// With an empty version: the prefix of every download request of the key.
std::string ParcelDownloadKey(Parcel_Type type, const leveldb::Slice& key, const leveldb::Slice& version);
std::string ParcelPendingKey(Parcel_Type type, const leveldb::Slice& key);

// ---- local document snapshots

std::string LocalDocumentSnapshotPrefix(const std::string& document_id);
// The time is 8 big-endian bytes, so snapshots sort by time.
std::string LocalDocumentSnapshotKey(const std::string& document_id, int64_t time_usec);
std::string LocalDocumentSnapshotMetadataKey(int64_t time_usec);

// ---- fragments

// "fragment_collection/" + collection id [+ "/" + extra id].
std::string FragmentCollectionKey(const std::string& collection_id, const std::string& extra_id);
std::string FragmentKey(const std::string& collection_id, const std::string& extra_id, const std::string& fragment_id);

// ---- index lists

// "index/" + list name + "/": the prefix of one list's entries.
std::string IndexListPrefix(const std::string& list_name);
std::string IndexKey(const std::string& list_name, const std::string& sort_key, const std::string& id);
// The same into `key`, whose buffer is reused.
void SetIndexKey(const std::string& list_name, const std::string& sort_key, const std::string& id, std::string* key);
// The length of IndexKey(list_name, sort_key, id): for a writer that keeps
// the key in a buffer of its own.
inline size_t IndexKeySize(const leveldb::Slice& list_name, const leveldb::Slice& sort_key, const leveldb::Slice& id) {
  return sizeof(kIndexPrefix) - 1 + list_name.size() + 1 + sort_key.size() + 1 + id.size();
}
// Writes that key to `out`, which has room for IndexKeySize bytes; returns
// the end of what was written.
inline char* FillIndexKey(const leveldb::Slice& list_name, const leveldb::Slice& sort_key, const leveldb::Slice& id,
                          char* out) {
  std::memcpy(out, kIndexPrefix, sizeof(kIndexPrefix) - 1);
  out += sizeof(kIndexPrefix) - 1;
  // memcpy is not given the null data() an empty Slice may hold.
  if (!list_name.empty()) std::memcpy(out, list_name.data(), list_name.size());
  out += list_name.size();
  *out++ = '/';
  if (!sort_key.empty()) std::memcpy(out, sort_key.data(), sort_key.size());
  out += sort_key.size();
  *out++ = '#';
  if (!id.empty()) std::memcpy(out, id.data(), id.size());
  return out + id.size();
}
// The 8 bytes of `value`, most significant first; every bit inverted when
// `descending`, so that larger values sort first.
std::string EncodeUint64Key(uint64_t value, bool descending);
// The same 8 bytes into `out`.
void EncodeUint64KeyTo(uint64_t value, bool descending, char* out);
// The value back; 0 for a key that is not exactly 8 bytes.
uint64_t DecodeUint64Key(const std::string& key, bool descending);
// A descending key of a double: larger values sort first, +0 and -0 alike.
std::string EncodeDescendingDouble(double value);
// The same 8 bytes into `out`.
void EncodeDescendingDoubleTo(double value, char* out);

// ---- checksums

// Prefix and id with nothing between; an empty id gives the scan prefix.
std::string ObjectChecksumKey(const std::string& id);
std::string RootChecksumKey(const std::string& root_id);
std::string SafeRootKey(const std::string& root_id);
std::string FreshRootKey(const std::string& root_id);
std::string OpenedRootKey(const std::string& root_id);
// "checksum/apart/" + root id + "/" + object id; with an empty object id, the
// scan prefix of the root. Root ids never hold a "/".
std::string HeldApartKey(const std::string& root_id, const std::string& id);

// ---- preferences

std::string PreferenceKey(const std::string& name);

}  // namespace syncer

#endif  // SYNCER_CORE_KEYS_H_
