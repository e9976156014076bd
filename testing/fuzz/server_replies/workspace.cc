/*
 * Builds the fixed data both sides of the fuzz target share and packs or unpacks its input. The
 * Make functions stamp out objects on one thread, with a part checksum worked out from the
 * sequence, and the payload builders and LocalEdits put them together. SeedDevice turns these into
 * a store: the server's payload goes in first, the local edits on top, then the database is
 * initialized. OpenDevice has to have succeeded on the same database before that. Everything is
 * constant, so two runs build the same objects.
 */
#include "testing/fuzz/server_replies/workspace.h"

#include <memory>

#include "api.pb.h"
#include "syncer/core/store/changes.h"

namespace syncer::testing::server_replies {

namespace {

// Ids made here share the "abcA" prefix, with the type letter at index 4: Id('B', "docu01") gives
// "abcABdocu01". Six-character tails keep them as long as kThreadId.
std::string Id(char letter, const std::string& tail) { return std::string("abcA") + letter + tail; }

const std::string kThread = kThreadId;
const std::string kDocument = Id('B', "docu01");
const std::string kFolder = Id('O', "fold01");
const std::string kOtherUser = "xyzAEAother";
// "temp:" and the message letter, then 31 hexadecimal digits, as the
// handlers make them; fixed, so that the generator's claim is the target's.
const std::string kTempMessage = "temp:D0123456789abcdef0123456789abcde";

// One digit for i keeps the tail at six characters; SectionId(1) must stay equal to kSectionId in
// the header, which spells the id out.
std::string MessageId(int i) { return Id('D', "mess0" + std::to_string(i)); }
std::string SectionId(int i) { return Id('C', "sect0" + std::to_string(i)); }

Thread MakeThread(int64_t sequence, const std::string& title) {
  Thread thread;
  thread.set_id(kThread);
  thread.set_root_id(kThread);
  thread.set_sequence(sequence);
  // Each kind of object has its own base, so the checksum follows from kind and sequence: a thread
  // at 10 gets 1010, a section at 12 gets 2012.
  thread.set_part_checksum(1000 + sequence);
  thread.set_title(title);
  thread.set_document_id(kDocument);
  return thread;
}

Section MakeSection(int i, int64_t sequence) {
  Section section;
  section.set_id(SectionId(i));
  section.set_root_id(kThread);
  section.set_thread_id(kThread);
  section.set_document_id(kDocument);
  section.set_sequence(sequence);
  section.set_part_checksum(2000 + sequence);
  section.set_position("p" + std::to_string(i));
  section.set_alt_rtml("section " + std::to_string(i));
  return section;
}

Message MakeMessage(const std::string& id, int64_t sequence, const std::string& text) {
  Message message;
  message.set_id(id);
  message.set_root_id(kThread);
  message.set_thread_id(kThread);
  message.set_sequence(sequence);
  message.set_part_checksum(3000 + sequence);
  message.set_author_id(kUserId);
  message.set_text(text);
  return message;
}

}  // namespace

Payload ServerWorkspace() {
  Payload payload;
  *payload.add_threads() = MakeThread(10, "Plans");
  Document* document = payload.add_documents();
  document->set_id(kDocument);
  document->set_root_id(kThread);
  document->set_thread_id(kThread);
  document->set_sequence(11);
  document->set_part_checksum(1511);
  document->set_title("Plans");
  // Sections take sequences 12 to 14 and messages 21 to 23. LocalEdits repeats section 2 with its
  // 13, so a change here must be made there too.
  for (int i = 1; i <= 3; ++i) *payload.add_sections() = MakeSection(i, 11 + i);
  for (int i = 1; i <= 3; ++i) {
    *payload.add_messages() = MakeMessage(MessageId(i), 20 + i, "message " + std::to_string(i));
  }
  // A spreadsheet of the document: its row and columns are sections, its
  // cells come apart, in the row's chunk.
  const std::string sheet = Id('C', "sheet1");
  const std::string row = Id('C', "row001");
  int64_t sequence = 60;
  // The sheet, row and two columns take sequences 60 to 63. MakeSection supplies the common
  // fields, then its id and position are replaced; the counter moves on only after both have used
  // it.
  for (const std::string& id : {sheet, row, Id('C', "colA01"), Id('C', "colB01")}) {
    Section* section = payload.add_sections();
    *section = MakeSection(1, sequence);
    section->set_id(id);
    section->set_position("q" + std::to_string(sequence++));
    // The sheet is the root of its own tree; the row and the columns name it as parent.
    if (id != sheet) section->mutable_parents()->add_ids(sheet);
  }
  Payload_DocumentCellSections* cells = payload.add_document_cell_sections();
  cells->set_document_id(kDocument);
  cells->set_thread_id(kThread);
  cells->set_spreadsheet_id(sheet);
  for (const char* column : {"colA01", "colB01"}) {
    Section* cell = cells->add_cell_sections();
    // A cell's id joins its row and column ids, as in "s:abcACrow001;abcACcolA01", and its parents
    // list the same two in that order.
    cell->set_id("s:" + row + ";" + Id('C', column));
    cell->mutable_parents()->add_ids(row);
    cell->mutable_parents()->add_ids(Id('C', column));
    cell->set_sequence(sequence);
    // The counter carries on from the loop above, so the cells get 64 and 65, with checksums 2064
    // and 2065.
    cell->set_part_checksum(2000 + sequence++);
    cell->set_alt_rtml(std::string("cell ") + column);
  }
  Folder* folder = payload.add_folders();
  folder->set_id(kFolder);
  folder->set_root_id(kFolder);
  folder->set_sequence(30);
  folder->set_part_checksum(4030);
  folder->set_title("Projects");
  FolderObject* placed = payload.add_folder_objects();
  placed->set_id(Id('Q', "fobj01"));
  placed->set_root_id(kFolder);
  placed->set_folder_id(kFolder);
  placed->set_object_id(kThread);
  placed->set_sequence(31);
  placed->set_part_checksum(4031);
  User* user = payload.add_users();
  user->set_id(kUserId);
  user->set_root_id(kUserId);
  user->set_sequence(40);
  user->set_part_checksum(5040);
  user->set_name("Self");
  Contact* contact = payload.add_contacts();
  contact->set_id(Id('J', "cont01"));
  contact->set_root_id(kUserId);
  contact->set_user_id(kOtherUser);
  contact->set_sequence(41);
  contact->set_part_checksum(5041);
  return payload;
}

// The thread keeps its id and moves from sequence 10 to 50, so it is a newer version of a known
// object; message 4 and section 4 have ids the first payload lacks.
Payload LaterServerWrites() {
  Payload payload;
  *payload.add_threads() = MakeThread(50, "Plans for May");
  *payload.add_messages() = MakeMessage(MessageId(4), 51, "message 4");
  *payload.add_sections() = MakeSection(4, 52);
  return payload;
}

std::vector<std::shared_ptr<google::protobuf::Message>> LocalEdits() {
  std::vector<std::shared_ptr<google::protobuf::Message>> edits;
  // Same sequence and checksum as the server's thread, so the edit rests on the version the device
  // synced; only the title differs, and only it is marked dirty.
  auto thread = std::make_shared<Thread>(MakeThread(10, "Plans, renamed here"));
  thread->add_dirty(Thread::kTitleFieldNumber);
  edits.push_back(thread);
  auto section = std::make_shared<Section>(MakeSection(2, 13));
  section->set_alt_rtml("section 2, edited here");
  section->add_dirty(Section::kAltRtmlFieldNumber);
  edits.push_back(section);
  auto message = std::make_shared<Message>(MakeMessage(kTempMessage, 0, "written here"));
  // MakeMessage filled in 3000 for sequence 0; a message that exists only on the device carries no
  // part checksum.
  message->clear_part_checksum();
  // In field order, the order a claim put back leaves them in.
  message->add_dirty(Message::kThreadIdFieldNumber);
  message->add_dirty(Message::kTextFieldNumber);
  edits.push_back(message);
  return edits;
}

bool OpenDevice(leveldb::Env* env, Database* database) {
  database->set_env(env);
  return database->Open(kUserId, kDataDir, kServerUrl, false, true, false, nullptr, nullptr);
}

bool SeedDevice(Database* database) {
  proto::api::SyncerResponse first;
  *first.mutable_payloads() = ServerWorkspace();
  first.mutable_payloads()->set_min_updated_usec(100);
  first.mutable_payloads()->set_update_checkpoint_usec(100);
  first.mutable_payloads()->set_backlog_updated_usec(100);
  Changes network(Changes::NETWORK);
  if (!database->ApplySyncerResponse(first, &network, Source::ZERO_PARTIAL)) return false;
  std::vector<std::shared_ptr<google::protobuf::Message>> edits = LocalEdits();
  // These are borrowed pointers; edits owns the objects and must live until SaveObjects returns.
  std::vector<const google::protobuf::Message*> objects;
  for (const auto& edit : edits) objects.push_back(edit.get());
  Changes local(Changes::LOCAL);
  // Loaded once, as the host does at start-up: the one-time upgrades are
  // behind the replica, as on a device that has run before.
  return database->SaveObjects(objects, &local) && database->Initialize();
}

std::string ServerIdFor(const std::string& temp_id, int n) {
  // Index 5 is the letter after "temp:". An id too short to have one counts as a message.
  const char letter = temp_id.size() > 5 ? temp_id[5] : 'D';
  std::string number = std::to_string(n);
  // Pads to four digits, so n = 7 under a 'D' id gives "abcADsv0007"; from 10000 on the id grows
  // longer.
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return Id(letter, "sv" + number);
}

std::string Frame(const std::string& bytes) {
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  std::string framed;
  // Lowest byte first: 300 bytes give the prefix 2c 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) framed.push_back(static_cast<char>((size >> shift) & 0xff));
  return framed + bytes;
}

std::vector<std::string> Unframe(const uint8_t* data, size_t size, size_t max_frames) {
  std::vector<std::string> frames;
  size_t at = 0;
  // Each pass consumes at least one length byte, so the loop ends even on zero lengths, which
  // yield empty frames. Bytes after max_frames frames are ignored.
  while (at < size && frames.size() < max_frames) {
    uint32_t length = 0;
    // A prefix cut short by the end of input counts its absent bytes as zero.
    for (int i = 0; i < 4 && at < size; ++i, ++at) length |= static_cast<uint32_t>(data[at]) << (8 * i);
    // Clamping to what is left keeps the read in bounds: a length of 3 with two bytes remaining
    // gives a two-byte frame.
    const size_t take = std::min<size_t>(length, size - at);
    frames.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  return frames;
}

}  // namespace syncer::testing::server_replies
