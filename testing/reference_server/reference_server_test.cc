// The reference server against the engine's own database and API client over
// real HTTP: each test does by hand, one call at a time, what a sync loop
// would do (fill a request from the database, send it with the API client,
// apply the reply), and then compares what the device holds with what the
// server holds.
#include "testing/reference_server/reference_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api.pb.h"
#include "desktop/win/application/deviceversion.h"
#include "desktop/win/application/windowsapi.h"
#include "folders_common.pb.h"
#include "syncer.pb.h"
#include "syncer/app/delegate.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/reference_server/server_device.h"
#include "testing/test_database.h"

namespace syncer::testing {
namespace {

using FolderEnum = proto::folders::FolderEnum;
using PbMessage = google::protobuf::Message;
using ::testing::ElementsAre;

constexpr char kUser[] = "abcAEAself1";
constexpr char kOtherUser[] = "xyzAEAother";
constexpr char kTokenA[] = "device-a-token";
constexpr char kTokenB[] = "device-b-token";
constexpr char kOtherToken[] = "other-account-token";

class DescribedDevice : public ::testing::Environment {
 public:
  void SetUp() override { DeviceVersion::Init("3.7.1", 4711, "Linux 6.1", "Box 9 Pro"); }
};
const auto* const kDevice = ::testing::AddGlobalTestEnvironment(new DescribedDevice);

std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = Id('A', "thrd01");
const std::string kDocument = Id('B', "docu01");
const std::string kFolder = Id('O', "fold01");
const std::string kWorkgroup = Id('R', "wkgp01");

std::string MessageId(int i) { return Id('D', "mess0" + std::to_string(i)); }
std::string SectionId(int i) { return Id('C', "sect0" + std::to_string(i)); }

// A small workspace: a thread with its document, sections and messages, a
// folder holding the thread, the user, a contact, and a workgroup with a
// member.
Payload Workspace() {
  Payload payload;
  Thread* thread = payload.add_threads();
  thread->set_id(kThread);
  thread->set_title("Plans");
  thread->set_document_id(kDocument);
  Document* document = payload.add_documents();
  document->set_id(kDocument);
  document->set_root_id(kThread);
  document->set_thread_id(kThread);
  document->set_title("Plans");
  for (int i = 1; i <= 3; ++i) {
    Section* section = payload.add_sections();
    section->set_id(SectionId(i));
    section->set_root_id(kThread);
    section->set_thread_id(kThread);
    section->set_document_id(kDocument);
    section->set_position("p" + std::to_string(i));
  }
  for (int i = 1; i <= 4; ++i) {
    Message* message = payload.add_messages();
    message->set_id(MessageId(i));
    message->set_root_id(kThread);
    message->set_thread_id(kThread);
    message->set_author_id(kUser);
    message->set_text("message " + std::to_string(i));
  }
  Folder* folder = payload.add_folders();
  folder->set_id(kFolder);
  folder->set_title("Projects");
  FolderObject* placed = payload.add_folder_objects();
  placed->set_id(Id('Q', "fobj01"));
  placed->set_root_id(kFolder);
  placed->set_folder_id(kFolder);
  placed->set_object_id(kThread);
  User* user = payload.add_users();
  user->set_id(kUser);
  user->set_name("Self");
  Contact* contact = payload.add_contacts();
  contact->set_id(Id('J', "cont01"));
  contact->set_root_id(kUser);
  contact->set_user_id(kOtherUser);
  Workgroup* workgroup = payload.add_workgroups();
  workgroup->set_id(kWorkgroup);
  workgroup->set_name("Team");
  WorkgroupMember* member = payload.add_workgroup_members();
  member->set_id(Id('S', "wmem01"));
  member->set_root_id(kWorkgroup);
  member->set_workgroup_id(kWorkgroup);
  member->set_user_id(kUser);
  return payload;
}

// The ids of every object of a payload.
std::vector<std::string> Ids(const Payload& payload) {
  std::vector<std::string> ids;
  ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const PbMessage&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

class ReferenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(ReferenceServer::Options()); }

  void StartServer(ReferenceServer::Options options) {
    server_ = std::make_unique<ReferenceServer>(std::move(options));
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    ASSERT_TRUE(server_->AddAccount(kUser, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenA, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kUser, kTokenB, &error)) << error;
    ASSERT_TRUE(server_->AddAccount(kOtherUser, &error)) << error;
    ASSERT_TRUE(server_->AddToken(kOtherUser, kOtherToken, &error)) << error;
    ASSERT_TRUE(server_->Seed(kUser, Workspace(), &error)) << error;
  }

  std::unique_ptr<ServerDevice> NewDevice(const std::string& token) {
    auto device = std::make_unique<ServerDevice>(server_.get(), token, kUser);
    EXPECT_TRUE(device->opened());
    return device;
  }

  Payload ServerObjects(const std::string& user_id = kUser) {
    Payload objects;
    EXPECT_TRUE(server_->ReadObjects(user_id, &objects));
    return objects;
  }

  // Every object the server holds for the account is on the device at the
  // server's version and checksum, with the checksum record the engine
  // keeps; and the device's root checksums, computed from its own records,
  // are the server's.
  void ExpectDeviceHoldsServerObjects(ServerDevice* device) {
    const Payload objects = ServerObjects();
    ForEachPayloadObject(objects, [&](const std::string& id, const Type& type, const PbMessage& held) {
      SCOPED_TRACE(id);
      std::unique_ptr<PbMessage> stored = type.New();
      EXPECT_TRUE(device->database()->storage()->Read(id, stored.get(), false));
      EXPECT_EQ(type.sequence(*stored), type.sequence(held));
      EXPECT_EQ(type.part_checksum(*stored), type.part_checksum(held));
      EXPECT_EQ(ServerStore::ContentChecksum(*stored), type.part_checksum(held));
      const std::map<std::string, uint64_t> records = server_->RootRecords(kUser, type.root_id(held));
      auto record = records.find(id);
      EXPECT_EQ(device->RecordHash(id), record == records.end() ? 0 : record->second);
      return true;
    });
    EXPECT_EQ(device->RootChecksums(), server_->RootChecksums(kUser));
  }

  std::unique_ptr<ReferenceServer> server_;
};

TEST_F(ReferenceServerTest, AFirstSyncComesInPagesAndLeavesTheServersChecksumRecordsAndReceipts) {
  ReferenceServer::Options options;
  options.page_size = 4;
  StartServer(options);
  auto device = NewDevice(kTokenA);
  const size_t objects = Ids(ServerObjects()).size();
  ASSERT_EQ(objects, 15u);

  // Four objects a page: three pages with more data, and a last one.
  EXPECT_EQ(device->SyncInbox(), 4);
  EXPECT_EQ(server_->request_count("zero-partial"), 1);
  EXPECT_EQ(server_->request_count("partial"), 3);
  ExpectDeviceHoldsServerObjects(device.get());
  for (const auto& [root_id, checksum] : server_->RootChecksums(kUser)) {
    EXPECT_TRUE(device->HasReceipt(root_id)) << root_id;
  }
  EXPECT_TRUE(device->database()->Verify(""));

  // Every receipt holds, so the checksum exchange finds nothing to do.
  proto::api::SyncerResponse filter;
  ASSERT_TRUE(device->ChecksumPass(&filter));
  EXPECT_TRUE(filter.filter_base_checksum_found());
  EXPECT_TRUE(filter.root_ids_to_sync().empty());
  EXPECT_TRUE(filter.root_ids_to_destroy().empty());
  EXPECT_EQ(server_->request_count("checksum"), 0);

  // Caught up: the next update brings nothing and leaves the checkpoint.
  bool more = true;
  ASSERT_TRUE(device->FetchInbox(&more));
  EXPECT_FALSE(more);
}

TEST_F(ReferenceServerTest, AFirstSyncAboveTheThresholdGoesThroughBulkPayloadsThatOnlyTheAccountMayFetch) {
  ReferenceServer::Options options;
  options.bulk_threshold_bytes = 100;
  options.bulk_payload_bytes = 200;
  StartServer(options);
  auto device = NewDevice(kTokenA);

  proto::api::PartialRequest request;
  ASSERT_TRUE(device->database()->FillPartialRequest(&request));
  proto::api::SyncerResponse response;
  ASSERT_TRUE(device->api()->ZeroPartial(request, &response));
  EXPECT_TRUE(Ids(response.payloads()).empty());
  ASSERT_GT(response.resources_size(), 1);
  EXPECT_GT(response.payloads().min_updated_usec(), 0);
  ASSERT_TRUE(device->Apply(response, Source::ZERO_PARTIAL));
  for (const proto::api::SyncerResource& resource : response.resources()) {
    EXPECT_EQ(resource.type(), proto::api::SyncerResource::PAYLOADS);
    EXPECT_EQ(resource.url().rfind(server_->base_url() + "/bulk/", 0), 0u) << resource.url();
    proto::api::SyncerResponse bulk;
    ASSERT_TRUE(device->api()->DownloadBulkPayload(resource.url(), bulk.mutable_payloads()));
    ASSERT_TRUE(device->Apply(bulk, Source::BULK_PAYLOAD));
  }
  EXPECT_EQ(server_->request_count("bulk"), response.resources_size());
  ExpectDeviceHoldsServerObjects(device.get());

  // The bulk payloads brought no receipts: the checksum exchange asks for
  // the device's records once and then gives a receipt for every root.
  proto::api::SyncerResponse filter;
  ASSERT_TRUE(device->ChecksumPass(&filter));
  EXPECT_EQ(filter.root_ids_to_sync_size(), static_cast<int>(server_->RootChecksums(kUser).size()));
  ASSERT_TRUE(device->ChecksumPass(&filter));
  ASSERT_TRUE(device->ChecksumPass(&filter));
  EXPECT_TRUE(filter.root_ids_to_sync().empty());
  ExpectDeviceHoldsServerObjects(device.get());

  // Another account's token gets no bulk payload of this one.
  ServerDevice other(server_.get(), kOtherToken, kOtherUser);
  proto::api::SyncerResponse stolen;
  EXPECT_FALSE(other.api()->DownloadBulkPayload(response.resources(0).url(), stolen.mutable_payloads()));
  EXPECT_TRUE(Ids(stolen.payloads()).empty());
}

// Bulk payloads are made once for what the account holds: a first sync of an
// unchanged account gets the payloads the last one got, and a write of any of
// its objects (an upload, a seed) makes new ones, which hold it.
TEST_F(ReferenceServerTest, BulkPayloadsAreMadeOnceWhileTheAccountIsUnchangedAndAnewAfterAWrite) {
  ReferenceServer::Options options;
  options.bulk_threshold_bytes = 100;
  options.bulk_payload_bytes = 200;
  StartServer(options);
  // A first sync of a new device through bulk payloads; the URLs announced.
  const auto first_sync = [&](ServerDevice* device) {
    std::vector<std::string> urls;
    proto::api::PartialRequest request;
    EXPECT_TRUE(device->database()->FillPartialRequest(&request));
    proto::api::SyncerResponse response;
    EXPECT_TRUE(device->api()->ZeroPartial(request, &response));
    EXPECT_TRUE(device->Apply(response, Source::ZERO_PARTIAL));
    for (const proto::api::SyncerResource& resource : response.resources()) {
      urls.push_back(resource.url());
      proto::api::SyncerResponse bulk;
      EXPECT_TRUE(device->api()->DownloadBulkPayload(resource.url(), bulk.mutable_payloads()));
      EXPECT_TRUE(device->Apply(bulk, Source::BULK_PAYLOAD));
    }
    return urls;
  };

  auto a = NewDevice(kTokenA);
  std::vector<std::string> made = first_sync(a.get());
  ASSERT_GT(made.size(), 1u);
  ExpectDeviceHoldsServerObjects(a.get());
  {
    // Nothing was written meanwhile (the checksum exchange writes only its
    // own bookkeeping): the same payloads, which still hold everything.
    proto::api::SyncerResponse filter;
    ASSERT_TRUE(a->ChecksumPass(&filter));
    auto b = NewDevice(kTokenB);
    EXPECT_EQ(first_sync(b.get()), made);
    ExpectDeviceHoldsServerObjects(b.get());
  }

  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"an upload of an edited message",
       [&] {
         Message edited = a->Stored<Message>(MessageId(2));
         edited.set_text("message 2, edited on A");
         edited.add_dirty(Message::kTextFieldNumber);
         Changes local(Changes::LOCAL);
         ASSERT_TRUE(a->database()->SaveObject(&edited, &local));
         ASSERT_TRUE(a->Upload());
       }},
      {"a seed of a new message",
       [&] {
         Payload seeded;
         Message* message = seeded.add_messages();
         message->set_id(MessageId(7));
         message->set_root_id(kThread);
         message->set_thread_id(kThread);
         message->set_author_id(kUser);
         message->set_text("message 7, seeded");
         std::string error;
         ASSERT_TRUE(server_->Seed(kUser, seeded, &error)) << error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = server_->version();
    c.write();
    ASSERT_GT(server_->version(), before);
    auto fresh = NewDevice(kTokenB);
    const std::vector<std::string> remade = first_sync(fresh.get());
    ASSERT_FALSE(remade.empty());
    for (const std::string& url : remade) {
      EXPECT_EQ(std::find(made.begin(), made.end(), url), made.end()) << url;
    }
    ExpectDeviceHoldsServerObjects(fresh.get());
    made = remade;
  }
}

TEST_F(ReferenceServerTest, AnEditAndANewMessageAreSavedUnderServerIdsAndReachTheOtherDevice) {
  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  ASSERT_GT(a->SyncInbox(), 0);
  ASSERT_GT(b->SyncInbox(), 0);

  // On A: an edit of a message's text, and a new message in the thread, as
  // the handlers store them.
  Message edited = a->Stored<Message>(MessageId(1));
  const int64_t old_sequence = edited.sequence();
  edited.set_text("message 1, edited on A");
  edited.add_dirty(Message::kTextFieldNumber);
  const std::string temp_id = ID::NewTempId(proto::id::MESSAGE);
  Message created;
  created.set_id(temp_id);
  created.set_root_id(kThread);
  created.set_thread_id(kThread);
  created.set_author_id(kUser);
  created.set_text("written on A");
  created.add_dirty(1);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObjects({&edited, &created}, &local));

  // The upload, as the save-payloads loop claims, sends and applies it.
  proto::api::SavePayloadsRequest request;
  Changes claim(Changes::LOCAL);
  ASSERT_TRUE(a->database()->GetSavePayloadsRequest(&request, &claim));
  ASSERT_EQ(request.payloads().messages_size(), 2);
  proto::api::SyncerResponse reply;
  int status = 0;
  ASSERT_TRUE(a->api()->SavePayloads(request, &reply, &status));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(reply.payloads().messages_size(), 2);
  std::string server_id;
  for (const Message& answer : reply.payloads().messages()) {
    EXPECT_GT(answer.sequence(), old_sequence);
    if (answer.temp_id() == temp_id) server_id = answer.id();
  }
  ASSERT_EQ(server_id.size(), 11u);
  EXPECT_EQ(ID::Type(server_id), proto::id::MESSAGE);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(a->database()->ApplySavePayloadsResponse(request, reply, &changes));

  // A holds both clean, the new one under its server id (and found by the
  // temporary id too), at the server's versions.
  for (const std::string& id : {MessageId(1), server_id}) {
    SCOPED_TRACE(id);
    const Message stored = a->Stored<Message>(id);
    Message held;
    ASSERT_TRUE(server_->ReadObject(kUser, id, &held));
    EXPECT_EQ(stored.text(), held.text());
    EXPECT_EQ(stored.sequence(), held.sequence());
    EXPECT_EQ(stored.part_checksum(), held.part_checksum());
    EXPECT_EQ(stored.dirty_size(), 0);
    EXPECT_EQ(stored.pending_size(), 0);
    EXPECT_EQ(a->RecordHash(id), held.part_checksum());
  }
  EXPECT_EQ(a->Stored<Message>(temp_id).id(), server_id);
  EXPECT_FALSE(a->database()->IsDirty());
  Message unchanged;
  ASSERT_TRUE(server_->ReadObject(kUser, MessageId(1), &unchanged));
  EXPECT_EQ(unchanged.author_id(), kUser);

  // B gets both from its next update, as the updater fetches it.
  proto::api::UpdateRequest update;
  ASSERT_TRUE(b->database()->FillUpdateRequest(&update));
  ASSERT_GT(update.checkpoint_usec(), 0);
  proto::api::SyncerResponse changed;
  ASSERT_TRUE(b->api()->Update(update, &changed));
  EXPECT_FALSE(changed.more_data());
  EXPECT_EQ(changed.payloads().messages_size(), 2);
  ASSERT_TRUE(b->Apply(changed, Source::PARTIAL));
  EXPECT_EQ(b->Stored<Message>(MessageId(1)).text(), "message 1, edited on A");
  EXPECT_EQ(b->Stored<Message>(server_id).text(), "written on A");
  ExpectDeviceHoldsServerObjects(b.get());
  // The thread's receipt came with the update, so B's receipts all hold.
  proto::api::SyncerResponse filter;
  ASSERT_TRUE(b->ChecksumPass(&filter));
  EXPECT_TRUE(filter.root_ids_to_sync().empty());
}

TEST_F(ReferenceServerTest, EditsOfTwoDevicesToOneObjectMergeFieldByField) {
  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  ASSERT_GT(a->SyncInbox(), 0);
  ASSERT_GT(b->SyncInbox(), 0);

  // Both edit the same document, each a field of its own, from the same
  // version; A's upload comes first.
  Document on_a = a->Stored<Document>(kDocument);
  on_a.set_title("Title from A");
  on_a.add_dirty(Document::kTitleFieldNumber);
  Document on_b = b->Stored<Document>(kDocument);
  on_b.set_import_filename("from-b.txt");
  on_b.add_dirty(Document::kImportFilenameFieldNumber);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObject(&on_a, &local));
  ASSERT_TRUE(b->database()->SaveObject(&on_b, &local));
  ASSERT_TRUE(a->Upload());
  ASSERT_TRUE(b->Upload());

  // B's upload carried A's old title, but only its own field counts.
  Document held;
  ASSERT_TRUE(server_->ReadObject(kUser, kDocument, &held));
  EXPECT_EQ(held.title(), "Title from A");
  EXPECT_EQ(held.import_filename(), "from-b.txt");
  EXPECT_EQ(b->Stored<Document>(kDocument).title(), "Title from A");
  ASSERT_GT(a->SyncInbox(), 0);
  EXPECT_EQ(a->Stored<Document>(kDocument).import_filename(), "from-b.txt");
  // A's title came back in the thread's inbox record too, a version B
  // fetches.
  ASSERT_GT(b->SyncInbox(), 0);
  EXPECT_EQ(b->Stored<Thread>(kThread).inbox_record().effective_title(), "Title from A");
  ExpectDeviceHoldsServerObjects(a.get());
  ExpectDeviceHoldsServerObjects(b.get());
}

// A thread's inbox record shows its document's title and mini-app mode,
// which only the server writes there: a device's handler takes them into its
// own copy of the thread without a dirty mark and uploads the document
// alone. The server writes the thread anew with them, and every device gets
// that version with its next update, the uploading one too (whose copy held
// the content already). An upload sent again after its reply was lost makes
// no second version; an upload that names neither field makes none at all;
// a thread in the same upload is answered with the record.
TEST_F(ReferenceServerTest, ADocumentsTitleOrModeComesBackInItsThreadsInboxRecordAtANewVersion) {
  using Mode = proto::threads::MiniAppMode;
  struct Case {
    const char* name;
    // The document's edit, with its dirty mark, and what the handler writes
    // into the device's copy of the thread.
    std::function<void(Document*, Thread*)> edit;
    bool thread_edited_too;
    bool reply_lost;
    // The thread on the server afterwards.
    bool new_version;
    std::string effective_title;
    Mode::Type mode;
  };
  const auto title = [](Document* document, Thread* thread) {
    document->set_title("Budget 2027");
    document->add_dirty(Document::kTitleFieldNumber);
    thread->mutable_inbox_record()->set_effective_title("Budget 2027");
  };
  const std::vector<Case> cases = {
      {"a title", title, false, false, true, "Budget 2027", Mode::NONE},
      {"a mini-app mode",
       [](Document* document, Thread* thread) {
         document->mutable_miniapp_mode()->set_type(Mode::SPREADSHEET);
         document->add_dirty(Document::kMiniappModeFieldNumber);
         thread->mutable_inbox_record()->set_miniapp_mode_type(Mode::SPREADSHEET);
       },
       false, false, true, "", Mode::SPREADSHEET},
      {"a title sent again after its reply was lost", title, false, true, true, "Budget 2027", Mode::NONE},
      {"a title, with an edit of the thread in the same upload", title, true, false, true, "Budget 2027", Mode::NONE},
      {"another field",
       [](Document* document, Thread*) {
         document->mutable_theme()->set_type(proto::threads::Theme::SYSTEM_THEME);
         document->add_dirty(Document::kThemeFieldNumber);
       },
       false, false, false, "", Mode::NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartServer(ReferenceServer::Options()));
    auto a = NewDevice(kTokenA);
    auto b = NewDevice(kTokenB);
    ASSERT_GT(a->SyncInbox(), 0);
    ASSERT_GT(b->SyncInbox(), 0);
    Thread before;
    ASSERT_TRUE(server_->ReadObject(kUser, kThread, &before));

    // As UPDATE_DOCUMENT writes it: the document dirty, the thread's record
    // changed in the same write but clean.
    Document document = a->Stored<Document>(kDocument);
    Thread thread = a->Stored<Thread>(kThread);
    c.edit(&document, &thread);
    if (c.thread_edited_too) {
      thread.set_title("Plans, renamed");
      thread.add_dirty(Thread::kTitleFieldNumber);
    }
    Changes local(Changes::LOCAL);
    ASSERT_TRUE(a->database()->SaveObjects({&document, &thread}, &local));
    const int64_t version_before = server_->version();
    if (c.reply_lost) {
      server_->faults()->Add("save-payloads", Fault::Drop().After());
      ASSERT_FALSE(a->Upload());
    }
    ASSERT_TRUE(a->Upload());

    Thread held;
    ASSERT_TRUE(server_->ReadObject(kUser, kThread, &held));
    EXPECT_EQ(held.sequence() > before.sequence(), c.new_version);
    EXPECT_EQ(held.inbox_record().effective_title(), c.effective_title);
    EXPECT_EQ(held.inbox_record().miniapp_mode_type(), c.mode);
    if (c.thread_edited_too) EXPECT_EQ(held.title(), "Plans, renamed");
    // The document's version and at most one of the thread, however often
    // the upload was sent.
    EXPECT_EQ(server_->version() - version_before, c.new_version ? 2 : 1);
    // A thread the upload carried is answered with the record; one it did
    // not is fetched later, and A's copy holds that content meanwhile.
    const Thread on_a = a->Stored<Thread>(kThread);
    EXPECT_EQ(on_a.dirty_size(), 0);
    EXPECT_TRUE(ServerStore::SameContent(on_a, held));
    EXPECT_EQ(on_a.sequence() == held.sequence(), c.thread_edited_too || !c.new_version);

    ASSERT_GT(a->SyncInbox(), 0);
    ASSERT_GT(b->SyncInbox(), 0);
    EXPECT_EQ(b->Stored<Thread>(kThread).inbox_record().effective_title(), c.effective_title);
    EXPECT_EQ(b->Stored<Thread>(kThread).inbox_record().miniapp_mode_type(), c.mode);
    ExpectDeviceHoldsServerObjects(a.get());
    ExpectDeviceHoldsServerObjects(b.get());
  }
}

TEST_F(ReferenceServerTest, CellsArriveWithTheirRowsAndAnEditedCellIsSavedInPlace) {
  ReferenceServer::Options options;
  options.page_size = 2;
  StartServer(options);
  // A spreadsheet of the document: rows 1 and 2, one column, a cell in each
  // row; the rows are written again after the cells, so that the cells'
  // pages come before the rows' newest versions.
  const std::string spreadsheet = SectionId(1);
  const std::vector<std::string> rows = {Id('C', "row001"), Id('C', "row002")};
  const std::string column = Id('C', "col001");
  Payload sections;
  for (const std::string& id : {rows[0], rows[1], column}) {
    Section* section = sections.add_sections();
    section->set_id(id);
    section->set_thread_id(kThread);
    section->set_document_id(kDocument);
  }
  Payload cells;
  Payload_DocumentCellSections* entry = cells.add_document_cell_sections();
  entry->set_thread_id(kThread);
  entry->set_document_id(kDocument);
  entry->set_spreadsheet_id(spreadsheet);
  std::vector<std::string> cell_ids;
  for (const std::string& row : rows) {
    Section* cell = entry->add_cell_sections();
    cell->set_id("s:" + row + ";" + column);
    cell->mutable_parents()->add_ids(row);
    cell->mutable_parents()->add_ids(column);
    cell->set_author_id("cell of " + row);
    cell_ids.push_back(cell->id());
  }
  std::string error;
  ASSERT_TRUE(server_->Seed(kUser, sections, &error)) << error;
  ASSERT_TRUE(server_->Seed(kUser, cells, &error)) << error;
  ASSERT_TRUE(server_->Seed(kUser, sections, &error)) << error;
  Payload held = ServerObjects();
  ASSERT_EQ(held.document_cell_sections_size(), 1);
  EXPECT_EQ(held.document_cell_sections(0).spreadsheet_id(), spreadsheet);
  EXPECT_EQ(held.document_cell_sections(0).cell_sections_size(), 2);

  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  ASSERT_GT(a->SyncInbox(), 0);
  ASSERT_GT(b->SyncInbox(), 0);
  for (const std::string& id : cell_ids) {
    Section cell;
    ASSERT_TRUE(a->database()->LoadCellSection(id, &cell)) << id;
    EXPECT_EQ(cell.author_id(), "cell of " + ID::GetRowId(id));
  }

  // A's edit of the first cell, as the editor hands it over.
  Section cell;
  ASSERT_TRUE(a->database()->LoadCellSection(cell_ids[0], &cell));
  const int64_t seeded = cell.sequence();
  cell.set_author_id("edited on A");
  cell.add_dirty(Section::kAuthorIdFieldNumber);
  google::protobuf::RepeatedPtrField<Section> edits;
  *edits.Add() = cell;
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->storage()->UpdateFromEditor(kThread, kDocument, edits, &local, {},
                                                         proto::rollouts::RolloutState()));
  ASSERT_TRUE(a->database()->IsDirty());
  ASSERT_TRUE(a->Upload());
  EXPECT_FALSE(a->database()->IsDirty());

  Section saved;
  ASSERT_TRUE(server_->ReadObject(kUser, cell_ids[0], &saved));
  EXPECT_EQ(saved.author_id(), "edited on A");
  EXPECT_GT(saved.sequence(), seeded);
  for (ServerDevice* device : {a.get(), b.get()}) {
    if (device == b.get()) ASSERT_GT(b->SyncInbox(), 0);
    Section stored;
    ASSERT_TRUE(device->database()->LoadCellSection(cell_ids[0], &stored));
    EXPECT_EQ(stored.author_id(), "edited on A");
    EXPECT_EQ(stored.sequence(), saved.sequence());
    EXPECT_EQ(stored.dirty_size() + stored.pending_size(), 0);
  }
}

TEST_F(ReferenceServerTest, TheChecksumExchangeFindsADamagedRootAndRepairsIt) {
  struct Case {
    const char* name;
    // Damages the device's copy of the thread's root; returns the ids whose
    // records it changed.
    std::function<void(ServerDevice*)> damage;
  };
  const std::vector<Case> cases = {
      {"a forced resync of the messages",
       [](ServerDevice* device) { ASSERT_TRUE(device->database()->ForceResyncForType(proto::id::MESSAGE)); }},
      {"a message and its record damaged on disk, the root's receipt gone",
       [](ServerDevice* device) {
         Message message = device->Stored<Message>(MessageId(2));
         message.set_text("damaged");
         message.set_part_checksum(12345);
         db::DB* db = device->database()->storage()->db();
         ASSERT_TRUE(
             db->Put(db::WriteOptions(), ObjectKey(proto::id::MESSAGE, MessageId(2)), message.SerializeAsString())
                 .ok());
         ChecksumValue record;
         record.set_hash(12345);
         ASSERT_TRUE(
             db->Put(db::WriteOptions(), std::string(kObjectChecksumPrefix) + MessageId(2), record.SerializeAsString())
                 .ok());
         Changes changes(Changes::LOCAL);
         device->database()->ClearReceipt(kThread, &changes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NewDevice(kTokenA);
    ASSERT_GT(device->SyncInbox(), 0);
    const std::map<std::string, uint64_t> before = server_->RootChecksums(kUser);
    c.damage(device.get());
    ASSERT_NE(device->RootChecksums()[kThread], before.at(kThread));

    // Found: the thread's receipt no longer holds. The first "checksum"
    // asks for the device's records of the thread's objects.
    proto::api::SyncerResponse filter;
    ASSERT_TRUE(device->ChecksumPass(&filter));
    ASSERT_EQ(filter.root_ids_to_sync_size(), 1);
    EXPECT_EQ(filter.root_ids_to_sync(0), kThread);
    // Repaired: the records go back, the differing objects come again under
    // a new version, and the root gets a fresh receipt.
    ASSERT_TRUE(device->ChecksumPass(&filter));
    ASSERT_EQ(filter.root_ids_to_sync_size(), 1);
    EXPECT_EQ(device->Stored<Message>(MessageId(2)).text(), "message 2");
    EXPECT_TRUE(device->HasReceipt(kThread));
    ASSERT_TRUE(device->ChecksumPass(&filter));
    EXPECT_TRUE(filter.root_ids_to_sync().empty());
    EXPECT_EQ(server_->RootChecksums(kUser), before);
    ExpectDeviceHoldsServerObjects(device.get());
  }
}

TEST_F(ReferenceServerTest, TheFilterBaseStandsForTheFullListOfRoots) {
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);
  proto::api::ChecksumRequest full;
  device->database()->checksum()->FillChecksumRequest(&full);
  ASSERT_GT(full.root_data_size(), 2);
  proto::api::SyncerResponse first;
  ASSERT_TRUE(device->api()->ChecksumFilter(full, &first));
  ASSERT_NE(first.next_filter_base_checksum(), 0u);
  EXPECT_EQ(first.checksum_loop_schedule_seconds(), 60);

  // Against the base, an empty list is the same full list; one root taken
  // out and one sent without its receipt are what changed.
  struct Case {
    const char* name;
    std::vector<std::string> sent_without_receipt;
    std::vector<std::string> removed;
    std::vector<std::string> to_sync;
  };
  const std::string kept = full.root_data(0).root_id();
  const std::string removed = full.root_data(1).root_id();
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}, {}},
      {"a receipt lost", {kept}, {}, {kept}},
      {"a root gone from the device", {}, {removed}, {removed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto::api::ChecksumRequest filtered;
    filtered.set_filter_base_checksum(first.next_filter_base_checksum());
    for (const std::string& id : c.sent_without_receipt) filtered.add_root_data()->set_root_id(id);
    for (const std::string& id : c.removed) filtered.add_remove_roots_from_filter_base(id);
    proto::api::SyncerResponse answer;
    ASSERT_TRUE(device->api()->ChecksumFilter(filtered, &answer));
    EXPECT_TRUE(answer.filter_base_checksum_found());
    EXPECT_EQ(std::vector<std::string>(answer.root_ids_to_sync().begin(), answer.root_ids_to_sync().end()), c.to_sync);
    EXPECT_TRUE(answer.root_ids_to_destroy().empty());
  }

  proto::api::ChecksumRequest unknown;
  unknown.set_filter_base_checksum(first.next_filter_base_checksum() ^ 1);
  proto::api::SyncerResponse answer;
  ASSERT_TRUE(device->api()->ChecksumFilter(unknown, &answer));
  EXPECT_FALSE(answer.filter_base_checksum_found());

  // A thread the user holds as a guest, which the device leaves out of its
  // list, is not asked for.
  Payload guest;
  Thread* thread = guest.add_threads();
  thread->set_id(Id('A', "guest1"));
  thread->set_is_guest(true);
  std::string error;
  ASSERT_TRUE(server_->Seed(kUser, guest, &error)) << error;
  ASSERT_GT(device->SyncInbox(), 0);
  ASSERT_TRUE(server_->RootChecksums(kUser).count(Id('A', "guest1")));
  proto::api::SyncerResponse filter;
  ASSERT_TRUE(device->ChecksumPass(&filter));
  EXPECT_TRUE(filter.root_ids_to_sync().empty());

  // A root the server does not know is to be dropped.
  proto::api::ChecksumRequest stray;
  stray.add_root_data()->set_root_id(Id('A', "nowhere"));
  ASSERT_TRUE(device->api()->ChecksumFilter(stray, &answer));
  ASSERT_EQ(answer.root_ids_to_destroy_size(), 1);
  EXPECT_EQ(answer.root_ids_to_destroy(0), Id('A', "nowhere"));
}

TEST_F(ReferenceServerTest, RepeatedPageRequestsPageOnButAPageThatFailedComesAgain) {
  ReferenceServer::Options options;
  options.page_size = 6;
  StartServer(options);
  auto device = NewDevice(kTokenA);
  proto::api::UpdateRequest request;
  ASSERT_TRUE(device->database()->FillUpdateRequest(&request));
  ASSERT_EQ(request.checkpoint_usec(), 0);

  std::vector<std::string> received;
  const auto fetch = [&](proto::api::SyncerResponse* response) {
    response->Clear();
    if (!device->api()->ZeroUpdate(request, response)) return false;
    for (const std::string& id : Ids(response->payloads())) received.push_back(id);
    return device->Apply(*response, Source::PARTIAL);
  };
  proto::api::SyncerResponse page;
  ASSERT_TRUE(fetch(&page));
  ASSERT_TRUE(page.more_data());
  // The second page's reply breaks off: the same request gets it again.
  server_->faults()->Add("zero-update", Fault::Drop().After());
  EXPECT_FALSE(fetch(&page));
  ASSERT_TRUE(fetch(&page));
  ASSERT_TRUE(page.more_data());
  ASSERT_TRUE(fetch(&page));
  EXPECT_FALSE(page.more_data());
  EXPECT_EQ(received.size(), 15u);
  std::vector<std::string> all = Ids(ServerObjects());
  std::sort(all.begin(), all.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, all);
  ExpectDeviceHoldsServerObjects(device.get());

  // The partial handler numbers its pages instead: page 1 asked again is
  // page 1 again, and a new user action starts over.
  proto::api::PartialRequest partial;
  partial.set_user_action_id("action-1");
  std::vector<std::vector<std::string>> pages;
  for (int sequence : {0, 1, 1, 2}) {
    partial.set_user_action_sequence(sequence);
    proto::api::SyncerResponse response;
    ASSERT_TRUE(device->api()->ZeroPartial(partial, &response));
    pages.push_back(Ids(response.payloads()));
    EXPECT_EQ(response.more_data(), sequence < 2);
  }
  EXPECT_EQ(pages[1], pages[2]);
  EXPECT_NE(pages[0], pages[1]);
  EXPECT_EQ(pages[0].size() + pages[1].size() + pages[3].size(), 15u);
  partial.set_user_action_id("action-2");
  partial.set_user_action_sequence(0);
  proto::api::SyncerResponse restart;
  ASSERT_TRUE(device->api()->ZeroPartial(partial, &restart));
  EXPECT_EQ(Ids(restart.payloads()), pages[0]);
}

TEST_F(ReferenceServerTest, InjectedFailuresReachTheClient) {
  auto device = NewDevice(kTokenA);
  proto::api::PartialRequest request;
  request.set_min_updated_usec(1);

  struct Case {
    const char* name;
    Fault fault;
  };
  for (const Case& c : std::vector<Case>{{"a status", Fault::Status(503, "busy")},
                                         {"a status after handling", Fault::Status(500).After()},
                                         {"a dropped connection", Fault::Drop()},
                                         {"a dropped reply", Fault::Drop().After()}}) {
    SCOPED_TRACE(c.name);
    server_->faults()->Add("partial", c.fault);
    proto::api::SyncerResponse response;
    EXPECT_FALSE(device->api()->Partial(request, &response));
    EXPECT_TRUE(device->api()->Partial(request, &response));
  }
  EXPECT_EQ(server_->faults()->applied(), 4);

  // The upload reports the status it failed with.
  Message edited = device->Stored<Message>(MessageId(1));
  edited.set_id(MessageId(1));
  edited.set_text("edited");
  edited.add_dirty(Message::kTextFieldNumber);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(device->database()->SaveObject(&edited, &local));
  server_->faults()->Add("save-payloads", Fault::Status(503));
  int status = 0;
  EXPECT_FALSE(device->Upload(&status));
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(device->Upload(&status));
  EXPECT_EQ(status, 200);

  // A delay holds the reply at least that long.
  server_->faults()->Add("partial", Fault::Delay(std::chrono::milliseconds(200)));
  const auto start = std::chrono::steady_clock::now();
  proto::api::SyncerResponse delayed;
  EXPECT_TRUE(device->api()->Partial(request, &delayed));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

  // A held reply goes out once released.
  server_->faults()->Add("metrics", Fault::Hold());
  const int64_t metrics_before = server_->request_count("metrics");
  std::atomic<bool> returned{false};
  bool sent = false;
  std::thread caller([&] {
    proto::api::RecordMetricsRequest metrics;
    metrics.add_metrics()->set_name("held_metric");
    proto::api::GenericResponse answer;
    sent = device->api()->Metrics(metrics, &answer);
    returned = true;
  });
  ASSERT_TRUE(server_->AwaitRequests("metrics", metrics_before + 1));
  EXPECT_FALSE(returned);
  server_->ReleaseHeld();
  caller.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(server_->metric_count("held_metric"), 1);
}

// A folder made on a device gets its path from the server: its parent's path
// and its own id, where the parent may be made by the same upload (in either
// order) or by an earlier one; a folder without a parent, and a collection,
// is a root of its own. What the device sent as the path does not count.
TEST_F(ReferenceServerTest, AFolderMadeOnADeviceGetsItsPathFromTheServer) {
  const std::string pathed = Id('O', "pathd1");
  const std::string outer = Id('O', "outer1");
  Payload seed;
  Folder* folder = seed.add_folders();
  folder->set_id(pathed);
  folder->set_parent_id(outer);
  folder->set_full_path(outer + "," + pathed);
  std::string error;
  ASSERT_TRUE(server_->Seed(kUser, seed, &error)) << error;
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);

  struct Made {
    std::string name;
    std::string parent;  // a name of this list, or a held folder's id
    FolderEnum::Class folder_class;
    std::string path;  // by names of this list and held ids
  };
  // The grandchild comes first: the upload holds it before its parent.
  const Made made[] = {
      {"grandchild", "child", FolderEnum::STANDARD, kFolder + ",child,grandchild"},
      {"child", kFolder, FolderEnum::STANDARD, kFolder + ",child"},
      {"root", "", FolderEnum::STANDARD, "root"},
      {"below root", "root", FolderEnum::STANDARD, "root,below root"},
      {"below a path", pathed, FolderEnum::STANDARD, outer + "," + pathed + ",below a path"},
      {"collection", kFolder, FolderEnum::COLLECTION, "collection"},
  };
  std::map<std::string, std::string> temp_ids;
  for (const Made& m : made) temp_ids[m.name] = ID::NewTempId(proto::id::FOLDER);
  const auto named = [&](const std::string& text, const std::map<std::string, std::string>& ids) {
    std::string out;
    size_t start = 0;
    for (;;) {
      const size_t end = std::min(text.find(',', start), text.size());
      const std::string element = text.substr(start, end - start);
      out += ids.count(element) ? ids.at(element) : element;
      if (end == text.size()) return out;
      out += ',';
      start = end + 1;
    }
  };
  std::vector<Folder> folders;
  for (const Made& m : made) {
    Folder local;
    local.set_id(temp_ids[m.name]);
    local.set_title(m.name);
    local.set_folder_class(m.folder_class);
    if (!m.parent.empty()) local.set_parent_id(named(m.parent, temp_ids));
    local.set_full_path("sent by the device");
    local.add_dirty(1);
    folders.push_back(local);
  }
  std::vector<const google::protobuf::Message*> objects;
  for (const Folder& local : folders) objects.push_back(&local);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(device->database()->SaveObjects(objects, &local));
  ASSERT_TRUE(device->Upload());

  std::map<std::string, std::string> server_ids;
  for (const Made& m : made) server_ids[m.name] = device->Stored<Folder>(temp_ids[m.name]).id();
  for (const Made& m : made) {
    SCOPED_TRACE(m.name);
    ASSERT_FALSE(ID::IsTempId(server_ids[m.name])) << server_ids[m.name];
    Folder held;
    ASSERT_TRUE(server_->ReadObject(kUser, server_ids[m.name], &held));
    EXPECT_EQ(held.full_path(), named(m.path, server_ids));
    // The answer brought it to the device.
    EXPECT_EQ(device->Stored<Folder>(server_ids[m.name]).full_path(), held.full_path());
  }

  // A folder made later below one the server named since.
  Folder later;
  later.set_id(ID::NewTempId(proto::id::FOLDER));
  later.set_parent_id(server_ids["grandchild"]);
  later.add_dirty(1);
  ASSERT_TRUE(device->database()->SaveObjects({&later}, &local));
  ASSERT_TRUE(device->Upload());
  const std::string later_id = device->Stored<Folder>(later.id()).id();
  Folder held;
  ASSERT_TRUE(server_->ReadObject(kUser, later_id, &held));
  EXPECT_EQ(held.full_path(), named(kFolder + ",child,grandchild", server_ids) + "," + later_id);
  ExpectDeviceHoldsServerObjects(device.get());
}

TEST_F(ReferenceServerTest, AHoldKeptForOneTokenHoldsThatDevicesRequestAndIsReported) {
  std::mutex mutex;
  std::condition_variable reported;
  std::vector<std::string> held;  // guarded by mutex
  ReferenceServer::Options options;
  options.on_held = [&](const std::string& endpoint, const std::string& token) {
    std::lock_guard<std::mutex> hold(mutex);
    held.push_back(endpoint + " " + token);
    reported.notify_all();
  };
  StartServer(std::move(options));
  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  proto::api::PartialRequest request;
  request.set_min_updated_usec(1);

  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "held after handling" : "held before handling");
    server_->faults()->Add("partial", after ? Fault::Hold().After() : Fault::Hold(), 1, kTokenB);
    // The other device's request passes the hold by, and nothing is reported.
    proto::api::SyncerResponse passed;
    EXPECT_TRUE(a->api()->Partial(request, &passed));
    {
      std::lock_guard<std::mutex> hold(mutex);
      EXPECT_TRUE(held.empty());
    }
    std::atomic<bool> returned{false};
    bool answered = false;
    std::thread caller([&] {
      proto::api::SyncerResponse response;
      answered = b->api()->Partial(request, &response);
      returned = true;
    });
    {
      std::unique_lock<std::mutex> hold(mutex);
      EXPECT_TRUE(reported.wait_for(hold, std::chrono::seconds(60), [&] { return !held.empty(); }));
      EXPECT_EQ(held, std::vector<std::string>{std::string("partial ") + kTokenB});
      held.clear();
    }
    EXPECT_FALSE(returned);
    server_->ReleaseHeld();
    caller.join();
    EXPECT_TRUE(answered);
  }
}

TEST_F(ReferenceServerTest, AnUploadWhoseReplyWasLostIsSavedOnceWhenSentAgain) {
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);
  Message created;
  const std::string temp_id = ID::NewTempId(proto::id::MESSAGE);
  created.set_id(temp_id);
  created.set_root_id(kThread);
  created.set_thread_id(kThread);
  // Long enough that the client gzips the upload.
  const std::string text = "sent twice " + std::string(3000, 'x');
  created.set_text(text);
  created.add_dirty(1);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(device->database()->SaveObject(&created, &local));

  server_->faults()->Add("save-payloads", Fault::Drop().After());
  EXPECT_FALSE(device->Upload());
  ASSERT_TRUE(device->Upload());

  int copies = 0;
  std::string server_id;
  const Payload objects = ServerObjects();
  for (const Message& message : objects.messages()) {
    if (message.text() == text) {
      ++copies;
      server_id = message.id();
    }
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(device->Stored<Message>(temp_id).id(), server_id);
  EXPECT_FALSE(device->database()->IsDirty());
}

// A device that stops while an upload is on its way puts the claim back
// and sends it again, newer, after its start; the upload it gave up on may
// still reach the server after that. Arriving late it would put older
// content over newer (an edit undone, a deleted placement live again), so a
// client's upload older than one it sent since is refused, while the same
// upload once more is taken as before.
TEST_F(ReferenceServerTest, AnUploadOlderThanOneItsClientSentSinceIsRefused) {
  struct Case {
    const char* name;
    bool late_is_older;  // the late upload is the one given up on, or the newer one again
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the upload given up on arrives after the newer one", true, false},
      {"the newer upload arrives once more", false, true},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NewDevice(kTokenA);
    auto other = NewDevice(kTokenB);
    ASSERT_GT(device->SyncInbox(), 0);
    ASSERT_GT(other->SyncInbox(), 0);
    const std::string message_id = MessageId(1 + next);
    const std::string other_message_id = MessageId(3 + next++);
    const auto edit = [&](ServerDevice* on, const std::string& id, const std::string& text,
                          proto::api::SavePayloadsRequest* request) {
      Message edited = on->Stored<Message>(id);
      edited.set_text(text);
      edited.add_dirty(Message::kTextFieldNumber);
      Changes local(Changes::LOCAL);
      ASSERT_TRUE(on->database()->SaveObject(&edited, &local));
      Changes claim(Changes::LOCAL);
      ASSERT_TRUE(on->database()->GetSavePayloadsRequest(request, &claim));
    };
    // Another client's upload, claimed first and sent last: it is not held
    // to this client's sequence.
    proto::api::SavePayloadsRequest from_other;
    edit(other.get(), other_message_id, "from another device", &from_other);
    // Claimed and given up on: the claim goes back, and a newer edit goes out.
    proto::api::SavePayloadsRequest older, newer;
    edit(device.get(), message_id, "given up on", &older);
    ASSERT_TRUE(device->database()->UnclaimDirtyObjects());
    edit(device.get(), message_id, "sent since", &newer);
    ASSERT_LT(older.client_sequence(), newer.client_sequence());
    ASSERT_LT(from_other.client_sequence(), newer.client_sequence());
    proto::api::SyncerResponse reply;
    int status = 0;
    ASSERT_TRUE(device->api()->SavePayloads(newer, &reply, &status));
    const int64_t version = server_->version();

    proto::api::SyncerResponse late_reply;
    EXPECT_EQ(device->api()->SavePayloads(c.late_is_older ? older : newer, &late_reply, &status), c.taken);
    if (!c.taken) EXPECT_NE(status, 200);
    Message held;
    ASSERT_TRUE(server_->ReadObject(kUser, message_id, &held));
    EXPECT_EQ(held.text(), "sent since");
    EXPECT_EQ(server_->version(), version);

    ASSERT_TRUE(other->api()->SavePayloads(from_other, &reply, &status));
    ASSERT_TRUE(server_->ReadObject(kUser, other_message_id, &held));
    EXPECT_EQ(held.text(), "from another device");
  }
}

// A device whose upload of a new object lost its reply holds the object
// under its temporary id, with the edits still to send, while the server
// holds it under its server id. An update that brings the server's copy
// names the temporary id it was made under, so that the device passes it by
// instead of storing a second copy beside its own; the upload sent again
// then moves the one copy to the server id.
TEST_F(ReferenceServerTest, AnUpdateOfAnObjectWhoseReplyWasLostDoesNotMakeASecondCopy) {
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);
  const std::string temp_id = ID::NewTempId(proto::id::MESSAGE);
  Message created;
  created.set_id(temp_id);
  created.set_root_id(kThread);
  created.set_thread_id(kThread);
  created.set_text("made while the reply was lost");
  created.add_dirty(1);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(device->database()->SaveObject(&created, &local));
  server_->faults()->Add("save-payloads", Fault::Drop().After());
  ASSERT_FALSE(device->Upload());

  const auto copies = [&] {
    int count = 0;
    device->database()->storage()->ReadType(proto::id::MESSAGE, [&](const leveldb::Slice&, const PbMessage& object) {
      const Message& message = static_cast<const Message&>(object);
      if (!message.deleted() && message.text() == created.text()) ++count;
    });
    return count;
  };
  ASSERT_GT(device->SyncInbox(), 0);
  EXPECT_EQ(copies(), 1);
  EXPECT_TRUE(device->database()->IsDirty());

  ASSERT_TRUE(device->Upload());
  EXPECT_EQ(copies(), 1);
  EXPECT_FALSE(device->database()->IsDirty());
  ASSERT_GE(device->SyncInbox(), 0);
  EXPECT_EQ(copies(), 1);
  ExpectDeviceHoldsServerObjects(device.get());
}

// A save that leaves an object as the server holds it makes no new version:
// the answer is the version held. A version that changes nothing would be one
// more for every other device to fetch, and one that a device with edits of
// its own in flight passes by for good when their older reply comes after it.
TEST_F(ReferenceServerTest, AnUploadThatChangesNothingMakesNoNewVersion) {
  struct Case {
    const char* name;
    // The message edited, the text the edit sets, and whether the first
    // upload's reply is lost (so the same upload goes out again).
    int message;
    std::string text;
    bool reply_lost;
  };
  const std::vector<Case> cases = {
      {"sent again after its reply was lost", 1, "edited once", true},
      {"an edit to the value the server holds", 3, "message 3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NewDevice(kTokenA);
    ASSERT_GT(device->SyncInbox(), 0);
    Message edited = device->Stored<Message>(MessageId(c.message));
    edited.set_text(c.text);
    edited.add_dirty(Message::kTextFieldNumber);
    Changes local(Changes::LOCAL);
    ASSERT_TRUE(device->database()->SaveObject(&edited, &local));
    if (c.reply_lost) {
      server_->faults()->Add("save-payloads", Fault::Drop().After());
      ASSERT_FALSE(device->Upload());
    }
    const int64_t before = server_->version();
    Message held;
    ASSERT_TRUE(server_->ReadObject(kUser, MessageId(c.message), &held));
    ASSERT_EQ(held.text(), c.text);

    ASSERT_TRUE(device->Upload());
    EXPECT_EQ(server_->version(), before);
    Message after;
    ASSERT_TRUE(server_->ReadObject(kUser, MessageId(c.message), &after));
    EXPECT_EQ(after.sequence(), held.sequence());
    EXPECT_FALSE(device->database()->IsDirty());
    ExpectDeviceHoldsServerObjects(device.get());
  }
}

// A device that is merely behind holds an earlier version, whose checksum
// the server knows: the repair sends the version held as it is, which the
// device takes, and writes nothing. (A damaged copy, whose checksum no
// version had, gets a new version: the damaged-root test above.)
TEST_F(ReferenceServerTest, TheChecksumRepairOfACopyThatIsBehindWritesNoNewVersion) {
  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  ASSERT_GT(a->SyncInbox(), 0);
  ASSERT_GT(b->SyncInbox(), 0);
  Message edited = a->Stored<Message>(MessageId(2));
  edited.set_text("edited on A");
  edited.add_dirty(Message::kTextFieldNumber);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObject(&edited, &local));
  ASSERT_TRUE(a->Upload());
  const int64_t before = server_->version();

  // B fetches no update: the checksum exchange finds the thread changed,
  // asks for B's records, and sends what differs.
  proto::api::SyncerResponse filter;
  ASSERT_TRUE(b->ChecksumPass(&filter));
  ASSERT_EQ(filter.root_ids_to_sync_size(), 1);
  EXPECT_EQ(filter.root_ids_to_sync(0), kThread);
  ASSERT_TRUE(b->ChecksumPass(&filter));
  ASSERT_TRUE(b->ChecksumPass(&filter));
  EXPECT_TRUE(filter.root_ids_to_sync().empty());
  EXPECT_EQ(b->Stored<Message>(MessageId(2)).text(), "edited on A");
  EXPECT_EQ(server_->version(), before);
  ExpectDeviceHoldsServerObjects(a.get());
  ExpectDeviceHoldsServerObjects(b.get());
}

// A message edit is marked with the number of the message's edit history,
// which the client does not send: the server takes the text and mentions,
// keeps the replaced ones in the history, and a copy sent again after a lost
// reply adds nothing more.
TEST_F(ReferenceServerTest, AnEditedMessageTakesItsNewTextAndKeepsTheOldOneInItsHistory) {
  auto a = NewDevice(kTokenA);
  auto b = NewDevice(kTokenB);
  ASSERT_GT(a->SyncInbox(), 0);
  ASSERT_GT(b->SyncInbox(), 0);
  const std::string id = MessageId(1);
  Message edited = a->Stored<Message>(id);
  ASSERT_EQ(edited.text(), "message 1");
  edited.set_text("message 1, edited");
  edited.mutable_mentions()->add_user_ids(kOtherUser);
  edited.add_dirty(Message::kEditMessageBundleFieldNumber);
  Changes local(Changes::LOCAL);
  ASSERT_TRUE(a->database()->SaveObject(&edited, &local));
  server_->faults()->Add("save-payloads", Fault::Drop().After());
  EXPECT_FALSE(a->Upload());
  ASSERT_TRUE(a->Upload());

  Message held;
  ASSERT_TRUE(server_->ReadObject(kUser, id, &held));
  EXPECT_EQ(held.text(), "message 1, edited");
  EXPECT_THAT(held.mentions().user_ids(), ElementsAre(kOtherUser));
  ASSERT_EQ(held.edit_message_bundle().edits_size(), 1);
  EXPECT_EQ(held.edit_message_bundle().edits(0).prev_text(), "message 1");
  EXPECT_FALSE(held.edit_message_bundle().edits(0).has_prev_mentions());
  // The edit's own copy came back from the server; the other device fetches
  // it.
  EXPECT_EQ(a->Stored<Message>(id).text(), "message 1, edited");
  ASSERT_GT(b->SyncInbox(), 0);
  EXPECT_EQ(b->Stored<Message>(id).text(), "message 1, edited");
  EXPECT_EQ(b->Stored<Message>(id).edit_message_bundle().edits_size(), 1);
  ExpectDeviceHoldsServerObjects(a.get());
  ExpectDeviceHoldsServerObjects(b.get());
}

TEST_F(ReferenceServerTest, ABadTokenGetsTheTextThatSignsTheUserOut) {
  server_->ExpireToken(kTokenB);
  std::string error;
  ASSERT_TRUE(server_->AddToken(kUser, "revoked-token", &error));
  ASSERT_TRUE(server_->RevokeToken("revoked-token"));
  struct Case {
    const char* token;
    proto::api::SignOutReason_Code reason;
  };
  for (const Case& c : std::vector<Case>{{"no-such-token", proto::api::SignOutReason::INVALID_TOKEN},
                                         {"revoked-token", proto::api::SignOutReason::INVALID_TOKEN},
                                         {kTokenB, proto::api::SignOutReason::EXPIRED_TOKEN}}) {
    SCOPED_TRACE(c.token);
    ServerDevice device(server_.get(), c.token, kUser);
    proto::api::PartialRequest request;
    proto::api::SyncerResponse response;
    EXPECT_FALSE(device.api()->ZeroPartial(request, &response));
    const auto sign_outs = device.delegate()->sign_outs();
    ASSERT_EQ(sign_outs.size(), 1u);
    EXPECT_EQ(sign_outs[0].first, c.reason);
    EXPECT_EQ(sign_outs[0].second, kUser);
  }
  EXPECT_EQ(server_->request_count("zero-partial"), 3);
}

// A token is the account of the user it was issued to: shown by a client
// signed in as another user, it is refused (in words that sign the client
// out and keep its replica), and nothing of either account is served.
TEST_F(ReferenceServerTest, ATokenIsRefusedForAnyUserButTheOneItWasIssuedTo) {
  struct Case {
    const char* token;
    const char* user;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{kTokenA, kUser, true},
                                         {kOtherToken, kOtherUser, true},
                                         {kTokenA, kOtherUser, false},
                                         {kOtherToken, kUser, false}}) {
    SCOPED_TRACE(std::string(c.token) + " for " + c.user);
    ServerDevice device(server_.get(), c.token, c.user);
    proto::api::PartialRequest request;
    proto::api::SyncerResponse response;
    EXPECT_EQ(device.api()->ZeroPartial(request, &response), c.served);
    const auto sign_outs = device.delegate()->sign_outs();
    if (c.served) {
      EXPECT_TRUE(sign_outs.empty());
    } else {
      HttpFailure failure;
      ASSERT_EQ(device.api()->LastFailure(&failure), 1u);
      EXPECT_EQ(failure.status, 401);
      EXPECT_EQ(response.payloads().ByteSizeLong(), 0u);
      ASSERT_EQ(sign_outs.size(), 1u);
      EXPECT_EQ(sign_outs[0].first, proto::api::SignOutReason::EXPIRED_TOKEN);
    }
  }
}

TEST_F(ReferenceServerTest, ParcelsBacklogAndMetricsAreAnswered) {
  Payload parcels;
  Parcel* thumbnail = parcels.add_parcels();
  thumbnail->set_type(Parcel::THUMBNAIL);
  thumbnail->set_key(kDocument);
  thumbnail->set_version("3");
  thumbnail->set_data("png bytes");
  std::string error;
  ASSERT_TRUE(server_->Seed(kUser, parcels, &error)) << error;
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);

  proto::api::GetParcelsRequest request;
  *request.add_parcels() = *thumbnail;
  request.mutable_parcels(0)->clear_data();
  Parcel* missing = request.add_parcels();
  missing->set_type(Parcel::THUMBNAIL);
  missing->set_key(Id('B', "nodocu"));
  missing->set_version("2");
  proto::api::SyncerResponse reply;
  ASSERT_TRUE(device->api()->GetParcels(request, &reply));
  ASSERT_EQ(reply.payloads().parcels_size(), 2);
  EXPECT_EQ(reply.payloads().parcels(0).data(), "png bytes");
  EXPECT_EQ(reply.payloads().parcels(0).version(), "3");
  EXPECT_FALSE(reply.payloads().parcels(1).has_data());
  EXPECT_EQ(reply.payloads().parcels(1).version(), "2");
  ASSERT_TRUE(device->Apply(reply, Source::GET_PARCELS));
  Parcel stored;
  ASSERT_TRUE(device->database()->LoadParcel(Parcel::THUMBNAIL, kDocument, &stored));
  EXPECT_EQ(stored.data(), "png bytes");

  // The backlog brings what changed after the device's backlog position.
  Payload later;
  Message* message = later.add_messages();
  message->set_id(MessageId(5));
  message->set_root_id(kThread);
  message->set_thread_id(kThread);
  message->set_text("later");
  ASSERT_TRUE(server_->Seed(kUser, later, &error)) << error;
  proto::api::BacklogRequest backlog;
  ASSERT_TRUE(device->database()->FillBacklogRequest(&backlog));
  ASSERT_GT(backlog.backlog_updated_usec(), 0);
  proto::api::SyncerResponse changes;
  ASSERT_TRUE(device->api()->Backlog(backlog, &changes));
  ASSERT_EQ(Ids(changes.payloads()), std::vector<std::string>{MessageId(5)});
  EXPECT_EQ(changes.payloads().next_backlog_ms(), 60000);
  EXPECT_TRUE(changes.payloads().backlog_done());
  ASSERT_TRUE(device->Apply(changes, Source::BACKLOG));
  EXPECT_EQ(device->Stored<Message>(MessageId(5)).text(), "later");
  ASSERT_TRUE(device->database()->FillBacklogRequest(&backlog));
  EXPECT_EQ(backlog.backlog_updated_usec(), server_->version());

  proto::api::RecordMetricsRequest metrics;
  metrics.add_metrics()->set_name("save_payloads_error");
  metrics.add_metrics()->set_name("save_payloads_error");
  metrics.add_metrics()->set_name("update_complete");
  proto::api::GenericResponse answer;
  ASSERT_TRUE(device->api()->Metrics(metrics, &answer));
  EXPECT_EQ(server_->metric_count("save_payloads_error"), 2);
  EXPECT_EQ(server_->metric_count("update_complete"), 1);
}

TEST_F(ReferenceServerTest, AStoppedServerStartsAgainWithWhatItHeld) {
  ReferenceServer::Options options;
  options.data_dir = NewTestPath();
  StartServer(options);
  const Payload before = ServerObjects();
  const int64_t version = server_->version();
  server_->Stop();
  EXPECT_EQ(server_->port(), 0);
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
  EXPECT_EQ(ServerObjects().SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(server_->version(), version);
  // The tokens are kept too.
  auto device = NewDevice(kTokenA);
  ASSERT_GT(device->SyncInbox(), 0);
  ExpectDeviceHoldsServerObjects(device.get());
  server_.reset();
  std::filesystem::remove_all(options.data_dir);
}

TEST_F(ReferenceServerTest, ARestoredStateAnswersAsTheSavedOneDid) {
  std::map<std::string, std::string> state;
  ASSERT_TRUE(server_->SaveState(&state));
  const Payload before = ServerObjects();
  const int64_t version = server_->version();

  // A device's first sync and an upload of a new message, with what the
  // server made for it: a server id and a version.
  auto upload_new_message = [this](const std::string& token, std::string* server_id, int64_t* sequence) {
    auto device = NewDevice(token);
    ASSERT_GT(device->SyncInbox(), 0);
    Message created;
    created.set_id(ID::NewTempId(proto::id::MESSAGE));
    created.set_root_id(kThread);
    created.set_thread_id(kThread);
    created.set_author_id(kUser);
    created.set_text("written after the save");
    created.add_dirty(1);
    Changes local(Changes::LOCAL);
    ASSERT_TRUE(device->database()->SaveObjects({&created}, &local));
    ASSERT_TRUE(device->Upload());
    const Message stored = device->Stored<Message>(created.id());
    *server_id = stored.id();
    *sequence = stored.sequence();
  };
  std::string first_id;
  int64_t first_sequence = 0;
  upload_new_message(kTokenA, &first_id, &first_sequence);
  ASSERT_EQ(first_id.size(), 11u);
  ASSERT_GT(server_->version(), version);
  ASSERT_GT(server_->request_count("save-payloads"), 0);

  ASSERT_TRUE(server_->RestoreState(state));
  EXPECT_EQ(ServerObjects().SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(server_->version(), version);
  EXPECT_EQ(server_->request_count("save-payloads"), 0);
  // Another device's first sync finds the saved objects alone, and the same
  // upload gets the same server id and version: the counters went back too.
  std::string second_id;
  int64_t second_sequence = 0;
  upload_new_message(kTokenB, &second_id, &second_sequence);
  EXPECT_EQ(second_id, first_id);
  EXPECT_EQ(second_sequence, first_sequence);
  Payload after = ServerObjects();
  EXPECT_EQ(after.messages_size(), before.messages_size() + 1);
}

}  // namespace
}  // namespace syncer::testing
