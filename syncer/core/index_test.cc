/*
 * Pins down the byte layout of index keys and the way Index reads, deletes and moves the entries
 * stored under them. The first tests call the key encoders on their own. The fixture tests stage
 * entries in a write batch, commit it, and read the lists back through an Index over the same test
 * database. A staged entry is not in the database until its batch is committed, so the order of
 * those steps matters. Where a Changes object goes along with the writes, it is serialized
 * afterwards to see which lists were reported.
 */
#include "syncer/core/index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/changes.h"
#include "syncer/core/order.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::TestDatabase;

// Appending one char at a time keeps zero bytes, which a plain string literal converted to
// std::string would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text += static_cast<char>(b);
  return text;
}

TEST(SortKeyTest, Uint64KeysAreBigEndianAndInvertedForDescending) {
  EXPECT_EQ(EncodeUint64Key(1, false), Bytes({0, 0, 0, 0, 0, 0, 0, 1}));
  // The descending key is the bitwise complement of the ascending one, so 1 turns from 00...01
  // into ff...fe and larger values get smaller keys.
  EXPECT_EQ(EncodeUint64Key(1, true), Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
  EXPECT_EQ(EncodeUint64Key(0x0102030405060708ULL, false), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));

  // Values at byte borders catch a wrong byte order: in little-endian form 256 (00 01 ...) would
  // sort before 255 (ff 00 ...). The value with only the top bit set would sort first if it were
  // treated as signed, and 0x23 is the byte of '#', the separator in index keys.
  const std::vector<uint64_t> values = {0, 1, 255, 256, 0x23, uint64_t{1} << 63, UINT64_MAX - 1, UINT64_MAX};
  for (bool descending : {false, true}) {
    std::vector<std::string> keys;
    for (uint64_t value : values) {
      keys.push_back(EncodeUint64Key(value, descending));
      EXPECT_EQ(DecodeUint64Key(keys.back(), descending), value) << value;
    }
    // Byte order is numeric order, reversed when descending.
    std::vector<uint64_t> sorted_by_key = values;
    // std::string compares its chars as unsigned bytes, so 0xff sorts after 0x01 here whatever the
    // signedness of char.
    std::sort(sorted_by_key.begin(), sorted_by_key.end(),
              [&](uint64_t a, uint64_t b) { return EncodeUint64Key(a, descending) < EncodeUint64Key(b, descending); });
    std::vector<uint64_t> expected = values;
    std::sort(expected.begin(), expected.end());
    if (descending) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(sorted_by_key, expected);
  }
  // A key that is not exactly 8 bytes decodes to 0 in both directions; the inversion is not
  // applied to that fallback, so the result looks the same as a stored 0.
  for (const std::string& wrong : {std::string(7, '\0'), std::string(9, '\0'), std::string()}) {
    EXPECT_EQ(DecodeUint64Key(wrong, false), 0u);
    EXPECT_EQ(DecodeUint64Key(wrong, true), 0u);
  }
}

TEST(SortKeyTest, DescendingDoublesPutLargerValuesFirstAndBothZerosTogether) {
  // Ordered from largest to smallest, so the encoded neighbours must strictly increase. The two
  // denormals check that the tiniest nonzero values keep keys of their own on either side of zero.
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
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(EncodeDescendingDouble(values[i - 1]), EncodeDescendingDouble(values[i]))
        << values[i - 1] << " before " << values[i];
  }
  // The two zeros compare equal but differ in the sign bit, so keys taken straight from the bits
  // would split equal scores into two groups.
  EXPECT_EQ(EncodeDescendingDouble(0.0), EncodeDescendingDouble(-0.0));
  EXPECT_EQ(EncodeDescendingDouble(0.0).size(), 8u);
  EXPECT_LT(EncodeDescendingDouble(-0.0), EncodeDescendingDouble(-1.0));
}

TEST(SortKeyTest, NumericLists) {
  // Some lists are matched by their whole name, others with an id behind it; "Thread/workgroup"
  // counts both ways.
  for (const char* name :
       {"Thread/all", "Thread/created", "Thread/private", "Thread/messages/all", "Thread/messages/unread",
        "Thread/unread", "Thread/channel/all", "Thread/shared", "Signal/all", "Signal/unread", "Thread/chat/all",
        "Thread/workgroup", "Thread/workgroup/abcARAwkgrp", "Message/reply-chain/abcADAmessg"}) {
    EXPECT_TRUE(IsNumericIndex(name)) << name;
  }
  // Near misses: an extra component after a full name, another letter case, a kind without a list,
  // and "Message/reply", which is only the beginning of an accepted name.
  for (const char* name :
       {"Thread/starred", "Message/annotation", "Thread/all/x", "thread/all", "Signal", "", "Message/reply"}) {
    EXPECT_FALSE(IsNumericIndex(name)) << name;
  }
}

TEST(IndexKeyTest, ListSortKeyHashId) {
  // Inverting 5 leaves 0xff - 0x05 = 0xfa in the last byte.
  EXPECT_EQ(IndexKey("Thread/all", EncodeUint64Key(5, true), "abcAAAthrd1"),
            "index/Thread/all/" + Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfa}) + "#abcAAAthrd1");
  // A list sorted by id carries the id twice, once as the sort key and once after the '#'.
  EXPECT_EQ(IndexKey("ThreadMember/abcAAAthrd1", "abcAFAmembr", "abcAFAmembr"),
            "index/ThreadMember/abcAAAthrd1/abcAFAmembr#abcAFAmembr");
  // The folder-object lists keep inverted ordering keys, so they list last
  // first.
  EXPECT_EQ(IndexKey("FolderObject/folder/abcAOAfoldr", Order::Invert("abc"), "abcAQAfobjt"),
            "index/FolderObject/folder/abcAOAfoldr/ZYX~#abcAQAfobjt");
  // Going by the mapping above, "aab" becomes "ZZY~" and "aac" becomes "ZZX~", so the later
  // ordering key yields the smaller index key.
  EXPECT_GT(IndexKey("L", Order::Invert("aab"), "x"), IndexKey("L", Order::Invert("aac"), "x"));
}

class IndexTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns only from this helper; after a failed write the calling test still runs
  // on, with the failure recorded.
  void Commit(leveldb::WriteBatch* batch) { ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), batch).ok()); }

  std::vector<std::string> Ids(const std::string& list) {
    std::vector<std::string> ids;
    index_.ListIds(list, &ids);
    return ids;
  }

  // Must stay declared before index_, whose initializer calls test_.db(); members are constructed
  // in declaration order.
  TestDatabase test_;
  Index index_{test_.db()};
};

TEST_F(IndexTest, WritersPutAndDeleteEntriesAndReportTheList) {
  leveldb::WriteBatch batch;
  Changes changes(Changes::LOCAL);
  // Both thread entries use the descending form, so 200 yields the smaller key and abcAAAnew01
  // lists first although it is written second.
  WriteIndexEntryUint64(&batch, &changes, "Thread/all", "abcAAAold01", 100, false, true);
  WriteIndexEntryUint64(&batch, &changes, "Thread/all", "abcAAAnew01", 200, false, true);
  WriteIndexEntryDouble(&batch, &changes, "Contact/affinity", "abcAJAcont1", 0.5, false);
  // With a null Changes the entry is still written but no list is reported, which is why two lists
  // and not three are expected below.
  WriteIndexEntry(&batch, nullptr, "Section/abcABAdocum", "abcACAsect1", "m", false);
  Commit(&batch);
  EXPECT_EQ(Ids("Thread/all"), (std::vector<std::string>{"abcAAAnew01", "abcAAAold01"}));
  EXPECT_EQ(Ids("Contact/affinity"), std::vector<std::string>{"abcAJAcont1"});

  ChangesData data;
  changes.Serialize(&data, false);
  ASSERT_EQ(data.indexes_size(), 2);
  // Thread/all was written first but is reported second, so the report does not follow write
  // order. Its two entries are gathered into one record with two ids.
  EXPECT_EQ(data.indexes(1).index_id(), "Thread/all");
  EXPECT_FALSE(data.indexes(1).in_place());
  EXPECT_EQ(data.indexes(1).ids_size(), 2);

  // A removal names the sort key the entry was written with.
  leveldb::WriteBatch removal;
  // The sort key is part of the database key, so 101 addresses an entry that does not exist.
  // LevelDB accepts deleting an absent key, hence the commit succeeds and both entries remain.
  WriteIndexEntryUint64(&removal, nullptr, "Thread/all", "abcAAAold01", 101, true, true);
  Commit(&removal);
  EXPECT_EQ(Ids("Thread/all").size(), 2u);
  leveldb::WriteBatch exact;
  WriteIndexEntryUint64(&exact, nullptr, "Thread/all", "abcAAAold01", 100, true, true);
  Commit(&exact);
  EXPECT_EQ(Ids("Thread/all"), std::vector<std::string>{"abcAAAnew01"});
}

TEST_F(IndexTest, EqualSortKeysListByIdAndEntriesGiveBackTheirSortKeys) {
  // Rows that would mislead a split at the first '#': the key of "c" ends in byte 0x23, which is
  // '#', "d" has one in the middle of its sort key, and "e" has an empty sort key.
  const std::vector<std::pair<std::string, std::string>> written = {
      {"b", "k"}, {"a", "k"}, {"c", EncodeUint64Key(0x23, false)}, {"d", "k#x"}, {"e", ""}};
  leveldb::WriteBatch batch;
  for (const auto& [id, sort_key] : written) WriteIndexEntry(&batch, nullptr, "L", id, sort_key, false);
  Commit(&batch);
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("L", &entries);
  // The order is that of sort key, '#' and id taken together: "c" starts with a zero byte, "e" is
  // just "#e", "k#a" and "k#b" differ only in the id, and "k#x#d" follows because 'x' is greater
  // than 'b'.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"c", EncodeUint64Key(0x23, false)}, {"e", ""}, {"a", "k"}, {"b", "k"}, {"d", "k#x"}};
  EXPECT_EQ(entries, expected);
}

TEST_F(IndexTest, AStoredEntryThatDoesNotEndInItsIdIsSkipped) {
  // Put directly, because the writer keeps key and value in step. The value is longer than the
  // whole key, so subtracting the lengths without a check would wrap around.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "index/L/short#x", "a much longer value than the key").ok());
  leveldb::WriteBatch batch;
  WriteIndexEntry(&batch, nullptr, "L", "y", "s", false);
  Commit(&batch);
  syncer::testing::LogCapture log;
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("L", &entries);
  // One bad entry does not end the listing; the good entry in the same list is still returned.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"y", "s"}}));
  EXPECT_TRUE(log.Contains("does not end in its id"));
}

TEST_F(IndexTest, HasEntriesNeedsTheWholeListName) {
  leveldb::WriteBatch batch;
  WriteIndexEntry(&batch, nullptr, "Thread/all", "x", "s", false);
  Commit(&batch);
  EXPECT_TRUE(index_.HasEntries("Thread/all"));
  // "Thread/al" stops inside a component and does not match, while "Thread" matches because a '/'
  // follows it in the stored key.
  EXPECT_FALSE(index_.HasEntries("Thread/al"));
  EXPECT_TRUE(index_.HasEntries("Thread"));
  EXPECT_FALSE(index_.HasEntries("Signal/all"));
}

TEST_F(IndexTest, DeletePrefixAndDeleteAll) {
  // Lives outside the "index/" keys in the same database, so it shows whether DeleteAll reaches
  // too far.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "object/A/abcAAAthrd1", "kept").ok());
  leveldb::WriteBatch batch;
  for (const char* list : {"Thread/all", "Thread/unread", "ThreadMember/x", "Signal/all"}) {
    WriteIndexEntry(&batch, nullptr, list, "id", "s", false);
  }
  Commit(&batch);
  leveldb::WriteBatch deletes;
  // The trailing slash matters: the bytes of "Thread" also begin "ThreadMember/x", which has to
  // survive this delete.
  index_.DeletePrefix(&deletes, "Thread/");
  Commit(&deletes);
  EXPECT_FALSE(index_.HasEntries("Thread/all"));
  EXPECT_FALSE(index_.HasEntries("Thread/unread"));
  EXPECT_TRUE(index_.HasEntries("ThreadMember/x"));
  EXPECT_TRUE(index_.HasEntries("Signal/all"));

  leveldb::WriteBatch all;
  index_.DeleteAll(&all);
  Commit(&all);
  EXPECT_FALSE(index_.HasEntries("ThreadMember/x"));
  EXPECT_FALSE(index_.HasEntries("Signal/all"));
  std::string value;
  EXPECT_TRUE(test_.db()->Get(db::ReadOptions(), "object/A/abcAAAthrd1", &value).ok());
}

TEST_F(IndexTest, MoveEntriesRenamesChildListsOfStoredEntriesOnly) {
  const std::string temp = "temp:Athread";
  const std::string server = "abcAAAthrd1";
  leveldb::WriteBatch batch;
  WriteIndexEntry(&batch, nullptr, "Message/" + temp, "m1", "s1", false);
  WriteIndexEntry(&batch, nullptr, "Message/" + temp, "m2", "s2", false);
  WriteIndexEntry(&batch, nullptr, "ThreadMember/" + temp + "x", "other", "s", false);
  Commit(&batch);

  leveldb::WriteBatch moves;
  // Added to the same batch before the move: not seen by it.
  WriteIndexEntry(&moves, nullptr, "Message/" + temp, "m3", "s3", false);
  Changes changes(Changes::NETWORK);
  // The entries to move are looked up in the database, not in the batch, so a caller that stages
  // new entries alongside a move has to write them under the new id itself.
  index_.MoveEntries(&moves, temp, server, {"Message", "ThreadMember"}, &changes);
  Commit(&moves);

  EXPECT_EQ(Ids("Message/" + server), (std::vector<std::string>{"m1", "m2"}));
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("Message/" + server, &entries);
  // The sort key has to survive the move, since a later removal must name it to hit the entry.
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"m2", "s2"}));
  EXPECT_EQ(Ids("Message/" + temp), std::vector<std::string>{"m3"});
  // A parent id that merely begins with the old one is another parent.
  EXPECT_EQ(Ids("ThreadMember/" + temp + "x"), std::vector<std::string>{"other"});

  ChangesData data;
  changes.Serialize(&data, false);
  // Both kinds are reported although no ThreadMember entry was moved, so the report follows the
  // kinds passed in and not the entries found.
  ASSERT_EQ(data.index_temp_ids_size(), 2);
  EXPECT_EQ(data.index_temp_ids(0).temp_id(), "Message/" + temp);
  EXPECT_EQ(data.index_temp_ids(0).real_id(), "Message/" + server);
  EXPECT_EQ(data.index_temp_ids(1).temp_id(), "ThreadMember/" + temp);
}

}  // namespace
}  // namespace syncer
