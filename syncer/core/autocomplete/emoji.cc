#include <string>

#include "syncer/core/autocomplete/autocomplete.h"

namespace syncer {
namespace {

// The emoji short names, in their fixed order; generated from
// emoji_names.txt.
constexpr const char* EMOJI_NAMES_[] = {
#include "emoji_names.inc"
};

}  // namespace

void Autocomplete::AddEmojiEntries() {
  Lock lock(&lock_);
  for (const char* id : EMOJI_NAMES_) {
    // Names are found by their words: "heart_eyes" is the name 'heart eyes'.
    std::string name = id;
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    AddEntry(proto::autocomplete::EMOJI, id, name, false, "", 0.0);
  }
}

}  // namespace syncer
