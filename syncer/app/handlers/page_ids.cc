#include "syncer/app/handlers/page_ids.h"

#include <string_view>

#include "syncer/app/handlers/log_text.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

constexpr char kTempPrefix[] = "temp:";
constexpr size_t kTempPrefixSize = sizeof(kTempPrefix) - 1;
constexpr size_t kServerIdSize = 11;
// A cell section's id joins two ids of the forms above with its prefix and a
// ';'.
constexpr size_t kMaxCellIdSize = 2 * (kTempPrefixSize + 1 + kMaxTempIdTail) + 8;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool ServerChar(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
bool TempChar(char c) { return ServerChar(c) || c == ':'; }
bool CellChar(char c) { return TempChar(c) || c == ';'; }

// The letter of `id` when it has the server's or the temporary form; 0 when
// it has neither.
char FormLetter(std::string_view id) {
  if (id.size() == kServerIdSize && (id[3] == 'A' || id[3] == '9') && AllOf(id, ServerChar)) return id[4];
  if (id.size() > kTempPrefixSize + 1 && id.size() <= kTempPrefixSize + 1 + kMaxTempIdTail &&
      id.substr(0, kTempPrefixSize) == kTempPrefix && IsAlnum(id[kTempPrefixSize]) &&
      AllOf(id.substr(kTempPrefixSize + 1), TempChar)) {
    return id[kTempPrefixSize];
  }
  return 0;
}

}  // namespace

bool HasIdForm(const std::string& id, proto::id::Type type) {
  const char letter = FormLetter(id);
  // ID::Type decides as the store will: "temp:s:" ids are cells, not
  // sections, whatever their letter says.
  return letter != 0 && ID::TypeFromChar(letter) == type && ID::Type(id) == type;
}

bool HasAnyIdForm(const std::string& id) {
  if (ID::IsCellSectionId(id)) return id.size() <= kMaxCellIdSize && AllOf(id, CellChar);
  const char letter = FormLetter(id);
  return letter != 0 && proto::id::Type_IsValid(ID::TypeFromChar(letter)) && ID::IsValid(id);
}

bool CheckPageId(const char* handler, const char* role, const std::string& id, proto::id::Type type) {
  if (HasIdForm(id, type)) return true;
  LOG(ERROR) << handler << " refused: " << role << " '" << BytesForLog(id) << "' is not a "
             << proto::id::Type_Name(type) << " id";
  return false;
}

bool CheckPageId(const char* handler, const std::string& id, proto::id::Type type) {
  if (HasIdForm(id, type)) return true;
  LOG(ERROR) << handler << " refused: '" << BytesForLog(id) << "' is no " << proto::id::Type_Name(type) << " id";
  return false;
}

bool CheckPageIds(const char* handler, const google::protobuf::RepeatedPtrField<std::string>& ids,
                  proto::id::Type type) {
  for (const std::string& id : ids) {
    if (!CheckPageId(handler, id, type)) return false;
  }
  return true;
}

}  // namespace syncer
