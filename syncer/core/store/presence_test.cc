/*
 * Drives one Presence through its public calls under a hand-moved clock, so session ages are exact
 * to the second. Update feeds in sessions and records and hands back the reported ids; the queries
 * are then compared with what those ages should give. Held reads the kept sessions by clearing
 * them, so it doubles as the reset between rounds, and a check that needs the sessions has to come
 * before it. Ago uses the clock at the time of the call, so a session built before an Advance ages
 * with it.
 */
#include "syncer/core/store/presence.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::ManualClock;

const std::string kMe = "abcAEAmyself";
const std::string kUser = "abcAEAuser01";
const std::string kUser2 = "abcAEAuser02";
const std::string kThread = "abcAAAthrd1";
const std::string kThread2 = "abcAAAthrd2";
const std::string kFolder = "abcAOAfold1";

constexpr int64_t kStartSeconds = 1700000000;

class PresenceTest : public ::testing::Test {
 protected:
  // The time `seconds` before the clock's current second, in milliseconds.
  int64_t Ago(int64_t seconds) { return (clock_.Now() / 1000000 - seconds) * 1000; }

  Session MakeSession(const std::string& user, const std::string& session_id, const std::string& thread, int64_t now_ms,
                      bool active = true) {
    Session session;
    session.set_user_id(user);
    session.set_session_id(session_id);
    if (!thread.empty()) session.set_thread_id(thread);
    session.set_now(now_ms);
    session.set_active(active);
    return session;
  }

  // Applies the sessions and presences and returns what was reported.
  ChangesData Update(const std::vector<Session>& sessions, const std::vector<UserPresence>& presences = {}) {
    google::protobuf::RepeatedPtrField<Session> session_list(sessions.begin(), sessions.end());
    google::protobuf::RepeatedPtrField<UserPresence> presence_list(presences.begin(), presences.end());
    Changes changes(Changes::NETWORK);
    presence_.Update(session_list, presence_list, &changes);
    ChangesData data;
    changes.Serialize(&data, false);
    return data;
  }

  // What ClearSessions reports: every session held.
  std::vector<std::string> Held() {
    Changes changes(Changes::NETWORK);
    presence_.ClearSessions(&changes);
    ChangesData data;
    changes.Serialize(&data, false);
    return std::vector<std::string>(data.presence_ids().begin(), data.presence_ids().end());
  }

  std::set<std::string> ActiveIn(const std::string& container) {
    std::set<std::string> users;
    presence_.GetActiveUsers(container, &users);
    return users;
  }

  // The clock starts half a second past a whole second, and Ago drops the half: Ago(20) is
  // 1699999980000. Declared before presence_, the clock is built first and destroyed last.
  ManualClock clock_{kStartSeconds * 1000000 + 500000};
  Presence presence_{kMe};
};

TEST_F(PresenceTest, StaleSessionsAreReportedButNotKept) {
  struct Case {
    int64_t age;
    bool kept;
  };
  // The limit is more than 60 seconds: 61 is stale, 60 is kept, and a time 30 seconds ahead gives
  // a negative age and is kept. The sessions are inactive, so staleness alone decides.
  for (const Case& c : {Case{61, false}, Case{60, true}, Case{0, true}, Case{-30, true}, Case{3600, false}}) {
    const ChangesData reported = Update({MakeSession(kUser, "s1", kThread, Ago(c.age), false)});
    EXPECT_EQ(reported.presence_ids_size(), 2) << c.age;
    EXPECT_EQ(Held().empty(), !c.kept) << c.age;
  }
  // A session without a time is never stale.
  Session timeless = MakeSession(kUser, "s1", kThread, 0);
  // The 0 from MakeSession has to go: as a set time it would mean an age of 1700000000 seconds,
  // which is stale.
  timeless.clear_now();
  Update({timeless});
  EXPECT_FALSE(Held().empty());
}

TEST_F(PresenceTest, ActiveMeansActiveAndLessThanTwentySecondsOld) {
  struct Case {
    int64_t now_ms;
    bool active;
  };
  // At 19 seconds the session is active, at 20 no longer. Ago(20) + 999 is 1699999980999, which
  // truncates to 1699999980, still 20 seconds before the clock's 1700000000.
  const Case cases[] = {
      {Ago(19), true},
      {Ago(20), false},
      // Whole seconds: 19.001 seconds ago counts as 20.
      {Ago(20) + 999, false},
      {Ago(-120), true},
  };
  for (const Case& c : cases) {
    Update({MakeSession(kUser, "s1", kThread, c.now_ms)});
    EXPECT_EQ(presence_.IsOnline(kUser), c.active) << c.now_ms;
    EXPECT_EQ(ActiveIn(kThread).count(kUser) > 0, c.active) << c.now_ms;
    Held();
  }
  Session idle = MakeSession(kUser, "s1", kThread, Ago(1), false);
  Update({idle});
  EXPECT_FALSE(presence_.IsOnline(kUser));
  EXPECT_TRUE(ActiveIn(kThread).empty());
  // active2 counts for the containers, not for IsOnline.
  idle.set_active2(true);
  Update({idle});
  EXPECT_FALSE(presence_.IsOnline(kUser));
  EXPECT_EQ(ActiveIn(kThread), std::set<std::string>{kUser});
  // The signed-in user counts as online although no session or record of theirs was given.
  EXPECT_TRUE(presence_.IsOnline(kMe));
}

TEST_F(PresenceTest, AMovedWindowLeavesItsOldThread) {
  Session session = MakeSession(kUser, "s1", kThread, Ago(1));
  session.set_folder_union(kFolder);
  Update({session});
  EXPECT_EQ(ActiveIn(kThread), std::set<std::string>{kUser});
  EXPECT_EQ(ActiveIn(kFolder), std::set<std::string>{kUser});

  // The same user and session id make this a new state of the same window, not a second window.
  // The folder stays, so its entry must survive while the old thread's entry goes.
  Session moved = MakeSession(kUser, "s1", kThread2, Ago(0));
  moved.set_folder_union(kFolder);
  const ChangesData reported = Update({moved});
  EXPECT_TRUE(ActiveIn(kThread).empty());
  EXPECT_EQ(ActiveIn(kThread2), std::set<std::string>{kUser});
  EXPECT_EQ(ActiveIn(kFolder), std::set<std::string>{kUser});
  // The old session is reported too, so the page refreshes the old thread.
  const std::vector<std::string> ids(reported.presence_ids().begin(), reported.presence_ids().end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kThread), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), kThread2), ids.end());
}

// Two sessions of one user in one thread: the entry keeps the one seen
// latest. Which one it holds shows once the other has gone quiet.
TEST_F(PresenceTest, ALaterSessionReplacesTheContainerEntry) {
  struct Case {
    int64_t first_age, second_age;
    bool active_after_six_seconds;
  };
  // Both sessions are under 20 seconds old at first, so either would count. Six seconds on, ages
  // 15 and 5 have become 21 and 11, and just the younger one is still active. The rows swap the
  // order of arrival, so the result can't rest on which came last.
  for (const Case& c : {Case{15, 5, true}, Case{5, 15, true}}) {
    Held();
    // The second replaces the first only when it is later; had the wrong one
    // been kept, it would be 21 seconds old after the advance.
    Update({MakeSession(kUser, "s1", kThread, Ago(c.first_age)), MakeSession(kUser, "s2", kThread, Ago(c.second_age))});
    clock_.Advance(6 * 1000000);
    EXPECT_EQ(ActiveIn(kThread).count(kUser) > 0, c.active_after_six_seconds) << c.first_age << " " << c.second_age;
  }
}

TEST_F(PresenceTest, PruningRunsAtMostEveryFiveSeconds) {
  Session timeless = MakeSession(kUser2, "s9", "", 0);
  timeless.clear_now();
  // The session is 58 seconds old here, 62 after the first advance and 63 after the second. This
  // first Update has no earlier pass to wait for, so the 5 seconds count from it.
  Update({MakeSession(kUser, "s1", kThread, Ago(58), false), timeless});
  EXPECT_TRUE(Update({}).presence_ids().empty());

  clock_.Advance(4 * 1000000);  // 62 seconds old now, but no pass is due
  EXPECT_TRUE(Update({}).presence_ids().empty());
  clock_.Advance(1 * 1000000);
  const ChangesData pruned = Update({});
  EXPECT_EQ(std::vector<std::string>(pruned.presence_ids().begin(), pruned.presence_ids().end()),
            (std::vector<std::string>{kUser, kThread}));
  EXPECT_EQ(Held(), std::vector<std::string>{kUser2});
}

TEST_F(PresenceTest, QuietContainerEntriesAreDroppedSilently) {
  Update({MakeSession(kUser, "s1", kThread, Ago(0))});
  // At 30 seconds the session is past the 20 of an active one but within the 60 of a stale one, so
  // the pass removes its container entry and nothing else.
  clock_.Advance(30 * 1000000);
  const ChangesData pruned = Update({});
  EXPECT_TRUE(pruned.presence_ids().empty());
  EXPECT_TRUE(ActiveIn(kThread).empty());
  // The session itself is not stale and stays.
  EXPECT_FALSE(Held().empty());
}

TEST_F(PresenceTest, ClearSessionsKeepsPresenceRecords) {
  EXPECT_TRUE(Held().empty());
  UserPresence presence;
  presence.set_user_id(kUser);
  // A user without sessions is online while last reached less than 300 seconds ago: 299 counts,
  // the 300 below does not.
  presence.set_last_reachable(Ago(299));
  const ChangesData reported = Update({}, {presence});
  EXPECT_EQ(std::vector<std::string>(reported.presence_ids().begin(), reported.presence_ids().end()),
            std::vector<std::string>{kUser});
  Held();
  EXPECT_TRUE(presence_.IsOnline(kUser));
  // Replaced without a time comparison.
  presence.set_last_reachable(Ago(300));
  Update({}, {presence});
  EXPECT_FALSE(presence_.IsOnline(kUser));
}

TEST_F(PresenceTest, ThreadActiveElsewhere) {
  Update({MakeSession(kMe, "own1", kThread, Ago(1))});
  EXPECT_FALSE(presence_.IsThreadActiveElsewhere(kThread));
  // Updates add up: own1 is still held, so the thread now has two active sessions of the signed-in
  // user. One alone is just their own window and does not count.
  Update({MakeSession(kMe, "own2", kThread, Ago(1))});
  EXPECT_TRUE(presence_.IsThreadActiveElsewhere(kThread));
  EXPECT_FALSE(presence_.IsThreadActiveElsewhere(kThread2));
  Update({MakeSession(kUser, "s1", kThread2, Ago(1), false)});
  EXPECT_FALSE(presence_.IsThreadActiveElsewhere(kThread2));
  // Same session id and same `now` as the idle copy before it: an equal time does not keep the new
  // state out.
  Update({MakeSession(kUser, "s1", kThread2, Ago(1))});
  EXPECT_TRUE(presence_.IsThreadActiveElsewhere(kThread2));
}

TEST_F(PresenceTest, InfoTakesTheBestDeviceAndTheDocuments) {
  Session phone = MakeSession(kUser, "s1", kThread, Ago(1));
  phone.set_active2(true);
  phone.set_device(proto::http::Device::IPHONE);
  phone.set_mode(Session::DOCUMENT_MODE);
  phone.set_document_id("doc-phone");
  Session desktop = phone;
  desktop.set_session_id("s2");
  desktop.set_device(proto::http::Device::MAC);
  desktop.set_document_id("doc-desktop");
  desktop.set_editing(true);
  // Copied from the phone, so it still carries doc-phone. In folder mode the document must not be
  // listed, or the id would appear twice below.
  Session folder = phone;
  folder.set_session_id("s3");
  folder.set_device(proto::http::Device::WEB);
  folder.set_mode(Session::FOLDER_MODE);
  // Active but not active2: not counted.
  Session half = phone;
  // WINDOWS ranks above MAC, so counting this session would show in the device expected below.
  half.set_session_id("s4");
  half.set_active2(false);
  half.set_device(proto::http::Device::WINDOWS);
  Update({phone, desktop, folder, half});

  Presence::Info info;
  presence_.GetInfo(kUser, &info);
  EXPECT_TRUE(info.online);
  EXPECT_EQ(info.device, proto::http::Device::MAC);
  EXPECT_EQ(info.editing_doc_ids, std::vector<std::string>{"doc-desktop"});
  EXPECT_EQ(info.active_doc_ids, std::vector<std::string>{"doc-phone"});

  // A better device given by the caller is kept.
  Presence::Info windows;
  windows.device = proto::http::Device::WINDOWS;
  presence_.GetInfo(kUser, &windows);
  EXPECT_EQ(windows.device, proto::http::Device::WINDOWS);
}

TEST_F(PresenceTest, InfoFromThePresenceRecord) {
  UserPresence presence;
  presence.set_user_id(kUser);
  // The 123 milliseconds are truncated away, leaving kStartSeconds - 1000. This time gives the
  // result, not the older last_reachable.
  presence.set_last_active(Ago(1000) + 123);
  presence.set_last_reachable(Ago(2000));
  Update({}, {presence});
  Presence::Info info;
  presence_.GetInfo(kUser, &info);
  EXPECT_FALSE(info.online);
  EXPECT_EQ(info.last_online, kStartSeconds - 1000);

  presence.set_last_reachable(Ago(10));
  Update({}, {presence});
  Presence::Info reachable;
  presence_.GetInfo(kUser, &reachable);
  EXPECT_TRUE(reachable.online);
  // For an online user last_online is left as the caller set it, although the record has a
  // last_active.
  EXPECT_EQ(reachable.last_online, 0);

  Presence::Info unknown;
  presence_.GetInfo(kUser2, &unknown);
  EXPECT_FALSE(unknown.online);
  EXPECT_EQ(unknown.last_online, 0);
}

TEST_F(PresenceTest, MessagingUsers) {
  Session chatting = MakeSession(kUser, "s1", "", Ago(1));
  // The list is comma separated, an id optionally followed by a dash and a number. The second id
  // has no number and comes out as 0 below.
  chatting.set_messaging(kThread + "-4," + kThread2);
  Session idle = MakeSession(kUser2, "s2", "", Ago(1), false);
  idle.set_messaging(kThread + "-9");
  // Contains the id only as part of a longer one.
  Session longer = MakeSession("abcAEAuser03", "s3", "", Ago(1));
  longer.set_messaging(kThread + "x-2");
  Update({chatting, idle, longer});

  std::map<std::string, int64_t> users;
  presence_.GetMessagingUsers(kThread, &users);
  EXPECT_EQ(users, (std::map<std::string, int64_t>{{kUser, 4}}));
  users.clear();
  presence_.GetMessagingUsers(kThread2, &users);
  EXPECT_EQ(users, (std::map<std::string, int64_t>{{kUser, 0}}));
}

TEST_F(PresenceTest, ConcurrentUpdatesAndQueries) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        presence_.IsOnline(kUser);
        presence_.IsThreadActiveElsewhere(kThread);
        std::set<std::string> users;
        presence_.GetActiveUsers(kThread, &users);
        Presence::Info info;
        presence_.GetInfo(kUser, &info);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    // Seven session ids against two threads: 7 is odd, so s0 is in kThread2 at i = 0 and in
    // kThread at i = 7, a move each time it returns. Ages run from 0 to 89 seconds, covering
    // active, quiet and stale.
    Update({MakeSession(kUser, "s" + std::to_string(i % 7), i % 2 ? kThread : kThread2, Ago(i % 90))});
    if (i % 50 == 0) Held();
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  Update({MakeSession(kUser, "last", kThread, Ago(0))});
  EXPECT_EQ(ActiveIn(kThread).count(kUser), 1u);
}

}  // namespace
}  // namespace syncer
