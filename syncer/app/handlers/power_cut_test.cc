// Answered means on disk: a run of handler calls that record local edits,
// through Call as the host bridge makes them, between server updates that
// bring data with the checkpoint after it, on a disk that loses its power at
// each of the run's disk events in turn (SQLite's way of failing the Nth
// I/O). What each call answered is noted at the moment it answered; after the
// cut, the replica is opened as the host's next start would open it, and
// every answered edit must be there, dirty (so that it is uploaded), the
// store consistent, and no checkpoint there without the data before it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api.pb.h"
#include "handlers.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/folder_fixture.h"

namespace syncer {
namespace {

using proto::folders::FolderEnum;
using syncer::testing::ServerId;
using ::testing::IsEmpty;

class PowerCutTest : public syncer::testing::FolderFixture {
 protected:
  // What an answered call left, to be found after the cut.
  struct Answered {
    std::string what;
    std::function<bool()> there;
  };

  const std::string thread_ = ServerId(proto::id::THREAD, "thrd01");
  const std::string first_folder_ = ServerId(proto::id::FOLDER, "folde1");
  const std::string second_folder_ = ServerId(proto::id::FOLDER, "folde2");
  // Four updates of this much fill LevelDB's 4 MiB memtable, so that it goes
  // on in a new write-ahead log during the run.
  const std::string server_text_ = std::string(1 << 20, 's');

  // A replica in a fresh folder: the user with its folders, a chat, two
  // folders of the user's.
  void OpenSeeded() {
    database_.reset();
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    ASSERT_TRUE(Open());
    Payload payload;
    StoreSelfWithFolders(&payload);
    AddThread(&payload, thread_)->set_thread_class(proto::threads::ThreadEnum::GROUP_CHAT);
    AddFolder(&payload, first_folder_, FolderEnum::PRIVATE)->set_title("First");
    AddFolder(&payload, second_folder_, FolderEnum::PRIVATE)->set_title("Second");
    ASSERT_TRUE(Apply(payload));
  }

  bool Dirty(const std::string& id) { return Exists(DirtyKey(id)); }

  // The calls, each noting what it answered while the power was on.
  void SendMessage(const std::string& text, std::vector<Answered>* answered) {
    proto::handlers::SendMessage_Request request;
    request.mutable_message()->set_thread_id(thread_);
    request.mutable_message()->set_text(text);
    proto::handlers::SendMessage_Response response;
    if (!Call(proto::handlers::SEND_MESSAGE, request, &response) || env_.power_cut()) return;
    const std::string id = response.message_id();
    answered->push_back({"the message \"" + text + "\"", [this, id, text] {
                           const Message message = Stored<Message>(id);
                           return message.text() == text && message.dirty_size() > 0 && Dirty(id);
                         }});
  }
  void RenameFolder(const std::string& folder, const std::string& title, std::vector<Answered>* answered) {
    proto::handlers::UpdateFolder_Request request;
    request.set_folder_id(folder);
    request.set_title(title);
    proto::handlers::UpdateFolder_Response response;
    if (!Call(proto::handlers::UPDATE_FOLDER, request, &response) || env_.power_cut()) return;
    answered->push_back({"the rename to \"" + title + "\"", [this, folder, title] {
                           const Folder stored = Stored<Folder>(folder);
                           return stored.title() == title && stored.dirty_size() > 0 && Dirty(folder);
                         }});
  }
  void CreateFolder(const std::string& title, std::vector<Answered>* answered) {
    proto::handlers::CreateChildFolder_Request request;
    request.set_parent_id(first_folder_);
    request.set_title(title);
    proto::handlers::CreateChildFolder_Response response;
    if (!Call(proto::handlers::CREATE_CHILD_FOLDER, request, &response) || env_.power_cut()) return;
    const std::string id = response.folder_id();
    answered->push_back({"the new folder \"" + title + "\"", [this, id, title] {
                           const Folder stored = Stored<Folder>(id);
                           return stored.title() == title && Dirty(id);
                         }});
  }
  // The server's update number `n`: two messages of its own and the
  // checkpoint after them, applied as the sync engine applies a fetched
  // update, each message in a write of its own: the fourth update's second
  // finds the memtable full and goes to a new log. Its result does not
  // matter: a failed write keeps the checkpoint where it was.
  void ServerUpdate(int n) {
    proto::api::SyncerResponse response;
    Payload* payload = response.mutable_payloads();
    AddMessage(payload, ServerMessage(n), thread_, kNow + n)->set_text(server_text_);
    AddMessage(payload, ServerMessage(n, true), thread_, kNow + n)->set_text("The end of update " + std::to_string(n));
    payload->set_update_checkpoint_usec(n);
    Changes changes(Changes::NETWORK);
    database_->ApplySyncerResponse(response, &changes, Source::PARTIAL);
  }
  // The update's message, or its last one.
  std::string ServerMessage(int n, bool last = false) {
    return ServerId(proto::id::MESSAGE, "srvr" + std::to_string(n) + (last ? "e" : "a"));
  }

  // The whole run; every call waits for its sync, the updates do not.
  std::vector<Answered> Run() {
    std::vector<Answered> answered;
    SendMessage("Before the updates", &answered);
    ServerUpdate(1);
    RenameFolder(first_folder_, "First, renamed", &answered);
    ServerUpdate(2);
    CreateFolder("Made between updates", &answered);
    ServerUpdate(3);
    SendMessage("Between the third and the fourth", &answered);
    ServerUpdate(4);
    // LevelDB has gone on in a new log: this edit's sync is that log's.
    RenameFolder(second_folder_, "Second, renamed", &answered);
    ServerUpdate(5);
    SendMessage("After the updates", &answered);
    return answered;
  }
};

TEST_F(PowerCutTest, EveryAnsweredEditSurvivesACutAtAnyDiskEventAndNoCheckpointOutlivesItsData) {
  bool cut_during_the_run = true;
  int runs = 0;
  for (int cut = 0; cut_during_the_run; ++cut, ++runs) {
    SCOPED_TRACE("power cut at disk event " + std::to_string(cut));
    OpenSeeded();
    // No compaction ends during the run: the logs are what keeps the data.
    env_.set_hold_table_files(true);
    env_.CutPowerAfter(cut);
    const std::vector<Answered> answered = Run();
    cut_during_the_run = env_.power_cut();
    // The last run's cut comes right after its last answer.
    if (!cut_during_the_run) env_.CutPower();
    SCOPED_TRACE(cut_during_the_run ? "the cut fell on the " + env_.power_cut_at() : "the cut came after the run");
    env_.set_hold_table_files(false);
    database_.reset();
    ASSERT_TRUE(env_.RestoreAfterPowerCut().ok());

    ASSERT_TRUE(Open()) << "the replica does not open after the cut";
    for (const Answered& edit : answered) EXPECT_TRUE(edit.there()) << edit.what << " was answered and is lost";
    const std::string checkpoint = Preference("update_checkpoint_usec");
    for (int n = 1; !checkpoint.empty() && n <= std::stoi(checkpoint); ++n) {
      EXPECT_TRUE(Stored<Message>(ServerMessage(n)).text().size() == server_text_.size() &&
                  Stored<Message>(ServerMessage(n, true)).has_text())
          << "the checkpoint " << checkpoint << " survived without the data of update " << n;
    }
    EXPECT_THAT(Inconsistencies(), IsEmpty());
  }
  // Every call syncs; a run without one would prove nothing.
  EXPECT_GT(runs, 6);
}

}  // namespace
}  // namespace syncer
