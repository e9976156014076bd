/*
 * Checks the entry writers and the Index readers, from the exact records in a batch to the order
 * in which lists come back. The IndexTest cases mostly fill a batch, commit it and then read,
 * because the readers see stored entries and not those still waiting in a batch. The writer test
 * needs no database: it replays the batch through Records and compares the records with keys
 * joined by hand. Malformed entries are put straight into the database, since the writers cannot
 * produce them, and the log is captured to see that they are reported.
 */
#include "syncer/core/store/index.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::TestDatabase;

TEST(SortKeyTest, NumericLists) {
  // Covers the names matched whole and both prefix families, "Thread/workgroup" with and without
  // an id after it.
  for (const char* name :
       {"Thread/all", "Thread/created", "Thread/private", "Thread/messages/all", "Thread/messages/unread",
        "Thread/unread", "Thread/channel/all", "Thread/shared", "Signal/all", "Signal/unread", "Thread/chat/all",
        "Thread/workgroup", "Thread/workgroup/abcARAwkgrp", "Message/reply-chain/abcADAmessg"}) {
    EXPECT_TRUE(IsNumericIndex(name)) << name;
  }
  // Near misses: "Thread/all/x" shows that "Thread/all" is matched whole and not as a prefix,
  // "thread/all" that case counts, and "Message/reply" that a shortened prefix is not enough.
  for (const char* name :
       {"Thread/starred", "Message/annotation", "Thread/all/x", "thread/all", "Signal", "", "Message/reply"}) {
    EXPECT_FALSE(IsNumericIndex(name)) << name;
  }
}

class IndexTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from Commit alone; the calling test is marked as failed but runs
  // on.
  void Commit(leveldb::WriteBatch* batch) { ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), batch).ok()); }

  std::vector<std::string> Ids(const std::string& list) {
    std::vector<std::string> ids;
    index_.ListIds(list, &ids);
    return ids;
  }

  // Must stay above index_: members are initialised in declaration order, and index_ takes its
  // database pointer from this one.
  TestDatabase test_;
  Index index_{test_.db()};
};

TEST_F(IndexTest, WritersPutAndDeleteEntriesAndReportTheList) {
  leveldb::WriteBatch batch;
  Changes changes(Changes::LOCAL);
  // Written oldest first with `descending` set, so the list must come back the other way round:
  // 200 before 100.
  WriteIndexEntryUint64(&batch, &changes, "Thread/all", "abcAAAold01", 100, false, true);
  WriteIndexEntryUint64(&batch, &changes, "Thread/all", "abcAAAnew01", 200, false, true);
  WriteIndexEntryDouble(&batch, &changes, "Contact/affinity", "abcAJAcont1", 0.5, false);
  // With no Changes given, the entry is stored but not reported, which is why two lists and not
  // three are expected below.
  WriteIndexEntry(&batch, nullptr, "Section/abcABAdocum", "abcACAsect1", "m", false);
  Commit(&batch);
  EXPECT_EQ(Ids("Thread/all"), (std::vector<std::string>{"abcAAAnew01", "abcAAAold01"}));
  EXPECT_EQ(Ids("Contact/affinity"), std::vector<std::string>{"abcAJAcont1"});

  ChangesData data;
  changes.Serialize(&data, false);
  ASSERT_EQ(data.indexes_size(), 2);
  // "Thread/all" was written first yet comes second here, after "Contact/affinity", so the
  // serialized order is not the order of the calls. Its two entries share one record with two ids.
  EXPECT_EQ(data.indexes(1).index_id(), "Thread/all");
  EXPECT_FALSE(data.indexes(1).in_place());
  EXPECT_EQ(data.indexes(1).ids_size(), 2);

  // A removal names the sort key the entry was written with.
  leveldb::WriteBatch removal;
  // 101 gives a key that was never stored. Deleting an absent key is no error in LevelDB, so the
  // commit succeeds and both entries stay.
  WriteIndexEntryUint64(&removal, nullptr, "Thread/all", "abcAAAold01", 101, true, true);
  Commit(&removal);
  EXPECT_EQ(Ids("Thread/all").size(), 2u);
  leveldb::WriteBatch exact;
  WriteIndexEntryUint64(&exact, nullptr, "Thread/all", "abcAAAold01", 100, true, true);
  Commit(&exact);
  EXPECT_EQ(Ids("Thread/all"), std::vector<std::string>{"abcAAAnew01"});
}

// The records of a batch, in order: "put " or "delete " with the key, and
// the value of a put.
class Records : public leveldb::WriteBatch::Handler {
 public:
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    records.push_back("put " + key.ToString() + " = " + value.ToString());
  }
  void Delete(const leveldb::Slice& key) override { records.push_back("delete " + key.ToString()); }
  std::vector<std::string> records;
};

// Each writer adds exactly one record to the batch, in call order: a put of
// the joined key with the id as value, or a delete of that key; and reports
// the list with the id, not in place.
TEST(IndexWriterTest, EachWriterAddsTheJoinedKeyInCallOrder) {
  // These two push the key past the 160-byte stack buffer from different sides. The long list
  // gives 6 + 419 + 1 + 8 + 1 + 11 = 446 bytes, the long id 6 + 23 + 1 + 8 + 1 + 200 = 239, so
  // both are built on the heap.
  const std::string long_list = "Message/annotation/" + std::string(400, 'x');
  const std::string long_id = std::string(200, 'i');
  // `write` makes the call under test; the other fields say what it must produce, so the expected
  // key does not come from the code that fills it in place.
  struct Case {
    const char* name;
    std::function<void(leveldb::WriteBatch*, Changes*)> write;
    std::string list;
    std::string sort_key;
    std::string id;
    bool remove;
  };
  const std::vector<Case> cases = {
      {"a number, descending",
       [](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntryUint64(b, c, "Thread/all", "abcAAAthrd1", 5, false, true);
       },
       "Thread/all", EncodeUint64Key(5, true), "abcAAAthrd1", false},
      {"a number, ascending, taken out",
       [](leveldb::WriteBatch* b, Changes* c) {
         // All eight bytes differ, so a swapped or lost byte in the sort key would show in the
         // comparison.
         WriteIndexEntryUint64(b, c, "Message/abcAAAthrd1", "abcADAmsg01", 0x0102030405060708ULL, true, false);
       },
       "Message/abcAAAthrd1", EncodeUint64Key(0x0102030405060708ULL, false), "abcADAmsg01", true},
      {"a double",
       [](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntryDouble(b, c, "Contact/affinity", "abcAJAcont1", -2.5, false);
       },
       "Contact/affinity", EncodeDescendingDouble(-2.5), "abcAJAcont1", false},
      {"a text sort key",
       [](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntry(b, c, "Section/abcABAdocum", "abcACAsect1", "m", false);
       },
       "Section/abcABAdocum", "m", "abcACAsect1", false},
      {"an empty sort key, taken out",
       [](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntry(b, c, "Section/abcABAdocum", "abcACAsect1", "", true);
       },
       "Section/abcABAdocum", "", "abcACAsect1", true},
      {"a list name longer than a key on the stack",
       [&](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntryUint64(b, c, long_list, "abcADAmsg02", 9, false, false);
       },
       long_list, EncodeUint64Key(9, false), "abcADAmsg02", false},
      {"a long id, taken out",
       [&](leveldb::WriteBatch* b, Changes* c) {
         WriteIndexEntryDouble(b, c, "Thread/channel/affinity", long_id, 1.0, true);
       },
       "Thread/channel/affinity", EncodeDescendingDouble(1.0), long_id, true},
  };
  // One at a time, and all in one batch, in order.
  leveldb::WriteBatch all;
  std::vector<std::string> expected_all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Joined here with plain string concatenation, apart from IndexKeySize and FillIndexKey, so a
    // wrong offset or size in either shows up as a different record.
    const std::string key = "index/" + c.list + "/" + c.sort_key + "#" + c.id;
    const std::string record = c.remove ? "delete " + key : "put " + key + " = " + c.id;
    leveldb::WriteBatch batch;
    Changes changes(Changes::LOCAL);
    c.write(&batch, &changes);
    Records records;
    ASSERT_TRUE(batch.Iterate(&records).ok());
    // Comparing with a one-element vector also proves that the writer added nothing else to the
    // batch.
    EXPECT_EQ(records.records, std::vector<std::string>{record});

    ChangesData data;
    changes.Serialize(&data, false);
    ASSERT_EQ(data.indexes_size(), 1);
    EXPECT_EQ(data.indexes(0).index_id(), c.list);
    EXPECT_FALSE(data.indexes(0).in_place());
    ASSERT_EQ(data.indexes(0).ids_size(), 1);
    EXPECT_EQ(data.indexes(0).ids(0), c.id);

    // The same call again, now into the shared batch and without Changes: the record must come out
    // the same.
    c.write(&all, nullptr);
    expected_all.push_back(record);
  }
  Records records;
  ASSERT_TRUE(all.Iterate(&records).ok());
  // Holds for the whole batch only if each writer appends after the earlier records; the keys are
  // not sorted until they reach the database.
  EXPECT_EQ(records.records, expected_all);
}

TEST_F(IndexTest, EqualSortKeysListByIdAndEntriesGiveBackTheirSortKeys) {
  // Each pair is (id, sort key). The number 0x23 ends in the byte of "#", and "k#x" has one in the
  // middle, so a reader that split the key at a "#" instead of by the id's length could cut in the
  // wrong place.
  const std::vector<std::pair<std::string, std::string>> written = {
      {"b", "k"}, {"a", "k"}, {"c", EncodeUint64Key(0x23, false)}, {"d", "k#x"}, {"e", ""}};
  leveldb::WriteBatch batch;
  for (const auto& [id, sort_key] : written) WriteIndexEntry(&batch, nullptr, "L", id, sort_key, false);
  Commit(&batch);
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("L", &entries);
  // "c" leads because its big-endian key starts with zero bytes. "a" and "b" share the sort key
  // "k", so their ids decide, and "k#x#d" follows "k#a" and "k#b" because "x" is the larger byte
  // after "k#".
  std::vector<std::pair<std::string, std::string>> expected = {
      {"c", EncodeUint64Key(0x23, false)}, {"e", ""}, {"a", "k"}, {"b", "k"}, {"d", "k#x"}};
  EXPECT_EQ(entries, expected);
}

TEST_F(IndexTest, AStoredEntryThatDoesNotEndInItsIdIsSkipped) {
  // After "index/L/" the key has 7 bytes left, while the value has 32. Taking the value's length
  // from 7 unsigned would wrap round, so the reader must notice this before it cuts out a sort
  // key.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "index/L/short#x", "a much longer value than the key").ok());
  leveldb::WriteBatch batch;
  WriteIndexEntry(&batch, nullptr, "L", "y", "s", false);
  Commit(&batch);
  syncer::testing::LogCapture log;
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("L", &entries);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"y", "s"}}));
  EXPECT_TRUE(log.Contains("does not end in its id"));
}

TEST_F(IndexTest, ABackwardWalkGivesTheLastEntriesFirstAndStopsWhenAsked) {
  leveldb::WriteBatch batch;
  // Ascending keys put the largest number last, so a backward walk must start at "m5".
  for (uint64_t n = 1; n <= 5; ++n) {
    WriteIndexEntryUint64(&batch, nullptr, "Message/abcAAAthrd1", "m" + std::to_string(n), n, false, false);
  }
  // Neighbours on both sides in key order, which the walk must not see.
  WriteIndexEntry(&batch, nullptr, "Message/abcAAAthrd0", "before", "s", false);
  // This name begins with the walked one, but has "0" where the list prefix has "/". As "/" is the
  // byte just before "0", these entries sort directly after the walked list, where a backward seek
  // could land by mistake.
  WriteIndexEntry(&batch, nullptr, "Message/abcAAAthrd10", "after", "s", false);
  WriteIndexEntry(&batch, nullptr, "Message/abcAAAthrd2", "next", "s", false);
  Commit(&batch);
  auto walk = [&](const std::string& list, size_t wanted) {
    std::vector<std::string> ids;
    index_.ForEachIdBackward(list, [&](const leveldb::Slice& id) {
      ids.push_back(id.ToString());
      // Returns false on the id that reaches `wanted`, and that id is already kept: with 2, the
      // walk ends after "m4".
      return ids.size() < wanted;
    });
    return ids;
  };
  // 100 is more than the list holds, so this walk ends at the list's edge and not because the
  // visitor asked.
  EXPECT_EQ(walk("Message/abcAAAthrd1", 100), (std::vector<std::string>{"m5", "m4", "m3", "m2", "m1"}));
  EXPECT_EQ(walk("Message/abcAAAthrd1", 2), (std::vector<std::string>{"m5", "m4"}));
  EXPECT_EQ(walk("Message/abcAAAnone1", 100), std::vector<std::string>{});
  // The list with the highest keys of the store, and one past every key.
  EXPECT_EQ(walk("Message/abcAAAthrd2", 100), std::vector<std::string>{"next"});
  EXPECT_EQ(walk("Zzz", 100), std::vector<std::string>{});
}

TEST_F(IndexTest, ABackwardWalkOfEntriesGivesEachSortKeyAndPassesOverAMalformedOne) {
  const std::string list = "Message/abcAAAthrd1";
  leveldb::WriteBatch batch;
  // Written out of order on purpose: the order read back must come from the sort keys.
  for (uint64_t usec : {300, 100, 200}) {
    WriteIndexEntryUint64(&batch, nullptr, list, "m" + std::to_string(usec), usec, false, false);
  }
  // An id with the separator in it: the sort key ends where the id begins.
  WriteIndexEntry(&batch, nullptr, list, "k#x", "zz", false);
  WriteIndexEntry(&batch, nullptr, "Message/abcAAAthrd10", "after", "s", false);
  Commit(&batch);
  // Between "zz" and the numbers: a key too short for its value.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "index/" + list + "/short", "a much longer value than the key").ok());

  using Entries = std::vector<std::pair<std::string, std::string>>;
  auto walk = [&](size_t wanted) {
    Entries entries;
    // Both slices are copied at once, because they point into the scan's current entry and do not
    // outlast the visit.
    index_.ForEachEntryBackward(list, [&](const leveldb::Slice& id, const leveldb::Slice& sort_key) {
      entries.emplace_back(id.ToString(), sort_key.ToString());
      return entries.size() < wanted;
    });
    return entries;
  };
  syncer::testing::LogCapture log;
  const Entries all = walk(100);
  // "zz" is the highest key, the malformed "short" comes next, and the numbers are lowest because
  // they start with zero bytes. The "m" entries after "zz" therefore show that the walk goes on
  // past the malformed one.
  EXPECT_EQ(all, (Entries{{"k#x", "zz"},
                          {"m300", EncodeUint64Key(300, false)},
                          {"m200", EncodeUint64Key(200, false)},
                          {"m100", EncodeUint64Key(100, false)}}));
  EXPECT_TRUE(log.Contains("does not end in its id"));
  ASSERT_EQ(all.size(), 4u);
  // The sort key comes back byte for byte, so it decodes to the number written, given the same
  // `descending` flag as the writer had.
  EXPECT_EQ(DecodeUint64Key(all[1].second, false), 300u);
  // The entry passed over does not count towards a stop.
  EXPECT_EQ(walk(2), (Entries{{"k#x", "zz"}, {"m300", EncodeUint64Key(300, false)}}));
  EXPECT_EQ(walk(1), (Entries{{"k#x", "zz"}}));
}

TEST_F(IndexTest, HasEntriesNeedsTheWholeListName) {
  leveldb::WriteBatch batch;
  WriteIndexEntry(&batch, nullptr, "Thread/all", "x", "s", false);
  Commit(&batch);
  EXPECT_TRUE(index_.HasEntries("Thread/all"));
  // The scan looks for "index/Thread/al/", and the slash keeps it from matching
  // "index/Thread/all/".
  EXPECT_FALSE(index_.HasEntries("Thread/al"));
  // Nothing was written to a list named "Thread", but "index/Thread/" is how the key of
  // "Thread/all" begins, and that is all HasEntries asks.
  EXPECT_TRUE(index_.HasEntries("Thread"));
  EXPECT_FALSE(index_.HasEntries("Signal/all"));
}

TEST_F(IndexTest, DeletePrefixAndDeleteAll) {
  // A key outside "index/", to show at the end that even DeleteAll leaves it alone.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), "object/A/abcAAAthrd1", "kept").ok());
  leveldb::WriteBatch batch;
  // "ThreadMember/x" shares its first six letters with the "Thread/" lists but not the slash, so
  // it must outlive DeletePrefix.
  for (const char* list : {"Thread/all", "Thread/unread", "ThreadMember/x", "Signal/all"}) {
    WriteIndexEntry(&batch, nullptr, list, "id", "s", false);
  }
  Commit(&batch);
  leveldb::WriteBatch deletes;
  index_.DeletePrefix(&deletes, "Thread/");
  // The deletes only wait in the batch until this commit; checked earlier, the lists would still
  // be there.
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
  // A list whose parent id is the old one plus "x". A move that matched without the closing "/"
  // would carry this entry along.
  WriteIndexEntry(&batch, nullptr, "ThreadMember/" + temp + "x", "other", "s", false);
  Commit(&batch);

  leveldb::WriteBatch moves;
  // Added to the same batch before the move: not seen by it.
  WriteIndexEntry(&moves, nullptr, "Message/" + temp, "m3", "s3", false);
  Changes changes(Changes::NETWORK);
  // "ThreadMember" has no stored entry under the old parent itself, so for that word the move
  // finds nothing to rewrite.
  index_.MoveEntries(&moves, temp, server, {"Message", "ThreadMember"}, &changes);
  Commit(&moves);

  EXPECT_EQ(Ids("Message/" + server), (std::vector<std::string>{"m1", "m2"}));
  std::vector<std::pair<std::string, std::string>> entries;
  index_.ListEntries("Message/" + server, &entries);
  // The part of the key after the list prefix is carried over unchanged, so "m2" keeps "s2" and
  // the moved list keeps its order.
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"m2", "s2"}));
  // The move deletes just the keys its scan found in the store, so the Put of "m3" in the same
  // batch still lands under the old parent.
  EXPECT_EQ(Ids("Message/" + temp), std::vector<std::string>{"m3"});
  // A parent id that merely begins with the old one is another parent.
  EXPECT_EQ(Ids("ThreadMember/" + temp + "x"), std::vector<std::string>{"other"});

  ChangesData data;
  changes.Serialize(&data, false);
  // One rename for each list word, in the order given, including "ThreadMember", which moved no
  // entries.
  ASSERT_EQ(data.index_temp_ids_size(), 2);
  EXPECT_EQ(data.index_temp_ids(0).temp_id(), "Message/" + temp);
  EXPECT_EQ(data.index_temp_ids(0).real_id(), "Message/" + server);
  EXPECT_EQ(data.index_temp_ids(1).temp_id(), "ThreadMember/" + temp);
}

}  // namespace
}  // namespace syncer
