#include "syncer/app/loops/save_payloads_loop.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "syncer.pb.h"
#include "syncer/app/metrics.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"
#include "testing/loop_fixture.h"
#include "testing/save_payloads_echo.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::EchoSavePayloads;
using syncer::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPath[] = "/2/save-payloads";
constexpr char kThreadId[] = "abcAAAthr01";
constexpr char kSectionId[] = "abcACAsec01";
constexpr char kMessageId[] = "abcADAmsg01";

Answer Echo(const RecordedRequest& request) { return {200, EchoSavePayloads(request.body)}; }

std::vector<int> List(const google::protobuf::RepeatedField<int32_t>& list) { return {list.begin(), list.end()}; }

class SavePayloadsLoopTest : public testing::LoopFixture {
 protected:
  void SetUp() override {
    LoopFixture::SetUp();
    // The thread as the server sent it, which local edits then change.
    Thread thread;
    thread.set_id(kThreadId);
    thread.set_root_id(kThreadId);
    thread.set_sequence(1);
    thread.set_title("from the server");
    Payload payload;
    *payload.add_threads() = thread;
    ASSERT_TRUE(Apply(payload));
  }

  // A handler's edit of the thread's title.
  void EditTitle(const std::string& title) {
    Thread thread = Stored<Thread>(kThreadId);
    thread.set_title(title);
    if (std::find(thread.dirty().begin(), thread.dirty().end(), Thread::kTitleFieldNumber) == thread.dirty().end()) {
      thread.add_dirty(Thread::kTitleFieldNumber);
    }
    ASSERT_TRUE(Save({&thread}));
  }
  void EditSection(const std::string& id, const std::string& thread_id) {
    Section section;
    section.set_id(id);
    section.set_thread_id(thread_id);
    section.set_position("edited");
    section.add_dirty(Section::kPositionFieldNumber);
    ASSERT_TRUE(Save({&section}));
  }

  // The metrics the loop recorded, as "name status_code" lines.
  std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    proto::api::RecordMetricsRequest taken;
    metrics_.TakePending(&taken);
    for (const proto::metrics::Metric& metric : taken.metrics()) {
      std::string line = metric.name();
      for (const auto& argument : metric.arguments()) line += " " + argument.name() + "=" + argument.value();
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<std::string> SentTitles() {
    std::vector<std::string> titles;
    for (const proto::api::SavePayloadsRequest& request : Sent<proto::api::SavePayloadsRequest>(kPath)) {
      for (const Thread& thread : request.payloads().threads()) titles.push_back(thread.title());
    }
    return titles;
  }

  Metrics metrics_;
  SavePayloadsLoop loop_{&api_, database_.get(), &host_, &metrics_};
};

TEST_F(SavePayloadsLoopTest, WithNothingDirtyItSendsNothingAndLooksAgainInAMinute) {
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_EQ(server_.request_count(), 0u);
  // It never said saving started, so it says nothing.
  EXPECT_THAT(host_.saving(), IsEmpty());
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(SavePayloadsLoopTest, AnUploadIsAppliedAndSavingIsReportedOnceEachWay) {
  server_.Respond(kPath, Echo);
  EditTitle("edited");
  StartNow(&loop_);
  // The upload, then at once a pass that finds nothing and says so.
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_THAT(SentTitles(), ElementsAre("edited"));
  EXPECT_THAT(host_.saving(), ElementsAre(true, false));

  const Thread stored = Stored<Thread>(kThreadId);
  EXPECT_EQ(stored.title(), "edited");
  EXPECT_EQ(stored.sequence(), 2);
  EXPECT_THAT(List(stored.dirty()), IsEmpty());
  EXPECT_THAT(List(stored.pending()), IsEmpty());
  EXPECT_FALSE(database_->IsDirty());
  // The merged reply reached the host.
  ASSERT_EQ(host_.applied().size(), 1u);
  ASSERT_EQ(host_.applied()[0].data.data().threads_size(), 1);
  EXPECT_EQ(host_.applied()[0].data.data().threads(0).title(), "edited");
  EXPECT_THAT(Errors(), IsEmpty());
  // The request went out compressed with the client's sequence.
  const proto::api::SavePayloadsRequest sent = Sent<proto::api::SavePayloadsRequest>(kPath)[0];
  EXPECT_TRUE(sent.compress_request());
  EXPECT_FALSE(sent.client_sequence_id().empty());
  EXPECT_GT(sent.client_sequence(), 0);
}

TEST_F(SavePayloadsLoopTest, FailuresBackOffAndFromTheThirdOnReportWhatStaysUnsaved) {
  server_.Script(kPath, {503, "unavailable"});
  EditTitle("edited");
  EditSection(kSectionId, kThreadId);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 2));
  // A local save cannot shorten the back-off.
  loop_.Schedule(0);
  EXPECT_TRUE(AwaitAsleepAt(&loop_, 2));
  EXPECT_THAT(host_.unsaved(), IsEmpty());
  ASSERT_TRUE(RunPassAt(&loop_, 2, 6));
  EXPECT_THAT(host_.unsaved(), IsEmpty());
  ASSERT_TRUE(RunPassAt(&loop_, 6, 14));
  EXPECT_EQ(server_.request_count(), 3u);
  EXPECT_THAT(Errors(), ElementsAre("save_payloads_error status_code=503", "save_payloads_error status_code=503",
                                    "save_payloads_error status_code=503"));
  // Every failure put the claim back: the edits are dirty, not pending.
  EXPECT_THAT(List(Stored<Thread>(kThreadId).dirty()), ElementsAre(Thread::kTitleFieldNumber));
  EXPECT_THAT(List(Stored<Thread>(kThreadId).pending()), IsEmpty());

  ASSERT_EQ(host_.unsaved().size(), 1u);
  const UnsavedChanges report = host_.unsaved()[0];
  EXPECT_EQ(report.most_recent_response_status_code(), 503);
  ASSERT_EQ(report.unsaved_changes_size(), 1);
  EXPECT_EQ(report.unsaved_changes(0).thread_id(), kThreadId);
  EXPECT_THAT(report.unsaved_changes(0).section_ids(), ElementsAre(kSectionId));

  // The next success reports that nothing is unsaved, and lifts the block.
  server_.Respond(kPath, Echo);
  ASSERT_TRUE(RunPassAt(&loop_, 14, 74));
  ASSERT_EQ(host_.unsaved().size(), 2u);
  EXPECT_EQ(host_.unsaved()[1].SerializeAsString(), UnsavedChanges().SerializeAsString());
  EXPECT_THAT(SentTitles(), ElementsAre("edited", "edited", "edited", "edited"));
  EXPECT_FALSE(database_->IsDirty());

  // The back-off starts over: the next failure waits 2 seconds.
  server_.Script(kPath, {503, "unavailable"});
  EditTitle("again");
  ASSERT_TRUE(loop_.ScheduleNow());
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 16));
  EXPECT_THAT(host_.unsaved().size(), 2u);
}

TEST_F(SavePayloadsLoopTest, TheFailureMetricCarriesTheStatusOrZeroWithoutAReply) {
  struct Case {
    const char* name;
    Answer answer;
    const char* metric;
  };
  Answer dropped{200, std::string(4096, 'x')};
  dropped.drop = true;
  const std::vector<Case> cases = {
      {"a reply broken off", dropped, "save_payloads_error status_code=0"},
      {"a server error", {500, "failed"}, "save_payloads_error status_code=500"},
      {"a reply that does not parse", {200, "not a response"}, "save_payloads_error status_code=200"},
      {"a refused token", Answer::InvalidToken(), "save_payloads_error status_code=401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script(kPath, c.answer);
    EditTitle(c.name);
    SavePayloadsLoop loop(&api_, database_.get(), &host_, &metrics_);
    StartNow(&loop);
    ASSERT_TRUE(AwaitAsleepAt(&loop, 2));
    EXPECT_THAT(Errors(), ElementsAre(c.metric));
    loop.Stop();
    EXPECT_THAT(List(Stored<Thread>(kThreadId).pending()), IsEmpty());
  }
  ASSERT_EQ(host_.sign_outs().size(), 1u);
  EXPECT_EQ(host_.sign_outs()[0].second, kUserId);
}

// As the application stops updating without saving: the upload's client is
// cut, then the loop stopped. Here the answer comes, whole, while the loop is
// being stopped: it is not applied, counts as a failure, and goes again.
TEST_F(SavePayloadsLoopTest, AnAnswerThatComesWhileStoppingIsAFailureAndTheEditsGoAgain) {
  server_.Respond(kPath, [](const RecordedRequest& request) {
    Answer answer = Echo(request);
    answer.hang = true;
    return answer;
  });
  EditTitle("edited");
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  std::thread stopper([&] { loop_.Stop(); });
  ASSERT_TRUE(LoopPeer::AwaitStopping(&loop_));
  server_.Release();
  stopper.join();

  EXPECT_THAT(host_.saving(), ElementsAre(true, false));
  EXPECT_THAT(Errors(), ElementsAre("save_payloads_error status_code=200"));
  EXPECT_THAT(host_.applied(), IsEmpty());
  const Thread kept = Stored<Thread>(kThreadId);
  EXPECT_EQ(kept.sequence(), 1);
  EXPECT_THAT(List(kept.dirty()), ElementsAre(Thread::kTitleFieldNumber));
  EXPECT_THAT(List(kept.pending()), IsEmpty());

  server_.Respond(kPath, Echo);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  EXPECT_THAT(SentTitles(), ElementsAre("edited", "edited"));
  EXPECT_FALSE(database_->IsDirty());
  EXPECT_EQ(Stored<Thread>(kThreadId).sequence(), 2);
}

// An upload the server never answers: the client gives up at its deadline of
// the engine clock, and the edits are dirty again for the next attempt.
TEST_F(SavePayloadsLoopTest, AnUploadNeverAnsweredKeepsItsEditsDirty) {
  server_.Respond(kPath, [](const RecordedRequest& request) {
    Answer answer = Echo(request);
    answer.hang = true;
    return answer;
  });
  EditTitle("edited");
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  // The caller's wait for the reply is the only timed wait.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(11 * 60 * kSecond);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 11 * 60 + 2));
  EXPECT_THAT(Errors(), ElementsAre("save_payloads_error status_code=0"));
  EXPECT_THAT(List(Stored<Thread>(kThreadId).dirty()), ElementsAre(Thread::kTitleFieldNumber));
  EXPECT_THAT(List(Stored<Thread>(kThreadId).pending()), IsEmpty());
  server_.Release();
}

TEST_F(SavePayloadsLoopTest, AnEditMadeWhileItsUploadIsInFlightIsSentByTheNextPass) {
  // Owned by the responder, which the server's threads call until it goes.
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.Respond(kPath, [calls](const RecordedRequest& request) {
    Answer answer = Echo(request);
    answer.hang = (*calls)++ == 0;
    return answer;
  });
  EditTitle("first");
  StartNow(&loop_);
  ASSERT_TRUE(server_.AwaitHeld(1));
  EditTitle("second");
  server_.Release();
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));

  EXPECT_THAT(SentTitles(), ElementsAre("first", "second"));
  const Thread stored = Stored<Thread>(kThreadId);
  EXPECT_EQ(stored.title(), "second");
  EXPECT_EQ(stored.sequence(), 3);
  EXPECT_THAT(List(stored.dirty()), IsEmpty());
  EXPECT_THAT(List(stored.pending()), IsEmpty());
  EXPECT_THAT(host_.saving(), ElementsAre(true, false));
}

// A process killed mid-upload leaves its claim behind: a cell section that
// waits for a reply, which a claim does not take again. The next start puts
// it back, so it goes out.
TEST_F(SavePayloadsLoopTest, AClaimLeftByAnUploadThatNeverEndedGoesOutAfterTheStart) {
  Section cell;
  cell.set_id("s:R1;C1");
  cell.set_position("typed before the crash");
  cell.add_pending(Section::kPositionFieldNumber);
  CellChunk chunk;
  chunk.set_thread_id(kThreadId);
  chunk.set_document_id("abcABAdoc01");
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id("R1");
  CellChunk_Cell* entry = row->add_cells();
  entry->set_col_id("C1");
  *entry->mutable_cell_section() = cell;
  Put(ChunkKey(kThreadId, "R1"), chunk.SerializeAsString());
  Put(DirtyChunkKey(kThreadId, "R1"), "");

  server_.Script(kPath, {503, "unavailable"});
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 2));
  const std::vector<proto::api::SavePayloadsRequest> sent = Sent<proto::api::SavePayloadsRequest>(kPath);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].payloads().document_cell_sections_size(), 1);
  ASSERT_EQ(sent[0].payloads().document_cell_sections(0).cell_sections_size(), 1);
  EXPECT_EQ(sent[0].payloads().document_cell_sections(0).cell_sections(0).position(), "typed before the crash");
}

// A server that answers an edited cell in a row that can never be merged
// (its entry names no thread), every time: the cell goes out again after the
// back-off a few times, and then its row is given up, so that the uploads
// end and nothing is left dirty, instead of going on for ever.
TEST_F(SavePayloadsLoopTest, ACellRowAnsweredSoThatItCanNeverBeMergedEndsTheUploads) {
  Section cell;
  cell.set_id("s:R1;C1");
  cell.mutable_parents()->add_ids("R1");
  cell.mutable_parents()->add_ids("C1");
  cell.set_position("typed");
  cell.set_sequence(1);
  cell.add_dirty(Section::kPositionFieldNumber);
  CellChunk chunk;
  chunk.set_thread_id(kThreadId);
  chunk.set_document_id("abcABAdoc01");
  CellChunk_Row* row = chunk.add_rows();
  row->set_row_id("R1");
  CellChunk_Cell* entry = row->add_cells();
  entry->set_col_id("C1");
  *entry->mutable_cell_section() = cell;
  Put(ChunkKey(kThreadId, "R1"), chunk.SerializeAsString());
  Put(DirtyChunkKey(kThreadId, "R1"), "");
  // Every cell answered at its next version, in an entry without the thread.
  server_.Respond(kPath, [](const RecordedRequest& request) {
    proto::api::SavePayloadsRequest upload;
    EXPECT_TRUE(upload.ParseFromString(request.body));
    proto::api::SyncerResponse reply;
    for (Payload_DocumentCellSections cells : upload.payloads().document_cell_sections()) {
      cells.clear_thread_id();
      for (Section& answered : *cells.mutable_cell_sections()) {
        answered.clear_dirty();
        answered.clear_pending();
        answered.set_sequence(answered.sequence() + 1);
      }
      *reply.mutable_payloads()->add_document_cell_sections() = std::move(cells);
    }
    return Answer{200, reply.SerializeAsString()};
  });

  StartNow(&loop_);
  int64_t next = 0;
  bool blocked = false;
  // Until the loop sleeps with a next pass other than `due`: the pass due
  // then has run. No signal announces it; yielding, with a deadline.
  const auto slept_after = [&](int64_t due) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (; std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      if (LoopPeer::AwaitAsleepAndRead(&loop_, &next, &blocked) && next != due) return true;
    }
    return false;
  };
  ASSERT_TRUE(slept_after(0));
  // Each upload, then the back-off after it; a few more looks than it takes,
  // so that uploads without end fail the test.
  for (int look = 0; look < 10 && database_->IsDirty(); ++look) {
    const int64_t due = next;
    clock_.Set(due);
    ASSERT_TRUE(slept_after(due));
  }
  EXPECT_FALSE(database_->IsDirty());
  EXPECT_EQ(next, clock_.Now() + 60 * kSecond);
  EXPECT_EQ(CountRequests(kPath), static_cast<size_t>(Storage::kMaxCellRowMergeFailures));
  CellChunk stored;
  ASSERT_TRUE(stored.ParseFromString(Get(ChunkKey(kThreadId, "R1"))));
  ASSERT_EQ(stored.rows_size(), 1);
  EXPECT_EQ(stored.rows(0).cells(0).cell_section().position(), "typed");
}

TEST_F(SavePayloadsLoopTest, AClaimThatCannotBeWrittenReachesTheHostAsAWriteError) {
  EditTitle("edited");
  env_.set_fail_log_writes(true);
  StartNow(&loop_);
  ASSERT_TRUE(AwaitAsleepAt(&loop_, 60));
  env_.set_fail_log_writes(false);
  EXPECT_EQ(server_.request_count(), 0u);
  ASSERT_EQ(host_.applied().size(), 1u);
  EXPECT_TRUE(host_.applied()[0].write_error);
}

// After a failure the not-before block stands until an upload succeeds, and
// it refuses the local saves' requests for an upload. A pass that then finds
// nothing it can claim must still look again, or every later edit would wait
// for the next start.
TEST_F(SavePayloadsLoopTest, APassWithNothingToClaimUnderTheBackOffStillLooksAgainInAMinute) {
  struct Case {
    const char* name;
    // From a loop whose upload failed at `t0` (seconds after kStart), with
    // the block standing: runs the next pass, which finds nothing it can
    // claim, and gives the time of that pass.
    std::function<double(SavePayloadsLoop* loop, double t0)> reach;
  };
  const std::vector<Case> cases = {
      {"the claim cannot be written",
       [&](SavePayloadsLoop*, double t0) {
         env_.set_fail_log_writes(true);
         clock_.Set(kStart + static_cast<int64_t>((t0 + 2) * kSecond));
         return t0 + 2;
       }},
      {"the edits went up while the loop was stopped, as before a sign-out",
       [&](SavePayloadsLoop* loop, double t0) {
         loop->Stop();
         proto::api::SavePayloadsRequest request;
         Changes claim(Changes::LOCAL);
         EXPECT_TRUE(database_->GetSavePayloadsRequest(&request, &claim));
         proto::api::SyncerResponse response;
         EXPECT_TRUE(response.ParseFromString(EchoSavePayloads(request.SerializeAsString())));
         Changes applied(Changes::NETWORK);
         EXPECT_TRUE(database_->ApplySavePayloadsResponse(request, response, &applied));
         EXPECT_FALSE(database_->IsDirty());
         StartNow(loop);
         return t0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t0 = static_cast<double>(clock_.Now() - kStart) / kSecond;
    SavePayloadsLoop loop(&api_, database_.get(), &host_, &metrics_);
    server_.Script(kPath, {503, "unavailable"});
    EditTitle(c.name);
    StartNow(&loop);
    ASSERT_TRUE(AwaitAsleepAt(&loop, t0 + 2));
    ASSERT_TRUE(LoopPeer::NotBeforeBlocked(&loop));

    const double at = c.reach(&loop, t0);
    ASSERT_TRUE(AwaitAsleepAt(&loop, at + 60));
    env_.set_fail_log_writes(false);

    // A local save meanwhile asks in vain; the pass a minute later sends it.
    server_.Respond(kPath, Echo);
    const std::string title = std::string("after ") + c.name;
    EditTitle(title);
    loop.Schedule(0);
    ASSERT_TRUE(AwaitAsleepAt(&loop, at + 60));
    ASSERT_TRUE(RunPassAt(&loop, at + 60, at + 120));
    ASSERT_FALSE(SentTitles().empty());
    EXPECT_EQ(SentTitles().back(), title);
    EXPECT_FALSE(database_->IsDirty());
    EXPECT_FALSE(LoopPeer::NotBeforeBlocked(&loop));
  }
}

// A reply of 200 that leaves some of what was sent to go out again (it did
// not answer it, or answered it with a version older than the copy here)
// is a failed upload for the back-off and the unsaved-changes reports:
// sent again at once, the same objects would go out as fast as the server
// answers. Over ten minutes the uploads follow the back-off; a reply that
// takes everything ends it as a success does.
TEST_F(SavePayloadsLoopTest, AReplyThatDoesNotTakeEverythingBacksOffAsAFailure) {
  // Both from the server at version 5, then edited here.
  Payload stored;
  Thread* thread = stored.add_threads();
  thread->set_id(kThreadId);
  thread->set_root_id(kThreadId);
  thread->set_sequence(5);
  Section* section = stored.add_sections();
  section->set_id(kSectionId);
  section->set_thread_id(kThreadId);
  section->set_root_id(kThreadId);
  section->set_sequence(5);
  ASSERT_TRUE(Apply(stored));

  using Reply = std::function<std::string(const std::string& body, int call)>;
  const Reply none = [](const std::string&, int) { return proto::api::SyncerResponse().SerializeAsString(); };
  const Reply thread_only = [](const std::string& body, int) {
    proto::api::SyncerResponse response;
    response.ParseFromString(EchoSavePayloads(body));
    response.mutable_payloads()->clear_sections();
    return response.SerializeAsString();
  };
  const Reply older = [](const std::string& body, int) {
    proto::api::SyncerResponse response;
    response.ParseFromString(EchoSavePayloads(body));
    for (Thread& answered : *response.mutable_payloads()->mutable_threads()) answered.set_sequence(4);
    for (Section& answered : *response.mutable_payloads()->mutable_sections()) answered.set_sequence(4);
    return response.SerializeAsString();
  };
  const Reply none_three_times = [](const std::string& body, int call) {
    return call < 3 ? proto::api::SyncerResponse().SerializeAsString() : EchoSavePayloads(body);
  };
  // 2, 4, 8, 16, 32 seconds, then every 60, after the first upload.
  const std::vector<double> backing_off = {2, 6, 14, 30, 62, 122, 182, 242, 302, 362, 422, 482, 542, 602};
  struct Case {
    const char* name;
    Reply reply;
    // The passes after the first one, in seconds after it; an upload or a
    // look that found nothing each, and the last one is not run.
    std::vector<double> passes;
    size_t uploads;
    // Seconds after the first upload of each report of unsaved changes,
    // and whether it named the section.
    std::vector<std::pair<double, bool>> reports;
  };
  std::vector<std::pair<double, bool>> reported_to_the_end;
  for (size_t failure = 3; failure <= 14; ++failure) reported_to_the_end.emplace_back(backing_off[failure - 2], true);
  const std::vector<Case> cases = {
      {"a reply that takes nothing", none, backing_off, 14, reported_to_the_end},
      {"a reply that takes the thread but not the section", thread_only, backing_off, 14, reported_to_the_end},
      {"a reply with versions older than the copies here", older, backing_off, 14, reported_to_the_end},
      {"three replies that take nothing, then one that takes everything",
       none_three_times,
       {2, 6, 14, 74, 134, 194, 254, 314, 374, 434, 494, 554, 614},
       4,
       {{6, true}, {14, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t t0 = clock_.Now();
    const auto at = [t0](double seconds) { return t0 + static_cast<int64_t>(seconds * kSecond); };
    // Owned by the responder, which the server's threads call until it goes.
    struct Uploads {
      std::mutex mutex;
      std::vector<int64_t> times;  // guarded by mutex
    };
    const auto uploads = std::make_shared<Uploads>();
    server_.Respond(kPath, [uploads, reply = c.reply](const RecordedRequest& request) {
      int call = 0;
      {
        std::lock_guard<std::mutex> hold(uploads->mutex);
        call = static_cast<int>(uploads->times.size());
        uploads->times.push_back(timestamp());
      }
      // Past any count the back-off allows, a loop that sends again at once
      // is let sleep, so that the test fails on the uploads, not at a
      // deadline.
      if (call >= 50) return Answer{503, "enough"};
      return Answer{200, reply(request.body, call)};
    });
    const size_t reports_before = host_.unsaved().size();
    EditTitle(std::string("edited for ") + c.name);
    Section edited = Stored<Section>(kSectionId);
    edited.set_position(c.name);
    edited.add_dirty(Section::kPositionFieldNumber);
    ASSERT_TRUE(Save({&edited}));

    SavePayloadsLoop loop(&api_, database_.get(), &host_, &metrics_);
    StartNow(&loop);
    ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, at(c.passes[0])));
    for (size_t i = 0; i + 1 < c.passes.size(); ++i) {
      clock_.Set(at(c.passes[i]));
      ASSERT_TRUE(LoopPeer::AwaitAsleepUntil(&loop, at(c.passes[i + 1]))) << "after the pass at " << c.passes[i];
    }
    loop.Stop();

    std::vector<int64_t> expected = {t0};
    for (double pass : c.passes) {
      if (expected.size() < c.uploads) expected.push_back(at(pass));
    }
    {
      std::lock_guard<std::mutex> hold(uploads->mutex);
      EXPECT_EQ(uploads->times, expected);
    }
    const std::vector<UnsavedChanges> unsaved = host_.unsaved();
    ASSERT_EQ(unsaved.size() - reports_before, c.reports.size());
    for (size_t i = 0; i < c.reports.size(); ++i) {
      const UnsavedChanges& report = unsaved[reports_before + i];
      if (!c.reports[i].second) {
        EXPECT_EQ(report.SerializeAsString(), UnsavedChanges().SerializeAsString());
        continue;
      }
      EXPECT_EQ(report.most_recent_response_status_code(), 200);
      ASSERT_EQ(report.unsaved_changes_size(), 1);
      EXPECT_EQ(report.unsaved_changes(0).thread_id(), kThreadId);
      EXPECT_THAT(report.unsaved_changes(0).section_ids(), ElementsAre(kSectionId));
    }
    // The server answered every time: no upload failed to reach it.
    EXPECT_THAT(Errors(), IsEmpty());

    // What the server did not take is dirty again, for the next start.
    proto::api::SavePayloadsRequest left;
    Changes claim(Changes::LOCAL);
    if (database_->GetSavePayloadsRequest(&left, &claim)) {
      proto::api::SyncerResponse taken;
      ASSERT_TRUE(taken.ParseFromString(EchoSavePayloads(left.SerializeAsString())));
      Changes applied(Changes::NETWORK);
      ASSERT_TRUE(database_->ApplySavePayloadsResponse(left, taken, &applied));
    }
    EXPECT_FALSE(database_->IsDirty());
  }
}

// An edit whose record the claim cannot read now: of an object, or of a row
// of cells.
struct UnreadableEditCase {
  const char* name;
  bool cells;
};

class UnreadableEditTest : public SavePayloadsLoopTest, public ::testing::WithParamInterface<UnreadableEditCase> {
 protected:
  // Large enough for a table block of its own: the blocks of the markers
  // stay readable from the cache while the edit's block is read from the
  // disk, which then fails.
  const std::string large_ = std::string(16 * 1024, 'x');

  // An edited section; its marker.
  std::string EditSectionInItsOwnBlock() {
    // Between the marker and the section's record, so that their blocks
    // differ.
    Payload payload;
    Thread* thread = payload.add_threads();
    thread->set_id(kThreadId);
    thread->set_root_id(kThreadId);
    thread->set_sequence(2);
    thread->set_title(large_);
    EXPECT_TRUE(Apply(payload));
    Section section;
    section.set_id(kSectionId);
    section.set_thread_id(kThreadId);
    section.set_position(large_);
    section.add_dirty(Section::kPositionFieldNumber);
    EXPECT_TRUE(Save({&section}));
    return DirtyKey(kSectionId);
  }
  // A row with an edited cell; its marker.
  std::string EditCellInItsOwnBlock() {
    // Row R0, with nothing to send, comes between the records the start
    // reads and row R1, so that their blocks differ.
    for (const char* row_id : {"R0", "R1"}) {
      Section cell;
      cell.set_id(std::string("s:") + row_id + ";C1");
      cell.set_position(large_);
      if (row_id == std::string("R1")) cell.add_dirty(Section::kPositionFieldNumber);
      CellChunk chunk;
      chunk.set_thread_id(kThreadId);
      chunk.set_document_id("abcABAdoc01");
      CellChunk_Row* row = chunk.add_rows();
      row->set_row_id(row_id);
      CellChunk_Cell* entry = row->add_cells();
      entry->set_col_id("C1");
      *entry->mutable_cell_section() = cell;
      Put(ChunkKey(kThreadId, row_id), chunk.SerializeAsString());
    }
    Put(DirtyChunkKey(kThreadId, "R1"), "");
    return DirtyChunkKey(kThreadId, "R1");
  }
};

// A claim that cannot read an edit (a read error of the disk, not a record
// that is gone) claims nothing, keeps every marker, and the loop backs off;
// once the disk reads again, the edit goes out.
TEST_P(UnreadableEditTest, StaysDirtyAndTheLoopBacksOff) {
  const UnreadableEditCase& c = GetParam();
  const std::string marker = c.cells ? EditCellInItsOwnBlock() : EditSectionInItsOwnBlock();
  // Reopened, the edit lives in a table file. The preferences the claim
  // reads are written again and, reopened, live in a later one, which stays
  // readable while the first does not. Few enough files that no compaction
  // merges them meanwhile.
  Reopen();
  const std::set<std::string> edit_tables = env_.table_files();
  ASSERT_FALSE(edit_tables.empty());
  Put(PreferenceKey("client_id"), "0123456789abcdef0123456789abcdef");
  for (const std::string& key : Keys("preference/")) Put(key, Get(key));
  Reopen();
  // The markers' blocks, read once, come from the cache from here on.
  std::vector<std::string> markers = Keys("dchunk/");
  for (const std::string& key : Keys("dirty/")) markers.push_back(key);
  ASSERT_EQ(markers, std::vector<std::string>{marker});

  server_.Respond(kPath, Echo);
  env_.set_fail_table_reads_of(edit_tables);
  SavePayloadsLoop loop(&api_, database_.get(), &host_, &metrics_);
  StartNow(&loop);
  ASSERT_TRUE(AwaitAsleepAt(&loop, 2));
  EXPECT_TRUE(LoopPeer::NotBeforeBlocked(&loop));
  env_.set_fail_table_reads_of({});
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(Exists(marker));

  ASSERT_TRUE(RunPassAt(&loop, 2, 62));
  const std::vector<proto::api::SavePayloadsRequest> sent = Sent<proto::api::SavePayloadsRequest>(kPath);
  ASSERT_EQ(sent.size(), 1u);
  if (c.cells) {
    ASSERT_EQ(sent[0].payloads().document_cell_sections_size(), 1);
    ASSERT_EQ(sent[0].payloads().document_cell_sections(0).cell_sections_size(), 1);
    EXPECT_EQ(sent[0].payloads().document_cell_sections(0).cell_sections(0).id(), "s:R1;C1");
  } else {
    ASSERT_EQ(sent[0].payloads().sections_size(), 1);
    EXPECT_EQ(sent[0].payloads().sections(0).id(), kSectionId);
  }
  EXPECT_FALSE(LoopPeer::NotBeforeBlocked(&loop));
  EXPECT_THAT(Errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Edits, UnreadableEditTest,
                         ::testing::Values(UnreadableEditCase{"AnEditedObject", false},
                                           UnreadableEditCase{"AnEditedRowOfCells", true}),
                         [](const ::testing::TestParamInfo<UnreadableEditCase>& info) { return info.param.name; });

TEST_F(SavePayloadsLoopTest, UnsavedChangesNameTheNewMessagesSectionsAndCellsOfStoredThreads) {
  constexpr char kDeletedThreadId[] = "abcAAAthr02";
  constexpr char kMissingThreadId[] = "abcAAAthr03";
  Thread deleted;
  deleted.set_id(kDeletedThreadId);
  deleted.set_root_id(kDeletedThreadId);
  deleted.set_sequence(1);
  deleted.set_deleted(true);
  Payload stored;
  *stored.add_threads() = deleted;
  ASSERT_TRUE(Apply(stored));

  const std::string new_message_id = ID::NewTempId(proto::id::MESSAGE);
  proto::api::SavePayloadsRequest request;
  Payload* payload = request.mutable_payloads();
  Message* added = payload->add_messages();
  added->set_id(new_message_id);
  added->set_thread_id(kThreadId);
  added->set_root_id(kThreadId);
  // An edit of a message the server has is not unsaved content.
  Message* edited = payload->add_messages();
  edited->set_id(kMessageId);
  edited->set_thread_id(kThreadId);
  edited->set_root_id(kThreadId);
  for (const char* thread_id : {kThreadId, kDeletedThreadId, kMissingThreadId}) {
    Section* section = payload->add_sections();
    section->set_id(std::string("abcACA") + (thread_id + 6));
    section->set_thread_id(thread_id);
  }
  Payload_DocumentCellSections* cells = payload->add_document_cell_sections();
  cells->set_thread_id(kThreadId);
  cells->add_cell_sections()->set_id("s:R1;C1");

  UnsavedChanges unsaved;
  loop_.CollectUnsavedChanges(request, &unsaved);
  ASSERT_EQ(unsaved.unsaved_changes_size(), 1);
  const UnsavedChanges_UnsavedChange& change = unsaved.unsaved_changes(0);
  EXPECT_EQ(change.thread_id(), kThreadId);
  EXPECT_THAT(change.message_ids(), ElementsAre(new_message_id));
  EXPECT_THAT(change.section_ids(), ElementsAre("abcACAthr01"));
  EXPECT_THAT(change.cell_section_ids(), ElementsAre("s:R1;C1"));
}

}  // namespace
}  // namespace syncer
