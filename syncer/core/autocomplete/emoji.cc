#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/autocomplete/index.h"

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

const Autocomplete::EmojiEntries& Autocomplete::SharedEmojiEntries() {
  // Every open of a store makes an index, and making 1,726 entries from
  // their names cost most of an open of a small store: they are made once.
  // A function-local static is made once whatever threads ask at once, and
  // nothing changes it after.
  static const EmojiEntries* const shared = [] {
    auto* emoji = new EmojiEntries;
    Autocomplete made(NoEmoji{});
    made.AddEmojiEntries();
    Lock lock(&made.lock_);
    emoji->entries.resize(made.heads_.size());
    emoji->by_id.reserve(made.entries_.size());
    for (const auto& [id, entry] : made.entries_) {
      emoji->entries[entry->ordinal] = *entry;
      emoji->by_id.push_back(entry->ordinal);
    }
    emoji->heads = made.heads_;
    emoji->tokens.reserve(made.index_->tokens_.size());
    made.index_->tokens_.ForEach([emoji](const Token& token) {
      Token& copy = emoji->tokens.emplace_back(token);
      copy.entry = &emoji->entries[token.ordinal];
    });
    return emoji;
  }();
  return *shared;
}

void Autocomplete::CopyEmojiEntries() {
  const EmojiEntries& emoji = SharedEmojiEntries();
  Lock lock(&lock_);
  std::vector<const Entry*> by_ordinal(emoji.entries.size());
  for (const uint32_t ordinal : emoji.by_id) {
    const Entry& entry = emoji.entries[ordinal];
    const auto it = entries_.emplace_hint(entries_.end(), entry.id, std::make_unique<Entry>(entry));
    by_ordinal[ordinal] = it->second.get();
  }
  heads_ = emoji.heads;
  std::vector<Token> tokens = emoji.tokens;
  for (Token& token : tokens) token.entry = by_ordinal[token.ordinal];
  index_->tokens_.AssignSorted(std::move(tokens));
}

}  // namespace syncer
