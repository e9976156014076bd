#include "syncer/core/store/store_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <leveldb/comparator.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>

namespace syncer::db {

namespace {

// ---- The formats LevelDB writes, as far as they are read here.
//
// A log (the write-ahead log and the manifest alike) is a run of 32 KiB
// blocks of physical records, each with a 7-byte header (masked CRC-32C of
// its type byte and payload 4, payload length 2, type 1); a block's last
// bytes, too few for a header, are padding. A logical record is one FULL
// record, or FIRST, MIDDLE..., LAST. A write-ahead log's logical record is a
// write batch: its sequence number (8), its count (4), then each operation:
// a tag (1 a value, 0 a deletion) and the key, and for a value the value,
// each a varint32 length and its bytes. A table's keys are internal keys:
// the key, then 8 bytes of (sequence << 8 | tag).
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
enum : uint8_t { kZeroType = 0, kFullType = 1, kFirstType = 2, kMiddleType = 3, kLastType = 4 };
constexpr size_t kBatchHeader = 12;
constexpr size_t kInternalTrailer = 8;
constexpr uint64_t kTableFooterSize = 48;
constexpr uint32_t kMaskDelta = 0xa282ead8u;
// The tags of a manifest record (a version edit).
enum : uint32_t {
  kComparator = 1,
  kLogNumber = 2,
  kNextFileNumber = 3,
  kLastSequence = 4,
  kCompactPointer = 5,
  kDeletedFile = 6,
  kNewFile = 7,
  kPrevLogNumber = 9,
};
constexpr char kManifestPrefix[] = "MANIFEST-";

uint32_t DecodeFixed32(const char* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(p[i]);
  return value;
}

uint64_t DecodeFixed64(const char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(p[i]);
  return value;
}

bool GetVarint64(leveldb::Slice* input, uint64_t* value) {
  uint64_t result = 0;
  for (uint32_t shift = 0; shift <= 63 && !input->empty(); shift += 7) {
    const uint64_t byte = static_cast<uint8_t>((*input)[0]);
    input->remove_prefix(1);
    result |= (byte & 127) << shift;
    if (!(byte & 128)) {
      *value = result;
      return true;
    }
  }
  return false;
}

bool GetVarint32(leveldb::Slice* input, uint32_t* value) {
  uint64_t wide = 0;
  if (!GetVarint64(input, &wide) || wide > 0xffffffffu) return false;
  *value = static_cast<uint32_t>(wide);
  return true;
}

bool GetLengthPrefixed(leveldb::Slice* input, leveldb::Slice* out) {
  uint32_t length = 0;
  if (!GetVarint32(input, &length) || input->size() < length) return false;
  *out = leveldb::Slice(input->data(), length);
  input->remove_prefix(length);
  return true;
}

// CRC-32C (Castagnoli), as LevelDB checks its records with.
uint32_t Crc32c(const char* data, size_t size, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = kTable[(crc ^ static_cast<uint8_t>(data[i])) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t UnmaskCrc(uint32_t masked) {
  const uint32_t rotated = masked - kMaskDelta;
  return (rotated >> 17) | (rotated << 15);
}

bool ReadWholeFile(leveldb::Env* env, const std::string& path, std::string* data, leveldb::Status* status) {
  data->clear();
  leveldb::SequentialFile* opened = nullptr;
  *status = env->NewSequentialFile(path, &opened);
  if (!status->ok()) return false;
  std::unique_ptr<leveldb::SequentialFile> file(opened);
  std::string buffer(1 << 16, '\0');
  for (;;) {
    leveldb::Slice chunk;
    *status = file->Read(buffer.size(), &chunk, buffer.data());
    if (!status->ok()) return false;
    if (chunk.empty()) return true;
    data->append(chunk.data(), chunk.size());
  }
}

// ---- Logs

// A log read record by record: the whole logical records, each checksum
// verified, the spans that could not be read, and a record cut short at the
// end. After a damaged span reading goes on at the next offset where a whole
// record with a good checksum begins.
struct LogRead {
  struct Span {
    size_t offset = 0;
    size_t size = 0;
    // The bytes of the logical record(s) the span broke, as far as seen.
    std::string bytes;
  };
  std::vector<std::string> records;
  std::vector<Span> damaged;
  bool cut = false;
  Span cut_span;
};

// The physical record at `pos`, when a whole one with a good checksum
// begins there.
bool WholeRecordAt(const std::string& data, size_t pos, uint8_t* type, size_t* length) {
  const size_t left = kBlockSize - pos % kBlockSize;
  if (left < kHeaderSize || data.size() - pos < kHeaderSize) return false;
  const char* header = data.data() + pos;
  *length = static_cast<uint8_t>(header[4]) | (static_cast<size_t>(static_cast<uint8_t>(header[5])) << 8);
  *type = static_cast<uint8_t>(header[6]);
  if (*type < kFullType || *type > kLastType) return false;
  if (kHeaderSize + *length > left || pos + kHeaderSize + *length > data.size()) return false;
  const uint32_t expected = UnmaskCrc(DecodeFixed32(header));
  return Crc32c(header + kHeaderSize, *length, Crc32c(header + 6, 1)) == expected;
}

// Where the next whole record that begins a logical record (FULL or FIRST)
// starts after `pos`; the size of the data when none does.
size_t NextRecordStart(const std::string& data, size_t pos) {
  uint8_t type = 0;
  size_t length = 0;
  for (size_t next = pos + 1; next < data.size(); ++next) {
    if (WholeRecordAt(data, next, &type, &length) && (type == kFullType || type == kFirstType)) return next;
  }
  return data.size();
}

void ReadLog(const std::string& data, LogRead* out) {
  std::string record;  // the logical record being put together
  bool in_record = false;
  size_t record_start = 0;
  size_t pos = 0;
  // The record being put together will not get its end.
  const auto abandon = [&](size_t end) {
    if (!in_record) return;
    out->damaged.push_back({record_start, end - record_start, std::move(record)});
    record.clear();
    in_record = false;
  };
  // The physical record at `pos` cannot be read: the span to the next whole
  // record goes, with the logical record it broke.
  const auto skip_damaged = [&](size_t payload_size) {
    LogRead::Span span;
    span.offset = in_record ? record_start : pos;
    span.bytes = std::move(record);
    span.bytes.append(data, pos + kHeaderSize, std::min(payload_size, data.size() - pos - kHeaderSize));
    record.clear();
    in_record = false;
    pos = NextRecordStart(data, pos);
    span.size = pos - span.offset;
    out->damaged.push_back(std::move(span));
  };
  // The file ends inside the record at `pos`.
  const auto cut = [&]() {
    out->cut = true;
    out->cut_span.offset = in_record ? record_start : pos;
    out->cut_span.size = data.size() - out->cut_span.offset;
    out->cut_span.bytes = std::move(record);
    if (pos + kHeaderSize < data.size()) out->cut_span.bytes.append(data, pos + kHeaderSize, std::string::npos);
    in_record = false;
  };
  while (pos < data.size()) {
    const size_t left = kBlockSize - pos % kBlockSize;
    if (left < kHeaderSize) {
      pos += left;  // the block's padding
      continue;
    }
    if (data.size() - pos < kHeaderSize) return cut();
    const char* header = data.data() + pos;
    const size_t length = static_cast<uint8_t>(header[4]) | (static_cast<size_t>(static_cast<uint8_t>(header[5])) << 8);
    const uint8_t type = static_cast<uint8_t>(header[6]);
    if (type == kZeroType && length == 0 && DecodeFixed32(header) == 0) {
      // Bytes the writer never wrote: a disk that lost its power keeps what
      // it was given in any order, so a log is torn where they begin, and
      // what follows them is no part of the writes that came before.
      return cut();
    }
    if (pos + kHeaderSize + length > data.size()) {
      // Its payload runs past the end: a record never finished, unless
      // whole records follow, when its length is what is damaged.
      if (NextRecordStart(data, pos) == data.size()) return cut();
      skip_damaged(length);
      continue;
    }
    uint8_t checked_type = 0;
    size_t checked_length = 0;
    if (!WholeRecordAt(data, pos, &checked_type, &checked_length)) {
      skip_damaged(length);
      continue;
    }
    const leveldb::Slice payload(header + kHeaderSize, length);
    if (type == kFullType || type == kFirstType) {
      abandon(pos);
      if (type == kFullType) {
        out->records.push_back(payload.ToString());
      } else {
        record.assign(payload.data(), payload.size());
        in_record = true;
        record_start = pos;
      }
    } else if (!in_record) {
      // The rest of a record whose start could not be read.
      out->damaged.push_back({pos, kHeaderSize + length, std::string()});
    } else {
      record.append(payload.data(), payload.size());
      if (type == kLastType) {
        out->records.push_back(std::move(record));
        record.clear();
        in_record = false;
      }
    }
    pos += kHeaderSize + length;
  }
  // The file ends between the fragments of a record.
  if (in_record) {
    pos = data.size();
    cut();
  }
}

// ---- Write batches

struct BatchOp {
  bool deleted = false;
  leveldb::Slice key;
  leveldb::Slice value;
};

// The operations of a write batch; with `partial`, as many as the bytes hold
// (for naming what a damaged record held: the last may have its key only),
// else false unless the batch is whole.
bool DecodeBatch(const leveldb::Slice& rep, uint64_t* sequence, std::vector<BatchOp>* ops, bool partial) {
  ops->clear();
  if (rep.size() < kBatchHeader) return false;
  *sequence = DecodeFixed64(rep.data());
  const uint32_t count = DecodeFixed32(rep.data() + 8);
  leveldb::Slice input(rep.data() + kBatchHeader, rep.size() - kBatchHeader);
  while (!input.empty()) {
    const uint8_t tag = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    BatchOp op;
    if (tag == 1) {
      if (!GetLengthPrefixed(&input, &op.key)) return partial;
      if (!GetLengthPrefixed(&input, &op.value)) {
        // A value cut short still names its key.
        if (partial) ops->push_back(op);
        return partial;
      }
    } else if (tag == 0) {
      op.deleted = true;
      if (!GetLengthPrefixed(&input, &op.key)) return partial;
    } else {
      return partial;
    }
    ops->push_back(op);
  }
  return partial || ops->size() == count;
}

// The keys of objects, chunks and their markers a damaged or cut-short
// record seems to hold: those whose bytes are all printable, as every id
// is, so that a key its damage reached is not taken for another.
std::vector<std::string> SeenKeys(const std::string& bytes) {
  uint64_t sequence = 0;
  std::vector<BatchOp> ops;
  std::vector<std::string> keys;
  DecodeBatch(bytes, &sequence, &ops, /*partial=*/true);
  for (const BatchOp& op : ops) {
    if (op.deleted) continue;
    bool named = false;
    for (const char* prefix : {"object/", "chunk/", "dirty/", "dchunk/"}) named = named || op.key.starts_with(prefix);
    const bool printable =
        std::all_of(op.key.data(), op.key.data() + op.key.size(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (named && printable) keys.push_back(op.key.ToString());
  }
  return keys;
}

// The key in words: bytes outside printable ASCII (the sort keys of index
// entries) as \xNN.
std::string Printable(const std::string& key) {
  std::string text;
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += "\\x";
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
  }
  return text;
}

// ---- Manifests

struct TableMeta {
  uint64_t size = 0;
  std::string smallest;  // user keys
  std::string largest;
};

std::string UserKey(const leveldb::Slice& internal_key) {
  if (internal_key.size() < kInternalTrailer) return internal_key.ToString();
  return std::string(internal_key.data(), internal_key.size() - kInternalTrailer);
}

// The store a manifest describes: its tables, and the log it recovers from.
struct ManifestRead {
  bool whole = false;
  std::string what;  // why it is not whole
  std::map<uint64_t, TableMeta> tables;
  uint64_t log_number = 0;
  uint64_t prev_log_number = 0;
};

bool ApplyEdit(const std::string& record, ManifestRead* out) {
  leveldb::Slice input(record);
  std::vector<uint64_t> deleted;
  std::vector<std::pair<uint64_t, TableMeta>> added;
  while (!input.empty()) {
    uint32_t tag = 0;
    uint32_t level = 0;
    uint64_t number = 0;
    leveldb::Slice key;
    if (!GetVarint32(&input, &tag)) return false;
    switch (tag) {
      case kComparator:
        if (!GetLengthPrefixed(&input, &key)) return false;
        break;
      case kLogNumber:
        if (!GetVarint64(&input, &out->log_number)) return false;
        break;
      case kPrevLogNumber:
        if (!GetVarint64(&input, &out->prev_log_number)) return false;
        break;
      case kNextFileNumber:
      case kLastSequence:
        if (!GetVarint64(&input, &number)) return false;
        break;
      case kCompactPointer:
        if (!GetVarint32(&input, &level) || !GetLengthPrefixed(&input, &key)) return false;
        break;
      case kDeletedFile:
        if (!GetVarint32(&input, &level) || !GetVarint64(&input, &number)) return false;
        deleted.push_back(number);
        break;
      case kNewFile: {
        TableMeta meta;
        leveldb::Slice smallest;
        leveldb::Slice largest;
        if (!GetVarint32(&input, &level) || !GetVarint64(&input, &number) || !GetVarint64(&input, &meta.size) ||
            !GetLengthPrefixed(&input, &smallest) || !GetLengthPrefixed(&input, &largest)) {
          return false;
        }
        meta.smallest = UserKey(smallest);
        meta.largest = UserKey(largest);
        added.emplace_back(number, std::move(meta));
        break;
      }
      default:
        return false;
    }
  }
  // As LevelDB applies an edit: its deletions, then its new files.
  for (uint64_t number : deleted) out->tables.erase(number);
  for (auto& [number, meta] : added) out->tables[number] = std::move(meta);
  return true;
}

bool ReadManifest(leveldb::Env* env, const std::string& path, ManifestRead* out, leveldb::Status* status) {
  std::string data;
  if (!ReadWholeFile(env, path, &data, status)) return false;
  LogRead log;
  ReadLog(data, &log);
  for (const std::string& record : log.records) {
    if (!ApplyEdit(record, out)) {
      out->what = "holds a record that is no list of files";
      return true;
    }
  }
  if (!log.damaged.empty()) {
    out->what = "holds " + std::to_string(log.damaged.front().size) + " bytes, from byte " +
                std::to_string(log.damaged.front().offset) + ", that fail their checksum";
  } else if (log.cut) {
    out->what = "is cut short: its last " + std::to_string(log.cut_span.size) + " bytes are part of a record";
  } else if (log.records.empty()) {
    out->what = "is empty";
  } else {
    out->whole = true;
  }
  return true;
}

// ---- Files of the folder

struct FolderFiles {
  std::vector<std::string> names;
  std::map<uint64_t, std::string> tables;  // by number: the file name
  std::map<uint64_t, std::string> logs;
  std::map<uint64_t, std::string> manifests;
  bool has_current = false;
};

bool ParseNumber(const std::string& text, uint64_t* number) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  *number = value;
  return true;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t size = std::strlen(suffix);
  return text.size() >= size && text.compare(text.size() - size, size, suffix) == 0;
}

bool ListFolder(leveldb::Env* env, const std::string& folder, FolderFiles* files, leveldb::Status* status) {
  *status = env->GetChildren(folder, &files->names);
  if (!status->ok()) return false;
  for (const std::string& name : files->names) {
    uint64_t number = 0;
    if (name == "CURRENT") {
      files->has_current = true;
    } else if (name.rfind(kManifestPrefix, 0) == 0 && ParseNumber(name.substr(sizeof(kManifestPrefix) - 1), &number)) {
      files->manifests[number] = name;
    } else if ((EndsWith(name, ".ldb") || EndsWith(name, ".sst")) &&
               ParseNumber(name.substr(0, name.size() - 4), &number)) {
      files->tables[number] = name;
    } else if (EndsWith(name, ".log") && ParseNumber(name.substr(0, name.size() - 4), &number)) {
      files->logs[number] = name;
    }
  }
  return true;
}

std::string TableName(const FolderFiles& files, uint64_t number) {
  const auto found = files.tables.find(number);
  if (found != files.tables.end()) return found->second;
  std::string name = std::to_string(number);
  if (name.size() < 6) name.insert(0, 6 - name.size(), '0');
  return name + ".ldb";
}

// LevelDB's order of internal keys: by key, then newest (largest sequence)
// first. A table's index is searched in this order.
class InternalKeyOrder : public leveldb::Comparator {
 public:
  int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
    if (a.size() < kInternalTrailer || b.size() < kInternalTrailer) return a.compare(b);
    const leveldb::Slice user_a(a.data(), a.size() - kInternalTrailer);
    const leveldb::Slice user_b(b.data(), b.size() - kInternalTrailer);
    const int by_key = user_a.compare(user_b);
    if (by_key != 0) return by_key;
    const uint64_t tag_a = DecodeFixed64(a.data() + user_a.size());
    const uint64_t tag_b = DecodeFixed64(b.data() + user_b.size());
    return tag_a > tag_b ? -1 : tag_a < tag_b ? 1 : 0;
  }
  const char* Name() const override { return "leveldb.InternalKeyComparator"; }
  void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

const InternalKeyOrder& TableOrder() {
  static const InternalKeyOrder* const order = new InternalKeyOrder;
  return *order;
}

// One table file opened for reading, its footer and index checked.
class OpenTable {
 public:
  leveldb::Status Open(leveldb::Env* env, const std::string& path) {
    uint64_t size = 0;
    leveldb::Status status = env->GetFileSize(path, &size);
    if (!status.ok()) return status;
    // Too short for a table's footer; an empty one would not even map.
    if (size < kTableFooterSize) return leveldb::Status::Corruption(path, "too short to be a table");
    leveldb::RandomAccessFile* file = nullptr;
    status = env->NewRandomAccessFile(path, &file);
    if (!status.ok()) return status;
    file_.reset(file);
    leveldb::Options options;
    options.comparator = &TableOrder();
    options.paranoid_checks = true;
    options.env = env;
    leveldb::Table* table = nullptr;
    status = leveldb::Table::Open(options, file_.get(), size, &table);
    table_.reset(table);
    return status;
  }
  leveldb::Iterator* NewIterator() const {
    leveldb::ReadOptions options;
    options.verify_checksums = true;
    options.fill_cache = false;
    return table_->NewIterator(options);
  }

 private:
  // The table reads its file, so the file is declared first and goes last.
  std::unique_ptr<leveldb::RandomAccessFile> file_;
  std::unique_ptr<leveldb::Table> table_;
};

// Whether the status says the disk refused, rather than that the file is
// damaged (a corruption) or gone (not found).
bool IsDiskFailure(const leveldb::Status& status) { return status.IsIOError(); }

DamagedPart Part(const std::string& file, const std::string& what) {
  DamagedPart part;
  part.file = file;
  part.what = what;
  return part;
}

DamagedPart TablePart(const std::string& file, const std::string& what, const TableMeta* meta) {
  DamagedPart part = Part(file, what);
  if (meta) {
    part.keys_known = true;
    part.low_key = meta->smallest;
    part.high_key = meta->largest;
  }
  return part;
}

DamagedPart LogPart(const std::string& file, const std::string& what, const std::string& bytes) {
  DamagedPart part = Part(file, what);
  part.seen_keys = SeenKeys(bytes);
  return part;
}

std::string CutWords(const LogRead::Span& span) {
  return "is cut short: its last " + std::to_string(span.size) + " bytes, from byte " + std::to_string(span.offset) +
         ", are writes never finished";
}

DamagedPart CutPart(const std::string& file, const LogRead::Span& span) {
  DamagedPart part = LogPart(file, CutWords(span), span.bytes);
  part.cut = true;
  part.cut_from = span.offset;
  return part;
}

std::string DamageWords(const LogRead::Span& span) {
  return "holds " + std::to_string(span.size) + " bytes, from byte " + std::to_string(span.offset) +
         ", that fail their checksum";
}

// The logs a store recovers from: those its manifest names (the current log
// and the one before), or every log without a whole manifest.
std::vector<std::pair<uint64_t, std::string>> LiveLogs(const FolderFiles& files, const ManifestRead* manifest) {
  std::vector<std::pair<uint64_t, std::string>> logs;
  for (const auto& [number, name] : files.logs) {
    if (manifest && number < manifest->log_number && number != manifest->prev_log_number) continue;
    logs.emplace_back(number, name);
  }
  return logs;
}

// What CURRENT names: the manifest's number, when it names one ("MANIFEST-"
// and a number, then a newline).
bool ReadCurrent(leveldb::Env* env, const std::string& folder, uint64_t* number, std::string* name,
                 leveldb::Status* status) {
  std::string current;
  if (!ReadWholeFile(env, folder + "/CURRENT", &current, status)) return false;
  constexpr size_t kPrefixSize = sizeof(kManifestPrefix) - 1;
  if (current.size() <= kPrefixSize + 1 || current.back() != '\n' || current.rfind(kManifestPrefix, 0) != 0 ||
      !ParseNumber(current.substr(kPrefixSize, current.size() - kPrefixSize - 1), number)) {
    return false;
  }
  name->assign(current, 0, current.size() - 1);
  return true;
}

// The write-ahead log the manifest names, when it is gone: LevelDB recovers
// the logs it finds, and would open the store without the writes in it.
std::optional<DamagedPart> MissingLog(const FolderFiles& files, const ManifestRead& manifest) {
  if (manifest.log_number == 0 || files.logs.count(manifest.log_number)) return std::nullopt;
  std::string name = std::to_string(manifest.log_number);
  if (name.size() < 6) name.insert(0, 6 - name.size(), '0');
  return Part(name + ".log", "is missing (the store's write-ahead log)");
}

// The whole manifest the store is made of: the one CURRENT names when that
// one is whole, or, when CURRENT is gone or names nothing, the newest one
// when it is whole (an older one lists tables that later ones replaced).
// `name` stays empty when there is none. False only when the disk failed.
bool TrustedManifest(leveldb::Env* env, const std::string& folder, const FolderFiles& files, ManifestRead* out,
                     std::string* name, leveldb::Status* status) {
  name->clear();
  uint64_t number = 0;
  std::string named;
  bool names_one = false;
  if (files.has_current) {
    names_one = ReadCurrent(env, folder, &number, &named, status);
    if (!names_one && IsDiskFailure(*status)) return false;
    *status = leveldb::Status::OK();
  }
  if (names_one) {
    if (!files.manifests.count(number)) return true;  // it names one that is gone
  } else {
    if (files.manifests.empty()) return true;
    number = files.manifests.rbegin()->first;
  }
  ManifestRead read;
  if (!ReadManifest(env, folder + "/" + files.manifests.at(number), &read, status)) {
    if (IsDiskFailure(*status)) return false;
    *status = leveldb::Status::OK();
    return true;
  }
  if (!read.whole) return true;
  *out = std::move(read);
  *name = files.manifests.at(number);
  return true;
}

}  // namespace

bool DamagedPart::MayHold(const leveldb::Slice& key) const {
  if (!keys_known) return true;
  if (!low_key.empty() && key.compare(low_key) < 0) return false;
  if (!high_key.empty() && key.compare(high_key) > 0) return false;
  return true;
}

std::string DamagedPart::Describe() const {
  std::string text = file + " " + what;
  if (keys_known) {
    if (low_key.empty() && high_key.empty()) {
      text += " (any of its keys)";
    } else if (low_key.empty()) {
      text += " (keys up to " + Printable(high_key) + ")";
    } else if (high_key.empty()) {
      text += " (keys from " + Printable(low_key) + ")";
    } else {
      text += " (keys from " + Printable(low_key) + " to " + Printable(high_key) + ")";
    }
  }
  if (!seen_keys.empty()) {
    text += " (it seems to hold ";
    constexpr size_t kNamed = 4;
    for (size_t i = 0; i < seen_keys.size() && i <= kNamed; ++i) {
      if (i > 0) text += ", ";
      if (i == kNamed) {
        text += "and " + std::to_string(seen_keys.size() - i) + " more";
        break;
      }
      text += Printable(seen_keys[i]);
    }
    text += ")";
  }
  return text;
}

leveldb::Status StoreLock::Take(leveldb::Env* env, const std::string& folder) {
  Release();
  leveldb::FileLock* lock = nullptr;
  const leveldb::Status status = env->LockFile(folder + "/LOCK", &lock);
  if (!status.ok()) return status;
  env_ = env;
  lock_ = lock;
  return status;
}

void StoreLock::Release() {
  if (lock_) env_->UnlockFile(lock_);
  lock_ = nullptr;
  env_ = nullptr;
}

bool CheckStore(leveldb::Env* env, const std::string& folder, StoreCheck* check, leveldb::Status* status) {
  *check = StoreCheck();
  *status = leveldb::Status::OK();
  check->folder_exists = env->FileExists(folder);
  if (!check->folder_exists) return true;
  FolderFiles files;
  if (!ListFolder(env, folder, &files, status)) return false;
  check->has_store_files = !files.tables.empty() || !files.logs.empty() || !files.manifests.empty();

  if (files.has_current) {
    uint64_t number = 0;
    if (ReadCurrent(env, folder, &number, &check->current_manifest, status)) {
      check->current =
          files.manifests.count(number) ? StoreCheck::Current::kNamesManifest : StoreCheck::Current::kNamesMissing;
    } else if (IsDiskFailure(*status)) {
      return false;
    } else {
      *status = leveldb::Status::OK();
      check->current = StoreCheck::Current::kGarbage;
    }
  }

  // The tables a whole manifest lists that are missing or do not open, into
  // `damage`. A table the disk will not read now is no damage found: the
  // store's own reads meet the failure, and say so.
  const auto check_tables = [&](const ManifestRead& manifest, std::vector<DamagedPart>* damage) {
    for (const auto& [number, meta] : manifest.tables) {
      const std::string name = TableName(files, number);
      if (!files.tables.count(number)) {
        damage->push_back(TablePart(name, "is missing", &meta));
        continue;
      }
      OpenTable table;
      const leveldb::Status opened = table.Open(env, folder + "/" + name);
      if (opened.ok() || IsDiskFailure(opened)) continue;
      damage->push_back(TablePart(name, "does not open: " + opened.ToString(), &meta));
    }
    return true;
  };

  ManifestRead current_manifest;
  bool current_read = false;
  if (check->current == StoreCheck::Current::kNamesManifest) {
    if (!ReadManifest(env, folder + "/" + check->current_manifest, &current_manifest, status)) return false;
    check->manifest_whole = current_manifest.whole;
    current_read = true;
    if (!current_manifest.whole) {
      check->damage.push_back(Part(check->current_manifest, current_manifest.what));
    } else if (!check_tables(current_manifest, &check->damage)) {
      return false;
    }
  } else if (check->current == StoreCheck::Current::kNamesMissing) {
    check->damage.push_back(Part(check->current_manifest, "is missing (CURRENT names it)"));
  }
  if (check->current != StoreCheck::Current::kNamesManifest && !files.manifests.empty()) {
    const std::string& newest = files.manifests.rbegin()->second;
    ManifestRead manifest;
    if (!ReadManifest(env, folder + "/" + newest, &manifest, status)) return false;
    std::vector<DamagedPart> tables_damage;
    if (manifest.whole && !check_tables(manifest, &tables_damage)) return false;
    if (manifest.whole && tables_damage.empty()) {
      check->whole_manifest = newest;
      current_manifest = std::move(manifest);
      current_read = true;
    }
  }

  const bool trusted = current_read && current_manifest.whole;
  if (trusted) {
    if (const std::optional<DamagedPart> gone = MissingLog(files, current_manifest)) check->damage.push_back(*gone);
  }
  for (const auto& [number, name] : LiveLogs(files, trusted ? &current_manifest : nullptr)) {
    std::string data;
    if (!ReadWholeFile(env, folder + "/" + name, &data, status)) return false;
    LogRead log;
    ReadLog(data, &log);
    for (const LogRead::Span& span : log.damaged) check->damage.push_back(LogPart(name, DamageWords(span), span.bytes));
    if (log.cut) check->cut_logs.push_back(CutPart(name, log.cut_span));
  }
  return true;
}

leveldb::Status CutLog(leveldb::Env* env, const std::string& folder, const DamagedPart& part) {
  const std::string path = folder + "/" + part.file;
  std::string data;
  leveldb::Status status;
  if (!ReadWholeFile(env, path, &data, &status)) return status;
  if (part.cut_from >= data.size()) return status;
  // The bytes cut go aside where LevelDB's own repair keeps what it sets
  // aside, and are never read again.
  env->CreateDir(folder + "/lost");
  leveldb::WritableFile* opened = nullptr;
  status = env->NewWritableFile(folder + "/lost/" + part.file + ".cut-" + std::to_string(part.cut_from), &opened);
  if (!status.ok()) return status;
  std::unique_ptr<leveldb::WritableFile> kept(opened);
  status = kept->Append(leveldb::Slice(data.data() + part.cut_from, data.size() - part.cut_from));
  if (status.ok()) status = kept->Sync();
  const leveldb::Status closed = kept->Close();
  if (status.ok()) status = closed;
  if (!status.ok()) return status;
  std::error_code error;
  std::filesystem::resize_file(path, part.cut_from, error);
  if (error) return leveldb::Status::IOError(path, error.message());
  return status;
}

leveldb::Status PointCurrentAt(leveldb::Env* env, const std::string& folder, const std::string& manifest) {
  // Named as LevelDB names its own, so that an open deletes one left over.
  std::string temporary = manifest.substr(std::min(manifest.size(), sizeof(kManifestPrefix) - 1));
  if (temporary.empty()) temporary = "0";
  temporary = folder + "/" + temporary + ".dbtmp";
  leveldb::WritableFile* opened = nullptr;
  leveldb::Status status = env->NewWritableFile(temporary, &opened);
  if (!status.ok()) return status;
  std::unique_ptr<leveldb::WritableFile> file(opened);
  status = file->Append(manifest + "\n");
  if (status.ok()) status = file->Sync();
  const leveldb::Status closed = file->Close();
  if (status.ok()) status = closed;
  if (status.ok()) status = env->RenameFile(temporary, folder + "/CURRENT");
  if (!status.ok()) env->RemoveFile(temporary);
  return status;
}

void Salvage::Offer(const leveldb::Slice& key, uint64_t sequence, bool deleted, const leveldb::Slice& value,
                    const Follow& follow, const Keep& keep) {
  if (!follow(key)) return;
  auto [entry, inserted] = newest_.try_emplace(key.ToString());
  Newest& newest = entry->second;
  if (!inserted && newest.sequence >= sequence) return;
  newest.sequence = sequence;
  newest.deleted = deleted;
  newest.kept = !deleted && keep(key, value);
  if (newest.kept) {
    newest.value.assign(value.data(), value.size());
  } else {
    newest.value.clear();
  }
}

bool Salvage::Read(leveldb::Env* env, const std::string& folder, const Follow& follow, const Keep& keep,
                   leveldb::Status* status) {
  newest_.clear();
  damage_.clear();
  tables_read_ = logs_read_ = 0;
  *status = leveldb::Status::OK();
  FolderFiles files;
  if (!ListFolder(env, folder, &files, status)) return false;
  ManifestRead manifest;
  std::string manifest_name;
  if (!TrustedManifest(env, folder, files, &manifest, &manifest_name, status)) return false;
  const bool trusted = !manifest_name.empty();

  // Tables: those the manifest lists, or every one.
  std::vector<std::pair<uint64_t, const TableMeta*>> tables;
  if (trusted) {
    for (const auto& [number, meta] : manifest.tables) tables.emplace_back(number, &meta);
  } else {
    for (const auto& [number, name] : files.tables) tables.emplace_back(number, nullptr);
  }
  for (const auto& [number, meta] : tables) {
    const std::string name = TableName(files, number);
    if (!files.tables.count(number)) {
      damage_.push_back(TablePart(name, "is missing", meta));
      continue;
    }
    OpenTable table;
    const leveldb::Status opened = table.Open(env, folder + "/" + name);
    if (!opened.ok()) {
      if (IsDiskFailure(opened)) {
        *status = opened;
        return false;
      }
      damage_.push_back(TablePart(name, "does not open: " + opened.ToString(), meta));
      continue;
    }
    ++tables_read_;
    // The table's iterator goes past a block it cannot read and keeps the
    // first error: at each error a new iterator starts again just after it,
    // so that every damaged block is found and named by the keys around it.
    std::string last_key;  // internal key of the last entry read
    std::string restarted_at;
    bool any_read = false;
    std::unique_ptr<leveldb::Iterator> it(table.NewIterator());
    it->SeekToFirst();
    for (;;) {
      while (it->Valid() && it->status().ok()) {
        const leveldb::Slice key = it->key();
        if (key.size() >= kInternalTrailer) {
          const uint64_t tag = DecodeFixed64(key.data() + key.size() - kInternalTrailer);
          Offer(leveldb::Slice(key.data(), key.size() - kInternalTrailer), tag >> 8, (tag & 0xff) == 0, it->value(),
                follow, keep);
        }
        last_key = key.ToString();
        any_read = true;
        it->Next();
      }
      if (it->status().ok()) break;
      if (IsDiskFailure(it->status())) {
        *status = it->status();
        return false;
      }
      DamagedPart part = Part(name, "holds a block that cannot be read: " + it->status().ToString());
      part.keys_known = true;
      if (any_read) part.low_key = UserKey(last_key);
      if (!it->Valid()) {
        damage_.push_back(std::move(part));
        break;
      }
      const std::string next_key = it->key().ToString();
      // The same entry after a damaged block twice: the seek did not get
      // past the block, and reading on would go in circles.
      if (next_key == restarted_at) break;
      part.high_key = UserKey(next_key);
      damage_.push_back(std::move(part));
      restarted_at = next_key;
      it.reset(table.NewIterator());
      it->Seek(next_key);
      if (!it->status().ok()) break;
    }
  }

  if (trusted) {
    if (const std::optional<DamagedPart> gone = MissingLog(files, manifest)) damage_.push_back(*gone);
  }
  for (const auto& [number, name] : LiveLogs(files, trusted ? &manifest : nullptr)) {
    std::string data;
    if (!ReadWholeFile(env, folder + "/" + name, &data, status)) {
      if (IsDiskFailure(*status)) return false;
      damage_.push_back(Part(name, "cannot be read: " + status->ToString()));
      *status = leveldb::Status::OK();
      continue;
    }
    ++logs_read_;
    LogRead log;
    ReadLog(data, &log);
    for (const std::string& record : log.records) {
      uint64_t sequence = 0;
      std::vector<BatchOp> ops;
      if (!DecodeBatch(record, &sequence, &ops, /*partial=*/false)) {
        damage_.push_back(
            LogPart(name, "holds a record of " + std::to_string(record.size()) + " bytes that is no write", record));
        continue;
      }
      for (size_t i = 0; i < ops.size(); ++i) {
        Offer(ops[i].key, sequence + i, ops[i].deleted, ops[i].value, follow, keep);
      }
    }
    for (const LogRead::Span& span : log.damaged) damage_.push_back(LogPart(name, DamageWords(span), span.bytes));
    if (log.cut) damage_.push_back(CutPart(name, log.cut_span));
  }
  return true;
}

bool Salvage::MayHaveHeld(const leveldb::Slice& key) const {
  return std::any_of(damage_.begin(), damage_.end(), [&](const DamagedPart& part) { return part.MayHold(key); });
}

}  // namespace syncer::db
