#include "syncer/core/types/user.h"

#include <memory>
#include <string_view>
#include <vector>

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

constexpr int64_t kRecentContactUsec = 86400000000;  // one day

// The signed-in user as stored, not as pending in the batch being written.
bool ReadSignedInUser(Storage* storage, LocalIndexes* local_indexes, ::syncer::User* user) {
  const std::string& user_id = local_indexes->user_id();
  return storage && !user_id.empty() && storage->Read(user_id, user, false);
}

// Replaces "Contact/recent" (contacts written to directly within a day) and
// "Contact/siteInvite" with the live contacts that `for_each_contact(visit)`
// passes to visit(id, contact), in the order given.
template <typename ForEachContact>
void SetContactLists(LocalIndexes* local_indexes, Changes* changes, ForEachContact&& for_each_contact) {
  const int64_t cutoff = timestamp() - kRecentContactUsec;
  auto recent = std::make_shared<LocalIndexes::IdList>();
  auto site_invite = std::make_shared<LocalIndexes::IdList>();
  for_each_contact([&](std::string_view id, const ::syncer::Contact& contact) {
    if (contact.deleted()) return;
    if (contact.last_direct_message_usec() >= cutoff) recent->emplace_back(id);
    if (contact.site_invite_candidate()) site_invite->emplace_back(id);
  });
  local_indexes->SetIndex(kContactRecentList, changes, std::move(recent));
  local_indexes->SetIndex(kContactSiteInviteList, changes, std::move(site_invite));
}

}  // namespace

// ---- User

void User::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes, Changes* changes) const {
  const ::syncer::User* user = Expect<::syncer::User>(message);
  if (!user || !local_indexes) return;
  // Keeps the kinds and affinity of the user's entry, or adds it as a user.
  local_indexes->autocomplete()->RefreshUser(*user);

  // Only the signed-in user's own record moves its seen and read times:
  // another user's times say nothing about this user's signals.
  if (user->id() != local_indexes->user_id()) return;
  if (user->seen_signals_usec() != local_indexes->SeenSignalsUsec()) {
    const int32_t before = local_indexes->SignalsNumUnseen();
    local_indexes->UpdateUnseenSignals(Payload(), user->seen_signals_usec());
    if (changes && local_indexes->SignalsNumUnseen() != before) changes->set_unread_count_changed();
  }
  if (user->read_signals_usec() > local_indexes->ReadSignalsUsec()) {
    local_indexes->SetReadSignalsUsec(user->read_signals_usec(), changes);
  }
}

// ---- Contact

void Contact::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&, const PbMessage& message,
                            bool remove, Changes* changes) const {
  const ::syncer::Contact* contact = Expect<::syncer::Contact>(message);
  if (!contact) return;
  WriteIndexEntryDouble(batch, changes, "Contact/affinity", contact->id(), contact->affinity(),
                        remove || contact->deleted() || contact->disabled() || contact->robot());
}

void Contact::UpdateLocalIndexes(const PbMessage& message, Storage* storage, LocalIndexes* local_indexes,
                                 Changes*) const {
  const ::syncer::Contact* contact = Expect<::syncer::Contact>(message);
  if (!contact || !local_indexes) return;
  ::syncer::User user;
  if (storage && !contact->user_id().empty() && storage->Read(contact->user_id(), &user, false)) {
    local_indexes->autocomplete()->AddContact(user, *contact);
  } else {
    local_indexes->autocomplete()->UpdateContact(*contact);
  }
}

void Contact::RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const {
  if (!storage || !local_indexes) return;
  SetContactLists(local_indexes, changes, [storage](const auto& visit) {
    storage->ReadType(proto::id::CONTACT, [&](const leveldb::Slice& id, const PbMessage& message) {
      if (const auto* contact = dynamic_cast<const ::syncer::Contact*>(&message)) {
        visit(std::string_view(id.data(), id.size()), *contact);
      }
    });
  });
  local_indexes->RebuildContactIndexes(storage, changes);
}

void Contact::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const {
  if (!payload || payload->contacts().empty()) {
    RefreshLocalIndexes(storage, local_indexes, nullptr);
    return;
  }
  if (!storage || !local_indexes) return;
  SetContactLists(local_indexes, nullptr, [payload](const auto& visit) {
    for (const ::syncer::Contact& contact : payload->contacts()) visit(contact.id(), contact);
  });
  local_indexes->RebuildContactIndexes(storage, payload->contacts(), nullptr);
}

void Contact::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::Contact* contact = Expect<::syncer::Contact>(message);
  if (!contact || !changes) return;
  changes->AddIndexId("Contact/affinity", contact->id(), true);
}

// ---- Signal

void Signal::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&, const PbMessage& message,
                           bool remove, Changes* changes) const {
  const ::syncer::Signal* signal = Expect<::syncer::Signal>(message);
  if (!signal) return;
  const bool flag = remove || signal->deleted();
  const auto display_usec = static_cast<uint64_t>(signal->display_usec());
  WriteIndexEntryUint64(batch, changes, "Signal/all", signal->id(), display_usec, flag, true);
  if (!signal->thread_id().empty()) {
    WriteIndexEntryUint64(batch, changes, "Signal/thread/" + signal->thread_id(), signal->id(), display_usec, flag,
                          true);
  }
}

void Signal::UpdateLocalIndexes(const PbMessage& message, Storage* storage, LocalIndexes* local_indexes,
                                Changes* changes) const {
  const ::syncer::Signal* signal = Expect<::syncer::Signal>(message);
  if (!signal || !local_indexes) return;
  Payload payload;
  *payload.add_signals() = *signal;
  const int32_t before = local_indexes->SignalsNumUnseen();
  local_indexes->UpdateUnseenSignals(payload, -1);
  if (changes && local_indexes->SignalsNumUnseen() != before) changes->set_unread_count_changed();

  ::syncer::User user;
  if (ReadSignedInUser(storage, local_indexes, &user)) {
    local_indexes->UpdateUnreadSignal(*signal, user.read_signals_usec(), changes);
  }
}

void Signal::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload* payload) const {
  if (!local_indexes || !payload) return;
  ::syncer::User user;
  if (!ReadSignedInUser(storage, local_indexes, &user)) return;
  local_indexes->UpdateUnseenSignals(*payload, user.seen_signals_usec());
  local_indexes->LoadUnreadSignals(*payload, user.read_signals_usec());
}

void Signal::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::Signal* signal = Expect<::syncer::Signal>(message);
  if (!signal || !changes) return;
  changes->AddIndexId("Signal/all", signal->id(), true);
  if (!signal->thread_id().empty()) changes->AddIndexId("Signal/thread/" + signal->thread_id(), signal->id(), true);
}

// ---- UserRequest

void UserRequest::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::UserRequest* request = Expect<::syncer::UserRequest>(message);
  if (!request) return;
  // Any answer, even the enum's first value, takes the request off the list.
  WriteIndexEntryUint64(batch, changes, "UserRequest/all", request->id(),
                        static_cast<uint64_t>(request->created_usec()),
                        remove || request->deleted() || request->has_user_response(), false);
}

void UserRequest::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::UserRequest* request = Expect<::syncer::UserRequest>(message);
  if (!request || !changes) return;
  changes->AddIndexId("UserRequest/all", request->id(), true);
}

// ---- ServiceImport

void ServiceImport::RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const {
  if (!storage || !local_indexes) return;
  std::vector<std::shared_ptr<const ::syncer::ServiceImport>> imports;
  storage->ReadType(proto::id::SERVICE_IMPORT, [&](const leveldb::Slice&, const PbMessage& message) {
    const auto* import = dynamic_cast<const ::syncer::ServiceImport*>(&message);
    if (import) imports.push_back(std::make_shared<const ::syncer::ServiceImport>(*import));
  });
  local_indexes->SetServiceImports(std::move(imports), storage, changes);
}

void ServiceImport::InitializeLocalIndexes(Storage*, LocalIndexes*, const Payload*) const {}

}  // namespace syncer::types
