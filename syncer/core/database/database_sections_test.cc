/*
 * Checks which attributes a section derives from its neighbours, by printing them as one line and
 * comparing that line. Small builders make the sections, Resolve runs one of them against an
 * in-memory list, and Derived prints only attributes that are present, so unset and false look
 * different. The tests driven by case tables cover lists, text styles and tables this way. The
 * later ones call the database directly, for an unlisted section, a stored document and an
 * annotation's snippet. ResolveSection is a member of Database, so the fixture's database is
 * needed throughout, but only the stored document test writes to it.
 */
#include "syncer/core/database/database_sections.h"

#include <map>
#include <string>
#include <vector>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "section.pb.h"
#include "syncer.pb.h"
#include "syncer/core/database/database.h"
#include "testing/database_fixture.h"

namespace syncer {
namespace {

using SectionProto = proto::section::Section;
using Sections = google::protobuf::RepeatedPtrField<Section>;

// An empty parent and an indentation of 0 are left unset instead of being stored, so a section
// without a parent has no parents message at all.
Section Make(const std::string& id, SectionProto::Type type, SectionProto::Style style, const std::string& parent = "",
             int indentation = 0) {
  Section section;
  section.set_id(id);
  section.set_type(type);
  section.set_style(style);
  if (!parent.empty()) section.mutable_parents()->add_ids(parent);
  if (indentation) section.mutable_attributes()->set_indentation(indentation);
  return section;
}
// The indentation comes before the style here, the other way round from Make.
Section Text(const std::string& id, const std::string& parent = "", int indentation = 0,
             SectionProto::Style style = SectionProto::TEXT_PLAIN_STYLE) {
  return Make(id, SectionProto::TEXT_TYPE, style, parent, indentation);
}

// The derived attributes, as one comparable line.
std::string Derived(const Section& s) {
  std::string line;
  const auto flag = [&](const char* name, bool has, const std::string& value) {
    // Each entry ends in a space, so the expected strings do too, and an empty string means that
    // nothing was derived.
    if (has) line += std::string(name) + "=" + value + " ";
  };
  flag("in_checklist", s.has_in_checklist(), std::to_string(s.in_checklist()));
  flag("list_header", s.has_is_list_header(), std::to_string(s.is_list_header()));
  flag("uppercase", s.has_uppercase(), std::to_string(s.uppercase()));
  flag("font", s.has_font(), Section_Font_Name(s.font()));
  flag("table_header", s.has_is_table_header(), std::to_string(s.is_table_header()));
  flag("col", s.has_table_col_number(), std::to_string(s.table_col_number()));
  // The cast drops any fraction, so only whole widths can be told apart in the expected strings.
  flag("width", s.has_table_col_width(), std::to_string(static_cast<int>(s.table_col_width())));
  return line;
}

// Resolves against a list in memory, so the cases need nothing stored.
class SectionResolutionTest : public syncer::testing::DatabaseFixture {
 protected:
  // Resolves `sections[index]` against the list.
  std::string Resolve(Sections sections, int index) {
    // The source points at this function's own copy of the list, which outlives it. The section
    // resolved is a further copy, so the list keeps the unresolved one.
    const MessageAnnotationSectionsResolveDataSource source(&sections);
    Section section = sections.Get(index);
    database_->ResolveSection(&section, source);
    return Derived(section);
  }
};

TEST_F(SectionResolutionTest, ListsAndTextTakeTheirAttributesFromTheirNeighbours) {
  const Section checklist = Make("L", SectionProto::LIST_TYPE, SectionProto::LIST_CHECKLIST_STYLE);
  const Section bullets = Make("B", SectionProto::LIST_TYPE, SectionProto::LIST_BULLET_STYLE);
  Section deleted = Text("gone", "L", 2);
  deleted.set_deleted(true);
  Section other_class = Text("title", "L", 2);
  other_class.set_section_class(SectionProto::Class(1));

  // The expected lines tell an undecided header from a decided one: list_header=0 needs a next
  // item in the same list, while the last item prints no list_header. In the case with two lists,
  // the search from "a" meets "x", whose parent is "B", and stops undecided although "b" at
  // indentation 2 follows in "L".
  const struct {
    const char* what;
    std::vector<Section> sections;
    int index;
    std::string derived;
  } cases[] = {
      {"a checklist item with a deeper next item, past a deleted one and one of another class",
       {checklist, Text("a", "L", 1), deleted, other_class, Text("b", "L", 2)},
       1,
       "in_checklist=1 list_header=1 font=BODY_BOLD_FONT "},
      {"a heading style gives way to the list header's font",
       {checklist, Text("a", "L", 1, SectionProto::TEXT_H1_STYLE), Text("b", "L", 2)},
       1,
       "in_checklist=1 list_header=1 font=BODY_BOLD_FONT "},
      {"a checklist item whose next item is not deeper",
       {checklist, Text("a", "L", 1), Text("b", "L", 1)},
       1,
       "in_checklist=1 list_header=0 font=BODY_FONT "},
      {"a checklist item followed first by an item of another list",
       {checklist, bullets, Text("a", "L", 1), Text("x", "B", 3), Text("b", "L", 2)},
       2,
       "in_checklist=1 font=BODY_FONT "},
      {"the last checklist item", {checklist, Text("a", "L", 1)}, 1, "in_checklist=1 font=BODY_FONT "},
      {"an item of a bulleted list",
       {bullets, Text("x", "B", 1), Text("y", "B", 2)},
       1,
       "in_checklist=0 font=BODY_FONT "},
      {"a parent the list does not hold", {Text("a", "L", 1)}, 0, "font=BODY_FONT "},
      {"two parents",
       {checklist, Make("a", SectionProto::TEXT_TYPE, SectionProto::TEXT_H2_STYLE, "L")},
       1,
       "font=H2_FONT "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sections sections;
    for (const Section& section : c.sections) *sections.Add() = section;
    // Make takes a single parent, so the second is added here. With two, ResolveSection loads
    // neither, no checklist flag is set and the style alone picks the font.
    if (std::string(c.what) == "two parents") sections.Mutable(1)->mutable_parents()->add_ids("B");
    EXPECT_EQ(Resolve(sections, c.index), c.derived);
  }
}

// The sections have no parent, so neither header flag can get in ahead of the style. The list
// style on a text section covers the fallback to the body font.
TEST_F(SectionResolutionTest, EveryTextStyleHasItsFont) {
  const struct {
    SectionProto::Style style;
    std::string derived;
  } cases[] = {
      {SectionProto::TEXT_PLAIN_STYLE, "font=BODY_FONT "},
      {SectionProto::TEXT_H1_STYLE, "font=H1_FONT "},
      {SectionProto::TEXT_H2_STYLE, "font=H2_FONT "},
      {SectionProto::TEXT_H3_STYLE, "uppercase=1 font=H3_FONT "},
      {SectionProto::TEXT_CODE_STYLE, "font=CODE_FONT "},
      {SectionProto::TEXT_BLOCKQUOTE_STYLE, "font=PULL_QUOTE_FONT "},
      {SectionProto::TEXT_PULL_QUOTE_STYLE, "font=PULL_QUOTE_FONT "},
      {SectionProto::LIST_BULLET_STYLE, "font=BODY_FONT "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SectionProto::Style_Name(c.style));
    Sections sections;
    *sections.Add() = Text("t", "", 0, c.style);
    EXPECT_EQ(Resolve(sections, 0), c.derived);
  }
  // Other types keep their font.
  Sections image;
  *image.Add() = Make("i", SectionProto::IMAGE_TYPE, SectionProto::IMAGE_STYLE);
  // The font step runs only for the text type, so a font set beforehand has to survive on an
  // image.
  image.Mutable(0)->set_font(Section::CODE_FONT);
  EXPECT_EQ(Resolve(image, 0), "font=CODE_FONT ");
}

TEST_F(SectionResolutionTest, TableColumnsAreNumberedAndTheirHeadingsTakeTheirWidth) {
  const Section table = Make("T", SectionProto::TABLE_BODY_TYPE, SectionProto::TABLE_BODY_STYLE);
  const auto column = [](const std::string& id) {
    return Make(id, SectionProto::TABLE_COL_TYPE, SectionProto::TABLE_COL_STYLE, "T");
  };
  Section first = column("c1");
  // Set explicitly to 0, which still counts as having a number: the walk back from a later column
  // stops here.
  first.set_table_col_number(0);
  Section wide = column("c2");
  wide.mutable_content()->mutable_table_column()->set_width(3);
  wide.set_table_col_number(4);

  // The first two cases reach 2 by different routes. With the first column numbered 0, one
  // unnumbered column gives 1 + 0 + 1; with none numbered, the walk reaches the table after
  // counting two. The heading under "c1" prints no number because its column has none, while its
  // width of 6 is the field's default.
  const struct {
    const char* what;
    std::vector<Section> sections;
    int index;
    std::string derived;
  } cases[] = {
      {"the third column, the first numbered 0 and the second not",
       {table, first, column("c2"), column("c3")},
       3,
       "col=2 "},
      {"the columns before it counted when none is numbered",
       {table, column("c1"), column("c2"), column("c3")},
       3,
       "col=2 "},
      {"the first column", {table, column("c1")}, 1, "col=0 "},
      {"a column whose table the list does not hold", {column("c1"), column("c2")}, 1, ""},
      {"a heading of a column without a width",
       {table, column("c1"), Text("h", "c1")},
       2,
       "font=H3_FONT table_header=1 width=6 "},
      {"a heading takes its column's width and number",
       {table, wide, Text("h", "c2")},
       2,
       "font=H3_FONT table_header=1 col=4 width=3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sections sections;
    for (const Section& section : c.sections) *sections.Add() = section;
    EXPECT_EQ(Resolve(sections, c.index), c.derived);
  }

  // The heading's own column number wins over its column's.
  Sections sections;
  *sections.Add() = table;
  *sections.Add() = wide;
  Section heading = Text("h", "c2");
  // The column has 4, so a result of 7 can only come from the heading itself. The width still
  // comes from the column.
  heading.mutable_attributes()->set_column_number(7);
  *sections.Add() = heading;
  EXPECT_EQ(Resolve(sections, 2), "font=H3_FONT table_header=1 col=7 width=3 ");
}

TEST_F(SectionResolutionTest, ASectionTheSourceDoesNotKnowIsLeftAsItWas) {
  Sections sections;
  *sections.Add() = Make("L", SectionProto::LIST_TYPE, SectionProto::LIST_CHECKLIST_STYLE);
  Section stranger = Text("x", "L", 1, SectionProto::TEXT_H1_STYLE);
  stranger.set_in_checklist(true);
  stranger.set_is_table_header(true);
  stranger.set_font(Section::CODE_FONT);
  // The whole message is compared later, so a change to a field that Derived does not print would
  // show as well.
  const Section before = stranger;
  const MessageAnnotationSectionsResolveDataSource source(&sections);
  database_->ResolveSection(&stranger, source);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stranger, before));

  // Known, it keeps what no branch overwrites (the table attributes).
  *sections.Add() = stranger;
  // The source points at the same list, so it now finds the section at position 1. The table
  // header flag set by hand is still there and gives H3_FONT ahead of the H1 style, without
  // uppercase, which belongs to the H3 style alone.
  database_->ResolveSection(&stranger, source);
  EXPECT_EQ(Derived(stranger), "in_checklist=1 font=H3_FONT table_header=1 ");
}

TEST_F(SectionResolutionTest, TheStoredDocumentGivesTheReadingOrder) {
  const std::string thread = "abcAAthrd01", document = "abcABdocu01";
  Payload payload;
  // Fills in the fields that place a section in its thread and document; the position path is what
  // differs between the three.
  const auto add = [&](Section section, const std::string& position_path) {
    section.set_sequence(1);
    section.set_part_checksum(1001);
    section.set_thread_id(thread);
    section.set_root_id(thread);
    section.set_document_id(document);
    section.set_position_path(position_path);
    *payload.add_sections() = section;
  };
  // Stored out of reading order: the list's positions decide.
  add(Text("abcACsect03", "abcACsect01", 2), "c");
  add(Make("abcACsect01", SectionProto::LIST_TYPE, SectionProto::LIST_CHECKLIST_STYLE), "a");
  add(Text("abcACsect02", "abcACsect01", 1), "b");
  ASSERT_TRUE(Apply(payload));

  Section item = Stored<Section>("abcACsect02");
  // This overload lists the document itself. The paths "a", "b", "c" put abcACsect03, at
  // indentation 2, right after this item at 1, which makes it a header.
  database_->ResolveSection(&item);
  EXPECT_EQ(Derived(item), "in_checklist=1 list_header=1 font=BODY_BOLD_FONT ");
  Section last = Stored<Section>("abcACsect03");
  database_->ResolveSection(&last);
  EXPECT_EQ(Derived(last), "in_checklist=1 font=BODY_FONT ");

  // Lists the caller holds whose positions point past the ids read nothing
  // there, rather than failing.
  const std::vector<std::string> ids = {"abcACsect01", "abcACsect02"};
  const std::map<std::string, int> positions = {{"abcACsect01", 0}, {"abcACsect02", 5}};
  Section far = Make("abcACsect02", SectionProto::TABLE_COL_TYPE, SectionProto::TABLE_COL_STYLE, "abcACtable");
  // The parent is not stored, so it does not load and no column number is set.
  database_->ResolveSection(&far, ids, positions);
  EXPECT_EQ(Derived(far), "");
  far.mutable_parents()->set_ids(0, "abcACsect01");
  // The list becomes a table body, so that the column now has a stored parent of the right type at
  // position 0.
  Section table = Stored<Section>("abcACsect01");
  table.set_type(SectionProto::TABLE_BODY_TYPE);
  Payload retyped;
  table.set_sequence(2);
  *retyped.add_sections() = table;
  ASSERT_TRUE(Apply(retyped));
  // The walk starts at position 4. Positions 4, 3 and 2 lie past the two ids and load nothing, and
  // position 1 is a stored text, not a column, so the count stays 0.
  database_->ResolveSection(&far, ids, positions);
  EXPECT_EQ(Derived(far), "col=0 ");
}

TEST_F(SectionResolutionTest, AnAnnotationResolvesItsSnippetOnlyOnItsLastMessage) {
  Message message;
  Message_Annotation_Snippet* snippet = message.mutable_annotation()->mutable_snippet();
  *snippet->add_sections() = Make("L", SectionProto::LIST_TYPE, SectionProto::LIST_CHECKLIST_STYLE);
  *snippet->add_sections() = Text("a", "L", 1);
  *snippet->add_sections() = Text("b", "L", 2);
  // Each list is its own source: the short one knows no list parent.
  *snippet->add_abbreviated_sections() = Text("a", "L", 1, SectionProto::TEXT_H2_STYLE);

  Message not_last = message;
  database_->ResolveMessageAnnotationSections(&not_last);
  // Without the flag for the last message the whole message must stay the same, not just the
  // printed attributes.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(not_last, message));

  message.mutable_annotation()->set_is_last_for_annotation(true);
  database_->ResolveMessageAnnotationSections(&message);
  const auto& resolved = message.annotation().snippet();
  EXPECT_EQ(Derived(resolved.sections(1)), "in_checklist=1 list_header=1 font=BODY_BOLD_FONT ");
  EXPECT_EQ(Derived(resolved.sections(2)), "in_checklist=1 font=BODY_FONT ");
  // The list "L" is only among the full sections, so the short list sets no checklist flag and the
  // H2 style decides.
  EXPECT_EQ(Derived(resolved.abbreviated_sections(0)), "font=H2_FONT ");

  Message without_snippet;
  without_snippet.mutable_annotation()->set_is_last_for_annotation(true);
  database_->ResolveMessageAnnotationSections(&without_snippet);
  // Reading through a mutable accessor would have created the snippet, so its absence shows that
  // presence was tested first.
  EXPECT_FALSE(without_snippet.annotation().has_snippet());
}

}  // namespace
}  // namespace syncer
