// The edit lock: local edits that read an object and save it changed, made
// from several threads at once, all land.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/storage.h"
#include "testing/storage_fixture.h"

namespace syncer {
namespace {

constexpr char kThreadId[] = "abcAAAthrd1";

class EditLockTest : public syncer::testing::StorageFixture {
 protected:
  // One edit: the thread's unread count, read and saved one higher, with a
  // dirty mark; false when the read or the save failed.
  bool Increment() {
    Storage::EditLock lock(&storage_);
    Thread thread;
    if (!storage_.Read(kThreadId, &thread, false)) return false;
    thread.set_unread_count(thread.unread_count() + 1);
    thread.add_dirty(Thread::kUnreadCountFieldNumber);
    Changes changes(Changes::LOCAL);
    return storage_.SaveObject(&thread, &changes);
  }
};

TEST_F(EditLockTest, EditsOfOneObjectFromSeveralThreadsAreAllKept) {
  Thread thread;
  thread.set_id(kThreadId);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(storage_.SaveObject(&thread, &changes));

  constexpr int kThreads = 4;
  constexpr int kEdits = 200;
  std::vector<std::thread> editors;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    editors.emplace_back([this, t, &failures] {
      for (int i = 0; i < kEdits; ++i) failures[t] += !Increment();
    });
  }
  for (std::thread& editor : editors) editor.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  ASSERT_TRUE(storage_.Read(kThreadId, &thread, false));
  EXPECT_EQ(thread.unread_count(), kThreads * kEdits);
  EXPECT_EQ(thread.dirty_size(), kThreads * kEdits);
}

TEST_F(EditLockTest, TheLockIsHeldAgainByTheSavesAndLetGoAtTheEnd) {
  {
    Storage::EditLock outer(&storage_);
    // Re-entered: a nested edit and the saves inside it do not wait on the
    // edit around them.
    Storage::EditLock inner(&storage_);
    Thread thread;
    thread.set_id(kThreadId);
    Changes changes(Changes::LOCAL);
    ASSERT_TRUE(storage_.SaveObject(&thread, &changes));
  }
  // Released: another thread writes.
  std::thread writer([this] {
    Thread thread;
    thread.set_id(kThreadId);
    thread.set_title("later");
    Changes changes(Changes::LOCAL);
    EXPECT_TRUE(storage_.SaveObject(&thread, &changes));
  });
  writer.join();
  Thread thread;
  ASSERT_TRUE(storage_.Read(kThreadId, &thread, false));
  EXPECT_EQ(thread.title(), "later");
}

}  // namespace
}  // namespace syncer
