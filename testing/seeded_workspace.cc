/*
 * Derives a fixed workspace from small indexes: ids, titles and texts are computed from an index,
 * the prefix and the separator, with no table of them kept. Seed and EditedFields call the same
 * helpers, which is what keeps the expected values equal to the seeded ones. A change to a helper
 * therefore changes both together. The members are set once in the constructor and only read
 * afterwards.
 */
#include "testing/seeded_workspace.h"

#include <utility>

#include "access.pb.h"
#include "folders_common.pb.h"
#include "syncer/core/runtime/id.h"

namespace syncer::testing {
namespace {

// In microseconds, the unit of the created_usec fields.
constexpr int64_t kSecond = 1000000;

// Right for 0 to 9 only: 10 would give ':'. The class's counts must stay at 10 or below unless
// this and the id tails change.
std::string Digit(int i) { return std::string(1, static_cast<char>('0' + i)); }

}  // namespace

// user_id_ is built by Id, which reads id_prefix_. Members are initialised in the order the class
// declares them, so id_prefix_ has to stay declared before user_id_.
SeededWorkspace::SeededWorkspace(std::string id_prefix, char word_separator)
    : id_prefix_(std::move(id_prefix)), word_separator_(word_separator), user_id_(Id(proto::id::USER, "self01")) {}

std::string SeededWorkspace::Id(proto::id::Type type, const std::string& tail) const {
  return id_prefix_ + ID::CharFromType(type) + tail;
}
std::string SeededWorkspace::ThreadId(int t) const { return Id(proto::id::THREAD, "thrd0" + Digit(t)); }
std::string SeededWorkspace::DocumentId(int t) const { return Id(proto::id::DOCUMENT, "docu0" + Digit(t)); }
std::string SeededWorkspace::FolderId(int f) const { return Id(proto::id::FOLDER, "fold0" + Digit(f)); }
std::string SeededWorkspace::PlacementId(int t) const { return Id(proto::id::FOLDER_OBJECT, "fobj0" + Digit(t)); }
// The thread's digit comes first: section 1 of thread 2 ends in "sect21". Two indexes of one digit
// each cannot run together into the same tail.
std::string SeededWorkspace::SectionId(int t, int s) const {
  return Id(proto::id::SECTION, "sect" + Digit(t) + Digit(s));
}
std::string SeededWorkspace::MessageId(int t, int m) const {
  return Id(proto::id::MESSAGE, "mess" + Digit(t) + Digit(m));
}
// With '-' as separator, message 1 of thread 2 reads "message-21".
std::string SeededWorkspace::Word(const std::string& first, const std::string& second) const {
  return first + word_separator_ + second;
}
std::string SeededWorkspace::ThreadTitle(int t) const { return Word("thread", Digit(t)); }
std::string SeededWorkspace::FolderTitle(int f) const { return Word("folder", Digit(f)); }
std::string SeededWorkspace::MessageText(int t, int m) const { return Word("message", Digit(t) + Digit(m)); }
// Spreads the threads evenly: with 4 folders, threads 1 and 5 both go to folder 1.
int SeededWorkspace::SeedFolderOf(int t) { return t % kFolders; }

// The values vary with the thread, so a placement carrying another thread's fields can be told
// apart, by created_usec at the least. Thread 3, for example, gets HIDE, EDIT and a shared link
// named "link 3"; thread 4 gets SHOW, OWN and no link.
void SeededWorkspace::SetPlacementFields(int t, FolderObject* placement) {
  placement->set_visibility(t % 2 ? proto::folders::FolderObjectEnum::HIDE : proto::folders::FolderObjectEnum::SHOW);
  placement->set_created_usec(1600000000000000 + t);
  placement->set_thread_access_level(t % 2 ? proto::access::ThreadAccess::EDIT : proto::access::ThreadAccess::OWN);
  if (t % 3 == 0) {
    placement->set_link_shared(true);
    placement->mutable_link_shared_data()->set_name("link " + Digit(t));
    placement->mutable_link_shared_data()->set_secret_path("secret" + Digit(t));
  }
}

// Rebuilds the expected fields with the setter instead of repeating its rules. A field added to
// SetPlacementFields must be added to this comparison too, or its loss would go unnoticed.
bool SeededWorkspace::KeepsPlacementFields(int t, const FolderObject& placement) {
  FolderObject seeded;
  SetPlacementFields(t, &seeded);
  return placement.visibility() == seeded.visibility() && placement.created_usec() == seeded.created_usec() &&
         placement.thread_access_level() == seeded.thread_access_level() &&
         placement.link_shared() == seeded.link_shared() &&
         placement.link_shared_data().SerializeAsString() == seeded.link_shared_data().SerializeAsString();
}

Payload SeededWorkspace::Seed(int64_t start_usec) const {
  Payload payload;
  User* user = payload.add_users();
  user->set_id(user_id_);
  user->set_root_id(user_id_);
  user->set_name("Self");
  for (int f = 0; f < kFolders; ++f) {
    Folder* folder = payload.add_folders();
    folder->set_id(FolderId(f));
    folder->set_root_id(FolderId(f));
    folder->set_title(FolderTitle(f));
    folder->set_folder_class(proto::folders::FolderEnum::STANDARD);
    folder->set_folder_type(proto::folders::FolderEnum::PRIVATE);
  }
  for (int t = 0; t < kThreads; ++t) {
    Thread* thread = payload.add_threads();
    thread->set_id(ThreadId(t));
    thread->set_root_id(ThreadId(t));
    thread->set_title(ThreadTitle(t));
    thread->set_document_id(DocumentId(t));
    Document* document = payload.add_documents();
    document->set_id(DocumentId(t));
    // A thread's document, sections and messages take the thread as root, while the placement
    // below takes its folder.
    document->set_root_id(ThreadId(t));
    document->set_thread_id(ThreadId(t));
    document->set_title(ThreadTitle(t));
    for (int s = 0; s < kSectionsPerThread; ++s) {
      Section* section = payload.add_sections();
      section->set_id(SectionId(t, s));
      section->set_root_id(ThreadId(t));
      section->set_thread_id(ThreadId(t));
      section->set_document_id(DocumentId(t));
      section->set_position("p" + Digit(s));
    }
    for (int m = 0; m < kMessagesPerThread; ++m) {
      Message* message = payload.add_messages();
      message->set_id(MessageId(t, m));
      message->set_root_id(ThreadId(t));
      message->set_thread_id(ThreadId(t));
      message->set_author_id(user_id_);
      // Message 0 is made 4 seconds before the start and message 3 one second before, so times
      // rise with m and all lie before start_usec.
      message->set_created_usec(start_usec - (kMessagesPerThread - m) * kSecond);
      message->set_text(MessageText(t, m));
    }
    FolderObject* placement = payload.add_folder_objects();
    placement->set_id(PlacementId(t));
    placement->set_root_id(FolderId(SeedFolderOf(t)));
    placement->set_folder_id(FolderId(SeedFolderOf(t)));
    placement->set_object_id(ThreadId(t));
    placement->set_object_type(proto::folders::FolderObjectEnum::THREAD);
    // Numbered by thread, not by place in the folder: folder 1 holds "p1" and "p5", distinct and
    // in thread order.
    placement->set_position("p" + Digit(t));
    SetPlacementFields(t, placement);
  }
  return payload;
}

// An edited thread gives 2 + 2 + 3 = 7 entries, so there are 6 * 7 + 4 = 46 with the folders.
std::vector<std::pair<std::string, std::string>> SeededWorkspace::EditedFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  for (int t = 0; t < kEditedThreads; ++t) {
    fields.emplace_back("title " + ThreadId(t), ThreadTitle(t));
    fields.emplace_back("folder of " + ThreadId(t), FolderId(SeedFolderOf(t)));
    for (int m = 0; m < 2; ++m) fields.emplace_back("text " + MessageId(t, m), MessageText(t, m));
    for (int s = 0; s < kSectionsPerThread; ++s) fields.emplace_back("checked " + SectionId(t, s), "0");
  }
  for (int f = 0; f < kFolders; ++f) fields.emplace_back("title " + FolderId(f), FolderTitle(f));
  return fields;
}

// Cuts at the last space, since "folder of" contains one itself; an id must therefore hold no
// space. A key without a space comes back whole, because npos + 1 wraps to 0.
std::string SeededWorkspace::FieldId(const std::string& key) { return key.substr(key.rfind(' ') + 1); }

}  // namespace syncer::testing
