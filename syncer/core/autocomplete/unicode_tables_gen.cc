// Build-time generator of the search normal form's two code-point tables.
//
//   unicode_tables_gen UnicodeData.txt DerivedAge.txt MAJOR.MINOR OUT.inc
//
// Reads the Unicode character database, keeps the code points assigned in
// version MAJOR.MINOR or earlier (the installed database is usually newer, and
// the normal form is fixed to one version so that indexed words and typed
// queries agree across machines), and writes two lookup tables as C++:
//
//   lower: an uppercase letter (category Lu) with a simple lowercase mapping
//          maps to that mapping;
//   base:  a code point with a canonical decomposition maps to the first code
//          point of its full canonical decomposition.
//
// Every other code point maps to itself. Each table is two-level: the high
// bits of a code point pick a block of 256 deltas (to - from), and all blocks
// without a change share block 0.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kCodePoints = 0x110000;
constexpr uint32_t kBlockBits = 8;
constexpr uint32_t kBlockSize = 1u << kBlockBits;

bool ParseHex(const std::string& text, uint32_t* value) {
  if (text.empty() || text.size() > 6) return false;
  uint32_t v = 0;
  for (char c : text) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= c - '0';
    } else if (c >= 'A' && c <= 'F') {
      v |= c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      v |= c - 'a' + 10;
    } else {
      return false;
    }
  }
  *value = v;
  return v < kCodePoints;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.push_back("");
  return fields;
}

// "8.0" -> 800; -1 when malformed.
int ParseVersion(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= text.size()) return -1;
  int major = 0, minor = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    major = major * 10 + (text[i] - '0');
  }
  for (size_t i = dot + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    minor = minor * 10 + (text[i] - '0');
  }
  return major * 100 + minor;
}

// Marks the code points that DerivedAge.txt assigns in `max_version` or
// earlier.
bool ReadAges(const char* path, int max_version, std::vector<bool>* assigned) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  std::string line;
  int ranges = 0;
  while (std::getline(in, line)) {
    const std::string data = Trim(line.substr(0, line.find('#')));
    if (data.empty()) continue;
    const std::vector<std::string> fields = Split(data, ';');
    if (fields.size() != 2) {
      std::cerr << path << ": unexpected line: " << line << "\n";
      return false;
    }
    const int version = ParseVersion(Trim(fields[1]));
    const std::string range = Trim(fields[0]);
    const size_t dots = range.find("..");
    uint32_t first, last;
    if (version < 0 || !ParseHex(range.substr(0, dots), &first) ||
        !ParseHex(dots == std::string::npos ? range : range.substr(dots + 2), &last) || last < first) {
      std::cerr << path << ": unexpected line: " << line << "\n";
      return false;
    }
    if (version > max_version) continue;
    for (uint32_t c = first; c <= last; ++c) (*assigned)[c] = true;
    ++ranges;
  }
  if (ranges == 0) {
    std::cerr << path << ": no ranges\n";
    return false;
  }
  return true;
}

struct Character {
  std::string category;
  std::string decomposition;
  std::string lowercase;
};

bool ReadCharacters(const char* path, std::map<uint32_t, Character>* characters) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line, ';');
    uint32_t code;
    if (fields.size() != 15 || !ParseHex(fields[0], &code)) {
      std::cerr << path << ": unexpected line: " << line << "\n";
      return false;
    }
    (*characters)[code] = Character{fields[2], fields[5], fields[13]};
  }
  if (characters->empty()) {
    std::cerr << path << ": no characters\n";
    return false;
  }
  return true;
}

// The first code point of a canonical decomposition ("0041 0301"), or false
// for none or a compatibility decomposition ("<compat> 0020").
bool FirstOfCanonical(const std::string& decomposition, uint32_t* first) {
  if (decomposition.empty() || decomposition[0] == '<') return false;
  return ParseHex(decomposition.substr(0, decomposition.find(' ')), first);
}

bool WriteTable(std::ostream& out, const std::string& name, const std::vector<uint32_t>& map) {
  std::vector<std::vector<int32_t>> blocks = {std::vector<int32_t>(kBlockSize, 0)};
  std::vector<uint32_t> index(kCodePoints / kBlockSize, 0);
  for (uint32_t b = 0; b < kCodePoints / kBlockSize; ++b) {
    std::vector<int32_t> block(kBlockSize);
    for (uint32_t i = 0; i < kBlockSize; ++i) {
      const uint32_t c = b * kBlockSize + i;
      block[i] = static_cast<int32_t>(map[c]) - static_cast<int32_t>(c);
    }
    uint32_t found = 0;
    while (found < blocks.size() && blocks[found] != block) ++found;
    if (found == blocks.size()) blocks.push_back(block);
    index[b] = found;
  }
  if (blocks.size() > 256) {
    std::cerr << name << ": " << blocks.size() << " distinct blocks do not fit the block index\n";
    return false;
  }
  out << "constexpr uint8_t k" << name << "Blocks[" << index.size() << "] = {";
  for (size_t i = 0; i < index.size(); ++i) out << (i % 32 == 0 ? "\n    " : "") << index[i] << ",";
  out << "\n};\n\n";
  out << "constexpr int32_t k" << name << "Deltas[" << blocks.size() << "][" << kBlockSize << "] = {\n";
  for (const std::vector<int32_t>& block : blocks) {
    out << "    {";
    for (size_t i = 0; i < block.size(); ++i) out << (i % 16 == 0 ? "\n        " : "") << block[i] << ",";
    out << "\n    },\n";
  }
  out << "};\n\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " UnicodeData.txt DerivedAge.txt MAJOR.MINOR OUT.inc\n";
    return 2;
  }
  const int max_version = ParseVersion(argv[3]);
  if (max_version < 0) {
    std::cerr << "bad version " << argv[3] << "\n";
    return 2;
  }
  std::vector<bool> assigned(kCodePoints, false);
  std::map<uint32_t, Character> characters;
  if (!ReadAges(argv[2], max_version, &assigned) || !ReadCharacters(argv[1], &characters)) return 1;

  std::vector<uint32_t> lower(kCodePoints), base(kCodePoints);
  std::map<uint32_t, uint32_t> first_of;  // code point -> first of its one-step canonical decomposition
  for (uint32_t c = 0; c < kCodePoints; ++c) lower[c] = base[c] = c;
  for (const auto& [code, character] : characters) {
    if (!assigned[code]) continue;
    uint32_t mapped;
    if (character.category == "Lu" && !character.lowercase.empty()) {
      if (!ParseHex(character.lowercase, &mapped)) {
        std::cerr << "bad lowercase mapping of " << std::hex << code << "\n";
        return 1;
      }
      lower[code] = mapped;
    }
    if (FirstOfCanonical(character.decomposition, &mapped)) first_of[code] = mapped;
  }
  for (const auto& [code, first] : first_of) {
    uint32_t c = first;
    for (auto next = first_of.find(c); next != first_of.end(); next = first_of.find(c)) c = next->second;
    base[code] = c;
  }

  std::ofstream out(argv[4]);
  out << "// Generated by unicode_tables_gen from the Unicode character database,\n"
         "// code points assigned in version "
      << argv[3] << " or earlier. Do not edit.\n\n";
  if (!WriteTable(out, "Lower", lower) || !WriteTable(out, "Base", base)) return 1;
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[4] << "\n";
    return 1;
  }
  return 0;
}
