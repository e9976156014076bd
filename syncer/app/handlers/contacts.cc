// Contacts and messaging presence: the contact of a user or of a one-to-one
// chat, the device's address book, address-book lookups, removing a contact,
// and the messaging list that tells other people which chats this user is
// in (and up to which message), with its counterpart, who else is in a chat.
//
// None reaches the server. The device's address book lives in the local
// indexes' memory only; REMOVE_CONTACT is the one write here, a deleted flag
// with its dirty mark. The presence state between calls is the Handlers'
// own, under mutex_: a thread counts as present while it is active, for
// kPresenceWindowUsec after the last active call, and for as long after each
// plain message sent in it. Lookups that find nothing answer an empty
// response; they never fail the call.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "syncer.pb.h"
#include "syncer/app/handlers/handlers.h"
#include "syncer/app/handlers/messaging_presence.h"
#include "syncer/app/handlers/page_ids.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/presence.h"
#include "syncer/core/store/storage.h"

namespace syncer {

bool Handlers::ContactGet(const proto::handlers::ContactGet_Request& request,
                          proto::handlers::ContactGet_Response* response, Changes* changes) {
  std::string contact_id;
  if (request.has_user_id()) {
    // A user id decides alone, also when it finds nothing.
    if (database_->autocomplete()->GetContactIdForUserId(request.user_id(), &contact_id)) {
      response->set_contact_id(contact_id);
    }
  } else if (request.has_thread_id()) {
    if (database_->autocomplete()->GetContactIdForThreadId(request.thread_id(), &contact_id)) {
      response->set_contact_id(contact_id);
    }
  }
  return true;
}

bool Handlers::SaveDeviceContacts(const proto::handlers::SaveDeviceContacts_Request& request,
                                  proto::handlers::SaveDeviceContacts_Response* response, Changes* changes) {
  std::vector<std::shared_ptr<const proto::users::AddressBookContact>> contacts;
  contacts.reserve(request.contacts_size());
  for (const proto::users::AddressBookContact& contact : request.contacts()) {
    contacts.push_back(std::make_shared<const proto::users::AddressBookContact>(contact));
  }
  LOG(INFO) << "Saving " << contacts.size() << " device contacts";
  // Replaces the device's list (an empty one empties it) and rebuilds the
  // merged address book, its two lists and its search entries.
  database_->local_indexes()->SetDeviceContacts(std::move(contacts), database_->storage(), changes);
  return true;
}

bool Handlers::AddressBookContactGet(const proto::handlers::AddressBookContactGet_Request& request,
                                     proto::handlers::AddressBookContactGet_Response* response, Changes* changes) {
  for (const std::string& info : request.infos()) {
    proto::users::AddressBookContact contact;
    if (database_->local_indexes()->GetAddressBookContact(info, &contact)) response->add_contacts()->Swap(&contact);
  }
  return true;
}

bool Handlers::RemoveContact(const proto::handlers::RemoveContact_Request& request,
                             proto::handlers::RemoveContact_Response* response, Changes* changes) {
  if (!CheckPageId("REMOVE_CONTACT", "contact", request.contact_id(), proto::id::CONTACT)) return false;
  Storage::EditScope scope(database_->storage());
  Contact contact;
  if (!database_->storage()->Read(request.contact_id(), &contact, true)) return false;
  contact.set_deleted(true);
  contact.add_dirty(Contact::kDeletedFieldNumber);
  return database_->storage()->SaveObject(&contact, changes);
}

int64_t Handlers::LastMessageUsec(const std::string& thread_id) {
  // Newest first; a message made here has no server time yet. A long thread
  // is walked only as far as its newest stamped message, whose created time
  // is the sort key of its entry: the message itself is not read.
  int64_t usec = 0;
  database_->index()->ForEachEntryBackward("Message/" + thread_id,
                                           [&](const leveldb::Slice& id, const leveldb::Slice& sort_key) {
                                             if (ID::IsTempId(id)) return true;
                                             usec = static_cast<int64_t>(DecodeUint64Key(sort_key.ToString(), false));
                                             return false;
                                           });
  return usec;
}

bool Handlers::GetMessagingPresence(const proto::handlers::GetMessagingPresence_Request& request,
                                    proto::handlers::GetMessagingPresence_Response* response, Changes* changes) {
  // No thread (the page shows none) is allowed; anything else must be a
  // thread's id, since it goes into a list other people's pages parse.
  const std::string& thread_id = request.thread_id();
  if (!thread_id.empty() && !CheckPageId("GET_MESSAGING_PRESENCE", "thread", thread_id, proto::id::THREAD)) {
    return false;
  }
  const bool active = request.active();
  const bool query_only = request.refresh();

  Lock lock(&mutex_);
  const int64_t now = timestamp();
  std::map<std::string, int64_t> present;
  for (auto it = sent_messages_.begin(); it != sent_messages_.end();) {
    if (it->second.sent_usec + kPresenceWindowUsec >= now) {
      present[it->first] = it->second.last_message_usec;
      ++it;
    } else {
      it = sent_messages_.erase(it);
    }
  }
  if (active) {
    if (!thread_id.empty()) present[thread_id] = LastMessageUsec(thread_id);
    if (!query_only) {
      last_presence_id_ = thread_id;
      last_presence_usec_ = now;
    }
  } else if (!query_only) {
    last_presence_id_ = thread_id;
    last_presence_usec_ = 0;
  } else if (!thread_id.empty() && thread_id == last_presence_id_ && last_presence_usec_ + kPresenceWindowUsec > now) {
    present[thread_id] = LastMessageUsec(thread_id);
  }
  response->set_messaging(MessagingList(present));
  return true;
}

bool Handlers::GetMessagingUsers(const proto::handlers::GetMessagingUsers_Request& request,
                                 proto::handlers::GetMessagingUsers_Response* response, Changes* changes) {
  std::map<std::string, int64_t> users;
  database_->presence()->GetMessagingUsers(request.thread_id(), &users);
  for (const auto& [user_id, usec] : users) {
    proto::handlers::GetMessagingUsers_MessagingUser* user = response->add_users();
    user->set_user_id(user_id);
    user->set_latest_message_usec(usec);
  }
  return true;
}

}  // namespace syncer
