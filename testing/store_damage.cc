/*
 * Damages a closed LevelDB folder in one chosen way by editing its files directly. DamageStore
 * picks the target: the manifest named by CURRENT, the last log or table in name order, or, given
 * a key, the log record or table that holds it. LogRecords and FindTableBlock turn that choice
 * into a byte offset, and CutFile, FlipBytes or WriteFile change the file. Logs and manifests are
 * parsed here by hand, while tables are opened through leveldb::Table with a comparator that
 * repeats the store's own key order.
 */
#include "testing/store_damage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

#include <leveldb/comparator.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/table.h>

namespace syncer::testing {

namespace {

namespace fs = std::filesystem;

// LevelDB's log format: 32 KiB blocks of records with a 7-byte header
// (checksum 4, length 2, type 1); a block's tail too short for a header is
// padding. A table key is the key and 8 bytes of sequence and tag.
constexpr size_t kBlockSize = 32768;
constexpr size_t kHeaderSize = 7;
constexpr size_t kTrailer = 8;

bool ReadFile(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// LevelDB's order of table keys: by key, the newest version first.
class TableKeyOrder : public leveldb::Comparator {
 public:
  int Compare(const leveldb::Slice& a, const leveldb::Slice& b) const override {
    // A key shorter than the trailer cannot be split: the subtraction below would wrap around.
    if (a.size() < kTrailer || b.size() < kTrailer) return a.compare(b);
    const int by_key =
        leveldb::Slice(a.data(), a.size() - kTrailer).compare(leveldb::Slice(b.data(), b.size() - kTrailer));
    if (by_key != 0) return by_key;
    uint64_t tag_a = 0;
    uint64_t tag_b = 0;
    // The trailer is little-endian, so byte 7 is the highest and goes in first. Sequence 5 with
    // type 1 is stored as 01 05 and six zero bytes and becomes 0x501, which sorts before the older
    // 0x401.
    for (int i = 7; i >= 0; --i) {
      tag_a = (tag_a << 8) | static_cast<uint8_t>(a[a.size() - kTrailer + i]);
      tag_b = (tag_b << 8) | static_cast<uint8_t>(b[b.size() - kTrailer + i]);
    }
    return tag_a > tag_b ? -1 : tag_a < tag_b ? 1 : 0;
  }
  const char* Name() const override { return "leveldb.InternalKeyComparator"; }
  void FindShortestSeparator(std::string*, const leveldb::Slice&) const override {}
  void FindShortSuccessor(std::string*) const override {}
};

// The table key that orders before every version of `key`.
std::string SeekKey(const std::string& key) {
  std::string seek = key;
  // The highest sequence, 2^56 - 1, with type 1: pushed low byte first, 01 and then seven ff
  // bytes. Larger tags sort first, so a Seek to it stops at the key's newest version.
  const uint64_t tag = ((uint64_t{1} << 56) - 1) << 8 | 1;
  for (int i = 0; i < 8; ++i) seek.push_back(static_cast<char>((tag >> (8 * i)) & 0xff));
  return seek;
}

}  // namespace

const char* StoreDamageName(StoreDamage damage) {
  switch (damage) {
    case StoreDamage::kCurrentRemoved:
      return "CURRENT removed";
    case StoreDamage::kCurrentGarbage:
      return "CURRENT garbage";
    case StoreDamage::kManifestRemoved:
      return "the manifest removed";
    case StoreDamage::kManifestTruncated:
      return "the manifest truncated";
    case StoreDamage::kLogCut:
      return "the log cut mid-record";
    case StoreDamage::kLogFlipped:
      return "4 bytes of the log flipped";
    case StoreDamage::kLogRemoved:
      return "the log removed";
    case StoreDamage::kTableRemoved:
      return "a table removed";
    case StoreDamage::kTableTruncated:
      return "a table truncated";
    case StoreDamage::kTableFlipped:
      return "4 bytes of a table block flipped";
  }
  return "damage";
}

std::vector<std::string> StoreFiles(const std::string& folder, const std::string& kind) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename();
    const bool prefix = kind == "MANIFEST-" && name.rfind(kind, 0) == 0;
    const bool suffix = kind != "MANIFEST-" && name.size() > kind.size() &&
                        name.compare(name.size() - kind.size(), kind.size(), kind) == 0;
    if (prefix || suffix) names.push_back(name);
  }
  // LevelDB pads file numbers to six digits, so up to 999999 name order is number order:
  // 000009.ldb comes before 000012.ldb. DamageStore and FindTableBlock take the last name as the
  // newest file.
  std::sort(names.begin(), names.end());
  return names;
}

std::string CurrentManifest(const std::string& folder) {
  std::string current;
  // LevelDB ends the name with a newline and rejects a CURRENT without one; the same rule holds
  // here.
  if (!ReadFile(folder + "/CURRENT", &current) || current.empty() || current.back() != '\n') return std::string();
  current.pop_back();
  return current;
}

std::vector<LogRecordSpan> LogRecords(const std::string& path) {
  std::string data;
  std::vector<LogRecordSpan> records;
  if (!ReadFile(path, &data)) return records;
  size_t pos = 0;
  while (pos + kHeaderSize <= data.size()) {
    // At pos 32765 only 3 bytes of the block are left, too few for a header, so pos moves on to
    // 32768, where the next block begins.
    const size_t left = kBlockSize - pos % kBlockSize;
    if (left < kHeaderSize) {
      pos += left;
      continue;
    }
    // The length is the two little-endian bytes after the checksum: 2c 01 is 300.
    const size_t length =
        static_cast<uint8_t>(data[pos + 4]) | (static_cast<size_t>(static_cast<uint8_t>(data[pos + 5])) << 8);
    // A record that runs past the end of the file ends the list, so each span returned lies inside
    // the file. A long record split over blocks gives one span for each fragment.
    if (pos + kHeaderSize + length > data.size()) break;
    records.push_back({pos, length});
    pos += kHeaderSize + length;
  }
  return records;
}

bool FlipBytes(const std::string& path, uint64_t offset, size_t count) {
  std::string data;
  if (!ReadFile(path, &data) || offset + count > data.size()) return false;
  for (size_t i = 0; i < count; ++i) data[offset + i] = static_cast<char>(~data[offset + i]);
  return WriteFile(path, data);
}

bool CutFile(const std::string& path, uint64_t size) {
  std::error_code error;
  fs::resize_file(path, size, error);
  return !error;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool FindTableBlock(const std::string& folder, const std::string& key, std::string* table, uint64_t* block_offset) {
  static const TableKeyOrder* const order = new TableKeyOrder;
  leveldb::Env* env = leveldb::Env::Default();
  const std::vector<std::string> tables = StoreFiles(folder, ".ldb");
  // Newest first, so a key held by several tables is found in the one with the highest number.
  for (auto name = tables.rbegin(); name != tables.rend(); ++name) {
    const std::string path = folder + "/" + *name;
    uint64_t size = 0;
    leveldb::RandomAccessFile* opened = nullptr;
    if (!env->GetFileSize(path, &size).ok() || !env->NewRandomAccessFile(path, &opened).ok()) continue;
    // The table reads through this file without owning it; declared first, the file is destroyed
    // last.
    std::unique_ptr<leveldb::RandomAccessFile> file(opened);
    leveldb::Options options;
    options.comparator = order;
    leveldb::Table* raw = nullptr;
    if (!leveldb::Table::Open(options, file.get(), size, &raw).ok()) continue;
    std::unique_ptr<leveldb::Table> open(raw);
    std::unique_ptr<leveldb::Iterator> it(open->NewIterator(leveldb::ReadOptions()));
    it->Seek(SeekKey(key));
    // Seek stops at the first entry not before the key, which may belong to another key, so the
    // part before the trailer must match. The tag's type is not checked: a deletion counts as
    // holding the key too.
    if (!it->Valid() || it->key().size() < kTrailer ||
        leveldb::Slice(it->key().data(), it->key().size() - kTrailer) != leveldb::Slice(key)) {
      continue;
    }
    *table = *name;
    *block_offset = open->ApproximateOffsetOf(SeekKey(key));
    return true;
  }
  return false;
}

bool DamageStore(const std::string& folder, StoreDamage damage, const std::string& key, std::string* error) {
  // Returns false so that `done || fail(words)` gives true, and leaves `error` alone, when the
  // step worked.
  const auto fail = [error](const std::string& words) {
    *error = words;
    return false;
  };
  const std::string manifest = CurrentManifest(folder);
  const std::vector<std::string> logs = StoreFiles(folder, ".log");
  const std::vector<std::string> tables = StoreFiles(folder, ".ldb");
  std::error_code ignored;
  switch (damage) {
    case StoreDamage::kCurrentRemoved:
      return fs::remove(folder + "/CURRENT", ignored) || fail("no CURRENT in " + folder);
    case StoreDamage::kCurrentGarbage:
      return WriteFile(folder + "/CURRENT", "\x93garbage\x01") || fail("CURRENT cannot be written");
    case StoreDamage::kManifestRemoved:
      if (manifest.empty()) return fail("CURRENT names no manifest in " + folder);
      return fs::remove(folder + "/" + manifest, ignored) || fail("no " + manifest);
    case StoreDamage::kManifestTruncated: {
      if (manifest.empty()) return fail("CURRENT names no manifest in " + folder);
      const std::vector<LogRecordSpan> records = LogRecords(folder + "/" + manifest);
      if (records.empty()) return fail(manifest + " holds no record");
      // Into the last record, the newest list of files.
      return CutFile(folder + "/" + manifest, records.back().offset + kHeaderSize + records.back().payload / 2) ||
             fail("cannot cut " + manifest);
    }
    case StoreDamage::kLogCut:
    case StoreDamage::kLogFlipped: {
      if (logs.empty()) return fail("no log in " + folder);
      const std::string path = folder + "/" + logs.back();
      std::vector<LogRecordSpan> records = LogRecords(path);
      if (records.empty()) return fail(logs.back() + " holds no record");
      LogRecordSpan target = records.back();
      if (!key.empty()) {
        std::string data;
        ReadFile(path, &data);
        const auto holds = [&](const LogRecordSpan& record) {
          return data.substr(record.offset + kHeaderSize, record.payload).find(key) != std::string::npos;
        };
        // The key's bytes may lie anywhere in a payload, in a value too. The first such record in
        // file order is taken, not the newest, and a key split between two fragments is not found.
        const auto found = std::find_if(records.begin(), records.end(), holds);
        if (found == records.end()) return fail("no record of " + logs.back() + " holds " + key);
        target = *found;
      }
      // The header stays whole. In a payload of 40, a cut keeps 20 bytes and a flip changes bytes
      // 20 to 23, which the record's checksum then no longer matches.
      const uint64_t middle = target.offset + kHeaderSize + target.payload / 2;
      if (damage == StoreDamage::kLogCut) return CutFile(path, middle) || fail("cannot cut " + logs.back());
      return FlipBytes(path, middle) || fail("cannot flip bytes of " + logs.back());
    }
    case StoreDamage::kLogRemoved:
      if (logs.empty()) return fail("no log in " + folder);
      return fs::remove(folder + "/" + logs.back(), ignored) || fail("cannot remove " + logs.back());
    case StoreDamage::kTableRemoved:
    case StoreDamage::kTableTruncated:
    case StoreDamage::kTableFlipped: {
      if (tables.empty()) return fail("no table in " + folder);
      std::string table = tables.back();
      // Without a key this stays 0, where a table's first data block begins.
      uint64_t block = 0;
      if (!key.empty() && !FindTableBlock(folder, key, &table, &block)) return fail("no table holds " + key);
      const std::string path = folder + "/" + table;
      if (damage == StoreDamage::kTableRemoved) return fs::remove(path, ignored) || fail("cannot remove " + table);
      if (damage == StoreDamage::kTableTruncated) {
        // The footer that locates a table's index is its last bytes, so half a table cannot be
        // opened.
        return CutFile(path, fs::file_size(path, ignored) / 2) || fail("cannot cut " + table);
      }
      // Past the block's first entry header, inside what it holds.
      return FlipBytes(path, block + 8) || fail("cannot flip bytes of " + table);
    }
  }
  return fail("an unknown kind of damage");
}

}  // namespace syncer::testing
