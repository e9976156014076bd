// Local edits against everything the server may do to them, in any order:
// a seeded random interleaving of edits, claims, failed sends, replies
// (answered, unanswered, late and so older) and server payloads, checked
// after every step; and a local edit made while a payload of many roots is
// being applied.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rollouts.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/checksum.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"
#include "testing/test_database.h"

namespace syncer {
namespace {

// The fields local edits and the server's own edits set.
constexpr int kFields[] = {6, 43, 66};
constexpr int kObjects = 3;

std::string* FieldOf(Thread* thread, int number) {
  switch (number) {
    case 6:
      return thread->mutable_title();
    case 43:
      return thread->mutable_canned_doc();
    default:
      return thread->mutable_welcome_template_for_workgroup_id();
  }
}
std::string ValueOf(const Thread& thread, int number) { return *FieldOf(const_cast<Thread*>(&thread), number); }

bool Lists(const Thread& thread, int number) {
  for (int field : thread.dirty()) {
    if (field == number) return true;
  }
  for (int field : thread.pending()) {
    if (field == number) return true;
  }
  return false;
}

// One client store and the server it talks to.
class World {
 public:
  explicit World(uint32_t seed) : random_(seed) {
    // Two objects the server and the client already share, and one made
    // here that the server has not seen.
    for (int k = 0; k < kObjects - 1; ++k) {
      const std::string id = "abcAAAprop" + std::to_string(k);
      ids_[k] = id;
      Thread& server = server_[id];
      server.set_id(id);
      server.set_root_id(id);
      server.set_sequence(1);
      server.set_part_checksum(1001);
      for (int field : kFields) *FieldOf(&server, field) = "initial";
      Payload payload;
      *payload.add_threads() = server;
      Changes changes(Changes::NETWORK);
      EXPECT_TRUE(storage_.WritePayload(payload, &changes, Source::LISTEN));
    }
    temp_id_ = ID::NewTempId(proto::id::THREAD);
    Thread made;
    made.set_id(temp_id_);
    Edit(&made, kFields[0], kObjects - 1);
    Changes changes(Changes::LOCAL);
    EXPECT_TRUE(storage_.SaveObject(&made, &changes));
  }

  // One random step; false when the store broke the rule.
  bool Step(std::string* what) {
    switch (std::uniform_int_distribution<int>(0, 9)(random_)) {
      case 0:
      case 1:
      case 2:
        return LocalEdit(what);
      case 3:
      case 4:
        return Claim(what);
      case 5:
      case 6:
        return DeliverReply(what);
      case 7:
        return ServerEdit(what);
      case 8:
        return ServerEcho(what);
      default:
        return StalePush(what);
    }
  }

  // Every field whose last local edit no reply has confirmed still holds the
  // edit's value and is in the dirty or pending list of the stored copy.
  bool Check(std::string* failure) {
    for (int k = 0; k < kObjects; ++k) {
      Thread stored;
      const std::string id = LocalId(k);
      if (!storage_.Read(id, &stored, true)) {
        *failure = "object " + id + " is gone";
        return false;
      }
      if (stored.deleted()) {
        *failure = "object " + id + " was deleted";
        return false;
      }
      for (const auto& [field, edit] : edits_[k]) {
        if (edit.confirmed) continue;
        if (ValueOf(stored, field) != edit.value || !Lists(stored, field)) {
          *failure = "field " + std::to_string(field) + " of " + id + " lost its edit " + edit.value + ": it holds '" +
                     ValueOf(stored, field) + "' and is " + (Lists(stored, field) ? "" : "not ") + "dirty or pending";
          return false;
        }
      }
    }
    return true;
  }

 private:
  struct LocalEdit_ {
    std::string value;
    bool confirmed = false;
  };
  struct Upload {
    Payload sent;
    Payload response;
  };

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  // The id the page knows the object by: the server id once known here.
  std::string LocalId(int k) { return k < kObjects - 1 ? ids_[k] : temp_id_; }
  // The object an answer is for: by its server id, or by the temporary id
  // the object made here had.
  int ObjectOf(const std::string& id, const std::string& temp_id) {
    for (int k = 0; k < kObjects; ++k) {
      if (!ids_[k].empty() && ids_[k] == id) return k;
    }
    return id == temp_id_ || temp_id == temp_id_ ? kObjects - 1 : -1;
  }

  void Edit(Thread* thread, int field, int k) {
    const std::string value = "edit" + std::to_string(next_value_++);
    *FieldOf(thread, field) = value;
    bool listed = false;
    for (int number : thread->dirty()) listed = listed || number == field;
    if (!listed) thread->add_dirty(field);
    edits_[k][field] = {value, false};
  }

  bool LocalEdit(std::string* what) {
    const int k = Pick(kObjects);
    const int field = kFields[Pick(3)];
    Thread stored;
    if (!storage_.Read(LocalId(k), &stored, true)) return true;
    Edit(&stored, field, k);
    *what = "edit " + std::to_string(field) + " of " + stored.id();
    Changes changes(Changes::LOCAL);
    return storage_.SaveObject(&stored, &changes);
  }

  bool Claim(std::string* what) {
    Upload upload;
    std::string client_id;
    int64_t sequence = 0;
    Changes changes(Changes::LOCAL);
    if (!storage_.ClaimDirtyObjects(&upload.sent, &client_id, &sequence, &changes)) {
      *what = "claim of nothing";
      return true;
    }
    if (Chance(0.15)) {
      *what = "claim, send failed";
      return storage_.UnclaimDirtyObjects();
    }
    *what = "claim of";
    for (const Thread& sent : upload.sent.threads()) {
      *what += " " + sent.id();
      // The server takes the fields the upload names, and may not answer.
      const bool made_here = ID::IsTempId(sent.id());
      std::string id = sent.id();
      if (made_here) {
        if (ids_[kObjects - 1].empty()) ids_[kObjects - 1] = "abcAAAprop" + std::to_string(kObjects - 1);
        id = ids_[kObjects - 1];
      }
      if (Chance(0.2)) {
        *what += " (unanswered)";
        continue;
      }
      if (Chance(0.1) && RollBack(id, sent.sequence(), &upload.response)) {
        *what += " (answered by a server that lost its recent versions)";
        continue;
      }
      Thread& server = server_[id];
      if (server.sequence() > 0) history_[id].push_back(server);
      server.set_id(id);
      server.set_root_id(id);
      if (id == ids_[kObjects - 1]) server.set_temp_id(temp_id_);
      server.set_sequence(server.sequence() + 1);
      server.set_part_checksum(1000 + server.sequence());
      std::set<int> fields(sent.dirty().begin(), sent.dirty().end());
      fields.insert(sent.pending().begin(), sent.pending().end());
      for (int field : fields) *FieldOf(&server, field) = ValueOf(sent, field);
      *upload.response.add_threads() = server;
    }
    uploads_.push_back(std::move(upload));
    return true;
  }

  // A server that fails over to an older state of its own answers with a
  // version older than the one the upload was based on, without the upload's
  // fields.
  bool RollBack(const std::string& id, int64_t based_on, Payload* response) {
    std::vector<Thread>& old = history_[id];
    for (size_t i = old.size(); i-- > 0;) {
      if (old[i].sequence() >= based_on) continue;
      server_[id] = old[i];
      old.resize(i);
      *response->add_threads() = server_[id];
      return true;
    }
    return false;
  }

  // Replies may come late, after later ones: then they are older than the
  // local copy.
  bool DeliverReply(std::string* what) {
    if (uploads_.empty()) return true;
    const int i = Pick(static_cast<int>(uploads_.size()));
    const Upload upload = uploads_[i];
    uploads_.erase(uploads_.begin() + i);
    *what = "reply with " + std::to_string(upload.response.threads_size()) + " of " +
            std::to_string(upload.sent.threads_size());
    Changes changes(Changes::NETWORK);
    if (!storage_.SavePayloads(upload.sent, upload.response, &changes)) return false;
    // What the answer carries, the server has.
    for (const Thread& answer : upload.response.threads()) {
      const int k = ObjectOf(answer.id(), answer.temp_id());
      if (k < 0) continue;
      for (auto& [field, edit] : edits_[k]) {
        if (ValueOf(answer, field) == edit.value) edit.confirmed = true;
      }
    }
    return true;
  }

  // Someone else edits an object the server knows; the server pushes it.
  bool ServerEdit(std::string* what) {
    const int k = Pick(kObjects);
    if (ids_[k].empty() || !server_.count(ids_[k])) return true;
    Thread& server = server_[ids_[k]];
    history_[ids_[k]].push_back(server);
    const int field = kFields[Pick(3)];
    server.set_sequence(server.sequence() + 1);
    server.set_part_checksum(1000 + server.sequence());
    *FieldOf(&server, field) = "server" + std::to_string(next_value_++);
    *what = "server edit " + std::to_string(field) + " of " + ids_[k];
    return Push(server);
  }
  bool ServerEcho(std::string* what) {
    const int k = Pick(kObjects);
    if (ids_[k].empty() || !server_.count(ids_[k])) return true;
    *what = "server echo of " + ids_[k];
    return Push(server_[ids_[k]]);
  }
  bool StalePush(std::string* what) {
    const int k = Pick(kObjects);
    if (ids_[k].empty() || history_[ids_[k]].empty()) return true;
    const std::vector<Thread>& old = history_[ids_[k]];
    *what = "stale push of " + ids_[k];
    return Push(old[Pick(static_cast<int>(old.size()))]);
  }
  bool Push(const Thread& thread) {
    Payload payload;
    *payload.add_threads() = thread;
    Changes changes(Changes::NETWORK);
    return storage_.WritePayload(payload, &changes, Source::LISTEN);
  }

  std::mt19937 random_;
  syncer::testing::TestDatabase test_;
  Checksum checksum_{test_.db()};
  LocalIndexes local_indexes_{"abcAEAself1", proto::rollouts::RolloutState()};
  Storage storage_{test_.db(), &checksum_, &local_indexes_, nullptr};

  std::string ids_[kObjects];  // server ids, once known
  std::string temp_id_;
  std::map<std::string, Thread> server_;                // by server id
  std::map<std::string, std::vector<Thread>> history_;  // earlier server versions
  std::map<int, LocalEdit_> edits_[kObjects];           // the last local edit of each field
  std::vector<Upload> uploads_;                         // sent, reply not yet applied
  int next_value_ = 0;
};

// SYNCER_INTERLEAVING_SEED=<n> runs that one seed alone.
TEST(InterleavingsTest, NoLocalEditIsLostWhateverTheServerDoes) {
  constexpr int kRuns = 60;
  constexpr int kSteps = 80;
  std::vector<uint32_t> seeds;
  if (const char* seed = std::getenv("SYNCER_INTERLEAVING_SEED")) {
    seeds.push_back(static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)));
  } else {
    for (uint32_t seed = 1; seed <= kRuns; ++seed) seeds.push_back(seed);
  }
  for (uint32_t seed : seeds) {
    World world(seed);
    std::string failure;
    ASSERT_TRUE(world.Check(&failure)) << "seed " << seed << ", at the start: " << failure;
    std::vector<std::string> steps;
    for (int step = 0; step < kSteps; ++step) {
      std::string what;
      const bool stored = world.Step(&what);
      // A step with nothing to act on leaves no line.
      if (!what.empty()) steps.push_back(what);
      std::string trail;
      for (const std::string& s : steps) trail += "\n  " + s;
      ASSERT_TRUE(stored) << "seed " << seed << " (SYNCER_INTERLEAVING_SEED=" << seed << "), a write failed:" << trail;
      ASSERT_TRUE(world.Check(&failure)) << "seed " << seed << " (SYNCER_INTERLEAVING_SEED=" << seed << "): " << failure
                                         << "\nafter:" << trail;
    }
  }
}

// A payload of many roots is applied one root at a time, each under the lock
// with its own decision, while the page edits an object of a later root: the
// edit survives whichever comes first.
TEST(InterleavingsTest, AnEditBetweenTheRootsOfAPayloadSurvives) {
  constexpr int kRoots = 400;
  constexpr int kAttempts = 5;
  int between = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    syncer::testing::TestDatabase test;
    Checksum checksum(test.db());
    LocalIndexes local_indexes("abcAEAself1", proto::rollouts::RolloutState());
    Storage storage(test.db(), &checksum, &local_indexes, nullptr);
    auto id_of = [](int i) {
      std::string digits = std::to_string(i);
      return "abcAAAr" + std::string(4 - digits.size(), '0') + digits;
    };
    Payload stored;
    Payload payload;
    for (int i = 0; i < kRoots; ++i) {
      Thread* thread = stored.add_threads();
      thread->set_id(id_of(i));
      thread->set_sequence(1);
      thread->set_part_checksum(1);
      thread->set_title("first");
      Thread* newer = payload.add_threads();
      *newer = *thread;
      newer->set_sequence(2);
      newer->set_part_checksum(2);
      newer->set_title("server");
    }
    Changes first(Changes::NETWORK);
    ASSERT_TRUE(storage.WritePayload(stored, &first, Source::LISTEN));

    std::atomic<bool> edit_saved{false};
    bool landed_between = false;
    std::thread editor([&] {
      // Once the first root is in, edit the last one.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      Thread probe;
      while (std::chrono::steady_clock::now() < deadline) {
        if (storage.Read(id_of(0), &probe, false) && probe.sequence() == 2) break;
        std::this_thread::yield();
      }
      Thread last;
      ASSERT_TRUE(storage.Read(id_of(kRoots - 1), &last, false));
      landed_between = last.sequence() == 1;
      last.set_title("local");
      last.add_dirty(6);
      Changes changes(Changes::LOCAL);
      EXPECT_TRUE(storage.SaveObject(&last, &changes));
      edit_saved = true;
    });
    Changes changes(Changes::NETWORK);
    EXPECT_TRUE(storage.WritePayload(payload, &changes, Source::LISTEN));
    editor.join();
    ASSERT_TRUE(edit_saved);
    if (landed_between) ++between;

    Thread last;
    ASSERT_TRUE(storage.Read(id_of(kRoots - 1), &last, false));
    EXPECT_EQ(last.title(), "local");
    ASSERT_EQ(last.dirty_size(), 1);
    EXPECT_EQ(last.dirty(0), 6);
    Thread other;
    ASSERT_TRUE(storage.Read(id_of(kRoots - 2), &other, false));
    EXPECT_EQ(other.title(), "server");
  }
  ::testing::Test::RecordProperty("edits_between_roots", between);
}

}  // namespace
}  // namespace syncer
