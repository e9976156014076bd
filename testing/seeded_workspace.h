// The workspace the convergence runs (testing/convergence.h,
// testing/kill_convergence.h) seed their server with: the user, folders,
// and threads each with a document, sections and messages and placed in a
// folder; and the fields of it that the runs' edits aim at, each with the
// value it was seeded with. Each run names its ids with a prefix of its own,
// and picks the character between the words of a seeded title or text: the
// killed-devices run sends its edits as words on a line.
//
// Threads: a SeededWorkspace does not change once made; any thread may use
// it.
#ifndef TESTING_SEEDED_WORKSPACE_H_
#define TESTING_SEEDED_WORKSPACE_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "id.pb.h"
#include "syncer.pb.h"

namespace syncer::testing {

class SeededWorkspace {
 public:
  static constexpr int kThreads = 8;
  // Threads below this are edited, moved and written to; the others are the
  // ones deleted.
  static constexpr int kEditedThreads = 6;
  static constexpr int kFolders = 4;
  static constexpr int kSectionsPerThread = 3;
  // Messages 0 and 1 of a thread are edited, 2 is deleted, 3 is left alone.
  static constexpr int kMessagesPerThread = 4;

  // `id_prefix`: the four characters every id starts with.
  SeededWorkspace(std::string id_prefix, char word_separator);

  // An id of `type` ending in `tail`; with an empty tail, what every seeded
  // id of the type starts with.
  std::string Id(proto::id::Type type, const std::string& tail) const;
  const std::string& user_id() const { return user_id_; }
  std::string ThreadId(int t) const;
  std::string DocumentId(int t) const;
  std::string FolderId(int f) const;
  // The folder object that places thread `t` in its seeded folder.
  std::string PlacementId(int t) const;
  std::string SectionId(int t, int s) const;
  std::string MessageId(int t, int m) const;
  std::string ThreadTitle(int t) const;
  std::string FolderTitle(int f) const;
  std::string MessageText(int t, int m) const;
  // The folder thread `t` is seeded in.
  static int SeedFolderOf(int t);

  // What thread `t`'s seeded placement carries besides where it is: its
  // visibility, link data, created time and access level, which every
  // placement of the thread keeps when a move replaces it.
  static void SetPlacementFields(int t, FolderObject* placement);
  // Whether `placement` carries the fields SetPlacementFields gives
  // thread `t`'s.
  static bool KeepsPlacementFields(int t, const FolderObject& placement);

  // The whole workspace; message m of a thread was made
  // (kMessagesPerThread - m) seconds before `start_usec`.
  Payload Seed(int64_t start_usec) const;

  // The fields the edits aim at, as (key, seeded value), always in this
  // order: for each edited thread "title <thread id>", "folder of <thread
  // id>" (the folder id), "text <message id>" of messages 0 and 1 and
  // "checked <section id>" ("0") of each section; then "title <folder id>"
  // of each folder. A run that draws something for each field draws in this
  // order, so that its seed replays.
  std::vector<std::pair<std::string, std::string>> EditedFields() const;
  // The id a field's key ends with.
  static std::string FieldId(const std::string& key);

 private:
  std::string Word(const std::string& first, const std::string& second) const;

  const std::string id_prefix_;
  const char word_separator_;
  const std::string user_id_;
};

// The keys of `targets` (field key to a record whose `owner` is the one
// device that edits the field, or -1 for every device) that start with `kind`
// and that `device` may edit, in key order.
template <typename Targets>
std::vector<std::string> EditableKeys(const Targets& targets, const std::string& kind, int device) {
  std::vector<std::string> keys;
  for (const auto& [key, target] : targets) {
    if (key.rfind(kind, 0) == 0 && (target.owner == -1 || target.owner == device)) keys.push_back(key);
  }
  return keys;
}

}  // namespace syncer::testing

#endif  // TESTING_SEEDED_WORKSPACE_H_
