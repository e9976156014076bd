// The store of the reference server: opening, accounts and tokens, the
// objects with their versions and checksum records, and the reads tests and
// tools make. The sync exchanges over it are in server_exchange.cc.
#include "testing/reference_server/server_store.h"

#include <cctype>
#include <cstring>
#include <openssl/evp.h>
#include <random>
#include <set>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <leveldb/iterator.h>

#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/object_header.h"
#include "syncer/core/store/type.h"
#include "syncer/core/types/registry.h"
#include "testing/reference_server/server_keys.h"

namespace syncer::testing {

namespace {

using google::protobuf::FieldDescriptor;
using PbMessage = google::protobuf::Message;

// Each digest byte becomes two digits, high half first, so a byte of 0x3f adds "3f" and the 32
// bytes of SHA-256 give 64 characters.
std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr)) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Not every message class has each header field. A number the class lacks is passed over, so
// callers can run one list of numbers over objects of any type.
void ClearNumber(PbMessage* message, int number) {
  const FieldDescriptor* field = message->GetDescriptor()->FindFieldByNumber(number);
  if (field) message->GetReflection()->ClearField(message, field);
}

void ClearNamed(PbMessage* message, const char* name) {
  const FieldDescriptor* field = message->GetDescriptor()->FindFieldByName(name);
  if (field) message->GetReflection()->ClearField(message, field);
}

}  // namespace

namespace server_keys {

// Each byte is xored in before the multiplication, and the product wraps modulo 2^64. Chained
// calls give the same hash as one call over the joined bytes, so a caller must mix in a separator
// or a fixed-size number where the boundary between two parts matters. A size of 0 returns the
// hash unchanged.
uint64_t Fnv(uint64_t hash, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnvPrime;
  }
  return hash;
}

// The bytes are taken out by shifting and not by copying memory, so the result doesn't depend on
// the machine's byte order: 0x0102 is hashed as 02, 01 and six zero bytes.
uint64_t FnvU64(uint64_t hash, uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return Fnv(hash, bytes, sizeof(bytes));
}

// The fixed length and the ban on "/" let the key builders join a user id with other parts: no
// user's prefix can be the start of another user's.
bool IsUserId(const std::string& user_id) {
  if (user_id.size() != 11) return false;
  for (unsigned char c : user_id) {
    if (!std::isalnum(c)) return false;
  }
  return true;
}

// Fills the digits from the right, four bits at a time, and leaves zeros in front: 255 gives
// "00000000000000ff". Without the padding, 16 ("10") would sort before 9 ("9").
std::string Hex16(uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = kHex[value & 15];
  return out;
}

std::string Account(const std::string& user_id) { return "a/" + user_id; }
// The key holds the token's digest, not its text, so a stored token can be looked up but not read
// back from its key.
std::string Token(const std::string& token) { return "k/" + Sha256Hex(token); }
std::string ObjectPrefix(const std::string& user_id) { return "o/" + user_id + "/"; }
std::string Object(const std::string& user_id, const std::string& id) { return ObjectPrefix(user_id) + id; }
std::string VersionPrefix(const std::string& user_id) { return "v/" + user_id + "/"; }
// The fixed-width number makes a scan of the user's version rows run in version order, which holds
// as long as versions aren't negative.
std::string Version(const std::string& user_id, int64_t version) {
  return VersionPrefix(user_id) + Hex16(static_cast<uint64_t>(version));
}
std::string RootPrefix(const std::string& user_id) { return "r/" + user_id + "/"; }
std::string RootOnlyPrefix(const std::string& user_id, const std::string& root_id) {
  std::string key = RootPrefix(user_id) + root_id;
  // Without the closing NUL, a scan for root "ab" would also take in the records of root "abc".
  // ReadRoots splits the key at this same byte.
  key.push_back('\0');
  return key;
}
std::string Root(const std::string& user_id, const std::string& root_id, const std::string& id) {
  return RootOnlyPrefix(user_id, root_id) + id;
}
std::string TempId(const std::string& user_id, const std::string& temp_id) { return "t/" + user_id + "/" + temp_id; }
std::string CellPlace(const std::string& user_id, const std::string& cell_id) { return "c/" + user_id + "/" + cell_id; }
// The type is padded to three digits, so 7 becomes "007" and types up to 999 sort by number.
std::string Parcel(const std::string& user_id, int type, const std::string& key) {
  std::string number = std::to_string(type);
  while (number.size() < 3) number.insert(number.begin(), '0');
  return "p/" + user_id + "/" + number + "/" + key;
}
std::string FormerChecksums(const std::string& user_id, const std::string& id) { return "h/" + user_id + "/" + id; }
std::string Bulk(const std::string& bulk_id) { return "b/" + bulk_id; }
std::string ClientSequence(const std::string& user_id, const std::string& client_id) {
  return "s/" + user_id + "/" + client_id;
}
std::string FilterBase(const std::string& user_id, uint64_t checksum) { return "f/" + user_id + "/" + Hex16(checksum); }

}  // namespace server_keys

namespace keys = server_keys;
using keys::Fnv;
using keys::FnvU64;
using keys::kFnvOffset;

ServerStore::ServerStore() = default;
// Close may run on a store that is already closed or was never opened, so the destructor needs no
// check.
ServerStore::~ServerStore() { Close(); }

// Opens the database, then loads what is kept in memory beside it: the secret and the three
// counters. A failure after the database has opened drops db_ again, so the store counts as closed
// and Open can be called once more.
bool ServerStore::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (db_) {
    *error = "the store is open already";
    return false;
  }
  auto options = std::make_unique<db::Options>();
  options->set_create_if_missing(true);
  db::DB* raw = nullptr;
  const leveldb::Status status = db::DB::Open(*options, path, &raw, db::DB::kLevelDB);
  if (!status.ok()) {
    *error = "cannot open the store in " + path + ": " + status.ToString();
    return false;
  }
  // The options move into the member only once the open has succeeded, and from then on are held
  // as long as the database; Close releases them after it.
  options_ = std::move(options);
  db_.reset(raw);
  std::string secret;
  // The first open makes the secret and writes it at once; later opens read it back, so Sign gives
  // the same signatures after a restart.
  if (!db_->Get(db::ReadOptions(), "m/secret", &secret).ok()) {
    std::random_device device;
    std::string bytes;
    // Two 32-bit draws fill one 64-bit number, and four such numbers make a secret of 64
    // hexadecimal characters.
    for (int i = 0; i < 4; ++i) bytes += keys::Hex16((static_cast<uint64_t>(device()) << 32) | device());
    secret = bytes;
    if (!db_->Put(db::WriteOptions(), "m/secret", secret).ok()) {
      *error = "cannot write the store in " + path;
      db_.reset();
      return false;
    }
  }
  secret_ = secret;
  if (!ReadCounter("m/version", &version_) || !ReadCounter("m/ids", &ids_) ||
      !ReadCounter("m/challenges", &challenges_)) {
    *error = "the store in " + path + " holds an unreadable counter";
    db_.reset();
    return false;
  }
  // Version 1 is never written, so that a checkpoint of 1 already tells a
  // client that it has had the server's data.
  if (version_ == 0) version_ = 1;
  // Built on the raw database pointer, so it must be made after db_ and dropped before it.
  scratch_checksum_ = std::make_unique<syncer::Checksum>(db_.get());
  return true;
}

// The order matters: the scratch checksum points into the database, and the database was opened
// with the options, so each goes before what it leans on.
void ServerStore::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  scratch_checksum_.reset();
  db_.reset();
  options_.reset();
  bulk_sets_.clear();
}

// Copies every row, the secret and the counters included, which is what RestoreState needs to
// bring back the same server. When it returns false after the scan has begun, the map may hold
// only part of the store.
bool ServerStore::SaveState(std::map<std::string, std::string>* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!db_) return false;
  out->clear();
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(db::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) out->emplace(it->key().ToString(), it->value().ToString());
  return it->status().ok();
}

// Makes the store hold exactly the given rows. Deletions of rows the state lacks and writes of
// those it has go into one batch, so the database passes from the old state to the new in one
// step.
bool ServerStore::RestoreState(const std::map<std::string, std::string>& state) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!db_) return false;
  leveldb::WriteBatch batch;
  {
    std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(db::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (!state.count(it->key().ToString())) batch.Delete(it->key());
    }
    if (!it->status().ok()) return false;
  }
  for (const auto& [key, value] : state) batch.Put(key, value);
  if (!Commit(&batch)) return false;
  // The secret and the counters also live in memory, so they are read again after the write. With
  // the old values, receipts would be signed with the wrong secret and new versions would go on
  // from the wrong number.
  auto secret = state.find("m/secret");
  if (secret == state.end()) return false;
  secret_ = secret->second;
  if (!ReadCounter("m/version", &version_) || !ReadCounter("m/ids", &ids_) ||
      !ReadCounter("m/challenges", &challenges_)) {
    return false;
  }
  if (version_ == 0) version_ = 1;
  // The bulk payloads made before may name objects the state lacks.
  bulk_sets_.clear();
  // The objects changed without a call to WriteObject, so the count is moved on here.
  ++object_writes_;
  return true;
}

// A missing counter is a new store's and reads as 0 with success. A row that is there must be a
// whole decimal number.
bool ServerStore::ReadCounter(const char* key, int64_t* value) {
  std::string text;
  const leveldb::Status status = db_->Get(db::ReadOptions(), key, &text);
  if (status.IsNotFound()) {
    *value = 0;
    return true;
  }
  if (!status.ok() || text.empty()) return false;
  char* end = nullptr;
  *value = std::strtoll(text.c_str(), &end, 10);
  // The parse must have used up the text: "12" is accepted, while "12x" stops at the "x" and
  // fails.
  return end && *end == '\0';
}

// The batch is applied as a whole or not at all, so rows that must agree belong in one batch.
// Memory changed while the batch was built is the caller's to put back on failure, as Seed does
// with version_.
bool ServerStore::Commit(leveldb::WriteBatch* batch) {
  const leveldb::Status status = db_->Write(db::WriteOptions(), batch);
  if (!status.ok()) LOG(ERROR) << "REFERENCE Store write failed: " << status.ToString();
  return status.ok();
}

// The caller holds mutex_, which isn't recursive, so methods that have locked it use this and not
// HasAccount. Success also means that the database is open, so callers go on to use db_ without
// another check.
bool ServerStore::ReadAccountLocked(const std::string& user_id) {
  std::string value;
  return db_ && keys::IsUserId(user_id) && db_->Get(db::ReadOptions(), keys::Account(user_id), &value).ok();
}

bool ServerStore::AddAccount(const std::string& user_id, std::string* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!db_) {
    *error = "the store is not open";
    return false;
  }
  if (!keys::IsUserId(user_id)) {
    *error = "a user id has 11 letters or digits: '" + user_id + "'";
    return false;
  }
  // Only the presence of the row counts as the account, so adding one that exists succeeds and
  // leaves its objects alone.
  if (!db_->Put(db::WriteOptions(), keys::Account(user_id), "").ok()) {
    *error = "cannot write the store";
    return false;
  }
  return true;
}

bool ServerStore::HasAccount(const std::string& user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  return ReadAccountLocked(user_id);
}

bool ServerStore::AddToken(const std::string& user_id, const std::string& token, std::string* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) {
    *error = "no account " + user_id;
    return false;
  }
  if (token.empty()) {
    *error = "a token cannot be empty";
    return false;
  }
  // The value is the user id, a newline and the state; a user id can't hold a newline, so the
  // first one ends it. Adding a token again overwrites the row: an expired token becomes valid,
  // and one of another account moves to this one.
  if (!db_->Put(db::WriteOptions(), keys::Token(token), user_id + "\nvalid").ok()) {
    *error = "cannot write the store";
    return false;
  }
  return true;
}

// The row stays, with its state changed, so that CheckToken can still name the user and tell an
// expired token from an unknown one.
bool ServerStore::ExpireToken(const std::string& token) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string value;
  if (!db_ || !db_->Get(db::ReadOptions(), keys::Token(token), &value).ok()) return false;
  const std::string user_id = value.substr(0, value.find('\n'));
  return db_->Put(db::WriteOptions(), keys::Token(token), user_id + "\nexpired").ok();
}

// Removes the row, after which CheckToken reports the token as unknown. Deleting a row that isn't
// there is no error, so revoking an unknown token succeeds too.
bool ServerStore::RevokeToken(const std::string& token) {
  std::lock_guard<std::mutex> hold(mutex_);
  leveldb::WriteBatch batch;
  batch.Delete(keys::Token(token));
  return db_ && Commit(&batch);
}

// user_id is set for valid and expired tokens and left untouched for unknown ones. Any state other
// than "valid" counts as expired.
ServerStore::TokenState ServerStore::CheckToken(const std::string& token, std::string* user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string value;
  if (!db_ || token.empty() || !db_->Get(db::ReadOptions(), keys::Token(token), &value).ok()) {
    return TokenState::kUnknown;
  }
  const size_t newline = value.find('\n');
  if (newline == std::string::npos) return TokenState::kUnknown;
  *user_id = value.substr(0, newline);
  return value.compare(newline + 1, std::string::npos, "valid") == 0 ? TokenState::kValid : TokenState::kExpired;
}

// The map hands over the ids in sorted order, so the same records give the same checksum whatever
// order they were written in. A result of 0 is replaced by 1, so a root's checksum is never 0.
uint64_t ServerStore::RootChecksumOf(const std::map<std::string, uint64_t>& hashes) {
  uint64_t hash = kFnvOffset;
  for (const auto& [id, part] : hashes) {
    hash = Fnv(hash, id.data(), id.size());
    hash = Fnv(hash, "", 1);
    hash = FnvU64(hash, part);
  }
  return hash == 0 ? 1 : hash;
}

namespace {

// The object's content in deterministic bytes: without the header's
// bookkeeping and without the client's own fields.
std::string ContentBytes(const PbMessage& object) {
  // Works on a copy, as clearing the fields in place would change the caller's object.
  std::unique_ptr<PbMessage> copy(object.New());
  copy->CopyFrom(object);
  for (int number : {header::kSequence, header::kDirty, header::kPending, header::kPartChecksum, header::kModality,
                     header::kOverlaySequence}) {
    ClearNumber(copy.get(), number);
  }
  ClearNamed(copy.get(), "temp_id");
  ClearNamed(copy.get(), "merged_state");
  ClearLocalFields(copy.get());
  std::string bytes;
  {
    // The inner block ends before the bytes are returned: the coded stream gives back the unused
    // part of its buffer only when it is destroyed, and until then the string may be too long.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map fields have no fixed order in an ordinary serialization, so without this equal objects
    // could give different bytes and so different checksums.
    coded.SetSerializationDeterministic(true);
    copy->SerializePartialToCodedStream(&coded);
  }
  return bytes;
}

// A stored object may keep this many checksums of its earlier versions; a
// copy older than all of them is repaired as a damaged one would be.
constexpr size_t kFormerChecksums = 64;

}  // namespace

// The classes are compared first, because objects of two different classes can serialize to the
// same bytes.
bool ServerStore::SameContent(const PbMessage& a, const PbMessage& b) {
  return a.GetDescriptor() == b.GetDescriptor() && ContentBytes(a) == ContentBytes(b);
}

// ContentBytes leaves out the sequence and the stored checksum, so an object written again with
// the same content gets the same checksum under its new version.
uint64_t ServerStore::ContentChecksum(const PbMessage& object) {
  const std::string bytes = ContentBytes(object);
  uint64_t hash = Fnv(kFnvOffset, bytes.data(), bytes.size());
  // A final mix, so that objects one byte apart get checksums far apart.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  // 0 and the mark of a forced resync are taken, so a hash that lands on either is moved on by
  // one; 0 becomes 1.
  if (hash == 0 || hash == Type::kForcedResyncMark) ++hash;
  return hash;
}

// Lets the engine's own type code compute the checksum record: UpdateChecksum writes into a local
// batch that is never committed, and Finder picks the record out of it. Returns false for cells
// and whenever that batch holds no row under the object's key. The store must be open, as the
// scratch checksum exists only then.
bool ServerStore::EngineRecord(const PbMessage& object, ChecksumValue* record) {
  const std::string id = header::ReadString(object, header::kId);
  // The engine keeps cells in the chunks of their rows, without records.
  if (ID::IsCellSectionId(id)) return false;
  const Type& type = Type::Of(ID::Type(id));
  const std::string key = std::string(kObjectChecksumPrefix) + type.id(object);
  class Finder : public leveldb::WriteBatch::Handler {
   public:
    explicit Finder(const std::string& key) : key_(key) {}
    void Put(const leveldb::Slice& key, const leveldb::Slice& value) override {
      // Iterate replays the batch in order, so if the key was put more than once the last value
      // stays.
      if (key == leveldb::Slice(key_)) {
        found_ = true;
        value_ = value.ToString();
      }
    }
    void Delete(const leveldb::Slice&) override {}
    bool found_ = false;
    std::string value_;

   private:
    const std::string& key_;
  };
  leveldb::WriteBatch batch;
  type.UpdateChecksum(&batch, object, scratch_checksum_.get(), Source::PARTIAL);
  Finder finder(key);
  batch.Iterate(&finder);
  if (!finder.found_) return false;
  return record->ParseFromString(finder.value_);
}

// The caller holds mutex_ and has checked that the store is open. Reads the database only, so a
// write still waiting in a batch isn't seen. On false, out is null, which WriteObject takes to
// mean a new object.
bool ServerStore::ReadStored(const std::string& user_id, const std::string& id, std::unique_ptr<PbMessage>* out) {
  out->reset();
  std::string value;
  if (!db_->Get(db::ReadOptions(), keys::Object(user_id, id), &value).ok()) return false;
  std::unique_ptr<PbMessage> message = Type::Of(ID::Type(id)).New();
  if (!message || !message->ParsePartialFromString(value)) return false;
  *out = std::move(message);
  return true;
}

// Looks through the earlier versions only; the current checksum enters the list when WriteObject
// replaces the object.
bool ServerStore::WasVersionOf(const std::string& user_id, const std::string& id, uint64_t part_checksum) {
  std::string former;
  if (!db_->Get(db::ReadOptions(), keys::FormerChecksums(user_id, id), &former).ok()) return false;
  for (size_t at = 0; at + 8 <= former.size(); at += 8) {
    uint64_t part = 0;
    // Puts the number together least significant byte first, the order in which WriteObject
    // appends it.
    for (int i = 0; i < 8; ++i) part |= static_cast<uint64_t>(static_cast<unsigned char>(former[at + i])) << (8 * i);
    if (part == part_checksum) return true;
  }
  return false;
}

// Adds to the batch every row that one object's change touches, and moves version_ on in memory at
// once. The caller holds mutex_, passes as stored the object now in the database or null, and must
// commit the batch or set version_ back. An id may come only once in a batch, since the reads here
// don't see rows waiting in it.
void ServerStore::WriteObject(const std::string& user_id, PbMessage* object, const PbMessage* stored,
                              leveldb::WriteBatch* batch) {
  const std::string id = header::ReadString(*object, header::kId);
  const Type& type = Type::Of(ID::Type(id));
  ++version_;
  ++object_writes_;
  const FieldDescriptor* sequence = object->GetDescriptor()->FindFieldByNumber(header::kSequence);
  // SetInt64 aborts the program on a field of another kind, so the field is checked before it is
  // set.
  if (sequence && !sequence->is_repeated() && sequence->cpp_type() == FieldDescriptor::CPPTYPE_INT64) {
    object->GetReflection()->SetInt64(object, sequence, version_);
  }
  header::SetUInt64(object, header::kPartChecksum, ContentChecksum(*object));
  if (stored) {
    std::string former;
    db_->Get(db::ReadOptions(), keys::FormerChecksums(user_id, id), &former);
    const uint64_t part = header::ReadUInt64(*stored, header::kPartChecksum);
    for (int i = 0; i < 8; ++i) former.push_back(static_cast<char>(part >> (8 * i)));
    // Each checksum takes 8 bytes, so the list is held to 512. A 65th makes it 520, and the oldest
    // 8 are cut from the front.
    if (former.size() > 8 * kFormerChecksums) former.erase(0, former.size() - 8 * kFormerChecksums);
    batch->Put(keys::FormerChecksums(user_id, id), former);
    // The row of the old version goes, so each object has one version row and a scan meets it only
    // at its latest change.
    batch->Delete(keys::Version(user_id, type.sequence(*stored)));
    ChecksumValue old;
    // The object may have moved to another root, where the put below wouldn't replace the old
    // record. If the root is the same, that put comes later in the batch and wins.
    if (EngineRecord(*stored, &old)) batch->Delete(keys::Root(user_id, type.root_id(*stored), id));
  }
  batch->Put(keys::Object(user_id, id), object->SerializePartialAsString());
  batch->Put(keys::Version(user_id, version_), id);
  ChecksumValue record;
  if (EngineRecord(*object, &record)) {
    record.clear_source();
    // The record carries the version of this write; ReadRoots takes the largest of them as the
    // newest change of the root.
    record.set_sequence(version_);
    batch->Put(keys::Root(user_id, type.root_id(*object), id), record.SerializeAsString());
  }
  // The counter goes into the same batch as the objects, so a reopened store can't give out a
  // version that is already in use.
  batch->Put("m/version", std::to_string(version_));
}

// Writes the payload's objects, cells and parcels in one batch, so a refused or failed seed leaves
// the database as it was. Objects already stored are replaced under a new version, and their old
// checksums are kept.
bool ServerStore::Seed(const std::string& user_id, const Payload& payload, std::string* error) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) {
    *error = "no account " + user_id;
    return false;
  }
  leveldb::WriteBatch batch;
  const int64_t version_before = version_;
  std::set<std::string> seen;
  bool ok = ForEachPayloadObject(payload, [&](const std::string& id, const Type&, const PbMessage& object) {
    if (id.empty() || ID::IsTempId(id) || !Type::Of(ID::Type(id)).New()) {
      *error = "cannot seed an object under the id '" + id + "'";
      return false;
    }
    // A second copy would be compared with the object in the database and not with the first copy,
    // which is still in the batch, and the first one's version row would be left behind.
    if (!seen.insert(id).second) {
      *error = "the payload holds '" + id + "' twice";
      return false;
    }
    std::unique_ptr<PbMessage> stored;
    ReadStored(user_id, id, &stored);
    std::unique_ptr<PbMessage> copy = Type::Of(ID::Type(id)).New();
    // CopyFrom aborts on a message of another class, so a mismatch has to be refused before it.
    if (copy->GetDescriptor() != object.GetDescriptor()) {
      *error = "'" + id + "' is not of the class of its list";
      return false;
    }
    copy->CopyFrom(object);
    for (int number : {header::kDirty, header::kPending}) ClearNumber(copy.get(), number);
    ClearNamed(copy.get(), "temp_id");
    ClearNamed(copy.get(), "merged_state");
    ClearLocalFields(copy.get());
    WriteObject(user_id, copy.get(), stored.get(), &batch);
    return true;
  });
  for (const Payload_DocumentCellSections& entry : payload.document_cell_sections()) {
    // The breaks below leave only the inner loop. This check ends the outer one and keeps the
    // first error from being overwritten.
    if (!ok) break;
    for (const Section& cell : entry.cell_sections()) {
      // The engine files a cell under the row and column its parents name,
      // and drops one without both.
      if (!ID::IsCellSectionId(cell.id()) || ID::IsTempId(cell.id()) || cell.parents().ids_size() < 2 ||
          entry.thread_id().empty()) {
        *error = "cannot seed the cell '" + cell.id() +
                 "': it needs an id of the form s:row;column, a row and a "
                 "column among its parents, and a thread";
        ok = false;
        break;
      }
      if (!seen.insert(cell.id()).second) {
        *error = "the payload holds '" + cell.id() + "' twice";
        ok = false;
        break;
      }
      std::unique_ptr<PbMessage> stored;
      ReadStored(user_id, cell.id(), &stored);
      Section copy = cell;
      copy.clear_dirty();
      copy.clear_pending();
      copy.clear_temp_id();
      copy.clear_merged_state();
      ClearLocalFields(&copy);
      WriteObject(user_id, &copy, stored.get(), &batch);
      // A Section doesn't carry its place, so the entry is stored beside it, emptied of its cells.
      // AddToPayload reads it back to put the cell under the right spreadsheet, document and
      // thread.
      Payload_DocumentCellSections place = entry;
      place.clear_cell_sections();
      batch.Put(keys::CellPlace(user_id, cell.id()), place.SerializeAsString());
      ++object_writes_;
    }
  }
  if (ok) {
    for (const syncer::Parcel& parcel : payload.parcels()) {
      if (parcel.data().empty()) continue;
      batch.Put(keys::Parcel(user_id, parcel.type(), parcel.key()), parcel.SerializeAsString());
    }
  }
  if (!ok || !Commit(&batch)) {
    // WriteObject has already counted versions that were never stored. With version_ at 5 and
    // three objects written it stands at 8, and goes back to 5 to match the database.
    version_ = version_before;
    if (ok) *error = "cannot write the store";
    return false;
  }
  return true;
}

// Objects go into the list that fits their id; cells go under the entry of their place. Returns
// false, with the payload as it was, if the class doesn't fit the id or a cell's place can't be
// read.
bool ServerStore::AddToPayload(const std::string& user_id, const std::string& id, const PbMessage& object,
                               Payload* payload) {
  if (!ID::IsCellSectionId(id)) {
    PbMessage* added = AddObjectToPayload(payload, id);
    if (!added) return false;
    if (added->GetDescriptor() != object.GetDescriptor()) {
      // The new element was made from the id alone, so it has to be taken out again when the
      // object is of another class.
      RemoveLastObjectFromPayload(payload, added);
      return false;
    }
    added->CopyFrom(object);
    return true;
  }
  const Section* cell = dynamic_cast<const Section*>(&object);
  std::string value;
  Payload_DocumentCellSections place;
  if (!cell || !db_->Get(db::ReadOptions(), keys::CellPlace(user_id, id), &value).ok() ||
      !place.ParseFromString(value)) {
    return false;
  }
  // One entry for each spreadsheet of a document.
  Payload_DocumentCellSections* entry = nullptr;
  for (Payload_DocumentCellSections& existing : *payload->mutable_document_cell_sections()) {
    if (existing.document_id() == place.document_id() && existing.thread_id() == place.thread_id() &&
        existing.spreadsheet_id() == place.spreadsheet_id()) {
      entry = &existing;
    }
  }
  // The stored place holds no cells, so a new entry starts with an empty list and takes this cell
  // as its first.
  if (!entry) {
    entry = payload->add_document_cell_sections();
    *entry = place;
  }
  *entry->add_cell_sections() = *cell;
  return true;
}

// Adds to what out already holds. A row that can't be parsed is left out without failing the call;
// the result tells whether the scan itself went through.
bool ServerStore::ReadObjects(const std::string& user_id, Payload* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ReadAccountLocked(user_id)) return false;
  db::SnapshotScan scan(db_.get());
  const std::string prefix = keys::ObjectPrefix(user_id);
  for (scan.Seek(prefix); scan.Valid(); scan.Next()) {
    const std::string id = scan.key().ToString().substr(prefix.size());
    std::unique_ptr<PbMessage> object = Type::Of(ID::Type(id)).New();
    if (object && object->ParsePartialFromArray(scan.value().data(), static_cast<int>(scan.value().size()))) {
      AddToPayload(user_id, id, *object, out);
    }
  }
  return scan.status().ok();
}

bool ServerStore::ReadObject(const std::string& user_id, const std::string& id, PbMessage* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string value;
  if (!ReadAccountLocked(user_id) || !db_->Get(db::ReadOptions(), keys::Object(user_id, id), &value).ok()) {
    return false;
  }
  return out->ParsePartialFromString(value);
}

// The caller holds mutex_ with the store open. An empty only_root takes in all roots of the user.
// A root without records has no entry in the result.
std::map<std::string, ServerStore::RootSummary> ServerStore::ReadRoots(const std::string& user_id,
                                                                       const std::string& only_root) {
  std::map<std::string, RootSummary> roots;
  const std::string prefix = keys::RootPrefix(user_id);
  db::SnapshotScan scan(db_.get());
  for (scan.Seek(only_root.empty() ? prefix : keys::RootOnlyPrefix(user_id, only_root)); scan.Valid(); scan.Next()) {
    // Only the user's prefix is cut off, even in a scan of one root, so the rest is the root id, a
    // NUL and the object id. For root "R" and object "X" it is "R\0X", split at the first NUL.
    const std::string rest = scan.key().ToString().substr(prefix.size());
    const size_t separator = rest.find('\0');
    if (separator == std::string::npos) continue;
    ChecksumValue record;
    if (!record.ParseFromArray(scan.value().data(), static_cast<int>(scan.value().size()))) continue;
    RootSummary& root = roots[rest.substr(0, separator)];
    root.hashes[rest.substr(separator + 1)] = record.hash();
    if (record.sequence() > root.newest) root.newest = record.sequence();
  }
  return roots;
}

std::map<std::string, uint64_t> ServerStore::RootChecksums(const std::string& user_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::map<std::string, uint64_t> checksums;
  if (!ReadAccountLocked(user_id)) return checksums;
  for (const auto& [root_id, root] : ReadRoots(user_id, "")) checksums[root_id] = RootChecksumOf(root.hashes);
  return checksums;
}

std::map<std::string, uint64_t> ServerStore::RootRecords(const std::string& user_id, const std::string& root_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  // An empty root id is refused here because ReadRoots would take it as a request for every root.
  if (!ReadAccountLocked(user_id) || root_id.empty()) return {};
  std::map<std::string, RootSummary> roots = ReadRoots(user_id, root_id);
  auto it = roots.find(root_id);
  return it == roots.end() ? std::map<std::string, uint64_t>() : it->second.hashes;
}

// Takes mutex_, so a method that already holds it must read version_ directly.
int64_t ServerStore::version() {
  std::lock_guard<std::mutex> hold(mutex_);
  return version_;
}

// The secret goes in first, so the signature depends on this store as well as on the user, the
// root and the checksum. The version isn't part of it: a root with unchanged content keeps its
// signature while version_ moves on. 0 is replaced by 1.
uint64_t ServerStore::Sign(const std::string& user_id, const std::string& root_id, uint64_t root_checksum) const {
  uint64_t hash = Fnv(kFnvOffset, secret_.data(), secret_.size());
  hash = Fnv(hash, user_id.data(), user_id.size());
  hash = Fnv(hash, "", 1);
  hash = Fnv(hash, root_id.data(), root_id.size());
  hash = FnvU64(hash, root_checksum);
  return hash == 0 ? 1 : hash;
}

// Reads version_ without locking, so the caller must hold mutex_.
void ServerStore::FillReceipt(const std::string& user_id, const std::string& root_id, uint64_t root_checksum,
                              proto::api::RootData* out) const {
  out->set_root_id(root_id);
  Receipt* receipt = out->mutable_receipt();
  receipt->mutable_receipt_data()->set_root_id(root_id);
  receipt->set_signature(Sign(user_id, root_id, root_checksum));
  receipt->set_version(version_);
}

// Writes the counter as eight letters in base 52 and sets the type's character among them. With
// ids_ at 1 the letters are "AAAAAAAB", and the id is "AAA", "A", the type's character, "A" and
// "AAAAB", 11 characters in all. The caller holds mutex_; ids_ is moved on in memory only.
std::string ServerStore::NewServerId(const std::string& user_id, int type,
                                     const std::map<std::string, std::string>& taken) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (;;) {
    uint64_t n = static_cast<uint64_t>(++ids_);
    std::string letters(8, 'A');
    for (int i = 7; i >= 0; --i, n /= 52) letters[i] = kLetters[n % 52];
    std::string id =
        letters.substr(0, 3) + "A" + ID::CharFromType(static_cast<proto::id::Type>(type)) + "A" + letters.substr(3);
    bool used = false;
    // Ids in taken may not be stored yet, so the database check alone could hand out one of them
    // again. A used id just moves the counter to the next.
    for (const auto& [temp, server] : taken) used = used || server == id;
    std::string value;
    if (!used && !db_->Get(db::ReadOptions(), keys::Object(user_id, id), &value).ok()) return id;
  }
}

// The mappings in fresh come before the stored ones, so an id given out but not yet committed is
// found too. An empty result means that the temporary id has no server id.
std::string ServerStore::MappedId(const std::string& user_id, const std::string& temp_id,
                                  const std::map<std::string, std::string>& fresh) {
  auto it = fresh.find(temp_id);
  if (it != fresh.end()) return it->second;
  std::string value;
  if (db_->Get(db::ReadOptions(), keys::TempId(user_id, temp_id), &value).ok()) return value;
  return std::string();
}

}  // namespace syncer::testing
