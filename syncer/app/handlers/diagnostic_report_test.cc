// The editor's diagnostic report through Call, over a database filled through
// the engine's write paths: what it holds, what it leaves out, and that it
// never hands over a report with objects missing.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/base64.h"
#include "syncer/core/store/changes.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the order of the list and any repeats, so an ElementsAre on the result checks order and
// count as well as the ids.
template <typename T>
std::vector<std::string> IdsOf(const google::protobuf::RepeatedPtrField<T>& objects) {
  std::vector<std::string> ids;
  for (const T& object : objects) ids.push_back(object.id());
  return ids;
}

// Report turns the handler's text back into a Payload, so the tests compare objects and not text.
// StoreParts fills a payload with parts that name their thread, ready for Apply.
class DiagnosticReportTest : public syncer::testing::HandlersFixture {
 protected:
  // The report asked for the thread id; false when the call failed.
  bool Report(const std::string& thread_id, Payload* report) {
    proto::handlers::GetEditorDiagnosticReport_Request request;
    request.set_thread_id(thread_id);
    proto::handlers::GetEditorDiagnosticReport_Response response;
    // On a failed call `report` is left untouched. The checks below are non-fatal: a malformed
    // text fails the test, yet the method still returns true.
    if (!Call(proto::handlers::GET_EDITOR_DIAGNOSTIC_REPORT, request, &response)) return false;
    // A quoted Base64 text, as the page's call texts carry messages.
    const std::string& text = response.report();
    EXPECT_GE(text.size(), 2u);
    EXPECT_EQ(text.front(), '"');
    EXPECT_EQ(text.back(), '"');
    const std::string base64 = text.substr(1, text.size() - 2);
    // Base64 spends four characters on three bytes, so a buffer as long as the text is large
    // enough: 8 characters decode to at most 6 bytes. The resize below cuts it to the decoded
    // size.
    std::string bytes(base64.size(), '\0');
    const size_t size = Base64Decode(bytes.data(), bytes.size(), base64.data(), base64.size());
    EXPECT_NE(size, kBase64DecodeError);
    // The error value is no length to resize to. The bytes become empty instead, and the EXPECT_NE
    // above has already failed the test.
    bytes.resize(size == kBase64DecodeError ? 0 : size);
    EXPECT_TRUE(report->ParseFromString(bytes));
    return true;
  }

  // One object of each part for the thread, with ids by `tag`.
  void StoreParts(Payload* payload, const std::string& thread_id, const std::string& tag) {
    // The tag "mine0" gives the names "mine00" and "mine01". The invitation and the document,
    // stored once per call, take the first of these names.
    for (int i = 0; i < 2; ++i) {
      const std::string n = tag + std::to_string(i);
      ThreadMember* member =
          ServerCopy(payload->add_thread_members(), ServerId(proto::id::THREAD_MEMBER, n), thread_id);
      // The report's scans compare this field with the id asked for, so a part stored without it
      // would not be found.
      member->set_thread_id(thread_id);
      member->set_user_id(ServerId(proto::id::USER, n));
      ServerCopy(payload->add_messages(), ServerId(proto::id::MESSAGE, n), thread_id)->set_thread_id(thread_id);
      ServerCopy(payload->add_sections(), ServerId(proto::id::SECTION, n), thread_id)->set_thread_id(thread_id);
    }
    ServerCopy(payload->add_invited_thread_members(), ServerId(proto::id::INVITED_THREAD_MEMBER, tag + "0"), thread_id)
        ->set_thread_id(thread_id);
    ServerCopy(payload->add_documents(), ServerId(proto::id::DOCUMENT, tag + "0"), thread_id)->set_thread_id(thread_id);
  }
};

TEST_F(DiagnosticReportTest, TheReportHoldsTheThreadAndItsPartsOnly) {
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  const std::string other = ServerId(proto::id::THREAD, "thrd02");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread)->set_title("Roadmap");
  ServerCopy(payload.add_threads(), other, other);
  StoreParts(&payload, thread, "mine0");
  // Parts of the same types under a second thread: without them, a scan that copied every object
  // would pass too.
  StoreParts(&payload, other, "thrs0");
  ASSERT_TRUE(Apply(payload));

  Payload report;
  ASSERT_TRUE(Report(thread, &report));
  ASSERT_EQ(report.threads_size(), 1);
  // Compared with the copy read from the store, not with the payload applied, so the check is on
  // what is stored.
  EXPECT_EQ(report.threads(0).SerializeAsString(), Stored<Thread>(thread).SerializeAsString());
  EXPECT_THAT(IdsOf(report.thread_members()),
              ElementsAre(ServerId(proto::id::THREAD_MEMBER, "mine00"), ServerId(proto::id::THREAD_MEMBER, "mine01")));
  EXPECT_THAT(IdsOf(report.invited_thread_members()),
              ElementsAre(ServerId(proto::id::INVITED_THREAD_MEMBER, "mine00")));
  EXPECT_THAT(IdsOf(report.documents()), ElementsAre(ServerId(proto::id::DOCUMENT, "mine00")));
  EXPECT_THAT(IdsOf(report.messages()),
              ElementsAre(ServerId(proto::id::MESSAGE, "mine00"), ServerId(proto::id::MESSAGE, "mine01")));
  EXPECT_THAT(IdsOf(report.sections()),
              ElementsAre(ServerId(proto::id::SECTION, "mine00"), ServerId(proto::id::SECTION, "mine01")));
  // Copies as stored.
  EXPECT_EQ(report.messages(1).SerializeAsString(),
            Stored<Message>(ServerId(proto::id::MESSAGE, "mine01")).SerializeAsString());
}

TEST_F(DiagnosticReportTest, AThreadAloneGivesAReportOfTheThreadAlone) {
  const std::string thread = ServerId(proto::id::THREAD, "alone1");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread);
  ASSERT_TRUE(Apply(payload));
  Payload report;
  ASSERT_TRUE(Report(thread, &report));
  EXPECT_THAT(IdsOf(report.threads()), ElementsAre(thread));
  Payload only_thread;
  *only_thread.add_threads() = report.threads(0);
  // Comparing the whole serialized payload also covers lists the test does not name: one stray
  // object in any of them changes the bytes.
  EXPECT_EQ(report.SerializeAsString(), only_thread.SerializeAsString());
}

TEST_F(DiagnosticReportTest, AThreadNotStoredHasNoReport) {
  Payload report;
  EXPECT_FALSE(Report(ServerId(proto::id::THREAD, "absnt1"), &report));
  // An empty id has to fail at the read of the thread. Past that, the scans would match objects
  // whose thread id is unset, since an unset string field reads as empty.
  EXPECT_FALSE(Report("", &report));
}

// The thread is saved under a temporary id, taken into an upload and answered with a server id.
// After that the two ids lead to the same thread but to different lists.
TEST_F(DiagnosticReportTest, ATemporaryIdFindsTheThreadButNotItsPartsUnderTheServerId) {
  const std::string temp = "temp:A" + std::string(31, 'e');
  const std::string server = ServerId(proto::id::THREAD, "serv01");
  Thread made;
  made.set_id(temp);
  made.set_title("draft");
  made.add_dirty(1);
  ASSERT_TRUE(Save({&made}));
  proto::api::SavePayloadsRequest upload;
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
  proto::api::SyncerResponse reply;
  Thread* answered = ServerCopy(reply.mutable_payloads()->add_threads(), server, server);
  // Ties the answer to the local thread, which the upload knew by its temporary id.
  answered->set_temp_id(temp);
  answered->set_title("draft");
  Changes applied(Changes::NETWORK);
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));
  Payload parts;
  ServerCopy(parts.add_messages(), ServerId(proto::id::MESSAGE, "serv01"), server)->set_thread_id(server);
  ASSERT_TRUE(Apply(parts));

  Payload by_temp;
  ASSERT_TRUE(Report(temp, &by_temp));
  EXPECT_THAT(IdsOf(by_temp.threads()), ElementsAre(server));
  // The message carries the server id, and the scans compare it with the temporary id as asked, so
  // nothing matches.
  EXPECT_THAT(by_temp.messages(), IsEmpty());
  Payload by_server;
  ASSERT_TRUE(Report(server, &by_server));
  // The same message is found by the server id, so the empty list above comes from the id used and
  // not from a message that was not stored.
  EXPECT_THAT(IdsOf(by_server.messages()), ElementsAre(ServerId(proto::id::MESSAGE, "serv01")));
}

TEST_F(DiagnosticReportTest, AStoreThatCannotBeReadWholeGivesNoReport) {
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  Payload parts;
  StoreParts(&parts, thread, "part0");
  ASSERT_TRUE(Apply(parts));
  // Reopened, the parts live in a table file; the thread, written after and
  // reopened again, in a later one, which stays readable while the first does
  // not. The second reopen also leaves no block of the first in the cache.
  Reopen();
  // Taken before the thread is written, so the set names the tables of the parts and not the later
  // one with the thread.
  const std::set<std::string> part_tables = env_.table_files();
  // With an empty set no read would be made to fail, and the test would prove nothing.
  ASSERT_FALSE(part_tables.empty());
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread);
  ASSERT_TRUE(Apply(payload));
  Reopen();

  LogCapture capture;
  env_.set_fail_table_reads_of(part_tables);
  Payload report;
  EXPECT_FALSE(Report(thread, &report));
  env_.set_fail_table_reads_of({});
  // The handler also returns false, without this line, when the thread itself cannot be read. The
  // line shows that the thread was read and that a scan broke off.
  EXPECT_TRUE(capture.Contains("No diagnostic report of " + thread + ": the store could not be read whole"));
  // With reads working again the same request succeeds, so the refusal came from the failed reads
  // and does not last.
  ASSERT_TRUE(Report(thread, &report));
  EXPECT_EQ(report.messages_size(), 2);
}

}  // namespace
}  // namespace syncer
