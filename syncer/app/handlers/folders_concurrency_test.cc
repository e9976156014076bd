// Folder handlers called on one folder from several threads at once, as the
// host's pool runs them: two settings changes of one folder both land, and
// child folders made at one edge at the same time each get a key of their
// own. Run under ThreadSanitizer too.
#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "testing/folder_fixture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using syncer::testing::ServerId;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class FoldersConcurrencyTest : public syncer::testing::FolderFixture {
 protected:
  const std::string folder_ = ServerId(proto::id::FOLDER, "foldr1");

  void SetUp() override {
    FolderFixture::SetUp();
    Payload payload;
    StoreSelfWithFolders(&payload);
    AddFolder(&payload, folder_, FolderEnum::SHARED)->set_folder_class(FolderEnum::STANDARD);
    ASSERT_TRUE(Apply(payload));
  }
};

TEST_F(FoldersConcurrencyTest, TwoSettingsOfOneFolderMadeAtOnceAreBothStored) {
  constexpr int kRounds = 100;
  std::barrier start(2);
  std::atomic<int> failures{0};
  std::thread titles([&] {
    for (int i = 0; i < kRounds; ++i) {
      proto::handlers::UpdateFolder_Request request;
      request.set_folder_id(folder_);
      request.set_title("title " + std::to_string(i));
      start.arrive_and_wait();
      if (!CallFromPool(proto::handlers::UPDATE_FOLDER, request)) ++failures;
      start.arrive_and_wait();
    }
  });
  const FolderEnum::Color colors[] = {FolderEnum::LIGHT_PURPLE, FolderEnum::MANILA};
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder_);
    request.set_color(colors[i % 2]);
    start.arrive_and_wait();
    if (!CallFromPool(proto::handlers::UPDATE_FOLDER, request)) ++failures;
    start.arrive_and_wait();
    // Both calls of the round are in the folder, whichever ran first.
    const Folder folder = Stored<Folder>(folder_);
    EXPECT_EQ(folder.title(), "title " + std::to_string(i));
    EXPECT_EQ(folder.color(), colors[i % 2]);
  }
  titles.join();
  EXPECT_EQ(failures.load(), 0);
  // Every dirty mark of every call: title 6, colour 12.
  const Folder folder = Stored<Folder>(folder_);
  std::multiset<int> marks(folder.dirty().begin(), folder.dirty().end());
  EXPECT_EQ(marks.count(Folder::kTitleFieldNumber), static_cast<size_t>(kRounds));
  EXPECT_EQ(marks.count(Folder::kColorFieldNumber), static_cast<size_t>(kRounds));
}

TEST_F(FoldersConcurrencyTest, ChildFoldersMadeAtTheTopAtOnceEachGetAKeyOfTheirOwn) {
  constexpr int kPerThread = 20;
  std::barrier start(2);
  std::atomic<int> failures{0};
  std::vector<std::string> made[2];
  auto creator = [&](int who) {
    start.arrive_and_wait();
    for (int i = 0; i < kPerThread; ++i) {
      proto::handlers::CreateChildFolder_Request request;
      request.set_parent_id(folder_);
      request.set_title("child " + std::to_string(who) + " #" + std::to_string(i));
      std::string response;
      proto::handlers::CreateChildFolder_Response parsed;
      if (!CallFromPool(proto::handlers::CREATE_CHILD_FOLDER, request, &response) ||
          !parsed.ParseFromString(response)) {
        ++failures;
        continue;
      }
      made[who].push_back(parsed.folder_id());
    }
  };
  std::thread second(creator, 1);
  creator(0);
  second.join();

  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> expected(made[0].begin(), made[0].end());
  expected.insert(made[1].begin(), made[1].end());
  ASSERT_THAT(expected, SizeIs(2 * kPerThread));
  const std::vector<std::string> listing = Listing(folder_);
  ASSERT_THAT(listing, SizeIs(2 * kPerThread));
  std::set<std::string> listed;
  std::set<std::string> positions;
  for (const std::string& id : listing) {
    const FolderObject placement = Stored<FolderObject>(id);
    listed.insert(placement.object_id());
    positions.insert(placement.position());
  }
  EXPECT_EQ(listed, expected);
  // Each call saw the one before it at the top: no two keys are equal.
  EXPECT_THAT(positions, SizeIs(2 * kPerThread));
  EXPECT_THAT(Inconsistencies(), IsEmpty());
}

}  // namespace
}  // namespace syncer
