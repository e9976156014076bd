/*
 * Tests ids in three ways. Tables pin the type and predicates of chosen ids at the edges of each
 * form, random ids check that the functions agree with one another, and newly made ids are decoded
 * again to show that they carry the type asked for. Further tests feed in malformed or very deeply
 * nested ids, which must get an answer without a crash.
 */
#include "syncer/core/runtime/id.h"

#include <string>

#include <gtest/gtest.h>

#include "syncer/core/runtime/random.h"

namespace syncer {
namespace {

using proto::id::Type;

constexpr Type kNone = ID::kNoType;
// Makes a Type from a bare number, so that a test can expect one the enum does not declare, such
// as 44.
constexpr Type T(int n) { return static_cast<Type>(n); }

// Ids of the shapes the server gives: index 3 'A', the type letter at index 4.
const std::string kUser = "abcAEAfghij";
const std::string kThread = "abcAAAfghij";
// The two lengths a CRM part may have. The cases use them in both orders, since either position
// takes either length.
const std::string kOrg15 = std::string(15, 'o');
const std::string kRecord18 = std::string(18, 'r');

// One id with every answer expected for it. `temp` and `new_section` may both be false but are
// never both true.
struct IdCase {
  std::string id;
  Type type;
  bool temp;
  bool new_section;
  bool cell;
};

class IdFormTest : public ::testing::TestWithParam<IdCase> {};

// The same id goes to Type and to three predicates, so a change in the order of Type's tests shows
// up beside the predicates it relies on.
TEST_P(IdFormTest, DecodesByTheFirstFormThatMatches) {
  const IdCase& c = GetParam();
  EXPECT_EQ(ID::Type(c.id), c.type);
  EXPECT_EQ(ID::IsTempId(c.id), c.temp);
  EXPECT_EQ(ID::IsNewSectionId(c.id), c.new_section);
  EXPECT_EQ(ID::IsCellSectionId(c.id), c.cell);
}

// Many rows come in pairs on the two sides of a limit. "temp:A" has 6 characters and no type,
// while "temp:Ax" has 7 and is a thread. "temp:C:a" has 8 and is temporary, while "temp:C:abc" is
// a new section. In "temp:s:R1;temp:Axyz" the row is not temporary but the column is, so the whole
// id counts as temporary.
INSTANTIATE_TEST_SUITE_P(
    Forms, IdFormTest,
    ::testing::Values(
        // Cell sections: "s:" needs nothing after it.
        IdCase{"s:", proto::id::CELL_SECTION, false, false, true},
        IdCase{"s:R;C", proto::id::CELL_SECTION, false, false, true},
        // A temporary cell counts as temporary while its row or column is.
        IdCase{"temp:s:temp:Axyz;C1", proto::id::CELL_SECTION, true, false, true},
        IdCase{"temp:s:R1;temp:Axyz", proto::id::CELL_SECTION, true, false, true},
        IdCase{"temp:s:R1;C1", proto::id::CELL_SECTION, false, true, true},
        // Eight characters is too short for the cell prefix; 's' reads as 44.
        IdCase{"temp:s:x", T(44), true, false, false},
        // "temp:C:" ids are new sections, never temporary, once past 8 characters.
        IdCase{"temp:C:abc", proto::id::SECTION, false, true, false},
        IdCase{"temp:C:a", proto::id::SECTION, true, false, false}, IdCase{"temp:A", kNone, false, false, false},
        IdCase{"temp:Ax", proto::id::THREAD, true, false, false},
        IdCase{"temp:lx", proto::id::MULTI_SITE, true, false, false}, IdCase{"temp:-x", kNone, true, false, false},
        IdCase{"navigation:", kNone, false, false, false},
        IdCase{"navigation:x", proto::id::NAVIGATION_OBJECT, false, false, false},
        IdCase{"kr:", kNone, false, false, false}, IdCase{"kr:x", proto::id::KESTRANE_RECORD, false, false, false},
        // Record views: 15- or 18-character CRM ids, a user, maybe a thread.
        IdCase{"kr-v:" + kOrg15 + "/" + kRecord18 + "/" + kUser, proto::id::KESTRANE_RECORD_VIEW, false, false, false},
        IdCase{"kr-v:" + kRecord18 + "/" + kOrg15 + "/" + kUser + "/" + kThread, proto::id::KESTRANE_RECORD_VIEW, false,
               false, false},
        IdCase{"kr-v:" + kOrg15 + "/" + kRecord18 + "/" + kUser + "/" + kUser, kNone, false, false, false},
        IdCase{"kr-v:" + kOrg15 + "/" + kRecord18 + "/" + kThread, kNone, false, false, false},
        IdCase{"kr-v:" + std::string(16, 'o') + "/" + kRecord18 + "/" + kUser, kNone, false, false, false},
        // Describe views count their parts.
        IdCase{"krd-v:a/b/c", proto::id::KESTRANE_RECORD_DESCRIBE_VIEW, false, false, false},
        IdCase{"krd-v:a/b/c/", proto::id::KESTRANE_RECORD_DESCRIBE_VIEW, false, false, false},
        IdCase{"krd-v:a//c", proto::id::KESTRANE_RECORD_DESCRIBE_VIEW, false, false, false},
        IdCase{"krd-v:a/b/c/d/e", proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW, false, false, false},
        IdCase{"krd-v:a/b", kNone, false, false, false}, IdCase{"krd-v:a/b/c/d", kNone, false, false, false},
        // Server ids: exactly 11 characters, 'A' or '9' at index 3.
        IdCase{kUser, proto::id::USER, false, false, false},
        IdCase{"abc9EAfghij", proto::id::USER, false, false, false}, IdCase{"abcBEAfghij", kNone, false, false, false},
        IdCase{kUser + "k", kNone, false, false, false}, IdCase{"abcA-Afghij", kNone, false, false, false},
        IdCase{"abcAsAfghij", T(44), false, false, false}, IdCase{"", kNone, false, false, false}));

// A letter can decode to a number the enum does not declare: 's' gives 44, so such an id has a
// type number and is still not valid.
TEST(IdTest, ValidityTellsDeclaredTypesFromOtherNumbers) {
  EXPECT_TRUE(ID::IsValid(kUser));
  EXPECT_FALSE(ID::IsValid("temp:s:x"));  // 44
  EXPECT_FALSE(ID::IsValid("garbage"));
  EXPECT_TRUE(ID::IsValidTempId("temp:Ax"));
  EXPECT_FALSE(ID::IsValidTempId("temp:sx"));
  // The letter in a server id names a declared type, but the id lacks the "temp:" prefix, and both
  // are required.
  EXPECT_FALSE(ID::IsValidTempId(kThread));
  // 'D' at index 4 is the letter for MESSAGE.
  EXPECT_TRUE(ID::IsMessageId("abcADAfghij"));
  EXPECT_FALSE(ID::IsMessageId(kThread));
}

TEST(IdTest, TypeLettersRoundTripAndCoverTheirRanges) {
  // 62 is the number of letters and digits available, so the loop covers every type that has a
  // character.
  for (int n = 0; n < 62; ++n) {
    EXPECT_EQ(ID::TypeFromChar(ID::CharFromType(T(n))), T(n)) << n;
  }
  EXPECT_EQ(ID::CharFromType(proto::id::THREAD), 'A');
  EXPECT_EQ(ID::CharFromType(proto::id::SERVICE_IMPORT), 'Z');
  EXPECT_EQ(ID::CharFromType(proto::id::FOLDER_USER), 'a');
  EXPECT_EQ(ID::CharFromType(proto::id::MULTI_SITE), 'l');
  EXPECT_EQ(ID::TypeFromChar('9'), T(61));
  EXPECT_EQ(ID::CharFromType(T(61)), '9');
  EXPECT_EQ(ID::TypeFromChar('0'), T(52));
  // The bytes \x80 and \xff are negative where char is signed; they must fall outside all three
  // ranges as well. The int cast makes a failing byte readable in the output.
  for (char c : std::string("-_:;/ \x80\xff")) EXPECT_EQ(ID::TypeFromChar(c), kNone) << int(c);
}

TEST(IdDeathTest, LetterOfATypeWithoutOneStopsTheProcess) {
  // The threadsafe style runs the test binary again for each death statement, so the child does
  // not depend on threads alive at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ID::CharFromType(T(62)), "CHECK failed: type < 62");
  // NewTempId reaches the same check through CharFromType: a cell section has no letter, so no
  // temporary id can be made for it this way.
  EXPECT_DEATH(ID::NewTempId(proto::id::CELL_SECTION), "CHECK failed: type < 62");
}

TEST(IdTest, RowAndColumnOfCellIds) {
  struct {
    std::string id, row, col;
  } cases[] = {
      {"s:R;C", "R", "C"},
      {"s:R;C;D", "R", "C;D"},
      {"temp:s:R1;C1", "R1", "C1"},
      {"s:abc", "abc", "s:abc"},
      {"temp:s:abc", "abc", "temp:s:abc"},
      {"s:", "", "s:"},
      // Shorter than the prefix: outside the contract, but no throw.
      {"s", "", "s"},
      {"", "", ""},
  };
  // Row and column split at the first ';', so "s:R;C;D" has the column "C;D". Without a ';' the
  // row runs to the end and the column is the whole id, prefix included.
  for (const auto& c : cases) {
    EXPECT_EQ(ID::GetRowId(c.id), c.row) << c.id;
    EXPECT_EQ(ID::GetColId(c.id), c.col) << c.id;
  }
}

TEST(IdTest, RecordViewParts) {
  using Parts = std::vector<std::string>;
  const std::string three = "kr-v:" + kOrg15 + "/" + kRecord18 + "/" + kUser;
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId(three), (Parts{kOrg15, kRecord18, kUser}));
  // The parser accepts an 11-character fourth part of any type; here it is a thread, which IsKRVId
  // would accept too.
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId(three + "/" + kThread), (Parts{kOrg15, kRecord18, kUser, kThread}));
  // A user part that is no user leaves the two CRM parts.
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId("kr-v:" + kOrg15 + "/" + kRecord18 + "/" + kThread),
            (Parts{kOrg15, kRecord18}));
  // The first slash is at 15, so the org part is taken; "short" has no slash after it and ends the
  // parse with one part.
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId("kr-v:" + kOrg15 + "/short"), (Parts{kOrg15}));
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId("kr-v:"), Parts{});
  // A CRM part counts only once its slash is found, so an org id standing alone yields nothing.
  EXPECT_EQ(ID::parseKestraneRecordViewSyncerId("kr-v:" + kOrg15), Parts{});
  EXPECT_TRUE(ID::IsKRVId(three));
  // This id parses into four parts, but the fourth is a user and not a thread, so it is refused as
  // a record view.
  EXPECT_FALSE(ID::IsKRVId(three + "/" + kUser));

  EXPECT_EQ(ID::parseKRDVId("krd-v:a//c"), (Parts{"a", "", "c"}));
  EXPECT_EQ(ID::parseKRDVId("krd-v:a/b/"), (Parts{"a", "b"}));
  EXPECT_EQ(ID::parseKRDVId("krd-v:"), Parts{});
  EXPECT_TRUE(ID::IsKRDVId("krd-v:a/b/c/d/e"));
  EXPECT_FALSE(ID::IsKRDVId("krd-v:a/b"));
  EXPECT_EQ(ID::GetKRDVIdType("krd-v:a/b/c"), proto::id::KESTRANE_RECORD_DESCRIBE_VIEW);
  EXPECT_EQ(ID::GetKRDVIdType("krd-v:a/b"), proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW);
  // A user id lacks the prefix and gives no parts, which GetKRDVIdType treats like any count other
  // than three.
  EXPECT_EQ(ID::GetKRDVIdType(kUser), proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW);
}

TEST(IdTest, MalformedIdsGiveAnAnswerWithoutCrashing) {
  // A cell id without ';' has no column: taking the id as its own column
  // would recurse without end.
  EXPECT_FALSE(ID::IsTempId("temp:s:abcd"));
  // The row "abcd" is not temporary and there is no column, so nothing in the cell makes it
  // temporary.
  EXPECT_TRUE(ID::IsNewSectionId("temp:s:abcd"));
  // The row is "temp:Axyz", which is temporary and makes the cell temporary even without a column.
  EXPECT_TRUE(ID::IsTempId("temp:s:temp:Axyz"));

  // Cells nested in cells, far deeper than any real id.
  std::string nested;
  // Each "temp:s:" puts another cell in the row part. With a stack frame per level 200000 of them
  // could exhaust the stack; the depth limit ends the walk at 16.
  for (int i = 0; i < 200000; ++i) nested += "temp:s:";
  nested += "x;y";
  EXPECT_EQ(ID::Type(nested), proto::id::CELL_SECTION);
  // The part at the depth limit reads as not temporary, and so does every cell around it, up to
  // the whole id.
  EXPECT_FALSE(ID::IsTempId(nested));
  std::string nested_columns;
  // The same nesting by way of the column: everything after the first ';' is again a cell id.
  for (int i = 0; i < 100000; ++i) nested_columns += "temp:s:r;";
  EXPECT_EQ(ID::Type(nested_columns), proto::id::CELL_SECTION);
  EXPECT_FALSE(ID::IsTempId(nested_columns));

  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string binary("\0\xff\x01temp:\0s", 10);
  EXPECT_EQ(ID::Type(binary), kNone);
  EXPECT_EQ(ID::Type(std::string(1 << 20, 'k')), kNone);
  // The first slash is at 0 and not at 15 or 18, so the parse ends at once despite the million
  // that follow.
  EXPECT_EQ(ID::Type("kr-v:" + std::string(1 << 20, '/')), kNone);
}

// Ids built from the pieces that the forms are made of, in random order, so
// that near-misses of every form come up; the functions must agree with one
// another on all of them.
TEST(IdTest, FormsAgreeOnArbitraryIds) {
  // Joined pieces land close to the limits: "temp:", "s:" and "x" make the 8-character id that is
  // just too short for a cell prefix.
  const std::vector<std::string> pieces = {"temp:", "s:",    "C:",   "A",       "9",      "E",
                                           ";",     "/",     "kr:",  "kr-v:",   "krd-v:", "navigation:",
                                           kUser,   kThread, kOrg15, kRecord18, "x",      std::string("\0", 1),
                                           "\xff"};
  for (int i = 0; i < 20000; ++i) {
    std::string id;
    const uint32_t n = GenerateRandomUint32(6);
    for (uint32_t j = 0; j < n; ++j) id += pieces[GenerateRandomUint32(pieces.size() - 1)];
    const Type type = ID::Type(id);
    // Only the prefixes can give CELL_SECTION, as its number is beyond those that a letter stands
    // for.
    ASSERT_EQ(type == proto::id::CELL_SECTION, ID::IsCellSectionId(id)) << id;
    ASSERT_EQ(ID::IsValid(id), proto::id::Type_IsValid(type)) << id;
    if (id.size() > 8 && id.compare(0, 5, "temp:") == 0) {
      // Past 8 characters exactly one of the two must hold; shorter ids are left out because
      // "temp:A" is neither.
      ASSERT_NE(ID::IsTempId(id), ID::IsNewSectionId(id)) << id;
    }
    // Temporary cells are excepted: Type answers CELL_SECTION for them before it looks at the
    // letter.
    if (ID::IsTempId(id) && !ID::IsCellSectionId(id)) ASSERT_EQ(type, ID::TypeFromChar(id[5])) << id;
    ASSERT_LE(ID::parseKestraneRecordViewSyncerId(id).size(), 4u) << id;
    if (ID::IsCellSectionId(id)) ASSERT_LE(ID::GetRowId(id).size(), id.size()) << id;
  }
}

TEST(IdGenerationTest, TemporaryIdsCarryTheirLetterAtIndexFive) {
  for (Type type : {proto::id::THREAD, proto::id::MULTI_SITE, proto::id::SECTION, proto::id::MESSAGE}) {
    const std::string id = ID::NewTempId(type);
    // 37 is the 5 characters of "temp:" and 32 hex digits, the first of which gave way to the
    // letter.
    ASSERT_EQ(id.size(), 37u);
    EXPECT_EQ(id.substr(0, 5), "temp:");
    EXPECT_EQ(id[5], ID::CharFromType(type));
    // The search starts at 6, as the type letter at 5 need not be a hex digit.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
    EXPECT_EQ(ID::Type(id), type) << id;
    EXPECT_TRUE(ID::IsTempId(id));
    // The letter 'C' is followed by a hex digit, never ':', so it is no new section.
    EXPECT_FALSE(ID::IsNewSectionId(id));
  }
}

TEST(IdGenerationTest, NewDocumentThreadIds) {
  const std::string id = ID::NewTempThreadId(Base64UrlEncode15Bits(GenerateRandom15Bits()));
  // 42 is 7 for "temp:A:", 3 for the code (15 bits at 6 bits a character, rounded up) and 32 hex
  // digits.
  ASSERT_EQ(id.size(), 42u);
  EXPECT_EQ(id.substr(0, 7), "temp:A:");
  EXPECT_EQ(ID::Type(id), proto::id::THREAD);
  EXPECT_TRUE(ID::IsTempId(id));
}

TEST(IdGenerationTest, ServerFormIds) {
  // The letters are random, so one id would prove little; a hundred give a wrong character more
  // chances to appear.
  for (int i = 0; i < 100; ++i) {
    const std::string id = ID::NewId(proto::id::USER, "");
    ASSERT_EQ(id.size(), 11u);
    EXPECT_EQ(id[3], 'A');
    EXPECT_EQ(id[4], 'E');
    EXPECT_EQ(id[5], 'A');
    // Indexes 3 to 5 are left out because they are fixed and checked above.
    for (size_t j : {0, 1, 2, 6, 7, 8, 9, 10}) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(id[j]))) << id;
    EXPECT_EQ(ID::Type(id), proto::id::USER);
  }
  // The whole four-character prefix is kept, then come 'A' for THREAD and the constant 'A'.
  EXPECT_EQ(ID::NewId(proto::id::THREAD, "xyz9").substr(0, 6), "xyz9AA");
  // The id is made as asked, but with 'Z' at index 3 it no longer has the server form.
  EXPECT_EQ(ID::Type(ID::NewId(proto::id::USER, "abcZ")), kNone);
  // Only as much of a short prefix is read as it holds.
  const std::string short_prefix = ID::NewId(proto::id::FOLDER, "ab");
  EXPECT_EQ(short_prefix.substr(0, 2), "ab");
  EXPECT_EQ(ID::Type(short_prefix), proto::id::FOLDER);
}

TEST(IdGenerationTest, RootFamilies) {
  using Set = std::set<Type>;
  using namespace proto::id;
  EXPECT_EQ(ID::GetRootFamilyTypes(kThread),
            (Set{THREAD, DOCUMENT, SECTION, MESSAGE, THREAD_MEMBER, INVITED_THREAD_MEMBER, KESTRANE_RECORD_VIEW}));
  EXPECT_EQ(ID::GetRootFamilyTypes(kUser),
            (Set{USER, CONTACT, SERVICE_IMPORT, USER_REQUEST, SIGNAL, KESTRANE_RECORD_VIEW}));
  // The letters stand for the roots: 'O' is 14, FOLDER; below, 'R' is 17, WORKGROUP, and 'c' is
  // 28, COMPANY.
  EXPECT_EQ(ID::GetRootFamilyTypes("abcAOAfghij"),
            (Set{FOLDER, FOLDER_MEMBER, FOLDER_OBJECT, INVITED_FOLDER_MEMBER, FOLDER_USER}));
  EXPECT_EQ(ID::GetRootFamilyTypes("abcARAfghij"), (Set{WORKGROUP, WORKGROUP_MEMBER}));
  EXPECT_EQ(ID::GetRootFamilyTypes("abcAcAfghij"), (Set{COMPANY, COMPANY_MEMBER, INVITED_COMPANY_MEMBER}));
  EXPECT_EQ(ID::GetRootFamilyTypes("abcABAfghij"), Set{});
  // 'C' is SECTION, which belongs to a thread's family but is no root, so its own set is empty.
  EXPECT_EQ(ID::GetRootFamilyTypes("abcACAfghij"), Set{});
  // Eight characters of no known form decode to kNoType, which also ends in the empty default.
  EXPECT_EQ(ID::GetRootFamilyTypes("nonsense"), Set{});
}

}  // namespace
}  // namespace syncer
