/*
 * Drives Checksum against a test database and reads the stored keys back, so that the records
 * themselves are checked and not only the return values. Objects reach Checksum::Update in two
 * ways: through a bare batch that Commit writes straight to the database, or inside a WritePass on
 * the fixture's store, whose CommitStep and Commit let later updates leave out root records
 * already held. The root record tables run the same objects both ways and require the same stored
 * bytes. Failures are injected through the fixture's env_, and reports are read from log captures,
 * Changes and the fake delegate's metrics.
 */
#include "syncer/core/store/checksum.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "syncer/core/store/write_pass.h"
#include "syncer/core/types/element.h"
#include "syncer/core/types/message.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/thread.h"
#include "testing/fake_network_delegate.h"
#include "testing/fault_env.h"
#include "testing/log_capture.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

using syncer::testing::FakeNetworkDelegate;
using syncer::testing::FaultEnv;
using syncer::testing::LogCapture;
using syncer::testing::TestDatabase;

const std::string kThreadId = "abcAAAthrd1";
const std::string kThreadId2 = "abcAAAthrd2";
const std::string kMessageId = "abcADAmessg";

// The receipt names kThreadId whichever root it is stored under; the tests compare only its
// version or its bytes. Two receipts made with the same version serialise alike, which lets a test
// check that a stored receipt came through a write unchanged.
Receipt MakeReceipt(int64_t version) {
  Receipt receipt;
  receipt.set_version(version);
  receipt.set_signature(0xabcdef);
  receipt.mutable_receipt_data()->set_root_id(kThreadId);
  return receipt;
}

// Sets no root id, and the thread is then taken as its own root: Update writes the root record
// under the thread's id. The default sequence and part checksum are nonzero because Update refuses
// sequence 0 and logs a zero part checksum.
Thread MakeThread(const std::string& id, int64_t sequence = 3, uint64_t part_checksum = 77) {
  Thread thread;
  thread.set_id(id);
  thread.set_sequence(sequence);
  thread.set_part_checksum(part_checksum);
  return thread;
}

// The root id is passed in and need not belong to a stored thread: an update of the message alone
// writes the root's record and fresh marker.
Message MakeMessage(const std::string& id, const std::string& root_id, uint64_t part_checksum = 55) {
  Message message;
  message.set_id(id);
  message.set_root_id(root_id);
  message.set_sequence(9);
  message.set_part_checksum(part_checksum);
  return message;
}

// The checksum service with the store that runs its passes, on one database. gtest builds a new
// fixture object for each test, so markers kept in memory and counted metrics do not carry over
// from test to test, though they do add up within one.
class ChecksumTest : public ::testing::Test {
 protected:
  // As the database registers the sync engine: with the checksums and with
  // the store, whose passes write the receipts.
  void SetUp() override {
    checksum_.set_network_delegate(&delegate_);
    storage_.set_network_delegate(&delegate_);
  }

  // Writes past the store, so no WritePass sees this commit. A failed ASSERT here returns only
  // from this helper; the test is marked failed but its next lines still run.
  void Commit(leveldb::WriteBatch* batch) { ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), batch).ok()); }

  // One update in a batch of its own, outside any pass. The batch is committed even when the
  // update was refused, so whatever a refused update had put would show in the database.
  bool Update(const Type& type, const google::protobuf::Message& object, Source_Type source = Source::LISTEN) {
    leveldb::WriteBatch batch;
    const bool updated = checksum_.Update(&batch, type, object, source);
    Commit(&batch);
    return updated;
  }

  // False stands for a missing key and for a failed read alike. A record that does not parse fails
  // the test but still gives true, since the key is there. Parsing clears `value` first, so one
  // message can be used for several reads without keeping old fields.
  bool Get(const std::string& key, ChecksumValue* value = nullptr) {
    std::string stored;
    if (!test_.db()->Get(db::ReadOptions(), key, &stored).ok()) return false;
    if (value) EXPECT_TRUE(value->ParseFromString(stored));
    return true;
  }

  // Replaces the whole root record and puts no fresh marker, so a fresh marker found later comes
  // from the update under test.
  void PutRoot(const std::string& root_id, const ChecksumValue& value) {
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), RootChecksumKey(root_id), value.SerializeAsString()).ok());
  }

  // Deleting a key that is not there is no error in LevelDB, so callers need not know whether it
  // is stored.
  void Delete(const std::string& key) {
    leveldb::WriteBatch batch;
    batch.Delete(key);
    Commit(&batch);
  }

  // Stores the object without its checksum record. The Verify tests depend on this to make the two
  // disagree.
  void PutObject(const google::protobuf::Message& object, const std::string& id) {
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), ObjectKey(id), object.SerializeAsString()).ok());
  }

  // The order of these members matters: the database takes a pointer to env_, the checksums take
  // the database, and the store takes both. They are destroyed in reverse, so the store's
  // destructor can still clear its pointer in checksum_.
  FaultEnv env_;
  TestDatabase test_{&env_};
  FakeNetworkDelegate delegate_;
  Checksum checksum_{test_.db()};
  Storage storage_{test_.db(), &checksum_, nullptr, nullptr};
};

// The message carries neither flag, so the root's deleted and guest flags go, while the receipt is
// carried over from the stored record byte for byte.
TEST_F(ChecksumTest, AChildWriteKeepsTheReceiptAndClearsTheRootFlags) {
  ChecksumValue root;
  root.set_deleted(true);
  root.set_is_guest(true);
  *root.mutable_receipt() = MakeReceipt(4);
  PutRoot(kThreadId, root);

  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId), Source::PARTIAL));

  ChecksumValue object;
  ASSERT_TRUE(Get(ObjectChecksumKey(kMessageId), &object));
  EXPECT_EQ(object.hash(), 55u);
  EXPECT_EQ(object.source(), Source::PARTIAL);
  // Sequence and deleted state do not go into an object record; it has the hash and the source
  // alone.
  EXPECT_FALSE(object.has_sequence());
  EXPECT_FALSE(object.has_deleted());
  ChecksumValue rewritten;
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &rewritten));
  EXPECT_FALSE(rewritten.deleted());
  EXPECT_FALSE(rewritten.is_guest());
  EXPECT_EQ(rewritten.receipt().SerializeAsString(), MakeReceipt(4).SerializeAsString());
  // The message's part checksum of 55 belongs in the message's own record and must not leak into
  // the root's.
  EXPECT_FALSE(rewritten.has_hash());
  EXPECT_TRUE(Get(FreshRootKey(kThreadId)));
}

// Unlike a message, the thread is the root itself, so its own flags go into the root record.
TEST_F(ChecksumTest, TheRootsOwnWriteCarriesItsFlagsAndKeepsDeleted) {
  Thread thread = MakeThread(kThreadId);
  thread.set_deleted(true);
  thread.set_is_guest(true);
  EXPECT_TRUE(Update(types::Thread(), thread));
  ChecksumValue root;
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &root));
  EXPECT_TRUE(root.deleted());
  EXPECT_TRUE(root.is_guest());

  // Deleted stays while the stored record has it; guest follows the object.
  EXPECT_TRUE(Update(types::Thread(), MakeThread(kThreadId)));
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &root));
  EXPECT_TRUE(root.deleted());
  EXPECT_FALSE(root.is_guest());
}

// The message's part checksum of 666 makes the root record lose its receipt. The later write with
// 5 cannot bring it back, because an update takes the receipt from the stored record and that no
// longer has one.
TEST_F(ChecksumTest, AForcedResyncMarkDropsTheReceipt) {
  ChecksumValue root;
  *root.mutable_receipt() = MakeReceipt(1);
  PutRoot(kThreadId, root);
  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId, 666)));
  ChecksumValue rewritten;
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &rewritten));
  EXPECT_FALSE(rewritten.has_receipt());
  // The next ordinary write has no receipt left to keep.
  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId, 5)));
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &rewritten));
  EXPECT_FALSE(rewritten.has_receipt());
}

// Inside a store pass the root record is read once and then kept as each
// commit of the pass leaves it: every write still sees the record the
// database holds, never one only put in a batch.
TEST_F(ChecksumTest, APassSeesTheRootRecordItsCommitsLeft) {
  // One commit of the pass. With `fail` set its log write is refused, so what the batch held must
  // not influence the next step.
  struct Step {
    std::vector<uint64_t> part_checksums;  // one message each, in one batch
    bool fail = false;
  };
  // In the failed case, 55 commits with the receipt, 666 puts a record without it but the commit
  // fails, and the last 55 must still find the receipt. Had the pass remembered the record from
  // the failed batch, the receipt would be lost. In {666, 55} of one batch, 55 reads the stored
  // record, which still has the receipt, and its put comes last.
  const struct {
    const char* name;
    std::vector<Step> steps;
    bool receipt;
  } cases[] = {
      {"a forced resync committed before", {{{666}}, {{55}}}, false},
      // Each write of one batch reads the stored record; the last put wins.
      {"a forced resync earlier in the batch", {{{666, 55}}}, true},
      {"a forced resync later in the batch", {{{55, 666}}}, false},
      {"a failed forced resync", {{{55}}, {{666}, true}, {{55}}}, true},
  };
  for (const auto& c : cases) {
    ChecksumValue root;
    *root.mutable_receipt() = MakeReceipt(4);
    PutRoot(kThreadId, root);
    {
      WritePass pass(&storage_);
      // Counts across the steps of a case, so that each message gets its own id and the root
      // record is all they share.
      int n = 0;
      for (const Step& step : c.steps) {
        leveldb::WriteBatch batch;
        for (uint64_t part_checksum : step.part_checksums) {
          const std::string id = "abcADAmess" + std::to_string(n++);
          ASSERT_TRUE(
              checksum_.Update(&batch, types::Message(), MakeMessage(id, kThreadId, part_checksum), Source::LISTEN));
        }
        // The fault is on only around the commit; the updates before it have already filled the
        // batch.
        env_.set_fail_log_writes(step.fail);
        EXPECT_EQ(pass.CommitStep(&batch, nullptr), !step.fail) << c.name;
        env_.set_fail_log_writes(false);
      }
    }
    // Read after the pass has ended, straight from the database, so the check does not depend on
    // what the pass kept in memory.
    ChecksumValue stored;
    ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &stored)) << c.name;
    EXPECT_EQ(stored.has_receipt(), c.receipt) << c.name;
  }
}

// The keys a batch puts, in order.
class PutKeys : public leveldb::WriteBatch::Handler {
 public:
  // Keeps the order and any repeats, since the tests check how often a key is put and not only
  // whether it is.
  void Put(const leveldb::Slice& key, const leveldb::Slice&) override { keys.push_back(key.ToString()); }
  void Delete(const leveldb::Slice&) override {}
  std::vector<std::string> keys;
};

// The records a batch puts, in order.
class RecordPuts : public leveldb::WriteBatch::Handler {
 public:
  // Keeps the values as well, for tests that must tell two puts of the same root record apart.
  void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
    puts.emplace_back(key.ToString(), value.ToString());
  }
  void Delete(const leveldb::Slice&) override {}
  std::vector<std::pair<std::string, std::string>> puts;
};

// Inside a pass a root record the database or the batch already holds is
// not put again, and a batch puts a root's fresh marker once.
TEST_F(ChecksumTest, APassPutsEachRootRecordOnlyWhenItChanges) {
  ChecksumValue root;
  *root.mutable_receipt() = MakeReceipt(4);
  PutRoot(kThreadId, root);
  const std::string root_key = RootChecksumKey(kThreadId);
  const std::string fresh_key = FreshRootKey(kThreadId);
  WritePass pass(&storage_);
  int n = 0;
  // Commits one batch of messages and returns the root's puts in order, with the object records
  // left out. The batch is iterated before its commit. The checks inside are EXPECTs because an
  // ASSERT needs a function that returns nothing.
  auto step = [&](const std::vector<uint64_t>& part_checksums) {
    leveldb::WriteBatch batch;
    for (uint64_t part_checksum : part_checksums) {
      EXPECT_TRUE(checksum_.Update(&batch, types::Message(),
                                   MakeMessage("abcADAmsgp" + std::to_string(n++), kThreadId, part_checksum),
                                   Source::LISTEN));
    }
    PutKeys puts;
    batch.Iterate(&puts);
    EXPECT_TRUE(pass.CommitStep(&batch, nullptr));
    std::vector<std::string> roots;
    for (const std::string& key : puts.keys) {
      if (key == root_key || key == fresh_key) roots.push_back(key);
    }
    return roots;
  };
  // The stored record already says what a message of the root writes.
  EXPECT_EQ(step({55, 56}), std::vector<std::string>{fresh_key});
  // A forced resync changes it in the batch; the next message reads the
  // stored record and puts it back.
  EXPECT_EQ(step({666, 57}), (std::vector<std::string>{root_key, fresh_key, root_key}));
  // The step before left the receipt stored again, so this resync does change the record. After it
  // the stored record has no receipt, and the same write once more puts only the marker.
  EXPECT_EQ(step({666}), (std::vector<std::string>{root_key, fresh_key}));
  EXPECT_EQ(step({666}), std::vector<std::string>{fresh_key});
}

// A pass whose commits are one write of its roots puts a root's fresh
// marker in the first of them that is stored, and its record only when it
// changes; after a failed commit, and in the next pass, the marker goes in
// again.
TEST_F(ChecksumTest, APassWantingFreshMarkersOncePutsEachInItsFirstCommit) {
  ChecksumValue root;
  *root.mutable_receipt() = MakeReceipt(4);
  PutRoot(kThreadId, root);
  const std::string root_key = RootChecksumKey(kThreadId);
  const std::string fresh_key = FreshRootKey(kThreadId);
  const std::string other_root_key = RootChecksumKey(kThreadId2);
  const std::string other_fresh_key = FreshRootKey(kThreadId2);
  // `roots` lists the puts the update must make, whether or not the commit then fails.
  struct Step {
    const char* name;
    std::string root_id;
    uint64_t part_checksum;
    bool fail;
    std::vector<std::string> roots;  // the root keys the commit puts
  };
  // The marker put in the failed commit was never stored, so the second step puts it again; the
  // third puts nothing, because marker and record are both in place. The second root has its own
  // marker and, having no record, needs one. After the resync the record without a receipt is the
  // stored one, so 59 adds nothing.
  const std::vector<std::vector<Step>> passes = {
      {{"first commit, failed", kThreadId, 55, true, {fresh_key}},
       {"first commit stored", kThreadId, 56, false, {fresh_key}},
       {"nothing of the root changes", kThreadId, 57, false, {}},
       {"a root without a record", kThreadId2, 58, false, {other_root_key, other_fresh_key}},
       {"a forced resync drops the receipt", kThreadId, 666, false, {root_key}},
       {"the record stays without it", kThreadId, 59, false, {}}},
      {{"the next pass", kThreadId, 60, false, {fresh_key}}},
  };
  int n = 0;
  for (const std::vector<Step>& steps : passes) {
    WritePass pass(&storage_);
    // Set before the first update, since it decides whether an update may leave the marker out
    // once a commit has stored it.
    pass.state()->set_fresh_marker_once();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      leveldb::WriteBatch batch;
      EXPECT_TRUE(checksum_.Update(&batch, types::Message(),
                                   MakeMessage("abcADAmsgf" + std::to_string(n++), step.root_id, step.part_checksum),
                                   Source::LISTEN));
      PutKeys puts;
      batch.Iterate(&puts);
      std::vector<std::string> roots;
      for (const std::string& key : puts.keys) {
        // n was raised while the message was made, so n - 1 is the number in the id just written.
        // Leaving out that one object record keeps any unexpected put in the list.
        if (key != ObjectChecksumKey("abcADAmsgf" + std::to_string(n - 1))) roots.push_back(key);
      }
      EXPECT_EQ(roots, step.roots);
      env_.set_fail_log_writes(step.fail);
      EXPECT_EQ(pass.CommitStep(&batch, nullptr), !step.fail);
      env_.set_fail_log_writes(false);
    }
  }
  EXPECT_TRUE(Get(fresh_key));
  EXPECT_TRUE(Get(other_fresh_key));
  ChecksumValue stored;
  ASSERT_TRUE(Get(root_key, &stored));
  // The write of the next pass, with the ordinary part checksum 60, did not restore the receipt.
  EXPECT_FALSE(stored.has_receipt());
}

// An object of kThreadId's root for the root record tables: the thread with
// its flags, or a message of it.
struct RootObject {
  // Chooses between the thread itself and a message of it. `deleted` and `guest` count only for
  // the thread; Write ignores them for a message.
  bool thread;
  bool deleted;
  bool guest;
  uint64_t part_checksum;
};
constexpr RootObject kPlainThread{true, false, false, 77};
constexpr RootObject kDeletedThread{true, true, false, 77};
constexpr RootObject kGuestThread{true, false, true, 77};
constexpr RootObject kDeletedGuestThread{true, true, true, 77};
constexpr RootObject kRootMessage{false, false, false, 55};
constexpr RootObject kResyncMessage{false, false, false, 666};

// Adds a controlled stored root record and a short text form of root puts, so that a table can
// state the expected puts as strings such as "root:dr".
class RootRecordTest : public ChecksumTest {
 protected:
  // The stored root record: none, or one with a receipt, deleted or not,
  // its bytes followed by `extra` (more fields, or bytes that do not parse).
  void Reset(bool stored, bool deleted, const std::string& extra = "") {
    // Both keys go first, so a fresh marker found at the end of a run was put by that run and not
    // by an earlier one.
    Delete(FreshRootKey(kThreadId));
    Delete(RootChecksumKey(kThreadId));
    if (!stored) return;
    ChecksumValue root;
    if (deleted) root.set_deleted(true);
    *root.mutable_receipt() = MakeReceipt(4);
    // Written as raw bytes and not through PutRoot, because the record with `extra` behind it may
    // no longer be a message that can be parsed.
    ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), RootChecksumKey(kThreadId), root.SerializeAsString() + extra).ok());
  }

  // Fills the batch but does not commit it, so the caller decides how objects are grouped into
  // commits. The thread is rewritten under one id, while each message gets a new one.
  void Write(leveldb::WriteBatch* batch, const RootObject& object) {
    if (object.thread) {
      Thread thread = MakeThread(kThreadId, 3, object.part_checksum);
      if (object.deleted) thread.set_deleted(true);
      if (object.guest) thread.set_is_guest(true);
      EXPECT_TRUE(checksum_.Update(batch, types::Thread(), thread, Source::LISTEN));
    } else {
      const Message message = MakeMessage("abcADAmsgr" + std::to_string(n_++), kThreadId, object.part_checksum);
      EXPECT_TRUE(checksum_.Update(batch, types::Message(), message, Source::LISTEN));
    }
  }

  // What `batch` puts of the root: each root record as "root:" and its
  // flags (d deleted, g guest, r the stored receipt), each fresh marker as
  // "fresh".
  std::vector<std::string> RootPuts(const leveldb::WriteBatch& batch) {
    // A record shows its flags in the fixed order d, g, r: deleted with a receipt is "root:dr",
    // and a record with none of them is just "root:". Object records in the batch are left out.
    RecordPuts records;
    batch.Iterate(&records);
    std::vector<std::string> puts;
    for (const auto& [key, value] : records.puts) {
      if (key == FreshRootKey(kThreadId)) puts.push_back("fresh");
      if (key != RootChecksumKey(kThreadId)) continue;
      ChecksumValue record;
      EXPECT_TRUE(record.ParseFromString(value));
      // Makes r mean the very receipt Reset stored, and not merely that some receipt is present.
      if (record.has_receipt()) EXPECT_EQ(record.receipt().SerializeAsString(), MakeReceipt(4).SerializeAsString());
      puts.push_back(std::string("root:") + (record.deleted() ? "d" : "") + (record.is_guest() ? "g" : "") +
                     (record.has_receipt() ? "r" : ""));
    }
    return puts;
  }

  // Returns the raw bytes, so the runs are compared byte for byte and a flag stored as false
  // differs from one that is absent.
  std::string StoredRoot() {
    std::string stored;
    EXPECT_TRUE(test_.db()->Get(db::ReadOptions(), RootChecksumKey(kThreadId), &stored).ok());
    return stored;
  }

  // Not reset between runs, so the two runs of a case use different message ids. That does not
  // disturb the comparison, which covers only the root's keys.
  int n_ = 0;
};

// Inside a pass a batch of one root's objects puts the root's record where
// it differs from the last one the batch (or, before that, the database)
// holds of the root, and its fresh marker once. What the batch leaves stored
// is what the same objects leave in one batch outside a pass, where each
// object puts the root's records.
TEST_F(RootRecordTest, ABatchPutsARecordWhereItsFlagsOrReceiptChange) {
  // For the stored deleted root, the plain thread keeps deleted and so matches the stored record:
  // only "fresh". The message then puts "root:r", and the next plain thread still reads deleted
  // from the database, not from the batch, and puts "root:dr". The extra bytes with a zero in them
  // need their length given, or the string would end before the zero.
  const struct {
    const char* name;
    bool stored;
    bool stored_deleted;
    std::vector<RootObject> objects;
    std::vector<std::string> puts;
    std::string stored_extra = "";  // after the stored record's bytes
  } cases[] = {
      {"messages after their thread", true, false, {kPlainThread, kRootMessage, kRootMessage}, {"fresh"}},
      {"a deleted thread, then its messages",
       true,
       false,
       {kDeletedThread, kRootMessage, kRootMessage},
       {"root:dr", "fresh", "root:r"}},
      {"guest threads between messages",
       true,
       false,
       {kRootMessage, kGuestThread, kRootMessage, kGuestThread},
       {"fresh", "root:gr", "root:r", "root:gr"}},
      {"a stored deleted root", true, true, {kPlainThread, kRootMessage, kPlainThread}, {"fresh", "root:r", "root:dr"}},
      {"forced resyncs in a row",
       true,
       false,
       {kResyncMessage, kResyncMessage, kRootMessage},
       {"root:", "fresh", "root:r"}},
      {"no stored record",
       false,
       false,
       {kDeletedGuestThread, kDeletedGuestThread, kRootMessage, kDeletedThread},
       {"root:dg", "fresh", "root:", "root:d"}},
      // The same flags and receipt, but not the bytes a message puts.
      {"a stored flag set false",
       true,
       false,
       {kRootMessage, kRootMessage, kPlainThread},
       {"root:r", "fresh"},
       std::string("\x20\x00", 2)},
      {"a stored record that does not parse",
       true,
       false,
       {kRootMessage, kRootMessage, kDeletedThread},
       {"root:", "fresh", "root:d"},
       "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.stored, c.stored_deleted, c.stored_extra);
    // The reference run: the same objects in one batch written to the bare database. Its stored
    // record is what the pass must leave too, however many puts it saves.
    leveldb::WriteBatch alone;
    for (const RootObject& object : c.objects) Write(&alone, object);
    Commit(&alone);
    const std::string expected = StoredRoot();

    // Back to the same starting record, or the second run would build on what the first one
    // stored.
    Reset(c.stored, c.stored_deleted, c.stored_extra);
    {
      WritePass pass(&storage_);
      for (const RootObject& object : c.objects) Write(pass.batch(), object);
      // Taken before the commit, while the batch still holds the puts.
      EXPECT_EQ(RootPuts(*pass.batch()), c.puts);
      EXPECT_TRUE(pass.Commit(nullptr));
    }
    EXPECT_EQ(StoredRoot(), expected);
    EXPECT_TRUE(Get(FreshRootKey(kThreadId)));
  }
}

// A pass that commits each object on its own and wants each fresh marker
// once leaves a root record it committed alone while the next object's
// record would say the same. What it leaves stored is what the same objects
// leave committed one by one outside a pass.
TEST_F(RootRecordTest, CommitsOfOneObjectEachPutARecordWhereItChanges) {
  // Here each object sees what the one before it committed, which changes the outcome against a
  // shared batch. After a deleted thread and a message the stored record is no longer deleted, so
  // the plain thread has nothing to keep and puts nothing. After a deleted thread alone, the plain
  // thread keeps deleted from the stored record and again puts nothing.
  const struct {
    const char* name;
    std::vector<RootObject> objects;
    std::vector<std::vector<std::string>> puts;  // by commit
    std::string stored_extra = "";               // after the stored record's bytes
  } cases[] = {
      {"messages after their thread, then a forced resync",
       {kPlainThread, kRootMessage, kRootMessage, kResyncMessage},
       {{"fresh"}, {}, {}, {"root:"}}},
      {"a guest thread between messages",
       {kGuestThread, kRootMessage, kGuestThread},
       {{"root:gr", "fresh"}, {"root:r"}, {"root:gr"}}},
      {"a message clears the thread's deleted flag",
       {kDeletedThread, kRootMessage, kPlainThread},
       {{"root:dr", "fresh"}, {"root:r"}, {}}},
      {"a deleted thread after a forced resync",
       {kResyncMessage, kRootMessage, kDeletedThread, kPlainThread},
       {{"root:", "fresh"}, {}, {"root:d"}, {}}},
      // The record the first commit put is the one the next ones would.
      {"a stored flag set false",
       {kRootMessage, kRootMessage, kPlainThread},
       {{"root:r", "fresh"}, {}, {}},
       std::string("\x20\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(true, false, c.stored_extra);
    // The reference run commits each object alone, since an update reads the stored record and the
    // grouping of commits can decide the final one.
    for (const RootObject& object : c.objects) {
      leveldb::WriteBatch alone;
      Write(&alone, object);
      Commit(&alone);
    }
    const std::string expected = StoredRoot();

    Reset(true, false, c.stored_extra);
    {
      WritePass pass(&storage_);
      pass.state()->set_fresh_marker_once();
      std::vector<std::vector<std::string>> puts;
      for (const RootObject& object : c.objects) {
        leveldb::WriteBatch step;
        Write(&step, object);
        // The puts are noted by commit, so a record put one commit too late fails even if the
        // final state is right.
        puts.push_back(RootPuts(step));
        EXPECT_TRUE(pass.CommitStep(&step, nullptr));
      }
      EXPECT_EQ(puts, c.puts);
    }
    EXPECT_EQ(StoredRoot(), expected);
    EXPECT_TRUE(Get(FreshRootKey(kThreadId)));
  }
}

// Two batches of one pass filled at once: each compares with what it put
// itself, and a commit of one makes the other read the root again, so that
// what the commit stored (a receipt dropped, a flag cleared) stands.
TEST_F(RootRecordTest, BatchesFilledAtOnceEachKeepTheirOwnRecords) {
  // The steps of the two batches are interleaved as listed. `object` is not used in a step that
  // commits.
  struct Step {
    int batch;  // 0 or 1
    RootObject object;
    bool commit = false;  // commit the batch instead of writing `object`
  };
  // In the first case batch 1 puts only "fresh" for its message, as the stored record already
  // fits. The commit of batch 0 then stores "root:r", so the guest thread reads the root again and
  // puts "root:gr" and a second "fresh". In the second case the commit of batch 0 drops the
  // receipt; the next message in batch 1 finds it gone and puts only the marker, so the receipt
  // does not come back.
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> puts[2];
    std::string stored;  // as RootPuts writes it
  } cases[] = {
      {"a record each batch put",
       {{0, kDeletedThread}, {1, kRootMessage}, {0, kRootMessage}, {0, {}, true}, {1, kGuestThread}, {1, {}, true}},
       {{"root:dr", "fresh", "root:r"}, {"fresh", "root:gr", "fresh"}},
       "root:gr"},
      {"a receipt another commit dropped",
       {{0, kResyncMessage}, {1, kRootMessage}, {0, {}, true}, {1, kRootMessage}, {1, {}, true}},
       {{"root:", "fresh"}, {"fresh", "fresh"}},
       "root:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(true, false);
    // Both batches belong to this one pass, so what is remembered of the root has to be told apart
    // by batch.
    WritePass pass(&storage_);
    leveldb::WriteBatch batches[2];
    std::vector<std::string> puts[2];
    for (const Step& step : c.steps) {
      if (!step.commit) {
        Write(&batches[step.batch], step.object);
        continue;
      }
      // Read just before the commit. Each batch is committed once in a case, at its last step, so
      // this holds everything the batch put.
      puts[step.batch] = RootPuts(batches[step.batch]);
      EXPECT_TRUE(pass.CommitStep(&batches[step.batch], nullptr));
    }
    EXPECT_EQ(puts[0], c.puts[0]);
    EXPECT_EQ(puts[1], c.puts[1]);
    // Wrapped in a batch only so that RootPuts can turn the stored record into the same text as
    // the expected one.
    leveldb::WriteBatch stored;
    stored.Put(RootChecksumKey(kThreadId), StoredRoot());
    EXPECT_EQ(RootPuts(stored), std::vector<std::string>{c.stored});
  }
}

// An object record holds the part checksum and the source and nothing else,
// byte for byte as the record serialises: readers and Verify compare them.
TEST_F(ChecksumTest, ObjectRecordsAreTheSerialisedRecord) {
  // Runs from 0 to the largest 64-bit value. 666 is among them because the mark affects the root
  // record only: the object record stores it as any other hash.
  const uint64_t hashes[] = {0, 1, 0x80, 666, 0x0102030405060708u, uint64_t{1} << 63, ~uint64_t{0}};
  const google::protobuf::EnumDescriptor* sources = Source_Type_descriptor();
  int n = 0;
  for (uint64_t hash : hashes) {
    for (int i = 0; i < sources->value_count(); ++i) {
      // Goes through the descriptor by index and takes the number from it, because enum numbers
      // need not be consecutive. A source added later is covered without a change here.
      const Source_Type source = static_cast<Source_Type>(sources->value(i)->number());
      SCOPED_TRACE(std::to_string(hash) + " " + sources->value(i)->name());
      const std::string id = "abcADAmsgo" + std::to_string(n++);
      LogCapture log;  // a zero part checksum is logged
      EXPECT_TRUE(Update(types::Message(), MakeMessage(id, kThreadId, hash), source));
      ChecksumValue expected;
      expected.set_hash(hash);
      expected.set_source(source);
      std::string stored;
      ASSERT_TRUE(test_.db()->Get(db::ReadOptions(), ObjectChecksumKey(id), &stored).ok());
      // The bytes are compared, not the parsed fields, so an extra field or another field order
      // fails as well.
      EXPECT_EQ(stored, expected.SerializeAsString());
    }
  }
}

// A zero part checksum is only logged; the record is still written and the update still succeeds.
TEST_F(ChecksumTest, AZeroPartChecksumIsLoggedUnlessTheSectionIsAntimatter) {
  LogCapture log;
  EXPECT_TRUE(Update(types::Thread(), MakeThread(kThreadId, 3, 0)));
  EXPECT_TRUE(log.Contains("part_checksum for " + kThreadId + " is zero"));
  EXPECT_TRUE(Get(ObjectChecksumKey(kThreadId)));

  Section section;
  section.set_id("abcACAsect1");
  section.set_thread_id(kThreadId);  // a section's root is its thread
  section.set_sequence(1);
  // The antimatter write has to come first: the log keeps its lines, so after the ordinary
  // section's message the check that there is none could no longer pass.
  section.set_is_antimatter_section(true);
  EXPECT_TRUE(Update(types::Section(), section));
  EXPECT_FALSE(log.Contains("part_checksum for abcACAsect1"));
  section.set_is_antimatter_section(false);
  EXPECT_TRUE(Update(types::Section(), section));
  EXPECT_TRUE(log.Contains("part_checksum for abcACAsect1 is zero"));
}

// What the server sent decides these, so they cost the one object.
TEST_F(ChecksumTest, ObjectsTheServerLeftWithoutKeysAreSkipped) {
  // An empty root id that was set is not the same as one never set: MakeThread leaves it unset and
  // its threads are accepted, while this one is refused.
  Thread no_root = MakeThread(kThreadId);
  no_root.set_root_id("");
  const std::vector<std::pair<std::string, Thread>> cases = {
      {"no id", MakeThread("")}, {"empty root", no_root}, {"no sequence", MakeThread(kThreadId, 0)}};
  for (const auto& [name, thread] : cases) {
    LogCapture log;
    leveldb::WriteBatch batch;
    EXPECT_FALSE(checksum_.Update(&batch, types::Thread(), thread, Source::LISTEN)) << name;
    // The batch is as small as an empty one, so the refused object left nothing behind that the
    // caller would commit along with the rest.
    EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize()) << name;
    EXPECT_TRUE(log.Contains("No checksum kept for")) << name;
    // The rest of the write goes on.
    EXPECT_TRUE(checksum_.Update(&batch, types::Thread(), MakeThread(kThreadId2), Source::LISTEN));
    Commit(&batch);
  }
  EXPECT_TRUE(Get(ObjectChecksumKey(kThreadId2)));
  EXPECT_FALSE(Get(ObjectChecksumKey(kThreadId)));
}

// In contrast to an object the server sent without keys, a temporary id ends the process, because
// it must never get as far as Update.
TEST_F(ChecksumTest, ATemporaryIdIsOurOwnMistake) {
  // The statement runs in a child process and the pattern is matched against what that process
  // writes to stderr, hence the logging is sent there first. The parentheses are escaped because
  // the pattern is a regular expression.
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        leveldb::WriteBatch batch;
        checksum_.Update(&batch, types::Thread(), MakeThread("temp:Aabc"), Source::LOCAL);
      },
      "CHECK failed: !ID::IsTempId\\(id\\)");
}

TEST_F(ChecksumTest, TheTypesChecksumUpkeepWritesTheRecords) {
  leveldb::WriteBatch batch;
  // Goes in through the type, and must end in the same object and root records as a direct Update.
  types::Message().UpdateChecksum(&batch, MakeMessage(kMessageId, kThreadId), &checksum_, Source::BACKLOG);
  Commit(&batch);
  ChecksumValue object;
  ASSERT_TRUE(Get(ObjectChecksumKey(kMessageId), &object));
  EXPECT_EQ(object.source(), Source::BACKLOG);
  EXPECT_TRUE(Get(RootChecksumKey(kThreadId)));
}

// Without a stored record the call gives false and leaves the batch empty.
TEST_F(ChecksumTest, TombstoneDeletesOnlyAnExistingObjectRecord) {
  leveldb::WriteBatch none;
  EXPECT_FALSE(checksum_.Tombstone(&none, types::Message(), MakeMessage(kMessageId, kThreadId)));
  EXPECT_EQ(none.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());

  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId)));
  leveldb::WriteBatch batch;
  EXPECT_TRUE(checksum_.Tombstone(&batch, types::Message(), MakeMessage(kMessageId, kThreadId)));
  Commit(&batch);
  EXPECT_FALSE(Get(ObjectChecksumKey(kMessageId)));
  // Only the object's record goes. The root keeps its own, as other objects may belong to it.
  EXPECT_TRUE(Get(RootChecksumKey(kThreadId)));
}

TEST_F(ChecksumTest, SafeToOpenMarkers) {
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(kThreadId));
  EXPECT_TRUE(checksum_.MarkRootIdSafeToOpen(kThreadId));
  EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(kThreadId));
  EXPECT_TRUE(Get(SafeRootKey(kThreadId)));
  // The second mark writes nothing, so a failing disk cannot fail it.
  env_.set_fail_log_writes(true);
  EXPECT_TRUE(checksum_.MarkRootIdSafeToOpen(kThreadId));
  // This root is not in the in-memory set, so its mark does need a write, which fails. It must
  // then stay out of the set, or memory would claim a marker the database lacks.
  EXPECT_FALSE(checksum_.MarkRootIdSafeToOpen(kThreadId2));
  env_.set_fail_log_writes(false);
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(kThreadId2));

  // The batch form counts in memory before the batch is written.
  leveldb::WriteBatch batch;
  EXPECT_TRUE(checksum_.MarkRootIdSafeToOpen(kThreadId2, &batch));
  EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(kThreadId2));
  EXPECT_FALSE(Get(SafeRootKey(kThreadId2)));
  Commit(&batch);
  EXPECT_TRUE(Get(SafeRootKey(kThreadId2)));

  // A fresh bookkeeping object learns the stored markers.
  Checksum reloaded(test_.db());
  // The question is answered from memory alone: the marker is already stored, but a new Checksum
  // does not know it until LoadSafeRootIds has run.
  EXPECT_FALSE(reloaded.IsRootIdSafeToOpen(kThreadId));
  EXPECT_TRUE(reloaded.LoadSafeRootIds());
  EXPECT_TRUE(reloaded.IsRootIdSafeToOpen(kThreadId));
  EXPECT_TRUE(reloaded.IsRootIdSafeToOpen(kThreadId2));
}

TEST_F(ChecksumTest, TemporaryRootsAreNeverMarkedSafe) {
  LogCapture log;
  leveldb::WriteBatch batch;
  EXPECT_FALSE(checksum_.MarkRootIdSafeToOpen("temp:Aabc", &batch));
  EXPECT_FALSE(checksum_.MarkRootIdSafeToOpen("temp:Aabc"));
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen("temp:Aabc"));
  // The refusal comes before anything is put, so a caller that ignores the result commits no
  // marker for the temporary root.
  EXPECT_EQ(batch.ApproximateSize(), leveldb::WriteBatch().ApproximateSize());
  EXPECT_TRUE(log.Contains("Not marking temporary root temp:Aabc safe to open"));
}

TEST_F(ChecksumTest, FreshRootsBecomeSafe) {
  Changes nothing(Changes::LOCAL);
  // With no fresh marker stored there is nothing to turn, and that counts as success.
  EXPECT_TRUE(checksum_.MarkFreshRootsSafeToOpen(&nothing));

  EXPECT_TRUE(Update(types::Thread(), MakeThread(kThreadId)));
  // Marks the second root fresh through a message alone; no thread with that id was written.
  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId2)));

  LogCapture log;
  env_.set_fail_log_writes(true);
  Changes failed(Changes::LOCAL);
  // The failed batch must leave the fresh markers stored and the roots out of the in-memory set,
  // so that the call below can turn the same markers again.
  EXPECT_FALSE(checksum_.MarkFreshRootsSafeToOpen(&failed));
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(failed.leveldb_write_error());
  ASSERT_EQ(delegate_.metrics().size(), 1u);
  EXPECT_EQ(delegate_.metrics()[0].name, "leveldb_write_error");
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(kThreadId));

  Changes changes(Changes::LOCAL);
  EXPECT_TRUE(checksum_.MarkFreshRootsSafeToOpen(&changes));
  for (const std::string& root : {kThreadId, kThreadId2}) {
    EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(root));
    EXPECT_TRUE(Get(SafeRootKey(root)));
    EXPECT_FALSE(Get(FreshRootKey(root)));
  }
}

TEST_F(ChecksumTest, OpenedRoots) {
  EXPECT_FALSE(checksum_.IsRootIdOpened(kThreadId));
  EXPECT_TRUE(checksum_.MarkRootIdOpened(kThreadId));
  EXPECT_TRUE(checksum_.IsRootIdOpened(kThreadId));
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(checksum_.MarkRootIdOpened(kThreadId2));
  env_.set_fail_log_writes(false);
  // Nothing was stored for the second root, so the failed mark must not count as opened.
  EXPECT_FALSE(checksum_.IsRootIdOpened(kThreadId2));
}

// A marker written on its own that the disk refuses is reported as every
// failed write is, so that a caller that goes on is not the only one to know.
TEST_F(ChecksumTest, AFailedMarkerWriteIsReportedAsAWriteError) {
  const struct {
    const char* name;
    // The type of this member pointer selects the overload of MarkRootIdSafeToOpen that takes only
    // the root id, the one that writes at once.
    bool (Checksum::*mark)(const std::string&);
    std::string key;
  } cases[] = {
      {"safe to open", &Checksum::MarkRootIdSafeToOpen, SafeRootKey(kThreadId)},
      {"opened", &Checksum::MarkRootIdOpened, OpenedRootKey(kThreadId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate keeps the metrics of both cases, so each case checks that exactly one was
    // added.
    const size_t metrics_before = delegate_.metrics().size();
    LogCapture log;
    env_.set_fail_log_writes(true);
    EXPECT_FALSE((checksum_.*c.mark)(kThreadId));
    env_.set_fail_log_writes(false);
    EXPECT_FALSE(Get(c.key));
    EXPECT_TRUE(log.Contains("DB write error: IO error"));
    ASSERT_EQ(delegate_.metrics().size(), metrics_before + 1);
    EXPECT_EQ(delegate_.metrics().back().name, "leveldb_write_error");
  }
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(kThreadId));
}

// Of the five stored roots only two reach the request: the guest, the skipped one and the
// unreadable one are left out, and the walk still counts as complete. A deleted root is not left
// out.
TEST_F(ChecksumTest, RootWalkSkipsGuestAndSkippedRootsAndFillsTheRequest) {
  ChecksumValue with_receipt;
  *with_receipt.mutable_receipt() = MakeReceipt(2);
  with_receipt.set_deleted(true);
  PutRoot("root-a", with_receipt);
  // An empty record serialises to no bytes at all. The key is still stored, so the root exists and
  // is sent, without a receipt.
  PutRoot("root-b", ChecksumValue());
  ChecksumValue guest;
  guest.set_is_guest(true);
  PutRoot("root-c", guest);
  PutRoot("root-d", ChecksumValue());
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), RootChecksumKey("root-e"), "\xff").ok());

  google::protobuf::RepeatedPtrField<std::string> skipped;
  *skipped.Add() = "root-d";
  checksum_.SkipRootIds(skipped);

  LogCapture log;
  proto::api::ChecksumRequest request;
  EXPECT_TRUE(checksum_.FillChecksumRequest(&request));
  EXPECT_TRUE(request.use_receipt());
  EXPECT_TRUE(request.eliminate_checksums());
  ASSERT_EQ(request.root_data_size(), 2);
  EXPECT_EQ(request.root_data(0).root_id(), "root-a");
  EXPECT_EQ(request.root_data(0).receipt().version(), 2);
  EXPECT_EQ(request.root_data(1).root_id(), "root-b");
  EXPECT_FALSE(request.root_data(1).has_receipt());

  checksum_.UnskipRootIds(skipped);
  std::vector<std::string> visited;
  // After the unskip root-d is visited again. The guest and the unreadable record stay out, since
  // these depend on what is stored and not on the skipped set.
  checksum_.ForEachRootChecksum([&](const std::string& root_id, const ChecksumValue&) { visited.push_back(root_id); });
  EXPECT_EQ(visited, (std::vector<std::string>{"root-a", "root-b", "root-d"}));
}

// The stop is asked before every record of the walk, the ones it leaves out
// too: the walk ends at the first yes, and the request holds only the roots
// before it.
TEST_F(ChecksumTest, ARootWalkEndsAtTheFirstStopItIsAskedFor) {
  // Five records in key order, so that the number of the ask names the record: 3 is the guest
  // root-c and 5 the unreadable root-e.
  PutRoot("root-a", ChecksumValue());
  PutRoot("root-b", ChecksumValue());
  ChecksumValue guest;
  guest.set_is_guest(true);
  PutRoot("root-c", guest);
  PutRoot("root-d", ChecksumValue());
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), RootChecksumKey("root-e"), "\xff").ok());

  struct Case {
    int stop_at;  // the ask that says yes, counted from 1; 0: none does
    bool completed;
    std::vector<std::string> filled;
    int asks;
  };
  // A stop at ask 4 comes before root-d, so the request has root-a and root-b, and the guest used
  // up ask 3. A stop at 5 gives false even though root-e would have added nothing. Without a stop
  // there are 5 asks, none after the last record.
  const Case cases[] = {
      {1, false, {}, 1},
      {2, false, {"root-a"}, 2},
      {4, false, {"root-a", "root-b"}, 4},
      {5, false, {"root-a", "root-b", "root-d"}, 5},
      {0, true, {"root-a", "root-b", "root-d"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_at);
    int asks = 0;
    proto::api::ChecksumRequest request;
    // Raises the count on each ask and says yes only when it equals stop_at; with 0 it never does.
    EXPECT_EQ(checksum_.FillChecksumRequest(&request, [&] { return ++asks == c.stop_at; }), c.completed);
    std::vector<std::string> filled;
    for (const proto::api::RootData& root : request.root_data()) filled.push_back(root.root_id());
    EXPECT_EQ(filled, c.filled);
    EXPECT_EQ(asks, c.asks);
  }
}

TEST_F(ChecksumTest, RequestsCarryTheStoredReceipts) {
  ChecksumValue record;
  *record.mutable_receipt() = MakeReceipt(8);
  PutRoot(kThreadId, record);
  PutRoot(kThreadId2, ChecksumValue());

  proto::api::SyncerResponse response;
  // Asked for in an order that is not key order: the request must follow the response, and the
  // root without a record must keep its place in it.
  response.add_root_ids_to_sync(kThreadId2);
  response.add_root_ids_to_sync("never-stored");
  response.add_root_ids_to_sync(kThreadId);
  proto::api::ChecksumRequest request;
  checksum_.FillRootsToSync(&request, response);
  EXPECT_TRUE(request.use_receipt());
  EXPECT_TRUE(request.eliminate_checksums());
  ASSERT_EQ(request.root_data_size(), 3);
  EXPECT_EQ(request.root_data(1).root_id(), "never-stored");
  proto::api::RootData bare_root;
  bare_root.set_root_id("never-stored");
  // Compared as bytes, so that no field beyond the root id is sent for a root nothing is known of.
  EXPECT_EQ(request.root_data(1).SerializeAsString(), bare_root.SerializeAsString());
  EXPECT_FALSE(request.root_data(0).has_receipt());
  EXPECT_EQ(request.root_data(2).receipt().version(), 8);

  proto::api::ObjectRequest object;
  checksum_.FillObjectRequest(kThreadId, &object);
  EXPECT_EQ(object.id(), kThreadId);
  EXPECT_TRUE(object.use_receipt());
  EXPECT_TRUE(object.eliminate_checksums());
  EXPECT_EQ(object.receipt().version(), 8);
  proto::api::ObjectRequest bare;
  checksum_.FillObjectRequest("never-stored", &bare);
  EXPECT_FALSE(bare.has_receipt());

  Root root;
  checksum_.CopyRootReceipt(kThreadId, &root);
  EXPECT_EQ(root.receipt().version(), 8);
  Root none;
  // A record without a receipt leaves the root without one too, not with an empty receipt.
  checksum_.CopyRootReceipt(kThreadId2, &none);
  EXPECT_FALSE(none.has_receipt());
}

TEST_F(ChecksumTest, StoringAndClearingReceipts) {
  proto::api::RootData without;
  without.set_root_id(kThreadId);
  Changes changes(Changes::NETWORK);
  // Root data without a receipt is accepted and writes nothing, not even an empty root record.
  EXPECT_TRUE(checksum_.StoreReceipt(without, &changes));
  EXPECT_FALSE(Get(RootChecksumKey(kThreadId)));

  ChecksumValue flags;
  flags.set_deleted(true);
  PutRoot(kThreadId, flags);
  proto::api::RootData with;
  with.set_root_id(kThreadId);
  *with.mutable_receipt() = MakeReceipt(3);
  EXPECT_TRUE(checksum_.StoreReceipt(with, &changes));
  ChecksumValue stored;
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &stored));
  // The receipt is added to the record already stored. Writing a new record in its place would
  // lose the deleted flag.
  EXPECT_TRUE(stored.deleted());
  EXPECT_EQ(stored.receipt().version(), 3);
  // A root without a record gets one.
  with.set_root_id(kThreadId2);
  EXPECT_TRUE(checksum_.StoreReceipt(with, &changes));
  EXPECT_TRUE(Get(RootChecksumKey(kThreadId2)));
  EXPECT_FALSE(changes.leveldb_write_error());

  checksum_.ClearReceipt(kThreadId, &changes);
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId), &stored));
  EXPECT_FALSE(stored.has_receipt());
  EXPECT_TRUE(stored.deleted());
  // Clearing must not create a record, or the root would show up in later checksum requests.
  checksum_.ClearReceipt("never-stored", &changes);
  EXPECT_FALSE(Get(RootChecksumKey("never-stored")));

  LogCapture log;
  env_.set_fail_log_writes(true);
  Changes failed(Changes::NETWORK);
  with.set_root_id(kThreadId);
  EXPECT_FALSE(checksum_.StoreReceipt(with, &failed));
  // Returns nothing, so a failed clear shows only in the Changes and in the metrics.
  checksum_.ClearReceipt(kThreadId2, &failed);
  env_.set_fail_log_writes(false);
  EXPECT_TRUE(failed.leveldb_write_error());
  // One metric for each of the two refused writes; the earlier writes in this test succeeded and
  // added none.
  EXPECT_EQ(delegate_.metrics().size(), 2u);
  ASSERT_TRUE(Get(RootChecksumKey(kThreadId2), &stored));
  EXPECT_TRUE(stored.has_receipt());
}

TEST_F(ChecksumTest, ObjectChecksumReads) {
  ChecksumValue value;
  value.set_hash(99);
  // Nothing is stored yet, so the 99 set by the caller has to survive the call.
  checksum_.ReadObjectChecksum(kMessageId, &value);
  EXPECT_EQ(value.hash(), 99u);

  EXPECT_TRUE(Update(types::Message(), MakeMessage(kMessageId, kThreadId, 12)));
  // A real record under a cell-section id, with hash 99. That the read below finds no hash shows
  // the id itself is what stops it, not a missing record.
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), ObjectChecksumKey("s:row;col"), value.SerializeAsString()).ok());
  ASSERT_TRUE(test_.db()->Put(db::WriteOptions(), ObjectChecksumKey("broken"), "\xff").ok());
  ChecksumValue read;
  checksum_.ReadObjectChecksum(kMessageId, &read);
  EXPECT_EQ(read.hash(), 12u);
  ChecksumValue cell;
  checksum_.ReadObjectChecksum("s:row;col", &cell);
  EXPECT_FALSE(cell.has_hash());
  LogCapture log;
  ChecksumValue broken;
  broken.set_hash(5);
  checksum_.ReadObjectChecksum("broken", &broken);
  // A record that does not parse is treated as one that is missing: the caller's value stays.
  EXPECT_EQ(broken.hash(), 5u);

  google::protobuf::RepeatedPtrField<std::string> ids;
  for (const char* id : {"abcADAmessg", "s:row;col", "missing", "abcADAmessg"}) *ids.Add() = id;
  // The results are added to what the map already holds. The repeated id gives one entry, and the
  // cell-section id and the missing one give none, not even a zero.
  std::map<std::string, uint64_t> hashes = {{"kept", 1}};
  checksum_.ReadObjectHashes(ids, &hashes);
  EXPECT_EQ(hashes, (std::map<std::string, uint64_t>{{"kept", 1}, {kMessageId, 12}}));
}

// Starts every test from three objects whose records agree with them, with hashes 11, 22 and 33,
// and two stored objects that have no record.
class VerifyTest : public ChecksumTest {
 protected:
  void SetUp() override {
    ChecksumTest::SetUp();
    for (const Thread& thread : {MakeThread("abcAAAthrd1", 1, 11), MakeThread("abcAAAthrd2", 1, 22)}) {
      PutObject(thread, thread.id());
      EXPECT_TRUE(Update(types::Thread(), thread));
    }
    // Its id begins differently from the threads' ids, so the prefix "xyz" selects the message
    // alone.
    const Message message = MakeMessage("xyzADAmessg", "abcAAAthrd1", 33);
    PutObject(message, message.id());
    EXPECT_TRUE(Update(types::Message(), message));
    // Never checked: temporary objects and element configs.
    PutObject(MakeThread("temp:Alocal", 1, 1), "temp:Alocal");
    ElementConfig config;
    config.set_id("abcAjAelmnt");
    PutObject(config, config.id());
  }
};

TEST_F(VerifyTest, AgreesWithAConsistentStore) {
  LogCapture log;
  EXPECT_TRUE(checksum_.Verify(&storage_, ""));
  // Five objects are stored and three counted, so the temporary thread and the element config are
  // passed over and not reported as missing a record.
  EXPECT_TRUE(log.Contains("Read 3 total objects"));
  EXPECT_TRUE(log.Contains("Examined 3 part checksums"));
}

TEST_F(VerifyTest, ReportsMissingExtraAndMismatchedRecords) {
  // Removes only the record, so the stored thread has nothing to be compared with.
  Delete(ObjectChecksumKey("abcAAAthrd1"));
  {
    LogCapture log;
    EXPECT_FALSE(checksum_.Verify(&storage_, ""));
    EXPECT_TRUE(log.Contains("Missing part checksum for abcAAAthrd1, computed hash: 11"));
    // The prefix leaves the problem out.
    EXPECT_TRUE(checksum_.Verify(&storage_, "xyz"));
  }
  // Puts the first record back, so that the second half has exactly two differences: an object
  // with 23 against a record with 22, and a record with 33 whose object is gone.
  EXPECT_TRUE(Update(types::Thread(), MakeThread("abcAAAthrd1", 1, 11)));
  PutObject(MakeThread("abcAAAthrd2", 1, 23), "abcAAAthrd2");
  Delete(ObjectKey("xyzADAmessg"));
  LogCapture log;
  EXPECT_FALSE(checksum_.Verify(&storage_, ""));
  EXPECT_TRUE(log.Contains("Mismatched part checksum for abcAAAthrd2: computed hash: 23 but found hash: 22"));
  EXPECT_TRUE(log.Contains("Extra part checksum in storage with none computed for xyzADAmessg hash: 33"));
  // The capture began after the repair, so a line about a missing record here would come from this
  // run.
  EXPECT_FALSE(log.Contains("Missing part checksum"));
}

}  // namespace
}  // namespace syncer
