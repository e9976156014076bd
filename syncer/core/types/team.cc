/*
 * Turns writes of workgroups, their members, company members and invitations into stored list
 * entries, in-memory index updates and change reports. UpdateIndexes adds entries to the caller's
 * write batch, or removes them when the object no longer belongs, while UpdateLocalIndexes hands
 * the message to LocalIndexes. ListNames reports the lists an object may be in without looking at
 * its state. List names and sort keys are derived from the message passed in, so clearing an old
 * entry takes a call with the old copy. Messages of another type are ignored.
 */
#include "syncer/core/types/team.h"

#include "syncer/core/runtime/log.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/index.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer::types {

namespace {

using PbMessage = google::protobuf::Message;

// A member list holds its entries by member id.
void WriteMemberEntry(leveldb::WriteBatch* batch, Changes* changes, const std::string& list_name,
                      const std::string& member_id, bool remove) {
  // The id is both sort key and entry id, so a change of level or name leaves the entry's key as
  // it was.
  WriteIndexEntry(batch, changes, list_name, member_id, member_id, remove);
}

}  // namespace

// ---- Workgroup

void Workgroup::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                              const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::Workgroup* workgroup = Expect<::syncer::Workgroup>(message);
  if (!workgroup) return;
  // The signed-in user's own level: REMOVED is the only negative one.
  const bool member = workgroup->has_member_level() && workgroup->member_level() >= 0;
  // Either the caller's request or the object's own deleted flag takes the workgroup out of all
  // three lists.
  const bool gone = remove || workgroup->deleted();
  const std::string& id = workgroup->id();
  // Affinity is part of the key: a removal reaches only the entry stored under the affinity of
  // this copy. An entry written at 1.0 is not cleared by a copy that says 2.0.
  WriteIndexEntryDouble(batch, changes, "Workgroup/all", id, workgroup->affinity(), gone);
  // A live workgroup is in exactly one of joined and discoverable. Level 0 that is set counts as
  // joined; an unset or negative level counts as discoverable. Both lists are touched on every
  // write, one of them as a removal.
  WriteIndexEntryDouble(batch, changes, "Workgroup/joined", id, workgroup->affinity(), gone || !member);
  WriteIndexEntryDouble(batch, changes, "Workgroup/discoverable", id, workgroup->affinity(), gone || member);
}

void Workgroup::ReplaceTempId(leveldb::WriteBatch* batch, Storage* storage, const PbMessage&,
                              const std::string& temp_id, const std::string& id, Changes* changes) const {
  // Without storage there is neither an index to move nor a child to rewrite. The caller holds the
  // storage mutex.
  if (!storage) return;
  // Only the member list has the workgroup's id in its name, WorkgroupMember/ followed by the id,
  // so only that list is moved here. The workgroup's own entries in the three workgroup lists are
  // not touched by this call.
  Index(storage->db()).MoveEntries(batch, temp_id, id, {"WorkgroupMember"}, changes);
  // Unsaved records that still name the temporary id get the server id in both fields. It goes
  // into the same batch as the list move, so the two take effect together.
  storage->ReplaceTempIdInDirtyChildren(batch, temp_id, id, {proto::id::WORKGROUP, proto::id::WORKGROUP_MEMBER},
                                        {"workgroup_id", "root_id"});
}

void Workgroup::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes, Changes*) const {
  const ::syncer::Workgroup* workgroup = Expect<::syncer::Workgroup>(message);
  if (!workgroup || !local_indexes) return;
  // Deleted copies are handed over as well; that is how a deleted workgroup drops out of the
  // autocomplete index.
  local_indexes->autocomplete()->AddWorkgroup(*workgroup);
}

void Workgroup::ListNames(const PbMessage& message, Changes* changes) const {
  if (!changes) return;
  // The qualifier is needed: the local variable of the same name is already in scope in its own
  // initialiser and hides the method.
  const std::string id = this->id(message);
  changes->AddIndexId("Workgroup/all", id, true);
  // Joined and discoverable are both named whatever the level, since a change of level takes the
  // workgroup out of one and into the other.
  changes->AddIndexId("Workgroup/joined", id, true);
  changes->AddIndexId("Workgroup/discoverable", id, true);
}

// ---- WorkgroupMember

void WorkgroupMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                    const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::WorkgroupMember* member = Expect<::syncer::WorkgroupMember>(message);
  if (!member) return;
  // A disabled member leaves both lists, unlike a disabled company member, which moves to a list
  // of its own. An unset level is judged by its default value.
  const bool gone = remove || member->deleted() || member->disabled() || member->level() < 0;
  // Both names come from this copy. When a member changes workgroup, the entry under the former
  // one goes only if the older copy is passed with remove set.
  WriteMemberEntry(batch, changes, "WorkgroupMember/" + member->workgroup_id(), member->id(), gone);
  WriteMemberEntry(batch, changes, "WorkgroupMember/user/" + member->user_id(), member->id(), gone);
}

void WorkgroupMember::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes,
                                         Changes*) const {
  const ::syncer::WorkgroupMember* member = Expect<::syncer::WorkgroupMember>(message);
  if (!member || !local_indexes) return;
  // Disabled and deleted copies go through too, so that the user-to-member map can forget them.
  local_indexes->UpdateWorkgroupMember(*member);
}

void WorkgroupMember::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes, const Payload*) const {
  if (!storage || !local_indexes) return;
  // The payload is not consulted; the map is filled from the stored members.
  storage->ReadType(proto::id::WORKGROUP_MEMBER, [&](const leveldb::Slice&, const PbMessage& message) {
    const auto* member = dynamic_cast<const ::syncer::WorkgroupMember*>(&message);
    // A record that is not of the expected class casts to null and is skipped.
    if (member) local_indexes->UpdateWorkgroupMember(*member);
  });
}

void WorkgroupMember::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::WorkgroupMember* member = Expect<::syncer::WorkgroupMember>(message);
  if (!member || !changes) return;
  changes->AddIndexId("WorkgroupMember/" + member->workgroup_id(), member->id(), true);
  changes->AddIndexId("WorkgroupMember/user/" + member->user_id(), member->id(), true);
}

// ---- CompanyMember

void CompanyMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                  const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::CompanyMember* member = Expect<::syncer::CompanyMember>(message);
  if (!member) return;
  // A live member is in exactly one of its company's two lists.
  const bool gone = remove || member->deleted() || member->level() < 0;
  // Disabled picks the list, gone overrules it: a disabled live member is removed from the first
  // list and put in the second, while one that is disabled and removed is in neither.
  WriteMemberEntry(batch, changes, "CompanyMember/" + member->company_id(), member->id(), gone || member->disabled());
  WriteMemberEntry(batch, changes, "CompanyMember/disabled/" + member->company_id(), member->id(),
                   gone || !member->disabled());
}

void CompanyMember::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes,
                                       Changes*) const {
  const ::syncer::CompanyMember* member = Expect<::syncer::CompanyMember>(message);
  if (!member || !local_indexes) return;
  local_indexes->autocomplete()->AddCompanyMember(*member);
  local_indexes->UpdateCompanyMember(*member);
}

void CompanyMember::RefreshLocalIndexes(Storage* storage, LocalIndexes* local_indexes, Changes* changes) const {
  if (!storage || !local_indexes) return;
  // Contact lists depend on who is a company member, so they are rebuilt whole instead of being
  // patched member by member.
  local_indexes->RebuildContactIndexes(storage, changes);
}

// A list of the start-up payload holds every stored object of its type, or
// the type was not loaded: what the payload holds is not read again.
void CompanyMember::InitializeLocalIndexes(Storage* storage, LocalIndexes* local_indexes,
                                           const Payload* payload) const {
  if (!storage || !local_indexes) return;
  // An empty list may mean that the type was not loaded, so it falls back to the store, which
  // gives the right answer in both cases.
  if (payload && !payload->company_members().empty()) {
    for (const ::syncer::CompanyMember& member : payload->company_members()) local_indexes->UpdateCompanyMember(member);
  } else {
    storage->ReadType(proto::id::COMPANY_MEMBER, [&](const leveldb::Slice&, const PbMessage& message) {
      const auto* member = dynamic_cast<const ::syncer::CompanyMember*>(&message);
      if (member) local_indexes->UpdateCompanyMember(*member);
    });
  }
  // Contacts are decided separately from members, since one list may be loaded without the other.
  // The member map must be filled first, because the contact lists are worked out from it. No
  // Changes is passed, so nothing is reported here.
  if (payload && !payload->contacts().empty()) {
    local_indexes->RebuildContactIndexes(storage, payload->contacts(), nullptr);
  } else {
    local_indexes->RebuildContactIndexes(storage, nullptr);
  }
}

void CompanyMember::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::CompanyMember* member = Expect<::syncer::CompanyMember>(message);
  if (!member || !changes) return;
  changes->AddIndexId("CompanyMember/" + member->company_id(), member->id(), true);
  // Named even for an enabled member, because enabling one removes its entry from this list.
  changes->AddIndexId("CompanyMember/disabled/" + member->company_id(), member->id(), true);
}

// ---- InvitedCompanyMember

void InvitedCompanyMember::UpdateIndexes(leveldb::WriteBatch* batch, Storage*, Index*, const std::string&,
                                         const PbMessage& message, bool remove, Changes* changes) const {
  const ::syncer::InvitedCompanyMember* member = Expect<::syncer::InvitedCompanyMember>(message);
  if (!member) return;
  // REMOVED and JOINED invitations are no longer open.
  WriteMemberEntry(batch, changes, "InvitedCompanyMember/" + member->company_id(), member->id(),
                   remove || member->deleted() || member->level() < 0);
}

void InvitedCompanyMember::UpdateLocalIndexes(const PbMessage& message, Storage*, LocalIndexes* local_indexes,
                                              Changes*) const {
  const ::syncer::InvitedCompanyMember* member = Expect<::syncer::InvitedCompanyMember>(message);
  if (!member || !local_indexes) return;
  // Joined, removed and deleted invitations are passed on as well, which lets them leave the
  // autocomplete index.
  local_indexes->autocomplete()->AddInvitedCompanyMember(*member);
}

void InvitedCompanyMember::ListNames(const PbMessage& message, Changes* changes) const {
  const ::syncer::InvitedCompanyMember* member = Expect<::syncer::InvitedCompanyMember>(message);
  if (!member || !changes) return;
  changes->AddIndexId("InvitedCompanyMember/" + member->company_id(), member->id(), true);
}

}  // namespace syncer::types
