#include "syncer/app/application.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/loops/bulk_download_loop.h"
#include "syncer/app/metrics.h"
#include "syncer/app/updater_impl.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/preferences.h"
#include "testing/application_testing.h"
#include "testing/host_calls.h"
#include "testing/log_capture.h"
#include "testing/reference_server/reference_server.h"
#include "testing/save_payloads_echo.h"

namespace syncer {
namespace {

using syncer::testing::Answer;
using syncer::testing::Eventually;
using syncer::testing::LogCapture;
using syncer::testing::RecordedRequest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr char kThreadId[] = "abcAAAthr01";
constexpr char kOtherThreadId[] = "abcAAAthr02";
constexpr char kDocumentId[] = "abcABAdoc01";

const std::vector<std::string> kStartSteps = {"Start SavePayloadsLoop",  "ScheduleNow SavePayloadsLoop",
                                              "Stop BacklogLoop",        "Start PartialHandler",
                                              "Resume Updater",          "Start ChecksumLoop",
                                              "Start ObjectLoader",      "Start MetricsLoop",
                                              "Start ParcelsLoop",       "Start PendingParcelsLoop",
                                              "Start BulkDownloadLoop",  "ScheduleNow BulkDownloadLoop",
                                              "ScheduleNow ParcelsLoop", "ScheduleNow PendingParcelsLoop",
                                              "ScheduleNow MetricsLoop"};

// Every loop of the application but the backlog loop.
const std::vector<std::string> kUpdatingLoops = {"ChecksumLoop",     "SavePayloadsLoop", "MetricsLoop",
                                                 "BulkDownloadLoop", "ParcelsLoop",      "PendingParcelsLoop"};

Thread ServerThread(const std::string& id, const std::string& title) {
  Thread thread;
  thread.set_id(id);
  thread.set_root_id(id);
  thread.set_sequence(1);
  thread.set_part_checksum(1001);
  thread.set_title(title);
  return thread;
}

proto::api::SyncerResponse ThreadReply(const std::string& id, const std::string& title) {
  proto::api::SyncerResponse response;
  *response.mutable_payloads()->add_threads() = ServerThread(id, title);
  return response;
}

class ApplicationTest : public testing::ApplicationFixture {
 protected:
  // Before steps_ goes: the destructor's stop tells the observer its steps.
  ~ApplicationTest() override { application_.reset(); }

  // The steps the application takes from now on, in order.
  void RecordSteps() {
    ApplicationPeer::ObserveSteps(application_.get(), [this](const std::string& step) { steps_.push_back(step); });
  }

  // A user edit, saved as a handler saves it: the object is dirty.
  void EditThreadTitle(const std::string& title) {
    Thread thread = Stored<Thread>(kThreadId);
    ASSERT_EQ(thread.id(), kThreadId);
    thread.set_title(title);
    thread.add_dirty(Thread::kTitleFieldNumber);
    ASSERT_TRUE(Save({&thread}));
  }
  void ServeEcho() {
    server_.Respond("/2/save-payloads", [](const RecordedRequest& request) {
      return Answer{200, testing::EchoSavePayloads(request.body)};
    });
  }

  // What a test seeds the reference server with: the user, and what the
  // test adds.
  static Payload SeedOfTheUser() {
    Payload seed;
    User* user = seed.add_users();
    user->set_id(kUserId);
    user->set_root_id(kUserId);
    user->set_name("Self");
    return seed;
  }
  // Starts `reference` with the account, its `tokens` and `seed`.
  static ::testing::AssertionResult Serve(testing::ReferenceServer* reference, const Payload& seed,
                                          const std::vector<std::string>& tokens) {
    std::string error;
    if (!reference->Start(&error) || !reference->AddAccount(kUserId, &error)) {
      return ::testing::AssertionFailure() << error;
    }
    for (const std::string& token : tokens) {
      if (!reference->AddToken(kUserId, token, &error)) return ::testing::AssertionFailure() << error;
    }
    if (!reference->Seed(kUserId, seed, &error)) return ::testing::AssertionFailure() << error;
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> steps_;
};

struct OrderCase {
  const char* name;
  // Brings the application into the state whose steps are not recorded.
  std::function<void(Application*)> before;
  std::function<void(Application*)> act;
  std::vector<std::string> steps;
  std::vector<std::string> running;
  // The backlog loop's next pass, seconds after the start; 0: none.
  double backlog_at;
};

TEST_F(ApplicationTest, StartAndStopTakeTheirStepsInOrderAndLeaveTheLoopsAsTheySay) {
  // The bulk-download loop's first pass starts the checksum loop: once it
  // is over, a loop the stop leaves running starts nothing more.
  const auto start = [this](Application* application) {
    application->StartUpdating(false);
    ASSERT_TRUE(AwaitAsleepAt(loop("BulkDownloadLoop"), 0));
  };
  const auto none = [](Application*) {};
  const std::vector<std::string> stop_all = {"StopAcceptingRequests API",
                                             "Stop ChecksumLoop",
                                             "Stop ObjectLoader",
                                             "Stop BulkDownloadLoop",
                                             "Stop ChecksumLoop",
                                             "Stop ParcelsLoop",
                                             "Stop PendingParcelsLoop",
                                             "Stop BacklogLoop",
                                             "Stop MetricsLoop",
                                             "ResumeAcceptingRequests API",
                                             "StopAcceptingRequests SaveAPI",
                                             "Stop SavePayloadsLoop",
                                             "ResumeAcceptingRequests SaveAPI",
                                             "Stop PartialHandler",
                                             "Pause Updater"};
  const std::vector<OrderCase> cases = {
      {"start", none, start, kStartSteps, kUpdatingLoops, 0},
      {"start in the background",
       none,
       [](Application* a) { a->StartBackgroundUpdating(); },
       {"Start SavePayloadsLoop", "Start BacklogLoop", "Schedule BacklogLoop", "ScheduleNow SavePayloadsLoop"},
       {"SavePayloadsLoop", "BacklogLoop"},
       60},
      {"stop everything", start, [](Application* a) { a->StopUpdating(false, false); }, stop_all, {}, 0},
      {"stop, saving and in the background",
       start,
       [](Application* a) { a->StopUpdating(true, true); },
       {"StopAcceptingRequests API", "Stop ChecksumLoop", "Stop ObjectLoader", "Start BacklogLoop",
        "Schedule BacklogLoop", "Stop MetricsLoop", "ResumeAcceptingRequests API", "ScheduleSavePayloads",
        "Stop PartialHandler", "Pause Updater"},
       {"SavePayloadsLoop", "BulkDownloadLoop", "ParcelsLoop", "PendingParcelsLoop", "BacklogLoop"},
       60},
      {"stop, saving only",
       start,
       [](Application* a) { a->StopUpdating(true, false); },
       {"StopAcceptingRequests API", "Stop ChecksumLoop", "Stop ObjectLoader", "Stop BulkDownloadLoop",
        "Stop ChecksumLoop", "Stop ParcelsLoop", "Stop PendingParcelsLoop", "Stop BacklogLoop", "Stop MetricsLoop",
        "ResumeAcceptingRequests API", "ScheduleSavePayloads", "Stop PartialHandler", "Pause Updater"},
       {"SavePayloadsLoop"},
       0},
      {"stop, background loops only",
       start,
       [](Application* a) { a->StopUpdating(false, true); },
       {"StopAcceptingRequests API", "Stop ChecksumLoop", "Stop ObjectLoader", "Start BacklogLoop",
        "Schedule BacklogLoop", "Stop MetricsLoop", "ResumeAcceptingRequests API", "StopAcceptingRequests SaveAPI",
        "Stop SavePayloadsLoop", "ResumeAcceptingRequests SaveAPI", "Stop PartialHandler", "Pause Updater"},
       {"BulkDownloadLoop", "ParcelsLoop", "PendingParcelsLoop", "BacklogLoop"},
       60},
      {"stopped twice",
       [](Application* a) { a->StopUpdating(false, false); },
       [](Application* a) { a->StopUpdating(false, false); },
       stop_all,
       {},
       0},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeApplication();
    c.before(application_.get());
    steps_.clear();
    RecordSteps();
    c.act(application_.get());
    EXPECT_THAT(steps_, ElementsAreArray(c.steps));
    EXPECT_THAT(RunningLoops(), UnorderedElementsAreArray(c.running));
    if (c.backlog_at != 0) {
      EXPECT_TRUE(AwaitAsleepAt(loop("BacklogLoop"), c.backlog_at));
    }
    // The sequences block until the loops they stop have stopped.
    for (Loop* each : ApplicationPeer::Loops(application_.get())) {
      if (std::find(c.running.begin(), c.running.end(), each->Name()) == c.running.end()) {
        EXPECT_FALSE(LoopPeer::Running(each)) << each->Name();
      }
    }
  }
}

// The inbox update runs on the starting thread after the updater resumes and
// before the checksum loop starts; without the switch it does not run.
TEST_F(ApplicationTest, StartingWithAnInboxUpdateFetchesItBeforeTheChecksumLoopStarts) {
  server_.Script("/2/zero-partial", Reply(ThreadReply(kThreadId, "inbox")));
  for (bool update_inbox : {false, true}) {
    SCOPED_TRACE(update_inbox);
    MakeApplication();
    steps_.clear();
    std::vector<size_t> fetched_before;  // zero-partial requests made before each step
    ApplicationPeer::ObserveSteps(application_.get(), [&](const std::string& step) {
      steps_.push_back(step);
      fetched_before.push_back(CountRequests("/2/zero-partial"));
    });
    const size_t fetched = CountRequests("/2/zero-partial");
    application_->StartUpdating(update_inbox);
    std::vector<std::string> expected = kStartSteps;
    if (update_inbox) expected.insert(expected.begin() + 5, "UpdateInbox");
    EXPECT_THAT(steps_, ElementsAreArray(expected));
    EXPECT_EQ(CountRequests("/2/zero-partial"), fetched + (update_inbox ? 1 : 0));
    if (update_inbox) {
      EXPECT_EQ(fetched_before[5], fetched);      // at the inbox update
      EXPECT_EQ(fetched_before[6], fetched + 1);  // at the checksum loop's start
      EXPECT_EQ(Stored<Thread>(kThreadId).title(), "inbox");
    }
    // The observer writes into this round's vectors.
    ApplicationPeer::ObserveSteps(application_.get(), nullptr);
    application_.reset();
  }
}

// Backgrounding: an edit made after the stop is uploaded at once when saving
// continues, and waits for the next start otherwise.
TEST_F(ApplicationTest, AfterAStopEditsAreUploadedOnlyWhenSavingContinues) {
  ServeEcho();
  for (bool continue_saving : {true, false}) {
    for (bool continue_background : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "saving " << continue_saving << ", background " << continue_background);
      ASSERT_TRUE(Apply([] {
        Payload payload;
        *payload.add_threads() = ServerThread(kThreadId, "server");
        return payload;
      }()));
      MakeApplication();
      application_->StartUpdating(false);
      application_->StopUpdating(continue_saving, continue_background);
      const size_t uploads = CountRequests("/2/save-payloads");
      EditThreadTitle(continue_saving ? "kept saving" : "saved later");
      if (continue_saving) {
        ASSERT_TRUE(Eventually([&] { return Keys("dirty/").empty(); }));
        EXPECT_EQ(CountRequests("/2/save-payloads"), uploads + 1);
      } else {
        EXPECT_FALSE(LoopPeer::Running(loop("SavePayloadsLoop")));
        EXPECT_EQ(CountRequests("/2/save-payloads"), uploads);
        EXPECT_THAT(Keys("dirty/"), ::testing::Not(IsEmpty()));
        // The background start uploads it.
        application_->StartBackgroundUpdating();
        ASSERT_TRUE(Eventually([&] { return Keys("dirty/").empty(); }));
        EXPECT_EQ(CountRequests("/2/save-payloads"), uploads + 1);
      }
      application_.reset();
    }
  }
}

// A host that runs the test's action on the upload loop's thread as the loop
// tells it that saving stopped: inside the pass that found nothing more to
// send, between its look at the store and its choice of the next pass.
class HostThatActsWhenSavingStops : public testing::RecordingDelegate {
 public:
  // Set before the loop runs; taken by the first report of a stop.
  std::function<void()> action;

  void SavingPayloadsChanged(bool saving) override {
    RecordingDelegate::SavingPayloadsChanged(saving);
    if (saving || !action) return;
    const std::function<void()> run = std::move(action);
    action = nullptr;
    run();
  }
};

// An edit saved while the upload loop is in a pass, and an export (or a
// print) asked for then, take effect when the pass ends: the edit goes
// after its own delay, and the export's upload at once, ahead of the file
// made from the server's copy. The pass here is the one right after an
// upload that finds nothing more and would look again only a minute later.
TEST_F(ApplicationTest, AnEditOrAnExportDuringAnUploadPassIsNotLeftForTheIdleMinute) {
  constexpr char kSectionId[] = "abcACAsec01";
  constexpr char kPath[] = "/2/save-payloads";
  Payload payload;
  *payload.add_threads() = ServerThread(kThreadId, "server");
  Section* section = payload.add_sections();
  section->set_id(kSectionId);
  section->set_thread_id(kThreadId);
  section->set_root_id(kThreadId);
  section->set_sequence(1);
  section->set_part_checksum(2001);
  ASSERT_TRUE(Apply(payload));
  // Each upload with the time it was sent; owned by the responder, which the
  // server's threads call until it goes.
  struct Upload {
    int64_t at;
    proto::api::SavePayloadsRequest request;
  };
  struct Uploads {
    std::mutex mutex;
    std::vector<Upload> list;  // guarded by mutex
  };
  const auto uploads = std::make_shared<Uploads>();
  server_.Respond(kPath, [uploads](const RecordedRequest& request) {
    Upload upload{timestamp(), {}};
    upload.request.ParseFromString(request.body);
    {
      std::lock_guard<std::mutex> hold(uploads->mutex);
      uploads->list.push_back(std::move(upload));
    }
    return Answer{200, testing::EchoSavePayloads(request.body)};
  });
  // A change of the section's content alone, which waits up to 10 seconds
  // for more of its kind.
  const auto edit_content = [&] {
    Section edited = Stored<Section>(kSectionId);
    edited.mutable_content();
    edited.add_dirty(Section::kContentFieldNumber);
    ASSERT_TRUE(Save({&edited}));
  };

  struct Case {
    const char* name;
    std::function<void(Application*)> during;
    // Seconds after the first upload: when the one the action asked for
    // went out.
    double sent_after;
    bool sends_section;
  };
  const std::vector<Case> cases = {
      {"an edit of the title", [&](Application*) { EditThreadTitle("edited during the pass"); }, 0, false},
      {"an edit of a section's content", [&](Application*) { edit_content(); }, 10, true},
      {"an export after that edit",
       [&](Application* application) {
         edit_content();
         application->SavePayloads();
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double t0 = static_cast<double>(clock_.Now() - kStart) / kSecond;
    size_t before = 0;
    {
      std::lock_guard<std::mutex> hold(uploads->mutex);
      before = uploads->list.size();
    }
    HostThatActsWhenSavingStops host;
    Application application(&api_, database_.get(), &host, data_ + "/resources", false);
    host.action = [&] { c.during(&application); };
    EditThreadTitle(std::string("before ") + c.name);
    application.StartBackgroundUpdating();
    Loop* loop = ApplicationPeer::FindLoop(&application, "SavePayloadsLoop");
    if (c.sent_after > 0) {
      ASSERT_TRUE(AwaitAsleepAt(loop, t0 + c.sent_after));
      ASSERT_TRUE(RunPassAt(loop, t0 + c.sent_after, t0 + c.sent_after + 60));
    } else {
      ASSERT_TRUE(AwaitAsleepAt(loop, t0 + 60));
    }
    EXPECT_FALSE(database_->IsDirty());
    std::lock_guard<std::mutex> hold(uploads->mutex);
    ASSERT_EQ(uploads->list.size(), before + 2);
    const Upload& asked = uploads->list.back();
    EXPECT_EQ(asked.at, kStart + static_cast<int64_t>((t0 + c.sent_after) * kSecond));
    EXPECT_EQ(asked.request.payloads().sections_size(), c.sends_section ? 1 : 0);
    EXPECT_EQ(asked.request.payloads().threads_size(), c.sends_section ? 0 : 1);
  }
}

// The database outlives the application: once it is gone, a save must not
// reach it (under AddressSanitizer a call would be a use after free).
TEST_F(ApplicationTest, ASaveAfterTheApplicationIsGoneWakesNothing) {
  ASSERT_TRUE(Apply([] {
    Payload payload;
    *payload.add_threads() = ServerThread(kThreadId, "server");
    return payload;
  }()));
  MakeApplication();
  EXPECT_EQ(database_->network_delegate(), application_.get());
  EXPECT_EQ(database_->storage()->network_delegate(), application_.get());
  application_->StartUpdating(false);
  application_.reset();
  EXPECT_EQ(database_->network_delegate(), nullptr);
  EXPECT_EQ(database_->storage()->network_delegate(), nullptr);
  EditThreadTitle("after the engine");
  EXPECT_EQ(Stored<Thread>(kThreadId).title(), "after the engine");
  EXPECT_EQ(CountRequests("/2/save-payloads"), 0u);
}

struct InboxCase {
  const char* name;
  bool via_updater;
  bool partial_eventual_sync;
  int64_t min_updated_usec;  // stored before; 0: none
  bool user_initiated;
  const char* path;
  const char* source_log;  // the DATA line's source
};

// The plain form picks partial or zero-partial by the stored checkpoint and
// tells the server who asked; the updater's form fetches "update" or
// "zero-update" instead.
TEST_F(ApplicationTest, AnInboxUpdateTakesThePathItsConfigurationChooses) {
  const std::vector<InboxCase> cases = {
      {"first update", false, false, 0, false, "/2/zero-partial", "ZERO_PARTIAL: 1 THREAD"},
      {"later update, by the user", false, false, 1234, true, "/2/partial", "PARTIAL: 1 THREAD"},
      {"later update, in the background", false, false, 1234, false, "/2/partial", "PARTIAL: 1 THREAD"},
      // The rollout's switch: the partial handler's wait sends the request.
      {"partial eventual sync", false, true, 1234, true, "/2/partial", "PARTIAL: 1 THREAD"},
      {"through the updater", true, false, 0, false, "/2/zero-update", "PARTIAL: 1 THREAD"},
  };
  int round = 0;
  for (const InboxCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "abcAAAinb0" + std::to_string(round++);
    proto::api::SyncerResponse reply = ThreadReply(id, c.name);
    if (c.partial_eventual_sync) reply.mutable_payloads()->mutable_rollout_state()->set_partial_eventual_sync(true);
    server_.Script(c.path, Reply(reply));
    if (c.min_updated_usec > 0) {
      Payload checkpoint;
      *checkpoint.add_threads() = ServerThread(kOtherThreadId, "checkpoint");
      checkpoint.set_min_updated_usec(c.min_updated_usec);
      ASSERT_TRUE(Apply(checkpoint, Source::PARTIAL));
    }
    if (c.partial_eventual_sync) {
      proto::api::SyncerResponse rollout;
      rollout.mutable_payloads()->mutable_rollout_state()->set_partial_eventual_sync(true);
      Changes changes(Changes::NETWORK);
      ASSERT_TRUE(database_->ApplySyncerResponse(rollout, &changes, Source::PARTIAL));
    }
    MakeApplication(c.via_updater);
    application_->StartUpdating(false);
    const size_t before = CountRequests(c.path);
    const size_t applied = host_.applied().size();
    LogCapture log;
    EXPECT_TRUE(application_->UpdateInbox(c.user_initiated));
    EXPECT_EQ(CountRequests(c.path), before + 1);
    EXPECT_EQ(Stored<Thread>(id).title(), c.name);
    EXPECT_TRUE(log.Contains(c.source_log));
    EXPECT_EQ(host_.applied().size(), applied + 1);
    if (!c.via_updater) {
      const std::vector<proto::api::PartialRequest> sent = Sent<proto::api::PartialRequest>(c.path);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back().user_initiated(), c.user_initiated);
      EXPECT_EQ(sent.back().min_updated_usec(), c.min_updated_usec);
      // Only the partial handler's wait names a user action: a new one of
      // 32 hexadecimal digits.
      if (c.partial_eventual_sync) {
        EXPECT_THAT(sent.back().user_action_id(), MatchesRegex("[0-9a-f]{32}"));
      } else {
        EXPECT_EQ(sent.back().user_action_id(), "");
      }
    }
    application_.reset();
    // The next case starts from an empty database.
    server_.Script(c.path, Answer{404, ""});
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
  }
}

TEST_F(ApplicationTest, AFailedInboxFetchIsFalseAndHandsNothingOn) {
  server_.Script("/2/zero-partial", Answer{500, "down"});
  MakeApplication();
  EXPECT_FALSE(application_->UpdateInbox(true));
  EXPECT_THAT(host_.applied(), IsEmpty());
}

TEST_F(ApplicationTest, AnUpdateMarksTheRootItNamesSafeToOpen) {
  MakeApplication();
  // A document of the thread, stored first so that its thread can be found.
  Payload seed;
  *seed.add_threads() = ServerThread(kThreadId, "thread");
  Document* document = seed.add_documents();
  document->set_id(kDocumentId);
  document->set_root_id(kThreadId);
  document->set_thread_id(kThreadId);
  document->set_sequence(1);
  ASSERT_TRUE(Apply(seed));
  Payload temp_seed;
  Document* temp_document = temp_seed.add_documents();
  temp_document->set_id("abcABAdoc02");
  temp_document->set_root_id("abcAAAthr03");
  temp_document->set_thread_id("temp:Athr03abcd");
  temp_document->set_sequence(1);
  ASSERT_TRUE(Apply(temp_seed));

  struct Case {
    std::string object_id;
    std::string marked;  // empty: nothing
  };
  const std::vector<Case> cases = {
      {kOtherThreadId, kOtherThreadId},
      {"abcAOAfld01", "abcAOAfld01"},
      {kDocumentId, kThreadId},
      // A document whose thread has a temporary id, and a temporary id.
      {"abcABAdoc02", ""},
      {"temp:Athr04abcd", ""},
      // Another type, and no id.
      {"abcADAmsg01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object_id);
    if (!c.marked.empty()) ASSERT_FALSE(database_->checksum()->IsRootIdSafeToOpen(c.marked));
    const size_t applied = host_.applied().size();
    EXPECT_TRUE(application_->UpdateFromNetwork(proto::api::SyncerResponse(), Source::GET_OBJECT, c.object_id));
    if (!c.marked.empty()) EXPECT_TRUE(database_->checksum()->IsRootIdSafeToOpen(c.marked));
    EXPECT_EQ(host_.applied().size(), applied + 1);
  }
  // Nor did the cases that mark nothing mark the roots they come near.
  EXPECT_FALSE(database_->checksum()->IsRootIdSafeToOpen("abcAAAthr03"));
  EXPECT_FALSE(database_->checksum()->IsRootIdSafeToOpen("temp:Athr03abcd"));
  EXPECT_FALSE(database_->checksum()->IsRootIdSafeToOpen("temp:Athr04abcd"));
}

TEST_F(ApplicationTest, AnUpdateHandsItsChangesToTheHostWithEveryObjectCopied) {
  MakeApplication();
  proto::api::SyncerResponse reply = ThreadReply(kThreadId, "fetched");
  ASSERT_TRUE(application_->UpdateFromNetwork(reply, Source::PARTIAL));
  const std::vector<testing::RecordingDelegate::Applied> applied = host_.applied();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_THAT(applied[0].data.ids(), ElementsAre(kThreadId));
  ASSERT_EQ(applied[0].data.data().threads_size(), 1);
  EXPECT_EQ(applied[0].data.data().threads(0).title(), "fetched");
  // The caller's own record collects the changes instead.
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(application_->UpdateFromNetwork(ThreadReply(kOtherThreadId, "mine"), Source::USER_ACTION, "", &changes));
  ChangesData data;
  changes.SerializeForJs(&data);
  EXPECT_THAT(data.ids(), ElementsAre(kOtherThreadId));
  EXPECT_EQ(host_.applied().size(), 2u);
}

// Three announced payloads, one of them queued already: two more URLs, each
// downloaded once in order, and the log line counts the three.
TEST_F(ApplicationTest, AnnouncedBulkPayloadsAreQueuedOnceForTheBulkLoop) {
  MakeApplication();
  const auto url = [this](const std::string& name) { return server_.base_url() + "/bulk/" + name; };
  for (const std::string name : {"one", "two", "three"}) {
    Payload payload;
    *payload.add_threads() = ServerThread("abcAAAblk" + std::string(name == "one"   ? "01"
                                                                    : name == "two" ? "02"
                                                                                    : "03"),
                                          name);
    server_.ServeBulkPayload("/bulk/" + name, payload.SerializeAsString(), kToken);
  }
  proto::api::SyncerResponse first;
  proto::api::SyncerResource* resource = first.add_resources();
  resource->set_type(proto::api::SyncerResource::PAYLOADS);
  resource->set_url(url("two"));
  ASSERT_TRUE(application_->UpdateFromNetwork(first, Source::ZERO_PARTIAL));

  proto::api::SyncerResponse second;
  for (const std::string name : {"one", "two", "three"}) {
    proto::api::SyncerResource* each = second.add_resources();
    each->set_type(proto::api::SyncerResource::PAYLOADS);
    each->set_url(url(name));
  }
  LogCapture log;
  ASSERT_TRUE(application_->UpdateFromNetwork(second, Source::ZERO_PARTIAL));
  EXPECT_TRUE(log.Contains("BULK Server sent 3 bulk payloads to download"));

  // The loop was not running: the queue waited for it.
  EXPECT_EQ(server_.request_count(), 0u);
  application_->StartUpdating(false);
  ASSERT_TRUE(Eventually([&] { return Stored<Thread>("abcAAAblk03").title() == "three"; }));
  std::vector<std::string> downloads;
  for (const RecordedRequest& request : server_.requests()) {
    if (request.path.rfind("/bulk/", 0) == 0) downloads.push_back(request.path.substr(6));
  }
  EXPECT_THAT(downloads, ElementsAre("two", "one", "three"));
  EXPECT_EQ(Stored<Thread>("abcAAAblk01").title(), "one");
}

// A resource of a kind a newer server knows: parsed from the reply's bytes
// its type reads as a bulk payload, and as the PbLite reader would keep it
// the number stays. Neither is downloaded as a payload, nor recorded as one
// to download after a restart; the payload beside it is.
TEST_F(ApplicationTest, AResourceOfAKindThisBuildDoesNotKnowIsNoBulkPayload) {
  MakeApplication();
  for (const bool parsed : {true, false}) {
    SCOPED_TRACE(parsed ? "parsed" : "as set");
    proto::api::SyncerResponse reply;
    proto::api::SyncerResource* newer = reply.add_resources();
    newer->set_type(static_cast<proto::api::SyncerResource::Type>(170));
    newer->set_url(server_.base_url() + "/video/one");
    proto::api::SyncerResource* payload = reply.add_resources();
    payload->set_type(proto::api::SyncerResource::PAYLOADS);
    payload->set_url(server_.base_url() + (parsed ? "/bulk/one" : "/bulk/two"));
    if (parsed) ASSERT_TRUE(reply.ParseFromString(reply.SerializeAsString()));
    const size_t announced = application_->AnnouncedBulkPayloads();
    LogCapture log;
    ASSERT_TRUE(application_->UpdateFromNetwork(reply, Source::ZERO_PARTIAL));
    EXPECT_EQ(application_->AnnouncedBulkPayloads(), announced + 1);
    EXPECT_TRUE(log.Contains("BULK Skipping a resource of a kind this build does not know"));
    std::vector<std::string> recorded;
    ASSERT_TRUE(database_->ReadPendingBulkPayloads(&recorded));
    EXPECT_THAT(recorded, Not(Contains(server_.base_url() + "/video/one")));
  }
}

// Notifications are shown for updates of the notification source only.
TEST_F(ApplicationTest, NotificationsAreShownForTheNotificationSourceOnly) {
  MakeApplication();
  proto::api::SyncerResponse reply = ThreadReply(kThreadId, "notified");
  reply.mutable_payloads()->add_notifications();
  reply.mutable_payloads()->add_notifications();
  struct Case {
    Source_Type notification_source;  // UNKNOWN: as built
    Source_Type update_source;
    bool shown;
    const char* line;
  };
  const std::vector<Case> cases = {
      {Source::UNKNOWN, Source::LISTEN, true, "LISTEN: 2 NOTIFICATION"},
      {Source::UNKNOWN, Source::NOTIFY, false, ""},
      {Source::NOTIFY, Source::NOTIFY, true, "NOTIFY: 2 NOTIFICATION"},
      {Source::NOTIFY, Source::LISTEN, false, ""},
      {Source::NOTIFY, Source::PARTIAL, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << Source_Type_Name(c.notification_source) << " "
                                      << Source_Type_Name(c.update_source));
    MakeApplication();
    if (c.notification_source != Source::UNKNOWN) application_->SetNotificationSource(c.notification_source);
    const size_t shown = host_.notifications().size();
    const size_t applied = host_.applied().size();
    LogCapture log;
    ASSERT_TRUE(application_->UpdateFromNetwork(reply, c.update_source));
    EXPECT_EQ(host_.applied().size(), applied + 1);
    if (c.shown) {
      ASSERT_EQ(host_.notifications().size(), shown + 1);
      EXPECT_EQ(host_.notifications().back(), 2);
      EXPECT_TRUE(log.Contains(c.line));
    } else {
      EXPECT_EQ(host_.notifications().size(), shown);
      EXPECT_FALSE(log.Contains("NOTIFICATION"));
    }
  }
}

// A reply the database cannot write is a false result, and nothing of it
// reaches the host, the bulk queue or the notifications.
TEST_F(ApplicationTest, AReplyThatCannotBeAppliedIsFalseAndGoesNoFurther) {
  MakeApplication();
  proto::api::SyncerResponse reply = ThreadReply(kThreadId, "lost");
  reply.mutable_payloads()->add_notifications();
  proto::api::SyncerResource* resource = reply.add_resources();
  resource->set_type(proto::api::SyncerResource::PAYLOADS);
  resource->set_url(server_.base_url() + "/bulk/never");
  LogCapture log;
  env_.set_fail_log_writes(true);
  EXPECT_FALSE(application_->UpdateFromNetwork(reply, Source::LISTEN, kThreadId));
  env_.set_fail_log_writes(false);
  EXPECT_THAT(host_.applied(), IsEmpty());
  EXPECT_THAT(host_.notifications(), IsEmpty());
  EXPECT_FALSE(log.Contains("BULK Server sent"));
  EXPECT_EQ(Stored<Thread>(kThreadId).id(), "");
  EXPECT_FALSE(database_->checksum()->IsRootIdSafeToOpen(kThreadId));
  // Nothing was queued for the bulk loop either.
  application_->StartUpdating(false);
  ASSERT_TRUE(AwaitAsleepAt(loop("BulkDownloadLoop"), 0));
  EXPECT_EQ(CountRequests("/bulk/never"), 0u);
}

// A page with a part that can never be stored (a row of cells whose entry
// names no thread) is applied without it: the host hears of the rest, the
// part is named in a warning and a metric, and the checkpoint moves, so that
// the next inbox update asks for what came after the page, not for the page
// again.
TEST_F(ApplicationTest, APageWithAPartThatCanNeverBeStoredMovesTheCheckpointPastIt) {
  MakeApplication();
  Payload rows;
  Section* row = rows.add_sections();
  row->set_id("abcACArow01");
  row->set_thread_id(kThreadId);
  row->set_root_id(kThreadId);
  row->set_sequence(1);
  row->set_part_checksum(2001);
  Section* column = rows.add_sections();
  *column = *row;
  column->set_id("abcACAcol01");
  ASSERT_TRUE(Apply(rows, Source::PARTIAL));

  proto::api::SyncerResponse page = ThreadReply(kThreadId, "beside the row");
  Payload_DocumentCellSections* cells = page.mutable_payloads()->add_document_cell_sections();
  cells->set_document_id(kDocumentId);  // and no thread
  Section* cell = cells->add_cell_sections();
  cell->set_id("s:abcACArow01;abcACAcol01");
  cell->mutable_parents()->add_ids("abcACArow01");
  cell->mutable_parents()->add_ids("abcACAcol01");
  cell->set_sequence(1);
  page.mutable_payloads()->set_min_updated_usec(777);
  server_.Script("/2/zero-partial", Reply(page));
  server_.Script("/2/partial", Reply(ThreadReply(kOtherThreadId, "after the page")));

  LogCapture log;
  EXPECT_TRUE(application_->UpdateInbox(false));
  EXPECT_EQ(Stored<Thread>(kThreadId).title(), "beside the row");
  ASSERT_EQ(host_.applied().size(), 1u);
  EXPECT_THAT(host_.applied()[0].data.ids(), Contains(kThreadId));
  EXPECT_TRUE(log.Contains("Dropping the server's cell row 'abcACArow01'"));
  proto::api::RecordMetricsRequest metrics;
  ASSERT_TRUE(application_->metrics()->TakePending(&metrics));
  ASSERT_EQ(metrics.metrics_size(), 1);
  EXPECT_EQ(metrics.metrics(0).name(), "server_payload_part_dropped");
  EXPECT_EQ(Preference("min_updated_usec"), "777");

  EXPECT_TRUE(application_->UpdateInbox(false));
  EXPECT_EQ(CountRequests("/2/zero-partial"), 1u);
  const std::vector<proto::api::PartialRequest> sent = Sent<proto::api::PartialRequest>("/2/partial");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].min_updated_usec(), 777);
  EXPECT_EQ(Stored<Thread>(kOtherThreadId).title(), "after the page");
}

// The network delegate hands each report to its loop or to the metrics
// queue.
TEST_F(ApplicationTest, TheStoresReportsWakeTheirLoopsAndQueueMetrics) {
  MakeApplication();
  application_->RecordMetric("plain");
  application_->RecordMetric("with_arguments", {{"size", "3"}});
  proto::api::RecordMetricsRequest queued;
  ASSERT_TRUE(application_->metrics()->TakePending(&queued));
  ASSERT_EQ(queued.metrics_size(), 2);
  EXPECT_EQ(queued.metrics(0).name(), "plain");
  EXPECT_EQ(queued.metrics(1).name(), "with_arguments");
  EXPECT_EQ(application_->handlers()->metrics(), application_->metrics());

  // A stopped loop ignores the wake-ups; a running one takes them.
  application_->FetchParcels();
  application_->ProcessPendingParcels();
  application_->ScheduleSavePayloads(5.0);
  for (Loop* each : ApplicationPeer::Loops(application_.get())) EXPECT_EQ(LoopPeer::ScheduledTime(each), 0);
  application_->StartBackgroundUpdating();
  ASSERT_TRUE(AwaitAsleepAt(loop("SavePayloadsLoop"), 60));
  application_->ScheduleSavePayloads(5.0);
  EXPECT_TRUE(AwaitAsleepAt(loop("SavePayloadsLoop"), 5));
}

// A bulk payload whose download a stop cuts stays queued, also when the stop
// lets the loop run on and the client accepts calls again before the loop
// has looked.
TEST_F(ApplicationTest, ABulkDownloadInFlightAtAStopIsKeptAndFetchedLater) {
  Payload payload;
  *payload.add_threads() = ServerThread("abcAAAblk01", "bulk");
  for (bool continue_background : {true, false}) {
    SCOPED_TRACE(continue_background);
    const std::string path = std::string("/bulk/") + (continue_background ? "kept" : "stopped");
    Answer held{200, payload.SerializeAsString()};
    held.hang = true;
    // The retry after the cut, when it reaches the server, fails too.
    server_.ScriptChain(path, {held, Answer{500, ""}});
    MakeApplication();
    proto::api::SyncerResponse announce;
    proto::api::SyncerResource* resource = announce.add_resources();
    resource->set_type(proto::api::SyncerResource::PAYLOADS);
    resource->set_url(server_.base_url() + path);
    ASSERT_TRUE(application_->UpdateFromNetwork(announce, Source::ZERO_PARTIAL));
    application_->StartUpdating(false);
    const size_t held_before = server_.held_count();
    ASSERT_TRUE(server_.AwaitHeld(held_before + 1));
    application_->StopUpdating(false, continue_background);
    Loop* bulk = loop("BulkDownloadLoop");
    if (continue_background) {
      // It looks again a minute later, at the URL it kept.
      ASSERT_TRUE(AwaitAsleepAt(bulk, BulkDownloadLoop::kRefusedRetrySeconds));
    } else {
      EXPECT_FALSE(LoopPeer::Running(bulk));
    }
    EXPECT_EQ(Stored<Thread>("abcAAAblk01").id(), "");
    server_.Release();
    server_.ServeBulkPayload(path, payload.SerializeAsString(), kToken);
    if (continue_background) {
      clock_.Advance(static_cast<int64_t>(BulkDownloadLoop::kRefusedRetrySeconds * kSecond));
    } else {
      application_->StartUpdating(false);
    }
    ASSERT_TRUE(Eventually([&] { return Stored<Thread>("abcAAAblk01").title() == "bulk"; }));
    application_.reset();
    clock_.Set(kStart);
    database_.reset();
    ASSERT_TRUE(Database::WipeDatabase(kUserId, data_, kServer));
    ASSERT_TRUE(Open());
  }
}

// The bulk-download loop starts the checksum loop whenever it finds its queue
// empty. A pass of it that comes after the stop has stopped the checksum loop
// and before it stops the bulk-download loop must not leave the checksum loop
// running once a stop without background loops has returned.
TEST_F(ApplicationTest, AStopWithoutBackgroundLoopsLeavesNoChecksumLoopThatABulkPassStartedAgain) {
  for (bool continue_saving : {false, true}) {
    SCOPED_TRACE(continue_saving);
    MakeApplication();
    application_->StartUpdating(false);
    Loop* bulk = loop("BulkDownloadLoop");
    Loop* checksum = loop("ChecksumLoop");
    ASSERT_TRUE(AwaitAsleepAt(bulk, 0));
    bool started_again = false;
    ApplicationPeer::ObserveSteps(application_.get(), [&](const std::string& step) {
      // The checksum loop is stopped by now; the bulk-download loop runs.
      if (step != "Stop ObjectLoader") return;
      ASSERT_FALSE(LoopPeer::Running(checksum));
      ASSERT_TRUE(bulk->ScheduleNow());
      started_again = Eventually([&] { return LoopPeer::Running(checksum); });
    });
    application_->StopUpdating(continue_saving, false);
    ApplicationPeer::ObserveSteps(application_.get(), nullptr);
    ASSERT_TRUE(started_again);
    EXPECT_FALSE(LoopPeer::Running(checksum));
    EXPECT_THAT(RunningLoops(), ElementsAreArray(continue_saving ? std::vector<std::string>{"SavePayloadsLoop"}
                                                                 : std::vector<std::string>{}));
    application_.reset();
  }
}

// Every loop that talks to the server is inside a request, and so is an
// inbox update through the updater, when the stop comes: the stop cuts them
// and returns with every thread stopped.
TEST_F(ApplicationTest, AStopWhileEveryLoopIsInARequestEndsThemAll) {
  Answer held{200, ""};
  held.hang = true;
  for (const char* path : {"/2/save-payloads", "/2/metrics", "/2/get-parcels", "/2/backlog", "/2/zero-update",
                           "/2/checksum-filter", "/bulk/held"}) {
    server_.Script(path, held);
  }
  ASSERT_TRUE(Apply([] {
    Payload payload;
    *payload.add_threads() = ServerThread(kThreadId, "server");
    return payload;
  }()));
  MakeApplication(true);
  EditThreadTitle("dirty");
  application_->RecordMetric("queued");
  ASSERT_TRUE(database_->storage()->ReferenceParcels({{Parcel::KESTRANE_RECORD_DESCRIBE, "rec1"}}, "1"));
  proto::api::SyncerResponse announce;
  proto::api::SyncerResource* resource = announce.add_resources();
  resource->set_type(proto::api::SyncerResource::PAYLOADS);
  resource->set_url(server_.base_url() + "/bulk/held");
  ASSERT_TRUE(application_->UpdateFromNetwork(announce, Source::ZERO_PARTIAL));

  application_->StartUpdating(false);
  application_->StartBackgroundUpdating();
  bool inbox = true;
  std::thread update([&] { inbox = application_->UpdateInbox(false); });
  // Save-payloads, metrics, get-parcels, the bulk download and the updater's
  // fetch; then the backlog's first pass, a minute later.
  ASSERT_TRUE(server_.AwaitHeld(5));
  clock_.Advance(60 * kSecond);
  ASSERT_TRUE(server_.AwaitHeld(6));
  application_->StopUpdating(false, false);
  update.join();
  EXPECT_FALSE(inbox);
  EXPECT_THAT(RunningLoops(), IsEmpty());
  EXPECT_EQ(ApplicationPeer::updater(application_.get())->ThreadsForTesting(), 0u);
  for (const char* path : {"/2/save-payloads", "/2/metrics", "/2/get-parcels", "/2/backlog", "/2/zero-update"}) {
    EXPECT_GE(CountRequests(path), 1u) << path;
  }
  server_.Release();
  application_.reset();
}

// The whole road of an edit: a handler call leaves the object dirty, the
// save-payloads loop uploads it to a server that keeps what it is sent, the
// reply is applied and the object is clean; the host saw each change.
TEST_F(ApplicationTest, AHandlerEditReachesTheServerAndComesBackClean) {
  testing::ReferenceServer reference;
  ASSERT_TRUE(Serve(&reference, SeedOfTheUser(), {kToken}));

  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  ASSERT_TRUE(application.UpdateInbox(false));
  ASSERT_EQ(Stored<User>(kUserId).name(), "Self");
  const size_t fetched = host_.applied().size();
  ASSERT_GE(fetched, 1u);
  application.StartUpdating(false);

  proto::handlers::UpdateUser_Request request;
  request.set_language("fr");
  std::string response;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(application.handlers()->Call(proto::handlers::UPDATE_USER, request.SerializeAsString(), &response,
                                           &changes, false));
  ASSERT_TRUE(Eventually([&] {
    User on_server;
    return reference.ReadObject(kUserId, kUserId, &on_server) && on_server.language() == "fr";
  }));
  ASSERT_TRUE(Eventually([&] { return Keys("dirty/").empty(); }));
  const User stored = Stored<User>(kUserId);
  EXPECT_EQ(stored.id(), kUserId);
  EXPECT_EQ(stored.language(), "fr");
  EXPECT_EQ(stored.dirty_size(), 0);
  EXPECT_EQ(stored.pending_size(), 0);
  // The upload's reply reached the host as a change of the user.
  ASSERT_TRUE(Eventually([&] {
    const std::vector<testing::RecordingDelegate::Applied> applied = host_.applied();
    for (size_t i = fetched; i < applied.size(); ++i) {
      for (const std::string& id : applied[i].data.ids()) {
        if (id == kUserId) return true;
      }
    }
    return false;
  }));
  application.StopUpdating(false, false);
  reference.Stop();
}

// A new object's whole road: a handler makes it under a temporary id, the
// save-payloads loop uploads it, the server names it, and from then on the
// store, its lists and the page know it by the server's id only; a device
// that syncs afresh sees it under that id.
TEST_F(ApplicationTest, ANewMessageIsUploadedAndKnownEverywhereByItsServerId) {
  constexpr char kSecondToken[] = "second-t0ken";
  testing::ReferenceServer reference;
  Payload seed = SeedOfTheUser();
  Thread* thread = seed.add_threads();
  thread->set_id(kThreadId);
  thread->set_title("Plans");
  ASSERT_TRUE(Serve(&reference, seed, {kToken, kSecondToken}));

  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  ASSERT_TRUE(application.UpdateInbox(false));
  ASSERT_EQ(Stored<Thread>(kThreadId).title(), "Plans");
  const std::string list = std::string("Message/") + kThreadId;

  proto::handlers::SendMessage_Request request;
  request.mutable_message()->set_thread_id(kThreadId);
  request.mutable_message()->set_text("written here");
  std::string serialized;
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(application.handlers()->Call(proto::handlers::SEND_MESSAGE, request.SerializeAsString(), &serialized,
                                           &changes, false));
  proto::handlers::SendMessage_Response response;
  ASSERT_TRUE(response.ParseFromString(serialized));
  const std::string temp_id = response.message_id();
  ASSERT_TRUE(ID::IsTempId(temp_id)) << temp_id;
  ASSERT_THAT(testing::ListedIds(database_.get(), list), ElementsAre(temp_id));
  const size_t told_before_upload = host_.applied().size();

  application.StartUpdating(false);
  ASSERT_TRUE(Eventually([&] { return Keys("dirty/").empty() && Stored<Message>(temp_id).id() != temp_id; }));
  const std::string server_id = Stored<Message>(temp_id).id();
  ASSERT_EQ(server_id.size(), 11u) << server_id;
  EXPECT_EQ(ID::Type(server_id), proto::id::MESSAGE);

  // The server keeps it under the id it gave.
  Message on_server;
  ASSERT_TRUE(reference.ReadObject(kUserId, server_id, &on_server));
  EXPECT_EQ(on_server.text(), "written here");
  // The store holds it clean under that id, its thread's list names that id
  // alone.
  const Message stored = Stored<Message>(server_id);
  EXPECT_EQ(stored.id(), server_id);
  EXPECT_EQ(stored.text(), "written here");
  EXPECT_EQ(stored.dirty_size(), 0);
  EXPECT_EQ(stored.pending_size(), 0);
  EXPECT_THAT(testing::ListedIds(database_.get(), list), ElementsAre(server_id));
  // The page was told by the upload's reply: the replacement, the object
  // under its server id, and that its thread's list changed.
  ChangesData told;
  ASSERT_TRUE(Eventually([&] {
    const std::vector<testing::RecordingDelegate::Applied> applied = host_.applied();
    for (size_t i = told_before_upload; i < applied.size(); ++i) {
      for (const ChangesData::TempId& replaced : applied[i].data.temp_ids()) {
        if (replaced.temp_id() == temp_id && replaced.real_id() == server_id) {
          told = applied[i].data;
          return true;
        }
      }
    }
    return false;
  }));
  EXPECT_THAT(told.ids(), Contains(server_id));
  EXPECT_THAT(told.ids(), Not(Contains(temp_id)));
  std::vector<std::string> lists;
  for (const ChangesData::Index& index : told.indexes()) lists.push_back(index.index_id());
  EXPECT_THAT(lists, Contains(list));
  application.StopUpdating(false, false);

  // A second device of the account, syncing from nothing.
  const std::string second_folder = testing::NewTestPath();
  std::filesystem::create_directories(second_folder);
  {
    Database second;
    ASSERT_TRUE(second.Open(kUserId, second_folder, kServer, false, true, false, nullptr, nullptr));
    testing::RecordingDelegate second_host;
    WindowsAPI second_api(&second_host, reference.base_url(), kSecondToken, reference.base_url(), "engine/1.0",
                          kUserId);
    Application second_application(&second_api, &second, &second_host, second_folder + "/resources", false);
    ASSERT_TRUE(second_application.UpdateInbox(false));
    Message seen;
    ASSERT_TRUE(second.storage()->Read(server_id, &seen, true));
    EXPECT_EQ(seen.text(), "written here");
    Message by_temp_id;
    EXPECT_FALSE(second.storage()->Read(temp_id, &by_temp_id, true));
    std::vector<std::string> listed;
    second.ListIndexIds(list, &listed);
    EXPECT_THAT(listed, ElementsAre(server_id));
  }
  std::error_code ignored;
  std::filesystem::remove_all(second_folder, ignored);
  reference.Stop();
}

// Folders made here take work at once and reach the server with the paths it
// gives them. A child is made under a folder of the server's and a grandchild
// under that child while its upload is on its way; the child's answer names
// it in the grandchild's parent and path; a document made in the grandchild
// goes up with it, and everything ends clean under server ids, as the server
// holds it.
TEST_F(ApplicationTest, FoldersMadeHereTakeADocumentAndReachTheServerWithTheirPaths) {
  const std::string root = "abcAOroot01";
  testing::ReferenceServer reference;
  Payload seed = SeedOfTheUser();
  Folder* shared = seed.add_folders();
  shared->set_id(root);
  shared->set_root_id(root);
  shared->set_folder_type(proto::folders::FolderEnum::SHARED);
  shared->set_full_path(root);
  ASSERT_TRUE(Serve(&reference, seed, {kToken}));

  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  ASSERT_TRUE(application.UpdateInbox(false));
  ASSERT_EQ(Stored<Folder>(root).full_path(), root);
  auto call = [&](proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* response) {
    std::string serialized;
    Changes changes(Changes::LOCAL);
    return application.handlers()->Call(handler, request.SerializeAsString(), &serialized, &changes, false) &&
           response->ParseFromString(serialized);
  };
  auto make_child = [&](const std::string& parent) {
    proto::handlers::CreateChildFolder_Request request;
    request.set_parent_id(parent);
    request.set_title("Made here");
    proto::handlers::CreateChildFolder_Response response;
    EXPECT_TRUE(call(proto::handlers::CREATE_CHILD_FOLDER, request, &response));
    return response.folder_id();
  };
  // One upload as the save-payloads loop makes it, in two halves.
  proto::api::SavePayloadsRequest upload;
  auto claim = [&] {
    upload.Clear();
    Changes claimed(Changes::LOCAL);
    return database_->GetSavePayloadsRequest(&upload, &claimed);
  };
  auto send = [&] {
    proto::api::SyncerResponse reply;
    int status = 0;
    Changes applied(Changes::NETWORK);
    return api.SavePayloads(upload, &reply, &status) && database_->ApplySavePayloadsResponse(upload, reply, &applied);
  };

  const std::string child = make_child(root);
  ASSERT_TRUE(ID::IsTempId(child)) << child;
  ASSERT_TRUE(claim());
  const std::string grandchild = make_child(child);
  EXPECT_EQ(Stored<Folder>(grandchild).full_path(), root + "," + child + "," + grandchild);
  ASSERT_TRUE(send());

  const std::string child_id = Stored<Folder>(child).id();
  ASSERT_FALSE(ID::IsTempId(child_id)) << child_id;
  Folder held;
  ASSERT_TRUE(reference.ReadObject(kUserId, child_id, &held));
  EXPECT_EQ(held.full_path(), root + "," + child_id);
  EXPECT_EQ(Stored<Folder>(child_id).full_path(), held.full_path());
  // The grandchild, not sent yet, hangs from the child's server id.
  const Folder waiting = Stored<Folder>(grandchild);
  EXPECT_EQ(waiting.id(), grandchild);
  EXPECT_EQ(waiting.parent_id(), child_id);
  EXPECT_EQ(waiting.full_path(), root + "," + child_id + "," + grandchild);

  proto::handlers::CreateDocument_Request document;
  document.set_title("Notes");
  document.set_folder_id(grandchild);
  proto::handlers::CreateDocument_Response made;
  ASSERT_TRUE(call(proto::handlers::CREATE_DOCUMENT, document, &made));
  ASSERT_TRUE(claim());
  ASSERT_TRUE(send());
  EXPECT_TRUE(Keys("dirty/").empty());

  const std::string grandchild_id = Stored<Folder>(grandchild).id();
  const std::string thread_id = Stored<Thread>(made.thread_id()).id();
  ASSERT_FALSE(ID::IsTempId(grandchild_id)) << grandchild_id;
  ASSERT_FALSE(ID::IsTempId(thread_id)) << thread_id;
  ASSERT_TRUE(reference.ReadObject(kUserId, grandchild_id, &held));
  EXPECT_EQ(held.full_path(), root + "," + child_id + "," + grandchild_id);
  EXPECT_EQ(held.parent_id(), child_id);
  EXPECT_EQ(Stored<Folder>(grandchild_id).full_path(), held.full_path());
  // The document is filed in the grandchild on the server, and here under
  // the ids the server gave.
  Payload objects;
  ASSERT_TRUE(reference.ReadObjects(kUserId, &objects));
  std::vector<std::string> filed;
  for (const FolderObject& placement : objects.folder_objects()) {
    if (placement.object_id() == thread_id) filed.push_back(placement.folder_id());
  }
  EXPECT_THAT(filed, Contains(grandchild_id));
  std::vector<std::string> listed = testing::ListedIds(database_.get(), "FolderObject/folder/" + grandchild_id);
  ASSERT_THAT(listed, ::testing::SizeIs(1));
  EXPECT_EQ(Stored<FolderObject>(listed[0]).object_id(), thread_id);
  reference.Stop();
}

// A shared folder made here with a child, and a grandchild made under that
// child while both are on their way up: once the two have their server ids,
// a search limited to the new folder lists the grandchild, which went up with
// neither, without waiting for its next write.
TEST_F(ApplicationTest, AGrandchildOfANewFolderIsFoundUnderTheFoldersServerId) {
  testing::ReferenceServer reference;
  ASSERT_TRUE(Serve(&reference, SeedOfTheUser(), {kToken}));
  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  ASSERT_TRUE(application.UpdateInbox(false));
  auto call = [&](proto::handlers::Handler handler, const google::protobuf::MessageLite& request,
                  google::protobuf::MessageLite* response) {
    std::string serialized;
    Changes changes(Changes::LOCAL);
    return application.handlers()->Call(handler, request.SerializeAsString(), &serialized, &changes, false) &&
           response->ParseFromString(serialized);
  };
  auto make_child = [&](const std::string& parent) {
    proto::handlers::CreateChildFolder_Request request;
    request.set_parent_id(parent);
    request.set_title("Made here");
    proto::handlers::CreateChildFolder_Response response;
    EXPECT_TRUE(call(proto::handlers::CREATE_CHILD_FOLDER, request, &response));
    return response.folder_id();
  };
  auto filed_under = [&](const std::string& root_folder_id) {
    proto::handlers::GetFolderIdsByRootFolderId_Request request;
    request.set_root_folder_id(root_folder_id);
    proto::handlers::GetFolderIdsByRootFolderId_Response response;
    EXPECT_TRUE(call(proto::handlers::GET_FOLDER_IDS_BY_ROOT_FOLDER_ID, request, &response));
    return std::vector<std::string>(response.folder_ids().begin(), response.folder_ids().end());
  };
  proto::api::SavePayloadsRequest upload;

  proto::handlers::CreateSharedFolder_Request shared;
  shared.set_title("Made here too");
  proto::handlers::CreateSharedFolder_Response made;
  ASSERT_TRUE(call(proto::handlers::CREATE_SHARED_FOLDER, shared, &made));
  const std::string root = made.folder_id();
  const std::string child = make_child(root);
  Changes claimed(Changes::LOCAL);
  ASSERT_TRUE(database_->GetSavePayloadsRequest(&upload, &claimed));
  const std::string grandchild = make_child(child);
  ASSERT_THAT(filed_under(root), ::testing::UnorderedElementsAre(root, child, grandchild));
  proto::api::SyncerResponse reply;
  int status = 0;
  Changes applied(Changes::NETWORK);
  ASSERT_TRUE(api.SavePayloads(upload, &reply, &status));
  ASSERT_TRUE(database_->ApplySavePayloadsResponse(upload, reply, &applied));

  const std::string root_id = Stored<Folder>(root).id();
  const std::string child_id = Stored<Folder>(child).id();
  ASSERT_FALSE(ID::IsTempId(root_id)) << root_id;
  ASSERT_FALSE(ID::IsTempId(child_id)) << child_id;
  ASSERT_EQ(Stored<Folder>(grandchild).full_path(), root_id + "," + child_id + "," + grandchild);
  EXPECT_THAT(filed_under(root_id), ::testing::UnorderedElementsAre(root_id, child_id, grandchild));
  // The page may still name the folder by the id it made it with.
  EXPECT_THAT(filed_under(root), ::testing::UnorderedElementsAre(root_id, child_id, grandchild));
  reference.Stop();
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// A catch-up of more than one pass of pages, asked for as `syncer sync`
// asks (an inbox update, and another at once while they bring something),
// from a server that keeps latency, with eventual partial sync on. The first
// pass ends at the page bound and the worker waits out a minute of the
// engine clock, which does not move here: each later update must still be
// answered, by a request sent after its call, and the replica end with
// everything, without a failed update.
TEST_F(ApplicationTest, ACatchUpOfMoreThanAPassOfPagesEndsWithoutAFailedUpdate) {
  constexpr int kThreads = 150;
  testing::ReferenceServer::Options options;
  options.page_size = 1;
  options.bulk_threshold_bytes = -1;
  testing::ReferenceServer reference(options);
  Payload seed = SeedOfTheUser();
  for (int i = 0; i < kThreads; ++i) {
    *seed.add_threads() = ServerThread("abcAAAc" + std::to_string(1000 + i), "old");
  }
  ASSERT_TRUE(Serve(&reference, seed, {kToken}));
  for (const char* endpoint : {"partial", "zero-partial"}) {
    reference.faults()->Add(endpoint, testing::Fault::Delay(std::chrono::milliseconds(2)),
                            testing::FaultPlan::kForever);
  }
  ASSERT_TRUE(database_->preferences()->EnableRolloutFlag("partial_eventual_sync"));
  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  // A stop answers every waiter, when the test ends early.
  testing::HostCalls calls([&application] { application.StopUpdating(false, false); });
  LogCapture log;
  const auto pages_asked = [&] { return reference.request_count("partial") + reference.request_count("zero-partial"); };
  const auto held = [&] {
    size_t count = 0;
    for (int i = 0; i < kThreads; ++i) {
      count += Stored<Thread>("abcAAAc" + std::to_string(1000 + i)).title() == "old";
    }
    return count;
  };
  int updates = 0;
  int64_t asked_after_cut = 0;
  while (held() < kThreads && updates < 4 * kThreads) {
    const bool cut = log.Contains("still has more after 100 pages");
    const int64_t before = pages_asked();
    std::future<bool>& update = calls.Add([&application] { return application.UpdateInbox(true); });
    ASSERT_TRUE(testing::HostCalls::Ready(update)) << "update " << updates << " waits on the engine clock";
    ASSERT_TRUE(update.get()) << "update " << updates;
    ++updates;
    ASSERT_GT(pages_asked(), before);
    if (cut) ++asked_after_cut;
  }
  EXPECT_EQ(held(), static_cast<size_t>(kThreads));
  // The catch-up did take a cut pass, and what came after it was asked for
  // by the callers, a page each.
  EXPECT_TRUE(log.Contains("still has more after 100 pages"));
  EXPECT_GT(asked_after_cut, 0);
  EXPECT_EQ(clock_.Now(), kStart);
}

// A sync of a replica that is up to date, on a disk that has filled since:
// the only writes are the checkpoints, and their failure is a failed write of
// the store, in its words, not a server that did not answer.
TEST_F(ApplicationTest, AFullDiskFailsAnUpdateThatBringsNothingAsAFailedWrite) {
  testing::ReferenceServer reference;
  ASSERT_TRUE(Serve(&reference, SeedOfTheUser(), {kToken}));
  WindowsAPI api(&host_, reference.base_url(), kToken, reference.base_url(), "engine/1.0", kUserId);
  Application application(&api, database_.get(), &host_, data_ + "/resources", false);
  ASSERT_TRUE(application.UpdateInbox(false));
  ASSERT_TRUE(application.UpdateInbox(false));
  std::string status;
  ASSERT_EQ(application.LastDatabaseWriteError(&status), 0u);

  env_.set_disk_full(true);
  LogCapture log;
  EXPECT_FALSE(application.UpdateInbox(false));
  env_.set_disk_full(false);
  EXPECT_GT(application.LastDatabaseWriteError(&status), 0u);
  EXPECT_NE(status.find("No space left on device"), std::string::npos) << status;
  EXPECT_TRUE(log.Contains("DB write error: "));
  HttpFailure failure;
  EXPECT_EQ(api.LastFailure(&failure), 0u);
}

}  // namespace
}  // namespace syncer
