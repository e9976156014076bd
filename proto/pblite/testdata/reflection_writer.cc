/*
 * Turns a message into bracketed, comma-separated text by walking its set fields through
 * reflection. ReflectionWrite lays the fields out by number and hands each single value to Value,
 * which formats scalars itself, sends strings to Escape and calls ReflectionWrite again for
 * submessages, so recursion follows the nesting of the message. Only Escape can start a failure,
 * and the false it returns passes up through every level.
 */
#include "reflection_writer.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace pblite_test {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

namespace {

// Appends as it goes, so on false `out` keeps the opening quote and whatever came before the
// refused byte.
bool Escape(const std::string& s, std::string* out) {
  *out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    const size_t left = s.size() - i;
    char buffer[8];
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13) {
      *out += '\\';
      *out += "btn?fr"[c - 8];
    } else if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      *out += buffer;
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (left >= 3 && s.compare(i, 2, "\xE2\x80") == 0 && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      *out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      // A stray byte 0x80 to 0xBF, or one from 0xF8 up, gets length 0 and is refused.
      const size_t length = c >= 0xC0 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF7 ? 4 : 0;
      if (length == 0 || left < length) return false;
      for (size_t k = 1; k < length; ++k) {
        const unsigned char next = s[i + k];
        // Following bytes need not be continuation bytes: C3 41 is copied as it stands, while C3
        // 22 is refused because the bare quote would end the string.
        if (next < 0x20 || next == '"' || next == '\\') return false;
      }
      out->append(s, i, length);
      i += length - 1;
    }
  }
  *out += '"';
  return true;
}

// `i` counts only for repeated fields; singular ones ignore it.
bool Value(const Message& m, const FieldDescriptor* f, int i, std::string* out) {
  const auto* r = m.GetReflection();
  const bool rep = f->is_repeated();
  char buffer[64];
  auto real = [&](double d) {
    if (!std::isfinite(d)) return std::string("null");
    std::snprintf(buffer, sizeof buffer, "%.21g", d);
    return std::string(buffer);
  };
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      std::snprintf(buffer, sizeof buffer, "%d", rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      std::snprintf(buffer, sizeof buffer, "%d", rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      std::snprintf(buffer, sizeof buffer, "%u", rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      std::snprintf(buffer, sizeof buffer, "%lld",
                    static_cast<long long>(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      // Of the unsigned 64-bit types only fixed64 is quoted: 5 gives "5" there and a bare 5 for
      // uint64.
      std::snprintf(buffer, sizeof buffer, f->type() == FieldDescriptor::TYPE_FIXED64 ? "\"%llu\"" : "%llu",
                    static_cast<unsigned long long>(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      *out += real(rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      *out += real(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f));
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      *out += (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "1" : "0";
      return true;
    case FieldDescriptor::CPPTYPE_STRING:
      return Escape(rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f), out);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return ReflectionWrite(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f), out);
  }
  *out += buffer;
  return true;
}

}  // namespace

// `out` is touched only after every element has succeeded, so a false return leaves it unchanged.
bool ReflectionWrite(const Message& m, std::string* out) {
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);  // the set ones, by number
  // The last field has the highest number, which sets the size. With fields 1 and 3 set there are
  // four elements, [null,A,null,B]; with none set the result is [].
  std::vector<std::string> elements(fields.empty() ? 0 : fields.back()->number() + 1, "null");
  for (const FieldDescriptor* f : fields) {
    std::string& e = elements[f->number()];
    e.clear();
    if (!f->is_repeated()) {
      if (!Value(m, f, 0, &e)) return false;
      continue;
    }
    e += '[';
    for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i) {
      if (i > 0) e += ',';
      if (!Value(m, f, i, &e)) return false;
    }
    e += ']';
  }
  *out += '[';
  for (size_t i = 0; i < elements.size(); ++i) *out += (i > 0 ? "," : "") + elements[i];
  *out += ']';
  return true;
}

}  // namespace pblite_test
