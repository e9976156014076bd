#include "syncer/app/handlers/page_ids.h"

#include "syncer/app/handlers/log_text.h"
#include "syncer/core/runtime/id.h"
#include "syncer/core/runtime/log.h"

namespace syncer {

namespace {

bool IsIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_';
}

}  // namespace

bool IsPageIdOf(const std::string& id, proto::id::Type type) {
  if (id.empty() || id.size() > kMaxPageIdLength) return false;
  for (char c : id) {
    if (!IsIdCharacter(c)) return false;
  }
  return ID::Type(id) == type;
}

bool CheckPageId(const char* handler, const std::string& id, proto::id::Type type) {
  if (IsPageIdOf(id, type)) return true;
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
