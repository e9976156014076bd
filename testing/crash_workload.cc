/*
 * Draws a repeatable stream of database batches from a seed, writes them, and judges what a killed
 * writer left on disk. CrashWorkload makes a batch in Next and folds it into expected_, its model
 * of the store, while Write sends that batch to a real Database. CheckCrashedDatabase replays the
 * seed for the acknowledged batches plus one more and compares the stored objects with the model
 * before and after that last batch. RunCrashTrial joins this to a writer process and a temporary
 * folder. The replay rests on the seed and the number of Next calls, so adding, dropping or moving
 * a random draw changes what follows it.
 */
#include "testing/crash_workload.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "api.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "testing/index_check.h"
#include "testing/test_database.h"

namespace syncer::testing {

namespace {

using PbMessage = google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Server ids the payloads and some local edits use, and ids only local
// edits use, for threads and for messages. Small pools, so that later
// batches write over earlier ones and over local edits.
constexpr int kServerThreads = 16;
constexpr int kServerMessages = 16;
constexpr int kLocalThreads = 8;
constexpr int kLocalMessages = 8;
constexpr int kMaxObjectsPerBatch = 5;

// Eleven characters: three of the account, 'A', the type letter and six.
std::string MakeId(char type_letter, char pool, int k) {
  // Zeros pad the number to five digits: slot 3 of pool 's' is "abcAAs00003" as a thread and
  // "abcADs00003" as a message. More than five digits would wrap the unsigned padding length, so
  // slots must stay below 100000.
  std::string digits = std::to_string(k);
  return std::string("abcA") + type_letter + pool + std::string(5 - digits.size(), '0') + digits;
}
std::string ThreadId(char pool, int k) { return MakeId('A', pool, k); }
std::string MessageId(char pool, int k) { return MakeId('D', pool, k); }

std::string IdOf(const PbMessage& object) {
  if (const auto* thread = dynamic_cast<const Thread*>(&object)) return thread->id();
  // The cast is unchecked. It holds because the workload makes threads and messages alone; a third
  // type would need its own branch here.
  return static_cast<const Message&>(object).id();
}

// Claimed edits count as unsaved too. No kind of batch confirms a save, so an object once edited
// locally keeps its edit against later server copies for the rest of the run.
bool Unsaved(const PbMessage& object) {
  const Type& type = Type::Of(ID::Type(IdOf(object)));
  return type.is_dirty(object) || type.is_pending(object);
}

// The fields the thread's index lists are keyed and filtered by, so that
// every batch moves entries in and out of them.
void FillThread(std::mt19937_64* random, Thread* thread) {
  auto chance = [&](int percent) { return static_cast<int>((*random)() % 100) < percent; };
  thread->set_inbox_position(static_cast<int64_t>((*random)() % 1000000));
  thread->set_starred(chance(40));
  thread->set_personal(chance(30));
  thread->set_teams_visible(chance(50));
  thread->set_is_chat_channel(chance(20));
  thread->set_unread_count(static_cast<int32_t>((*random)() % 3));
  // The added 1 gives a range of 1 to 1000000, so a creation time is not drawn as zero.
  thread->set_created_usec(static_cast<int64_t>((*random)() % 1000000) + 1);
  thread->set_author_id(chance(50) ? kCrashUserId : "abcAEAother");
  static constexpr proto::threads::ThreadEnum::Class kClasses[] = {
      proto::threads::ThreadEnum::DOCUMENT, proto::threads::ThreadEnum::TWO_PERSON_CHAT,
      proto::threads::ThreadEnum::GROUP_CHAT, proto::threads::ThreadEnum::CHANNEL};
  thread->set_thread_class(kClasses[(*random)() % 4]);
}

// Both callers pass a message they have just made, so when the draw skips the type, that field
// stays unset rather than keeping an older value.
void FillMessage(std::mt19937_64* random, Message* message) {
  message->set_created_usec(static_cast<int64_t>((*random)() % 1000000) + 1);
  message->set_has_references((*random)() % 2 == 0);
  if ((*random)() % 2 == 0) message->set_type(proto::threads::MessageEnum::MESSAGE);
  message->set_sent_sequence(static_cast<int64_t>((*random)() % 100));
}

// A stored copy may already list the field from an earlier edit that was not claimed yet; a second
// entry would make the model differ from a list without repeats.
void AddDirty(google::protobuf::RepeatedField<int32_t>* dirty, int field) {
  if (std::find(dirty->begin(), dirty->end(), field) == dirty->end()) dirty->Add(field);
}

// The id of slot `k` of a pool whose first `threads` slots are threads and
// the rest messages.
std::string PoolId(char pool, int threads, int k) {
  // With 16 threads in the pool, slot 15 is thread 15 and slot 20 is message 4.
  return k < threads ? ThreadId(pool, k) : MessageId(pool, k - threads);
}

// Null stands for an object that is not there: two absent objects are the same, an absent and a
// present one differ. Otherwise the whole messages are compared, dirty lists included.
bool Same(const PbMessage* a, const PbMessage* b) {
  if (!a || !b) return a == b;
  return MessageDifferencer::Equals(*a, *b);
}

}  // namespace

CrashWorkload::CrashWorkload(uint64_t seed) : random_(seed) {}

// The text names the batch and the place in it, as in "server 12.0", so a stored object shows
// which write it came from.
std::shared_ptr<PbMessage> CrashWorkload::ServerObject(const std::string& id, int number, int index) {
  const std::string text = "server " + std::to_string(number) + "." + std::to_string(index);
  // Advanced for each server object, even one that later loses to a local edit, so a later server
  // copy has a higher sequence than the earlier ones.
  ++sequence_;
  if (ID::Type(id) == proto::id::THREAD) {
    auto thread = std::make_shared<Thread>();
    thread->set_id(id);
    thread->set_root_id(id);
    thread->set_sequence(sequence_);
    thread->set_part_checksum(1000 + sequence_);
    thread->set_title(text);
    FillThread(&random_, thread.get());
    return thread;
  }
  auto message = std::make_shared<Message>();
  // The thread is drawn from the pool whether or not it has been written yet, so a message may
  // arrive before its thread.
  const std::string thread_id = ThreadId('s', static_cast<int>(random_() % kServerThreads));
  message->set_id(id);
  message->set_thread_id(thread_id);
  message->set_root_id(thread_id);
  message->set_sequence(sequence_);
  message->set_part_checksum(1000 + sequence_);
  message->set_text(text);
  FillMessage(&random_, message.get());
  return message;
}

// A handler's edit: of the stored copy when there is one (which keeps its
// sequence and part checksum), otherwise of an object made here. The edited
// fields join the dirty list.
std::shared_ptr<PbMessage> CrashWorkload::LocalEdit(const std::string& id, int number, int index) {
  const std::string text = "local " + std::to_string(number) + "." + std::to_string(index);
  const auto stored = expected_.find(id);
  if (ID::Type(id) == proto::id::THREAD) {
    auto thread = std::make_shared<Thread>();
    if (stored != expected_.end()) {
      // Works on a copy: the stored object is shared with expected_ and must stay as it is until
      // Next replaces it.
      thread->CopyFrom(*stored->second);
    } else {
      thread->set_id(id);
      thread->set_root_id(id);
    }
    thread->set_title(text);
    AddDirty(thread->mutable_dirty(), Thread::kTitleFieldNumber);
    // A new thread that misses this branch holds just its ids, its title and the dirty list.
    if (random_() % 2 == 0) {
      FillThread(&random_, thread.get());
      AddDirty(thread->mutable_dirty(), Thread::kStarredFieldNumber);
      AddDirty(thread->mutable_dirty(), Thread::kInboxPositionFieldNumber);
    }
    return thread;
  }
  auto message = std::make_shared<Message>();
  if (stored != expected_.end()) {
    message->CopyFrom(*stored->second);
  } else {
    const std::string thread_id = ThreadId('l', static_cast<int>(random_() % kLocalThreads));
    message->set_id(id);
    message->set_thread_id(thread_id);
    message->set_root_id(thread_id);
    FillMessage(&random_, message.get());
  }
  message->set_text(text);
  AddDirty(message->mutable_dirty(), Message::kTextFieldNumber);
  return message;
}

// The returned reference is to batch_, which the following call overwrites; use or copy the batch
// before calling again.
const CrashBatch& CrashWorkload::Next() {
  batch_.number += 1;
  batch_.objects.clear();
  batch_.checkpoint = 0;
  batch_.claims = false;
  const int draw = static_cast<int>(random_() % 100);
  // Of the draws 0 to 99, 0 to 14 give a claim, 15 to 54 a local edit and 55 to 99 a payload: 15,
  // 40 and 45 percent.
  if (draw < 15) {
    batch_.kind = CrashBatch::kClaim;
    for (auto& [id, object] : expected_) {
      if (!Unsaved(*object)) continue;
      batch_.claims = true;
      // The store's copy after the claim; the one sent is not kept.
      std::shared_ptr<PbMessage> claimed(object->New());
      claimed->CopyFrom(*object);
      MoveDirtyToPending(claimed.get());
      // Replaces the pointer instead of changing the object in place, because a copy of the
      // expected map taken earlier still points at the old object and must keep its state from
      // before the claim.
      object = claimed;
    }
    return batch_;
  }
  batch_.kind = draw < 55 ? CrashBatch::kLocalEdit : CrashBatch::kPayload;
  const bool local = batch_.kind == CrashBatch::kLocalEdit;
  const int count = 1 + static_cast<int>(random_() % kMaxObjectsPerBatch);
  std::set<std::string> ids;
  // The set drops repeated ids, so the loop draws until it has `count` distinct ones. It ends
  // because a batch takes at most 5 and the smaller pool has 16.
  while (static_cast<int>(ids.size()) < count) {
    // Local edits reach the server's objects as often as their own.
    if (!local || random_() % 2 == 0) {
      ids.insert(PoolId('s', kServerThreads, static_cast<int>(random_() % (kServerThreads + kServerMessages))));
    } else {
      ids.insert(PoolId('l', kLocalThreads, static_cast<int>(random_() % (kLocalThreads + kLocalMessages))));
    }
  }
  // Drawn in the order of the draws, not of the set, so that payload order
  // and root order differ.
  std::vector<std::string> order(ids.begin(), ids.end());
  // The standard leaves the way std::shuffle uses its draws to the library, so a writer and a
  // checker replaying one seed must be built with the same one.
  std::shuffle(order.begin(), order.end(), random_);
  int index = 0;
  for (const std::string& id : order) {
    batch_.objects.push_back(local ? LocalEdit(id, batch_.number, index) : ServerObject(id, batch_.number, index));
    ++index;
  }
  if (!local) {
    // Rises with the batch number, so a stored checkpoint names its payload: batch 7 gives
    // 1000007. Zero is kept for batches without a checkpoint.
    checkpoint_ = 1000000 + batch_.number;
    batch_.checkpoint = checkpoint_;
  }

  for (const std::shared_ptr<PbMessage>& object : batch_.objects) {
    const std::string id = IdOf(*object);
    // Creates a null entry for a new id, which the condition below then fills. A server copy that
    // loses to a local edit stays in batch_.objects and is still sent; the store has to make the
    // same choice.
    auto& slot = expected_[id];
    // Every server copy is newer than what is stored: it loses only to a
    // local edit.
    if (local || !slot || !Unsaved(*slot)) slot = object;
  }
  return batch_;
}

bool CrashWorkload::Write(Database* database, const CrashBatch& batch) {
  if (batch.kind == CrashBatch::kClaim) {
    proto::api::SavePayloadsRequest request;
    Changes changes(Changes::LOCAL);
    const bool claimed = database->GetSavePayloadsRequest(&request, &changes);
    // A claim that finds nothing is a success when the model has nothing unsaved either. The write
    // error is checked apart, since the returned flag alone would not tell it from an empty claim.
    return claimed == batch.claims && !changes.leveldb_write_error();
  }
  if (batch.kind == CrashBatch::kLocalEdit) {
    std::vector<const PbMessage*> objects;
    for (const auto& object : batch.objects) objects.push_back(object.get());
    Changes changes(Changes::LOCAL);
    return database->SaveObjects(objects, &changes);
  }
  proto::api::SyncerResponse response;
  Payload* payload = response.mutable_payloads();
  for (const auto& object : batch.objects) {
    if (const auto* thread = dynamic_cast<const Thread*>(object.get())) {
      *payload->add_threads() = *thread;
    } else {
      *payload->add_messages() = static_cast<const Message&>(*object);
    }
  }
  if (batch.checkpoint != 0) payload->set_update_checkpoint_usec(batch.checkpoint);
  Changes changes(Changes::NETWORK);
  return database->ApplySyncerResponse(response, &changes, Source::PARTIAL);
}

// The batch after the last acknowledged one may or may not have been committed, so each object may
// hold its value from before or after it. After a finished run that extra batch was not written,
// and the old values match.
CrashReport CheckCrashedDatabase(const std::string& data_folder, uint64_t seed, int acknowledged) {
  CrashReport report;
  // The state after the acknowledged batches, and after the one in flight.
  CrashWorkload workload(seed);
  for (int k = 0; k < acknowledged; ++k) workload.Next();
  // Must be a copy, since the next call to Next changes the workload's own map.
  const auto before = workload.expected();
  const int64_t checkpoint_before = workload.checkpoint();
  const CrashBatch& in_flight = workload.Next();
  const auto& after = workload.expected();

  Database database;
  leveldb::Status status;
  if (!database.Open(kCrashUserId, data_folder, kCrashServer, false, true, false, &status, nullptr)) {
    report.open_failed = true;
    report.details.push_back("the database did not open: " + status.ToString());
    return report;
  }
  Storage* storage = database.storage();

  int changed = 0;  // objects the batch in flight changes
  int landed = 0;   // of them, stored at its value
  for (const auto& [id, expected] : after) {
    const Type& type = Type::Of(ID::Type(id));
    std::unique_ptr<PbMessage> stored = type.New();
    const bool found = storage->Read(id, stored.get(), false);
    const PbMessage* old_value = nullptr;
    if (const auto it = before.find(id); it != before.end()) old_value = it->second.get();
    const PbMessage* value = found ? stored.get() : nullptr;
    const bool at_old = Same(value, old_value);
    const bool at_new = Same(value, expected.get());
    // Objects that the batch leaves equal cannot show whether it landed, so they are not counted.
    // A payload object that lost to a local edit is one of these.
    if (!Same(old_value, expected.get())) {
      ++changed;
      if (at_new) ++landed;
    }
    if (!at_old && !at_new) {
      ++report.lost;
      report.details.push_back("lost " + id + ": stored " + (found ? stored->ShortDebugString() : "nothing") +
                               ", expected " + expected->ShortDebugString() +
                               (old_value ? " or " + old_value->ShortDebugString() : std::string()));
    }
  }
  // With 4 objects changed, 0 or 4 landed is whole and 2 is a split. Local edits and claims must
  // land in one piece; a split payload is recorded under its own flag, without a detail line.
  if (landed > 0 && landed < changed) {
    const bool one_commit = in_flight.kind != CrashBatch::kPayload;
    (one_commit ? report.half_written : report.partial_payload) = true;
    if (one_commit) {
      report.details.push_back(std::string(in_flight.kind == CrashBatch::kClaim ? "claim " : "local edit ") +
                               std::to_string(in_flight.number) + " half written: " + std::to_string(landed) + " of " +
                               std::to_string(changed) + " objects");
    }
  }

  // Every stored thread and message is one the workload wrote.
  for (proto::id::Type type : {proto::id::THREAD, proto::id::MESSAGE}) {
    storage->ReadType(type, [&](const leveldb::Slice& id, const PbMessage&) {
      if (!after.count(id.ToString())) {
        ++report.unexpected;
        report.details.push_back("unexpected " + id.ToString());
      }
    });
  }

  // The checkpoint moves only past a payload stored whole.
  const std::string stored_checkpoint = database.preferences()->Get("update_checkpoint_usec");
  std::set<std::string> allowed;
  allowed.insert(checkpoint_before == 0 ? std::string() : std::to_string(checkpoint_before));
  // The old checkpoint stays allowed even when the whole payload landed, as the kill may come
  // before the new one is stored. When the payload changes nothing, 0 equals 0 and both values
  // pass, because the objects cannot tell.
  if (in_flight.kind == CrashBatch::kPayload && landed == changed) allowed.insert(std::to_string(in_flight.checkpoint));
  if (!allowed.count(stored_checkpoint)) {
    report.checkpoint_wrong = true;
    report.details.push_back("update checkpoint '" + stored_checkpoint + "' after " + std::to_string(landed) + " of " +
                             std::to_string(changed) + " objects of batch " + std::to_string(in_flight.number));
  }

  report.index_differences = IndexDifferences(storage, kCrashUserId);
  report.dirty_differences = DirtyMarkerDifferences(storage);
  report.checksum_differences = ChecksumDifferences(storage);
  for (const auto* lines : {&report.index_differences, &report.dirty_differences, &report.checksum_differences}) {
    for (const std::string& line : *lines) report.details.push_back(line);
  }

  // The host's next start: its upgrades write, so it comes last.
  Payload payload;
  if (!database.InitializeObjects(&payload)) {
    report.startup_failed = true;
    report.details.push_back("the start-up load failed");
    return report;
  }
  std::set<std::string> loaded;
  for (const Thread& thread : payload.threads()) loaded.insert(thread.id());
  std::set<std::string> stored;
  storage->ReadType(proto::id::THREAD,
                    [&](const leveldb::Slice& id, const PbMessage&) { stored.insert(id.ToString()); });
  // Compares ids, not contents, after the stored threads were read again behind the load's own
  // writes.
  if (loaded != stored) {
    report.startup_failed = true;
    report.details.push_back("the start-up load found " + std::to_string(loaded.size()) + " of " +
                             std::to_string(stored.size()) + " stored threads");
  }
  return report;
}

int CrashKillPoint(uint64_t seed, int batches) {
  // Another stream than the workload's, so that the kill point does not
  // follow its first draws.
  std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
  // The result runs from 0 to `batches` inclusive: for 20 batches, 0 kills the writer at once and
  // 20 lets it finish. `batches` must not be negative, as -1 would make the divisor zero.
  return static_cast<int>(random() % static_cast<uint64_t>(batches + 1));
}

CrashTrial RunCrashTrial(const std::string& writer, uint64_t seed, int batches, int kill_after, int deadline_ms) {
  CrashTrial trial;
  trial.kill_after = kill_after;
  const std::string data = NewTestPath();
  std::error_code ignored;
  std::filesystem::create_directories(data, ignored);
  // Beside the folder, so that what the writer said (a sanitizer's report,
  // say) can go with an error.
  const std::string log = data + ".log";
  // An empty error also means the writer was reaped, so its process is gone before the check opens
  // the same folder. On an error the folder is not checked and the report keeps its defaults.
  trial.run = RunAndKillWriter(writer, data, seed, batches, kill_after, deadline_ms, log);
  if (trial.run.error.empty()) {
    trial.report = CheckCrashedDatabase(data, seed, trial.run.acknowledged);
  } else {
    std::ifstream said(log);
    std::stringstream text;
    text << said.rdbuf();
    constexpr size_t kTail = 4000;
    const std::string all = text.str();
    trial.run.error += "; the writer's last words:\n" + (all.size() > kTail ? all.substr(all.size() - kTail) : all);
  }
  // Both outcomes delete the folder and the log, so whatever is needed to understand a failure
  // must already be in the trial.
  std::filesystem::remove_all(data, ignored);
  std::filesystem::remove(log, ignored);
  return trial;
}

}  // namespace syncer::testing
