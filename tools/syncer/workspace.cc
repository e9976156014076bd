/*
 * Fills one Payload with a small team's data, computing each id from a type and a running number,
 * so no randomness or clock is involved. People and folders are built first because the threads
 * refer to them as message authors and as places to be filed. Documents, sections and messages are
 * made inside the thread loop, and the spreadsheet then goes on with the section numbers that loop
 * left off at. Objects name one another by id only, so an id built twice from the same type and
 * number links to the same object.
 */
#include "tools/syncer/workspace.h"

#include <array>

#include "id.pb.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/types/registry.h"

namespace syncer::cli {
namespace {

// Has the form ServerId gives: the prefix, a letter, 'A' and five characters, 11 in all.
constexpr char kUserId[] = "demAEAdemo1";

// A server id of the account's space: its prefix, the type's letter, 'A',
// and five characters of the number.
std::string ServerId(proto::id::Type type, int64_t number) {
  // The number is written in base 62, last digit first, padded with zeros: 61 gives "0000Z" and 62
  // gives "00010". It must not be negative, and from 62^5 = 916132832 on the tails repeat.
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string tail(5, '0');
  for (int i = 4; i >= 0; --i) {
    tail[i] = kDigits[number % 62];
    number /= 62;
  }
  return std::string("demA") + ID::CharFromType(type) + "A" + tail;
}

constexpr std::array<const char*, 8> kTopics = {"Quarterly planning", "Launch checklist", "Design review",
                                                "Hiring pipeline",    "Budget 2027",      "Customer feedback",
                                                "Team offsite",       "Release notes"};
constexpr std::array<const char*, 6> kPeople = {"Ada Lovelace",    "Grace Hopper",   "Alan Turing",
                                                "Edsger Dijkstra", "Barbara Liskov", "Donald Knuth"};
constexpr std::array<const char*, 4> kFolders = {"Projects", "Team", "Archive", "Finance"};

}  // namespace

std::string DemoUserId() { return kUserId; }

// Number 0 is the thread DemoWorkspace makes at t = 0, so the object exists only in a shape with
// at least one thread.
std::string DemoThreadId() { return ServerId(proto::id::THREAD, 0); }

Payload DemoWorkspace(const WorkspaceShape& shape) {
  Payload payload;
  User* self = payload.add_users();
  self->set_id(kUserId);
  self->set_root_id(kUserId);
  self->set_name("Demo User");

  std::vector<std::string> people;
  for (int i = 0; i < shape.people; ++i) {
    // People are numbered from 1 but contacts from 0, so person 1 belongs to contact 0. The user
    // is its own root, while the contact's root is the demo user.
    const std::string id = ServerId(proto::id::USER, i + 1);
    people.push_back(id);
    User* user = payload.add_users();
    user->set_id(id);
    user->set_root_id(id);
    // Names come round again after six people; the ids still differ.
    user->set_name(kPeople[i % kPeople.size()]);
    Contact* contact = payload.add_contacts();
    contact->set_id(ServerId(proto::id::CONTACT, i));
    contact->set_root_id(kUserId);
    contact->set_user_id(id);
  }

  std::vector<std::string> folders;
  for (int i = 0; i < shape.folders; ++i) {
    const std::string id = ServerId(proto::id::FOLDER, i);
    folders.push_back(id);
    Folder* folder = payload.add_folders();
    folder->set_id(id);
    folder->set_root_id(id);
    folder->set_title(kFolders[i % kFolders.size()]);
  }

  // These two run on across all threads. Restarting them per thread would give messages and
  // sections of different threads the same ids; with six messages each, the second thread starts
  // at message 6.
  int64_t message_number = 0;
  int64_t section_number = 0;
  for (int t = 0; t < shape.threads; ++t) {
    const std::string thread_id = ServerId(proto::id::THREAD, t);
    const std::string document_id = ServerId(proto::id::DOCUMENT, t);
    std::string title = kTopics[t % kTopics.size()];
    // The first eight threads have the bare topics. Thread 8 takes topic 0 again and becomes
    // "Quarterly planning 2".
    if (t >= static_cast<int>(kTopics.size())) title += " " + std::to_string(t / kTopics.size() + 1);
    Thread* thread = payload.add_threads();
    thread->set_id(thread_id);
    thread->set_root_id(thread_id);
    thread->set_title(title);
    // The server names every thread it sends; local search finds threads by this name.
    thread->mutable_inbox_record()->set_effective_title(title);
    thread->set_document_id(document_id);
    Document* document = payload.add_documents();
    document->set_id(document_id);
    document->set_root_id(thread_id);
    document->set_thread_id(thread_id);
    document->set_title(title);
    for (int s = 0; s < shape.sections_per_document; ++s) {
      Section* section = payload.add_sections();
      section->set_id(ServerId(proto::id::SECTION, section_number++));
      section->set_root_id(thread_id);
      section->set_thread_id(thread_id);
      section->set_document_id(document_id);
      // Starting at 100 keeps the numbers three digits wide, so text order equals number order
      // ("p109" before "p110") and, for up to 899 sections, all come before the spreadsheet's
      // "p999".
      section->set_position("p" + std::to_string(100 + s));
    }
    for (int m = 0; m < shape.messages_per_thread; ++m) {
      Message* message = payload.add_messages();
      message->set_id(ServerId(proto::id::MESSAGE, message_number++));
      message->set_root_id(thread_id);
      message->set_thread_id(thread_id);
      // Even notes are the demo user's. With five people, notes 1, 3 and 5 go to people 1, 3 and 0
      // of the list.
      message->set_author_id(people.empty() || m % 2 == 0 ? kUserId : people[m % people.size()]);
      message->set_text(title + ": note " + std::to_string(m + 1));
    }
    if (!folders.empty()) {
      // Threads are dealt out in turn: with three folders, the first holds threads 0, 3, 6 and 9.
      // The placement has the folder as its root, not the thread.
      const std::string& folder_id = folders[t % folders.size()];
      FolderObject* placed = payload.add_folder_objects();
      placed->set_id(ServerId(proto::id::FOLDER_OBJECT, t));
      placed->set_root_id(folder_id);
      placed->set_folder_id(folder_id);
      placed->set_object_id(thread_id);
    }
  }

  // A spreadsheet in the first document: its row and column sections, and a
  // cell at each crossing.
  if (shape.threads > 0 && shape.sheet_rows > 0 && shape.sheet_columns > 0) {
    const std::string thread_id = ServerId(proto::id::THREAD, 0);
    const std::string document_id = ServerId(proto::id::DOCUMENT, 0);
    // With the default shape, 12 documents of 5 sections used numbers 0 to 59, so the sheet is 60,
    // its rows 61 to 64 and its columns 65 to 67.
    const std::string sheet_id = ServerId(proto::id::SECTION, section_number++);
    std::vector<std::string> rows;
    std::vector<std::string> columns;
    for (int i = 0; i < shape.sheet_rows + shape.sheet_columns; ++i) {
      const std::string id = ServerId(proto::id::SECTION, section_number++);
      (i < shape.sheet_rows ? rows : columns).push_back(id);
    }
    for (const std::string& id : {sheet_id}) {
      Section* sheet = payload.add_sections();
      sheet->set_id(id);
      sheet->set_root_id(thread_id);
      sheet->set_thread_id(thread_id);
      sheet->set_document_id(document_id);
      sheet->set_position("p999");
    }
    // Rows and columns are tied to the sheet by their parent and get no position of their own.
    for (const std::vector<std::string>* ids : {&rows, &columns}) {
      for (const std::string& id : *ids) {
        Section* section = payload.add_sections();
        section->set_id(id);
        section->set_root_id(thread_id);
        section->set_thread_id(thread_id);
        section->set_document_id(document_id);
        section->mutable_parents()->add_ids(sheet_id);
      }
    }
    Payload_DocumentCellSections* sheet = payload.add_document_cell_sections();
    sheet->set_thread_id(thread_id);
    sheet->set_document_id(document_id);
    sheet->set_spreadsheet_id(sheet_id);
    for (const std::string& row : rows) {
      for (const std::string& column : columns) {
        Section* cell = sheet->add_cell_sections();
        // Made from both section ids, so each crossing has its own id. The parents are added row
        // first, in the same order as in the id.
        cell->set_id("s:" + row + ";" + column);
        cell->mutable_parents()->add_ids(row);
        cell->mutable_parents()->add_ids(column);
      }
    }
  }

  if (!people.empty()) {
    const std::string workgroup_id = ServerId(proto::id::WORKGROUP, 0);
    Workgroup* workgroup = payload.add_workgroups();
    workgroup->set_id(workgroup_id);
    workgroup->set_root_id(workgroup_id);
    workgroup->set_name("Core team");
    std::vector<std::string> members = people;
    // The demo user goes in front and so gets member number 0; five people make six members.
    members.insert(members.begin(), kUserId);
    for (size_t i = 0; i < members.size(); ++i) {
      WorkgroupMember* member = payload.add_workgroup_members();
      member->set_id(ServerId(proto::id::WORKGROUP_MEMBER, static_cast<int64_t>(i)));
      member->set_root_id(workgroup_id);
      member->set_workgroup_id(workgroup_id);
      member->set_user_id(members[i]);
    }
  }
  return payload;
}

int64_t CountWorkspaceObjects(const Payload& payload) {
  int64_t count = 0;
  ForEachPayloadObject(payload, [&](const std::string&, const Type&, const google::protobuf::Message&) {
    ++count;
    return true;
  });
  // Cells are nested in the sheet's message, not among the payload's sections, so they are added
  // here: 4 rows by 3 columns add 12.
  for (const Payload_DocumentCellSections& sheet : payload.document_cell_sections()) {
    count += sheet.cell_sections_size();
  }
  return count;
}

}  // namespace syncer::cli
