#include "syncer/app/loops/checksum_loop.h"

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "testing/loop_fixture.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr char kFilterPath[] = "/2/checksum-filter";
constexpr char kChecksumPath[] = "/2/checksum";
constexpr char kRootA[] = "abcAAArootA";
constexpr char kRootB[] = "abcAAArootB";
constexpr char kRootC[] = "abcAAArootC";

proto::api::SyncerResponse FilterAnswer(bool found, uint64_t next_base, std::vector<std::string> to_sync,
                                        int interval) {
  proto::api::SyncerResponse answer;
  answer.set_filter_base_checksum_found(found);
  if (next_base != 0) answer.set_next_filter_base_checksum(next_base);
  for (const std::string& root : to_sync) answer.add_root_ids_to_sync(root);
  answer.set_checksum_loop_schedule_seconds(interval);
  return answer;
}

// Root id to receipt signature, as a request lists them.
std::map<std::string, uint64_t> Roots(const proto::api::ChecksumRequest& request) {
  std::map<std::string, uint64_t> roots;
  for (const proto::api::RootData& root : request.root_data()) roots[root.root_id()] = root.receipt().signature();
  return roots;
}

class ChecksumLoopTest : public testing::LoopFixture {
 protected:
  // A root with a stored root checksum whose receipt has `signature`, as a
  // server answer leaves it.
  void StoreRoot(const std::string& root_id, uint64_t signature) {
    proto::api::SyncerResponse response;
    proto::api::RootData* marker = response.add_group_marker_updates();
    marker->set_root_id(root_id);
    marker->mutable_receipt()->set_signature(signature);
    marker->mutable_receipt()->set_version(1);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(database_->ApplySyncerResponse(response, &changes, Source::CHECKSUM));
  }

  ChecksumLoop loop_{&api_, database_.get(), &host_};
};

TEST_F(ChecksumLoopTest, RootsGoAsADifferenceAgainstTheFilterBaseTheServerKnows) {
  StoreRoot(kRootA, 1);
  StoreRoot(kRootB, 2);
  // No base yet: the server does not know one, so the full request goes
  // again, and its answer names the new base.
  server_.ScriptChain(kFilterPath, {Reply(FilterAnswer(false, 0, {}, 0)), Reply(FilterAnswer(true, 77, {}, 30))});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 30));
  std::vector<proto::api::ChecksumRequest> sent = Sent<proto::api::ChecksumRequest>(kFilterPath);
  ASSERT_EQ(sent.size(), 2u);
  for (const proto::api::ChecksumRequest& request : sent) {
    EXPECT_FALSE(request.has_filter_base_checksum());
    EXPECT_TRUE(request.use_receipt());
    EXPECT_TRUE(request.eliminate_checksums());
    EXPECT_THAT(Roots(request), ElementsAre(Pair(kRootA, 1u), Pair(kRootB, 2u)));
  }
  EXPECT_EQ(CountRequests(kChecksumPath), 0u);

  // A is gone (the server asked the client to drop it elsewhere), B has a new
  // receipt, C is new: the difference carries B and C and names A.
  database_->checksum()->SkipRootIds(google::protobuf::RepeatedPtrField<std::string>(&kRootA, &kRootA + 1));
  StoreRoot(kRootB, 3);
  StoreRoot(kRootC, 5);
  server_.Script(kFilterPath, Reply(FilterAnswer(true, 78, {kRootB}, 30)));
  // The checksum answer repairs B: an object of it and its new receipt.
  proto::api::SyncerResponse repair;
  Thread* thread = repair.mutable_payloads()->add_threads();
  thread->set_id(kRootB);
  thread->set_root_id(kRootB);
  thread->set_sequence(7);
  thread->set_part_checksum(99);
  thread->set_title("repaired");
  proto::api::RootData* marker = repair.add_group_marker_updates();
  marker->set_root_id(kRootB);
  marker->mutable_receipt()->set_signature(4);
  server_.Script(kChecksumPath, Reply(repair));
  ASSERT_TRUE(RunPassAt(&loop_, 30, 60));

  sent = Sent<proto::api::ChecksumRequest>(kFilterPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].filter_base_checksum(), 77u);
  EXPECT_THAT(Roots(sent[2]), ElementsAre(Pair(kRootB, 3u), Pair(kRootC, 5u)));
  EXPECT_THAT(sent[2].remove_roots_from_filter_base(), ElementsAre(kRootA));

  const std::vector<proto::api::ChecksumRequest> checked = Sent<proto::api::ChecksumRequest>(kChecksumPath);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_THAT(Roots(checked[0]), ElementsAre(Pair(kRootB, 3u)));
  EXPECT_EQ(Stored<Thread>(kRootB).title(), "repaired");
  // Each pass's filter answer's changes, then the repair's.
  ASSERT_EQ(host_.applied().size(), 3u);
  ASSERT_EQ(host_.applied()[2].data.data().threads_size(), 1);
  EXPECT_EQ(host_.applied()[2].data.data().threads(0).title(), "repaired");

  // The next base holds the roots of that pass, with B's receipt as it was
  // sent; the repair's new receipt makes B differ again.
  server_.Script(kFilterPath, Reply(FilterAnswer(true, 0, {}, 30)));
  ASSERT_TRUE(RunPassAt(&loop_, 60, 90));
  sent = Sent<proto::api::ChecksumRequest>(kFilterPath);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].filter_base_checksum(), 78u);
  EXPECT_THAT(Roots(sent[3]), ElementsAre(Pair(kRootB, 4u)));
  EXPECT_THAT(sent[3].remove_roots_from_filter_base(), IsEmpty());
}

TEST_F(ChecksumLoopTest, RootsToDestroyLeaveNoFilterBase) {
  StoreRoot(kRootA, 1);
  proto::api::SyncerResponse answer = FilterAnswer(true, 55, {}, 30);
  answer.add_root_ids_to_destroy(kRootB);
  server_.Script(kFilterPath, Reply(answer));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 30));
  server_.Script(kFilterPath, Reply(FilterAnswer(true, 0, {}, 30)));
  ASSERT_TRUE(RunPassAt(&loop_, 30, 60));
  const std::vector<proto::api::ChecksumRequest> sent = Sent<proto::api::ChecksumRequest>(kFilterPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].has_filter_base_checksum());
  EXPECT_THAT(Roots(sent[1]), ElementsAre(Pair(kRootA, 1u)));
}

// A request of roots, each an id and its receipt's signature, in the order
// given.
proto::api::ChecksumRequest RequestOf(const std::vector<std::pair<std::string, uint64_t>>& roots) {
  proto::api::ChecksumRequest request;
  request.set_use_receipt(true);
  request.set_eliminate_checksums(true);
  for (const auto& [id, signature] : roots) {
    proto::api::RootData* root = request.add_root_data();
    root->set_root_id(id);
    root->mutable_receipt()->set_signature(signature);
  }
  return request;
}

std::vector<std::string> RootIds(const proto::api::ChecksumRequest& request) {
  std::vector<std::string> ids;
  for (const proto::api::RootData& root : request.root_data()) ids.push_back(root.root_id());
  return ids;
}

// The difference against the base is the same whether the roots come in the
// order of the stored records, which it walks in one go, or in any other,
// where it looks each one up: the request's roots that are new or changed,
// in its order, and the base's roots that are gone, in the base's.
TEST(ChecksumLoopDifferenceTest, TheDifferenceDoesNotDependOnTheOrderOfTheRoots) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> base;
    std::vector<std::pair<std::string, uint64_t>> full;
    std::vector<std::string> sent;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"both ascending", {{"A", 1}, {"B", 2}, {"D", 4}}, {{"A", 1}, {"B", 3}, {"C", 5}}, {"B", "C"}, {"D"}},
      {"the request in another order",
       {{"A", 1}, {"B", 2}, {"D", 4}},
       {{"C", 5}, {"B", 3}, {"A", 1}},
       {"C", "B"},
       {"D"}},
      {"the base in another order", {{"D", 4}, {"B", 2}, {"A", 1}}, {{"A", 1}, {"B", 3}, {"C", 5}}, {"B", "C"}, {"D"}},
      {"a root twice in the base: its first entry stands",
       {{"A", 1}, {"A", 2}, {"B", 2}},
       {{"A", 2}, {"B", 2}},
       {"A"},
       {}},
      {"a root twice in the request", {{"A", 1}}, {{"A", 1}, {"A", 3}}, {"A"}, {}},
      {"new roots before, between and after the base's",
       {{"B", 1}, {"D", 1}},
       {{"A", 1}, {"B", 1}, {"C", 1}, {"D", 1}, {"E", 1}},
       {"A", "C", "E"},
       {}},
      {"an empty base", {}, {{"A", 1}}, {"A"}, {}},
      {"every root gone", {{"A", 1}, {"B", 2}}, {}, {}, {"A", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChecksumLoop loop(nullptr, nullptr, nullptr);
    loop.SetFilterBase(9, RequestOf(c.base));
    proto::api::ChecksumRequest filtered;
    loop.BuildFilteredRequest(RequestOf(c.full), &filtered);
    EXPECT_EQ(filtered.filter_base_checksum(), 9u);
    EXPECT_TRUE(filtered.use_receipt());
    EXPECT_TRUE(filtered.eliminate_checksums());
    EXPECT_EQ(RootIds(filtered), c.sent);
    EXPECT_EQ(std::vector<std::string>(filtered.remove_roots_from_filter_base().begin(),
                                       filtered.remove_roots_from_filter_base().end()),
              c.removed);
  }
}

// Over a large replica the difference is long enough that a stop must not
// wait for its end: it asks the stop every few roots, in either way of
// walking them.
TEST(ChecksumLoopDifferenceTest, AStopEndsTheDifferenceWithinItsCheckInterval) {
  constexpr int kRoots = 5000;
  std::vector<std::pair<std::string, uint64_t>> base, full;
  for (int k = 0; k < kRoots; ++k) {
    const std::string digits = std::to_string(k);
    const std::string id = "abcAAA" + std::string(5 - digits.size(), '0') + digits;
    base.emplace_back(id, 1);
    full.emplace_back(id, 2);  // every root changed: each one goes out
  }
  for (const bool ascending : {true, false}) {
    SCOPED_TRACE(ascending ? "ascending" : "in another order");
    if (!ascending) std::reverse(full.begin(), full.end());
    ChecksumLoop loop(nullptr, nullptr, nullptr);
    loop.SetFilterBase(9, RequestOf(base));
    int asked = 0;
    proto::api::ChecksumRequest filtered;
    EXPECT_FALSE(loop.BuildFilteredRequest(RequestOf(full), &filtered, [&asked] { return ++asked > 1; }));
    EXPECT_EQ(asked, 2);
    EXPECT_LE(filtered.root_data_size(), ChecksumLoop::kStopCheckRoots);

    filtered.Clear();
    EXPECT_TRUE(loop.BuildFilteredRequest(RequestOf(full), &filtered, [] { return false; }));
    EXPECT_EQ(filtered.root_data_size(), kRoots);
  }
}

// The interval the server chooses passes through the clamp: no answer can
// make the loop call again at once.
TEST_F(ChecksumLoopTest, TheServersIntervalIsHeldAtTheFloorAndFailuresRetryAfterTwentySeconds) {
  struct Case {
    const char* name;
    Answer filter;
    Answer checksum;
    double wait;
  };
  proto::api::SyncerResponse without_interval;
  without_interval.set_filter_base_checksum_found(true);
  proto::api::SyncerResponse to_sync = FilterAnswer(true, 0, {kRootA}, 45);
  const std::vector<Case> cases = {
      {"no interval", Reply(without_interval), {}, 1},
      {"zero", Reply(FilterAnswer(true, 0, {}, 0)), {}, 1},
      {"negative", Reply(FilterAnswer(true, 0, {}, -5)), {}, 1},
      {"45 seconds", Reply(FilterAnswer(true, 0, {}, 45)), {}, 45},
      {"45 seconds after a checksum call", Reply(to_sync), Reply(proto::api::SyncerResponse()), 45},
      {"a failed filter call", {500, "no"}, {}, 20},
      {"a failed checksum call", Reply(to_sync), {500, "no"}, 20},
  };
  server_.Script(kFilterPath, Reply(FilterAnswer(true, 0, {}, 1000)));
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 1000));
  double now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script(kFilterPath, c.filter);
    server_.Script(kChecksumPath, c.checksum);
    // Short of the floor, so that the pass due then does not start first.
    now += 0.5;
    clock_.Set(kStart + static_cast<int64_t>(now * kSecond));
    ASSERT_TRUE(loop_.ScheduleNow());
    ASSERT_TRUE(AwaitAsleepAt(&loop_, now + c.wait));
  }
}

TEST_F(ChecksumLoopTest, PendingLoadObjectStatesLiveTenMinutesAfterTheServerLastNamedThem) {
  // The filter answer asks for the same four roots every 300 seconds.
  server_.Script(kFilterPath,
                 Reply(FilterAnswer(true, 0, {"abcAAAroot1", "abcAAAroot2", "abcAAAroot3", "abcAAAroot4"}, 300)));
  auto state = [](proto::api::SyncerResponse* answer, const std::string& id, const std::string& action) {
    proto::api::LoadObjectState* added = answer->add_load_object_states();
    added->set_id(id);
    added->set_user_action_id(action);
    added->set_user_action_sequence(5);
  };
  // At 0 s: states for all four roots.
  proto::api::SyncerResponse first;
  state(&first, "abcAAAroot1", "one");
  state(&first, "abcAAAroot2", "two");
  state(&first, "abcAAAroot3", "three");
  state(&first, "abcAAAroot4", "four");
  // At 300 s: root 2 is named again, root 3's state is deleted, root 4 gets
  // a group marker; root 1 is not named.
  proto::api::SyncerResponse second;
  state(&second, "abcAAAroot2", "two again");
  second.add_load_object_ids_to_delete("abcAAAroot3");
  second.add_group_marker_updates()->set_root_id("abcAAAroot4");
  server_.ScriptChain(kChecksumPath, {Reply(first), Reply(second), Reply(proto::api::SyncerResponse())});

  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 300));
  for (double at : {300, 600, 900, 1200}) ASSERT_TRUE(RunPassAt(&loop_, at, at + 300));

  // Each checksum request's user actions, by root.
  std::vector<std::map<std::string, std::string>> actions;
  for (const proto::api::ChecksumRequest& request : Sent<proto::api::ChecksumRequest>(kChecksumPath)) {
    std::map<std::string, std::string>& pass = actions.emplace_back();
    for (const proto::api::RootData& root : request.root_data()) {
      if (!root.user_action_id().empty()) pass[root.root_id()] = root.user_action_id();
      if (!root.user_action_id().empty()) EXPECT_EQ(root.user_action_sequence(), 6);
    }
  }
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_THAT(actions[0], IsEmpty());
  EXPECT_THAT(actions[1], UnorderedElementsAre(Pair("abcAAAroot1", "one"), Pair("abcAAAroot2", "two"),
                                               Pair("abcAAAroot3", "three"), Pair("abcAAAroot4", "four")));
  // Root 1 last named at 0 s: still there at 600 s, gone at 900 s; root 2
  // renewed at 300 s lives until 900 s.
  EXPECT_THAT(actions[2], UnorderedElementsAre(Pair("abcAAAroot1", "one"), Pair("abcAAAroot2", "two again")));
  EXPECT_THAT(actions[3], UnorderedElementsAre(Pair("abcAAAroot2", "two again")));
  EXPECT_THAT(actions[4], IsEmpty());
  // The times kept for them went with them.
  EXPECT_EQ(loop_.LoadObjectStateTimesForTesting(), 0u);
}

// A stop asked while the filter call is in flight ends the pass when the call
// returns: nothing more is sent or scheduled.
TEST_F(ChecksumLoopTest, AStopDuringTheFilterCallEndsThePassWithNothingScheduled) {
  Answer held = Reply(FilterAnswer(true, 0, {kRootA}, 30));
  held.hang = true;
  server_.Script(kFilterPath, held);
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitRequests(1));
  std::thread stopper([&] { loop_.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop_));
  server_.Release();
  stopper.join();
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop_), 0);
  EXPECT_EQ(CountRequests(kChecksumPath), 0u);
  EXPECT_THAT(host_.applied(), IsEmpty());
}

// The checksum loop over a replica of many roots, which the fixture's
// reopened database keeps in table files, so that a walk over them reads
// from the Env block by block.
class ChecksumLoopFillTest : public testing::LoopFixture {
 protected:
  static constexpr int kRoots = 5000;

  void SetUp() override {
    LoopFixture::SetUp();
    proto::api::SyncerResponse response;
    for (int k = 0; k < kRoots; ++k) {
      proto::api::RootData* marker = response.add_group_marker_updates();
      const std::string digits = std::to_string(k);
      marker->set_root_id("abcAAA" + std::string(5 - digits.size(), '0') + digits);
      marker->mutable_receipt()->set_signature(k + 1);
      marker->mutable_receipt()->set_version(1);
    }
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(database_->ApplySyncerResponse(response, &changes, Source::CHECKSUM));
    // Reopening writes what the log holds to a table, and starts with an
    // empty block cache.
    Reopen();
  }
};

// A stop asked while the pass walks the roots ends the walk at the next root:
// the rest of the roots are not read, and nothing is sent or scheduled.
TEST_F(ChecksumLoopFillTest, AStopDuringTheRootWalkEndsItAtTheNextRoot) {
  ChecksumLoop loop(&api_, database_.get(), &host_);
  env_.set_hold_table_reads(true);
  StartNow(&loop);
  ASSERT_TRUE(env_.AwaitHeldTableRead());
  std::thread stopper([&] { loop.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop));
  const size_t reads_before_release = env_.table_reads();
  env_.set_hold_table_reads(false);
  stopper.join();
  // Reading every root takes one read per block of about 4 KB, some thirty
  // of them; the walk stops within the table's first data block.
  EXPECT_LE(env_.table_reads() - reads_before_release, 4u);
  EXPECT_EQ(LoopPeer::ScheduledTime(&loop), 0);
  EXPECT_EQ(CountRequests(kFilterPath), 0u);
  EXPECT_THAT(host_.applied(), IsEmpty());

  // A pass that is not stopped still sends every root.
  server_.Script(kFilterPath, Reply(FilterAnswer(true, 0, {}, 30)));
  StartNow(&loop);
  ASSERT_TRUE(AwaitAsleepAt(&loop, 30));
  const std::vector<proto::api::ChecksumRequest> sent = Sent<proto::api::ChecksumRequest>(kFilterPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].root_data_size(), kRoots);
  loop.Stop();
}

}  // namespace
}  // namespace syncer
