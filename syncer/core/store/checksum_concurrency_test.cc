// A root's record is rewritten by every write of one of its objects, inside
// the store's passes, and by the receipt writes. These tests hold a receipt
// write in its commit while an object write of the same root runs, and check
// that neither undoes the other.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/keys.h"
#include "testing/payload_fixture.h"

namespace syncer {
namespace {

constexpr char kThreadId[] = "abcAAAthrd1";

// Whether the thread sleeps in the kernel (state S of /proc), as a thread
// that waits for a lock or for another commit does. Read without allocating,
// so that the poll never contends with the thread it watches.
bool Sleeping(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return false;
  stat[n] = '\0';
  // "tid (name) S ...": the name may hold anything but ends at the last ')'.
  const char* end = std::strrchr(stat, ')');
  return end && end[1] == ' ' && end[2] == 'S';
}

class ReceiptRaceTest : public syncer::testing::PayloadFixture {
 protected:
  // The stored receipt of the thread's root record; empty when it has none.
  std::string StoredReceipt() {
    std::string value;
    ChecksumValue record;
    if (!test_.db()->Get(db::ReadOptions(), RootChecksumKey(kThreadId), &value).ok()) return "none stored";
    if (!record.ParseFromString(value)) return "unreadable";
    return record.has_receipt() ? record.receipt().SerializeAsString() : std::string();
  }
};

// The receipt write is held in its commit; a write of a newer copy of the
// root then starts, and is let go only once it waits (for the storage lock,
// or behind the held commit). A receipt write that read the record outside
// the storage lock would be undone by the object write, which read the record
// before the receipt was committed.
TEST_F(ReceiptRaceTest, AReceiptWrittenWhileItsRootIsWrittenIsKept) {
  Receipt old_receipt;
  old_receipt.set_version(1);
  Receipt new_receipt;
  new_receipt.set_version(2);
  const struct {
    const char* name;
    bool stored_first;
    std::function<bool(Checksum*)> receipt_write;
    std::string expected;
  } cases[] = {
      {"stored", false,
       [&](Checksum* checksum) {
         proto::api::RootData root_data;
         root_data.set_root_id(kThreadId);
         *root_data.mutable_receipt() = new_receipt;
         Changes changes(Changes::NETWORK);
         return checksum->StoreReceipt(root_data, &changes);
       },
       new_receipt.SerializeAsString()},
      {"cleared", true,
       [&](Checksum* checksum) {
         Changes changes(Changes::NETWORK);
         checksum->ClearReceipt(kThreadId, &changes);
         return !changes.leveldb_write_error();
       },
       std::string()},
  };
  int64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Write(MakeThread(kThreadId, ++sequence, "stored")));
    if (c.stored_first) {
      proto::api::RootData root_data;
      root_data.set_root_id(kThreadId);
      *root_data.mutable_receipt() = old_receipt;
      ASSERT_TRUE(checksum_.StoreReceipt(root_data, nullptr));
    }

    env_.set_hold_log_writes(true);
    std::atomic<bool> receipt_written{false};
    std::thread receipt([&] { receipt_written = c.receipt_write(&checksum_); });
    if (!env_.AwaitHeldLogWrite()) {
      env_.set_hold_log_writes(false);
      receipt.join();
      FAIL() << "the receipt write never committed";
    }

    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> object_written{false};
    Payload payload;
    *payload.add_threads() = MakeThread(kThreadId, ++sequence, "newer");
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      Changes changes(Changes::NETWORK);
      object_written = storage_.WritePayload(payload, &changes, Source::LISTEN);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < deadline) {
      const pid_t tid = writer_tid;
      waiting = tid != 0 && Sleeping(tid);
      if (!waiting) std::this_thread::yield();
    }
    env_.set_hold_log_writes(false);
    receipt.join();
    writer.join();
    ASSERT_TRUE(waiting) << "the object write never waited";

    EXPECT_TRUE(receipt_written);
    EXPECT_TRUE(object_written);
    EXPECT_EQ(Stored<Thread>(kThreadId).title(), "newer");
    EXPECT_EQ(StoredReceipt(), c.expected);
  }
}

}  // namespace
}  // namespace syncer
