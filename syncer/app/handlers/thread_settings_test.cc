// Thread and document settings through Call, over threads, memberships and
// documents stored as the server's copies: notification choices, the reader
// and editor links and their metrics, titles, avatars, integration updates,
// template mode and record layouts of a thread; a document's settings and
// the inbox fields of its thread; and the thread a document belongs to.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/conversation_fixture.h"
#include "testing/log_capture.h"

namespace syncer {
namespace {

using proto::access::LinkSettings;
using syncer::testing::DirtyList;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using syncer::testing::Tell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixture for handlers that edit stored objects. Tests seed server copies with StoreThread or
// Apply, send a request through UpdateThread or UpdateDocument, then check four results: the
// stored object, its dirty marks, the ids told in Changes, and the metrics. Dirty numbers belong
// to the object's type, so 14 on a membership and 14 on a thread are different marks.
class ThreadSettingsTest : public syncer::testing::ConversationFixture {
 protected:
  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string member_ = ServerId(proto::id::THREAD_MEMBER, "memslf");
  const std::string document_ = ServerId(proto::id::DOCUMENT, "docu01");
  const std::string workgroup_ = ServerId(proto::id::WORKGROUP, "wgrp01");

  // A personal document thread with the user's membership; `link` is its
  // reader link as the server has it.
  void StoreThread(const LinkSettings& link = LinkSettings()) {
    Payload payload;
    StoreSelf(&payload);
    Thread* thread = AddThread(&payload, thread_);
    thread->set_personal(true);
    thread->set_document_id(document_);
    // The thread has no title of its own, so these names are what the inbox falls back to when a
    // title is cleared.
    thread->mutable_inbox_record()->set_title_from_other_user_names("Ann, Bob");
    // An empty LinkSettings is not copied in, because even an empty message would make the field
    // present, and tests here check has_link_settings().
    if (link.ByteSizeLong() > 0) *thread->mutable_link_settings() = link;
    AddMember(&payload, member_, thread_, kUserId);
    Document* document = ServerCopy(payload.add_documents(), document_, thread_);
    document->set_thread_id(thread_);
    // The DocumentSettings test sends this same country again to show that an unchanged value
    // leaves no mark, and later sends "DE" to show that a changed one does.
    document->set_country_code("FR");
    // Two ranges in a known order, with a row index on the second alone: an update of "range2" can
    // then be seen both to move it to the front and to keep the 4 it did not mention.
    proto::threads::ImportRangeMetadata* first = document->add_import_range_metadatas();
    first->set_id("range1");
    first->set_url("one");
    proto::threads::ImportRangeMetadata* second = document->add_import_range_metadatas();
    second->set_id("range2");
    second->set_url("two");
    second->set_row_index(4);
    // A failed ASSERT returns from the enclosing function with no value, so this helper has to
    // stay void, and a failure here ends the helper but not the test that called it.
    ASSERT_TRUE(Apply(payload));
  }
  // Names the thread and nothing else. Settings left unset count as not asked for, so each test
  // adds just the ones it is about.
  proto::handlers::UpdateThread_Request ThreadRequest() {
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread_);
    return request;
  }
  // Returns whether the handler accepted the request; the response itself is dropped. Pass
  // `changes` to see which ids the call told of, or leave it null when that does not matter.
  bool UpdateThread(const proto::handlers::UpdateThread_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateThread_Response response;
    return Call(proto::handlers::UPDATE_THREAD, request, &response, changes);
  }
  bool UpdateDocument(const proto::handlers::UpdateDocument_Request& request, Changes* changes = nullptr) {
    proto::handlers::UpdateDocument_Response response;
    return Call(proto::handlers::UPDATE_DOCUMENT, request, &response, changes);
  }
};

TEST_F(ThreadSettingsTest, ATitleAloneStillWritesTheThreadAndRecordsALinkMetric) {
  StoreThread();
  proto::handlers::UpdateThread_Request request = ThreadRequest();
  request.set_title("Budget");
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateThread(request, &changes));
  Thread thread = Stored<Thread>(thread_);
  EXPECT_EQ(thread.title(), "Budget");
  EXPECT_EQ(thread.inbox_record().effective_title(), "Budget");
  // Setting the title adds the one mark 6. No link mark appears, although a link metric is
  // recorded for the same call.
  EXPECT_EQ(DirtyList(thread.dirty()), std::vector<int>{6});
  EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_));
  // With no link setting in the request the metric still comes out as edit_link, carrying the
  // thread id and no other field.
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("edit_link thread_id=" + thread_));

  // An empty title: untitled again, showing the other people's names.
  request.set_title("");
  ASSERT_TRUE(UpdateThread(request));
  thread = Stored<Thread>(thread_);
  EXPECT_FALSE(thread.has_title());
  EXPECT_EQ(thread.inbox_record().effective_title(), "Ann, Bob");

  // Nothing asked at all: the thread is written all the same.
  Changes nothing(Changes::LOCAL);
  ASSERT_TRUE(UpdateThread(ThreadRequest(), &nothing));
  EXPECT_THAT(Tell(nothing).ids, ElementsAre(thread_));
  // Marks are appended, not merged: the first title gives {6}, clearing it gives {6, 6}, and the
  // empty request adds none, so two remain after three calls.
  EXPECT_EQ(DirtyList(Stored<Thread>(thread_).dirty()), (std::vector<int>{6, 6}));
}

// A link made present without a dirty mark is never uploaded: the replica
// would keep it, clean, as content the server never had at that version.
TEST_F(ThreadSettingsTest, ACallThatLeavesTheLinksAloneMakesNoLinkPresent) {
  struct Case {
    const char* what;
    // A plain function pointer, which a lambda converts to as long as it captures nothing. That is
    // why the thread id is set outside the fill.
    void (*fill)(proto::handlers::UpdateThread_Request*);
    bool clean;  // nothing to upload: the thread is written as it was
  };
  // The first four cases name a link or its guests but give no mode, so there is nothing to apply.
  // The last two are real edits of something else, which must not create a link as a side effect.
  const Case cases[] = {
      {"nothing asked", [](auto*) {}, true},
      {"the reader link named alone", [](auto* r) { r->set_link_type(LinkSettings::READER_LINK); }, true},
      {"the editor link named alone", [](auto* r) { r->set_link_type(LinkSettings::EDITOR_LINK); }, true},
      {"guests without a mode", [](auto* r) { r->set_allow_guests(true); }, true},
      {"a title", [](auto* r) { r->set_title("Budget"); }, false},
      {"a notification level", [](auto* r) { r->set_notification_level(proto::users::NotificationLevel::NOTIFY); },
       false},
  };
  Payload payload;
  StoreSelf(&payload);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // One character per case, giving "lnkth0" to "lnkth5". This holds for up to ten cases; an
    // eleventh would need another way to name its thread. The loop below builds the same ids
    // again, so both places must change together.
    const std::string digit(1, static_cast<char>('0' + i));
    AddThread(&payload, ServerId(proto::id::THREAD, "lnkth" + digit));
    AddMember(&payload, ServerId(proto::id::THREAD_MEMBER, "lnkme" + digit),
              ServerId(proto::id::THREAD, "lnkth" + digit), kUserId);
  }
  ASSERT_TRUE(Apply(payload));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string thread_id = ServerId(proto::id::THREAD, "lnkth" + std::string(1, static_cast<char>('0' + i)));
    // The raw stored bytes are compared rather than chosen fields, since a submessage that became
    // present while empty would add bytes even though its getters read the same.
    const std::string before = Get(ObjectKey(thread_id));
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread_id);
    c.fill(&request);
    ASSERT_TRUE(UpdateThread(request));
    const Thread thread = Stored<Thread>(thread_id);
    EXPECT_FALSE(thread.has_link_settings());
    EXPECT_FALSE(thread.has_edit_link_settings());
    if (c.clean) {
      EXPECT_EQ(Get(ObjectKey(thread_id)), before);
      EXPECT_THAT(thread.dirty(), IsEmpty());
    }
  }
}

TEST_F(ThreadSettingsTest, TheReaderLinkFollowsItsModeAndTheMetricSaysWhatChanged) {
  LinkSettings shared_with_workgroup;
  shared_with_workgroup.set_workgroup_mode(proto::access::EDIT);
  shared_with_workgroup.set_workgroup_id(ServerId(proto::id::WORKGROUP, "old001"));
  // Comments off is a choice the default view settings would not make, so it shows whether stored
  // view settings were kept or overwritten.
  shared_with_workgroup.mutable_view_settings()->set_allow_comments(false);
  struct Case {
    const char* what;
    LinkSettings stored;
    int mode;  // -1: absent
    bool guests;
    bool workgroup;
    std::string metric;
    // What the link holds after.
    bool allow_guests;
    // An unset field's getter returns a default that looks like a real mode, so absence is written
    // as -1 here and read through the has_ calls below.
    int guest_mode;      // -1: absent
    int workgroup_mode;  // -1: absent
    // Defaults are filled in when a link is set to view and has no view settings yet. The edit
    // case gets none, and the last case keeps the stored ones.
    bool view_defaults;  // the default view settings were set
  };
  // The metric's name compares the link before and after: off to on is enable_link, on to off is
  // disable_link, and on to on is edit_link, as in the last case, which goes from edit to view.
  // The workgroup cases end with guest mode NONE, while the guest case leaves the workgroup mode
  // absent. Turning the link off removes both modes and the workgroup id but leaves the view
  // settings.
  const Case cases[] = {
      {"a workgroup link to view", LinkSettings(), proto::access::VIEW, false, true,
       "enable_link allow_access_outside_domain=0,link_sharing_mode=1,thread_id=" + thread_, false, proto::access::NONE,
       proto::access::VIEW, true},
      {"a guest link to edit", LinkSettings(), proto::access::EDIT, true, false,
       "enable_link allow_access_outside_domain=1,link_sharing_mode=2,thread_id=" + thread_, true, proto::access::EDIT,
       -1, false},
      {"turned off", shared_with_workgroup, proto::access::NONE, false, false,
       "disable_link allow_access_outside_domain=0,link_sharing_mode=0,thread_id=" + thread_, false, -1, -1, false},
      {"view kept where the link had view settings", shared_with_workgroup, proto::access::VIEW, false, true,
       "edit_link allow_access_outside_domain=0,link_sharing_mode=1,thread_id=" + thread_, false, proto::access::NONE,
       proto::access::VIEW, false},
  };
  StoreThread();
  int sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case over a fresh server copy of the thread.
    Payload payload;
    Thread* fresh = AddThread(&payload, thread_);
    // The sequence rises twice per case, once for this copy and once for the answer at the end: 2
    // and 3 for the first case, 4 and 5 for the second.
    fresh->set_sequence(++sequence);
    // Personal again for every case, so that a link being turned on has something to change.
    fresh->set_personal(true);
    if (c.stored.ByteSizeLong() > 0) *fresh->mutable_link_settings() = c.stored;
    ASSERT_TRUE(Apply(payload));
    // Holds from the second case on because the end of the previous round cleared the marks. The
    // next check makes sure that the fresh copy, and not the last case's link, is what the handler
    // will see.
    ASSERT_THAT(Stored<Thread>(thread_).dirty(), IsEmpty());
    ASSERT_EQ(Stored<Thread>(thread_).link_settings().SerializeAsString(), c.stored.SerializeAsString());
    proto::handlers::UpdateThread_Request request = ThreadRequest();
    if (c.mode >= 0) request.set_mode(static_cast<proto::access::Mode>(c.mode));
    request.set_allow_guests(c.guests);
    if (c.workgroup) request.set_workgroup_id(workgroup_);
    ASSERT_TRUE(UpdateThread(request));
    const Thread thread = Stored<Thread>(thread_);
    const LinkSettings& link = thread.link_settings();
    EXPECT_EQ(link.allow_guests(), c.allow_guests);
    EXPECT_EQ(link.has_guest_mode() ? static_cast<int>(link.guest_mode()) : -1, c.guest_mode);
    EXPECT_EQ(link.has_workgroup_mode() ? static_cast<int>(link.workgroup_mode()) : -1, c.workgroup_mode);
    EXPECT_EQ(link.workgroup_id(), c.workgroup ? workgroup_ : "");
    if (c.view_defaults) {
      EXPECT_FALSE(link.view_settings().show_conversation());
      // The value alone would not tell an explicit false from an unset field, so presence is
      // checked too.
      EXPECT_TRUE(link.view_settings().has_show_conversation());
      EXPECT_TRUE(link.view_settings().show_diffs());
      EXPECT_TRUE(link.view_settings().allow_messages());
      EXPECT_TRUE(link.view_settings().allow_comments());
    } else {
      EXPECT_EQ(link.view_settings().SerializeAsString(), c.stored.view_settings().SerializeAsString());
    }
    // A link that is on shares the personal thread.
    const bool on = c.mode > 0;
    EXPECT_EQ(thread.personal(), !on);
    // Mark 14 goes with the thread ceasing to be personal and 21 with the reader link. Turning the
    // link off leaves the thread personal, so it adds 21 alone.
    EXPECT_EQ(DirtyList(thread.dirty()), on ? (std::vector<int>{14, 21}) : std::vector<int>{21});
    // Exactly one metric is expected in every round, so taking them here also leaves none behind
    // for the next case.
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre(c.metric));
    // Let the edit go, as an upload's answer would.
    Payload answer;
    Thread* saved = AddThread(&answer, thread_);
    saved->set_sequence(++sequence);
    std::string client_id;
    int64_t claimed_sequence;
    Payload sent;
    Changes claimed(Changes::NETWORK);
    // The claim must come before the save: it fills `sent` with the dirty objects, and
    // SavePayloads needs that together with the answer to settle them. Without this pair the marks
    // would carry over into the next case.
    ASSERT_TRUE(database_->storage()->ClaimDirtyObjects(&sent, &client_id, &claimed_sequence, &claimed));
    ASSERT_TRUE(database_->storage()->SavePayloads(sent, answer, &claimed));
  }
}

TEST_F(ThreadSettingsTest, LinkRequestsThatCannotBeAppliedWholeWriteNothing) {
  StoreThread();
  const std::string before = Get(ObjectKey(thread_));
  struct Case {
    const char* what;
    void (*fill)(proto::handlers::UpdateThread_Request*);
  };
  const Case cases[] = {
      {"a workgroup link without its workgroup", [](auto* r) { r->set_mode(proto::access::VIEW); }},
      {"the editor link's view settings",
       [](auto* r) {
         r->set_link_type(LinkSettings::EDITOR_LINK);
         // Calling the mutable accessor is enough to make the empty message present, and its
         // presence alone gets the request refused.
         r->mutable_view_settings();
       }},
      {"the editor link's access requests",
       [](auto* r) {
         r->set_link_type(LinkSettings::EDITOR_LINK);
         r->set_enable_request_access(false);
       }},
      {"the editor link to view without view settings",
       [](auto* r) {
         r->set_link_type(LinkSettings::EDITOR_LINK);
         r->set_mode(proto::access::VIEW);
         r->set_allow_guests(true);
       }},
      {"a membership setting without a membership",
       [](auto* r) {
         // Replaces the thread id set before the fill ran, pointing at a thread that is stored but
         // has no membership for the user.
         r->set_thread_id(ServerId(proto::id::THREAD, "nomemb"));
         r->set_notification_level(proto::users::NotificationLevel::NOTIFY);
       }},
  };
  Payload other;
  // The thread has to exist, or the refusal would come from a missing thread and not from the
  // missing membership.
  AddThread(&other, ServerId(proto::id::THREAD, "nomemb"));
  ASSERT_TRUE(Apply(other));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::UpdateThread_Request request = ThreadRequest();
    // A valid edit goes along with every bad one. If a handler wrote the title before it reached
    // the part it refuses, the comparison of stored bytes after the loop would show it.
    request.set_title("never");
    c.fill(&request);
    EXPECT_FALSE(UpdateThread(request));
  }
  EXPECT_EQ(Get(ObjectKey(thread_)), before);
  // The byte comparison covers `thread_` alone; the absence of dirty keys also covers the thread
  // without a membership.
  EXPECT_THAT(DirtyKeys(), IsEmpty());

  // Two requests refused over their ids: a workgroup id that ServerId did not make, and a folder's
  // id where a thread's is expected. The empty second value means that the workgroup is left
  // unset.
  for (const auto& [thread_id, workgroup_id] :
       {std::pair<std::string, std::string>{thread_, "abcAR/x#yz1"}, {ServerId(proto::id::FOLDER, "fold01"), ""}}) {
    proto::handlers::UpdateThread_Request request;
    request.set_thread_id(thread_id);
    if (!workgroup_id.empty()) request.set_workgroup_id(workgroup_id);
    // Declared inside the loop, so each refusal has to log its own line and cannot pass on the
    // line of the one before.
    LogCapture capture;
    EXPECT_FALSE(UpdateThread(request));
    EXPECT_TRUE(capture.Contains("UPDATE_THREAD refused: "));
  }
  EXPECT_THAT(DirtyKeys(), IsEmpty());
}

TEST_F(ThreadSettingsTest, TheEditorLinkIsAFieldOfItsOwnWithItsOwnMark) {
  StoreThread();
  proto::handlers::UpdateThread_Request request = ThreadRequest();
  request.set_link_type(LinkSettings::EDITOR_LINK);
  request.set_mode(proto::access::EDIT);
  request.set_workgroup_id(workgroup_);
  ASSERT_TRUE(UpdateThread(request));
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_EQ(thread.edit_link_settings().workgroup_mode(), proto::access::EDIT);
  EXPECT_EQ(thread.edit_link_settings().workgroup_id(), workgroup_);
  EXPECT_FALSE(thread.link_settings().has_workgroup_mode());
  // 71 is the editor link's mark, where the reader link would have 21. Mark 14 is there as well,
  // because turning on either link shares the personal thread.
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{14, 71}));
}

TEST_F(ThreadSettingsTest, ViewSettingsAndAccessRequestsGoToTheReaderLinkAndIntoTheMetric) {
  StoreThread();
  proto::handlers::UpdateThread_Request request = ThreadRequest();
  request.mutable_view_settings()->set_show_conversation(true);
  request.mutable_view_settings()->set_allow_messages(false);
  request.set_enable_request_access(false);
  ASSERT_TRUE(UpdateThread(request));
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_TRUE(thread.link_settings().view_settings().show_conversation());
  EXPECT_FALSE(thread.link_settings().view_settings().allow_messages());
  // Just the view settings that were sent are stored. Without a mode the defaults are not filled
  // in, so show_diffs stays unset.
  EXPECT_FALSE(thread.link_settings().view_settings().has_show_diffs());
  EXPECT_TRUE(thread.link_settings().has_enable_request_access());
  EXPECT_FALSE(thread.link_settings().enable_request_access());
  // The view settings and the access request setting each add a 21, though both live in the same
  // link. There is no 14, since no mode was given and the thread is not shared.
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{21, 21}));
  EXPECT_THAT(
      TakeMetrics(handlers_->metrics()),
      ElementsAre("edit_link allow_messages=0,enable_request_access=0,show_conversation=1,thread_id=" + thread_));
}

TEST_F(ThreadSettingsTest, NotificationChoicesGoToTheMembershipAndTheThread) {
  StoreThread();
  proto::handlers::UpdateThread_Request request = ThreadRequest();
  request.set_notification_level(proto::users::NotificationLevel::NOTIFY);
  proto::users::NotificationSettings* settings = request.mutable_notification_settings();
  settings->set_mobile_settings(proto::users::NotificationSettings::SIGNALS_ONLY);
  settings->set_show_in_inbox(false);
  settings->set_mute_broadcast(true);
  settings->set_mobile_notify_thread_opens(false);  // not the page's to set here
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateThread(request, &changes));

  const ThreadMember member = Stored<ThreadMember>(member_);
  EXPECT_EQ(member.notification_level(), proto::users::NotificationLevel::NOTIFY);
  EXPECT_EQ(member.notification_settings().mobile_settings(), proto::users::NotificationSettings::SIGNALS_ONLY);
  EXPECT_FALSE(member.notification_settings().show_in_inbox());
  EXPECT_TRUE(member.notification_settings().mute_broadcast());
  // Sent but not taken over, while its neighbours in the same message are. The desktop setting was
  // not sent and stays unset rather than getting a default.
  EXPECT_FALSE(member.notification_settings().has_mobile_notify_thread_opens());
  EXPECT_FALSE(member.notification_settings().has_desktop_settings());
  EXPECT_EQ(DirtyList(member.dirty()), (std::vector<int>{14, 19}));
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_EQ(thread.notification_level(), proto::users::NotificationLevel::NOTIFY);
  EXPECT_EQ(thread.notification_settings().SerializeAsString(), member.notification_settings().SerializeAsString());
  // The thread repeats the level and the settings under two marks of its own, so one request makes
  // two objects dirty.
  EXPECT_EQ(DirtyList(thread.dirty()), (std::vector<int>{12, 41}));
  EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_, member_));
}

TEST_F(ThreadSettingsTest, AvatarsUpdatesTemplatesAndLayoutsEachCarryTheirMark) {
  StoreThread();
  proto::threads::ThreadUpdate kept;
  kept.set_added_user_id(ServerId(proto::id::USER, "kept01"));
  proto::threads::ThreadUpdate dropped;
  dropped.set_added_user_id(ServerId(proto::id::USER, "drop01"));
  // The steps run in order on one thread, so each depends on what the earlier ones left. The two
  // updates are passed as arguments because a function pointer cannot come from a lambda that
  // captures them.
  struct Step {
    const char* what;
    void (*fill)(proto::handlers::UpdateThread_Request*, const proto::threads::ThreadUpdate& kept,
                 const proto::threads::ThreadUpdate& dropped);
    std::vector<int> marks;  // the marks the step adds
  };
  const Step steps[] = {
      {"an avatar",
       [](auto* r, const auto&, const auto&) {
         r->mutable_avatar()->set_icon("rocket");
         r->mutable_avatar()->set_color(proto::folders::FolderEnum::Color(3));
       },
       {95}},
      {"the avatar cleared",
       [](auto* r, const auto&, const auto&) { r->mutable_avatar()->set_color(proto::folders::FolderEnum::Color(5)); },
       {95}},
      {"two updates",
       [](auto* r, const auto& k, const auto& d) {
         *r->add_thread_updates() = k;
         *r->add_thread_updates() = d;
       },
       {57}},
      {"one removed", [](auto* r, const auto&, const auto& d) { *r->mutable_removed_thread_update() = d; }, {57}},
      {"none to remove", [](auto* r, const auto&, const auto& d) { *r->mutable_removed_thread_update() = d; }, {}},
      {"a draft template",
       [](auto* r, const auto&, const auto&) { r->set_template_mode(proto::threads::DRAFT); },
       {97, 99, 96}},
      // The mode held here: no edit, and nothing sent that would put back a
      // newer mode from another device.
      {"a draft again", [](auto* r, const auto&, const auto&) { r->set_template_mode(proto::threads::DRAFT); }, {}},
      {"published", [](auto* r, const auto&, const auto&) { r->set_template_mode(proto::threads::PUBLISHED); }, {96}},
      {"a draft once more: marked already",
       [](auto* r, const auto&, const auto&) { r->set_template_mode(proto::threads::DRAFT); },
       {97, 96}},
      {"record layouts",
       [](auto* r, const auto&, const auto&) { r->add_ktrn_record_layouts()->set_record_type("Deal"); },
       {98}},
  };
  // The expected list grows with each step and is compared whole, so a stray or reordered mark
  // fails at the step that made it. After the two avatar steps it is {95, 95}.
  std::vector<int> marks;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    proto::handlers::UpdateThread_Request request = ThreadRequest();
    step.fill(&request, kept, dropped);
    // Moves the clock once the first draft is stored, so a later draft that rewrote the marking
    // time would no longer match kNow. The name is turned into a string because comparing two char
    // pointers would compare addresses.
    if (step.what == std::string("a draft again")) clock_.Advance(1000);
    ASSERT_TRUE(UpdateThread(request));
    marks.insert(marks.end(), step.marks.begin(), step.marks.end());
    EXPECT_EQ(DirtyList(Stored<Thread>(thread_).dirty()), marks);
  }
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_FALSE(thread.avatar().has_icon());
  EXPECT_FALSE(thread.avatar().has_color());
  ASSERT_EQ(thread.thread_updates_size(), 1);
  EXPECT_EQ(thread.thread_updates(0).added_user_id(), kept.added_user_id());
  EXPECT_EQ(thread.template_mode(), proto::threads::DRAFT);
  EXPECT_EQ(thread.draft_template_creator_id(), kUserId);
  EXPECT_EQ(thread.template_marked_usec(), kNow);
  ASSERT_EQ(thread.ktrn_record_layouts_size(), 1);
  EXPECT_EQ(thread.ktrn_record_layouts(0).record_type(), "Deal");
}

TEST_F(ThreadSettingsTest, DocumentSettingsCarryTheirMarksAndTheThreadShowsTitleAndMode) {
  StoreThread();
  proto::handlers::UpdateDocument_Request request;
  request.set_document_id(document_);
  request.set_title("Q3 plan");
  request.mutable_theme()->set_type(proto::threads::Theme::MODERN_THEME);
  request.mutable_miniapp_mode()->set_type(proto::threads::MiniAppMode::PRESENTATION);
  request.set_local_time_offset(-60);
  request.set_saving_enabled(false);
  request.set_show_outline(true);
  request.set_show_page_dividers(true);
  // An empty message still counts as a setting that was sent and earns its mark, as does
  // disable_edits_state below.
  request.mutable_print_options();
  request.mutable_import_range_metadata()->set_id("range2");
  request.mutable_import_range_metadata()->set_url("new");
  request.set_local_time_offset_updated_sec(77);
  request.mutable_disable_edits_state();
  request.set_country_code("FR");  // unchanged: no edit, no mark
  request.set_country_code_ever_changed(true);
  request.set_copy_cells_status(proto::threads::CopyCellsStatus::COMPLETE);
  request.mutable_document_style_options()->set_capitalize_h3(false);
  Changes changes(Changes::LOCAL);
  ASSERT_TRUE(UpdateDocument(request, &changes));

  const Document document = Stored<Document>(document_);
  // Fourteen marks for the fourteen settings that take effect; the unchanged country is the
  // fifteenth in the request and has none.
  EXPECT_EQ(DirtyList(document.dirty()), (std::vector<int>{20, 17, 7, 18, 12, 23, 35, 36, 27, 25, 26, 31, 49, 50}));
  EXPECT_EQ(document.title(), "Q3 plan");
  EXPECT_EQ(document.theme().type(), proto::threads::Theme::MODERN_THEME);
  EXPECT_EQ(document.local_time_offset(), -60);
  EXPECT_TRUE(document.has_saving_enabled());
  EXPECT_EQ(document.country_code(), "FR");
  // The range touched is merged and comes first.
  ASSERT_EQ(document.import_range_metadatas_size(), 2);
  EXPECT_EQ(document.import_range_metadatas(0).id(), "range2");
  EXPECT_EQ(document.import_range_metadatas(0).url(), "new");
  // The request gave an id and a url, so the row index of 4 can only come from the stored range:
  // the update was merged into it, not put in its place.
  EXPECT_EQ(document.import_range_metadatas(0).row_index(), 4);
  EXPECT_EQ(document.import_range_metadatas(1).id(), "range1");
  // The thread shows the title and mode, with no mark of its own.
  const Thread thread = Stored<Thread>(thread_);
  EXPECT_EQ(thread.inbox_record().effective_title(), "Q3 plan");
  EXPECT_EQ(thread.inbox_record().miniapp_mode_type(), proto::threads::MiniAppMode::PRESENTATION);
  EXPECT_THAT(thread.dirty(), IsEmpty());
  EXPECT_THAT(Tell(changes).ids, ElementsAre(thread_, document_));

  // Settings alone leave the thread unwritten; an unknown range changes
  // nothing.
  proto::handlers::UpdateDocument_Request again;
  again.set_document_id(document_);
  again.set_country_code("DE");
  // No stored range has this id. It is neither added nor refused, and the rest of the request
  // still goes through.
  again.mutable_import_range_metadata()->set_id("absent");
  Changes only(Changes::LOCAL);
  ASSERT_TRUE(UpdateDocument(again, &only));
  EXPECT_THAT(Tell(only).ids, ElementsAre(document_));
  // The fourteen marks from before and one for the country, which now differs from the stored
  // "FR". The unknown range adds none.
  EXPECT_EQ(Stored<Document>(document_).dirty().size(), 15);
  EXPECT_EQ(Stored<Document>(document_).country_code(), "DE");
}

TEST_F(ThreadSettingsTest, ADocumentWithoutItsThreadOrOfTheWrongFormIsRefused) {
  StoreThread();
  const std::string orphan = ServerId(proto::id::DOCUMENT, "orphan");
  Payload payload;
  // The document is stored, but the thread it names is not.
  ServerCopy(payload.add_documents(), orphan, orphan)->set_thread_id(ServerId(proto::id::THREAD, "absnt1"));
  ASSERT_TRUE(Apply(payload));
  // Three ways to fail: a document whose thread is absent, a document that was not stored at all,
  // and a thread's id in the place of a document's.
  for (const std::string& id : {orphan, ServerId(proto::id::DOCUMENT, "absnt1"), thread_}) {
    SCOPED_TRACE(id);
    proto::handlers::UpdateDocument_Request request;
    request.set_document_id(id);
    request.set_title("never");
    EXPECT_FALSE(UpdateDocument(request));
  }
  EXPECT_THAT(DirtyKeys(), IsEmpty());
}

TEST_F(ThreadSettingsTest, ADocumentsThreadIsFoundInMemoryForStoredAndNewDocuments) {
  StoreThread();
  // Returns whether the handler found a thread and copies the response's id out in either case, so
  // callers should look at the result before using `thread_id`.
  auto thread_of = [&](const std::string& document_id, std::string* thread_id) {
    proto::handlers::GetThreadIdForDocId_Request request;
    request.set_document_id(document_id);
    proto::handlers::GetThreadIdForDocId_Response response;
    const bool found = Call(proto::handlers::GET_THREAD_ID_FOR_DOC_ID, request, &response);
    *thread_id = response.thread_id();
    return found;
  };
  std::string thread_id;
  ASSERT_TRUE(thread_of(document_, &thread_id));
  EXPECT_EQ(thread_id, thread_);
  EXPECT_FALSE(thread_of(ServerId(proto::id::DOCUMENT, "absnt1"), &thread_id));

  // A document made here is known at once.
  Payload payload;
  User* self = StoreSelf(&payload, 2);
  const std::string personal = ServerId(proto::id::FOLDER, "persnl");
  self->set_personal_folder_id(personal);
  AddFolder(&payload, personal, proto::folders::FolderEnum::PRIVATE);
  ASSERT_TRUE(Apply(payload));
  proto::handlers::CreateDocument_Request create;
  proto::handlers::CreateDocument_Response created;
  ASSERT_TRUE(Call(proto::handlers::CREATE_DOCUMENT, create, &created));
  // The response gives the thread, and the document's id is read from that stored thread. No
  // payload is applied between creating and looking up, so the link between the two has to come
  // from the create call itself.
  const std::string document_id = Stored<Thread>(created.thread_id()).document_id();
  ASSERT_TRUE(thread_of(document_id, &thread_id));
  EXPECT_EQ(thread_id, created.thread_id());
}

}  // namespace
}  // namespace syncer
