/*
 * Exercises the loop that fetches parcels, from entries in the store's download list to stored
 * data and the host's applied changes. Each test prepares the list and the server's answers first
 * and starts the loop last, because a pass may run as soon as it is started. It then waits for the
 * loop to sleep until an expected second, which shows both that the work is over and which delay
 * was chosen. Only after that does it look at the requests, the entries left and the stored
 * parcels.
 */
#include "syncer/app/loops/parcels_loop.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "testing/log_capture.h"
#include "testing/loop_fixture.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::LogCapture;
using syncer::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPath[] = "/2/get-parcels";

// The answer of a server that has every parcel asked for: each with data.
Answer Fetched(const RecordedRequest& request) {
  proto::api::GetParcelsRequest asked;
  asked.ParseFromString(request.body);
  proto::api::SyncerResponse response;
  for (const Parcel& wanted : asked.parcels()) {
    // Copying the wanted parcel keeps its type, key and version, so the answer matches the entry
    // that asked for it.
    Parcel* parcel = response.mutable_payloads()->add_parcels();
    *parcel = wanted;
    parcel->set_data("data of " + wanted.key());
  }
  return {200, response.SerializeAsString()};
}

class ParcelsLoopTest : public testing::LoopFixture {
 protected:
  // Download entries, as objects that refer to parcels leave them.
  void Reference(const std::vector<std::string>& keys, const std::string& version = "1") {
    // One type and a sorted set: entries go in by key order, and a key given twice counts once.
    std::set<std::pair<Parcel_Type, std::string>> parcels;
    for (const std::string& key : keys) parcels.emplace(Parcel::KESTRANE_RECORD_DESCRIBE, key);
    ASSERT_TRUE(database_->storage()->ReferenceParcels(parcels, version));
  }
  std::vector<std::string> Waiting() {
    google::protobuf::RepeatedPtrField<Parcel> entries;
    database_->storage()->ReadDownloadParcels(&entries);
    std::vector<std::string> keys;
    for (const Parcel& entry : entries) keys.push_back(entry.key());
    return keys;
  }

  // A member of the derived fixture, so it is destroyed before the API client, database and host
  // whose pointers it holds.
  ParcelsLoop loop_{&api_, database_.get(), &host_};
};

TEST_F(ParcelsLoopTest, WithNothingToFetchItAsksNothingAndLooksAgainInAMinute) {
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ParcelsLoopTest, FetchedParcelsAreStoredAndTheLoopGoesOnUntilNothingIsLeft) {
  server_.Respond(kPath, Fetched);
  Reference({"rec1", "rec2"});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));

  const std::vector<proto::api::GetParcelsRequest> sent = Sent<proto::api::GetParcelsRequest>(kPath);
  // The loop reached its sleep without a second call, so the emptied list ended the fetching.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].from_parcels_loop());
  ASSERT_EQ(sent[0].parcels_size(), 2);
  EXPECT_EQ(sent[0].parcels(0).key(), "rec1");
  EXPECT_EQ(sent[0].parcels(0).version(), "1");
  EXPECT_THAT(Waiting(), IsEmpty());
  Parcel stored;
  ASSERT_TRUE(database_->LoadParcel(Parcel::KESTRANE_RECORD_DESCRIBE, "rec2", &stored));
  EXPECT_EQ(stored.data(), "data of rec2");
  // Two parcels from one answer reach the host as one set of changes, not one each.
  EXPECT_EQ(host_.applied().size(), 1u);
}

TEST_F(ParcelsLoopTest, ARequestCarriesABoundedNumberOfParcelsAndTheRestFollow) {
  server_.Respond(kPath, Fetched);
  std::vector<std::string> keys;
  for (size_t i = 0; i < ParcelsLoop::kMaxParcelsPerRequest + 3; ++i) {
    // Padding to four digits makes text order follow number order: 7 gives rec0007 and 12 gives
    // rec0012, while unpadded rec12 would sort before rec7. The check on the last key needs this.
    keys.push_back("rec" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i));
  }
  Reference(keys);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  const std::vector<proto::api::GetParcelsRequest> sent = Sent<proto::api::GetParcelsRequest>(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(static_cast<size_t>(sent[0].parcels_size()), ParcelsLoop::kMaxParcelsPerRequest);
  ASSERT_EQ(sent[1].parcels_size(), 3);
  EXPECT_EQ(sent[1].parcels(2).key(), keys.back());
  EXPECT_THAT(Waiting(), IsEmpty());
}

// A server that answers without the parcels asked for must not be asked
// again and again at once.
TEST_F(ParcelsLoopTest, AnAnswerThatFetchesNoneWaitsAMinuteAndANewEntryWakesIt) {
  LogCapture log;
  server_.Script(kPath, Reply(proto::api::SyncerResponse()));
  Reference({"rec1"});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_EQ(CountRequests(kPath), 1u);
  EXPECT_THAT(Waiting(), ElementsAre("rec1"));
  EXPECT_TRUE(log.Contains("PARCELS The answer fetched none of the 1 parcels asked for"));

  // A newer version is wanted: the write that says so wakes the loop, as the
  // application does on the store's fetch-parcels call.
  server_.Respond(kPath, Fetched);
  Reference({"rec1"}, "2");
  ASSERT_TRUE(loop_.ScheduleNow());
  // Still 60 and not 120, since no time was made to pass between the two passes.
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_EQ(CountRequests(kPath), 2u);
  EXPECT_THAT(Waiting(), IsEmpty());
}

TEST_F(ParcelsLoopTest, AFailedCallRetriesAfterTenSeconds) {
  server_.Script(kPath, {500, "down"});
  Reference({"rec1"});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 10));
  server_.Respond(kPath, Fetched);
  // The retry runs at second 10 and succeeds, so the next look is the idle minute later: 10 + 60 =
  // 70.
  ASSERT_TRUE(RunPassAt(&loop_, 10, 70));
  EXPECT_EQ(CountRequests(kPath), 2u);
  EXPECT_THAT(Waiting(), IsEmpty());
}

}  // namespace
}  // namespace syncer
