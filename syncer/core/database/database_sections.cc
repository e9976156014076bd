// The display attributes of a section, derived from its neighbours, and the
// two places the neighbours are read from.
#include "syncer/core/database/database_sections.h"

#include <map>
#include <string>
#include <vector>

#include "section.pb.h"
#include "syncer/core/database/database.h"

namespace syncer {

namespace {

using SectionProto = proto::section::Section;

// One empty string for the whole process, so that SectionIdAt can return a reference even for a
// position outside its list. It is never deleted, so a reference to it stays valid until the
// process ends.
const std::string& NoId() {
  static const std::string* const kEmpty = new std::string();
  return *kEmpty;
}

// One match among the parents is enough. The section being resolved must have exactly one parent,
// but the next item of its list is held only to this looser test.
bool HasParent(const Section& section, const std::string& parent_id) {
  for (const std::string& id : section.parents().ids()) {
    if (id == parent_id) return true;
  }
  return false;
}

// A checklist item is a list header when the next item of the list (past
// deleted sections and those of another class) is indented deeper.
bool IsListHeader(const Section& section, const std::string& list_id, int position,
                  const SectionsResolveDataSource& source, bool* decided) {
  *decided = false;
  // With an item at position 1 and indentation 1, a deleted section at 2 and an item of the same
  // list at 4 with indentation 2, the scan passes 2 and answers at 4, where 1 < 2 makes a header.
  for (int i = position + 1; i < source.SectionCount(); ++i) {
    Section next;
    if (!source.LoadSection(source.SectionIdAt(i), &next)) continue;
    if (next.deleted() || next.section_class() != SectionProto::SECTION_CLASS) continue;
    // The first live section outside the list ends the search with `decided` still false, even if
    // more items of the list follow. The caller then leaves is_list_header unset instead of
    // setting it to false.
    if (!next.has_parents() || !HasParent(next, list_id)) return false;
    *decided = true;
    return section.attributes().indentation() < next.attributes().indentation();
  }
  return false;
}

// A table column's number: the columns before it in its table, counted back
// to the first one that already has a number, which then adds its own.
int TableColumnNumber(int position, int table_position, const SectionsResolveDataSource& source) {
  int count = 0;
  // The parent is loaded by id while its position comes from a separate map, so it can be -1 here.
  // Without this test the walk would run back to position 0 and count the columns of earlier
  // tables.
  if (table_position < 0) return count;
  for (int i = position - 1; i > table_position; --i) {
    Section column;
    // A position past the ids gives the empty id, which loads nothing and is not counted.
    if (!source.LoadSection(source.SectionIdAt(i), &column)) continue;
    if (column.type() != SectionProto::TABLE_COL_TYPE) continue;
    // Numbers start at 0, hence the 1. If the column just before has no number and the one before
    // that has 4, the result is 1 + 4 + 1 = 6.
    if (column.has_table_col_number()) return count + column.table_col_number() + 1;
    ++count;
  }
  return count;
}

// Being a list header comes before being a table header, and both before the style, so the
// parent's part of ResolveSection must have run first. The section is passed as mutable because
// one style also sets uppercase.
Section_Font TextFont(Section* section) {
  if (section->is_list_header()) return Section::BODY_BOLD_FONT;
  if (section->is_table_header()) return Section::H3_FONT;
  switch (section->style()) {
    case SectionProto::TEXT_H1_STYLE:
      return Section::H1_FONT;
    case SectionProto::TEXT_H2_STYLE:
      return Section::H2_FONT;
    case SectionProto::TEXT_H3_STYLE:
      // Reached only when neither header flag is set, so a list header in this style gets the bold
      // body font and no uppercase.
      section->set_uppercase(true);
      return Section::H3_FONT;
    case SectionProto::TEXT_CODE_STYLE:
      return Section::CODE_FONT;
    case SectionProto::TEXT_BLOCKQUOTE_STYLE:
    case SectionProto::TEXT_PULL_QUOTE_STYLE:
      return Section::PULL_QUOTE_FONT;
    default:
      return Section::BODY_FONT;
  }
}

}  // namespace

bool DatabaseSectionsResolveDataSource::LoadSection(const std::string& id, google::protobuf::Message* out) const {
  // The id of a position outside the list.
  if (id.empty()) return false;
  return database_->LoadObject(id, out, true);
}

const std::string& DatabaseSectionsResolveDataSource::SectionIdAt(int index) const {
  // `ids_` and `positions_` are handed in separately and may disagree, so a position taken from
  // the map can lie past the list.
  if (index < 0 || static_cast<size_t>(index) >= ids_->size()) return NoId();
  return (*ids_)[static_cast<size_t>(index)];
}

int DatabaseSectionsResolveDataSource::IndexOf(const std::string& id) const {
  const auto found = positions_->find(id);
  return found == positions_->end() ? -1 : found->second;
}

// A linear search, and the first match wins just as in IndexOf, so both agree on a repeated id.
// CopyFrom needs a message of the same type, so `out` must be a Section.
bool MessageAnnotationSectionsResolveDataSource::LoadSection(const std::string& id,
                                                             google::protobuf::Message* out) const {
  for (const Section& section : *sections_) {
    if (section.id() != id) continue;
    out->CopyFrom(section);
    return true;
  }
  return false;
}

const std::string& MessageAnnotationSectionsResolveDataSource::SectionIdAt(int index) const {
  if (index < 0 || index >= sections_->size()) return NoId();
  return sections_->Get(index).id();
}

int MessageAnnotationSectionsResolveDataSource::IndexOf(const std::string& id) const {
  for (int i = 0; i < sections_->size(); ++i) {
    if (sections_->Get(i).id() == id) return i;
  }
  return -1;
}

void Database::ResolveSection(Section* section, const SectionsResolveDataSource& source) {
  const int position = source.IndexOf(section->id());
  // Leaves before the first clear, so a section the source does not list keeps every attribute it
  // came with.
  if (position < 0) return;
  // Dropped first, so that a section which has left its checklist does not keep old flags. The
  // table attributes are not cleared and stay unless a branch below overwrites them.
  section->clear_in_checklist();
  section->clear_is_list_header();

  Section parent;
  // With no parent or several, nothing is taken from a parent. The count is tested first because
  // ids(0) needs an entry.
  if (section->parents().ids_size() == 1 && source.LoadSection(section->parents().ids(0), &parent)) {
    const std::string& parent_id = section->parents().ids(0);
    switch (parent.type()) {
      case SectionProto::LIST_TYPE: {
        // Set for any kind of list, so false means an item of another list and unset means no
        // single list parent was found.
        section->set_in_checklist(parent.style() == SectionProto::LIST_CHECKLIST_STYLE);
        if (!section->in_checklist()) break;
        bool decided = false;
        const bool header = IsListHeader(*section, parent_id, position, source, &decided);
        if (decided) section->set_is_list_header(header);
        break;
      }
      case SectionProto::TABLE_BODY_TYPE:
        if (section->type() == SectionProto::TABLE_COL_TYPE) {
          section->set_table_col_number(TableColumnNumber(position, source.IndexOf(parent_id), source));
        }
        break;
      case SectionProto::TABLE_COL_TYPE:
        // A column's heading.
        section->set_is_table_header(true);
        // The heading's own number wins over its column's: 7 on the heading and 4 on the column
        // give 7. With neither, the number stays as it was.
        if (section->attributes().has_column_number()) {
          section->set_table_col_number(section->attributes().column_number());
        } else if (parent.has_table_col_number()) {
          section->set_table_col_number(parent.table_col_number());
        }
        // The width's default is what a column without one gets.
        section->set_table_col_width(parent.content().table_column().width());
        break;
      default:
        break;
    }
  }

  if (section->type() == SectionProto::TEXT_TYPE) {
    // Only the H3 style sets this again, so a text whose style has changed loses it.
    section->clear_uppercase();
    section->set_font(TextFont(section));
  }
}

// Lists the whole document's index on each call. A caller with many sections of one document can
// list it once and use the overload that takes the ids and positions.
void Database::ResolveSection(Section* section) {
  std::vector<std::string> ids;
  ListIndexIds("Section/" + section->document_id(), &ids);
  std::map<std::string, int> positions;
  for (size_t i = 0; i < ids.size(); ++i) positions[ids[i]] = static_cast<int>(i);
  ResolveSection(section, ids, positions);
}

void Database::ResolveSection(Section* section, const std::vector<std::string>& ids,
                              const std::map<std::string, int>& positions) {
  const DatabaseSectionsResolveDataSource source(this, &ids, &positions);
  ResolveSection(section, source);
}

void Database::ResolveMessageAnnotationSections(Message* message) {
  // The snippet's presence is tested before mutable_snippet, which would otherwise create an empty
  // one.
  if (!message->has_annotation() || !message->annotation().is_last_for_annotation() ||
      !message->annotation().has_snippet()) {
    return;
  }
  Message_Annotation_Snippet* snippet = message->mutable_annotation()->mutable_snippet();
  // Each section is resolved against the list as it is by then, so a section
  // sees the attributes of those before it already resolved.
  const MessageAnnotationSectionsResolveDataSource sections(&snippet->sections());
  // With three unnumbered columns in a table, the first gets 0, the second 0 + 0 + 1 = 1, and the
  // third stops at the second and gets 0 + 1 + 1 = 2.
  for (Section& section : *snippet->mutable_sections()) ResolveSection(&section, sections);
  const MessageAnnotationSectionsResolveDataSource abbreviated(&snippet->abbreviated_sections());
  for (Section& section : *snippet->mutable_abbreviated_sections()) ResolveSection(&section, abbreviated);
}

}  // namespace syncer
