// Bulk data loads through Call, each kind's plan against a database filled
// through the engine's own write paths: server payloads applied as the sync
// engine applies them, local edits as the handlers store them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folders_common.pb.h"
#include "handlers.pb.h"
#include "section.pb.h"
#include "syncer.pb.h"
#include "syncer/app/handlers/request_limits.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/types/registry.h"
#include "teams_common.pb.h"
#include "testing/handlers_testing.h"
#include "testing/log_capture.h"
#include "threads_common.pb.h"

namespace syncer {
namespace {

using BulkLoad = LoadData_Request_BulkLoad;
using SectionType = proto::section::Section;
using syncer::testing::LogCapture;
using syncer::testing::ServerCopy;
using syncer::testing::ServerId;
using syncer::testing::TakeMetrics;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The base for times and inbox positions, in microseconds. Tests add a small index to it, so the
// order is strict and a sort value can be checked to the digit: kBaseUsec + 34 reads
// "1700000000000034".
constexpr int64_t kBaseUsec = 1700000000000000;
// The CRM platform's 15-character organisation and record ids.
constexpr char kOrgId[] = "00D000000000001";
// The record view test keeps the first 14 characters and appends a digit of its own, so the length
// has to stay 15 for its ids to keep this form.
constexpr char kRecordId[] = "001000000000001";

// A server id of the type: the two letters of `tag` and `n` in four digits.
std::string Numbered(proto::id::Type type, const char* tag, int n) {
  // Two letters, four digits and the terminator take 7 of the 8 bytes. A tag "mb" with n = 7 gives
  // "mb0007"; the zero padding makes the ids of one tag sort in the order of their numbers, for n
  // up to 9999.
  char tail[8];
  std::snprintf(tail, sizeof tail, "%.2s%04d", tag, n);
  return ServerId(type, tail);
}

// The id of an object made locally: "temp:", the type's letter and 31 fill characters. Tests use
// it where the load must behave differently from a server id, as with thumbnails that cannot be
// asked of the server.
std::string TempId(proto::id::Type type, char fill) {
  return std::string("temp:") + ID::CharFromType(type) + std::string(31, fill);
}

// The ids of every object of the payload, list by list.
std::vector<std::string> PayloadIds(const Payload& payload) {
  std::vector<std::string> ids;
  ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const google::protobuf::Message&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

// Keeps the order and the repeats of the list. An object that was not found stays in the response
// as an empty message, so it shows up here as "".
template <typename T>
std::vector<std::string> IdsOf(const google::protobuf::RepeatedPtrField<T>& objects) {
  std::vector<std::string> ids;
  for (const T& object : objects) ids.push_back(object.id());
  return ids;
}

// In response order and with repeats kept, so a comparison with ElementsAre also checks the order
// of the plan's steps and that no index was added twice.
std::vector<std::string> IndexNames(const LoadData_Response& response) {
  std::vector<std::string> names;
  for (const auto& index : response.indexes()) names.push_back(index.name());
  return names;
}

// The pointer goes into the response, so it is valid for as long as that response lives. Null
// means that the index was not listed at all, which is different from an index listed without
// entries.
const LoadData_Response_Index* FindIndex(const LoadData_Response& response, const std::string& name) {
  for (const auto& index : response.indexes()) {
    if (index.name() == name) return &index;
  }
  return nullptr;
}

// An index that is absent and one that is empty both give an empty list; a test that has to tell
// them apart uses FindIndex.
std::vector<std::string> IndexIds(const LoadData_Response& response, const std::string& name) {
  std::vector<std::string> ids;
  if (const LoadData_Response_Index* index = FindIndex(response, name)) {
    for (const auto& entry : index->entries()) ids.push_back(entry.object_id());
  }
  return ids;
}

// Looks through the payload's objects of all types, for tests that care whether an object came
// along and not in which list.
bool Has(const LoadData_Response& response, const std::string& id) {
  const std::vector<std::string> ids = PayloadIds(response.objects());
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The common path of these tests: objects go into the store through Apply or Save, one request
// goes through Call, and the response is compared with what was stored. The helpers below build
// ids and objects in a fixed order so that expected lists can be written as ranges of indexes.
class LoadDataTest : public syncer::testing::HandlersFixture {
 protected:
  LoadData_Response Load(const LoadData_Request& load) {
    proto::handlers::LoadData_Request request;
    *request.mutable_load_data_request() = load;
    proto::handlers::LoadData_Response response;
    // EXPECT and not ASSERT, because gtest's ASSERT macros work only in functions that return
    // void. After a failure the test goes on with whatever the response holds.
    EXPECT_TRUE(Call(proto::handlers::LOAD_DATA, request, &response));
    EXPECT_TRUE(response.has_load_data_response());
    return response.load_data_response();
  }
  // Sends one bulk load and nothing else. The mobile flag here belongs to the bulk load; the
  // request has a flag of its own, which the tests of the object budget set directly.
  LoadData_Response LoadBulk(BulkLoad::Type type, const std::string& arg0 = "", const std::string& arg1 = "",
                             bool mobile = false) {
    LoadData_Request load;
    BulkLoad* bulk = load.add_bulk_loads();
    bulk->set_type(type);
    bulk->set_arg0(arg0);
    bulk->set_arg1(arg1);
    bulk->set_mobile(mobile);
    return Load(load);
  }
  // The anchor travels as arg1 and names the message around which the window is loaded; left
  // empty, the load chooses the place itself.
  LoadData_Response LoadThread(const std::string& thread_id, const std::string& anchor = "", bool mobile = false) {
    return LoadBulk(BulkLoad::THREAD, thread_id, anchor, mobile);
  }

  // A document thread, its document and `sections` text sections (ids by
  // `tag`), the thread marked safe to open.
  struct DocumentThread {
    std::string thread;
    std::string document;
    // In document order, so a test can compare them directly with the sections of a response.
    std::vector<std::string> sections;
  };
  // The thread, the document and the sections share one tag and differ by type, so a tag may be
  // used once per test for each type. A caller that wants sections of its own passes 0 and adds
  // them afterwards. With safe false the thread is stored in the same way but not marked.
  DocumentThread StoreDocumentThread(const char* tag, int sections, bool safe = true) {
    DocumentThread made{Numbered(proto::id::THREAD, tag, 0), Numbered(proto::id::DOCUMENT, tag, 0), {}};
    Payload payload;
    Thread* thread = ServerCopy(payload.add_threads(), made.thread, made.thread);
    thread->set_document_id(made.document);
    thread->set_thread_class(proto::threads::ThreadEnum::DOCUMENT);
    ServerCopy(payload.add_documents(), made.document, made.thread)->set_thread_id(made.thread);
    for (int i = 0; i < sections; ++i) {
      made.sections.push_back(Numbered(proto::id::SECTION, tag, i));
      Section* section = ServerCopy(payload.add_sections(), made.sections.back(), made.thread);
      section->set_thread_id(made.thread);
      section->set_document_id(made.document);
      // Starting at 1000 keeps the paths equally long, so that text order is number order: "1000",
      // "1001", "1002". Plain 0 to 10 would put "10" before "2".
      section->set_position_path(std::to_string(1000 + i));
    }
    EXPECT_TRUE(Apply(payload));
    if (safe) EXPECT_TRUE(database_->MarkRootIdSafeToOpen(made.thread));
    return made;
  }

  // `count` messages of the thread, oldest first, message i sent as sequence
  // i + 1.
  std::vector<std::string> StoreMessages(const std::string& thread_id, const char* tag, int count) {
    // The creation time and the sent sequence both rise with i, so the returned ids are in time
    // order and position p has sequence p + 1. The channel cases of the message window test count
    // on that offset.
    std::vector<std::string> ids;
    Payload payload;
    for (int i = 0; i < count; ++i) {
      ids.push_back(Numbered(proto::id::MESSAGE, tag, i));
      Message* message = ServerCopy(payload.add_messages(), ids.back(), thread_id);
      message->set_thread_id(thread_id);
      message->set_created_usec(kBaseUsec + i);
      message->set_sent_sequence(i + 1);
    }
    EXPECT_TRUE(Apply(payload));
    return ids;
  }
};

// The outer request does not even contain a load request. The response must still contain its
// inner message, present but of zero bytes, since the handler creates it before it looks at the
// lists.
TEST_F(LoadDataTest, AnEmptyRequestGivesAnEmptyResponse) {
  proto::handlers::LoadData_Response response;
  ASSERT_TRUE(Call(proto::handlers::LOAD_DATA, proto::handlers::LoadData_Request(), &response));
  EXPECT_TRUE(response.has_load_data_response());
  EXPECT_EQ(response.load_data_response().ByteSizeLong(), 0u);
}

// Covers four things about ids asked for directly: a repeat adds no second object, fields the page
// does not need are removed, a missing object keeps its place as an empty message, and cells are
// turned away with a log line.
TEST_F(LoadDataTest, RequestedObjectsGoInOnceStrippedAndMissingOnesStayEmpty) {
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  const std::string section = ServerId(proto::id::SECTION, "sect01");
  const std::string missing = ServerId(proto::id::THREAD, "gone01");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread)->mutable_search_data();
  Section* stored_section = ServerCopy(payload.add_sections(), section, thread);
  stored_section->set_thread_id(thread);
  stored_section->set_modality(3);
  stored_section->set_is_guest(true);
  ASSERT_TRUE(Apply(payload));
  // Proves that the field reached the store. Without this its absence from the response could come
  // from the write and not from the load.
  ASSERT_TRUE(Stored<Thread>(thread).has_search_data());

  LoadData_Request load;
  const std::string view = std::string("kr-v:") + kOrgId + "/" + kRecordId + "/" + ServerId(proto::id::USER, "viewer");
  // Two ids come twice, one thread is not stored, one id names a cell and one is no id at all. The
  // literals are wrapped in std::string because a braced list in a range for needs one element
  // type.
  for (const std::string& id : {thread, thread, section, missing, std::string("s:abcACArow001;abcACAcol001"), view,
                                view, std::string("not an id")}) {
    load.add_object_ids(id);
  }
  LogCapture capture;
  const LoadData_Response response = Load(load);
  // Four thread ids would be three entries if repeats were kept; there are two, the stored thread
  // and the empty message that stands for the missing one, in the order asked.
  EXPECT_THAT(IdsOf(response.objects().threads()), ElementsAre(thread, ""));  // the missing one empty
  EXPECT_FALSE(response.objects().threads(0).has_search_data());
  ASSERT_EQ(response.objects().sections_size(), 1);
  const Section& loaded = response.objects().sections(0);
  EXPECT_EQ(loaded.thread_id(), thread);
  EXPECT_FALSE(loaded.has_root_id());
  EXPECT_FALSE(loaded.has_part_checksum());
  EXPECT_FALSE(loaded.has_modality());
  EXPECT_FALSE(loaded.has_is_guest());
  // The view not downloaded yet stays as one empty message.
  EXPECT_EQ(response.objects().kestrane_record_views_size(), 1);
  EXPECT_THAT(response.objects().document_cell_sections(), IsEmpty());
  EXPECT_FALSE(response.has_followup_request());
  EXPECT_TRUE(capture.Contains("Requested object " + missing + " was not found."));
  EXPECT_TRUE(capture.Contains("Cell s:abcACArow001;abcACAcol001 should not be loaded directly."));
  EXPECT_TRUE(capture.Contains("User record view " + view + " has not downloaded yet."));
}

// The count half of the mobile budget. The threads carry next to no data, so it is the limit of
// 1000 objects that stops the load and not the limit on bytes.
TEST_F(LoadDataTest, AMobileRequestStopsAtAThousandRequestedObjects) {
  std::vector<std::string> ids;
  Payload payload;
  for (int i = 0; i < 1500; ++i) {
    ids.push_back(Numbered(proto::id::THREAD, "mb", i));
    ServerCopy(payload.add_threads(), ids.back(), ids.back());
  }
  ASSERT_TRUE(Apply(payload));
  LoadData_Request load;
  for (const std::string& id : ids) load.add_object_ids(id);

  // The same request without the flag comes first: all 1500 threads arrive and nothing is left
  // over, so the cut below is due to the flag alone.
  const LoadData_Response desktop = Load(load);
  EXPECT_EQ(desktop.objects().threads_size(), 1500);
  EXPECT_FALSE(desktop.has_followup_request());

  load.set_mobile(true);
  const LoadData_Response mobile = Load(load);
  EXPECT_THAT(IdsOf(mobile.objects().threads()),
              ElementsAreArray(std::vector<std::string>(ids.begin(), ids.begin() + 1000)));
  // What did not fit is handed back as a request: ids 1000 to 1499 in the order they were asked
  // for, with no gap and no overlap to the loaded ones.
  EXPECT_THAT(mobile.followup_request().object_ids(),
              ElementsAreArray(std::vector<std::string>(ids.begin() + 1000, ids.end())));
}

// The byte half of the mobile budget. At 300 objects the limit of 1000 is out of reach, so only
// the size of the threads can stop the load.
TEST_F(LoadDataTest, AMobileRequestStopsAtTwoHundredThousandBytes) {
  std::vector<std::string> ids;
  Payload payload;
  for (int i = 0; i < 300; ++i) {
    ids.push_back(Numbered(proto::id::THREAD, "by", i));
    ServerCopy(payload.add_threads(), ids.back(), ids.back())->set_title(std::string(1000, 'x'));
  }
  ASSERT_TRUE(Apply(payload));
  // The threads have ids and titles of equal length, so one size stands for them all. The count
  // below is a division rounded up: with a budget of 200000 and a size of 1100 it gives 182, since
  // 181 threads make 199100, still below, and the 182nd reaches 200200.
  const int64_t size = static_cast<int64_t>(Stored<Thread>(ids[0]).ByteSizeLong());
  // Loaded while the sum stays below the budget, the one that reaches it
  // included.
  const int expected = static_cast<int>((limits::kMobileMaxRequestedBytes + size - 1) / size);
  // There has to be a remainder: otherwise the follow-up would be empty and ids[expected] would
  // reach past the end of the list.
  ASSERT_LT(expected, 300);

  LoadData_Request load;
  load.set_mobile(true);
  for (const std::string& id : ids) load.add_object_ids(id);
  const LoadData_Response response = Load(load);
  EXPECT_EQ(response.objects().threads_size(), expected);
  EXPECT_EQ(response.followup_request().object_ids_size(), 300 - expected);
  EXPECT_EQ(response.followup_request().object_ids(0), ids[expected]);
}

// Bulk loads run before the object ids, so the 30 inbox threads are already in the response when
// their ids come up again. If they counted, 30 of the 1000 others would move to the follow-up;
// instead all 1030 are there.
TEST_F(LoadDataTest, ObjectsAPlanLoadedFirstDoNotCountTowardsTheBudget) {
  std::vector<std::string> inbox, others;
  Payload payload;
  for (int i = 0; i < 30; ++i) {
    inbox.push_back(Numbered(proto::id::THREAD, "ib", i));
    ServerCopy(payload.add_threads(), inbox.back(), inbox.back())->set_inbox_position(kBaseUsec + i);
  }
  for (int i = 0; i < 1000; ++i) {
    others.push_back(Numbered(proto::id::THREAD, "ot", i));
    ServerCopy(payload.add_threads(), others.back(), others.back());
  }
  ASSERT_TRUE(Apply(payload));
  LoadData_Request load;
  load.set_mobile(true);
  load.add_bulk_loads()->set_type(BulkLoad::INBOX);
  // The inbox ids come ahead of the others on purpose: if they were charged to the budget, they
  // would use it up first.
  for (const std::string& id : inbox) load.add_object_ids(id);
  for (const std::string& id : others) load.add_object_ids(id);
  const LoadData_Response response = Load(load);
  EXPECT_EQ(response.objects().threads_size(), 1030);
  EXPECT_FALSE(response.has_followup_request());
}

// Separates what is listed from what is loaded: the index names all 35 threads, while objects are
// sent for the first 30 of them and for the users those 30 show.
TEST_F(LoadDataTest, TheInboxLoadsItsFirstThirtyThreadsWithTheirSnippetUsers) {
  std::vector<std::string> threads, users;
  Payload payload;
  for (int i = 0; i < 35; ++i) {
    threads.push_back(Numbered(proto::id::THREAD, "in", i));
    users.push_back(Numbered(proto::id::USER, "us", i));
    Thread* thread = ServerCopy(payload.add_threads(), threads.back(), threads.back());
    thread->set_inbox_position(kBaseUsec + i);
    // Each thread names a user of its own, so the users of the response tell exactly which threads
    // they were loaded for.
    thread->mutable_inbox_record()->add_snippet_picture_user_ids(users.back());
    ServerCopy(payload.add_users(), users.back(), users.back());
  }
  ASSERT_TRUE(Apply(payload));

  const LoadData_Response response = LoadBulk(BulkLoad::INBOX);
  const LoadData_Response_Index* index = FindIndex(response, "Thread/all");
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->entries_size(), 35);
  EXPECT_TRUE(index->numeric());
  // Newest first, with the inbox position as the sort value.
  EXPECT_EQ(index->entries(0).object_id(), threads[34]);
  EXPECT_EQ(index->entries(0).sort_value(), std::to_string(kBaseUsec + 34));
  std::vector<std::string> first_threads, first_users;
  // From 34 down to 5 is 30 threads, the newest first; threads 0 to 4 and their users have to be
  // missing.
  for (int i = 34; i >= 5; --i) {
    first_threads.push_back(threads[i]);
    first_users.push_back(users[i]);
  }
  EXPECT_THAT(IdsOf(response.objects().threads()), ElementsAreArray(first_threads));
  EXPECT_THAT(IdsOf(response.objects().users()), ElementsAreArray(first_users));
}

// One object of each kind that hangs on a thread is stored, then a single THREAD load has to bring
// them together with the indexes that list them. A new step in the plan will show up here as an
// extra index name.
TEST_F(LoadDataTest, AThreadLoadsItsDocumentSectionsMembersFoldersAndSignals) {
  const DocumentThread made = StoreDocumentThread("pa", 3);
  const std::string other = ServerId(proto::id::USER, "other1");
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  const std::string entry = ServerId(proto::id::FOLDER_OBJECT, "entry1");
  const std::string signal = ServerId(proto::id::SIGNAL, "sign01");
  const std::string own_member = ServerId(proto::id::THREAD_MEMBER, "membr1");
  const std::string other_member = ServerId(proto::id::THREAD_MEMBER, "membr2");
  Payload payload;
  ServerCopy(payload.add_users(), other, other);
  ThreadMember* own = ServerCopy(payload.add_thread_members(), own_member, made.thread);
  own->set_thread_id(made.thread);
  // One member is the signed-in user and one is somebody else, so that the check on users further
  // down can tell whether the signed-in one is left out.
  own->set_user_id(kUserId);
  ThreadMember* theirs = ServerCopy(payload.add_thread_members(), other_member, made.thread);
  theirs->set_thread_id(made.thread);
  theirs->set_user_id(other);
  ServerCopy(payload.add_folders(), folder, folder);
  FolderObject* placed = ServerCopy(payload.add_folder_objects(), entry, folder);
  placed->set_folder_id(folder);
  placed->set_object_id(made.thread);
  placed->set_position("m");
  Signal* stored_signal = ServerCopy(payload.add_signals(), signal, signal);
  stored_signal->set_thread_id(made.thread);
  stored_signal->set_display_usec(kBaseUsec);
  ASSERT_TRUE(Apply(payload));

  // Opened after the writes, so it holds the log lines of the load and not those of storing the
  // objects.
  LogCapture capture;
  const LoadData_Response response = LoadThread(made.thread);
  // The order is part of the check. The names also show what each list is keyed by: sections by
  // the document, the others by the thread.
  EXPECT_THAT(IndexNames(response), ElementsAre("Section/" + made.document, "ThreadRecordView/" + made.thread,
                                                "Message/" + made.thread, "ThreadMember/" + made.thread,
                                                "FolderObject/object/" + made.thread, "Signal/thread/" + made.thread));
  EXPECT_THAT(IndexIds(response, "Section/" + made.document), ElementsAreArray(made.sections));
  EXPECT_THAT(IdsOf(response.objects().sections()), ElementsAreArray(made.sections));
  EXPECT_THAT(IdsOf(response.objects().threads()), ElementsAre(made.thread));
  EXPECT_THAT(IdsOf(response.objects().documents()), ElementsAre(made.document));
  // Both members have to be there, but the test leaves their order open.
  EXPECT_THAT(IdsOf(response.objects().thread_members()), UnorderedElementsAre(own_member, other_member));
  // The other member's user, not the signed-in one's.
  EXPECT_THAT(IdsOf(response.objects().users()), ElementsAre(other));
  EXPECT_THAT(IdsOf(response.objects().folder_objects()), ElementsAre(entry));
  EXPECT_THAT(IdsOf(response.objects().folders()), ElementsAre(folder));
  EXPECT_THAT(IndexIds(response, "Signal/thread/" + made.thread), ElementsAre(signal));
  EXPECT_TRUE(response.objects().threads(0).is_safe_to_open());
  // Checked up to the point where the elapsed time starts, since that differs from run to run.
  EXPECT_TRUE(capture.Contains("LoadThread: " + made.thread + " completed in "));
}

// The gate on document sections has several ways through, and each is tried alone: the mark in the
// database, a guest's thread, and a thread made locally. The rest of the thread is checked every
// time, because the gate must hold back the sections and nothing else.
TEST_F(LoadDataTest, ADocumentsSectionsLoadOnlyWhereItMayBeShownOffline) {
  struct Case {
    const char* name;
    const char* tag;
    bool safe;
    bool guest;
    bool loaded;
  };
  const Case cases[] = {
      {"marked safe", "sa", true, false, true},
      {"a guest's thread", "gu", false, true, true},
      {"neither", "ne", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so each has a tag of its own and with it its own thread,
    // document, sections and messages.
    DocumentThread made = StoreDocumentThread(c.tag, 2, c.safe);
    if (c.guest) {
      Payload payload;
      // A second copy of the thread replaces the first one as a whole, so the document id has to
      // be set again; without it the thread would no longer lead to its document.
      Thread* thread = ServerCopy(payload.add_threads(), made.thread, made.thread, 2);
      thread->set_document_id(made.document);
      thread->set_is_guest(true);
      ASSERT_TRUE(Apply(payload));
    }
    const std::vector<std::string> messages = StoreMessages(made.thread, c.tag, 2);
    const LoadData_Response response = LoadThread(made.thread);
    // With the gate closed the index is absent and not merely empty, so the check is on the
    // pointer.
    EXPECT_EQ(FindIndex(response, "Section/" + made.document) != nullptr, c.loaded);
    EXPECT_EQ(response.objects().sections_size(), c.loaded ? 2 : 0);
    // The answer set on the thread follows the same outcome: the guest's thread is reported as
    // safe to open although it was not marked.
    EXPECT_EQ(response.objects().threads(0).is_safe_to_open(), c.loaded);
    // The rest of the thread loads whatever the gate says.
    EXPECT_THAT(IdsOf(response.objects().messages()), ElementsAre(messages[1], messages[0]));
    EXPECT_THAT(IndexNames(response), Contains("ThreadMember/" + made.thread));
    EXPECT_THAT(IdsOf(response.objects().documents()), ElementsAre(made.document));
  }

  // A thread made here: its sections are all local.
  const std::string temp_thread = TempId(proto::id::THREAD, 'a');
  // This thread is neither marked nor a guest's, so its temporary id is what is left to open the
  // gate. The objects carry dirty marks and go in through Save, the way of local edits, and not as
  // a server payload.
  const std::string document = ServerId(proto::id::DOCUMENT, "tmpdoc");
  Thread thread;
  thread.set_id(temp_thread);
  thread.set_document_id(document);
  thread.add_dirty(1);
  Document stored_document;
  stored_document.set_id(document);
  stored_document.set_thread_id(temp_thread);
  stored_document.add_dirty(1);
  Section section;
  section.set_id(TempId(proto::id::SECTION, 'b'));
  section.set_thread_id(temp_thread);
  section.set_document_id(document);
  section.add_dirty(1);
  ASSERT_TRUE(Save({&thread, &stored_document, &section}));
  const LoadData_Response local = LoadThread(temp_thread);
  EXPECT_THAT(IdsOf(local.objects().sections()), ElementsAre(section.id()));
  EXPECT_TRUE(local.objects().threads(0).is_safe_to_open());

  // A document that is not stored gives no sections index.
  const std::string lost_document = ServerId(proto::id::DOCUMENT, "lostdc");
  const std::string lost_thread = ServerId(proto::id::THREAD, "lostdc");
  Payload payload;
  ServerCopy(payload.add_threads(), lost_thread, lost_thread)->set_document_id(lost_document);
  ASSERT_TRUE(Apply(payload));
  // Marked, so that the gate is open and the missing document is the one thing that can keep the
  // index out.
  ASSERT_TRUE(database_->MarkRootIdSafeToOpen(lost_thread));
  EXPECT_EQ(FindIndex(LoadThread(lost_thread), "Section/" + lost_document), nullptr);
}

// The window reaches 30 messages to each side of its middle and is cut at the ends of the list.
// The middle is the anchor if it is in the list, else a channel's seen message if that is near
// enough, else there is none and the newest 30 are loaded.
TEST_F(LoadDataTest, MessagesLoadInAWindowAroundTheAnchorOrTheNewest) {
  struct Case {
    const char* name;
    int count;
    int anchor;  // the position of arg1; -1 none, -2 an id not in the list
    bool channel;
    int seen;  // a channel's seen sequence: the one of that position
    int high, low;
  };
  // In numbers: anchor 50 gives 80 down to 20, 61 messages; anchor 5 is cut at 0. A channel that
  // has seen position 24 still finds it, as 99 - 24 = 75 makes it the 76th newest; position 23 is
  // one too far, and the load falls back to 99 down to 70.
  const Case cases[] = {
      {"ten messages", 10, -1, false, 0, 9, 0},
      {"the newest thirty", 100, -1, false, 0, 99, 70},
      {"an anchor near the start", 100, 5, false, 0, 35, 0},
      {"an anchor in the middle", 100, 50, false, 0, 80, 20},
      {"an anchor not in the list", 100, -2, false, 0, 99, 70},
      {"a channel opens at the first seen message", 100, -1, true, 60, 90, 30},
      {"the 76th newest is looked at", 100, -1, true, 24, 54, 0},
      {"beyond it the newest thirty", 100, -1, true, 23, 99, 70},
  };
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes a two-letter tag from the counter, "aa", "ab" and so on, so that the ids of one case
    // do not meet those of another in the shared database.
    const std::string tags = {static_cast<char>('a' + tag / 26), static_cast<char>('a' + tag % 26)};
    ++tag;
    const std::string thread_id = Numbered(proto::id::THREAD, tags.c_str(), 0);
    Payload payload;
    Thread* thread = ServerCopy(payload.add_threads(), thread_id, thread_id);
    if (c.channel) {
      thread->set_thread_class(proto::threads::ThreadEnum::CHANNEL);
      // StoreMessages gives position i the sequence i + 1, so a case that names position 60 needs
      // sequence 61 here.
      thread->set_seen_message_sequence(c.seen + 1);
    }
    ASSERT_TRUE(Apply(payload));
    const std::vector<std::string> ids = StoreMessages(thread_id, tags.c_str(), c.count);
    // The three kinds of anchor: the id at a position, a well-formed id that no message has, and
    // none at all.
    const std::string anchor = c.anchor >= 0    ? ids[c.anchor]
                               : c.anchor == -2 ? ServerId(proto::id::MESSAGE, "nowher")
                                                : "";

    const LoadData_Response response = LoadThread(thread_id, anchor);
    std::vector<std::string> expected;
    // Counts down because the response has the newest message first, while ids holds the oldest
    // first.
    for (int i = c.high; i >= c.low; --i) expected.push_back(ids[i]);
    EXPECT_THAT(IdsOf(response.objects().messages()), ElementsAreArray(expected));
    // The index lists all messages of the thread whatever the window is, so the page knows what
    // lies outside it.
    EXPECT_EQ(IndexIds(response, "Message/" + thread_id).size(), static_cast<size_t>(c.count));

    // A mobile load leaves the messages to the page.
    const LoadData_Response mobile = LoadThread(thread_id, anchor, true);
    EXPECT_THAT(mobile.objects().messages(), IsEmpty());
    EXPECT_EQ(FindIndex(mobile, "Message/" + thread_id), nullptr);
  }
}

// Cells are loaded for a hundred rows over all tables together, and the tables take their share in
// the order of their tabs, not of their place in the document. The response is then ordered a
// third way, by table id.
TEST_F(LoadDataTest, ASpreadsheetLoadsTheCellsOfAHundredRowsByTabPosition) {
  const std::string thread_id = ServerId(proto::id::THREAD, "sheet1");
  const std::string document_id = ServerId(proto::id::DOCUMENT, "sheet1");
  // Two tables: the first in the document sits on the second tab.
  struct Table {
    std::string id, column, tab;
    int rows;
    const char* tag;
  };
  // The table that comes first in the document has tab "b" and 80 rows, the second has tab "a" and
  // 70. By tab the second goes first and uses 70 rows, which leaves 30 for the other; document
  // order would give 80 and 20 instead.
  const Table tables[] = {
      {ServerId(proto::id::SECTION, "tabl02"), ServerId(proto::id::SECTION, "colm02"), "b", 80, "rb"},
      {ServerId(proto::id::SECTION, "tabl01"), ServerId(proto::id::SECTION, "colm01"), "a", 70, "ra"}};
  Payload payload;
  Thread* thread = ServerCopy(payload.add_threads(), thread_id, thread_id);
  thread->set_document_id(document_id);
  Document* document = ServerCopy(payload.add_documents(), document_id, thread_id);
  document->set_thread_id(thread_id);
  document->set_has_10x_format(true);
  document->mutable_miniapp_mode()->set_type(proto::threads::MiniAppMode::SPREADSHEET);
  const auto add_section = [&](const std::string& id, SectionType::Type type, const std::string& path) {
    Section* section = ServerCopy(payload.add_sections(), id, thread_id);
    section->set_thread_id(thread_id);
    section->set_document_id(document_id);
    section->set_type(type);
    section->set_position_path(path);
    return section;
  };
  std::map<std::string, std::vector<std::string>> rows;
  Payload cells;
  for (size_t t = 0; t < std::size(tables); ++t) {
    const Table& table = tables[t];
    // The table's own path is "1" or "2", its column's "1-0" or "2-0". Rows continue with "-1" and
    // three digits, so a table's parts sort behind it and ahead of the next table.
    const std::string path = std::to_string(t + 1);
    add_section(table.id, SectionType::TABLE_BODY_TYPE, path)
        ->mutable_content()
        ->mutable_table_body()
        ->set_tab_position(table.tab);
    add_section(table.column, SectionType::TEXT_TYPE, path + "-0")->mutable_parents()->set_container_id(table.id);
    Payload_DocumentCellSections* entry = cells.add_document_cell_sections();
    entry->set_thread_id(thread_id);
    entry->set_document_id(document_id);
    entry->set_spreadsheet_id(table.id);
    for (int i = 0; i < table.rows; ++i) {
      const std::string row = Numbered(proto::id::SECTION, table.tag, i);
      rows[table.id].push_back(row);
      char suffix[8];
      // Row 7 of the first table gets the path "1-1007". Three digits are enough for the 80 rows
      // and keep text order equal to row order.
      std::snprintf(suffix, sizeof suffix, "-1%03d", i);
      add_section(row, SectionType::TABLE_ROW_TYPE, path + suffix)->mutable_parents()->set_container_id(table.id);
      Section* cell = entry->add_cell_sections();
      // A cell has no id of its own making: it is "s:", the row's id, ";" and the column's id, and
      // the same two ids are repeated as its parents, the row first.
      cell->set_id("s:" + row + ";" + table.column);
      cell->set_sequence(1);
      cell->mutable_parents()->add_ids(row);
      cell->mutable_parents()->add_ids(table.column);
      // One cell the server deleted.
      if (t == 1 && i == 3) cell->set_deleted(true);
    }
  }
  ASSERT_TRUE(Apply(payload));
  ASSERT_TRUE(Apply(cells));
  ASSERT_TRUE(database_->MarkRootIdSafeToOpen(thread_id));
  // Shows that the deleted cell is in the store, still marked as deleted. Its absence from the
  // response is therefore the work of the load.
  CellChunk deleted_row;
  ASSERT_TRUE(database_->LoadCellChunk(thread_id, rows[tables[1].id][3], &deleted_row));
  ASSERT_TRUE(deleted_row.rows(0).cells(0).cell_section().deleted());

  const LoadData_Response response = LoadThread(thread_id);
  // The rows of the first tab first, then the second's, a hundred in all,
  // one list per table in the order of table ids.
  const auto& loaded = response.objects().document_cell_sections();
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].spreadsheet_id(), tables[1].id);
  EXPECT_EQ(loaded[0].document_id(), document_id);
  EXPECT_EQ(loaded[0].thread_id(), thread_id);
  EXPECT_EQ(loaded[0].cell_sections_size(), 69);  // 70 rows, one cell deleted
  EXPECT_EQ(loaded[1].spreadsheet_id(), tables[0].id);
  // The limit counts rows and not cells. The row whose cell is deleted still uses one of the
  // hundred, so 69 and 30 cells come back, 99 in all; counting cells would have given 31 here.
  ASSERT_EQ(loaded[1].cell_sections_size(), 30);
  EXPECT_EQ(loaded[1].cell_sections(0).id(), "s:" + rows[tables[0].id][0] + ";" + tables[0].column);
  EXPECT_EQ(loaded[1].cell_sections(29).id(), "s:" + rows[tables[0].id][29] + ";" + tables[0].column);
  for (const Section& cell : loaded[0].cell_sections()) EXPECT_FALSE(cell.deleted());

  // The same document without the cell format loads no cells.
  Payload plain;
  // This later copy replaces the stored document as a whole. It sets neither the cell format nor
  // the spreadsheet mode, so both are gone, while the cells themselves are still in the store.
  Document* without = ServerCopy(plain.add_documents(), document_id, thread_id, 2);
  without->set_thread_id(thread_id);
  ASSERT_TRUE(Apply(plain));
  EXPECT_THAT(LoadThread(thread_id).objects().document_cell_sections(), IsEmpty());
}

// A section that shows an element needs the element's config and its manifest parcel. What the
// store lacks must leave an empty message in the response and, for the manifest, a mark that makes
// the parcel loop fetch it.
TEST_F(LoadDataTest, ElementSectionsBringTheirManifestsAndMissingOnesAreWanted) {
  const DocumentThread made = StoreDocumentThread("el", 0);
  const std::string stored_config = ServerId(proto::id::ELEMENT_CONFIG, "elcfg1");
  const std::string missing_config = ServerId(proto::id::ELEMENT_CONFIG, "elcfg2");
  Payload payload;
  int i = 0;
  // The missing config is used by two sections and comes first in the document. Two parcels in id
  // order are expected all the same, elcfg1 before elcfg2, so both the repeat and the document
  // order must have no effect.
  for (const std::string& config : {missing_config, stored_config, missing_config}) {
    Section* section = ServerCopy(payload.add_sections(), Numbered(proto::id::SECTION, "es", i++), made.thread);
    section->set_thread_id(made.thread);
    section->set_document_id(made.document);
    section->set_type(SectionType::ELEMENT_BODY_TYPE);
    section->mutable_content()->mutable_element_body()->set_element_config_id(config);
  }
  ServerCopy(payload.add_element_configs(), stored_config, stored_config);
  Parcel* manifest = payload.add_parcels();
  manifest->set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  manifest->set_key(stored_config);
  manifest->set_version("3");
  manifest->set_data("manifest bytes");
  ASSERT_TRUE(Apply(payload));
  Changes fetched(Changes::NETWORK);
  ASSERT_TRUE(database_->SaveParcel(*manifest, &fetched));

  const LoadData_Response response = LoadThread(made.thread);
  // One parcel per element config, in the order of their ids.
  ASSERT_EQ(response.parcels_size(), 2);
  EXPECT_EQ(response.parcels(0).key(), stored_config);
  EXPECT_EQ(response.parcels(0).data(), "manifest bytes");
  EXPECT_FALSE(response.parcels(1).has_key());
  EXPECT_THAT(IdsOf(response.objects().element_configs()), ElementsAre(stored_config, ""));
  // Missing parcels are marked under version "0", so that is the key to look for. The next line
  // checks that the stored manifest, which has a version of its own, was not marked as well.
  EXPECT_TRUE(Exists(ParcelDownloadKey(Parcel::ELEMENT_RESOURCE_MANIFEST, missing_config, "0")));
  EXPECT_FALSE(Exists(ParcelDownloadKey(Parcel::ELEMENT_RESOURCE_MANIFEST, stored_config, "0")));
  // A lower limit and not an exact count: the test needs the delegate to have been asked, however
  // often.
  EXPECT_GE(delegate_.fetch_parcels(), 1);
}

// When the company shows records per viewer, the views to load are found from the fields in the
// document's sections: each field gives an organisation, a record and a user, and these together
// form the view's id.
TEST_F(LoadDataTest, RecordViewsPerViewerAreLoadedByTheirSections) {
  const DocumentThread made = StoreDocumentThread("kr", 0);
  Payload payload;
  // Replaces the thread stored above, so it repeats the document id; the visibility setting is
  // what turns this kind of load on.
  Thread* thread = ServerCopy(payload.add_threads(), made.thread, made.thread, 2);
  thread->set_document_id(made.document);
  thread->mutable_authoring_company_stub()->set_kestrane_visibility_config(
      proto::teams::KestraneVisibilityConfigEnum::VIEWER);
  for (int i = 0; i < 2; ++i) {
    Section* section = ServerCopy(payload.add_sections(), Numbered(proto::id::SECTION, "kr", i), made.thread);
    section->set_thread_id(made.thread);
    section->set_document_id(made.document);
    section->set_section_class(SectionType::CONTROL_CLASS);
    section->set_type(SectionType::CONTROL_KESTRANE_TYPE);
    auto* field = section->mutable_content()->mutable_kestrane();
    field->set_org_id(kOrgId);
    // The two fields differ in the last digit of the record id, ending in 0 and in 1, so the log
    // line for one view cannot be taken for the other's.
    field->set_record_id(std::string(kRecordId).substr(0, 14) + std::to_string(i));
    field->set_user_id(ServerId(proto::id::USER, "viewer"));
    // The second field is deleted and must not lead to a view.
    section->set_deleted(i == 1);
  }
  ASSERT_TRUE(Apply(payload));

  LogCapture capture;
  const LoadData_Response response = LoadThread(made.thread);
  const std::string view = std::string("kr-v:") + kOrgId + "/" + std::string(kRecordId).substr(0, 14);
  const std::string viewer = "/" + ServerId(proto::id::USER, "viewer");
  EXPECT_TRUE(capture.Contains("User record view " + view + "0" + viewer + " has not downloaded yet."));
  // Not for a deleted field.
  EXPECT_FALSE(capture.Contains(view + "1" + viewer));
  EXPECT_EQ(response.objects().kestrane_record_views_size(), 1);
  // The thread's own list of views is not used in this mode; the test of a plain thread shows the
  // index being listed.
  EXPECT_THAT(IndexNames(response), Not(Contains("ThreadRecordView/" + made.thread)));
}

// Compares the two kinds that load a thread in the same way. THREAD adds the answer to the thread
// object, THREAD_COPY leaves the field unset, and an id of some other type gets no answer either.
TEST_F(LoadDataTest, OnlyAThreadBulkLoadOfAThreadIdSetsSafeToOpen) {
  const DocumentThread safe = StoreDocumentThread("ss", 1);
  const DocumentThread unsafe = StoreDocumentThread("us", 1, false);
  const std::string folder = ServerId(proto::id::FOLDER, "fold01");
  Payload payload;
  ServerCopy(payload.add_folders(), folder, folder)->set_title("a folder");
  ASSERT_TRUE(Apply(payload));
  // Drops what was recorded while the threads were stored, so that the comparison further down
  // sees the metrics of one load.
  TakeMetrics(handlers_->metrics());

  const LoadData_Response loaded = LoadThread(safe.thread);
  ASSERT_TRUE(loaded.objects().threads(0).has_is_safe_to_open());
  EXPECT_TRUE(loaded.objects().threads(0).is_safe_to_open());
  EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("available_offline object_id=" + safe.thread));
  const LoadData_Response not_safe = LoadThread(unsafe.thread);
  // Presence and value are checked apart: a thread that may not be opened carries an explicit
  // false, which an unset field would also read as.
  ASSERT_TRUE(not_safe.objects().threads(0).has_is_safe_to_open());
  EXPECT_FALSE(not_safe.objects().threads(0).is_safe_to_open());

  const LoadData_Response copy = LoadBulk(BulkLoad::THREAD_COPY, safe.thread);
  // The field stays unset, yet the sections are there: whether sections may be shown is decided
  // apart from writing the answer to the thread.
  EXPECT_FALSE(copy.objects().threads(0).has_is_safe_to_open());
  EXPECT_THAT(IdsOf(copy.objects().sections()), ElementsAreArray(safe.sections));

  // Another object's id: loaded as it is stored, nothing set on it.
  const LoadData_Response other = LoadThread(folder);
  // A folder's id sent as a THREAD load brings the folder. The handler writes its answer only to
  // an object that is a Thread, so the bytes must equal the stored ones.
  ASSERT_EQ(other.objects().folders_size(), 1);
  EXPECT_EQ(other.objects().folders(0).SerializeAsString(), Stored<Folder>(folder).SerializeAsString());
  EXPECT_THAT(other.objects().threads(), IsEmpty());
}

// A folder of 40 entries, each a document thread; only the newest entry's
// document has its thumbnail stored, and one has a document made here.
class FolderLoadTest : public LoadDataTest {
 protected:
  // Runs after the base set-up and stores everything in a single payload. The entries' positions
  // rise with i, "AA", "AB" up to "BN" for 39, and the folder lists the highest first, so entry 39
  // leads the list and entry 0 ends it.
  void SetUp() override {
    LoadDataTest::SetUp();
    Payload payload;
    ServerCopy(payload.add_folders(), kFolder, kFolder);
    for (int i = 0; i < 40; ++i) {
      entries_.push_back(Numbered(proto::id::FOLDER_OBJECT, "fo", i));
      threads_.push_back(Numbered(proto::id::THREAD, "ft", i));
      // Entry 38 gets a temporary document id, and no document is stored for it below. It falls
      // within the first 36 entries, so its thumbnail does come up for loading.
      documents_.push_back(i == 38 ? TempId(proto::id::DOCUMENT, 'c') : Numbered(proto::id::DOCUMENT, "fd", i));
      FolderObject* entry = ServerCopy(payload.add_folder_objects(), entries_.back(), kFolder);
      entry->set_folder_id(kFolder);
      entry->set_object_id(threads_.back());
      // Ordering keys are letters.
      entry->set_position(std::string{static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)});
      ServerCopy(payload.add_threads(), threads_.back(), threads_.back())->set_document_id(documents_.back());
      if (i != 38)
        ServerCopy(payload.add_documents(), documents_.back(), threads_.back())->set_thread_id(threads_.back());
    }
    // The one stored thumbnail belongs to entry 39, which is first in the list, so its parcel is
    // expected at position 0 of the response.
    Parcel* thumbnail = payload.add_parcels();
    thumbnail->set_type(Parcel::THUMBNAIL);
    thumbnail->set_key(documents_[39]);
    thumbnail->set_version("1");
    thumbnail->set_data("png");
    ASSERT_TRUE(Apply(payload));
  }

  static constexpr char kFolder[] = "abcAOfoldr1";
  // Parallel lists: index i is the entry, the thread it holds and that thread's document.
  std::vector<std::string> entries_, threads_, documents_;
};

// The index and the entries themselves cover the whole folder, while threads, documents and
// thumbnails stop after 36 entries. The checks are placed at the edge: entry 4 is the last one
// inside and entry 3 the first outside.
TEST_F(FolderLoadTest, AFolderShowsThumbnailsOfItsFirstThirtySixEntries) {
  const LoadData_Response response = LoadBulk(BulkLoad::FOLDER, kFolder);
  std::vector<std::string> listed(entries_.rbegin(), entries_.rend());
  EXPECT_THAT(IndexIds(response, std::string("FolderObject/folder/") + kFolder), ElementsAreArray(listed));
  EXPECT_THAT(IdsOf(response.objects().folders()), ElementsAre(kFolder));
  // Every entry; the threads and documents of the first 36 only.
  EXPECT_EQ(response.objects().folder_objects_size(), 40);
  // Counted from the end: 36 steps from 39 lead down to 4, and entries 0 to 3 are left out.
  std::vector<std::string> shown(threads_.rbegin(), threads_.rbegin() + 36);
  EXPECT_THAT(IdsOf(response.objects().threads()), ElementsAreArray(shown));
  EXPECT_FALSE(Has(response, threads_[3]));
  // One parcel per thumbnail asked for; only the stored one has data.
  ASSERT_EQ(response.parcels_size(), 36);
  EXPECT_EQ(response.parcels(0).key(), documents_[39]);
  EXPECT_EQ(response.parcels(0).data(), "png");
  for (int i = 1; i < 36; ++i) EXPECT_FALSE(response.parcels(i).has_data()) << i;
  // The missing ones are wanted, but not the one of the document made here.
  for (int i = 4; i < 39; ++i) {
    // A document with a temporary id is one the server does not have under that id, so marking its
    // thumbnail as wanted could not lead to a parcel.
    const bool wanted = i != 38;
    EXPECT_EQ(Exists(ParcelDownloadKey(Parcel::THUMBNAIL, documents_[i], "0")), wanted) << i;
  }
  EXPECT_FALSE(Exists(ParcelDownloadKey(Parcel::THUMBNAIL, documents_[39], "0")));
  // Entry 3 is just past the 36 shown, so its thumbnail is not marked although it is missing too.
  EXPECT_FALSE(Exists(ParcelDownloadKey(Parcel::THUMBNAIL, documents_[3], "0")));
}

// This kind takes its work from the request's object ids. If folder entries are among them, their
// thumbnails are loaded and those of plain threads are not; only without any entry do the threads
// get theirs.
TEST_F(FolderLoadTest, AGridScrollLoadsItsEntriesOrElseItsThreadsThumbnails) {
  LoadData_Request load;
  load.add_bulk_loads()->set_type(BulkLoad::FOLDER_GRID_SCROLL);
  load.add_object_ids(entries_[0]);
  // A thread between two entries: it comes back as a requested object, but its document and
  // thumbnail do not.
  load.add_object_ids(threads_[5]);
  load.add_object_ids(entries_[1]);
  const LoadData_Response entries = Load(load);
  // The entries' thumbnails; the thread is loaded as asked, without one.
  EXPECT_EQ(entries.parcels_size(), 2);
  EXPECT_THAT(IdsOf(entries.objects().documents()), ElementsAre(documents_[0], documents_[1]));
  EXPECT_TRUE(Has(entries, threads_[5]));

  // Just the ids are replaced; the bulk load added above is still in the request and now finds
  // threads alone.
  load.clear_object_ids();
  load.add_object_ids(threads_[5]);
  load.add_object_ids(threads_[6]);
  const LoadData_Response threads = Load(load);
  EXPECT_EQ(threads.parcels_size(), 2);
  EXPECT_THAT(IdsOf(threads.objects().documents()), ElementsAre(documents_[5], documents_[6]));
}

// Follows the links that start at the user: company, accounts, sidebar folder and starred folder,
// and then the signals and requests, which have lists of their own. Each kind is stored with
// something that must be left out or cut short where the plan has such a limit.
TEST_F(LoadDataTest, TheSidebarLoadsTheUserTheirFoldersSignalsAndRequests) {
  const std::string company = ServerId(proto::id::COMPANY, "compny");
  const std::string second_account = ServerId(proto::id::USER, "accnt2");
  const std::string sidebar = ServerId(proto::id::FOLDER, "sidebr");
  const std::string starred = ServerId(proto::id::FOLDER, "starrd");
  const std::string shown_thread = ServerId(proto::id::THREAD, "shown1");
  const std::string hidden_thread = ServerId(proto::id::THREAD, "hiddn1");
  const std::string child_folder = ServerId(proto::id::FOLDER, "child1");
  Payload payload;
  User* user = ServerCopy(payload.add_users(), kUserId, kUserId);
  user->mutable_company_data()->set_id(company);
  // The user's own id is among the accounts, as well as a second one. The response must still hold
  // the user once, followed by the other account.
  user->add_accounts()->set_user_id(kUserId);
  user->add_accounts()->set_user_id(second_account);
  user->set_sidebar_folder_id(sidebar);
  user->set_starred_folder_id(starred);
  ServerCopy(payload.add_users(), second_account, second_account);
  ServerCopy(payload.add_companies(), company, company);
  ServerCopy(payload.add_folders(), sidebar, sidebar);
  ServerCopy(payload.add_folders(), starred, starred);
  ServerCopy(payload.add_folders(), child_folder, child_folder);
  ServerCopy(payload.add_threads(), shown_thread, shown_thread);
  ServerCopy(payload.add_threads(), hidden_thread, hidden_thread);
  // One entry of each visibility. The entry that sets none is treated like a shown one: its folder
  // is loaded, and of the three objects just the hidden thread is missing.
  const struct {
    std::string object;
    proto::folders::FolderObjectEnum::Visibility visibility;
  } starred_entries[] = {{shown_thread, proto::folders::FolderObjectEnum::SHOW},
                         {hidden_thread, proto::folders::FolderObjectEnum::HIDE},
                         {child_folder, proto::folders::FolderObjectEnum::NO_VISIBILITY}};
  int n = 0;
  for (const auto& placed : starred_entries) {
    FolderObject* entry =
        ServerCopy(payload.add_folder_objects(), Numbered(proto::id::FOLDER_OBJECT, "st", n), starred);
    entry->set_folder_id(starred);
    entry->set_object_id(placed.object);
    entry->set_visibility(placed.visibility);
    // The counter moves on here, at its last use in the loop, so the id above and this position
    // belong to the same number: entry 0 has position "pA".
    entry->set_position(std::string("p") + static_cast<char>('A' + n++));
  }
  std::vector<std::string> signals;
  for (int i = 0; i < 25; ++i) {
    signals.push_back(Numbered(proto::id::SIGNAL, "sg", i));
    ServerCopy(payload.add_signals(), signals.back(), signals.back())->set_display_usec(kBaseUsec + i);
  }
  std::vector<std::string> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(Numbered(proto::id::USER_REQUEST, "rq", i));
    ServerCopy(payload.add_user_requests(), requests.back(), requests.back())->set_created_usec(kBaseUsec + i);
  }
  ASSERT_TRUE(Apply(payload));

  const LoadData_Response response = LoadBulk(BulkLoad::SIDEBAR, kUserId);
  EXPECT_THAT(IdsOf(response.objects().users()), ElementsAre(kUserId, second_account));
  EXPECT_THAT(IdsOf(response.objects().companies()), ElementsAre(company));
  EXPECT_THAT(IdsOf(response.objects().folders()), ElementsAre(sidebar, starred, child_folder));
  // Just the starred folder has its contents listed; the sidebar folder is loaded as an object
  // without an index.
  EXPECT_THAT(IndexNames(response), ElementsAre("Signal/all", "UserRequest/all", "FolderObject/folder/" + starred));
  EXPECT_EQ(response.objects().folder_objects_size(), 3);
  // What the starred folder shows, not what it hides.
  EXPECT_THAT(IdsOf(response.objects().threads()), ElementsAre(shown_thread));
  // The newest 20 signals of the 25 listed; every request.
  EXPECT_EQ(IndexIds(response, "Signal/all").size(), 25u);
  // Signals 24 down to 5, twenty in all. The five oldest are in the index but not among the
  // objects.
  std::vector<std::string> newest(signals.rbegin(), signals.rbegin() + 20);
  EXPECT_THAT(IdsOf(response.objects().signals()), ElementsAreArray(newest));
  // Requests come oldest first, the opposite of the signals above, so the list is compared as it
  // was built.
  EXPECT_THAT(IdsOf(response.objects().user_requests()), ElementsAreArray(requests));
}

// A workgroup brings two lists: its threads, given as ids alone, and the content of its folder,
// given with the objects in it.
TEST_F(LoadDataTest, AWorkgroupLoadsItsThreadsListAndItsFolder) {
  const std::string workgroup = ServerId(proto::id::WORKGROUP, "wkgrp1");
  const std::string folder = ServerId(proto::id::FOLDER, "wkfold");
  const std::string entry = ServerId(proto::id::FOLDER_OBJECT, "wkentr");
  Payload payload;
  ServerCopy(payload.add_workgroups(), workgroup, workgroup)->set_folder_id(folder);
  ServerCopy(payload.add_folders(), folder, folder);
  FolderObject* placed = ServerCopy(payload.add_folder_objects(), entry, folder);
  placed->set_folder_id(folder);
  placed->set_object_id(ServerId(proto::id::FOLDER, "inner1"));
  placed->set_position("m");
  ServerCopy(payload.add_folders(), placed->object_id(), placed->object_id());
  std::vector<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(Numbered(proto::id::THREAD, "wt", i));
    Thread* thread = ServerCopy(payload.add_threads(), threads.back(), threads.back());
    thread->set_inbox_position(kBaseUsec + i);
    // The thread names the workgroup and says that the user is a member; its inbox position gives
    // the order, the highest first.
    proto::threads::WorkgroupEntity* in = thread->add_workgroup_entities();
    in->set_workgroup_id(workgroup);
    in->set_self_is_member(true);
  }
  ASSERT_TRUE(Apply(payload));

  // Both kinds share one branch of the handler, so every check has to hold for both without a
  // difference.
  for (BulkLoad::Type kind : {BulkLoad::WORKGROUP, BulkLoad::WORKGROUP_HOMEPAGE}) {
    SCOPED_TRACE(kind);
    // Empties the metrics on each round, so the last check shows that one load records exactly one
    // opening.
    TakeMetrics(handlers_->metrics());
    const LoadData_Response response = LoadBulk(kind, workgroup);
    EXPECT_THAT(IdsOf(response.objects().workgroups()), ElementsAre(workgroup));
    EXPECT_THAT(IndexNames(response), ElementsAre("Thread/workgroup/" + workgroup, "FolderObject/folder/" + folder));
    EXPECT_THAT(IndexIds(response, "Thread/workgroup/" + workgroup), ElementsAre(threads[2], threads[1], threads[0]));
    // Listed, not loaded.
    EXPECT_THAT(response.objects().threads(), IsEmpty());
    EXPECT_THAT(IdsOf(response.objects().folders()), ElementsAre(folder, ServerId(proto::id::FOLDER, "inner1")));
    EXPECT_THAT(TakeMetrics(handlers_->metrics()), ElementsAre("open_workgroup"));
  }
}

// Three lists with different depth: of ten shared folders all are listed and eight loaded, the
// workgroups are loaded with their folders, and the shared threads are listed without being
// loaded.
TEST_F(LoadDataTest, AllDocumentsListsSharedFoldersWorkgroupsAndSharedThreads) {
  Payload payload;
  std::vector<std::string> folders;
  for (int i = 0; i < 10; ++i) {
    folders.push_back(Numbered(proto::id::FOLDER, "sf", i));
    Folder* folder = ServerCopy(payload.add_folders(), folders.back(), folders.back());
    folder->set_is_root_shared_folder(true);
    // The affinity rises with i and the highest goes first, so folders 9 down to 2 are loaded and
    // 1 and 0 are not.
    folder->set_affinity(i);
  }
  const std::string workgroup = ServerId(proto::id::WORKGROUP, "wkgrp1");
  const std::string workgroup_folder = ServerId(proto::id::FOLDER, "wkfold");
  ServerCopy(payload.add_workgroups(), workgroup, workgroup)->set_folder_id(workgroup_folder);
  ServerCopy(payload.add_folders(), workgroup_folder, workgroup_folder);
  const std::string shared = ServerId(proto::id::THREAD, "shard1");
  Thread* thread = ServerCopy(payload.add_threads(), shared, shared);
  thread->set_shared_with_me(true);
  thread->set_member_added_usec(kBaseUsec);
  ASSERT_TRUE(Apply(payload));

  const LoadData_Response response = LoadBulk(BulkLoad::ALL_DOCUMENTS);
  EXPECT_THAT(IndexNames(response), ElementsAre("Folder/standard/shared", "Workgroup/all", "Thread/shared"));
  EXPECT_EQ(IndexIds(response, "Folder/standard/shared").size(), 10u);
  // The first eight shared folders, by affinity, then the workgroup's.
  std::vector<std::string> loaded(folders.rbegin(), folders.rbegin() + 8);
  loaded.push_back(workgroup_folder);
  EXPECT_THAT(IdsOf(response.objects().folders()), ElementsAreArray(loaded));
  EXPECT_THAT(IdsOf(response.objects().workgroups()), ElementsAre(workgroup));
  EXPECT_THAT(IndexIds(response, "Thread/shared"), ElementsAre(shared));
  EXPECT_THAT(response.objects().threads(), IsEmpty());
}

// Replies and comments use the same link, the annotation id: a reply points to its parent message,
// a comment to the section it is about. One list is loaded for each, found from the messages the
// page asked for.
TEST_F(LoadDataTest, AMessageListScrollBringsRepliesAndCommentLists) {
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  const std::string parent = ServerId(proto::id::MESSAGE, "parent");
  const std::string comment = ServerId(proto::id::MESSAGE, "commnt");
  const std::string earlier_comment = ServerId(proto::id::MESSAGE, "commn0");
  const std::string commented = ServerId(proto::id::SECTION, "commtd");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread);
  Message* with_replies = ServerCopy(payload.add_messages(), parent, thread);
  with_replies->set_thread_id(thread);
  with_replies->set_has_replies(true);
  std::vector<std::string> replies;
  for (int i = 0; i < 7; ++i) {
    replies.push_back(Numbered(proto::id::MESSAGE, "rp", i));
    Message* reply = ServerCopy(payload.add_messages(), replies.back(), thread);
    reply->set_thread_id(thread);
    reply->set_created_usec(kBaseUsec + i);
    // The parent's id makes this a reply; the index "Message/annotation/" plus that id then lists
    // all seven.
    reply->mutable_annotation()->set_id(parent);
  }
  for (const std::string& id : {earlier_comment, comment}) {
    Message* on_section = ServerCopy(payload.add_messages(), id, thread);
    on_section->set_thread_id(thread);
    on_section->set_created_usec(kBaseUsec + (id == comment ? 1 : 0));
    on_section->mutable_annotation()->set_id(commented);
    // Of the two comments the later one carries the mark for the last of its annotation, and it is
    // the one asked for below.
    on_section->mutable_annotation()->set_is_last_for_annotation(id == comment);
  }
  ASSERT_TRUE(Apply(payload));

  LoadData_Request load;
  load.add_bulk_loads()->set_type(BulkLoad::MESSAGE_LIST_SCROLL);
  // The parent is asked for before the comment, yet the comment's index is expected first: the
  // plan handles comments ahead of replies, whatever the order of the ids.
  load.add_object_ids(parent);
  load.add_object_ids(comment);
  load.add_object_ids(thread);
  const LoadData_Response response = Load(load);
  // The comment list first, then the replies'.
  EXPECT_THAT(IndexNames(response), ElementsAre("Message/annotation/" + commented, "Message/annotation/" + parent));
  EXPECT_EQ(IndexIds(response, "Message/annotation/" + parent).size(), 7u);
  // Both comments are listed, but the earlier one is not among the objects checked next; of the
  // comments, just the requested message is sent.
  EXPECT_THAT(IndexIds(response, "Message/annotation/" + commented), ElementsAre(earlier_comment, comment));
  // The asked-for messages, then the last five replies from the last back.
  EXPECT_THAT(IdsOf(response.objects().messages()),
              ElementsAre(parent, comment, replies[6], replies[5], replies[4], replies[3], replies[2]));
  EXPECT_TRUE(Has(response, thread));
}

// These kinds reach the handler's default branch. The stored inbox thread and its id as arg0 give
// each of them something to find, so zero bytes shows that neither an index nor an object was
// added.
TEST_F(LoadDataTest, KindsServedByThePageLoadNothing) {
  Payload payload;
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  ServerCopy(payload.add_threads(), thread, thread)->set_inbox_position(kBaseUsec);
  ASSERT_TRUE(Apply(payload));
  for (BulkLoad::Type kind : {BulkLoad::INBOX_SCROLL, BulkLoad::SIGNALS_SCROLL, BulkLoad::SHARED_DOCUMENTS,
                              BulkLoad::TASKS, BulkLoad::CHAT, BulkLoad::TEAMS, BulkLoad::ALL_FILES}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(LoadBulk(kind, thread).ByteSizeLong(), 0u);
  }
}

// Three keys for the three outcomes: stored, missing but known to the server by its id, and
// temporary. They are asked for in this order, and the response has two parcels because the
// missing one leaves no empty place here.
TEST_F(LoadDataTest, TheRequestsParcelsAreLoadedOrWanted) {
  const std::string stored = ServerId(proto::id::DOCUMENT, "stored");
  const std::string missing = ServerId(proto::id::DOCUMENT, "missng");
  const std::string temp = TempId(proto::id::DOCUMENT, 'd');
  Payload payload;
  Parcel* thumbnail = payload.add_parcels();
  thumbnail->set_type(Parcel::THUMBNAIL);
  thumbnail->set_key(stored);
  thumbnail->set_version("1");
  thumbnail->set_data("png");
  ASSERT_TRUE(Apply(payload));
  // Taken before the load because storing the payload may have asked for parcels already; the
  // check at the end is on the difference.
  const int fetches = delegate_.fetch_parcels();

  LoadData_Request load;
  for (const std::string& key : {stored, missing, temp}) {
    Parcel* wanted = load.add_parcels();
    wanted->set_type(Parcel::THUMBNAIL);
    wanted->set_key(key);
  }
  const LoadData_Response response = Load(load);
  // The stored one with its data, an empty one for the temporary key; the
  // missing one goes to the parcel loop instead.
  ASSERT_EQ(response.parcels_size(), 2);
  EXPECT_EQ(response.parcels(0).key(), stored);
  EXPECT_EQ(response.parcels(0).data(), "png");
  EXPECT_FALSE(response.parcels(1).has_key());
  EXPECT_TRUE(Exists(ParcelDownloadKey(Parcel::THUMBNAIL, missing, "0")));
  // Lists all marks under the prefix, so it also shows that neither the stored key nor the
  // temporary one was marked.
  EXPECT_THAT(Keys(kParcelDownloadPrefix), ElementsAre(ParcelDownloadKey(Parcel::THUMBNAIL, missing, "0")));
  // One missing parcel leads to one call of the delegate for the whole load.
  EXPECT_EQ(delegate_.fetch_parcels(), fetches + 1);
}

// A bulk load or a parcel of a kind this build does not know: binary parsing
// leaves the kind out, which reads as the inbox or as a thumbnail; PbLite
// keeps the number. Either way it is skipped with a log line, and the rest
// of the request is served.
TEST_F(LoadDataTest, AKindThisBuildDoesNotKnowLoadsNothingInEitherForm) {
  // An inbox thread and a stored thumbnail are prepared as bait. If an unknown kind were read as
  // its default, the response would hold the "Thread/all" index or a parcel, and the checks below
  // would see it.
  const std::string thread = ServerId(proto::id::THREAD, "thrd01");
  const std::string document = ServerId(proto::id::DOCUMENT, "docu01");
  Payload payload;
  ServerCopy(payload.add_threads(), thread, thread)->set_inbox_position(kBaseUsec);
  Parcel* thumbnail = payload.add_parcels();
  thumbnail->set_type(Parcel::THUMBNAIL);
  thumbnail->set_key(document);
  thumbnail->set_version("1");
  thumbnail->set_data("png");
  ASSERT_TRUE(Apply(payload));
  // The marks before the loads. The case of the parcel that is not stored has to leave this list
  // as it is, or the server would be asked for a type nothing here serves.
  const std::vector<std::string> downloads = Keys(kParcelDownloadPrefix);

  // A number that this build has no kind for. As a constexpr it can be used in the lambdas below
  // without being captured.
  constexpr int kNewer = 170;
  struct Case {
    const char* name;
    std::function<void(LoadData_Request*)> fill;
    const char* logged;
  } cases[] = {
      {"a bulk load", [](LoadData_Request* r) { r->add_bulk_loads()->set_type(static_cast<BulkLoad::Type>(kNewer)); },
       "LOAD_DATA skips a bulk load of a kind this build does not know"},
      {"a parcel",
       [&document](LoadData_Request* r) {
         Parcel* wanted = r->add_parcels();
         wanted->set_type(static_cast<Parcel::Type>(kNewer));
         wanted->set_key(document);
       },
       "LOAD_DATA skips a parcel of a type this build does not know"},
      {"a parcel not stored",
       [](LoadData_Request* r) {
         Parcel* wanted = r->add_parcels();
         wanted->set_type(static_cast<Parcel::Type>(kNewer));
         wanted->set_key(ServerId(proto::id::DOCUMENT, "missng"));
       },
       "LOAD_DATA skips a parcel of a type this build does not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool pblite : {false, true}) {
      SCOPED_TRACE(pblite ? "PbLite" : "binary");
      proto::handlers::LoadData_Request request;
      // Filled afresh for each form, so nothing from the round before is left in the request.
      c.fill(request.mutable_load_data_request());
      // The served part beside it.
      request.mutable_load_data_request()->add_object_ids(thread);
      std::string text;
      ASSERT_TRUE(pblite ? request.SerializePartialToPbLiteString(&text) : request.SerializePartialToString(&text));
      LogCapture capture;
      Changes changes(Changes::LOCAL);
      std::string serialized;
      // Goes to the handlers directly and not through the fixture's Call, since the test has to
      // choose the form of the text itself; the reply comes back in the same form and is parsed
      // accordingly.
      ASSERT_TRUE(handlers_->Call(proto::handlers::LOAD_DATA, text, &serialized, &changes, pblite));
      proto::handlers::LoadData_Response response;
      ASSERT_TRUE(pblite ? response.ParsePartialFromPbLiteString(serialized)
                         : response.ParsePartialFromString(serialized));
      const LoadData_Response& loaded = response.load_data_response();
      EXPECT_THAT(PayloadIds(loaded.objects()), ElementsAre(thread));
      EXPECT_THAT(IndexNames(loaded), IsEmpty());
      EXPECT_EQ(loaded.parcels_size(), 0);
      // Compared with the list from before the loads: whatever was marked then still is, and
      // nothing has been added.
      EXPECT_EQ(Keys(kParcelDownloadPrefix), downloads);
      EXPECT_THAT(capture.messages(), Contains(c.logged));
    }
  }
}

// Indexes asked for by name are listings first of all, and some bring objects too: user requests
// and company members do, the inbox does not. A name that nothing is stored under is answered with
// an empty index.
TEST_F(LoadDataTest, ThePagesIndexesAreListedOnceWithTheirLoads) {
  const std::string company = ServerId(proto::id::COMPANY, "compny");
  Payload payload;
  std::vector<std::string> threads, members;
  for (int i = 0; i < 3; ++i) {
    threads.push_back(Numbered(proto::id::THREAD, "th", i));
    ServerCopy(payload.add_threads(), threads.back(), threads.back())->set_inbox_position(kBaseUsec + i);
  }
  for (int i = 0; i < 120; ++i) {
    members.push_back(Numbered(proto::id::COMPANY_MEMBER, "cm", i));
    ServerCopy(payload.add_company_members(), members.back(), company)->set_company_id(company);
  }
  const std::string request = ServerId(proto::id::USER_REQUEST, "rqst01");
  ServerCopy(payload.add_user_requests(), request, request);
  ASSERT_TRUE(Apply(payload));

  LoadData_Request load;
  // The inbox is named twice and must appear once, at its first place; the other names keep their
  // order.
  for (const std::string& name : {std::string("Thread/all"), std::string("Thread/all"), std::string("UserRequest/all"),
                                  "CompanyMember/" + company, std::string("Nothing/here")}) {
    load.add_index_ids(name);
  }
  const LoadData_Response response = Load(load);
  EXPECT_THAT(IndexNames(response),
              ElementsAre("Thread/all", "UserRequest/all", "CompanyMember/" + company, "Nothing/here"));
  const LoadData_Response_Index* inbox = FindIndex(response, "Thread/all");
  ASSERT_EQ(inbox->entries_size(), 3);
  // Newest first, so the last of the three entries is thread 0, whose inbox position is the bare
  // base value.
  EXPECT_EQ(inbox->entries(2).sort_value(), std::to_string(kBaseUsec));
  // An index is a listing: its threads are not loaded.
  EXPECT_THAT(response.objects().threads(), IsEmpty());
  EXPECT_THAT(IdsOf(response.objects().user_requests()), ElementsAre(request));
  // All 120 members are listed, but the objects stop at the first 100, as the next check shows.
  EXPECT_EQ(IndexIds(response, "CompanyMember/" + company).size(), 120u);
  EXPECT_THAT(IdsOf(response.objects().company_members()),
              ElementsAreArray(std::vector<std::string>(members.begin(), members.begin() + 100)));
  const LoadData_Response_Index* nothing = FindIndex(response, "Nothing/here");
  EXPECT_THAT(nothing->entries(), IsEmpty());
  EXPECT_FALSE(nothing->numeric());
}

// Two loads of the same rows, one without columns and one limited to a single column. Each gives a
// list of its own in the response, in the order of the request.
TEST_F(LoadDataTest, TheRequestsCellLoadsKeepTheirColumnsAndSkipDeletedCells) {
  const std::string thread_id = ServerId(proto::id::THREAD, "cells1");
  const std::string document_id = ServerId(proto::id::DOCUMENT, "cells1");
  const std::string table = ServerId(proto::id::SECTION, "table1");
  const std::string columns[] = {ServerId(proto::id::SECTION, "colmn1"), ServerId(proto::id::SECTION, "colmn2")};
  const std::string rows[] = {ServerId(proto::id::SECTION, "rowww1"), ServerId(proto::id::SECTION, "rowww2")};
  Payload payload;
  for (const std::string& id : {table, columns[0], columns[1], rows[0], rows[1]}) {
    Section* section = ServerCopy(payload.add_sections(), id, thread_id);
    section->set_thread_id(thread_id);
    section->set_document_id(document_id);
  }
  Payload_DocumentCellSections* cells = payload.add_document_cell_sections();
  cells->set_thread_id(thread_id);
  cells->set_document_id(document_id);
  cells->set_spreadsheet_id(table);
  for (const std::string& row : rows) {
    for (const std::string& column : columns) {
      Section* cell = cells->add_cell_sections();
      cell->set_id("s:" + row + ";" + column);
      cell->set_sequence(1);
      cell->mutable_parents()->add_ids(row);
      cell->mutable_parents()->add_ids(column);
      // Of the four cells the one in the last row and last column is deleted. That leaves three
      // for the load without columns and one for the load limited to the second column.
      cell->set_deleted(row == rows[1] && column == columns[1]);
    }
  }
  ASSERT_TRUE(Apply(payload));

  LoadData_Request load;
  LoadData_Request_CellSectionLoad* all = load.add_cell_section_loads();
  all->set_thread_id(thread_id);
  all->set_document_id(document_id);
  all->set_spreadsheet_id(table);
  // No cells were stored for the third row. It adds nothing to the list and does not make the load
  // fail.
  for (const std::string& row : {rows[0], rows[1], ServerId(proto::id::SECTION, "nochnk")}) all->add_row_ids(row);
  // Adding a second element does not move the first: a repeated message field keeps its elements
  // where they are, so the pointer from the first add can still be copied from. The copy then
  // differs in its column alone.
  LoadData_Request_CellSectionLoad* filtered = load.add_cell_section_loads();
  *filtered = *all;
  filtered->add_col_ids(columns[1]);
  const LoadData_Response response = Load(load);
  ASSERT_EQ(response.objects().document_cell_sections_size(), 2);
  EXPECT_THAT(IdsOf(response.objects().document_cell_sections(0).cell_sections()),
              ElementsAre("s:" + rows[0] + ";" + columns[0], "s:" + rows[0] + ";" + columns[1],
                          "s:" + rows[1] + ";" + columns[0]));
  EXPECT_THAT(IdsOf(response.objects().document_cell_sections(1).cell_sections()),
              ElementsAre("s:" + rows[0] + ";" + columns[1]));
  EXPECT_EQ(response.objects().document_cell_sections(1).spreadsheet_id(), table);
}

// The ids are accepted and answered with a log line each, while the response stays at zero bytes.
TEST_F(LoadDataTest, FragmentCollectionsAreNotLoadedHere) {
  LoadData_Request load;
  load.add_fragment_collection_ids("one");
  load.add_fragment_collection_ids("two");
  LogCapture capture;
  EXPECT_EQ(Load(load).ByteSizeLong(), 0u);
  EXPECT_THAT(capture.messages(), ElementsAre("Native autocomplete does not use fragment collections.",
                                              "Native autocomplete does not use fragment collections."));
}

// Each list is tried on both sides of its bound: one entry more is refused, exactly the bound is
// served. The refusal names the list, the count and the bound, so changing a limit needs no change
// here.
TEST_F(LoadDataTest, ARequestOverABoundIsRefusedBeforeAnythingIsRead) {
  // Each builds a request with n entries of its list.
  struct Case {
    const char* what;
    size_t bound;
    std::function<void(LoadData_Request*, size_t)> fill;
  };
  const Case cases[] = {
      {"object ids", limits::kMaxObjectIds,
       [](LoadData_Request* r, size_t n) {
         for (size_t i = 0; i < n; ++i) r->add_object_ids("x");
       }},
      {"index ids", limits::kMaxIndexIds,
       [](LoadData_Request* r, size_t n) {
         for (size_t i = 0; i < n; ++i) r->add_index_ids("Nothing/here");
       }},
      {"bulk loads", limits::kMaxBulkLoads,
       [](LoadData_Request* r, size_t n) {
         // A kind that loads nothing, so the request at the bound tests the count and not the work
         // of the plans.
         for (size_t i = 0; i < n; ++i) r->add_bulk_loads()->set_type(BulkLoad::TASKS);
       }},
      {"parcels", limits::kMaxParcels,
       [](LoadData_Request* r, size_t n) {
         // No type is set, so it reads as a thumbnail, and the key is a temporary one; such a
         // parcel is answered with an empty message and not marked as wanted.
         for (size_t i = 0; i < n; ++i) r->add_parcels()->set_key("temp:B0123456");
       }},
      {"fragment collection ids", limits::kMaxFragmentCollectionIds,
       [](LoadData_Request* r, size_t n) {
         for (size_t i = 0; i < n; ++i) r->add_fragment_collection_ids("f");
       }},
      {"cell section loads", limits::kMaxCellSectionLoads,
       [](LoadData_Request* r, size_t n) {
         for (size_t i = 0; i < n; ++i) r->add_cell_section_loads();
       }},
      {"cell row ids", limits::kMaxCellRowIds,
       [](LoadData_Request* r, size_t n) {
         // Over two loads: the bound is on their sum.
         LoadData_Request_CellSectionLoad* first = r->add_cell_section_loads();
         // The ids alternate between the two loads, so each holds about half of them. A check made
         // load by load would let the request through.
         LoadData_Request_CellSectionLoad* second = r->add_cell_section_loads();
         for (size_t i = 0; i < n; ++i) (i % 2 ? second : first)->add_row_ids("r");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proto::handlers::LoadData_Request request;
    proto::handlers::LoadData_Response response;
    c.fill(request.mutable_load_data_request(), c.bound + 1);
    LogCapture capture;
    EXPECT_FALSE(Call(proto::handlers::LOAD_DATA, request, &response));
    // The refusal has to be the sole message. Reading the lists first would have logged lines of
    // its own, for example for an object that was not found.
    EXPECT_THAT(capture.messages(), ElementsAre("LOAD_DATA refused: " + std::to_string(c.bound + 1) + " " + c.what +
                                                ", at most " + std::to_string(c.bound)));
    // The request object is used again, so it has to be emptied; otherwise the entries of the
    // refused run would be added to and the second call would be over the bound as well.
    request.Clear();
    c.fill(request.mutable_load_data_request(), c.bound);
    EXPECT_TRUE(Call(proto::handlers::LOAD_DATA, request, &response));
  }
}

}  // namespace
}  // namespace syncer
