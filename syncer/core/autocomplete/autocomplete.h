// syncer::Autocomplete: the in-memory search index over the people, folders,
// workgroups, company members, element configs, CRM records, emoji and threads
// of one account's local replica.
//
// An entry is one indexed object other than a thread: its kind bits (the
// values of proto.autocomplete.Type), id, name and affinity. The words of a
// visible entry's name, in the search normal form (normalize.h), are its
// tokens; a hidden entry has none of them and is never a result. A thread
// entry holds values (its title and its search phrases), whose words are
// thread tokens, and links to the people who wrote or edited it. A query
// matches every typed word as the prefix of an indexed word, keeps the objects
// that match all words, scores them by a weighted sum of features and answers
// with the best (FindMatches).
//
// Nothing is persisted: the index is filled at start-up and kept current by
// the per-type adders, called after every write of an object. Entries and
// thread entries are never removed; an object that goes away becomes hidden.
// Every index starts with one entry per emoji name.
//
// Threads: one recursive Mutex (mutex()) guards all state. AddEntry, AddUser
// and set_domain take no lock and must be called with it held (the compiler's
// thread-safety analysis refuses a call without it); every other method takes
// it for its whole run, so a query never sees half an update.
// Any thread may call in. Lock order: the storage lock, then the local
// indexes' lock, then this one.
#ifndef SYNCER_CORE_AUTOCOMPLETE_AUTOCOMPLETE_H_
#define SYNCER_CORE_AUTOCOMPLETE_AUTOCOMPLETE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "autocomplete.pb.h"
#include "fragments.pb.h"
#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/runtime/mutex.h"
#include "threads_common.pb.h"
#include "users_common.pb.h"

namespace syncer {

class Autocomplete {
 public:
  // The model's records, defined in index.h and used only by the
  // autocomplete library.
  struct Entry;
  struct EntryHead;
  struct Token;
  struct ThreadEntry;
  struct ThreadHead;
  struct Value;
  struct LinkedEntryValue;
  struct ThreadToken;
  struct Index;
  struct EmojiEntries;

  // Starts with a copy of the emoji entries, which are made once a process.
  Autocomplete(const proto::rollouts::RolloutState& rollouts, const std::string& user_id);
  Autocomplete(const Autocomplete&) = delete;
  Autocomplete& operator=(const Autocomplete&) = delete;
  // No other thread may use the index any more.
  ~Autocomplete();

  // Calls `callback` with every token of `text` in order; none for a
  // malformed text. Needs no index.
  static void ForEachToken(const std::string& text, std::function<void(const std::string&)> callback);

  // The index lock, for the callers of the methods that need it held.
  Mutex* mutex() RETURN_CAPABILITY(lock_) { return &lock_; }

  // The workspace's web domain, stored when the database opens. Caller holds
  // mutex().
  void set_domain(const std::string& domain) REQUIRES(mutex());

  // Creates or updates the entry of `id`; an empty name makes it hidden. When
  // the name and the hidden flag are unchanged, only the fields are replaced
  // and the tokens keep their kinds; otherwise every token of `id`, also those
  // other adders put there, is replaced by the name's. Caller holds mutex().
  void AddEntry(int kinds, const std::string& id, const std::string& name, bool hidden, const std::string& extra,
                double affinity) REQUIRES(mutex());

  // Drops every token of the ids that are keys of `replaced_ids` (temporary id
  // to server id), and takes their folders out of their root's list, where
  // the server id stands for them; the entries keep their fields.
  void RemoveTokensForIds(const std::map<std::string, std::string>& replaced_ids);

  // Lookups: false, and the output untouched, when the key is absent.
  bool GetIdForSecretPath(const std::string& secret_path, std::string* id);
  bool GetThreadIdForUrlSlug(const std::string& url_slug, std::string* id);
  bool GetFolderIdForUrlSlug(const std::string& url_slug, std::string* id);
  bool GetContactIdForUserId(const std::string& user_id, std::string* contact_id);
  bool GetContactIdForThreadId(const std::string& thread_id, std::string* contact_id);
  bool GetCompanyMemberIdForUserId(const std::string& user_id, std::string* company_member_id);
  // Appends the visible folders filed under the path root, in id order. A
  // folder is filed under the first element of its path as last indexed
  // (the whole path when it has no comma), and under no other.
  bool GetFolderIdsForPathRoot(const std::string& root, std::vector<std::string>* ids);
  // Appends, in id order, the ids of the visible entries of `kinds` other
  // than company members, threads aside: the entries FindMatches answers for
  // an empty query, without scoring them.
  void ListVisibleEntryIds(int kinds, std::vector<std::string>* ids);
  // Appends, in input order, the threads whose document has a live table.
  // Always true.
  bool FilterThreadsWithTables(const std::vector<std::string>& thread_ids, std::vector<std::string>* out);
  // The affinity of the entry, else of the thread entry, hidden ones too.
  bool GetAffinity(const std::string& id, double* affinity);
  // An entry's extra text when it has one, else its name; else a thread's
  // title.
  bool GetDisplayName(const std::string& id, std::string* name);

  // The per-type adders. Calling one again with the same object changes
  // nothing; deleted or inactive objects become hidden.
  //
  // Caller holds mutex(). A robot is ignored. A user that becomes visible
  // takes over the words of its company member, whose entry is hidden.
  void AddUser(const User& user, int kinds, double affinity) REQUIRES(mutex());
  // For a contact whose user is stored.
  void AddContact(const User& user, const Contact& contact);
  // Keeps the kinds and affinity of the user's entry when there is one.
  void RefreshUser(const User& user);
  void AddUserWithAffinity(const User& user, double affinity);
  // For a contact whose user is not stored: carries the affinity, in a hidden
  // placeholder when the user has no entry yet.
  void UpdateContact(const Contact& contact);
  void AddCompanyMember(const CompanyMember& member);
  void AddInvitedCompanyMember(const InvitedCompanyMember& member);
  void AddFolder(const Folder& folder);
  void AddDocument(const Document& document);
  // An older version (by updated_usec) never replaces a newer one.
  void AddThread(const Thread& thread, bool via_fragment);
  void AddElementConfig(const ElementConfig& config);
  void AddWorkgroup(const Workgroup& workgroup);
  void AddAddressBookContact(const proto::users::AddressBookContact& contact);
  void AddNumberedItem(int number, const std::string& name);
  // Threads and CRM records known through a fragment; the same `source_key`
  // must come with the fragment's write and its deletion.
  void AddFragment(const proto::fragments::Fragment& fragment, const std::string& source_key);
  // Records that the source `source_key` shows (or, deleted, no longer shows)
  // the object; a thread without sources is hidden.
  void SetObjectSource(const std::string& id, bool deleted, const std::string& source_key);

  // Sorts the words added since the last read into place, which the next
  // read would do otherwise: the start-up fill calls it once its adds are
  // done, so that the first query after start-up costs what any other does.
  void PlaceAddedWords();

  // Appends at most one group of scored, sorted results to `results`: the
  // `num_results` best (all when below 1) of the objects of `kinds` that match
  // every word of `query`. `thread_query` and `link_kinds` may be null; they
  // widen which parts of a thread may match.
  void FindMatches(const std::string& query, proto::autocomplete::Results* results, int kinds, int num_results,
                   const proto::threads::ThreadQuery* thread_query, const std::vector<int>* link_kinds);
  int CountMatches(const std::string& query, int kinds);
  // Whether an entry whose word is exactly `token` (a normalised token, as
  // ForEachToken gives it), or else a thread linked to such an entry, passes
  // the entry filter of `kinds`; entries are tried in the index's order.
  // Caller holds mutex().
  bool HasToken(const std::string& token, int kinds) REQUIRES(lock_);

 private:
  friend struct AutocompletePeer;  // tests

  using Entries = std::map<std::string, std::unique_ptr<Entry>>;

  // An index with no entries at all: the one the emoji entries are made in.
  struct NoEmoji {};
  explicit Autocomplete(NoEmoji);
  // Adds the emoji entries, on the index that SharedEmojiEntries makes.
  void AddEmojiEntries();
  // The emoji entries as the first adds of an empty index make them, made on
  // the first call and only read after it, from any thread.
  static const EmojiEntries& SharedEmojiEntries();
  // Makes the entries, heads and tokens of an empty index those of
  // SharedEmojiEntries.
  void CopyEmojiEntries();
  // The entry of `id`; a new, empty one, with `*created` set, when there is
  // none.
  Entries::iterator FindOrMakeEntry(const std::string& id, bool* created) REQUIRES(lock_);
  // AddEntry on the entry found or made by FindOrMakeEntry; returns it.
  Entry* SetEntry(Entries::iterator it, bool created, int kinds, const std::string& name, bool hidden,
                  const std::string& extra, double affinity) REQUIRES(lock_);
  // Whether a candidate of `candidate_kinds` passes the query's `kinds`.
  bool MatchEntryFilter(int kinds, int candidate_kinds, const std::string& candidate_id) const REQUIRES(lock_);

  const std::unique_ptr<const proto::rollouts::RolloutState> rollouts_;  // read by nothing yet
  const std::string user_id_;

  mutable Mutex lock_;
  std::string domain_ GUARDED_BY(lock_);  // read by nothing yet
  std::unique_ptr<Index> index_ GUARDED_BY(lock_);
  Entries entries_ GUARDED_BY(lock_);
  std::vector<EntryHead> heads_ GUARDED_BY(lock_);  // by Entry::ordinal
  // The sources of the objects that have no thread entry; a thread entry
  // holds its own (SourcesOf).
  std::unordered_map<std::string, std::set<std::string>> sources_ GUARDED_BY(lock_);
  uint64_t queries_ GUARDED_BY(lock_) = 0;        // FindMatches calls so far: marks candidates
  std::string normal_scratch_ GUARDED_BY(lock_);  // the normal form of a name or thread value being indexed
};

}  // namespace syncer

#endif  // SYNCER_CORE_AUTOCOMPLETE_AUTOCOMPLETE_H_
