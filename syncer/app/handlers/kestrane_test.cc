// The CRM-record handlers that are not plain forwarding (those are rows of
// forwarding_test.cc's table): a record's local edits left dirty for the
// upload, a thread's subscription removed locally, and the parcels read from
// the store or fetched from the loopback server on demand.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "kestrane.pb.h"
#include "syncer.pb.h"
#include "testing/engine_testing.h"
#include "testing/handlers_testing.h"

namespace syncer {
namespace {

using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::Contains;
using ::testing::ElementsAre;

// Each test starts from the same two stored objects, one record and one thread with three
// subscriptions. It then drives the handlers through Call and judges them by what the store holds
// and by how many requests the loopback server counted.
class KestraneTest : public syncer::testing::ServerHandlersFixture {
 protected:
  void SetUp() override {
    ServerHandlersFixture::SetUp();
    Payload payload;
    KestraneRecord* record = ServerCopy(payload.add_kestrane_records(), kRecord, kThread);
    record->mutable_record()->set_id("001");
    Thread* thread = ServerCopy(payload.add_threads(), kThread, kThread);
    // One id comes twice on purpose: removing sub1 must take one entry and leave the other, which
    // a list of distinct ids could not show.
    for (const char* id : {"sub1", "sub2", "sub1"}) {
      proto::kestrane::KestraneRecordSubscription* subscription = thread->add_kestrane_record_subscriptions();
      subscription->set_subscription_id(id);
      // The size is read after the add, so the number is the 1-based place: "name of sub1 #1",
      // "name of sub2 #2", "name of sub1 #3". It tells apart the two entries that share an id.
      subscription->set_name(std::string("name of ") + id + " #" +
                             std::to_string(thread->kestrane_record_subscriptions_size()));
    }
    ASSERT_TRUE(Apply(payload));
  }

  std::vector<std::string> SubscriptionNames() {
    std::vector<std::string> names;
    // Held in a local for the whole loop: before C++23 a range for does not keep alive a temporary
    // whose accessor returns a reference.
    const Thread thread = Stored<Thread>(kThread);
    for (const auto& subscription : thread.kestrane_record_subscriptions()) {
      names.push_back(subscription.name());
    }
    return names;
  }

  // A failed ASSERT in here returns from this helper and not from the test that called it; the
  // test is marked failed but runs on.
  void StoreParcel(Parcel_Type type, const std::string& key, const std::string& data) {
    // As a parcel fetch writes it.
    Payload payload;
    Parcel* parcel = payload.add_parcels();
    parcel->set_type(type);
    parcel->set_key(key);
    parcel->set_data(data);
    ASSERT_TRUE(Apply(payload, Source::GET_PARCELS));
    // Read back at once, so that a test's later "no server call" rests on a parcel known to be in
    // the store.
    Parcel stored;
    ASSERT_TRUE(database_->LoadParcel(type, key, &stored));
  }

  const std::string kRecord = "kr:abc:001";
  const std::string kThread = ServerId(proto::id::THREAD, "crm001");
};

TEST_F(KestraneTest, RecordEditsReplaceTheLastAndWaitDirtyForTheUpload) {
  proto::handlers::UpdateKestraneRecord_Request request;
  request.set_id(kRecord);
  request.mutable_edits()->set_id("first");
  proto::handlers::UpdateKestraneRecord_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_KESTRANE_RECORD, request, &response));
  // This request sets no edits at all. It still replaces the first one's: the stored record ends
  // with an edits message that is present but empty.
  proto::handlers::UpdateKestraneRecord_Request second;
  second.set_id(kRecord);
  ASSERT_TRUE(Call(proto::handlers::UPDATE_KESTRANE_RECORD, second, &response));

  const KestraneRecord stored = Stored<KestraneRecord>(kRecord);
  EXPECT_TRUE(stored.has_edits());
  EXPECT_FALSE(stored.edits().has_id());  // the first edit's field is gone
  EXPECT_EQ(stored.record().id(), "001");
  EXPECT_THAT(stored.dirty(), Contains(7));
  // The upload claims it with its edits; the server was not asked.
  proto::api::SavePayloadsRequest upload;
  Changes claimed(Changes::LOCAL);
  // The record must come out here with its edits, which is how the test knows that the dirty mark
  // was enough for the upload to pick it up.
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
  ASSERT_EQ(upload.payloads().kestrane_records_size(), 1);
  EXPECT_EQ(upload.payloads().kestrane_records(0).id(), kRecord);
  EXPECT_TRUE(upload.payloads().kestrane_records(0).has_edits());
  EXPECT_EQ(server_.request_count(), 0u);

  // No record is stored under this id, so the update has to fail; edits do not create the record
  // they are meant for.
  proto::handlers::UpdateKestraneRecord_Request unknown;
  unknown.set_id("kr:abc:404");
  EXPECT_FALSE(Call(proto::handlers::UPDATE_KESTRANE_RECORD, unknown, &response));
}

TEST_F(KestraneTest, ASubscriptionIsRemovedLocallyFirstMatchOnly) {
  struct Row {
    const char* id;
    std::vector<std::string> left;
    bool marked;
  };
  // The rows run in order on one thread, and each starts from what the last one left: sub1 takes
  // #1, nope takes nothing, the second sub1 takes #3. Reordering them makes the expected lists
  // wrong.
  const Row rows[] = {
      {"sub1", {"name of sub2 #2", "name of sub1 #3"}, true},
      {"nope", {"name of sub2 #2", "name of sub1 #3"}, false},
      {"sub1", {"name of sub2 #2"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    // Counted before the call because the first row has already left a mark on the thread. For the
    // row that changes nothing, the check is that the count stays as it was.
    const int marks_before = Stored<Thread>(kThread).dirty_size();
    proto::handlers::DeleteKestraneRecordSubscription_Request request;
    request.set_subscription_id(row.id);
    request.set_thread_id(kThread);
    proto::handlers::DeleteKestraneRecordSubscription_Response response;
    // An id that is not among the subscriptions is still answered with true; it is an unknown
    // thread that makes the call fail, as the end of the test shows.
    ASSERT_TRUE(Call(proto::handlers::DELETE_KESTRANE_RECORD_SUBSCRIPTION, request, &response));
    EXPECT_EQ(SubscriptionNames(), row.left);
    const Thread thread = Stored<Thread>(kThread);
    if (row.marked) {
      EXPECT_THAT(thread.dirty(), Contains(87));
    } else {
      EXPECT_EQ(thread.dirty_size(), marks_before);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // The fixture's thread still has a sub2 at this point, so the failure comes from the thread id
  // and not from the subscription id.
  proto::handlers::DeleteKestraneRecordSubscription_Request missing;
  missing.set_subscription_id("sub2");
  missing.set_thread_id(ServerId(proto::id::THREAD, "nope01"));
  proto::handlers::DeleteKestraneRecordSubscription_Response response;
  EXPECT_FALSE(Call(proto::handlers::DELETE_KESTRANE_RECORD_SUBSCRIPTION, missing, &response));
}

TEST_F(KestraneTest, AStoredParcelIsAnsweredWithoutTheServer) {
  proto::kestrane::RecordDescribe describe;
  describe.set_name("Account");
  StoreParcel(Parcel::KESTRANE_RECORD_DESCRIBE, "org:Account", describe.SerializeAsString());
  proto::handlers::GetKestraneRecordDescribe_Request request;
  request.set_key("org:Account");
  proto::handlers::GetKestraneRecordDescribe_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_KESTRANE_RECORD_DESCRIBE, request, &response));
  EXPECT_EQ(response.describe().name(), "Account");
  EXPECT_EQ(server_.request_count(), 0u);

  // Stored data that does not parse: false, and still no server call.
  StoreParcel(Parcel::KESTRANE_MESSAGE_DATA, "bad", "\xff\xff\xff");
  proto::handlers::GetRedactedKestraneData_Request bad;
  bad.set_key("bad");
  proto::handlers::GetRedactedKestraneData_Response bad_response;
  // The key is found, so this is not a miss. A miss would send a request, as the next test shows,
  // and the count would rise.
  EXPECT_FALSE(Call(proto::handlers::GET_REDACTED_KESTRANE_DATA, bad, &bad_response));
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(KestraneTest, AMissingParcelIsFetchedAndItsReplyApplied) {
  proto::threads::RedactedKestraneMessageData data;
  // One empty part is enough: a response left at its defaults would have none, so a size of 1
  // proves that the parcel's data was parsed into it.
  data.add_redacted_integration_message_parts();
  proto::api::SyncerResponse reply;
  Parcel* parcel = reply.mutable_payloads()->add_parcels();
  parcel->set_type(Parcel::KESTRANE_MESSAGE_DATA);
  parcel->set_key("msg:7");
  parcel->set_data(data.SerializeAsString());
  server_.Script("/2/get-parcels", {200, reply.SerializeAsString()});

  proto::handlers::GetRedactedKestraneData_Request request;
  request.set_key("msg:7");
  proto::handlers::GetRedactedKestraneData_Response response;
  ASSERT_TRUE(Call(proto::handlers::GET_REDACTED_KESTRANE_DATA, request, &response));
  EXPECT_EQ(response.redacted_kestrane_message_data().redacted_integration_message_parts_size(), 1);
  // The request names the one parcel and nothing else.
  const auto sent = Sent<proto::api::GetParcelsRequest>("/2/get-parcels");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parcels_size(), 1);
  EXPECT_EQ(sent[0].parcels(0).type(), Parcel::KESTRANE_MESSAGE_DATA);
  EXPECT_EQ(sent[0].parcels(0).key(), "msg:7");
  EXPECT_FALSE(sent[0].parcels(0).has_data());
  EXPECT_FALSE(sent[0].has_from_parcels_loop());
  // Taking the updates also empties the list, so the check at the end of the test sees just what
  // the two failing calls added.
  const auto updates = application_->TakeUpdates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].source, Source::GET_PARCELS);
  // Stored now: the next read needs no server.
  Parcel stored;
  EXPECT_TRUE(database_->LoadParcel(Parcel::KESTRANE_MESSAGE_DATA, "msg:7", &stored));

  // A server that has none, and one that fails.
  server_.ScriptChain("/2/get-parcels", {{200, proto::api::SyncerResponse().SerializeAsString()}, {500, "down"}});
  // The same key is asked twice and the scripted replies are used in order: first a 200 without
  // parcels, then a 500. Both give false, and neither leaves an update behind.
  proto::handlers::GetKestraneRecordDescribe_Request describe;
  describe.set_key("org:None");
  proto::handlers::GetKestraneRecordDescribe_Response describe_response;
  EXPECT_FALSE(Call(proto::handlers::GET_KESTRANE_RECORD_DESCRIBE, describe, &describe_response));
  EXPECT_FALSE(Call(proto::handlers::GET_KESTRANE_RECORD_DESCRIBE, describe, &describe_response));
  EXPECT_TRUE(application_->TakeUpdates().empty());
}

TEST_F(KestraneTest, AnObjectTagIsAcceptedAndNothingChanges) {
  proto::handlers::UpdateObjectTag_Request request;
  request.set_object_id(kThread);
  request.set_key("k");
  // Passed in explicitly so that the test can look at what the handler recorded, which has to be
  // nothing apart from presence.
  Changes changes(Changes::LOCAL);
  proto::handlers::UpdateObjectTag_Response response;
  ASSERT_TRUE(Call(proto::handlers::UPDATE_OBJECT_TAG, request, &response, &changes));
  EXPECT_FALSE(response.has_disallow_status());
  EXPECT_TRUE(changes.empty_ignoring_presence());
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace syncer
