/*
 * Pins the key formats to exact bytes, since keys already stored in a database can be found again
 * only if the builders keep producing the same ones. The first group covers objects, markers,
 * chunks, parcels, snapshots and fragments, both for accepted input and for types that must give
 * an empty key and a log line. The index tests hold each way of building an entry to one plain
 * join. The sort key tests check that comparing encoded bytes gives the order of the numbers
 * themselves.
 */
#include "syncer/core/store/keys.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/runtime/order.h"
#include "syncer/core/runtime/random.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;

const std::string kUserId = "abcAEAuser1";
const std::string kThreadId = "abcAAAthrd1";
const std::string kDocumentId = "abcABAdocum";
const std::string kOrg = std::string(15, 'o');
const std::string kRecord = std::string(18, 'r');
// Built from the constants above, so it must stay below them: strings at namespace scope are
// initialised in the order they are defined. The lengths of kOrg and kRecord matter too, as
// "kr-v:short/x/y" has as many slashes but does not split.
const std::string kRecordView = "kr-v:" + kOrg + "/" + kRecord + "/" + kUserId;
const std::string kThreadRecordView = kRecordView + "/" + kThreadId;

// Takes ints so that zero bytes and bytes above 0x7f can be listed plainly; a string made from a
// literal would end at its first zero byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text += static_cast<char>(b);
  return text;
}

// ---- objects, markers, chunks, parcels, snapshots and fragments

TEST(KeyTest, ObjectKeysByteForByte) {
  struct Case {
    proto::id::Type type;
    std::string id;
    std::string key;
  };
  // Types 0, 26, 52 and 61 sit at the edges of the letter ranges and give 'A', 'a', '0' and '9'.
  // The rows with an empty id check the scan prefixes. In the view rows the middle part is the
  // user id for three parts and the thread id for four.
  const Case cases[] = {
      {proto::id::THREAD, "ABCDEFGHIJK", "object/A/ABCDEFGHIJK"},
      {static_cast<proto::id::Type>(26), "x", "object/a/x"},
      {static_cast<proto::id::Type>(52), "x", "object/0/x"},
      {static_cast<proto::id::Type>(61), "x", "object/9/x"},
      {proto::id::THREAD, "", "object/A/"},
      {proto::id::KESTRANE_RECORD, "", "object/kr/"},
      {proto::id::KESTRANE_RECORD_VIEW, "", "object/kr-v/"},
      {proto::id::KESTRANE_RECORD, "kr:rec/1", "object/kr/kr:rec/1"},
      {proto::id::KESTRANE_RECORD_VIEW, kRecordView, "object/kr-v/" + kUserId + "/" + kRecordView},
      {proto::id::KESTRANE_RECORD_VIEW, kThreadRecordView, "object/kr-v/" + kThreadId + "/" + kThreadRecordView},
      // A view id that does not split keeps "kr-v" alone.
      {proto::id::KESTRANE_RECORD_VIEW, "kr-v:short/x/y", "object/kr-v/kr-v:short/x/y"},
      {proto::id::KESTRANE_RECORD_DESCRIBE_VIEW, "krd-v:a/b/c", "object/krd-v/b/krd-v:a/b/c"},
      {proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW, "krd-v:a/bb/c/d/e", "object/krd-v/bb/krd-v:a/bb/c/d/e"},
  };
  // A reused buffer holds a longer key of before.
  std::string buffer = "object/kr-v/" + kUserId + "/" + kRecordView + "/left over";
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectKey(c.type, c.id), c.key) << c.id;
    // The buffer is carried from row to row, so each call also has to replace the key of the row
    // before.
    EXPECT_TRUE(SetObjectKey(c.type, c.id, &buffer)) << c.id;
    EXPECT_EQ(buffer, c.key) << c.id;
  }
  // From here the type is read from the id alone. A temporary id carries its letter after "temp:",
  // so "temp:Dxyz" is filed under 'D'.
  EXPECT_EQ(ObjectKey(kThreadId), "object/A/" + kThreadId);
  EXPECT_EQ(ObjectKey("temp:Dxyz"), "object/D/temp:Dxyz");
  EXPECT_EQ(ObjectKey("kr:x"), "object/kr/kr:x");
  EXPECT_EQ(ObjectKey(kRecordView), "object/kr-v/" + kUserId + "/" + kRecordView);
  EXPECT_EQ(ObjectKey("krd-v:a/b/c"), "object/krd-v/b/krd-v:a/b/c");
}

// Ids arrive from the server and the page: those without an object key give
// an empty key and a log line, never a stop.
TEST(KeyTest, IdsWithoutAnObjectKey) {
  LogCapture log;
  for (const std::string& id : {std::string("s:row;col"), std::string("temp:s:temp:Ax;c"),
                                std::string("navigation:home"), std::string("no form"), std::string()}) {
    EXPECT_EQ(ObjectKey(id), "") << id;
  }
  // kThreadId has a key under its own type, so the empty result shows that the type passed in
  // decides, not the id. The -1 checks the lower bound of the letter range.
  EXPECT_EQ(ObjectKey(proto::id::COLLAB, kThreadId), "");
  EXPECT_EQ(ObjectKey(static_cast<proto::id::Type>(-1), kThreadId), "");
  // Starts from a valid key, so that the empty buffer afterwards can only come from the failed
  // call clearing it.
  std::string buffer = "object/A/" + kThreadId;
  EXPECT_FALSE(SetObjectKey(proto::id::COLLAB, kThreadId, &buffer));
  EXPECT_EQ(buffer, "");
  EXPECT_TRUE(log.Contains("No object key for id 's:row;col' of type 79"));
}

TEST(KeyTest, AnyIdGetsAKeyOrNoneButNeverAStop) {
  LogCapture log;
  std::vector<std::string> ids;
  // Ten prefixes with 40 lengths each give 400 ids that start like a known form and go on with
  // random bytes, which takes the parsers through cut-off and malformed input. The 65536-byte id
  // added below covers sheer length.
  for (const char* prefix : {"", "temp:", "temp:s:", "s:", "kr:", "kr-v:", "krd-v:", "navigation:", "abcA", "abc9"}) {
    for (int length = 0; length < 40; ++length) {
      std::string id = prefix;
      for (int i = 0; i < length; ++i) id += static_cast<char>(GenerateRandomUint32(255));
      ids.push_back(id);
    }
  }
  ids.push_back(std::string(1 << 16, 'x'));
  for (const std::string& id : ids) {
    const std::string key = ObjectKey(id);
    // Either outcome is accepted here; only a key that was built has to start with the family
    // prefix and end with the id unchanged.
    if (key.empty()) continue;
    EXPECT_EQ(key.compare(0, 7, "object/"), 0);
    EXPECT_EQ(key.compare(key.size() - id.size(), id.size(), id), 0);
  }
}

TEST(KeyTest, OtherFamiliesByteForByte) {
  EXPECT_EQ(DirtyKey(kThreadId), "dirty/" + kThreadId);
  EXPECT_EQ(TempIdKey("temp:Axyz"), "tempid/temp:Axyz");
  EXPECT_EQ(ChunkPrefix(kThreadId), "chunk/" + kThreadId + "/");
  EXPECT_EQ(ChunkKey(kThreadId, "row"), "chunk/" + kThreadId + "/row");
  EXPECT_EQ(DirtyChunkKey(kThreadId, "row"), "dchunk/" + kThreadId + "/row");
  // The letter is 'A' plus the type's number, so these lines also fix the enum numbers: 'C' means
  // 2, 'E' 4 and 'F' 5. Renumbering a type would move its stored parcels to another key.
  EXPECT_EQ(ParcelKey(Parcel::ELEMENT_RESOURCE_MANIFEST, "x"), "parcel/data/C/x");
  EXPECT_EQ(ParcelKey(Parcel::THUMBNAIL, ""), "parcel/data/A/");
  EXPECT_EQ(ParcelDownloadKey(Parcel::THUMBNAIL, "k", "7"), "parcel/download/A/k/7");
  EXPECT_EQ(ParcelDownloadKey(Parcel::KESTRANE_RECORD_DESCRIBE, "k", ""), "parcel/download/E/k/");
  EXPECT_EQ(ParcelPendingKey(Parcel::KESTRANE_MESSAGE_DATA, "k"), "parcel/pending/F/k");
  EXPECT_EQ(ParcelKey(static_cast<Parcel_Type>(25), "k"), "parcel/data/Z/k");
  EXPECT_EQ(LocalDocumentSnapshotPrefix(kDocumentId), "local-document-snapshots/" + kDocumentId + "/");
  EXPECT_EQ(LocalDocumentSnapshotKey("D", 1), "local-document-snapshots/D/" + Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(LocalDocumentSnapshotMetadataKey(0x0102),
            "local-document-snapshots-metadata/" + Bytes({0, 0, 0, 0, 0, 0, 1, 2}));
  // 255 ends in the bytes 00 ff and 256 in 01 00, so the order holds only with the most
  // significant byte first.
  EXPECT_LT(LocalDocumentSnapshotKey("D", 255), LocalDocumentSnapshotKey("D", 256));
  EXPECT_EQ(FragmentKey("Thread/all", "", "q7"), "fragment/Thread/all>/q7");
  EXPECT_EQ(FragmentKey("Thread/all", "x", "q7"), "fragment/Thread/all/x>/q7");
  EXPECT_EQ(FragmentCollectionKey("Thread/all", "x"), "fragment_collection/Thread/all/x");
  EXPECT_EQ(FragmentCollectionKey("Thread/all", ""), "fragment_collection/Thread/all");
  // Families never meet in a scan.
  EXPECT_LT(LocalDocumentSnapshotMetadataKey(INT64_MAX), LocalDocumentSnapshotPrefix(""));
  // The names part after "local-document-snapshots", where '-' (0x2d) meets '/' (0x2f), so the
  // size key stays outside a scan of the snapshots.
  EXPECT_LT(std::string("local-document-snapshots-storage-size/"), LocalDocumentSnapshotPrefix(""));
  // Even with '~', a high byte, in each part, the fragment key comes first: '/' (0x2f) is compared
  // with '_' (0x5f) before any id is reached.
  EXPECT_LT(FragmentKey("~", "~", "~"), FragmentCollectionKey("", ""));
}

TEST(KeyTest, ParcelTypesWithoutALetter) {
  LogCapture log;
  // 26 is the first number past 'Z' and -1 the first below 'A'. The download key must stay wholly
  // empty: with the version still appended it would come out as "/1".
  for (int number : {26, 100, -1}) {
    const auto type = static_cast<Parcel_Type>(number);
    EXPECT_EQ(ParcelKey(type, "k"), "") << number;
    EXPECT_EQ(ParcelDownloadKey(type, "k", "1"), "") << number;
    EXPECT_EQ(ParcelPendingKey(type, "k"), "") << number;
  }
  EXPECT_TRUE(log.Contains("No parcel key for parcel type 26"));
}

TEST(KeyTest, ChunkSeparator) {
  LogCapture log;
  EXPECT_EQ(FindChunkSeparatorIndex("abc/def"), 3);
  EXPECT_EQ(FindChunkSeparatorIndex("/def"), 0);
  // Must run before the "abcdef" call. Both "/def" and "abcdef" return 0, and the log is what
  // shows that only the second lacks a separator.
  EXPECT_FALSE(log.Contains("Failed to find separator index"));
  EXPECT_EQ(FindChunkSeparatorIndex("abcdef"), 0);
  EXPECT_TRUE(log.Contains("Failed to find separator index: abcdef"));
}

// ---- index lists

TEST(IndexKeyTest, ListSortKeyHashId) {
  // Inverting 5 turns its last byte 0x05 into 0xfa and the seven zero bytes before it into 0xff.
  EXPECT_EQ(IndexKey("Thread/all", EncodeUint64Key(5, true), "abcAAAthrd1"),
            "index/Thread/all/" + Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfa}) + "#abcAAAthrd1");
  EXPECT_EQ(IndexKey("ThreadMember/abcAAAthrd1", "abcAFAmembr", "abcAFAmembr"),
            "index/ThreadMember/abcAAAthrd1/abcAFAmembr#abcAFAmembr");
  // The folder-object lists keep inverted ordering keys, so they list last
  // first.
  EXPECT_EQ(IndexKey("FolderObject/folder/abcAOAfoldr", Order::Invert("abc"), "abcAQAfobjt"),
            "index/FolderObject/folder/abcAOAfoldr/ZYX~#abcAQAfobjt");
  // "aab" sorts before "aac", so once inverted it must sort after it.
  EXPECT_GT(IndexKey("L", Order::Invert("aab"), "x"), IndexKey("L", Order::Invert("aac"), "x"));
}

// Every way of building an entry key gives the bytes of the plain join, also
// for empty parts, bytes that are not text and parts longer than a writer's
// buffer on the stack.
TEST(IndexKeyTest, EveryBuilderGivesThePlainJoin) {
  struct Case {
    const char* name;
    std::string list;
    std::string sort_key;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"a number list", "Thread/all", EncodeUint64Key(7, true), "abcAAAthrd1"},
      {"a child list", "ThreadMember/abcAAAthrd1", "abcAFAmembr", "abcAFAmembr"},
      {"an empty list name", "", "k", "abcAAAthrd1"},
      {"an empty sort key", "Section/abcABAdocum", "", "abcACAsect1"},
      {"an empty id", "Thread/all", "k", ""},
      {"all empty", "", "", ""},
      {"zeros, slashes and hashes", "L/#", Bytes({0, 0x23, 0x2f, 0, 0xff}), "#/"},
      {"a long list name", "Message/annotation/" + std::string(300, 'x'), EncodeUint64Key(1, false), "abcADAmsg01"},
      {"a long id", "Thread/all", EncodeUint64Key(1, true), std::string(200, 'i')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is joined with no help from the builders under test. With all parts empty it
    // is "index//#", 8 bytes, which IndexKeySize must reach as 6 + 1 + 1.
    const std::string joined = "index/" + c.list + "/" + c.sort_key + "#" + c.id;
    EXPECT_EQ(IndexKey(c.list, c.sort_key, c.id), joined);
    EXPECT_EQ(IndexKeySize(c.list, c.sort_key, c.id), joined.size());
    // A reused buffer that held a longer and then a shorter key.
    std::string reused(joined.size() + 40, '?');
    SetIndexKey(c.list, c.sort_key, c.id, &reused);
    EXPECT_EQ(reused, joined);
    reused = "?";
    SetIndexKey(c.list, c.sort_key, c.id, &reused);
    EXPECT_EQ(reused, joined);
    // One byte longer than the key: the last '?' must survive, which shows that FillIndexKey
    // writes neither a terminator nor anything else past the size it was promised.
    std::string filled(joined.size() + 1, '?');
    const char* end = FillIndexKey(c.list, c.sort_key, c.id, filled.data());
    EXPECT_EQ(end - filled.data(), static_cast<std::ptrdiff_t>(joined.size()));
    EXPECT_EQ(filled, joined + "?");
  }
}

TEST(SortKeyTest, Uint64KeysAreBigEndianAndInvertedForDescending) {
  EXPECT_EQ(EncodeUint64Key(1, false), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(EncodeUint64Key(1, true), Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(EncodeUint64Key(0x0102030405060708ULL, false), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));

  // 255 and 256 straddle a byte boundary, 1 << 63 has only the top bit set, and 0x23 is the byte
  // '#', which also separates sort key from id in an index entry.
  const std::vector<uint64_t> values = {0, 1, 255, 256, 0x23, uint64_t{1} << 63, UINT64_MAX - 1, UINT64_MAX};
  for (bool descending : {false, true}) {
    std::vector<std::string> keys;
    for (uint64_t value : values) {
      keys.push_back(EncodeUint64Key(value, descending));
      EXPECT_EQ(DecodeUint64Key(keys.back(), descending), value) << value;
      // Every byte of the buffer written, and read back as the value.
      char into[9] = "????????";
      EncodeUint64KeyTo(value, descending, into);
      EXPECT_EQ(DecodeUint64Key(std::string(into, 8), descending), value) << value;
    }
    // Byte order is numeric order, reversed when descending.
    std::vector<uint64_t> sorted_by_key = values;
    // std::string compares chars as unsigned bytes, as LevelDB's bytewise comparator does, so this
    // sort stands for the order in the database.
    std::sort(sorted_by_key.begin(), sorted_by_key.end(),
              [&](uint64_t a, uint64_t b) { return EncodeUint64Key(a, descending) < EncodeUint64Key(b, descending); });
    std::vector<uint64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    if (descending) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(sorted_by_key, expected);
  }
  // A wrong length gives a plain 0 in both directions; the descending case must not return it
  // inverted as UINT64_MAX.
  for (const std::string& wrong : {std::string(7, '\0'), std::string(9, '\0'), std::string()}) {
    EXPECT_EQ(DecodeUint64Key(wrong, false), 0u);
    EXPECT_EQ(DecodeUint64Key(wrong, true), 0u);
  }
}

TEST(SortKeyTest, DescendingDoublesPutLargerValuesFirstAndBothZerosTogether) {
  const double values[] = {std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::max(),
                           2.5,
                           1.0,
                           std::numeric_limits<double>::denorm_min(),
                           0.0,
                           -std::numeric_limits<double>::denorm_min(),
                           -1.0,
                           -2.5,
                           std::numeric_limits<double>::lowest(),
                           -std::numeric_limits<double>::infinity()};
  // Neighbours are enough, since the order of the keys is transitive. The tightest spot is around
  // zero: before the final inversion the smallest positive value maps to 0x8000000000000001, zero
  // to 0x8000000000000000 and the smallest negative one to 0x7fffffffffffffff.
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(EncodeDescendingDouble(values[i - 1]), EncodeDescendingDouble(values[i]))
        << values[i - 1] << " before " << values[i];
  }
  // Every byte of the buffer written: buffers filled apart end up alike.
  for (double value : values) {
    char zeros[8] = {}, ones[8];
    std::memset(ones, 0xff, sizeof(ones));
    EncodeDescendingDoubleTo(value, zeros);
    EncodeDescendingDoubleTo(value, ones);
    EXPECT_EQ(std::string(zeros, 8), std::string(ones, 8)) << value;
  }
  EXPECT_EQ(EncodeDescendingDouble(0.0), EncodeDescendingDouble(-0.0));
  EXPECT_EQ(EncodeDescendingDouble(0.0).size(), 8u);
  EXPECT_LT(EncodeDescendingDouble(-0.0), EncodeDescendingDouble(-1.0));
}

// ---- checksums

TEST(KeyTest, ChecksumKeysJoinPrefixAndId) {
  // These builders differ only in their prefix, so a distinct literal for each catches two that
  // were swapped.
  EXPECT_EQ(ObjectChecksumKey("x"), "checksum/object/x");
  EXPECT_EQ(RootChecksumKey("x"), "checksum/root/x");
  EXPECT_EQ(SafeRootKey("x"), "checksum/safe/x");
  EXPECT_EQ(FreshRootKey("x"), "checksum/fresh/x");
  EXPECT_EQ(OpenedRootKey(""), "checksum/opened/");
}

}  // namespace
}  // namespace syncer
