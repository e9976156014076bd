// Damage done on purpose to the files of a LevelDB store folder, the way
// disks, crashes and backup tools damage them: a file removed, cut short,
// replaced by garbage, or a few bytes flipped inside one record of a log or
// one block of a table. For the tests of what the engine finds, keeps and
// says when its store is damaged.
//
// Each works on a closed store (no LevelDB has the folder open). The helpers
// read the formats themselves, so that a test's damage does not depend on the
// reader it tests. Any thread may call them on a folder no other uses.
#ifndef TESTING_STORE_DAMAGE_H_
#define TESTING_STORE_DAMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace syncer::testing {

// The kinds of damage of the engine's damage tests.
enum class StoreDamage {
  kCurrentRemoved,
  kCurrentGarbage,
  kManifestRemoved,
  kManifestTruncated,
  kLogCut,
  kLogFlipped,
  kLogRemoved,
  kTableRemoved,
  kTableTruncated,
  kTableFlipped,
};
// Words for a test's trace: "CURRENT removed", "the log cut mid-record".
const char* StoreDamageName(StoreDamage damage);

// The names of the folder's files that end in `suffix` (".ldb", ".log") or,
// for "MANIFEST-", begin with it; sorted.
std::vector<std::string> StoreFiles(const std::string& folder, const std::string& kind);
// The manifest CURRENT names; empty when it names none.
std::string CurrentManifest(const std::string& folder);

// The physical records of a log file (a write-ahead log or a manifest), in
// order: where each header begins and how many payload bytes follow it.
struct LogRecordSpan {
  size_t offset = 0;
  size_t payload = 0;
};
std::vector<LogRecordSpan> LogRecords(const std::string& path);

// Flips (inverts) `count` bytes of the file from `offset`; false when the
// file is shorter or cannot be written.
bool FlipBytes(const std::string& path, uint64_t offset, size_t count = 4);
// Cuts the file to `size` bytes.
bool CutFile(const std::string& path, uint64_t size);
bool WriteFile(const std::string& path, const std::string& text);

// The table of the folder that holds `key`, and where in it the block that
// holds the key begins. False when no table holds it.
bool FindTableBlock(const std::string& folder, const std::string& key, std::string* table, uint64_t* block_offset);

// One of the kinds of damage done to the folder. A log record, a table or a
// block to damage is the one holding `key` when one is given: for a log, the
// record of the newest log whose bytes hold the key (cut in the middle of
// its payload, or 4 bytes flipped there); for a table, the table holding the
// key (removed, cut to half, or 4 bytes flipped in the key's block). A log
// removed is the newest.
// Without a key: the last record of the newest log, the newest table, its
// first block. False, with a test failure's words in `error`, when the folder
// has no such file.
bool DamageStore(const std::string& folder, StoreDamage damage, const std::string& key, std::string* error);

}  // namespace syncer::testing

#endif  // TESTING_STORE_DAMAGE_H_
