// The database's index rebuilds, its one-time upgrades and forced resyncs,
// and the first enabling of thumbnail parcels.
//
// Each upgrade leaves a marker preference (the time it ran) once it has
// succeeded, so it runs once per database; one that fails leaves no marker
// and runs again at the next start. A marker that cannot be read stops the
// upgrades instead of running a step again that may not be run twice (the
// purge of the snapshots would take the ones saved since).
//
// The full rebuild commits in steps, so a process stopped between two of them
// leaves the lists half rebuilt. Its first step therefore stores a pending
// marker, which only its last step takes away; the next start finds it and
// rebuilds the lists again before anything reads them.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>

#include "rollouts.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/time.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"

namespace syncer {

namespace {

double MillisecondsSince(int64_t start_usec) { return static_cast<double>(timestamp() - start_usec) / 1000; }

// The rebuilds commit in steps of about this size, so that their memory is
// one batch's, whatever the store holds.
constexpr size_t kRebuildStepBytes = 1 << 20;

// A preference, set while a full rebuild has committed some of its steps but
// not its last.
constexpr char kRebuildPendingMarker[] = "index_rebuild_pending";

// Commits `step` once it has grown to a step's size; false when that commit
// failed.
bool CommitFullStep(WritePass* pass, leveldb::WriteBatch* step, Changes* changes) {
  if (step->ApproximateSize() < kRebuildStepBytes) return true;
  const bool ok = pass->CommitStep(step, changes);
  step->Clear();
  return ok;
}

std::string UpgradeMarker(proto::id::Type type, int version) {
  return "perform_index_upgrade_" + proto::id::Type_Name(type) + "_" + std::to_string(version);
}

// The versioned upgrades every database runs, in order.
constexpr std::pair<proto::id::Type, int> kVersionedUpgrades[] = {
    {proto::id::THREAD, 11},        {proto::id::FOLDER, 8},           {proto::id::FOLDER_OBJECT, 7},
    {proto::id::CONTACT, 6},        {proto::id::COMPANY, 3},          {proto::id::WORKGROUP, 12},
    {proto::id::COMPANY_MEMBER, 2}, {proto::id::WORKGROUP_MEMBER, 9}, {proto::id::INVITED_COMPANY_MEMBER, 2},
};

}  // namespace

bool Database::RebuildIndexes(Changes* changes) {
  LOG(INFO) << "Upgrading indexes for all types.";
  const int64_t start = timestamp();
  Changes own(Changes::LOCAL);
  own.set_cache_policy(Changes::CACHE_NONE);
  if (!changes) changes = &own;
  bool ok = true;
  {
    // Under the storage lock, so that no write lands between the scan of an
    // object and the commit of its entries. The old entries go first, then
    // the new ones, each in steps. The first step that fails ends the
    // rebuild: when an earlier one was stored, so was the pending marker,
    // and the next start finishes the work.
    WritePass pass(storage_.get());
    leveldb::WriteBatch step;
    step.Put(PreferenceKey(kRebuildPendingMarker), std::to_string(timestamp()));
    {
      db::SnapshotScan scan(db_.get(), false);
      for (scan.Seek(kIndexPrefix); ok && scan.Valid(); scan.Next()) {
        step.Delete(scan.key());
        ok = CommitFullStep(&pass, &step, changes);
      }
      // A scan that broke off on a read error would leave old entries behind.
      ok = ok && scan.status().ok();
    }
    if (ok) {
      const bool read = storage_->ForEachObject(
          [&](const Type& type, const leveldb::Slice&, const google::protobuf::Message& object) {
            if (!ok) return;
            type.UpdateIndexes(&step, storage_.get(), index_.get(), user_id_, object, false, changes);
            ok = CommitFullStep(&pass, &step, changes);
          },
          std::string());
      // A read that broke off would leave the lists without the objects it
      // did not reach; the pending marker, if a step stored it, redoes it.
      ok = ok && read;
    }
    if (ok) {
      step.Delete(PreferenceKey(kRebuildPendingMarker));
      ok = pass.CommitStep(&step, changes);
    }
  }
  LOG(INFO) << "Upgraded indexes for all types in " << MillisecondsSince(start) << "ms";
  return ok;
}

bool Database::RebuildIndexesForType(proto::id::Type type) {
  const std::string name = proto::id::Type_Name(type);
  LOG(INFO) << "Upgrading indexes for " << name;
  const int64_t start = timestamp();
  const Type& behaviour = Type::Of(type);
  const std::unique_ptr<google::protobuf::Message> empty = behaviour.New();
  bool ok = true;
  {
    // In steps, as the full rebuild: the old entries, then the new ones. A
    // start stopped between two steps, or a step or scan that failed, leaves
    // the upgrade's marker unset, so the next start rebuilds the type again
    // before anything reads its lists.
    Changes changes(Changes::LOCAL);
    changes.set_cache_policy(Changes::CACHE_NONE);
    WritePass pass(storage_.get());
    leveldb::WriteBatch step;
    if (empty) {
      const std::string& full_name = empty->GetDescriptor()->full_name();
      db::SnapshotScan scan(db_.get(), false);
      for (scan.Seek(kIndexPrefix + full_name.substr(full_name.rfind('.') + 1) + "/"); ok && scan.Valid();
           scan.Next()) {
        step.Delete(scan.key());
        ok = CommitFullStep(&pass, &step, nullptr);
      }
      ok = ok && scan.status().ok();
    }
    ok = ok && storage_->ReadType(type, [&](const leveldb::Slice&, const google::protobuf::Message& object) {
      if (!ok) return;
      behaviour.UpdateIndexes(&step, storage_.get(), index_.get(), user_id_, object, false, &changes);
      ok = CommitFullStep(&pass, &step, nullptr);
    });
    // A scan that broke off leaves the last step out: the marker stays unset.
    ok = ok && pass.CommitStep(&step, nullptr);
  }
  LOG(INFO) << "Upgraded indexes for " << name << " in " << MillisecondsSince(start) << "ms";
  return ok;
}

bool Database::ForceResyncForType(proto::id::Type type, std::function<bool(const google::protobuf::Message&)> filter) {
  const std::string name = proto::id::Type_Name(type);
  LOG(INFO) << "Forcing resync for " << name;
  const int64_t start = timestamp();
  const bool ok = storage_->ForceResyncForType(type, std::move(filter));
  LOG(INFO) << "Forced resync for " << name << " in " << MillisecondsSince(start) << "ms";
  return ok;
}

bool Database::ForceResyncForType(proto::id::Type type) { return ForceResyncForType(type, nullptr); }

bool Database::MarkerSet(const std::string& marker, bool* set) {
  std::string value;
  if (!ReadPreference(marker, &value)) return false;
  *set = !value.empty();
  return true;
}

bool Database::SetMarker(const std::string& marker) {
  // A marker says its step is done: it may only reach the disk after what
  // the step wrote, or the step would never run again.
  if (storage_->MakeDurable(nullptr) && preferences_->Set(marker, std::to_string(timestamp()))) return true;
  LOG(ERROR) << "SYNCER Could not store the upgrade marker " << marker;
  return false;
}

bool Database::RunOnce(const std::string& marker, const std::function<bool()>& step) {
  bool done = false;
  if (!MarkerSet(marker, &done)) return false;
  if (done) return true;
  return step() && SetMarker(marker);
}

bool Database::UpgradeIndexes(proto::id::Type type, int version) {
  return RunOnce(UpgradeMarker(type, version), [&] { return RebuildIndexesForType(type); });
}

bool Database::RunIndexUpgrades() {
  // A full rebuild that was stopped between its steps is done again first:
  // until then some lists lack entries of objects the store holds.
  bool rebuild_pending = false;
  if (!MarkerSet(kRebuildPendingMarker, &rebuild_pending)) return false;
  if (rebuild_pending) {
    LOG(INFO) << "Finishing an index rebuild that was stopped.";
    if (!RebuildIndexes(nullptr)) return false;
  }
  for (const auto& [type, version] : kVersionedUpgrades) {
    if (!UpgradeIndexes(type, version)) return false;
  }
  // Version 2 of the thread members only follows a version 1 that ran.
  bool had_version_1 = false;
  if (!MarkerSet(UpgradeMarker(proto::id::THREAD_MEMBER, 1), &had_version_1)) return false;
  if (had_version_1 && !UpgradeIndexes(proto::id::THREAD_MEMBER, 2)) return false;

  proto::rollouts::RolloutState rollouts;
  preferences_->GetRolloutState(&rollouts);
  if (rollouts.teams_replies() && !UpgradeIndexes(proto::id::MESSAGE, 1)) return false;

  const std::pair<const char*, proto::id::Type> resyncs[] = {
      {"upgrade_companies_intercept_public_sharing2", proto::id::COMPANY},
      {"user_requests", proto::id::USER_REQUEST},
      {"resync_folder_members", proto::id::FOLDER_MEMBER},
      {"resync_wg_members", proto::id::WORKGROUP_MEMBER},
      {"resync_folders_for_company_stub", proto::id::FOLDER},
      {"resync_threads_3", proto::id::THREAD},
  };
  for (const auto& [marker, type] : resyncs) {
    if (!RunOnce(marker, [&, type = type] { return ForceResyncForType(type); })) return false;
  }

  // All thread members once; a database that had that before the robots
  // were added to it resyncs only the robots.
  bool members_done = false, robots_done = false;
  if (!MarkerSet("resync_thread_members3", &members_done) || !MarkerSet("resync_robot_thread_members", &robots_done)) {
    return false;
  }
  if (!members_done) {
    if (!ForceResyncForType(proto::id::THREAD_MEMBER) || !SetMarker("resync_thread_members3") ||
        !SetMarker("resync_robot_thread_members")) {
      return false;
    }
  } else if (!robots_done) {
    const auto robots = [](const google::protobuf::Message& member) {
      return static_cast<const ThreadMember&>(member).robot();
    };
    if (!ForceResyncForType(proto::id::THREAD_MEMBER, robots) || !SetMarker("resync_robot_thread_members")) {
      return false;
    }
  }

  if (!RunOnce("local_document_snapshots_prelaunch_purge", [&] { return storage_->PurgeLocalDocumentSnapshots(); })) {
    return false;
  }
  return RunOnce("resource_manifest_parcels", [&] { return storage_->MigrateResourceParcels(); });
}

void Database::EnableThumbnailParcels() {
  storage_->set_thumbnail_parcels_enabled(true);
  bool initialized = false;
  if (!MarkerSet("parcels_initialized", &initialized) || initialized) return;
  LOG(INFO) << "Downloading parcels for the first time";
  // The marker follows the pass: a pass that failed is tried again at the
  // next start instead of leaving the stored documents without thumbnails.
  Changes changes(Changes::LOCAL);
  if (storage_->EnableThumbnailParcels(&changes)) SetMarker("parcels_initialized");
}

bool Database::Verify(std::string root_id) { return checksum_->Verify(storage_.get(), root_id); }

}  // namespace syncer
