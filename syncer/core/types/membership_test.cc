/*
 * Checks the member lists by writing memberships through the fixture's store and comparing the
 * index keys left for their ids. One typed suite runs the same cases for the four kinds of
 * membership, with Traits supplying the list prefix, the id prefix, the parent setter and the
 * cases that apply. A second typed test skips the store and looks at what a membership reports
 * about its list. The folder settings record has a test of its own, which expects no index entry
 * at all.
 */
#include "syncer/core/types/membership.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/keys.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

// What differs between the four memberships.
template <typename T>
struct Traits;
// The primary template has no definition, so a type without a specialization fails to compile.
template <>
struct Traits<ThreadMember> {
  using Type = types::ThreadMember;
  // Spelled out here rather than shared with membership.cc, so a list renamed there fails these
  // tests.
  static constexpr char kPrefix[] = "ThreadMember/";
  // Two digits are appended to make a full id, such as "abcAFAmem10", which is as long as the
  // parent ids used below.
  static constexpr char kIdPrefix[] = "abcAFAmem";
  static constexpr bool kCanBeDisabled = true;
  static constexpr bool kCanJoin = false;
  static void SetParent(ThreadMember* member, const std::string& id) { member->set_thread_id(id); }
};
template <>
struct Traits<InvitedThreadMember> {
  using Type = types::InvitedThreadMember;
  static constexpr char kPrefix[] = "InvitedThreadMember/";
  static constexpr char kIdPrefix[] = "abcAWAinv";
  static constexpr bool kCanBeDisabled = false;
  static constexpr bool kCanJoin = true;
  static void SetParent(InvitedThreadMember* member, const std::string& id) { member->set_thread_id(id); }
};
template <>
struct Traits<FolderMember> {
  using Type = types::FolderMember;
  static constexpr char kPrefix[] = "FolderMember/";
  static constexpr char kIdPrefix[] = "abcAPAmem";
  static constexpr bool kCanBeDisabled = true;
  static constexpr bool kCanJoin = false;
  static void SetParent(FolderMember* member, const std::string& id) { member->set_folder_id(id); }
};
template <>
struct Traits<InvitedFolderMember> {
  using Type = types::InvitedFolderMember;
  static constexpr char kPrefix[] = "InvitedFolderMember/";
  static constexpr char kIdPrefix[] = "abcAXAinv";
  static constexpr bool kCanBeDisabled = false;
  static constexpr bool kCanJoin = true;
  static void SetParent(InvitedFolderMember* member, const std::string& id) { member->set_folder_id(id); }
};

// All four overloads are needed: the case that calls SetDisabled sits under a plain if, so its
// body is compiled for invitations as well, although it does not run for them.
void SetDisabled(ThreadMember* member) { member->set_disabled(true); }
void SetDisabled(FolderMember* member) { member->set_disabled(true); }
void SetDisabled(InvitedThreadMember*) {}
void SetDisabled(InvitedFolderMember*) {}

template <typename T>
class MembershipTest : public syncer::testing::WriteFixture {
 protected:
  T Make(const std::string& id, const std::string& parent) {
    T member;
    member.set_id(id);
    // Copies from Make carry sequence 1; a case that wants a newer copy sets 2.
    member.set_sequence(1);
    member.set_part_checksum(2);
    Traits<T>::SetParent(&member, parent);
    return member;
  }
  // The id is both sort key and listed id, matching what UpdateMemberList writes.
  std::string Entry(const std::string& parent, const std::string& id) {
    return IndexKey(Traits<T>::kPrefix + parent, id, id);
  }
};

using Memberships = ::testing::Types<ThreadMember, InvitedThreadMember, FolderMember, InvitedFolderMember>;
// Another type in this list needs a Traits specialization and a SetDisabled overload.
TYPED_TEST_SUITE(MembershipTest, Memberships);

TYPED_TEST(MembershipTest, TheParentsListHoldsALiveMember) {
  using T = TypeParam;
  const std::string parent = "abcAAAprnt1";
  const std::string other_parent = "abcAAAprnt2";
  // The writes of a case share one id and are applied in order; lists holds the index keys
  // expected for that id after the last one.
  struct Case {
    std::string name;
    std::vector<T> writes;
    std::vector<std::string> lists;
  };
  std::vector<Case> cases;
  int n = 0;
  // A fresh id for each case lets them share one store. Eight cases apply to each type, so the ids
  // end in 10 to 17 and keep their length.
  auto next_id = [&] { return Traits<T>::kIdPrefix + std::to_string(10 + n++); };
  {
    const std::string id = next_id();
    cases.push_back({"new", {this->Make(id, parent)}, {this->Entry(parent, id)}});
  }
  {
    const std::string id = next_id();
    T moved = this->Make(id, other_parent);
    moved.set_sequence(2);
    // One expected key means the second write must also take out the entry under the first parent.
    cases.push_back({"moved by a newer copy", {this->Make(id, parent), moved}, {this->Entry(other_parent, id)}});
  }
  {
    const std::string id = next_id();
    // The last write decides, not the highest sequence: sequence 1 written over sequence 2 brings
    // the entry back to the first parent.
    T moved = this->Make(id, other_parent);
    moved.set_sequence(2);
    cases.push_back(
        {"back by an older copy", {this->Make(id, parent), moved, this->Make(id, parent)}, {this->Entry(parent, id)}});
  }
  {
    const std::string id = next_id();
    // The stored copy and the new one have the same key here, so taking out the old entry must not
    // undo putting the new one.
    cases.push_back({"an equal copy", {this->Make(id, parent), this->Make(id, parent)}, {this->Entry(parent, id)}});
  }
  {
    const std::string id = next_id();
    T deleted = this->Make(id, parent);
    deleted.set_deleted(true);
    cases.push_back({"deleted", {this->Make(id, parent), deleted}, {}});
  }
  {
    const std::string id = next_id();
    T removed = this->Make(id, parent);
    // The level's type differs between memberships, so the cast takes it from the getter.
    removed.set_level(static_cast<decltype(removed.level())>(-10));
    cases.push_back({"removed", {this->Make(id, parent), removed}, {}});
  }
  if (Traits<T>::kCanJoin) {
    const std::string id = next_id();
    T joined = this->Make(id, parent);
    joined.set_level(static_cast<decltype(joined.level())>(-5));
    cases.push_back({"joined", {this->Make(id, parent), joined}, {}});
  }
  if (Traits<T>::kCanBeDisabled) {
    const std::string id = next_id();
    T disabled = this->Make(id, parent);
    SetDisabled(&disabled);
    cases.push_back({"disabled", {this->Make(id, parent), disabled}, {}});
  }
  {
    const std::string id = next_id();
    // An empty parent id still gives an entry, in the list named by the prefix alone.
    cases.push_back({"without a parent", {this->Make(id, "")}, {this->Entry("", id)}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Changes changes(Changes::NETWORK);
    for (const T& member : c.writes) ASSERT_TRUE(this->Write({&member}, &changes));
    const std::string& id = c.writes.back().id();
    EXPECT_EQ(this->IndexKeysOf(id), c.lists);
    // The object itself stays, whatever its list says.
    EXPECT_TRUE(this->Exists(ObjectKey(id)));
    // The first write of a case names either the first parent or none, so the id is found in
    // exactly one of the two lists. This holds for deleted and removed members too, since their
    // list is reported when the entry goes.
    EXPECT_EQ(changes.IndexIds(Traits<T>::kPrefix + parent).count(id) +
                  changes.IndexIds(std::string(Traits<T>::kPrefix)).count(id),
              1u);
  }
}

TYPED_TEST(MembershipTest, ItsListIsReportedInPlaceWhateverItsState) {
  using T = TypeParam;
  T member = this->Make(std::string(Traits<T>::kIdPrefix) + "01", "abcAAAprnt1");
  member.set_deleted(true);
  member.set_level(static_cast<decltype(member.level())>(-10));
  Changes changes(Changes::NETWORK);
  // Nothing is written, so the report comes from ListNames and not from an index update.
  changes.AddObject(typename Traits<T>::Type(), member, true);
  ChangesData data;
  changes.SerializeForJs(&data);
  ASSERT_EQ(data.indexes_size(), 1);
  EXPECT_EQ(data.indexes(0).index_id(), std::string(Traits<T>::kPrefix) + "abcAAAprnt1");
  EXPECT_TRUE(data.indexes(0).in_place());
}

using FolderUserTest = syncer::testing::WriteFixture;

TEST_F(FolderUserTest, KeepsNothingButItself) {
  FolderUser settings;
  settings.set_id("abcAaAsett1");
  settings.set_sequence(1);
  settings.set_part_checksum(2);
  ASSERT_TRUE(Write(settings));
  // Looks at the whole index range, not just keys with this id, so an entry in any list fails the
  // test.
  EXPECT_TRUE(Keys(kIndexPrefix).empty());
  EXPECT_TRUE(Exists(ObjectKey(settings.id())));
  EXPECT_TRUE(Exists(ObjectChecksumKey(settings.id())));
}

}  // namespace
}  // namespace syncer
