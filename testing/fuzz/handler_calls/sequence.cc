/*
 * Turns fuzz input into handler calls and back, and lets a later call name ids that earlier calls
 * made. Splitting yields steps whose requests still hold placeholders. Around each call the
 * store's keys are compared, and new ids, together with temporary ids found in the response, join
 * an ordered list. Substitution reads that list, so a call has to be recorded before the next
 * request is filled in.
 */
#include "testing/fuzz/handler_calls/sequence.h"

#include <cstdint>
#include <functional>

#include "handlers_enum.pb.h"
#include "syncer/core/database/database.h"
#include "syncer/core/store/db.h"
#include "syncer/core/store/keys.h"
#include "syncer/core/store/storage.h"

namespace syncer::fuzz {

namespace {

// Taking a value modulo this gives 0 to Handler_MAX + 1; the top one lies past the enum, so it
// names no handler.
constexpr int kValues = proto::handlers::Handler_MAX + 2;
// How deep a binary request's bytes are read as messages for placeholders.
constexpr int kMaxDepth = 16;

// Reads seven bits a byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. False when the
// input ends early or ten bytes all ask for more; the bytes read are gone from the view by then.
bool ReadVarint(std::string_view* in, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void WriteVarint(uint64_t value, std::string* out) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

bool IsPlaceholder(std::string_view bytes) {
  return bytes.size() == 2 && bytes[0] == '$' && bytes[1] >= '0' && bytes[1] <= '9';
}

using IdFor = std::function<const std::string*(char digit)>;

// `in` as fields, with every placeholder field replaced, into `out`; false,
// `out` unusable, when `in` is not a run of whole fields. `*changed` tells
// whether any placeholder was replaced.
bool RewriteFields(std::string_view in, const IdFor& id_for, int depth, std::string* out, bool* changed) {
  while (!in.empty()) {
    const std::string_view field_start = in;
    uint64_t tag;
    if (!ReadVarint(&in, &tag) || (tag >> 3) == 0) return false;
    // Tag bytes are copied as they came, so a tag written longer than needed keeps its form.
    const std::string_view tag_bytes = field_start.substr(0, field_start.size() - in.size());
    switch (tag & 7) {
      case 0: {
        uint64_t value;
        if (!ReadVarint(&in, &value)) return false;
        out->append(field_start.data(), field_start.size() - in.size());
        break;
      }
      case 1:
      case 5: {
        const size_t size = (tag & 7) == 1 ? 8 : 4;
        if (in.size() < size) return false;
        in.remove_prefix(size);
        out->append(field_start.data(), field_start.size() - in.size());
        break;
      }
      case 2: {
        uint64_t size;
        if (!ReadVarint(&in, &size) || size > in.size()) return false;
        const std::string_view payload = in.substr(0, size);
        in.remove_prefix(size);
        const std::string* id = IsPlaceholder(payload) ? id_for(payload[1]) : nullptr;
        // The wire format does not tell a string from a message, so the payload is tried as a
        // message into a scratch string, dropped if that fails. With an eight-byte id, 0A 04 0A 02
        // "$0" gets an inner length of 8 and an outer one of 10.
        std::string nested;
        bool nested_changed = false;
        if (id != nullptr) {
          *changed = true;
          out->append(tag_bytes);
          WriteVarint(id->size(), out);
          out->append(*id);
        } else if (depth < kMaxDepth && payload.find('$') != std::string_view::npos &&
                   RewriteFields(payload, id_for, depth + 1, &nested, &nested_changed) && nested_changed) {
          *changed = true;
          out->append(tag_bytes);
          WriteVarint(nested.size(), out);
          out->append(nested);
        } else {
          out->append(field_start.data(), field_start.size() - in.size());
        }
        break;
      }
      default:
        // Groups and undefined wire types end the parse, and the caller then keeps the original
        // bytes.
        return false;
    }
  }
  return true;
}

bool IsIdByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-';
}

}  // namespace

std::vector<Step> SplitSteps(std::string_view input) {
  std::vector<Step> steps;
  while (steps.size() < kMaxSteps) {
    const size_t end = input.find(kStepEnd);
    const std::string_view bytes = input.substr(0, end);
    // A skipped short step does not count toward kMaxSteps, as only kept steps are in the vector.
    if (bytes.size() >= 3) {
      Step& step = steps.emplace_back();
      step.handler = (static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8)) % kValues;
      step.pblite = (bytes[2] & 1) != 0;
      step.request.assign(bytes.substr(3));
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + kStepEnd.size());
  }
  return steps;
}

std::string JoinSteps(const std::vector<Step>& steps) {
  std::string input;
  for (const Step& step : steps) {
    // Each step writes at least three bytes, so the input is empty only before the first one.
    if (!input.empty()) input.append(kStepEnd);
    input.push_back(static_cast<char>(step.handler & 0xff));
    input.push_back(static_cast<char>((step.handler >> 8) & 0xff));
    input.push_back(step.pblite ? 1 : 0);
    input += step.request;
  }
  return input;
}

std::map<std::string, std::string> StoredKeys(Database* database) {
  std::map<std::string, std::string> keys;
  db::SnapshotScan scan(database->storage()->db());
  for (scan.Seek(""); scan.Valid(); scan.Next()) keys.emplace(scan.key().ToString(), scan.value().ToString());
  return keys;
}

std::string IdOfKey(const std::string& key) {
  const std::string_view k(key);
  const std::string_view object(kObjectPrefix);
  const std::string_view chunk(kChunkPrefix);
  if (k.substr(0, object.size()) == object) {
    // "object/<letter>/<id>", and the CRM records' "object/kr/<id>".
    if (k.size() > kObjectIdOffset && k[kObjectIdOffset - 1] == '/') return key.substr(kObjectIdOffset);
    // In this form the byte checked above is the "r", not a slash, so the id starts after "kr/".
    if (k.substr(object.size(), 3) == "kr/") return key.substr(object.size() + 3);
    return "";
  }
  if (k.substr(0, chunk.size()) == chunk) {
    // "chunk/<thread id>/<row id>": the row is the made object.
    const size_t slash = k.find('/', chunk.size());
    if (slash != std::string_view::npos && slash + 1 < k.size()) return key.substr(slash + 1);
  }
  return "";
}

void MadeIds::Add(const std::string& id) {
  if (!id.empty() && known_.insert(id).second) ids_.push_back(id);
}

// Within one call, ids from the response come first, in order of appearance, then those of new
// keys in key order. An id already known keeps its earlier place, which decides the digit that
// reaches it.
void MadeIds::Record(const std::string& response, const std::map<std::string, std::string>& before,
                     const std::map<std::string, std::string>& after) {
  for (size_t at = response.find("temp:"); at != std::string::npos; at = response.find("temp:", at + 1)) {
    size_t end = at + 5;
    while (end < response.size() && IsIdByte(response[end])) ++end;
    // At least two id bytes must follow the prefix: "temp:ab" is taken, "temp:a" is not.
    if (end > at + 6) Add(response.substr(at, end - at));
  }
  for (const auto& [key, value] : after) {
    if (!before.count(key)) Add(IdOfKey(key));
  }
}

std::string MadeIds::Substitute(const std::string& request, bool pblite) const {
  if (ids_.empty() || request.find('$') == std::string::npos) return request;
  const IdFor id_for = [this](char digit) -> const std::string* {
    // With three ids, "$4" gives 4 % 3 = 1, the one before the last. The list is not empty here,
    // so the modulo is defined.
    const size_t back = static_cast<size_t>(digit - '0') % ids_.size();
    return &ids_[ids_.size() - 1 - back];
  };
  if (pblite) {
    std::string out;
    out.reserve(request.size());
    for (size_t i = 0; i < request.size(); ++i) {
      if (i + 1 < request.size() && IsPlaceholder(std::string_view(request).substr(i, 2))) {
        out += *id_for(request[i + 1]);
        ++i;
      } else {
        out.push_back(request[i]);
      }
    }
    return out;
  }
  std::string out;
  bool changed = false;
  // A failed parse can leave part of the output behind, so the request itself is returned instead.
  if (!RewriteFields(request, id_for, 0, &out, &changed) || !changed) return request;
  return out;
}

}  // namespace syncer::fuzz
