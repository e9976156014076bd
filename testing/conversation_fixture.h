// The conversation handlers' tests over a real account database: the
// handlers fixture with the test clock standing at kNow, the server's copies
// of users, threads, members, messages, folders and placements applied
// through the engine's own update path, and what a call left behind read
// back as the page and the upload would see it: the stored objects with
// their dirty lists, the dirty markers, the index lists the database's
// queries return and the call's change record.
#ifndef TESTING_CONVERSATION_FIXTURE_H_
#define TESTING_CONVERSATION_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <gtest/gtest.h>

#include "handlers.pb.h"
#include "handlers_enum.pb.h"
#include "syncer.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/handlers_testing.h"
#include "testing/manual_clock.h"

namespace syncer::testing {

inline std::vector<int> DirtyList(const google::protobuf::RepeatedField<int32_t>& dirty) {
  return {dirty.begin(), dirty.end()};
}

// What a change record tells the page: the ids written and the lists changed.
struct Told {
  std::vector<std::string> ids;
  std::vector<std::string> lists;
  ChangesData data;
};
inline Told Tell(const Changes& changes) {
  Told told;
  changes.Serialize(&told.data, false);
  told.ids.assign(told.data.ids().begin(), told.data.ids().end());
  for (const ChangesData::Index& index : told.data.indexes()) told.lists.push_back(index.index_id());
  return told;
}

class ConversationFixture : public HandlersFixture {
 protected:
  // A whole second, so that session times in milliseconds compare exactly.
  static constexpr int64_t kNow = 1700000000000000;

  // The signed-in user, with the folders the handlers look for.
  User* StoreSelf(Payload* payload, int64_t sequence = 1) {
    User* user = ServerCopy(payload->add_users(), kUserId, kUserId, sequence);
    user->set_name("Self Person");
    user->set_first_name("Self");
    return user;
  }
  User* AddUser(Payload* payload, const std::string& id, const std::string& name, const std::string& first_name) {
    User* user = ServerCopy(payload->add_users(), id, id);
    user->set_name(name);
    user->set_first_name(first_name);
    return user;
  }
  Thread* AddThread(Payload* payload, const std::string& id) { return ServerCopy(payload->add_threads(), id, id); }
  Folder* AddFolder(Payload* payload, const std::string& id, proto::folders::FolderEnum::Type type) {
    Folder* folder = ServerCopy(payload->add_folders(), id, id);
    folder->set_folder_type(type);
    folder->set_full_path(id);
    return folder;
  }
  // A placement of `object_id` in `folder_id` at `position`.
  FolderObject* AddPlacement(Payload* payload, const std::string& id, const std::string& folder_id,
                             const std::string& object_id, const std::string& position,
                             proto::folders::FolderObjectEnum::Type type = proto::folders::FolderObjectEnum::THREAD) {
    FolderObject* placement = ServerCopy(payload->add_folder_objects(), id, folder_id);
    placement->set_folder_id(folder_id);
    placement->set_object_id(object_id);
    placement->set_object_type(type);
    placement->set_position(position);
    return placement;
  }
  ThreadMember* AddMember(Payload* payload, const std::string& id, const std::string& thread_id,
                          const std::string& user_id) {
    ThreadMember* member = ServerCopy(payload->add_thread_members(), id, thread_id);
    member->set_thread_id(thread_id);
    member->set_user_id(user_id);
    return member;
  }
  // A chat message the server has stamped.
  Message* AddMessage(Payload* payload, const std::string& id, const std::string& thread_id, int64_t created_usec,
                      int64_t sequence = 1) {
    Message* message = ServerCopy(payload->add_messages(), id, thread_id, sequence);
    message->set_thread_id(thread_id);
    message->set_created_usec(created_usec);
    message->set_author_id(kUserId);
    return message;
  }

  // One call through Call as the bridge makes it, into `changes`.
  template <typename Request, typename Response>
  bool Run(proto::handlers::Handler handler, const Request& request, Response* response, Changes* changes) {
    return Call(handler, request, response, changes);
  }

  std::vector<std::string> Listed(const std::string& list) { return ListedIds(database_.get(), list); }
  std::vector<std::string> DirtyKeys() { return Keys(kDirtyPrefix); }

  ManualClock clock_{kNow};
};

}  // namespace syncer::testing

#endif  // TESTING_CONVERSATION_FIXTURE_H_
