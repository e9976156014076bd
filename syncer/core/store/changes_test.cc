/*
 * Drives syncer::Changes through its public methods with small hand-made objects and checks what
 * comes out: the ChangesData that Serialize fills, the sets IndexIds returns, the answer of
 * empty() and the text of the log line. A typical test makes a record, reports facts to it,
 * serialises it through the Serialized helper and compares counts, order and flags. Two randomised
 * tests check lists of ids against plain ordered sets kept beside the record. Where elapsed time
 * is compared, a ManualClock is made before the record, because the record takes its start time
 * when it is constructed. The free parsers ParseMessagingList and FolderUnionIds are checked
 * directly.
 */
#include "syncer/core/store/changes.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/arena.h>
#include <gtest/gtest.h>

#include "syncer/core/types/document.h"
#include "syncer/core/types/message.h"
#include "syncer/core/types/section.h"
#include "syncer/core/types/thread.h"
#include "syncer/core/types/unknown_type.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace syncer {
namespace {

using syncer::testing::LogCapture;
using syncer::testing::ManualClock;

// Each id is 11 characters long, the width FolderUnionIds cuts at. kThreadId sorts before
// kThreadId2, and the expected orders below rely on that.
const std::string kThreadId = "abcAAAthrd1";
const std::string kThreadId2 = "abcAAAthrd2";
const std::string kDocumentId = "abcABAdocum";
const std::string kSectionId = "abcACAsectn";
const std::string kMessageId = "abcADAmessg";

// Builds the smallest object the record accepts: an id and, when asked, one entry in the repeated
// dirty field. Having an entry there is what makes the object dirty for the cache policies.
template <typename T>
T Object(const std::string& id, bool dirty = false) {
  T object;
  object.set_id(id);
  if (dirty) object.add_dirty(6);
  return object;
}

// Serialises into a message that is not on the record's arena, so the objects are copied rather
// than lent and the result may outlive the record. That is what permits passing a temporary
// record, as EveryFieldInOrder does at its end.
ChangesData Serialized(const Changes& changes, bool for_js = false) {
  ChangesData data;
  changes.Serialize(&data, for_js);
  return data;
}

// One row of the policy table: the policy, the object's type and state, and whether a copy is
// expected. The type is a proto::id::Type value kept as a plain int.
struct CacheCase {
  Changes::CachePolicy policy;
  int type;
  bool dirty;
  bool copied;
};

class CachePolicyTest : public ::testing::TestWithParam<CacheCase> {};

// Adds one object and counts the copies in the list that belongs to its type. A row with a type
// the switch does not handle would add nothing and fail the last check, which wants one id, so a
// new type needs a new branch here.
TEST_P(CachePolicyTest, CopiesWhatThePolicySays) {
  const CacheCase& c = GetParam();
  Changes changes(Changes::NETWORK);
  changes.set_cache_policy(c.policy);
  int copies = 0;
  switch (c.type) {
    case proto::id::THREAD:
      changes.AddObject(types::Thread(), Object<Thread>(kThreadId, c.dirty), false);
      copies = Serialized(changes).data().threads_size();
      break;
    case proto::id::SECTION:
      changes.AddObject(types::Section(), Object<Section>(kSectionId, c.dirty), false);
      copies = Serialized(changes).data().sections_size();
      break;
    case proto::id::MESSAGE:
      changes.AddObject(types::Message(), Object<Message>(kMessageId, c.dirty), false);
      copies = Serialized(changes).data().messages_size();
      break;
  }
  EXPECT_EQ(copies, c.copied ? 1 : 0);
  // The object is recorded whether or not it is copied.
  EXPECT_EQ(Serialized(changes).ids_size(), 1);
}

// Rows that differ in one field isolate one rule. Under CACHE_DIRTY_ONLY a clean THREAD is copied
// and a clean MESSAGE is not, since THREAD is primed. Under CACHE_ALL_BUT_CLEAN_SECTIONS the clean
// SECTION is left out while the clean MESSAGE is copied. The CACHE_NONE rows use dirty objects,
// one of them of a primed type, to show that neither property gets past that policy.
INSTANTIATE_TEST_SUITE_P(
    Policies, CachePolicyTest,
    ::testing::Values(CacheCase{Changes::CACHE_DIRTY_ONLY, proto::id::MESSAGE, false, false},
                      CacheCase{Changes::CACHE_DIRTY_ONLY, proto::id::MESSAGE, true, true},
                      CacheCase{Changes::CACHE_DIRTY_ONLY, proto::id::THREAD, false, true},
                      CacheCase{Changes::CACHE_DIRTY_ONLY, proto::id::SECTION, false, false},
                      CacheCase{Changes::CACHE_DIRTY_ONLY, proto::id::SECTION, true, true},
                      CacheCase{Changes::CACHE_ALL_BUT_CLEAN_SECTIONS, proto::id::SECTION, false, false},
                      CacheCase{Changes::CACHE_ALL_BUT_CLEAN_SECTIONS, proto::id::SECTION, true, true},
                      CacheCase{Changes::CACHE_ALL_BUT_CLEAN_SECTIONS, proto::id::MESSAGE, false, true},
                      CacheCase{Changes::CACHE_ALL, proto::id::SECTION, false, true},
                      CacheCase{Changes::CACHE_ALL, proto::id::MESSAGE, false, true},
                      CacheCase{Changes::CACHE_NONE, proto::id::THREAD, true, false},
                      CacheCase{Changes::CACHE_NONE, proto::id::SECTION, true, false}));

TEST(AddObjectTest, ARepeatedIdIsRecordedOnce) {
  // The clock stands still for the whole test, which is why the log line can be expected to say
  // 0ms.
  ManualClock clock;
  LogCapture log;
  Changes changes(Changes::NETWORK);
  Thread thread = Object<Thread>(kThreadId);
  changes.AddObject(types::Thread(), thread, false);
  // The second report carries sequence 2 under the same id. The copy must still read 0: the first
  // report decides what is kept, and a later state of the object does not replace it.
  thread.set_sequence(2);
  changes.AddObject(types::Thread(), thread, false);
  const ChangesData data = Serialized(changes);
  EXPECT_EQ(data.ids_size(), 1);
  ASSERT_EQ(data.data().threads_size(), 1);
  EXPECT_EQ(data.data().threads(0).sequence(), 0);
  changes.Log(Source::LISTEN);
  EXPECT_TRUE(log.Contains("LISTEN: 1 THREAD: 1 total in 0ms")) << ::testing::PrintToString(log.messages());
}

TEST(AddObjectTest, CellSectionsAreRefused) {
  LogCapture log;
  Changes changes(Changes::LOCAL);
  // The section is dirty, so the default policy would have copied it. The refusal has to come
  // before any recording: the record stays empty and lists no id.
  changes.AddObject(types::CellSection(), Object<Section>("s:row;col", true), false);
  EXPECT_TRUE(log.Contains("AddObject should not be called on cell: s:row;col"));
  EXPECT_TRUE(changes.empty(false));
  EXPECT_EQ(Serialized(changes).ids_size(), 0);
}

// An id that names one list and a message of another class: recorded, never
// copied into the wrong list.
TEST(AddObjectTest, AMessageOfTheWrongClassIsNotCopied) {
  LogCapture log;
  Changes changes(Changes::NETWORK);
  // With CACHE_ALL the policy cannot be the reason for a missing copy, which leaves the mismatch
  // between the thread id and the Document message.
  changes.set_cache_policy(Changes::CACHE_ALL);
  changes.AddObject(types::Document(), Object<Document>(kThreadId), false);
  const ChangesData data = Serialized(changes);
  EXPECT_EQ(data.ids_size(), 1);
  EXPECT_EQ(data.data().threads_size(), 0);
  EXPECT_EQ(data.data().documents_size(), 0);
  EXPECT_TRUE(log.Contains("Not copying " + kThreadId));
}

// Stands in for a type whose lists are known beforehand. AddObject reaches ListNames through the
// Type it is given and passes the record along, so this override reports exactly one list, in
// place.
class ListingThread : public types::Thread {
 public:
  void ListNames(const google::protobuf::Message& message, Changes* changes) const override {
    changes->AddIndexId("Thread/all", id(message), true);
  }
};

// The same object and type are added twice, to separate records, with report_lists as the sole
// difference. The flag decides whether the type is asked for its lists at all; the object itself
// is recorded either way.
TEST(AddObjectTest, ListsAreReportedOnlyWhenAsked) {
  Changes quiet(Changes::LOCAL);
  quiet.AddObject(ListingThread(), Object<Thread>(kThreadId), false);
  EXPECT_EQ(Serialized(quiet).indexes_size(), 0);

  Changes reporting(Changes::LOCAL);
  reporting.AddObject(ListingThread(), Object<Thread>(kThreadId), true);
  const ChangesData data = Serialized(reporting);
  ASSERT_EQ(data.indexes_size(), 1);
  EXPECT_EQ(data.indexes(0).index_id(), "Thread/all");
  EXPECT_TRUE(data.indexes(0).in_place());
  EXPECT_EQ(reporting.IndexIds("Thread/all"), std::set<std::string>{kThreadId});
}

// Each case replays a sequence of in_place values for one id on a new record. The pairs {true,
// false} and {false, true} both end not in place, so neither the order nor the repeated id may
// hide a report that asks for a reload.
TEST(AddIndexIdTest, OneReportThatIsNotInPlaceMarksTheListForGood) {
  struct Case {
    std::vector<bool> reports;
    bool in_place;
  };
  for (const Case& c : {Case{{true}, true}, Case{{false}, false}, Case{{true, false}, false},
                        Case{{false, true}, false}, Case{{true, true, true}, true}}) {
    Changes changes(Changes::LOCAL);
    for (bool in_place : c.reports) changes.AddIndexId("L", kThreadId, in_place);
    const ChangesData data = Serialized(changes);
    ASSERT_EQ(data.indexes_size(), 1);
    EXPECT_EQ(data.indexes(0).in_place(), c.in_place) << ::testing::PrintToString(c.reports);
  }
  // A list can be marked with no id reported for it. It is then serialised as not in place with no
  // ids, and IndexIds answers with an empty set, the same as for a name that was never reported.
  Changes marked(Changes::LOCAL);
  marked.MarkIndexForReload("Signal/unread");
  const ChangesData data = Serialized(marked);
  ASSERT_EQ(data.indexes_size(), 1);
  EXPECT_FALSE(data.indexes(0).in_place());
  EXPECT_EQ(data.indexes(0).ids_size(), 0);
  EXPECT_TRUE(marked.IndexIds("Signal/unread").empty());
  EXPECT_TRUE(marked.IndexIds("never reported").empty());
}

// A record that copies nothing still says which lists changed and how, and
// keeps no ids per list.
TEST(AddIndexIdTest, ARecordThatCopiesNothingKeepsOnlyTheListsChanged) {
  Changes changes(Changes::LOCAL);
  changes.set_cache_policy(Changes::CACHE_NONE);
  // Thread/unread gets false then true, Thread/starred true then false. Both must end not in
  // place, so the rule that a reload sticks holds even though no ids are kept.
  changes.AddIndexId("Thread/all", kThreadId, true);
  changes.AddIndexId("Thread/unread", kThreadId, false);
  changes.AddIndexId("Thread/unread", "abcAAAthrd2", true);
  changes.AddIndexId("Thread/starred", kThreadId, true);
  changes.AddIndexId("Thread/starred", kThreadId, false);
  EXPECT_FALSE(changes.empty(true));
  EXPECT_TRUE(changes.IndexIds("Thread/unread").empty());
  ChangesData data;
  // The ids are asked for here (for_js is false), so their absence below is due to CACHE_NONE and
  // not to the form meant for the page.
  changes.Serialize(&data, false);
  std::map<std::string, bool> in_place;
  for (const ChangesData_Index& index : data.indexes()) {
    EXPECT_EQ(index.ids_size(), 0) << index.index_id();
    in_place[index.index_id()] = index.in_place();
  }
  EXPECT_EQ(in_place,
            (std::map<std::string, bool>{{"Thread/all", true}, {"Thread/starred", false}, {"Thread/unread", false}}));
}

// The pair is added before the list report that uses the temporary id. An id without a pair is
// kept as it came.
TEST(AddIndexIdTest, AMappedTemporaryIdIsRecordedUnderItsServerId) {
  Changes changes(Changes::NETWORK);
  changes.AddTempId("temp:Aabc", kThreadId);
  changes.AddIndexId("Thread/all", "temp:Aabc", true);
  changes.AddIndexId("Thread/all", "temp:Aunmapped", true);
  EXPECT_EQ(changes.IndexIds("Thread/all"), (std::set<std::string>{kThreadId, "temp:Aunmapped"}));

  // A reply that maps temporary ids onto each other is followed one step.
  Changes circular(Changes::NETWORK);
  // With Aone mapped to Atwo and Atwo back to Aone, following pairs until none is left would not
  // end. One step turns temp:Aone into temp:Atwo and stops there.
  circular.AddTempId("temp:Aone", "temp:Atwo");
  circular.AddTempId("temp:Atwo", "temp:Aone");
  circular.AddIndexId("Thread/all", "temp:Aone", true);
  EXPECT_EQ(circular.IndexIds("Thread/all"), std::set<std::string>{"temp:Atwo"});
}

// Many reports of one list, repeats among them, some read back between
// them: each read and the serialised list give every id reported once, in
// order, as a set of them would.
TEST(AddIndexIdTest, RepeatedReportsOfManyIdsListEachOnceInOrder) {
  // The small counts reach the edges of little logs, the large ones make the log grow and be
  // compacted several times. With 1 the modulus yields 0 each time, so one id is reported over and
  // over; with 1000 there are 3000 draws plus 429 immediate repeats.
  for (int count : {1, 5, 31, 32, 33, 100, 1000}) {
    SCOPED_TRACE(count);
    Changes changes(Changes::NETWORK);
    std::set<std::string> reported;
    uint32_t state = 12345;
    for (int i = 0; i < 3 * count; ++i) {
      // A linear congruential generator with a fixed seed, so a failure repeats exactly. Unsigned
      // arithmetic wraps by definition. The low 8 bits are shifted away before use because they
      // have short periods in such a generator.
      state = state * 1103515245u + 12345u;
      // Ids are drawn from `count` values, so most are reported again.
      char id[12];
      // Five letters, six digits and the terminator fill the 12 bytes exactly; count must stay at
      // or below 1000000 for the id to fit.
      snprintf(id, sizeof(id), "thrAA%06u", (state >> 8) % static_cast<uint32_t>(count));
      changes.AddIndexId("Thread/all", id, true);
      if (i % 7 == 0) changes.AddIndexId("Thread/all", id, true);  // the same id twice in a row
      reported.insert(id);
      // Reading in the middle makes the record build its answer and then take more reports for the
      // same list. A kept answer that was not brought up to date would fail at the next read.
      if (i % 97 == 0) EXPECT_EQ(changes.IndexIds("Thread/all"), reported) << i;
    }
    EXPECT_EQ(changes.IndexIds("Thread/all"), reported);
    const ChangesData data = Serialized(changes);
    ASSERT_EQ(data.indexes_size(), 1);
    EXPECT_EQ(std::vector<std::string>(data.indexes(0).ids().begin(), data.indexes(0).ids().end()),
              std::vector<std::string>(reported.begin(), reported.end()));
    EXPECT_TRUE(data.indexes(0).in_place());
  }
}

// Reports spread over many lists (names of every length up to 40, many
// alike but for one character), repeats among them, some lists asked to
// reload, some read back between reports: each read and the serialised
// record agree with a plain model of ordered sets.
TEST(AddIndexIdTest, ReportsOverManyListsMatchAModelOfOrderedSets) {
  // What a list should hold by the record's rules, written in the plainest way: two flags and an
  // ordered set.
  struct Model {
    bool reload = false;
    bool has_ids = false;
    std::set<std::string> ids;
  };
  for (int lists : {1, 3, 9, 17, 40, 300}) {
    for (int reports : {10, 1000, 5000}) {
      SCOPED_TRACE(::testing::Message() << lists << " lists, " << reports << " reports");
      std::vector<std::string> names;
      for (int n = 0; n < lists; ++n) {
        // "", "L", "L/", ... and then names that differ in one inner byte.
        std::string name = n <= 40 ? std::string("Thread/messages/unread/abcdefghijklmnopqr").substr(0, n)
                                   : "Message/thrAA" + std::to_string(100000 + n) + "/x";
        // Names up to 40 characters are prefixes of one another, and the later ones share their
        // length, their start and their end. Comparing only a length, a prefix or a suffix would
        // mix lists up.
        names.push_back(name);
      }
      Changes changes(Changes::NETWORK);
      std::map<std::string, Model> model;
      uint32_t state = 777;
      // Returns a number from 0 to bound - 1; bound must not be 0. The draws are taken in a fixed
      // order, so adding or removing a call changes every later value in the run.
      auto next = [&state](uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
      };
      // Three times in four the list is chosen by i / 3, so steps 0, 1 and 2 would use list 0 and
      // steps 3, 4 and 5 list 1, wrapping round at the number of lists. Otherwise the list is
      // drawn at random.
      for (int i = 0; i < reports; ++i) {
        // Runs of one list, as the index writers make them, and jumps.
        const std::string& name = names[next(4) == 0 ? next(names.size()) : (i / 3) % names.size()];
        char id[12];
        snprintf(id, sizeof(id), "msgAD%06u", next(60));
        // About one step in fifty marks the list and reports no id. The model leaves has_ids alone
        // here, which matters for the first id that follows.
        if (next(50) == 0) {
          changes.MarkIndexForReload(name);
          model[name].reload = true;
          continue;
        }
        const bool in_place = next(5) != 0;
        changes.AddIndexId(name, id, in_place);
        Model& list = model[name];
        // The first id reported for a list sets the flag outright; later ones can only turn it on.
        // So a mark made before any id is replaced: mark, then an in-place id, gives in place. A
        // mark made after the first id stays, whatever is reported next.
        list.reload = list.has_ids ? list.reload || !in_place : !in_place;
        list.has_ids = true;
        list.ids.insert(id);
        if (i % 251 == 0) EXPECT_EQ(changes.IndexIds(name), list.ids) << i;
      }
      const ChangesData data = Serialized(changes);
      // Stops here on a wrong count, since the loop below indexes the lists by position. Lists no
      // step touched are absent from both sides.
      ASSERT_EQ(data.indexes_size(), static_cast<int>(model.size()));
      int at = 0;
      // std::map walks the names in sorted order, so stepping through both together also checks
      // that the lists are serialised by name and not in the order first reported.
      for (const auto& [name, list] : model) {
        const ChangesData_Index& index = data.indexes(at++);
        EXPECT_EQ(index.index_id(), name);
        EXPECT_EQ(index.in_place(), !list.reload) << name;
        EXPECT_EQ(std::vector<std::string>(index.ids().begin(), index.ids().end()),
                  std::vector<std::string>(list.ids.begin(), list.ids.end()))
            << name;
        EXPECT_EQ(changes.IndexIds(name), list.ids) << name;
      }
      EXPECT_TRUE(changes.IndexIds("never reported").empty());
    }
  }
}

// A message on the record's arena is lent its copies of the objects: it reads
// and writes as a copy does, the record keeps them, and a record that copied
// nothing has no arena to lend from.
TEST(SerializeTest, AMessageOnTheRecordsArenaReadsAsACopy) {
  // The arena is made with the first copy, so a caller must be ready for null before asking for a
  // message on it.
  Changes none(Changes::NETWORK);
  EXPECT_EQ(none.arena(), nullptr);
  for (bool for_js : {false, true}) {
    SCOPED_TRACE(for_js);
    Changes changes(Changes::NETWORK);
    changes.set_cache_policy(Changes::CACHE_ALL);
    changes.AddObject(types::Thread(), Object<Thread>(kThreadId), true);
    changes.AddObject(types::Message(), Object<Message>(kMessageId, /*dirty=*/true), true);
    changes.AddObject(types::Document(), Object<Document>(kDocumentId), true);
    ASSERT_NE(changes.arena(), nullptr);
    // Made off the arena, this holds real copies and serves as the reference for the lent message.
    const ChangesData copied = Serialized(changes, for_js);
    ASSERT_EQ(copied.data().threads_size() + copied.data().messages_size() + copied.data().documents_size(), 3);
    // The arena owns this message, so it is not deleted here. It ends with the record at the close
    // of each round, which keeps it from outliving the objects it borrows.
    ChangesData* lent = google::protobuf::Arena::CreateMessage<ChangesData>(changes.arena());
    changes.Serialize(lent, for_js);
    EXPECT_EQ(lent->SerializeAsString(), copied.SerializeAsString());
    // Twice over the same record, and the record's own copies still whole.
    changes.Serialize(lent, for_js);
    EXPECT_EQ(lent->data().SerializeAsString(), copied.data().SerializeAsString());
    EXPECT_EQ(Serialized(changes, for_js).SerializeAsString(), copied.SerializeAsString());
  }
}

// Objects recorded many times over, in no order: each is listed, counted and
// copied once, the ids in order.
TEST(AddObjectTest, ManyObjectsRecordedOnceEachInOrder) {
  for (int count : {1, 8, 9, 100, 2000}) {
    SCOPED_TRACE(count);
    ManualClock clock;
    LogCapture log;
    Changes changes(Changes::NETWORK);
    std::set<std::string> threads;
    std::set<std::string> messages;
    uint32_t state = 4242;
    // Even numbers become threads and odd ones messages. The threads are clean and copied as a
    // primed type; the messages have to be dirty to be copied under the default policy. Drawing 3
    // * count times from count values makes most ids repeat.
    for (int i = 0; i < 3 * count; ++i) {
      state = state * 1103515245u + 12345u;
      const uint32_t n = (state >> 8) % static_cast<uint32_t>(count);
      char id[12];
      if (n % 2 == 0) {
        snprintf(id, sizeof(id), "thrAA%06u", n);
        changes.AddObject(types::Thread(), Object<Thread>(id), false);
        threads.insert(id);
      } else {
        snprintf(id, sizeof(id), "msgAD%06u", n);
        changes.AddObject(types::Message(), Object<Message>(id, /*dirty=*/true), false);
        messages.insert(id);
      }
    }
    // The ids are ordered as strings across types, so the msgAD ids come before the thrAA ones,
    // although the log line names THREAD first.
    std::set<std::string> all = threads;
    all.insert(messages.begin(), messages.end());
    const ChangesData data = Serialized(changes);
    EXPECT_EQ(std::vector<std::string>(data.ids().begin(), data.ids().end()),
              std::vector<std::string>(all.begin(), all.end()));
    // The set shows that the right threads were copied but would hide one copied twice; the sizes
    // checked after it catch that.
    std::set<std::string> copied;
    for (const Thread& thread : data.data().threads()) copied.insert(thread.id());
    EXPECT_EQ(copied, threads);
    EXPECT_EQ(data.data().threads_size(), static_cast<int>(threads.size()));
    EXPECT_EQ(data.data().messages_size(), static_cast<int>(messages.size()));
    changes.Log(Source::LISTEN);
    // With count 1 the only number drawn is 0, so there are no messages and the expected line is
    // "LISTEN: 1 THREAD: 1 total in 0ms". A type with no objects is left out, not printed as 0.
    std::string counts;
    if (!threads.empty()) counts += std::to_string(threads.size()) + " THREAD";
    if (!messages.empty()) counts += (counts.empty() ? "" : ", ") + std::to_string(messages.size()) + " MESSAGE";
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"LISTEN: " + counts + ": " + std::to_string(all.size()) + " total in 0ms"});
  }
}

TEST(EmptyTest, EachKindOfFactCounts) {
  const Parcel parcel;
  Session session;
  session.set_user_id("abcAEAuser1");
  // Each entry adds one kind of fact to a new record, so none can lean on another. A failed write
  // or a changed unread count is enough by itself to make the record worth sending.
  const std::vector<std::pair<std::string, std::function<void(Changes*)>>> facts = {
      {"object", [](Changes* c) { c->AddObject(types::Thread(), Object<Thread>(kThreadId), false); }},
      {"list", [](Changes* c) { c->AddIndexId("L", "x", true); }},
      {"reload", [](Changes* c) { c->MarkIndexForReload("L"); }},
      {"unread", [](Changes* c) { c->set_unread_count_changed(); }},
      {"parcel", [&](Changes* c) { c->AddParcel(parcel); }},
      {"pending parcel", [](Changes* c) { c->CountParcelType(Parcel::THUMBNAIL); }},
      {"cell row", [](Changes* c) { c->AddCellRow(kDocumentId, kSectionId, "row"); }},
      {"write error", [](Changes* c) { c->set_leveldb_write_error(); }},
  };
  for (const auto& [name, add] : facts) {
    Changes changes(Changes::LOCAL);
    add(&changes);
    EXPECT_FALSE(changes.empty(false)) << name;
    EXPECT_FALSE(changes.empty_ignoring_presence()) << name;
  }

  // A session with just a user id is a presence fact: it counts in empty(false) and is ignored in
  // empty(true).
  Changes presence_only(Changes::NETWORK);
  presence_only.AddSession(session);
  EXPECT_TRUE(presence_only.empty(true));
  EXPECT_FALSE(presence_only.empty(false));

  // Temporary-id pairs alone say nothing the page must reload.
  Changes pairs_only(Changes::NETWORK);
  pairs_only.AddTempId("temp:Aabc", kThreadId);
  pairs_only.AddIndexTempId("Message/temp:Aabc", "Message/" + kThreadId);
  EXPECT_TRUE(pairs_only.empty(false));
}

// The result is grouped by kind first and sorted within each kind: the users come before kThreadId
// although kThreadId sorts lower as a string. Users from sessions and from presence messages share
// one group.
TEST(PresenceFactsTest, SessionsNameUsersThreadsFoldersAndChats) {
  Changes changes(Changes::NETWORK);
  Session session;
  session.set_user_id("abcAEAuser1");
  session.set_thread_id(kThreadId);
  // Two folder ids and a short tail.
  session.set_folder_union("abcAOAfold1,abcAOAfold2,abc");
  // kThreadId is also the session's thread, so it appears once, among the threads. The number 3
  // after it does not reach the result.
  session.set_messaging(kThreadId + "-3," + kThreadId2);
  changes.AddSession(session);
  UserPresence presence;
  presence.set_user_id("abcAEAuser2");
  changes.AddUserPresence(presence);

  const ChangesData data = Serialized(changes);
  // Users, threads, folders, then chats not already named as threads.
  EXPECT_EQ(
      std::vector<std::string>(data.presence_ids().begin(), data.presence_ids().end()),
      (std::vector<std::string>{"abcAEAuser1", "abcAEAuser2", kThreadId, "abcAOAfold1", "abcAOAfold2", kThreadId2}));
}

// Two ids with one separator take 23 characters. The second starts at 12 and needs 11 more, so it
// just fits; at 22 characters it is dropped whole. The separator is skipped without regard to what
// it is: '/' here, ',' in the test above.
TEST(PresenceFactsTest, FolderUnionPieces) {
  EXPECT_EQ(FolderUnionIds("abcAOAfold1/abcAOAfold2"), (std::vector<std::string>{"abcAOAfold1", "abcAOAfold2"}));
  EXPECT_EQ(FolderUnionIds("abcAOAfold1/abcAOAfold"), (std::vector<std::string>{"abcAOAfold1"}));
  EXPECT_TRUE(FolderUnionIds("abcAOAfold").empty());
  EXPECT_TRUE(FolderUnionIds("").empty());
}

TEST(ParseMessagingListTest, ItemsAndNumbers) {
  struct Case {
    std::string text;
    std::map<std::string, int64_t> parsed;
  };
  // An empty text is still one item, with an empty id, and so is the gap between or after commas.
  // The first dash of an item ends the id. The number may have leading blanks and a sign, stops at
  // the first character that is not a digit, and is clamped when too large for 64 bits.
  const Case cases[] = {
      {"a-5,b,c-x", {{"a", 5}, {"b", 0}, {"c", 0}}},
      {"", {{"", 0}}},
      {"a,,b,", {{"a", 0}, {"", 0}, {"b", 0}}},
      {"a- -7", {{"a", -7}}},
      {"a-+8x", {{"a", 8}}},
      {"a-5-6", {{"a", 5}}},
      {"-3", {{"", 3}}},
      {"a-1,a-2", {{"a", 2}}},
      // The dash of a later item is not this item's.
      {"a,b-4", {{"a", 0}, {"b", 4}}},
      {"a-99999999999999999999", {{"a", INT64_MAX}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, int64_t> parsed;
    ParseMessagingList(c.text, &parsed);
    EXPECT_EQ(parsed, c.parsed) << c.text;
  }
  // The map is not cleared first: z keeps its 1, while a goes from 9 to 2. A caller that wants
  // only this text's items has to pass an empty map.
  std::map<std::string, int64_t> kept = {{"z", 1}, {"a", 9}};
  ParseMessagingList("a-2", &kept);
  EXPECT_EQ(kept, (std::map<std::string, int64_t>{{"z", 1}, {"a", 2}}));
}

// Facts are added out of order and some twice, so the checks below see both the sorting and the
// dropping of repeats.
TEST(SerializeTest, EveryFieldInOrder) {
  Changes changes(Changes::LOCAL);
  changes.AddTempId("temp:Bdoc", kDocumentId);
  changes.AddTempId("temp:Athr", kThreadId);
  changes.AddTempId("temp:Athr", kThreadId2);  // the later server id wins
  changes.AddIndexTempId("Message/temp:Athr", "Message/" + kThreadId2);
  changes.AddObject(types::Thread(), Object<Thread>(kThreadId2), false);
  changes.AddObject(types::Thread(), Object<Thread>(kThreadId), false);
  changes.AddIndexId("Thread/all", kThreadId2, false);
  changes.AddIndexId("Thread/all", kThreadId, false);
  changes.AddIndexId("Document/x", kDocumentId, true);
  // Rows are grouped by document and container. The repeated row1 is listed once and the rows come
  // out sorted, and the group for abcABAdocu0 comes first although it was added last.
  changes.AddCellRow(kDocumentId, "container", "row2");
  changes.AddCellRow(kDocumentId, "container", "row1");
  changes.AddCellRow(kDocumentId, "container", "row1");
  changes.AddCellRow("abcABAdocu0", "other", "row9");
  Parcel parcel;
  parcel.set_key("p");
  changes.AddParcel(parcel);
  changes.set_unread_count_changed();
  changes.set_leveldb_write_error();
  proto::rollouts::RolloutState state;
  state.set_teams_replies(true);
  changes.SetRolloutState(state);

  // The same record is serialised in both forms, one after the other, so the first must leave it
  // unchanged. The forms differ in the ids of each list; the copied objects and the other fields
  // are expected in both.
  for (bool for_js : {false, true}) {
    SCOPED_TRACE(for_js);
    ChangesData data;
    if (for_js) {
      changes.SerializeForJs(&data);
    } else {
      changes.Serialize(&data, false);
    }
    EXPECT_EQ(std::vector<std::string>(data.ids().begin(), data.ids().end()),
              (std::vector<std::string>{kThreadId, kThreadId2}));
    ASSERT_EQ(data.indexes_size(), 2);
    EXPECT_EQ(data.indexes(0).index_id(), "Document/x");
    EXPECT_TRUE(data.indexes(0).in_place());
    EXPECT_EQ(data.indexes(1).index_id(), "Thread/all");
    EXPECT_FALSE(data.indexes(1).in_place());
    if (for_js) {
      EXPECT_EQ(data.indexes(1).ids_size(), 0);
    } else {
      EXPECT_EQ(std::vector<std::string>(data.indexes(1).ids().begin(), data.indexes(1).ids().end()),
                (std::vector<std::string>{kThreadId, kThreadId2}));
    }
    EXPECT_EQ(data.indexes(1).changed_entries_size(), 0);
    EXPECT_FALSE(data.indexes(1).has_reload());
    ASSERT_EQ(data.temp_ids_size(), 2);
    EXPECT_EQ(data.temp_ids(0).temp_id(), "temp:Athr");
    EXPECT_EQ(data.temp_ids(0).real_id(), kThreadId2);
    EXPECT_EQ(data.temp_ids(1).temp_id(), "temp:Bdoc");
    ASSERT_EQ(data.index_temp_ids_size(), 1);
    EXPECT_EQ(data.index_temp_ids(0).real_id(), "Message/" + kThreadId2);
    ASSERT_EQ(data.cell_sections_size(), 2);
    EXPECT_EQ(data.cell_sections(0).document_id(), "abcABAdocu0");
    EXPECT_EQ(data.cell_sections(1).document_id(), kDocumentId);
    EXPECT_EQ(data.cell_sections(1).container_id(), "container");
    ASSERT_EQ(data.cell_sections(1).changed_rows_size(), 2);
    EXPECT_EQ(data.cell_sections(1).changed_rows(0).row_id(), "row1");
    EXPECT_EQ(data.cell_sections(1).changed_rows(1).row_id(), "row2");
    EXPECT_EQ(data.data().threads_size(), 2);
    EXPECT_EQ(data.data().parcels_size(), 1);
    EXPECT_TRUE(data.data().rollout_state().teams_replies());
    EXPECT_TRUE(data.unread_count_changed());
    EXPECT_TRUE(data.leveldb_write_error());
    EXPECT_EQ(data.fragment_collections_size(), 0);
  }

  // Unset flags are not written; data always is.
  const ChangesData quiet = Serialized(Changes(Changes::NETWORK));
  // The has_ accessors tell a flag that was not written from one written as false.
  EXPECT_FALSE(quiet.has_unread_count_changed());
  EXPECT_FALSE(quiet.has_leveldb_write_error());
  EXPECT_TRUE(quiet.has_data());
}

// The statement runs in a child process and the pattern is matched against what that child writes
// to standard error. The log is therefore sent there inside the statement, before the failing
// call.
TEST(SerializeTest, ANullTargetStopsTheProcess) {
  EXPECT_DEATH(
      {
        syncer::testing::LogToStderr();
        Changes(Changes::LOCAL).Serialize(nullptr, true);
      },
      "CHECK failed: changes_data");
}

TEST(LogTest, OneLineOfCountsAndTheElapsedTime) {
  // The start is not zero, so printing the clock's reading instead of the difference would show.
  // Advancing 12500 microseconds gives 12.5ms.
  ManualClock clock(1000000);
  LogCapture log;
  Changes changes(Changes::NETWORK);
  for (const std::string& id : {kThreadId, kThreadId2, std::string("abcAAAthrd3")}) {
    changes.AddObject(types::Thread(), Object<Thread>(id), false);
  }
  // A clean message is not copied under the default policy but is counted all the same. The total
  // of 6 is 3 threads, 1 message and 2 rows.
  changes.AddObject(types::Message(), Object<Message>(kMessageId), false);
  changes.AddCellRow(kDocumentId, "c", "r1");
  changes.AddCellRow(kDocumentId, "c", "r2");
  clock.Advance(12500);
  changes.Log(Source::LISTEN);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"LISTEN: 3 THREAD, 1 MESSAGE, 2 CELL ROW: 6 total in 12.5ms"});
  EXPECT_EQ(log.records()[0].level(), LogMessage::DATA);
}

TEST(LogTest, ParcelsUnknownNumbersAndSources) {
  ManualClock clock(0);
  LogCapture log;
  Changes changes(Changes::NETWORK);
  // A type number without a name is logged as UNKNOWN, and so is the parcel type 7 below. The
  // source 15 has no name either, so the line begins with the bare colon.
  changes.AddObject(types::UnknownType(95), Object<Thread>("not an id of any form"), false);
  Parcel parcel;
  parcel.set_type(Parcel::THUMBNAIL);
  // Parcels are counted per report, not per distinct parcel: adding the same one twice gives 2
  // THUMBNAIL. Parcels added and types merely counted are kept apart as PARCEL and PENDING_PARCEL,
  // and the total is 1 + 3 + 3 = 7.
  changes.AddParcel(parcel);
  changes.AddParcel(parcel);
  parcel.set_type(Parcel::ELEMENT_RESOURCE_MANIFEST);
  changes.AddParcel(parcel);
  changes.CountParcelType(Parcel::KESTRANE_MESSAGE_DATA);
  changes.CountParcelType(Parcel::KESTRANE_MESSAGE_DATA);
  changes.CountParcelType(static_cast<Parcel_Type>(7));
  // 1234567 microseconds are 1234.567ms, printed with six significant digits as 1234.57ms.
  clock.Advance(1234567);
  changes.Log(static_cast<Source_Type>(15));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{": 1 UNKNOWN, 3 PARCEL (2 THUMBNAIL, 1 ELEMENT_RESOURCE_MANIFEST), 3 "
                                     "PENDING_PARCEL (2 KESTRANE_MESSAGE_DATA, 1 UNKNOWN): 7 total in 1234.57ms"});
}

// Both facts make the record non-empty, yet neither is an object, a row or a parcel, so an owner
// cannot take a silent log as a sign that nothing changed.
TEST(LogTest, ListChangesAloneLogNothing) {
  LogCapture log;
  Changes changes(Changes::LOCAL);
  changes.AddIndexId("Thread/all", kThreadId, false);
  changes.set_unread_count_changed();
  changes.Log(Source::LOCAL);
  EXPECT_TRUE(log.messages().empty());
}

TEST(CopyFromTest, TheCopyHoldsWhatTheOriginalHoldsAndSharesNothing) {
  ManualClock clock;
  Changes original(Changes::NETWORK);
  original.set_cache_policy(Changes::CACHE_ALL);
  original.AddObject(types::Thread(), Object<Thread>(kThreadId), false);
  original.AddIndexId("Thread/inbox", kThreadId, true);
  original.AddTempId("temp:Cabc", kThreadId);
  original.set_unread_count_changed();
  original.set_leveldb_write_error();

  // The target differs in source and holds a list of its own, to show which part stays (the
  // source) and which is replaced (the list).
  Changes copy(Changes::LOCAL);
  copy.AddIndexId("Thread/stale", "abcACAstale1", false);
  copy.CopyFrom(original);
  EXPECT_EQ(Serialized(copy).SerializeAsString(), Serialized(original).SerializeAsString());
  EXPECT_TRUE(copy.unread_count_changed());
  EXPECT_TRUE(copy.leveldb_write_error());
  EXPECT_EQ(copy.source(), Changes::LOCAL);
  EXPECT_TRUE(copy.IndexIds("Thread/stale").empty());

  // A list grown in the copy stays as it was in the original.
  copy.AddIndexId("Thread/inbox", "abcACAother1", true);
  EXPECT_EQ(original.IndexIds("Thread/inbox").size(), 1u);
  EXPECT_EQ(copy.IndexIds("Thread/inbox").size(), 2u);
}

// Whether either record holds copies or none, the copy serialises as the
// original does, and a record copied over keeps none of its own facts.
TEST(CopyFromTest, RecordsWithAndWithoutCopies) {
  struct Case {
    bool original_copies;
    bool target_copies;
  };
  // Covers the four pairings of a record with and without an arena. The hard one is a target that
  // has copies taking over a record that has none: its thread and parcel must go.
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.original_copies << c.target_copies);
    Changes original(Changes::NETWORK);
    // A clean message is copied only by a record that copies everything.
    if (c.original_copies) original.set_cache_policy(Changes::CACHE_ALL);
    original.AddObject(types::Message(), Object<Message>(kMessageId), false);
    original.AddIndexId("Thread/all", kThreadId, true);
    Changes copy(Changes::NETWORK);
    copy.AddIndexId("Thread/stale", kThreadId2, false);
    if (c.target_copies) {
      // A clean thread is copied under the default policy, so the target gets its arena without a
      // change of policy.
      copy.AddObject(types::Thread(), Object<Thread>(kThreadId2), false);
      Parcel parcel;
      parcel.set_key("p");
      copy.AddParcel(parcel);
    }
    copy.CopyFrom(original);
    const ChangesData data = Serialized(copy);
    EXPECT_EQ(data.SerializeAsString(), Serialized(original).SerializeAsString());
    EXPECT_TRUE(data.has_data());
    EXPECT_EQ(data.data().messages_size(), c.original_copies ? 1 : 0);
    EXPECT_EQ(data.data().threads_size(), 0);
    EXPECT_EQ(data.data().parcels_size(), 0);
    EXPECT_EQ(std::vector<std::string>(data.ids().begin(), data.ids().end()), std::vector<std::string>{kMessageId});
    ASSERT_EQ(data.indexes_size(), 1);
    EXPECT_EQ(data.indexes(0).index_id(), "Thread/all");
    // Lists and objects carry on in the copy under their own names.
    copy.AddIndexId("Thread/all", kThreadId2, false);
    copy.AddIndexId("Thread/new", kThreadId2, true);
    // The message's id came over with the copy, so reporting it again must be recognised as a
    // repeat: the record still lists one id.
    copy.AddObject(types::Message(), Object<Message>(kMessageId), false);
    EXPECT_EQ(copy.IndexIds("Thread/all"), (std::set<std::string>{kThreadId, kThreadId2}));
    EXPECT_EQ(copy.IndexIds("Thread/new"), std::set<std::string>{kThreadId2});
    EXPECT_TRUE(copy.IndexIds("Thread/stale").empty());
    EXPECT_EQ(Serialized(copy).ids_size(), 1);
    // The copy has been given more lists and ids by now; the original still holds its single id.
    EXPECT_EQ(original.IndexIds("Thread/all"), std::set<std::string>{kThreadId});
  }
}

}  // namespace
}  // namespace syncer
