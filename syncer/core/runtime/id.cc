/*
 * Decodes an object id to its type by trying the known forms in a fixed order, splits the compound
 * forms into their parts, and makes new ids. Type is the centre: the predicates supply its prefix
 * tests, and TypeFromChar turns the letter of a temporary or server id into a number. CharFromType
 * is the inverse that the makers of new ids use. The temporary and new-section tests call each
 * other, because a cell id is judged by the ids inside it.
 */
#include "syncer/core/runtime/id.h"

#include "syncer/core/runtime/log.h"
#include "syncer/core/runtime/random.h"

namespace syncer {

namespace {

using proto::id::Type;

bool StartsWith(const leveldb::Slice& id, const char* prefix) { return id.starts_with(prefix); }

// A cell id may hold a cell id as its row or column part, and so on. Real ids
// nest once at most; past this depth an id is malformed, and its deeper parts
// are read as not temporary rather than walked on the stack.
constexpr int kMaxCellNesting = 16;

bool IsTempIdAt(const leveldb::Slice& id, int depth);

// A "temp:s:" id is a new section when neither its row nor its column is temporary. "temp:s:R1;C1"
// is one; "temp:s:temp:Axyz;C1" is not, since its row is temporary.
bool IsNewSectionIdAt(const leveldb::Slice& id, int depth) {
  if (id.size() <= 8) return false;
  if (StartsWith(id, "temp:C:")) return true;
  if (!StartsWith(id, "temp:s:")) return false;
  // True here makes IsTempIdAt answer false for the same id, which ends the mutual recursion.
  if (depth >= kMaxCellNesting) return true;
  const std::string text = id.ToString();
  // Without a ';' the id has no column part, and a missing part is not
  // temporary. (Taking the whole id as its own column would never end.)
  const bool has_column = text.find(';') != std::string::npos;
  return !IsTempIdAt(ID::GetRowId(text), depth + 1) && !(has_column && IsTempIdAt(ID::GetColId(text), depth + 1));
}

// Past 8 characters a "temp:" id is either temporary or a new section, never both. At 7 or 8
// characters the new-section test fails on length, so "temp:C:a" is temporary.
bool IsTempIdAt(const leveldb::Slice& id, int depth) {
  return id.size() > 6 && StartsWith(id, "temp:") && !IsNewSectionIdAt(id, depth);
}

// The record-view rule: three parts, or four whose fourth is a thread id.
bool IsRecordViewParse(const std::vector<std::string>& parts) {
  return parts.size() == 3 || (parts.size() == 4 && ID::Type(parts[3]) == proto::id::THREAD);
}

char RandomLetter() {
  const uint32_t r = GenerateRandomUint32() % 52;
  // 0-25 give lowercase and 26-51 uppercase letters: 27 % 26 is 1, hence 'B'.
  return r < 26 ? static_cast<char>('a' + r) : static_cast<char>('A' + r % 26);
}

}  // namespace

// The order of the tests decides the answer. Cell prefixes go first, because "temp:s:temp:Axyz;C1"
// is also temporary and would otherwise decode from its 's' to 44.
Type ID::Type(const leveldb::Slice& id) {
  if (StartsWith(id, "s:")) return proto::id::CELL_SECTION;
  if (HasTempCellSectionPrefix(id)) return proto::id::CELL_SECTION;
  // IsTempId has required more than 6 characters, so index 5 exists.
  if (IsTempId(id)) return TypeFromChar(id[5]);
  // Only "temp:C:" ids get this far; the "temp:s:" ones were answered as cell sections above.
  if (IsNewSectionId(id)) return proto::id::SECTION;
  if (IsNavigationId(id)) return proto::id::NAVIGATION_OBJECT;
  if (IsKestraneRecordSyncerId(id)) return proto::id::KESTRANE_RECORD;
  // Only the record views' prefixes need their parts parsed: the type of
  // every other id is read from its characters.
  if (StartsWith(id, "kr-v:") || StartsWith(id, "krd-v:")) {
    const std::string text = id.ToString();
    if (IsRecordViewParse(parseKestraneRecordViewSyncerId(text))) return proto::id::KESTRANE_RECORD_VIEW;
    const size_t describe_parts = parseKRDVId(text).size();
    if (describe_parts == 3) return proto::id::KESTRANE_RECORD_DESCRIBE_VIEW;
    if (describe_parts == 5) return proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW;
  }
  // The length test comes first and makes indexes 3 and 4 readable. "abc9EAfghij" gives 'E', type
  // 4.
  if (id.size() == 11 && (id[3] == 'A' || id[3] == '9')) return TypeFromChar(id[4]);
  return kNoType;
}

bool ID::IsCellSectionId(const leveldb::Slice& id) { return StartsWith(id, "s:") || HasTempCellSectionPrefix(id); }

bool ID::HasTempCellSectionPrefix(const leveldb::Slice& id) { return id.size() > 8 && StartsWith(id, "temp:s:"); }

bool ID::IsTempId(const leveldb::Slice& id) { return IsTempIdAt(id, 0); }

bool ID::IsNewSectionId(const leveldb::Slice& id) { return IsNewSectionIdAt(id, 0); }

bool ID::IsNavigationId(const leveldb::Slice& id) { return id.size() > 11 && StartsWith(id, "navigation:"); }

bool ID::IsKestraneRecordSyncerId(const leveldb::Slice& id) { return id.size() > 3 && StartsWith(id, "kr:"); }

bool ID::IsMessageId(const leveldb::Slice& id) { return Type(id) == proto::id::MESSAGE; }

bool ID::IsValid(const leveldb::Slice& id) { return proto::id::Type_IsValid(Type(id)); }

bool ID::IsValidTempId(const leveldb::Slice& id) {
  return IsTempId(id) && proto::id::Type_IsValid(TypeFromChar(id[5]));
}

// Stops at the first part that does not fit and returns those before it, so callers must look at
// the count.
std::vector<std::string> ID::parseKestraneRecordViewSyncerId(const std::string& id) {
  std::vector<std::string> parts;
  if (id.size() < 6 || id.compare(0, 5, "kr-v:") != 0) return parts;
  std::string rest = id.substr(5);
  for (int i = 0; i < 2; ++i) {
    // The org id and the record id are the CRM platform's 15- or 18-character ids.
    const size_t slash = rest.find('/');
    // A missing slash gives npos, which is neither length, and ends the parse too.
    if (slash != 15 && slash != 18) return parts;
    parts.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  // 23 is an 11-character user id, a slash and an 11-character thread id. Only the user's type is
  // tested here; IsRecordViewParse tests the thread's.
  const bool user_only = rest.size() == 11;
  const bool user_and_thread = rest.size() == 23 && rest[11] == '/';
  // Type can call this parser again, but 11 characters cannot hold a 15-character first part, so
  // the recursion ends there.
  if ((user_only || user_and_thread) && Type(rest.substr(0, 11)) == proto::id::USER) {
    parts.push_back(rest.substr(0, 11));
    if (user_and_thread) parts.push_back(rest.substr(12));
  }
  return parts;
}

bool ID::IsKRVId(const leveldb::Slice& id) { return IsRecordViewParse(parseKestraneRecordViewSyncerId(id.ToString())); }

std::vector<std::string> ID::parseKRDVId(const std::string& id) {
  std::vector<std::string> parts;
  if (id.size() <= 6 || id.compare(0, 6, "krd-v:") != 0) return parts;
  size_t start = 6;
  // An empty part in the middle is kept and a final slash adds none: "krd-v:a//c" has three parts,
  // and so has "krd-v:a/b/c/".
  while (start < id.size()) {
    const size_t slash = id.find('/', start);
    if (slash == std::string::npos) {
      parts.push_back(id.substr(start));
      break;
    }
    parts.push_back(id.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

bool ID::IsKRDVId(const leveldb::Slice& id) {
  const size_t n = parseKRDVId(id.ToString()).size();
  return n == 3 || n == 5;
}

// An id of another form has no parts and also gets the layouts type, so this answer means
// something only after IsKRDVId.
Type ID::GetKRDVIdType(const leveldb::Slice& id) {
  return parseKRDVId(id.ToString()).size() == 3 ? proto::id::KESTRANE_RECORD_DESCRIBE_VIEW
                                                : proto::id::KESTRANE_RECORD_DESCRIBE_LAYOUTS_VIEW;
}

std::string ID::GetRowId(const std::string& id) {
  const size_t prefix = HasTempCellSectionPrefix(id) ? 7 : 2;
  if (id.size() < prefix) return std::string();
  const size_t semicolon = id.find(';', prefix);
  // The length is counted from the prefix: in "s:R;C" the ';' is at 3, and 3 - 2 leaves the one
  // character "R".
  return id.substr(prefix, semicolon == std::string::npos ? std::string::npos : semicolon - prefix);
}

std::string ID::GetColId(const std::string& id) {
  const size_t semicolon = id.find(';');
  return semicolon == std::string::npos ? id : id.substr(semicolon + 1);
}

Type ID::TypeFromChar(char letter) {
  if (letter >= 'A' && letter <= 'Z') return static_cast<proto::id::Type>(letter - 'A');
  if (letter >= 'a' && letter <= 'z') return static_cast<proto::id::Type>(letter - 'a' + 26);
  if (letter >= '0' && letter <= '9') return static_cast<proto::id::Type>(letter - '0' + 52);
  return kNoType;
}

char ID::CharFromType(proto::id::Type type) {
  // kNoType, 95, fails here, so a type decoded from an unknown id must not be passed on unchecked.
  CHECK(type < 62);
  CHECK(type >= 0);
  const int n = type;
  if (n < 26) return static_cast<char>('A' + n);
  if (n < 52) return static_cast<char>('a' + (n - 26));
  return static_cast<char>('0' + (n - 52));
}

std::string ID::NewTempId(proto::id::Type type) {
  std::string id = "temp:" + GenerateRandomHex();
  // The letter replaces the first hex digit. What follows is hex and never ':', so the id cannot
  // be taken for a "temp:C:" or "temp:s:" form.
  id[5] = CharFromType(type);
  return id;
}

std::string ID::NewTempThreadId(const std::string& code) { return "temp:A:" + code + GenerateRandomHex(); }

std::string ID::NewId(proto::id::Type type, const std::string& prefix) {
  std::string id(11, 'A');
  // Only what the prefix holds is read; the rest of indexes 0-3 is made as
  // for no prefix.
  for (size_t i = 0; i < 3; ++i) id[i] = i < prefix.size() ? prefix[i] : RandomLetter();
  // A fourth prefix character other than 'A' or '9' is kept, but Type then reads the id as
  // kNoType.
  id[3] = prefix.size() > 3 ? prefix[3] : 'A';
  id[4] = CharFromType(type);
  id[5] = 'A';
  for (size_t i = 6; i < 11; ++i) id[i] = RandomLetter();
  return id;
}

// The root may be in any form Type decodes, so a temporary thread id gives the same family as a
// server one. A type that is no root gives an empty set.
std::set<proto::id::Type> ID::GetRootFamilyTypes(const std::string& root_id) {
  using namespace proto::id;
  switch (Type(root_id)) {
    case THREAD:
      return {THREAD, DOCUMENT, SECTION, MESSAGE, THREAD_MEMBER, INVITED_THREAD_MEMBER, KESTRANE_RECORD_VIEW};
    case USER:
      return {USER, CONTACT, SERVICE_IMPORT, USER_REQUEST, SIGNAL, KESTRANE_RECORD_VIEW};
    case FOLDER:
      return {FOLDER, FOLDER_MEMBER, FOLDER_OBJECT, INVITED_FOLDER_MEMBER, FOLDER_USER};
    case WORKGROUP:
      return {WORKGROUP, WORKGROUP_MEMBER};
    case COMPANY:
      return {COMPANY, COMPANY_MEMBER, INVITED_COMPANY_MEMBER};
    default:
      return {};
  }
}

}  // namespace syncer
