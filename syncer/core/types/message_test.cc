/*
 * Checks which index entries a message leaves and which lists it is reported in. Small builders
 * make messages and the exact keys expected for them, and the tests compare those with the whole
 * index range of the store, so a surplus entry fails as much as a missing one. The first test
 * applies sequences of writes one at a time, the second mixes several threads in one pass, and the
 * third leaves the store out and looks at the report alone. Cases that reuse a message id depend
 * on the store being cleared in between.
 */
#include "syncer/core/types/message.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/write_pass.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

const std::string kThreadId = "abcAAAthrd1";
// The form of the target's id decides how a message counts: attached to this message id it is a
// reply, attached to the section id below it is a comment.
const std::string kRootMessageId = "abcADAroot1";
const std::string kSectionId = "abcACAsect1";

// The type is left at its default, which counts as an ordinary chat message; the reply chain cases
// rely on that.
Message MakeMessage(const std::string& id, int64_t created_usec) {
  Message message;
  message.set_id(id);
  message.set_sequence(1);
  message.set_part_checksum(4);
  message.set_thread_id(kThreadId);
  message.set_created_usec(created_usec);
  return message;
}

// The creation time is fixed at 20 while the sent sequence varies, so a key built from the wrong
// one of the two shows up in the comparison.
Message Attached(const std::string& id, const std::string& target, bool last, int64_t sent_sequence) {
  Message message = MakeMessage(id, 20);
  message.set_sent_sequence(sent_sequence);
  message.mutable_annotation()->set_id(target);
  if (last) message.mutable_annotation()->set_is_last_for_annotation(true);
  return message;
}

// The false asks for ascending keys, oldest message first.
std::string InThread(const std::string& id, int64_t created_usec) {
  return IndexKey("Message/" + kThreadId, EncodeUint64Key(created_usec, false), id);
}
std::string WithReferences(const std::string& id, int64_t created_usec) {
  return IndexKey("Message/reference/" + kThreadId, EncodeUint64Key(created_usec, false), id);
}
std::string OnTarget(const std::string& target, const std::string& id, int64_t created_usec) {
  return IndexKey("Message/annotation/" + target, EncodeUint64Key(created_usec, false), id);
}
// Here the id is the message replied to, not the reply, and the true turns the order round: a
// chain at 8 sorts before one at 7.
std::string Chain(const std::string& id, int64_t sent_sequence) {
  return IndexKey("Message/reply-chain/" + kThreadId, EncodeUint64Key(sent_sequence, true), id);
}

using MessageTest = syncer::testing::WriteFixture;

// A wanted result is the full set of keys left in the index, so the cases also prove that entries
// of replaced copies are gone.
TEST_F(MessageTest, TheListsFollowEveryWriteOfAMessage) {
  struct Case {
    const char* name;
    std::vector<Message> writes;
    std::vector<std::string> lists;  // every entry left, of any id
  };
  std::vector<Case> cases;
  {
    const std::string id = "abcADAmsg10";
    cases.push_back({"a chat message", {MakeMessage(id, 10)}, {InThread(id, 10)}});
  }
  {
    const std::string id = "abcADAmsg11";
    Message referencing = MakeMessage(id, 10);
    referencing.set_has_references(true);
    Message newer = referencing;
    newer.set_sequence(2);
    // A new creation time changes the key in both lists, so the entries at 10 have to be taken out
    // and not merely overwritten.
    newer.set_created_usec(15);
    cases.push_back({"with references, replaced by a newer copy",
                     {referencing, newer},
                     {InThread(id, 15), WithReferences(id, 15)}});
    // The copy written last wins even with the lower sequence, and the keys go back from 15 to 10.
    cases.push_back({"with references, replaced by an older copy",
                     {referencing, newer, referencing},
                     {InThread(id, 10), WithReferences(id, 10)}});
    cases.push_back({"with references, replaced by an equal copy",
                     {referencing, referencing},
                     {InThread(id, 10), WithReferences(id, 10)}});
    // Built from the newer copy, so two things change at once: the thread entry moves from 10 to
    // 15 and the reference entry at 10 goes without a successor.
    Message unreferenced = newer;
    unreferenced.set_has_references(false);
    cases.push_back({"references taken back", {referencing, unreferenced}, {InThread(id, 15)}});
    Message deleted = referencing;
    deleted.set_deleted(true);
    cases.push_back({"with references, deleted", {referencing, deleted}, {}});
  }
  {
    const std::string id = "abcADAmsg12";
    // A reply is left out of the thread's own list; it is found through its target, at 20, and
    // through the chain, at 7.
    cases.push_back({"the last reply",
                     {Attached(id, kRootMessageId, true, 7)},
                     {OnTarget(kRootMessageId, id, 20), Chain(kRootMessageId, 7)}});
    cases.push_back(
        {"a reply before the last", {Attached(id, kRootMessageId, false, 7)}, {OnTarget(kRootMessageId, id, 20)}});
    // The deleted copy still says it is the last reply, so its own write takes out the chain entry
    // at 7 as well.
    Message deleted = Attached(id, kRootMessageId, true, 7);
    deleted.set_deleted(true);
    cases.push_back({"the last reply, deleted", {Attached(id, kRootMessageId, true, 7), deleted}, {}});
    Message activity = Attached(id, kRootMessageId, true, 7);
    // UpdateIndexes returns before the chain for any other type than MESSAGE, but has handled the
    // target's list by then.
    activity.set_type(proto::threads::MessageEnum::ADD_PEOPLE);
    cases.push_back({"an activity entry is in no chain", {activity}, {OnTarget(kRootMessageId, id, 20)}});
  }
  {
    const std::string id = "abcADAmsg13";
    // Being the last comment puts it in the thread's list too. There is no chain entry, because
    // the target is not a message.
    cases.push_back({"the last comment on a section",
                     {Attached(id, kSectionId, true, 3)},
                     {InThread(id, 20), OnTarget(kSectionId, id, 20)}});
    cases.push_back(
        {"a comment before the last", {Attached(id, kSectionId, false, 3)}, {OnTarget(kSectionId, id, 20)}});
    Message sticker = Attached(id, kSectionId, true, 3);
    // This flag keeps the response out of the thread's list although it is marked as last.
    sticker.mutable_annotation()->set_is_feedback_sticker_response(true);
    cases.push_back({"a feedback sticker's response", {sticker}, {OnTarget(kSectionId, id, 20)}});
  }
  {
    // The chain is keyed by its latest reply: the earlier one, rewritten as
    // no longer last, takes its key out.
    const std::string first = "abcADAmsg14";
    const std::string second = "abcADAmsg15";
    // Rewriting the first reply takes out the entries of its stored copy, among them the chain key
    // at 7. The key at 8 names the same root message but differs in its sequence, so it stays.
    Message no_longer_last = Attached(first, kRootMessageId, false, 7);
    no_longer_last.set_sequence(2);
    cases.push_back(
        {"a newer reply",
         {Attached(first, kRootMessageId, true, 7), Attached(second, kRootMessageId, true, 8), no_longer_last},
         {OnTarget(kRootMessageId, first, 20), OnTarget(kRootMessageId, second, 20), Chain(kRootMessageId, 8)}});
  }
  {
    // A deleted message with replies takes out the chain entry keyed by its
    // own sent sequence.
    Message root = MakeMessage(kRootMessageId, 1);
    // The reply below is also sent at 9, so the key the root takes out is the very one the reply
    // put. Writing the root while it is live puts no chain entry.
    root.set_sent_sequence(9);
    root.set_has_replies(true);
    // The copy keeps has_replies, without which a deleted message would leave the chain alone. The
    // reply itself stays in its target's list.
    Message deleted = root;
    deleted.set_sequence(2);
    deleted.set_deleted(true);
    cases.push_back({"a deleted message with replies",
                     {root, Attached("abcADAmsg16", kRootMessageId, true, 9), deleted},
                     {OnTarget(kRootMessageId, "abcADAmsg16", 20)}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a store of its own.
    std::vector<std::string> stale = Keys(kIndexPrefix);
    {
      // Objects are cleared along with the index, because several cases share an id and a copy
      // left over would count as the stored one for the next case. The batch goes straight to the
      // database, so no index upkeep runs for these deletes.
      leveldb::WriteBatch clear;
      for (const std::string& key : stale) clear.Delete(key);
      for (const std::string& key : Keys(kObjectPrefix)) clear.Delete(key);
      ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), &clear).ok());
    }
    // Written one by one, so that each write meets the copy stored by the one before.
    for (const Message& message : c.writes) ASSERT_TRUE(Write(message));
    // Sorted because the keys are compared in the order the store gives them; a case may list its
    // keys in any order.
    std::vector<std::string> expected = c.lists;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Keys(kIndexPrefix), expected);
  }
}

// Messages of several threads in one pass, in turn, each put in and reported
// for its own thread's and target's lists, whether the writer read that no
// copy is stored or not.
TEST_F(MessageTest, MessagesOfThreadsInTurnNameTheirOwnLists) {
  // List names are built in buffers reused from message to message, which is why the lengths
  // matter. If the tail of the name before were kept, going from "abcAAAthrd1" to "abcAAAthr3"
  // would give "abcAAAthr31".
  const std::string t1 = kThreadId;
  const std::string t2 = "abcAAAthrd2";  // as long as t1
  const std::string t3 = "abcAAAthr3";   // shorter
  const std::string root1 = kRootMessageId;
  const std::string root2 = "abcADAroot2";
  // Takes the message by value and returns the changed copy, so the argument keeps its thread.
  auto in = [](Message message, const std::string& thread_id) {
    message.set_thread_id(thread_id);
    return message;
  };
  Message m1 = MakeMessage("abcADAmsg01", 10);
  m1.set_has_references(true);
  Message m2 = in(MakeMessage("abcADAmsg02", 11), t2);
  m2.set_has_references(true);
  const Message m3 = in(Attached("abcADAmsg03", root2, true, 5), t2);
  const Message m4 = Attached("abcADAmsg04", kSectionId, true, 3);
  Message m5 = in(MakeMessage("abcADAmsg05", 30), t3);
  m5.set_has_references(true);
  const Message m6 = Attached("abcADAmsg06", root1, true, 6);
  // The threads come in the order t1, t2, t2, t1, t3, t1, so the names are switched back and forth
  // as well as repeated. The pointers refer to the locals above, which outlive both rounds.
  const std::vector<const google::protobuf::Message*> writes = {&m1, &m2, &m3, &m4, &m5, &m6};

  auto up = [](int64_t key) { return EncodeUint64Key(static_cast<uint64_t>(key), false); };
  auto down = [](int64_t key) { return EncodeUint64Key(static_cast<uint64_t>(key), true); };
  // Two entries for each of the six messages. The replies m3 and m6 are missing from the thread
  // lists, while the comment m4 is in one because it is the last on its section.
  std::vector<std::string> keys = {
      IndexKey("Message/" + t1, up(10), m1.id()),
      IndexKey("Message/reference/" + t1, up(10), m1.id()),
      IndexKey("Message/" + t2, up(11), m2.id()),
      IndexKey("Message/reference/" + t2, up(11), m2.id()),
      IndexKey("Message/annotation/" + root2, up(20), m3.id()),
      IndexKey("Message/reply-chain/" + t2, down(5), root2),
      IndexKey("Message/" + t1, up(20), m4.id()),
      IndexKey("Message/annotation/" + kSectionId, up(20), m4.id()),
      IndexKey("Message/" + t3, up(30), m5.id()),
      IndexKey("Message/reference/" + t3, up(30), m5.id()),
      IndexKey("Message/annotation/" + root1, up(20), m6.id()),
      IndexKey("Message/reply-chain/" + t1, down(6), root1),
  };
  std::sort(keys.begin(), keys.end());
  // Wider than the keys above: a list is reported even when the message gets no entry in it. So
  // m6, a reply without references, is named under both the thread and the reference list of t1.
  const std::map<std::string, std::set<std::string>> reported = {
      {"Message/" + t1, {m1.id(), m4.id(), m6.id()}},  {"Message/reference/" + t1, {m1.id(), m4.id(), m6.id()}},
      {"Message/" + t2, {m2.id(), m3.id()}},           {"Message/reference/" + t2, {m2.id(), m3.id()}},
      {"Message/annotation/" + root2, {m3.id()}},      {"Message/reply-chain/" + t2, {root2}},
      {"Message/annotation/" + kSectionId, {m4.id()}}, {"Message/" + t3, {m5.id()}},
      {"Message/reference/" + t3, {m5.id()}},          {"Message/annotation/" + root1, {m6.id()}},
      {"Message/reply-chain/" + t1, {root1}},
  };

  // Both ways of writing must leave the same keys and the same report.
  for (bool after_read : {false, true}) {
    SCOPED_TRACE(after_read ? "written after a read found no copy" : "written over whatever is stored");
    {
      // The second round asserts that no copy is found, which would fail on the messages the first
      // round stored.
      leveldb::WriteBatch clear;
      for (const std::string& key : Keys(kIndexPrefix)) clear.Delete(key);
      for (const std::string& key : Keys(kObjectPrefix)) clear.Delete(key);
      ASSERT_TRUE(test_.db()->Write(db::WriteOptions(), &clear).ok());
    }
    Changes changes(Changes::NETWORK);
    if (after_read) {
      WritePass pass(&storage_);
      const types::Message type;
      for (const google::protobuf::Message* object : writes) {
        Message stored;
        ASSERT_FALSE(storage_.Read(type.id(*object), &stored, false));
        storage_.WriteObjectAfterRead(type, *object, nullptr, pass.batch(), &changes, Source::LISTEN);
      }
      ASSERT_TRUE(pass.Commit(&changes));
    } else {
      ASSERT_TRUE(Write(writes, &changes));
    }
    EXPECT_EQ(Keys(kIndexPrefix), keys);

    ChangesData data;
    changes.Serialize(&data, false);
    std::map<std::string, std::set<std::string>> lists;
    for (const auto& index : data.indexes()) {
      // Lists touched by a write are not marked in place, unlike those named through ListNames in
      // the next test.
      EXPECT_FALSE(index.in_place()) << index.index_id();
      // Gathered into sets, so the order of the ids within a list is not checked.
      lists[index.index_id()].insert(index.ids().begin(), index.ids().end());
    }
    EXPECT_EQ(lists, reported);
  }
}

TEST_F(MessageTest, TheListsAMessageIsReportedIn) {
  struct Case {
    const char* name;
    Message message;
    std::vector<std::string> lists;
  };
  // ListNames does not look at the type, so this one names the chain although writing it puts no
  // chain entry.
  Message activity = Attached("abcADAmsg03", kRootMessageId, true, 7);
  activity.set_type(proto::threads::MessageEnum::ADD_PEOPLE);
  Message referencing = MakeMessage("abcADAmsg04", 1);
  referencing.set_has_references(true);
  // Being reported in a list does not mean having an entry there: a reply names its thread's list
  // too. The reference list is not among those ListNames gives.
  const Case cases[] = {
      {"a chat message with references", referencing, {"Message/" + kThreadId}},
      {"a reply before the last",
       Attached("abcADAmsg01", kRootMessageId, false, 7),
       {"Message/" + kThreadId, "Message/annotation/" + kRootMessageId}},
      // Whatever its type, as long as it is the last reply.
      {"the last reply of an activity entry",
       activity,
       {"Message/" + kThreadId, "Message/annotation/" + kRootMessageId, "Message/reply-chain/" + kThreadId}},
      {"a comment",
       Attached("abcADAmsg02", kSectionId, true, 7),
       {"Message/" + kThreadId, "Message/annotation/" + kSectionId}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Changes changes(Changes::NETWORK);
    // Reports the message without storing it, so the lists come from ListNames.
    changes.AddObject(types::Message(), c.message, true);
    ChangesData data;
    changes.Serialize(&data, false);
    std::vector<std::string> lists;
    for (const auto& index : data.indexes()) {
      lists.push_back(index.index_id());
      EXPECT_TRUE(index.in_place());
    }
    // Just the expected names are sorted, so the serialized lists must come out in order of their
    // names.
    std::vector<std::string> expected = c.lists;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lists, expected);
  }
  // The loop above compares list names; this part checks the id reported within the chain's list.
  Changes changes(Changes::NETWORK);
  changes.AddObject(types::Message(), activity, true);
  // The chain is reported under the message it replies to.
  EXPECT_EQ(changes.IndexIds("Message/reply-chain/" + kThreadId), std::set<std::string>{kRootMessageId});
}

}  // namespace
}  // namespace syncer
