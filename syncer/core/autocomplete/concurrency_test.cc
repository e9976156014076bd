// Queries and writes from several threads at once, under the index's lock.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/autocomplete/autocomplete.h"
#include "testing/autocomplete_peer.h"

namespace syncer {
namespace {

constexpr int kFolder = proto::autocomplete::FOLDER;
constexpr int kUser = proto::autocomplete::USER;
constexpr int kChannel = proto::autocomplete::CHANNEL_THREAD;
constexpr int kEmoji = proto::autocomplete::EMOJI;

Folder MakeFolder(const std::string& id, const std::string& title) {
  Folder folder;
  folder.set_id(id);
  folder.set_title(title);
  return folder;
}

Thread MakeChannel(const std::string& id, const std::string& title, int64_t updated_usec) {
  Thread thread;
  thread.set_id(id);
  thread.set_thread_class(proto::threads::ThreadEnum::CHANNEL);
  thread.mutable_inbox_record()->set_effective_title(title);
  thread.set_updated_usec(updated_usec);
  return thread;
}

// The first indexes of a process, made on many threads at once, race to
// make the emoji entries they all copy: they must be made once, whole, and
// each index must get all of them. First in this file, so that nothing made
// them before.
TEST(AutocompleteConcurrencyTest, IndexesMadeAtOnceAllStartWithTheEmojiEntries) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<int> found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen, &found] {
      Autocomplete index(proto::rollouts::RolloutState(), "me");
      found[t] = index.CountMatches("heart", kEmoji);
      seen[t] = AutocompletePeer(&index).Describe();
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::unique_ptr<Autocomplete> added = AutocompletePeer::WithEmojiAddedOneByOne();
  const std::vector<std::string> expected = AutocompletePeer(added.get()).Describe();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], expected) << t;
    EXPECT_GT(found[t], 10) << t;
  }
}

// Writers flip objects between two names while readers query both names: a
// reader sees each object wholly before or wholly after a write, never its
// new words with its old name, and the index ends consistent.
TEST(AutocompleteConcurrencyTest, QueriesSeeWholeWrites) {
  Autocomplete index(proto::rollouts::RolloutState(), "me");
  constexpr int kObjects = 8;
  constexpr int kRounds = 200;
  std::atomic<int> torn{0};
  std::atomic<int> seen{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kObjects; ++i) {
        const std::string n = std::to_string(i);
        index.AddFolder(MakeFolder("O" + n, round % 2 ? "Green Pear" : "Red Apple"));
        index.AddThread(MakeChannel("t" + n, round % 2 ? "Green Pear" : "Red Apple", round), false);
      }
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      User user;
      user.set_id("E" + std::to_string(round));
      user.set_name("Person Number" + std::to_string(round));
      Contact contact;
      contact.set_id("J" + std::to_string(round));
      contact.set_affinity(round);
      index.AddContact(user, contact);
      index.RemoveTokensForIds({{"temp:E" + std::to_string(round), "E" + std::to_string(round)}});
    }
  });
  for (int reader = 0; reader < 3; ++reader) {
    threads.emplace_back([&, reader] {
      for (int round = 0; round < kRounds; ++round) {
        const char* query = (round + reader) % 2 ? "green pear" : "red apple";
        proto::autocomplete::Results results;
        index.FindMatches(query, &results, kFolder | kChannel, -1, nullptr, nullptr);
        for (const auto& group : results.results()) {
          for (const auto& entry : group.entries()) {
            ++seen;
            std::string name;
            if (!index.GetDisplayName(entry.id(), &name)) ++torn;
            // A whole-name match scores the same whatever the round.
            const float expected = entry.id()[0] == 'O' ? 70.0f : 10.0f + 15 + 45 + 0.7f;
            if (entry.score() != expected) ++torn;
            if (entry.id()[0] == 't' && (entry.matches_size() != 1 ||
                                         entry.matches(0).text() != (query[0] == 'g' ? "Green Pear" : "Red Apple"))) {
              ++torn;
            }
          }
        }
        index.CountMatches("person", kUser);
        index.CountMatches("", kEmoji);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen.load(), 0);
  AutocompletePeer peer(&index);
  EXPECT_EQ(peer.CheckInvariants(), "");
  EXPECT_EQ(index.CountMatches("green pear", kFolder | kChannel), 2 * kObjects);
  EXPECT_EQ(index.CountMatches("red", kFolder | kChannel), 0);
  EXPECT_EQ(index.CountMatches("person", kUser), kRounds);
}

// An empty replacement map is answered without the lock, so a caller that
// holds other locks never waits here for nothing.
TEST(AutocompleteConcurrencyTest, RemovingNoIdsTakesNoLock) {
  Autocomplete index(proto::rollouts::RolloutState(), "me");
  index.mutex()->Lock();
  std::promise<void> done;
  std::thread remover([&] {
    index.RemoveTokensForIds({});
    done.set_value();
  });
  const auto status = done.get_future().wait_for(std::chrono::seconds(30));
  index.mutex()->Unlock();
  remover.join();
  EXPECT_EQ(status, std::future_status::ready);
}

// Indexes are made at the same time from the one list of emoji names.
TEST(AutocompleteConcurrencyTest, IndexesAreBuiltConcurrently) {
  std::vector<int> counts(4, 0);
  std::vector<std::thread> threads;
  for (int& count : counts) {
    threads.emplace_back([&count] {
      Autocomplete index(proto::rollouts::RolloutState(), "me");
      count = index.CountMatches("", kEmoji);
    });
  }
  for (std::thread& t : threads) t.join();
  for (int count : counts) EXPECT_EQ(count, 1726);
}

}  // namespace
}  // namespace syncer
