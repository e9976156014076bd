/*
 * Checks how Storage keeps local document snapshots within a byte budget. The tests save, purge or
 * rebuild through Storage and then compare three things that have to agree: the stored snapshots,
 * one metadata entry per snapshot keyed by time, and a decimal total. Time comes from a clock that
 * moves when a test advances it, which makes keys and the order of eviction predictable. Metrics
 * and captured log lines show which path a save took, and a fault-injecting environment makes
 * commits fail on demand.
 */
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::FakeNetworkDelegate;
using syncer::testing::FaultEnv;
using syncer::testing::LogCapture;
using syncer::testing::ManualClock;
using syncer::testing::TestDatabase;
using Metric = FakeNetworkDelegate::Metric;

constexpr char kInfo[] = "local_document_snapshot_save_info";
constexpr char kError[] = "local_document_snapshot_save_error";

// A snapshot whose stored value is exactly `size` bytes (2 to 129): the page's
// DOM alone, of one repeated character, so that snapshots can be told apart.
LocalDocumentSnapshot SnapshotOfSize(int size, char fill = 'x') {
  LocalDocumentSnapshot snapshot;
  // Two bytes go to the field's tag and length. The length fits in one byte up to 127 characters,
  // hence the limit of 129; SnapshotOfSize(40) carries 38 characters.
  snapshot.set_dom(std::string(size - 2, fill));
  EXPECT_EQ(snapshot.ByteSizeLong(), static_cast<size_t>(size));
  return snapshot;
}

// What the store holds of the snapshot family, read back raw.
struct Stored {
  std::map<std::string, std::string> snapshots;                  // key to value
  std::map<std::string, LocalDocumentSnapshotMetadata> entries;  // key to entry
  // Kept as the stored text, so a check sees the exact bytes. It stays empty when the key is
  // absent, which has_total tells apart from an empty stored value.
  std::string total;
  bool has_total = false;

  int64_t SumOfSnapshots() const {
    int64_t sum = 0;
    for (const auto& [key, value] : snapshots) sum += static_cast<int64_t>(value.size());
    return sum;
  }
};

// Gives each test a fresh database, a frozen clock and a Storage limited to kBudget bytes. gtest
// builds a new fixture per test, so no snapshot, total or metric carries over.
class SnapshotsTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBudget = 100;

  void SetUp() override { storage_.set_network_delegate(&delegate_); }

  // Goes to the database directly, past Storage, so the result does not depend on the code under
  // test. Both prefixes are walked with one scan, and the loops rely on Valid() turning false
  // where the prefix ends.
  Stored Read() {
    Stored stored;
    db::SnapshotScan scan(test_.db());
    for (scan.Seek(kLocalDocumentSnapshotPrefix); scan.Valid(); scan.Next()) {
      stored.snapshots[scan.key().ToString()] = scan.value().ToString();
    }
    for (scan.Seek(kLocalDocumentSnapshotMetadataPrefix); scan.Valid(); scan.Next()) {
      EXPECT_TRUE(stored.entries[scan.key().ToString()].ParseFromArray(scan.value().data(), scan.value().size()));
    }
    stored.has_total = test_.db()->Get(db::ReadOptions(), kLocalDocumentSnapshotStorageSizeKey, &stored.total).ok();
    return stored;
  }

  // Every snapshot has exactly one entry, naming it with its size, and the
  // total is their sum.
  void ExpectConsistent() {
    // All checks work from one Read(). Saves in other threads must have finished by then, since
    // the scan and the lookup of the total are separate steps.
    const Stored stored = Read();
    std::set<std::string> named;
    for (const auto& [key, entry] : stored.entries) {
      ASSERT_TRUE(stored.snapshots.count(entry.snapshot_key())) << "an entry names a missing snapshot";
      EXPECT_EQ(entry.snapshot_size(), static_cast<int64_t>(stored.snapshots.at(entry.snapshot_key()).size()));
      EXPECT_TRUE(named.insert(entry.snapshot_key()).second) << "two entries name one snapshot";
    }
    // Each name was checked to exist and to be new, so equal counts mean that the names and the
    // stored snapshots are the same set.
    EXPECT_EQ(named.size(), stored.snapshots.size()) << "a snapshot has no entry";
    // Compares text: an absent total fails here even for an empty store, whose sum would read "0".
    EXPECT_EQ(stored.total, std::to_string(stored.SumOfSnapshots()));
  }

  // Sets up states that a save would not leave behind, such as a snapshot without an entry.
  // Neither entries nor the total follow along; a test that needs them in step must write them
  // too.
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), key, value).ok());
  }

  bool Save(const std::string& document_id, const LocalDocumentSnapshot& snapshot, Changes* changes = nullptr) {
    return storage_.SaveLocalDocumentSnapshot(document_id, snapshot, "250", changes);
  }

  std::vector<Metric> MetricsNamed(const std::string& name) {
    std::vector<Metric> found;
    for (const Metric& metric : delegate_.metrics()) {
      if (metric.name == name) found.push_back(metric);
    }
    return found;
  }

  // Nothing takes the clock as an argument, yet saves are filed under its time in microseconds,
  // the first under 1000.
  ManualClock clock_{1000};
  FaultEnv env_;
  TestDatabase test_{&env_};
  FakeNetworkDelegate delegate_;
  // Declared last so that it is destroyed first, while the database and the delegate it points to
  // still exist.
  Storage storage_{test_.db(), nullptr, nullptr, nullptr, kBudget};
};

TEST_F(SnapshotsTest, TheFirstSaveCountsTheEmptyStoreThenFilesTheSnapshotItsEntryAndTheTotal) {
  const LocalDocumentSnapshot snapshot = SnapshotOfSize(40);
  ASSERT_TRUE(Save("DOC", snapshot));

  const std::string key = LocalDocumentSnapshotKey("DOC", 1000);
  const Stored stored = Read();
  EXPECT_EQ(stored.snapshots, (std::map<std::string, std::string>{{key, snapshot.SerializeAsString()}}));
  ASSERT_EQ(stored.entries.size(), 1u);
  EXPECT_EQ(stored.entries.begin()->first, LocalDocumentSnapshotMetadataKey(1000));
  EXPECT_EQ(stored.entries.begin()->second.snapshot_key(), key);
  EXPECT_EQ(stored.entries.begin()->second.snapshot_size(), 40);
  EXPECT_EQ(stored.total, "40");

  const std::vector<Metric> metrics = delegate_.metrics();
  // The order matters: the count is reported before the save itself. Its snapshot_size is that of
  // the snapshot being saved, not of what was counted.
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].name, kInfo);
  EXPECT_EQ(metrics[0].arguments,
            (std::map<std::string, std::string>{{"info", "unable to get storage size. generating metadata."},
                                                {"document_id", "DOC"},
                                                {"snapshot_ms", "250"},
                                                {"snapshot_size", "40"}}));
  EXPECT_EQ(metrics[1].name, kInfo);
  EXPECT_EQ(metrics[1].arguments, (std::map<std::string, std::string>{{"info", "snapshot save"},
                                                                      {"document_id", "DOC"},
                                                                      {"snapshot_ms", "250"},
                                                                      {"snapshot_timestamp", "1000"},
                                                                      {"snapshot_size", "40"},
                                                                      {"storage_size", "40"},
                                                                      {"storage_capacity", "100"}}));

  // The total is there now: the next save counts from it.
  clock_.Advance(1);
  // 40 + 20 = 60 stays under 100. Two metrics from the first save and one from this make three, so
  // the store was not counted a second time.
  ASSERT_TRUE(Save("DOC", SnapshotOfSize(20)));
  EXPECT_EQ(Read().total, "60");
  EXPECT_EQ(MetricsNamed(kInfo).size(), 3u);
}

TEST_F(SnapshotsTest, ASnapshotAsLargeAsTheBudgetIsStoredAndOneByteMoreIsRefused) {
  struct Case {
    int size;
    bool stored;
  };
  for (const Case& c : {Case{100, true}, Case{101, false}}) {
    SCOPED_TRACE(c.size);
    TestDatabase test;
    FakeNetworkDelegate delegate;
    Storage storage(test.db(), nullptr, nullptr, nullptr, kBudget);
    storage.set_network_delegate(&delegate);
    LogCapture log;
    EXPECT_EQ(storage.SaveLocalDocumentSnapshot("DOC", SnapshotOfSize(c.size), "7", nullptr), c.stored);
    LocalDocumentSnapshots read;
    storage.ReadLocalDocumentSnapshots("DOC", &read);
    EXPECT_EQ(read.snapshots_size(), c.stored ? 1 : 0);
    const std::vector<Metric> metrics = delegate.metrics();
    ASSERT_FALSE(metrics.empty());
    if (c.stored) continue;
    EXPECT_TRUE(
        log.Contains("Did not save local document snapshot since snapshot size (101) is greater than "
                     "storage capacity (100)."));
    // One metric alone: the size is compared with the capacity before the store is counted, so
    // there is no counting metric and no total is written.
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].name, kError);
    EXPECT_EQ(metrics[0].arguments, (std::map<std::string, std::string>{{"error", "snapshot too big"},
                                                                        {"snapshot_ms", "7"},
                                                                        {"snapshot_size", "101"},
                                                                        {"storage_capacity", "100"}}));
    std::string total;
    EXPECT_TRUE(test.db()->Get(db::ReadOptions(), kLocalDocumentSnapshotStorageSizeKey, &total).IsNotFound());
  }
}

// Eviction goes by time across documents, oldest first, and stops as soon as
// the total fits; the snapshot being saved counts towards it.
TEST_F(SnapshotsTest, SavesPastTheBudgetEvictTheOldestSnapshotsOfAnyDocument) {
  ASSERT_TRUE(Save("A", SnapshotOfSize(30, 'a')));
  clock_.Advance(10);
  ASSERT_TRUE(Save("B", SnapshotOfSize(30, 'b')));
  clock_.Advance(10);
  ASSERT_TRUE(Save("A", SnapshotOfSize(30, 'c')));
  clock_.Advance(10);
  // 30 + 30 + 30 + 40 = 130 is over by 30. Removing A's snapshot from 1000 frees exactly that, so
  // eviction ends there and A's later one survives.
  ASSERT_TRUE(Save("C", SnapshotOfSize(40, 'd')));

  Stored stored = Read();
  EXPECT_EQ(stored.total, "100");
  EXPECT_FALSE(stored.snapshots.count(LocalDocumentSnapshotKey("A", 1000)));
  EXPECT_TRUE(stored.snapshots.count(LocalDocumentSnapshotKey("B", 1010)));
  EXPECT_TRUE(stored.snapshots.count(LocalDocumentSnapshotKey("A", 1020)));
  EXPECT_TRUE(stored.snapshots.count(LocalDocumentSnapshotKey("C", 1030)));
  std::vector<Metric> cleans;
  for (const Metric& metric : MetricsNamed(kInfo)) {
    if (metric.arguments.at("info") == "storage clean") cleans.push_back(metric);
  }
  ASSERT_EQ(cleans.size(), 1u);
  // from_size already includes the 40 bytes being saved, and to_size is what remains after
  // eviction.
  EXPECT_EQ(cleans[0].arguments,
            (std::map<std::string, std::string>{
                {"info", "storage clean"}, {"from_size", "130"}, {"to_size", "100"}, {"snapshot_ms", "250"}}));
  ExpectConsistent();

  // 100 + 70 is over by 70: B, then A, then C go, and only the new one stays.
  clock_.Advance(10);
  ASSERT_TRUE(Save("B", SnapshotOfSize(70, 'e')));
  stored = Read();
  EXPECT_EQ(stored.snapshots, (std::map<std::string, std::string>{
                                  {LocalDocumentSnapshotKey("B", 1040), SnapshotOfSize(70, 'e').SerializeAsString()}}));
  // B and A free 60 of the 70 bytes needed, leaving 110, so C's 40 go as well: 170 - 100 = 70.
  EXPECT_EQ(stored.total, "70");
  ExpectConsistent();
}

TEST_F(SnapshotsTest, ADocumentsSnapshotsReadBackOldestFirstByteForByteWithTheirTimes) {
  LocalDocumentSnapshot first;
  Section* section = first.mutable_document_data()->add_sections();
  section->set_id("temp:C:1");
  section->set_document_id("DOC");
  // The explicit lengths here and for the DOM keep the embedded zero byte; a plain C string would
  // end at it.
  first.mutable_document_data()->set_max_position_path("a\0b", 3);
  first.set_dom(std::string("<p>\xc3\xa9t\xc3\xa9\x00\xff</p>", 14));
  LocalDocumentSnapshot second = SnapshotOfSize(12, 's');
  // A stale time in the message itself is not what is read back.
  second.set_snapshot_time_usec(5);

  // Has the default capacity instead of the fixture's 100 bytes, so no save here evicts another.
  // It shares the fixture's database and clock.
  Storage storage(test_.db(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(storage.SaveLocalDocumentSnapshot("DOC", first, "1", nullptr));
  clock_.Advance(7);
  ASSERT_TRUE(storage.SaveLocalDocumentSnapshot("OTHER", SnapshotOfSize(9), "1", nullptr));
  clock_.Advance(7);
  ASSERT_TRUE(storage.SaveLocalDocumentSnapshot("DOC", second, "1", nullptr));
  // A document whose id goes on with a '/' shares the prefix of DOC's keys.
  ASSERT_TRUE(storage.SaveLocalDocumentSnapshot("DOC/x", SnapshotOfSize(9), "1", nullptr));

  LocalDocumentSnapshots read;
  storage.ReadLocalDocumentSnapshots("DOC", &read);
  ASSERT_EQ(read.snapshots_size(), 2);
  EXPECT_EQ(read.snapshots(0).snapshot_time_usec(), 1000);
  EXPECT_EQ(read.snapshots(1).snapshot_time_usec(), 1014);
  LocalDocumentSnapshot back = read.snapshots(0);
  // The first snapshot was saved without a time and the read adds one, so it is cleared before the
  // bytes are compared.
  back.clear_snapshot_time_usec();
  EXPECT_EQ(back.SerializeAsString(), first.SerializeAsString());
  back = read.snapshots(1);
  back.clear_snapshot_time_usec();
  second.clear_snapshot_time_usec();
  EXPECT_EQ(back.SerializeAsString(), second.SerializeAsString());

  LocalDocumentSnapshots none;
  // DO is a prefix of DOC but has no snapshots, so a lookup by bare prefix would wrongly return
  // DOC's two.
  storage.ReadLocalDocumentSnapshots("DO", &none);
  EXPECT_EQ(none.snapshots_size(), 0);
}

// The clock stands still: every save still gets a key and an entry of its
// own, later saves sort after earlier ones, and eviction keeps to that order.
TEST_F(SnapshotsTest, SavesWithinOneMicrosecondGetTimesOfTheirOwn) {
  // Without an Advance between these saves, keys built from the clock alone would collide: both
  // snapshots of A would share one key, and all three saves one entry key.
  ASSERT_TRUE(Save("A", SnapshotOfSize(20, '1')));
  ASSERT_TRUE(Save("B", SnapshotOfSize(20, '2')));
  ASSERT_TRUE(Save("A", SnapshotOfSize(20, '3')));
  Stored stored = Read();
  EXPECT_EQ(stored.snapshots.size(), 3u);
  EXPECT_EQ(stored.entries.size(), 3u);
  EXPECT_EQ(stored.total, "60");
  ExpectConsistent();

  LocalDocumentSnapshots read;
  storage_.ReadLocalDocumentSnapshots("A", &read);
  ASSERT_EQ(read.snapshots_size(), 2);
  EXPECT_EQ(read.snapshots(0).dom(), std::string(18, '1'));
  EXPECT_EQ(read.snapshots(1).dom(), std::string(18, '3'));
  EXPECT_LT(read.snapshots(0).snapshot_time_usec(), read.snapshots(1).snapshot_time_usec());

  // 60 + 60 is over by 20: the first save goes, the second and third stay.
  ASSERT_TRUE(Save("C", SnapshotOfSize(60, '4')));
  stored = Read();
  EXPECT_EQ(stored.total, "100");
  read.Clear();
  storage_.ReadLocalDocumentSnapshots("A", &read);
  ASSERT_EQ(read.snapshots_size(), 1);
  EXPECT_EQ(read.snapshots(0).dom(), std::string(18, '3'));
  ExpectConsistent();
}

// Saves from many threads at one frozen moment: none is lost from the total,
// none shares a time with another, and the budget holds.
TEST_F(SnapshotsTest, ConcurrentSavesKeepTheTotalTheSumOfTheStoredSnapshots) {
  // 200 saves of at least 10 bytes come to 2000 or more against a budget of 100, so eviction runs
  // alongside saving.
  constexpr int kThreads = 8;
  constexpr int kSavesEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kSavesEach; ++i) {
        // The remainder keeps sizes between 10 and 26, below the budget, so no save may be
        // refused. Each thread has its own document, which leaves the times, the total and
        // eviction as what they share.
        EXPECT_TRUE(Save("D" + std::to_string(t), SnapshotOfSize(10 + (t * kSavesEach + i) % 17)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const Stored stored = Read();
  EXPECT_FALSE(stored.snapshots.empty());
  EXPECT_LE(stored.SumOfSnapshots(), kBudget);
  ExpectConsistent();
  int saves = 0;
  // A save counts even if its snapshot was evicted later, so the number is 8 * 25 = 200 whatever
  // the interleaving.
  for (const Metric& metric : MetricsNamed(kInfo)) saves += metric.arguments.at("info") == "snapshot save";
  EXPECT_EQ(saves, kThreads * kSavesEach);
}

TEST_F(SnapshotsTest, APurgeDeletesTheSnapshotsWithEntriesAndCountsWhatStays) {
  ASSERT_TRUE(Save("A", SnapshotOfSize(30)));
  clock_.Advance(1);
  ASSERT_TRUE(Save("B", SnapshotOfSize(25)));
  // A snapshot no entry names stays, and so does its part of the total.
  const std::string unlisted = LocalDocumentSnapshotKey("C", 5);
  PutRaw(unlisted, SnapshotOfSize(11).SerializeAsString());
  // 30 + 25 + 11 = 66, set by hand because PutRaw does not update the total.
  PutRaw(kLocalDocumentSnapshotStorageSizeKey, "66");

  ASSERT_TRUE(storage_.PurgeLocalDocumentSnapshots());
  const Stored stored = Read();
  EXPECT_EQ(stored.snapshots.size(), 1u);
  EXPECT_TRUE(stored.snapshots.count(unlisted));
  EXPECT_TRUE(stored.entries.empty());
  EXPECT_EQ(stored.total, "11");

  // The freed room is there for the next saves: 11 + 89 fits without eviction.
  ASSERT_TRUE(Save("A", SnapshotOfSize(89)));
  EXPECT_EQ(Read().total, "100");
  EXPECT_TRUE(Read().snapshots.count(unlisted));
}

TEST_F(SnapshotsTest, APurgeOfADatabaseThatNeverHadATotalLeavesItWithout) {
  PutRaw(LocalDocumentSnapshotKey("C", 5), SnapshotOfSize(11).SerializeAsString());
  ASSERT_TRUE(storage_.PurgeLocalDocumentSnapshots());
  // The purge must not write "11" here: an absent total is what makes the next save count the
  // store and give the unlisted snapshot its entry, with 11 + 10 = 21.
  EXPECT_FALSE(Read().has_total);
  ASSERT_TRUE(Save("A", SnapshotOfSize(10)));
  EXPECT_EQ(Read().total, "21");
  ExpectConsistent();
}

// A stored total that is no unsigned decimal number of 64 bits is unreadable:
// the save counts the snapshots again rather than failing or trusting it.
TEST_F(SnapshotsTest, AnUnreadableTotalIsCountedAgain) {
  // "-5", "12 " and "+12" are texts a lenient number parser would accept. The last two do fit 64
  // unsigned bits and are refused all the same: 2^63 is past int64_t, and 2^63 - 1 is its maximum,
  // to which no snapshot size could be added.
  for (const std::string& total :
       {std::string(""), std::string("abc"), std::string("-5"), std::string("12 "), std::string("+12"),
        std::string("18446744073709551616"), std::string("9223372036854775808"), std::string("9223372036854775807")}) {
    SCOPED_TRACE(total);
    TestDatabase test;
    FakeNetworkDelegate delegate;
    Storage storage(test.db(), nullptr, nullptr, nullptr, kBudget);
    storage.set_network_delegate(&delegate);
    ASSERT_TRUE(
        test.db()
            ->Put(db::WriteOptions(), LocalDocumentSnapshotKey("OLD", 1), SnapshotOfSize(30).SerializeAsString())
            .ok());
    ASSERT_TRUE(test.db()->Put(db::WriteOptions(), kLocalDocumentSnapshotStorageSizeKey, total).ok());

    LogCapture log;
    ASSERT_TRUE(storage.SaveLocalDocumentSnapshot("NEW", SnapshotOfSize(20), "1", nullptr));
    std::string stored;
    ASSERT_TRUE(test.db()->Get(db::ReadOptions(), kLocalDocumentSnapshotStorageSizeKey, &stored).ok());
    // The 30 bytes counted anew plus the 20 saved, whichever text stood there before.
    EXPECT_EQ(stored, "50");
    ASSERT_FALSE(delegate.metrics().empty());
    EXPECT_EQ(delegate.metrics()[0].arguments.at("info"), "unable to get storage size. generating metadata.");
    EXPECT_TRUE(log.Contains("The stored size of the local document snapshots is no size: " + total));
  }
}

TEST_F(SnapshotsTest, ARebuildWritesAnEntryForEverySnapshotAndTheirTotal) {
  PutRaw(LocalDocumentSnapshotKey("A", 7), SnapshotOfSize(30).SerializeAsString());
  PutRaw(LocalDocumentSnapshotKey("B", 3), SnapshotOfSize(12).SerializeAsString());
  PutRaw(kLocalDocumentSnapshotStorageSizeKey, "999");

  int64_t total = -1;
  Changes changes(Changes::LOCAL);
  // Works from the snapshots alone: the stored "999" is replaced by 30 + 12 = 42, which is also
  // handed back through total.
  ASSERT_TRUE(storage_.RebuildLocalDocumentSnapshotMetadata(&total, &changes));
  EXPECT_EQ(total, 42);
  const Stored stored = Read();
  ASSERT_EQ(stored.entries.size(), 2u);
  EXPECT_EQ(stored.entries.at(LocalDocumentSnapshotMetadataKey(3)).snapshot_key(), LocalDocumentSnapshotKey("B", 3));
  EXPECT_EQ(stored.entries.at(LocalDocumentSnapshotMetadataKey(7)).snapshot_size(), 30);
  ExpectConsistent();

  // Oldest first by those entries: over by 5, B (time 3) goes and A stays.
  leveldb::WriteBatch batch;
  {
    // Eviction runs inside a write pass and adds its deletions to the batch, which takes effect
    // with the Write below.
    WritePass pass(&storage_);
    // 105 is the total the caller claims, not the stored 42. Removing B's 12 gives 93, which fits
    // into 100 and is returned.
    EXPECT_EQ(storage_.EvictLocalDocumentSnapshots(&batch, 105), 93);
  }
  ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), &batch).ok());
  const Stored evicted = Read();
  EXPECT_EQ(evicted.snapshots.size(), 1u);
  EXPECT_TRUE(evicted.snapshots.count(LocalDocumentSnapshotKey("A", 7)));
  EXPECT_EQ(evicted.entries.size(), 1u);
  EXPECT_TRUE(evicted.entries.count(LocalDocumentSnapshotMetadataKey(7)));
}

TEST_F(SnapshotsTest, AFailedCommitStoresNothingAndIsReported) {
  // Leaves a readable total, so the next save fails at its commit and not earlier, while counting.
  ASSERT_TRUE(Save("A", SnapshotOfSize(30)));
  const Stored before = Read();

  LogCapture log;
  Changes changes(Changes::LOCAL);
  // leveldb appends a batch to its log before applying it, so a failed log write fails the batch
  // as a whole.
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(Save("A", SnapshotOfSize(40), &changes));
  env_.set_fail_log_writes(false);

  EXPECT_TRUE(log.Contains("DB write error: "));
  EXPECT_TRUE(changes.leveldb_write_error());
  EXPECT_EQ(MetricsNamed("leveldb_write_error").size(), 1u);
  const Stored after = Read();
  EXPECT_EQ(after.snapshots, before.snapshots);
  EXPECT_EQ(after.total, before.total);
}

TEST_F(SnapshotsTest, AFailedRebuildRefusesTheSave) {
  LogCapture log;
  env_.set_fail_log_writes(true);
  // The store has no total yet, so the save has to write metadata first, and that write fails. The
  // save gives up there instead of going on with a total it does not know.
  EXPECT_FALSE(Save("A", SnapshotOfSize(30)));
  env_.set_fail_log_writes(false);

  EXPECT_TRUE(log.Contains("Error generating local document snapshots metadata."));
  const std::vector<Metric> errors = MetricsNamed(kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].arguments,
            (std::map<std::string, std::string>{
                {"error", "unable to generate metadata"}, {"snapshot_ms", "250"}, {"storage_size", "0"}}));
  EXPECT_TRUE(Read().snapshots.empty());
  EXPECT_FALSE(Read().has_total);
}

// Whatever throws beneath a save, the handler gets a logged false, and the
// store is left as it was, its lock free.
TEST_F(SnapshotsTest, AnExceptionBeneathASaveBecomesALoggedFailure) {
  // Throws at the one metric that reports the save and passes the others on, so the failure comes
  // late, after the new total was worked out.
  class ThrowingDelegate : public FakeNetworkDelegate {
   public:
    void RecordMetric(const std::string& name, const std::map<std::string, std::string>& arguments) override {
      if (name == kInfo && arguments.count("info") && arguments.at("info") == "snapshot save") {
        throw std::runtime_error("the metrics queue is full");
      }
      FakeNetworkDelegate::RecordMetric(name, arguments);
    }
  } throwing;
  ASSERT_TRUE(Save("A", SnapshotOfSize(30)));
  const Stored before = Read();

  storage_.set_network_delegate(&throwing);
  LogCapture log;
  // 30 + 40 fits, so no eviction is involved. For the store to stay unchanged, the batch must not
  // be committed before this metric is recorded.
  EXPECT_FALSE(Save("A", SnapshotOfSize(40)));
  EXPECT_TRUE(log.Contains("Saving a local document snapshot failed: the metrics queue is full"));
  EXPECT_EQ(Read().snapshots, before.snapshots);
  EXPECT_EQ(Read().total, before.total);

  // The throwing delegate is a local and ends before storage_ does, so the pointer must not stay
  // behind.
  storage_.set_network_delegate(&delegate_);
  // Saves from another thread, because a lock that lets its owner in again would hide a missing
  // release. Were it still held, this save would hang.
  std::thread other([this] { EXPECT_TRUE(Save("B", SnapshotOfSize(20))); });
  other.join();
  ExpectConsistent();
}

}  // namespace
}  // namespace syncer
