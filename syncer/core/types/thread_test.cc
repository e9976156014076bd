/*
 * Checks which index entries, in-memory unread counts, autocomplete results and change reports
 * come out of writing threads and memberships through a real store. Most tests build protobuf
 * threads, write them through the fixture and compare the complete set of index keys stored for an
 * id, so a stale entry fails as surely as a missing one. Expected keys are built with the same
 * encoders the store uses. Two tests drive a write pass by hand, to look between its commits or
 * into its batch. The others cover filling the unread chats at start-up, the move from a temporary
 * id to a server id, and the lists a thread is reported in without being written.
 */
#include "syncer/core/types/thread.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/type.h"
#include "syncer/core/store/write_pass.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

using ThreadClass = proto::threads::ThreadEnum;

// Must be the user the fixture writes as: the created and template lists compare ids with it, and
// only a membership with this user id affects unread.
const std::string kSelf = syncer::testing::WriteFixture::kUserId;
const std::string kOther = "abcAEAother";
const std::string kWorkgroup1 = "abcARAwork1";
const std::string kWorkgroup2 = "abcARAwork2";

// The cast to unsigned mirrors the one in the list writer, and `true` picks the newest-first
// encoding. A key built the other way round would never match a stored one.
std::string Newest(const std::string& list, const std::string& id, int64_t key) {
  return IndexKey(list, EncodeUint64Key(static_cast<uint64_t>(key), true), id);
}
// Lists by affinity put the highest number first and use the double encoding, so an expected key
// for them cannot be built with Newest.
std::string ByAffinity(const std::string& list, const std::string& id, double affinity) {
  return IndexKey(list, EncodeDescendingDouble(affinity), id);
}

// Takes its argument by value, so the caller's list stays as written. Expected keys are given in
// the order of the lists, not of their bytes, and need sorting before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A flag that is not wanted is left unset rather than set to false, and reads as false all the
// same. The returned entity belongs to the thread and lives only as long as it does.
proto::threads::WorkgroupEntity* AddWorkgroup(Thread* thread, const std::string& id, bool member, bool guests) {
  proto::threads::WorkgroupEntity* entity = thread->add_workgroup_entities();
  entity->set_workgroup_id(id);
  if (member) entity->set_self_is_member(true);
  if (guests) entity->set_allows_guests(true);
  return entity;
}

// A document the user wrote, starred and keeps private, with an unread
// message and a draft template of their own.
Thread DocumentThread(const std::string& id) {
  // No thread class is set here, so the default has to read as a document: the created and
  // template lists take nothing else.
  Thread thread;
  thread.set_id(id);
  thread.set_sequence(1);
  thread.set_part_checksum(5);
  // The numbers that serve as keys all differ: inbox 100, created 50, member added 70, template
  // marked 80. A list ordered by the wrong field then shows up as a wrong key.
  thread.set_inbox_position(100);
  thread.set_created_usec(50);
  thread.set_author_id(kSelf);
  thread.set_starred(true);
  thread.set_personal(true);
  thread.set_teams_visible(true);
  thread.set_unread_count(1);
  thread.set_shared_with_me(true);
  thread.set_member_added_usec(70);
  thread.set_template_mode(proto::threads::DRAFT);
  thread.set_draft_template_creator_id(kSelf);
  // When set, this is the key of the created templates, ahead of the creation time: the entry sits
  // at 80, not at 50.
  thread.set_template_marked_usec(80);
  // Gives no entry by itself: the affinity lists take chat channels only, and this thread is none.
  thread.set_affinity(0.5);
  AddWorkgroup(&thread, kWorkgroup1, true, false);
  return thread;
}

// An unread group chat that is also a channel of a workgroup.
Thread ChatThread(const std::string& id) {
  Thread thread;
  thread.set_id(id);
  thread.set_sequence(1);
  thread.set_part_checksum(5);
  thread.set_thread_class(ThreadClass::GROUP_CHAT);
  thread.set_inbox_position(200);
  // Independent of the thread class. The class puts the thread in the message lists, this flag in
  // the channel lists, so one thread covers both.
  thread.set_is_chat_channel(true);
  thread.set_affinity(2.0);
  thread.set_unread_count(3);
  AddWorkgroup(&thread, kWorkgroup2, true, false);
  return thread;
}

using ThreadTest = syncer::testing::WriteFixture;

// Writes each thread one or more times and checks the lists after the last write. What matters is
// that the entries of an earlier copy go away whichever way its keys or conditions changed.
TEST_F(ThreadTest, TheListsFollowEveryWriteOfAThread) {
  struct Case {
    const char* name;
    std::vector<Thread> writes;  // in order, each in a pass of its own
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  int n = 0;
  // All cases share one store, so each needs an id of its own. Counting from 10 gives abcAAAthr10,
  // abcAAAthr11 and so on, all of one length.
  auto next_id = [&] { return "abcAAAthr" + std::to_string(10 + n++); };
  // The nine entries of DocumentThread. It is absent from Thread/templates/shared because the user
  // is the templater, and from the chat and channel lists because of its class and flag.
  auto first_lists = [](const std::string& id) {
    return std::vector<std::string>{Newest("Thread/unread", id, 100),
                                    Newest("Thread/all", id, 100),
                                    Newest("Thread/teams/all", id, 100),
                                    Newest("Thread/starred", id, 100),
                                    Newest("Thread/private", id, 100),
                                    Newest("Thread/created", id, 50),
                                    Newest("Thread/shared", id, 70),
                                    Newest("Thread/templates/created", id, 80),
                                    Newest("Thread/workgroup/" + kWorkgroup1, id, 100)};
  };
  {
    const std::string id = next_id();
    cases.push_back({"a new document", {DocumentThread(id)}, first_lists(id)});
  }
  {
    const std::string id = next_id();
    Thread newer_document = DocumentThread(id);
    newer_document.set_sequence(2);
    // Moves the key of each list ordered by the inbox from 100 to 150, while created, shared and
    // templates stay at 50, 70 and 80. Clearing the star and the count takes the thread out of two
    // lists altogether.
    newer_document.set_inbox_position(150);
    newer_document.set_starred(false);
    newer_document.set_unread_count(0);
    cases.push_back(
        {"a document replaced by a newer copy",
         {DocumentThread(id), newer_document},
         {Newest("Thread/all", id, 150), Newest("Thread/teams/all", id, 150), Newest("Thread/private", id, 150),
          Newest("Thread/created", id, 50), Newest("Thread/shared", id, 70), Newest("Thread/templates/created", id, 80),
          Newest("Thread/workgroup/" + kWorkgroup1, id, 150)}});
  }
  {
    // The last write has sequence 1 over a stored 2 and still wins: the lists follow the copy
    // written last, and nothing may stay behind at 150.
    const std::string id = next_id();
    Thread newer = DocumentThread(id);
    newer.set_sequence(2);
    newer.set_inbox_position(150);
    cases.push_back(
        {"a document replaced by an older copy", {DocumentThread(id), newer, DocumentThread(id)}, first_lists(id)});
  }
  {
    // Both copies have the same keys. If the stored copy's entries were deleted after the new ones
    // were put, the thread would vanish from its lists.
    const std::string id = next_id();
    cases.push_back(
        {"a document replaced by an equal copy", {DocumentThread(id), DocumentThread(id)}, first_lists(id)});
  }
  {
    const std::string id = next_id();
    Thread deleted = DocumentThread(id);
    deleted.set_sequence(2);
    // The inbox lists and the created list drop the thread because it now counts as hidden. The
    // template and workgroup lists test the deleted flag themselves.
    deleted.set_deleted(true);
    // The shared list does not look at the deleted flag.
    cases.push_back({"a deleted document", {DocumentThread(id), deleted}, {Newest("Thread/shared", id, 70)}});
  }
  auto chat_lists = [](const std::string& id) {
    return std::vector<std::string>{Newest("Thread/unread", id, 200),
                                    Newest("Thread/messages/unread", id, 200),
                                    Newest("Thread/all", id, 200),
                                    Newest("Thread/channel/all", id, 200),
                                    Newest("Thread/messages/all", id, 200),
                                    Newest("Thread/chat/all", id, 200),
                                    ByAffinity("Thread/channel/affinity", id, 2.0),
                                    Newest("Thread/workgroup/" + kWorkgroup2, id, 200),
                                    ByAffinity("Thread/channel/workgroup/" + kWorkgroup2, id, 2.0)};
  };
  // Changes both kinds of key, inbox 200 to 250 and affinity 2.0 to 3.0, and with a count of 0
  // leaves both unread lists.
  auto newer_chat = [](const std::string& id) {
    Thread newer = ChatThread(id);
    newer.set_sequence(2);
    newer.set_inbox_position(250);
    newer.set_affinity(3.0);
    newer.set_unread_count(0);
    return newer;
  };
  {
    const std::string id = next_id();
    cases.push_back({"a new chat", {ChatThread(id)}, chat_lists(id)});
  }
  {
    const std::string id = next_id();
    cases.push_back(
        {"a chat replaced by a newer, read copy",
         {ChatThread(id), newer_chat(id)},
         {Newest("Thread/all", id, 250), Newest("Thread/channel/all", id, 250), Newest("Thread/messages/all", id, 250),
          Newest("Thread/chat/all", id, 250), ByAffinity("Thread/channel/affinity", id, 3.0),
          Newest("Thread/workgroup/" + kWorkgroup2, id, 250),
          ByAffinity("Thread/channel/workgroup/" + kWorkgroup2, id, 3.0)}});
  }
  {
    const std::string id = next_id();
    cases.push_back(
        {"a chat replaced by an older copy", {ChatThread(id), newer_chat(id), ChatThread(id)}, chat_lists(id)});
  }
  {
    // Ends with no entries at all, since ChatThread is not shared with the user. The affinity list
    // ignores hiding but checks the deleted flag.
    const std::string id = next_id();
    Thread deleted = ChatThread(id);
    deleted.set_sequence(2);
    deleted.set_deleted(true);
    cases.push_back({"a deleted chat", {ChatThread(id), deleted}, {}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Thread& thread : c.writes) {
      // A fresh set of changes for each write, so that the reports checked below come from the
      // last write and not from an earlier one.
      Changes pass(Changes::NETWORK);
      ASSERT_TRUE(Write(thread, &pass));
      // Compares addresses, which works only because the loop takes the threads by reference; with
      // a copy the checks inside would silently never run.
      if (&thread == &c.writes.back()) {
        // Every list the last write put or took an entry of is to reload.
        for (const std::string& list :
             {"Thread/all", "Thread/unread", "Thread/messages/unread", "Thread/shared", "Thread/chat/all"}) {
          // A list is reported even when the thread has no entry in it: a document is still
          // reported for Thread/chat/all, though no delete may have been needed there.
          EXPECT_EQ(pass.IndexIds(list).count(thread.id()), 1u) << list;
        }
        ChangesData data;
        pass.SerializeForJs(&data);
        // Entries changed by a write are reported with `false` for in place. Only ListNames
        // reports with `true`, as the last test shows.
        for (const auto& index : data.indexes()) EXPECT_FALSE(index.in_place()) << index.index_id();
      }
    }
    EXPECT_EQ(IndexKeysOf(c.writes.back().id()), Sorted(c.lists));
  }
}

// Writes each thread once into empty lists, so the outcome depends on the conditions in
// UpdateIndexes alone and not on the taking out of an older copy.
TEST_F(ThreadTest, EachListHasItsOwnConditions) {
  struct Case {
    const char* name;
    // Held by value, so a builder below can go on changing its thread after pushing a case.
    Thread thread;
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  {
    // Without an inbox position a thread is hidden: out of the inbox lists,
    // still in those that do not look at the inbox.
    Thread thread;
    thread.set_id("abcAAAhidn1");
    thread.set_is_chat_channel(true);
    thread.set_affinity(1.5);
    thread.set_shared_with_me(true);
    thread.set_member_added_usec(9);
    thread.set_template_mode(proto::threads::DRAFT);
    thread.set_draft_template_creator_id(kOther);
    // Stands in as the workgroup list's key because no inbox position is set; with one set, even
    // 0, the inbox position would be used instead.
    thread.set_workgroup_inbox_position(33);
    thread.set_created_usec(7);
    // The user wrote this document, yet it is missing from Thread/created: that list requires a
    // thread that is not hidden, although it is not ordered by the inbox.
    thread.set_author_id(kSelf);
    thread.set_unread_count(2);
    AddWorkgroup(&thread, kWorkgroup1, true, false);
    const std::string id = thread.id();
    cases.push_back({"hidden",
                     thread,
                     {ByAffinity("Thread/channel/affinity", id, 1.5), Newest("Thread/shared", id, 9),
                      Newest("Thread/templates/shared", id, 9), Newest("Thread/workgroup/" + kWorkgroup1, id, 33),
                      ByAffinity("Thread/channel/workgroup/" + kWorkgroup1, id, 1.5)}});
  }
  {
    // A guest's thread is hidden too, and only a workgroup that allows
    // guests lists it.
    Thread thread;
    thread.set_id("abcAAAguest");
    thread.set_inbox_position(5);
    thread.set_is_guest(true);
    thread.set_template_mode(proto::threads::DRAFT);
    thread.set_draft_template_creator_id(kOther);
    // The user is a member here, so the entity is looked at, but a guest's thread is not listed in
    // a workgroup without guests.
    AddWorkgroup(&thread, kWorkgroup1, true, false);
    // Allowing guests is enough on its own: the user is no member, and the thread is listed at its
    // inbox position, 5.
    AddWorkgroup(&thread, kWorkgroup2, false, true);
    // Neither member nor guests: the loop skips this workgroup before it writes or reports
    // anything.
    AddWorkgroup(&thread, "abcARAwork3", false, false);
    cases.push_back({"a guest's", thread, {Newest("Thread/workgroup/" + kWorkgroup2, thread.id(), 5)}});
  }
  {
    // Unread by its sequences, yet its count is 0: the thread's own list
    // write decides the chat list.
    Thread thread;
    thread.set_id("abcAAAseqs1");
    thread.set_thread_class(ThreadClass::GROUP_CHAT);
    thread.set_inbox_position(8);
    // The latest visible message is 10 and the thread's own seen sequence is 5, so the thread is
    // unread. It names no membership, so an empty one is used and has no say.
    thread.mutable_inbox_record()->set_max_inbox_visible_message_sequence(10);
    thread.set_seen_message_sequence(5);
    const std::string id = thread.id();
    cases.push_back({"unread by sequence",
                     thread,
                     {Newest("Thread/unread", id, 8), Newest("Thread/all", id, 8), Newest("Thread/messages/all", id, 8),
                      Newest("Thread/chat/all", id, 8)}});
  }
  {
    Thread thread;
    thread.set_id("abcAAAnotif");
    thread.set_inbox_position(8);
    // Position 8 alone would put the thread in Thread/all, so the empty result shows that the
    // notification level hides it.
    thread.set_notification_level(proto::users::NotificationLevel::HIDDEN);
    cases.push_back({"with its notifications hidden", thread, {}});
    thread.set_id("abcAAAshowx");
    // The same thread object is used again. Without clearing the level, it would still hide the
    // thread and the settings below would go untested.
    thread.clear_notification_level();
    thread.mutable_notification_settings()->set_show_in_inbox(false);
    cases.push_back({"kept out of the inbox by its settings", thread, {}});
  }
  {
    // The one who unpublished a template is its templater, before its
    // creator.
    Thread thread;
    thread.set_id("abcAAAtmpl1");
    thread.set_template_mode(proto::threads::DRAFT);
    thread.set_draft_template_creator_id(kOther);
    thread.set_template_unpublisher_id(kSelf);
    // With no marked time the created templates are ordered by this, hence 12; the shared
    // templates go by the time the member was added, hence 13.
    thread.set_created_usec(12);
    thread.set_member_added_usec(13);
    cases.push_back({"unpublished by the user", thread, {Newest("Thread/templates/created", thread.id(), 12)}});
    thread.set_id("abcAAAtmpl2");
    // Swaps the two roles of the previous case: the user is now the creator but another the
    // unpublisher, so the entry moves from the created to the shared templates.
    thread.set_draft_template_creator_id(kSelf);
    thread.set_template_unpublisher_id(kOther);
    cases.push_back({"unpublished by another", thread, {Newest("Thread/templates/shared", thread.id(), 13)}});
    thread.set_id("abcAAAtmpl3");
    thread.set_template_mode(proto::threads::PUBLISHED);
    cases.push_back({"a published template", thread, {}});
    thread.set_id("abcAAAtmpl4");
    // Back to a draft, so that the class set next is the only thing keeping the thread out of the
    // template lists.
    thread.set_template_mode(proto::threads::DRAFT);
    thread.set_thread_class(ThreadClass::CHANNEL);
    cases.push_back({"a channel is never a template", thread, {}});
  }
  {
    Thread thread;
    thread.set_id("abcAAAother");
    thread.set_inbox_position(3);
    thread.set_author_id(kOther);
    thread.set_created_usec(2);
    thread.set_thread_class(ThreadClass::CHANNEL);
    // Not the user's, and no chat channel: neither created nor by affinity.
    cases.push_back({"another's channel",
                     thread,
                     {Newest("Thread/all", thread.id(), 3), Newest("Thread/chat/all", thread.id(), 3)}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Write(c.thread));
    EXPECT_EQ(IndexKeysOf(c.thread.id()), Sorted(c.lists));
  }
}

// A write of the thread takes its chat list by its count; a write of the
// user's own membership, which the count does not follow, by the sequences.
TEST_F(ThreadTest, UnreadFollowsTheUsersOwnMembership) {
  // One chat is followed through several writes, each with its own changes, to see both the stored
  // entries and whether the count of unread chats is reported as changed.
  const std::string member_id = "abcAFAmemb1";
  Thread chat;
  chat.set_id("abcAAAchat1");
  chat.set_thread_class(ThreadClass::TWO_PERSON_CHAT);
  chat.set_inbox_position(40);
  // Names a membership that is not stored yet. Reading it fails and yields an empty one, so the
  // first write goes by the thread's own sequences.
  chat.set_member_id(member_id);
  chat.mutable_inbox_record()->set_max_inbox_visible_message_sequence(10);
  chat.set_seen_message_sequence(5);
  chat.set_unread_count(1);
  const std::string unread = Newest("Thread/unread", chat.id(), 40);
  const std::string chat_unread = Newest("Thread/messages/unread", chat.id(), 40);

  Changes first(Changes::NETWORK);
  ASSERT_TRUE(Write(chat, &first));
  EXPECT_TRUE(Exists(unread));
  EXPECT_TRUE(Exists(chat_unread));
  // The flag is set by comparing the number of unread chats before and after the update, here 0
  // and 1.
  EXPECT_TRUE(first.unread_count_changed());
  EXPECT_EQ(local_indexes_.UnreadChatCount(), 1);
  EXPECT_EQ(local_indexes_.UnreadTwoPersonChatCount(), 1);

  // The same chat once more: the number is 1 before and after, so nothing is reported even though
  // the entries are written again.
  Changes again(Changes::NETWORK);
  ASSERT_TRUE(Write(chat, &again));
  EXPECT_FALSE(again.unread_count_changed());

  // Someone else's membership says nothing about the user's reading.
  ThreadMember theirs;
  theirs.set_id("abcAFAmemb2");
  theirs.set_thread_id(chat.id());
  theirs.set_user_id(kOther);
  theirs.set_seen_message_sequence(10);
  Changes other(Changes::NETWORK);
  ASSERT_TRUE(Write(theirs, &other));
  EXPECT_TRUE(Exists(unread));
  EXPECT_TRUE(Exists(chat_unread));
  EXPECT_FALSE(other.unread_count_changed());
  EXPECT_TRUE(other.IndexIds("Thread/unread").empty());

  ThreadMember mine;
  // The id has to match the chat's member id, because later writes of the thread find the
  // membership by that id.
  mine.set_id(member_id);
  mine.set_thread_id(chat.id());
  mine.set_user_id(kSelf);
  mine.set_seen_message_sequence(10);
  Changes read(Changes::LOCAL);
  ASSERT_TRUE(Write(mine, &read));
  EXPECT_FALSE(Exists(unread));
  // The stored thread still has a count of 1, but a write of the membership decides this list by
  // the sequences: 10 seen of 10 is read.
  EXPECT_FALSE(Exists(chat_unread));
  EXPECT_TRUE(read.unread_count_changed());
  EXPECT_EQ(read.IndexIds("Thread/unread").count(chat.id()), 1u);
  EXPECT_EQ(local_indexes_.UnreadChatCount(), 0);
  EXPECT_EQ(local_indexes_.UnreadTwoPersonChatCount(), 0);

  // The thread's next write reads the stored membership: still read.
  Changes later(Changes::NETWORK);
  chat.set_sequence(2);
  // The thread's own seen sequence is still 5 of 10, so only the stored membership, at 10, can
  // make this write come out as read.
  chat.set_unread_count(0);
  ASSERT_TRUE(Write(chat, &later));
  EXPECT_FALSE(Exists(unread));
  EXPECT_FALSE(later.unread_count_changed());

  // A new message the user has not seen.
  chat.mutable_inbox_record()->set_max_inbox_visible_message_sequence(11);
  // The latest message is now 11 and the membership has seen 10, which makes the thread unread.
  // The count has to go up too, because a write of the thread lists the chat by it.
  chat.set_unread_count(1);
  Changes news(Changes::NETWORK);
  ASSERT_TRUE(Write(chat, &news));
  EXPECT_TRUE(Exists(unread));
  EXPECT_TRUE(Exists(chat_unread));
  EXPECT_TRUE(news.unread_count_changed());
  EXPECT_EQ(local_indexes_.UnreadChatCount(), 1);
}

// Both classes get their Thread/unread entry, but the in-memory set counts chats alone, so the
// number stays 0 and no change of it is reported.
TEST_F(ThreadTest, AnUnreadChannelOrDocumentIsNoUnreadChat) {
  for (auto thread_class : {ThreadClass::CHANNEL, ThreadClass::DOCUMENT}) {
    Thread thread;
    thread.set_id(thread_class == ThreadClass::CHANNEL ? "abcAAAchan1" : "abcAAAdocu1");
    thread.set_thread_class(thread_class);
    thread.set_inbox_position(4);
    thread.set_unread_count(2);
    Changes changes(Changes::NETWORK);
    ASSERT_TRUE(Write(thread, &changes));
    EXPECT_TRUE(Exists(Newest("Thread/unread", thread.id(), 4)));
    EXPECT_FALSE(changes.unread_count_changed());
    EXPECT_EQ(local_indexes_.UnreadChatCount(), 0);
  }
}

TEST_F(ThreadTest, AMembershipWrittenBeforeItsThreadKeepsOnlyItsList) {
  ThreadMember mine;
  mine.set_id("abcAFAmemb1");
  mine.set_thread_id("abcAAAlater");
  mine.set_user_id(kSelf);
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(Write(mine, &changes));
  // Looks at all index keys in the store. With the thread not stored there is no inbox position to
  // build an unread entry from, so the membership's own list has the only key.
  EXPECT_EQ(Keys(kIndexPrefix), std::vector<std::string>{IndexKey("ThreadMember/abcAAAlater", mine.id(), mine.id())});
  EXPECT_FALSE(changes.unread_count_changed());
}

// One pass that commits in steps: each write of the thread reads the user's
// membership as the pass's last commit left it.
TEST_F(ThreadTest, EachStepOfAPassReadsTheMembershipItsLastCommitLeft) {
  const std::string member_id = "abcAFAmemb1";
  Thread chat;
  chat.set_id("abcAAAchat1");
  chat.set_sequence(1);
  chat.set_part_checksum(5);
  chat.set_thread_class(ThreadClass::TWO_PERSON_CHAT);
  chat.set_inbox_position(40);
  chat.set_member_id(member_id);
  chat.mutable_inbox_record()->set_max_inbox_visible_message_sequence(10);
  chat.set_unread_count(1);
  ThreadMember mine;
  mine.set_id(member_id);
  mine.set_thread_id(chat.id());
  mine.set_user_id(kSelf);
  mine.set_seen_message_sequence(10);
  const std::string unread = Newest("Thread/unread", chat.id(), 40);

  Changes changes(Changes::NETWORK);
  {
    // Holds the storage mutex until the end of this block, which the reads and writes inside the
    // steps rely on.
    WritePass pass(&storage_);
    auto step = [&](const google::protobuf::Message& object) {
      storage_.mutex().AssertHeld();  // the pass above
      const std::unique_ptr<Type> type = Type::Get(object);
      // Each step fills a batch of its own, so a step commits nothing left over from the one
      // before.
      leveldb::WriteBatch batch;
      const std::unique_ptr<google::protobuf::Message> stored = type->New();
      if (storage_.Read(type->id(object), stored.get(), false)) {
        // Has to come before WriteObject: a batch is applied in order, so deleting the stored
        // copy's entries afterwards would remove new ones with the same key.
        storage_.OverwriteExisting(*type, object, *stored, &batch, &changes);
      }
      storage_.WriteObject(*type, object, &batch, &changes, Source::LISTEN);
      // The pass keeps the memberships it has read only until its next commit, so committing here
      // makes the next step read the stored one again.
      return pass.CommitStep(&batch, &changes);
    };
    // No membership yet: unread by the thread's own sequences.
    ASSERT_TRUE(step(chat));
    EXPECT_TRUE(Exists(unread));
    EXPECT_EQ(local_indexes_.UnreadChatCount(), 1);
    ASSERT_TRUE(step(mine));
    EXPECT_FALSE(Exists(unread));
    // The membership committed one step before says it was read.
    chat.set_sequence(2);
    // The chat's count is still 1 and it has no seen sequence of its own; the read state comes
    // from the membership, 10 of 10.
    ASSERT_TRUE(step(chat));
    EXPECT_FALSE(Exists(unread));
    EXPECT_EQ(local_indexes_.UnreadChatCount(), 0);
    // Seen again as unread: the new copy of the membership, not the one read
    // by the steps before.
    mine.set_seen_message_sequence(4);
    ASSERT_TRUE(step(mine));
    chat.set_sequence(3);
    // 4 seen of 10 is unread. A membership kept from the earlier step would still say 10 and leave
    // the chat read.
    ASSERT_TRUE(step(chat));
    EXPECT_TRUE(Exists(unread));
    EXPECT_EQ(local_indexes_.UnreadChatCount(), 1);
  }
}

// The deletes of a batch.
class Deletes : public leveldb::WriteBatch::Handler {
 public:
  // Puts are ignored, but the handler's interface requires the method.
  void Put(const leveldb::Slice&, const leveldb::Slice&) override {}
  // Copies the key, because the slice points into the batch's own memory and must not be kept
  // after the call.
  void Delete(const leveldb::Slice& key) override { keys.insert(key.ToString()); }
  std::set<std::string> keys;
};

// Moving a document in the inbox takes its entries out of the lists it was
// in, costs no delete for the chat lists it never was in, and leaves the
// lists a first write of the new copy would.
TEST_F(ThreadTest, AMoveDeletesOnlyTheEntriesTheStoredCopyHad) {
  Thread stored = DocumentThread("abcAAAdocu1");
  ASSERT_TRUE(Write(stored));
  Thread moved = stored;
  moved.set_sequence(2);
  moved.set_inbox_position(300);
  Deletes deletes;
  {
    WritePass pass(&storage_);
    // The behaviour object, which needs its namespace here: plain Thread is the protobuf message
    // in this test.
    const types::Thread type;
    // Takes out the entries of the stored copy and lets the write that follows know they are gone.
    // That write can then skip the delete for a list the new copy is not in.
    storage_.OverwriteExisting(type, moved, stored, pass.batch(), nullptr);
    storage_.WriteObject(type, moved, pass.batch(), nullptr, Source::LISTEN);
    // Reads the batch before the commit, while it still holds this pass's operations.
    pass.batch()->Iterate(&deletes);
    ASSERT_TRUE(pass.Commit(nullptr));
  }
  for (const char* list : {"Thread/all", "Thread/starred", "Thread/private", "Thread/teams/all"}) {
    // The stored entries sit at inbox position 100 and the new ones go to 300, so without these
    // deletes the document would be listed twice.
    EXPECT_EQ(deletes.keys.count(Newest(list, stored.id(), 100)), 1u) << list;
  }
  for (const char* list : {"Thread/channel/all", "Thread/messages/all", "Thread/chat/all"}) {
    EXPECT_EQ(deletes.keys.count(Newest(list, stored.id(), 100)), 0u) << list;
  }
  // The same copy written first under another id.
  Thread first = moved;
  first.set_id("abcAAAdocu2");
  ASSERT_TRUE(Write(first));
  std::vector<std::string> expected;
  for (std::string key : IndexKeysOf(first.id())) {
    // Swaps the last occurrence of the id, which ends the key, so the two sets can be compared
    // although they belong to different threads.
    expected.push_back(key.replace(key.rfind(first.id()), first.id().size(), stored.id()));
  }
  EXPECT_EQ(Sorted(IndexKeysOf(stored.id())), Sorted(expected));
}

// Goes straight to InitializeLocalIndexes, which pairs threads with memberships by thread and user
// id from the payload instead of reading them from the store.
TEST_F(ThreadTest, StartUpFillsTheUnreadChatsFromTheLoadedObjects) {
  Payload payload;
  Thread* read_by_member = payload.add_threads();
  read_by_member->set_id("abcAAAchat1");
  read_by_member->set_thread_class(ThreadClass::GROUP_CHAT);
  read_by_member->set_inbox_position(1);
  read_by_member->mutable_inbox_record()->set_max_inbox_visible_message_sequence(4);
  // The pointer to the first thread stays good across further adds, because a repeated message
  // field does not move its elements. The copy below relies on it.
  Thread* unread = payload.add_threads();
  *unread = *read_by_member;
  unread->set_id("abcAAAchat2");
  unread->set_thread_class(ThreadClass::TWO_PERSON_CHAT);
  Thread* other_users_view = payload.add_threads();
  *other_users_view = *read_by_member;
  other_users_view->set_id("abcAAAchat3");
  ThreadMember* mine = payload.add_thread_members();
  mine->set_thread_id("abcAAAchat1");
  mine->set_id("abcAFAmemb1");
  mine->set_user_id(kSelf);
  // Sees 4 of 4, so abcAAAchat1 counts as read; without this membership it would be unread like
  // the others.
  mine->set_seen_message_sequence(4);
  ThreadMember* theirs = payload.add_thread_members();
  theirs->set_thread_id("abcAAAchat3");
  theirs->set_id("abcAFAmemb2");
  // Another user's membership is skipped, so abcAAAchat3 stays unread although this one has seen
  // everything.
  theirs->set_user_id(kOther);
  theirs->set_seen_message_sequence(4);

  types::Thread().InitializeLocalIndexes(&storage_, &local_indexes_, &payload);
  EXPECT_EQ(local_indexes_.UnreadChatCount(), 2);  // chat2 and chat3
  // Only abcAAAchat2 was made a two-person chat; abcAAAchat3 kept the group class it was copied
  // with.
  EXPECT_EQ(local_indexes_.UnreadTwoPersonChatCount(), 1);
  // Filling the in-memory set must leave the store untouched.
  EXPECT_TRUE(Keys("").empty());
}

TEST_F(ThreadTest, ATitleIsFoundThroughTheAutocompleteIndex) {
  Thread thread = DocumentThread("abcAAAtitle");
  thread.mutable_inbox_record()->set_effective_title("Roadmap review");
  ASSERT_TRUE(Write(thread));
  // A lower-case beginning of a word is enough to find the title.
  EXPECT_EQ(Find("roadm", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>{thread.id()});
  thread.set_deleted(true);
  thread.set_sequence(2);
  ASSERT_TRUE(Write(thread));
  // The deleted copy goes through the same autocomplete update as any other write, and that has to
  // take the title out again.
  EXPECT_TRUE(Find("roadm", proto::autocomplete::DOCUMENT_THREAD).empty());
}

TEST_F(ThreadTest, TheServerAsksForARootToBeSafeToOpen) {
  Thread thread = DocumentThread("abcAAAsafe1");
  thread.set_force_root_id_safe_to_open(true);
  // Differs from the first thread only in its id and the dirty part added below, so a missing
  // marker can only be due to the unsaved edit.
  Thread dirty = thread;
  dirty.set_id("abcAAAsafe2");
  dirty.add_dirty(6);
  ASSERT_TRUE(Write(thread));
  ASSERT_TRUE(Write(dirty));
  EXPECT_TRUE(Exists(SafeRootKey(thread.id())));
  EXPECT_TRUE(Exists(ObjectChecksumKey(thread.id())));
  // The marker has to be both in the store, checked above, and in the checksum object's memory.
  EXPECT_TRUE(checksum_.IsRootIdSafeToOpen(thread.id()));
  // A copy with local edits is kept out of the checksums, marker included.
  EXPECT_FALSE(Exists(SafeRootKey(dirty.id())));
  EXPECT_FALSE(checksum_.IsRootIdSafeToOpen(dirty.id()));
}

// Everything that hangs off a thread made here follows it to the server id:
// its own entries, its children's lists and its unsaved children, and
// nothing is left under the temporary id but the pointer to the server id.
TEST_F(ThreadTest, ANewThreadsChildrenFollowItsServerId) {
  // Stores a thread with each kind of child under the temporary id, replaces the id, then checks
  // keys, stored objects and the reported renames in turn.
  const std::string temp_id = "temp:A0123456789abcdef0123456789abcde";
  const std::string server_id = "abcAAAsrvr1";
  const std::string root_message_id = "abcADAroot1";

  Thread local;
  local.set_id(temp_id);
  local.set_inbox_position(10);
  local.mutable_inbox_record()->set_effective_title("Launch plan");
  local.add_dirty(6);
  Message with_references;
  with_references.set_id("temp:D0123456789abcdef0123456789abc01");
  with_references.set_thread_id(temp_id);
  // Both this and the thread id name the temporary thread, and both fields have to be rewritten.
  with_references.set_root_id(temp_id);
  with_references.set_created_usec(5);
  with_references.set_has_references(true);
  with_references.add_dirty(13);
  Message reply;
  reply.set_id("temp:D0123456789abcdef0123456789abc02");
  reply.set_thread_id(temp_id);
  reply.set_sent_sequence(7);
  reply.mutable_annotation()->set_id(root_message_id);
  // Gives the reply its place in the reply-chain list, whose entry is ordered by the sent
  // sequence, 7, and names the annotation's id instead of the reply's own.
  reply.mutable_annotation()->set_is_last_for_annotation(true);
  reply.add_dirty(13);
  Message sent;  // already under its server id: the server sends it anew
  sent.set_id("abcADAsent1");
  sent.set_thread_id(temp_id);
  sent.set_created_usec(6);
  ThreadMember member;
  member.set_id("temp:F0123456789abcdef0123456789abc03");
  member.set_thread_id(temp_id);
  member.set_user_id(kSelf);
  member.add_dirty(7);
  // Not dirty, so its list entry moves with the thread while the stored object is left alone.
  InvitedThreadMember invited;
  invited.set_id("abcAWAinvt1");
  invited.set_thread_id(temp_id);
  FolderObject entry;
  entry.set_id("temp:Q0123456789abcdef0123456789abc04");
  entry.set_folder_id("abcAOAfold1");
  // A folder entry refers to the thread through its object id, the third of the fields that are
  // rewritten.
  entry.set_object_id(temp_id);
  entry.add_dirty(7);
  // Has no list among those moved, so it follows the thread only because it is unsaved.
  Document document;
  document.set_id("temp:B0123456789abcdef0123456789abc05");
  document.set_thread_id(temp_id);
  document.add_dirty(6);
  Changes made(Changes::LOCAL);
  ASSERT_TRUE(Write({&local, &with_references, &reply, &sent, &member, &invited, &entry, &document}, &made));

  Thread server = local;
  server.set_id(server_id);
  // Ties the server's copy to the local thread it takes the place of.
  server.set_temp_id(temp_id);
  server.set_sequence(1);
  server.set_part_checksum(9);
  server.clear_dirty();
  Changes changes(Changes::NETWORK);
  ASSERT_TRUE(ReplaceTempId(temp_id, server, &changes));

  for (const std::string& key : Keys("")) {
    // Scans keys, not values: stored objects that are not dirty may still name the temporary id.
    if (key.find(temp_id) != std::string::npos) EXPECT_EQ(key, TempIdKey(temp_id));
  }
  EXPECT_EQ(Get(TempIdKey(temp_id)), server_id);
  const auto ascending = [](uint64_t value) { return EncodeUint64Key(value, false); };
  // The sent message has its entry here under the server id, though its stored object keeps the
  // old one: entries move by list, whatever the object's state.
  for (const std::string& key :
       {IndexKey("Message/" + server_id, ascending(5), with_references.id()),
        IndexKey("Message/" + server_id, ascending(6), sent.id()),
        IndexKey("Message/reference/" + server_id, ascending(5), with_references.id()),
        IndexKey("Message/reply-chain/" + server_id, EncodeUint64Key(7, true), root_message_id),
        IndexKey("ThreadMember/" + server_id, member.id(), member.id()),
        IndexKey("InvitedThreadMember/" + server_id, invited.id(), invited.id()),
        IndexKey("FolderObject/object/" + server_id, entry.id(), entry.id()), Newest("Thread/all", server_id, 10)}) {
    EXPECT_TRUE(Exists(key)) << key;
  }

  Message message;
  ASSERT_TRUE(storage_.Read(with_references.id(), &message, false));
  EXPECT_EQ(message.thread_id(), server_id);
  EXPECT_EQ(message.root_id(), server_id);
  ASSERT_TRUE(storage_.Read(reply.id(), &message, false));
  EXPECT_EQ(message.thread_id(), server_id);
  ASSERT_TRUE(storage_.Read(sent.id(), &message, false));
  // Only unsaved children are rewritten, and this message has no dirty part.
  EXPECT_EQ(message.thread_id(), temp_id);
  ThreadMember stored_member;
  ASSERT_TRUE(storage_.Read(member.id(), &stored_member, false));
  EXPECT_EQ(stored_member.thread_id(), server_id);
  InvitedThreadMember stored_invited;
  ASSERT_TRUE(storage_.Read(invited.id(), &stored_invited, false));
  EXPECT_EQ(stored_invited.thread_id(), temp_id);
  FolderObject stored_entry;
  ASSERT_TRUE(storage_.Read(entry.id(), &stored_entry, false));
  EXPECT_EQ(stored_entry.object_id(), server_id);
  Document stored_document;
  ASSERT_TRUE(storage_.Read(document.id(), &stored_document, false));
  EXPECT_EQ(stored_document.thread_id(), server_id);
  // Rewritten as they were: still unsaved.
  EXPECT_TRUE(Exists(DirtyKey(member.id())));
  EXPECT_TRUE(Exists(DirtyKey(document.id())));

  ChangesData data;
  changes.Serialize(&data, false);
  std::map<std::string, std::string> renamed;
  for (const auto& pair : data.index_temp_ids()) renamed[pair.temp_id()] = pair.real_id();
  // A rename that was not reported reads as an empty string from the map, so the comparison fails
  // instead of passing unnoticed.
  EXPECT_EQ(renamed["Message/" + temp_id], "Message/" + server_id);
  EXPECT_EQ(renamed["ThreadMember/" + temp_id], "ThreadMember/" + server_id);
  EXPECT_EQ(renamed["FolderObject/object/" + temp_id], "FolderObject/object/" + server_id);
  ASSERT_EQ(data.temp_ids_size(), 1);
  EXPECT_EQ(data.temp_ids(0).real_id(), server_id);
  // The exact result matters: an entry left under the temporary id would make the same title show
  // up twice.
  EXPECT_EQ(Find("launch", proto::autocomplete::DOCUMENT_THREAD), std::vector<std::string>{server_id});
}

// Nothing is written here. ListNames works from the thread's fields alone, with no user id and no
// check for hidden threads, so its lists differ from those of the stored entries.
TEST_F(ThreadTest, TheListsAThreadIsReportedIn) {
  struct Case {
    const char* name;
    Thread thread;
    std::vector<std::string> lists;
  };
  Thread channel;
  channel.set_id("abcAAAlist1");
  // ListNames reports the affinity list by this class but Thread/channel/all by the chat channel
  // flag, which is not set here.
  channel.set_thread_class(ThreadClass::CHANNEL);
  // The opposite case: the flag is set but the class is a group chat, so Thread/channel/all is
  // reported and the affinity list is not.
  Thread chat = ChatThread("abcAAAlist2");
  chat.set_personal(true);
  chat.set_shared_with_me(true);
  chat.set_teams_visible(true);
  AddWorkgroup(&chat, kWorkgroup1, false, true);  // guests alone do not count
  // As a draft it is reported in both template lists, because without a user id ListNames cannot
  // tell whose template it is.
  Thread document = DocumentThread("abcAAAlist3");
  const Case cases[] = {
      {"a channel that is no chat channel", channel, {"Thread/all", "Thread/channel/affinity", "Thread/chat/all"}},
      {"an unread chat channel",
       chat,
       {"Thread/all", "Thread/channel/all", "Thread/channel/workgroup/" + kWorkgroup2, "Thread/chat/all",
        "Thread/messages/all", "Thread/messages/unread", "Thread/private", "Thread/shared", "Thread/teams/all",
        "Thread/unread", "Thread/workgroup/" + kWorkgroup2}},
      // Starred and created are never reported.
      {"a draft template",
       document,
       {"Thread/all", "Thread/private", "Thread/shared", "Thread/teams/all", "Thread/templates/created",
        "Thread/templates/shared", "Thread/unread", "Thread/workgroup/" + kWorkgroup1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Changes changes(Changes::NETWORK);
    changes.AddObject(types::Thread(), c.thread, true);
    ChangesData data;
    changes.SerializeForJs(&data);
    std::vector<std::string> lists;
    for (const auto& index : data.indexes()) {
      lists.push_back(index.index_id());
      EXPECT_TRUE(index.in_place()) << index.index_id();
    }
    // The reported lists are compared as they come, so this also checks that they are serialised
    // in order of their names.
    EXPECT_EQ(lists, Sorted(c.lists));
  }
}

}  // namespace
}  // namespace syncer
