// The small account store that the handler-calls fuzz target runs every
// input against, and the ids in it that the seed corpus and the dictionary
// name: the signed-in user with the folders the handlers look for, a second
// user, a company with both as members and a workgroup over a shared folder
// with a child folder, a chat thread with members, messages and a signal, a
// document thread with a document and sections, a contact, placements in
// the folders, an object with local edits (a dirty list and its marker) and
// the checksum records of the server's copies.
#ifndef TESTING_FUZZ_HANDLER_CALLS_SEED_STORE_H_
#define TESTING_FUZZ_HANDLER_CALLS_SEED_STORE_H_

#include <string>
#include <vector>

namespace syncer {
class Database;
}

namespace syncer::fuzz {

// The signed-in user (DatabaseFixture's).
inline constexpr char kSelf[] = "abcAEAself1";
inline constexpr char kServer[] = "https://api.workspace.example";

// The ids of the seeded objects, by the name of what they are.
struct SeedIds {
  std::string other_user;
  std::string personal, desktop, archive, trash, sidebar, starred;
  std::string shared_root, child_folder;
  std::string root_member, company, company_member, other_company_member;
  std::string workgroup, workgroup_member, other_workgroup_member;
  std::string chat, chat_self_member, chat_other_member, message, reply, signal;
  std::string doc_thread, document, section, checklist_section;
  std::string contact;
  std::string chat_placement, doc_placement, personal_placement;
};
const SeedIds& Ids();

// Every id above, for the dictionary and the corpus generator.
std::vector<std::string> AllIds();

// Stores the objects into `database`, which is open on an empty folder:
// server copies through the engine's update path, the local edit through
// the store's. False when a write failed.
bool SeedStore(Database* database);

}  // namespace syncer::fuzz

#endif  // TESTING_FUZZ_HANDLER_CALLS_SEED_STORE_H_
