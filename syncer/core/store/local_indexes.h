// syncer::LocalIndexes: the lists and counters of one account that are too
// dynamic or too dear to keep as stored index entries, held in memory: the
// unread signals, the unseen-signal count, the unread chat threads, the
// contact lists by site, sharing, recency and invite candidacy, the
// address-book contacts merged from service imports and the device, a
// document-to-thread map, a user-to-workgroup-member map and the live company
// memberships. It owns the account's autocomplete index.
//
// Nothing here is stored. The database makes one when it opens; at start-up
// every object type fills it from the loaded objects, and after every write
// the written objects and types keep it current (syncer::Type's
// UpdateLocalIndexes, RefreshLocalIndexes and InitializeLocalIndexes). Whenever
// a cached list changes, the operation's syncer::Changes learns that the page
// must reload it. Cached lists are looked up by list name; the database asks
// here first and reads the stored "index/" entries only for names not cached.
//
// Threads: any thread may call any method. mutex_ guards every member but the
// user id (fixed) and autocomplete_, which has its own lock. Lock order: the
// storage lock, then mutex_, then the autocomplete lock; the address-book
// rebuild takes the autocomplete lock while it holds mutex_, and nothing here
// takes mutex_ while it holds the autocomplete lock. Cached lists are shared
// and never modified once stored: a reader copies one outside the lock, and a
// writer replaces it whole.
#ifndef SYNCER_CORE_LOCAL_INDEXES_H_
#define SYNCER_CORE_LOCAL_INDEXES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rollouts.pb.h"
#include "syncer.pb.h"
#include "syncer/core/autocomplete/autocomplete.h"
#include "syncer/core/runtime/mutex.h"
#include "users_common.pb.h"

namespace syncer {

class Changes;
class Storage;

// The names of the lists cached here.
inline constexpr char kUnreadSignalsList[] = "Signal/unread";
inline constexpr char kAddressBookAffinityList[] = "AddressBookContact/affinity";
inline constexpr char kAddressBookSiteList[] = "AddressBookContact/site";
inline constexpr char kContactSiteList[] = "Contact/site";
inline constexpr char kContactSharingList[] = "Contact/sharing";
inline constexpr char kContactRecentList[] = "Contact/recent";
inline constexpr char kContactSiteInviteList[] = "Contact/siteInvite";

// Whether the thread has messages the user has not seen. With an inbox record
// that carries max_inbox_visible_message_sequence, the seen sequence is the
// larger of the thread's and (when it has an id) the member's; otherwise the
// thread's unread_count decides.
bool IsThreadUnread(const Thread& thread, const ThreadMember& member);
// False (shown) only for a thread with an inbox position, neither deleted nor
// a guest's, whose notification level is not HIDDEN and whose notification
// settings, when present, show it in the inbox.
bool IsThreadHiddenFromInbox(const Thread& thread);
// Whether the member can change what UpdateUnreadChatThread does with the
// thread: only for a chat thread whose inbox record carries
// max_inbox_visible_message_sequence. For any other thread an empty member
// gives the same answer, and a writer need not read the membership.
bool UnreadChatNeedsMember(const Thread& thread);

class LocalIndexes {
 public:
  using IdList = std::vector<std::string>;

  LocalIndexes(const std::string& user_id, const proto::rollouts::RolloutState& rollouts);
  LocalIndexes(const LocalIndexes&) = delete;
  LocalIndexes& operator=(const LocalIndexes&) = delete;
  ~LocalIndexes();

  // The signed-in user's id.
  const std::string& user_id() const { return user_id_; }
  Autocomplete* autocomplete() { return &autocomplete_; }

  // ---- Cached lists

  // Replaces `ids` with a copy of the cached list; false, and `ids` untouched,
  // when the name is not cached.
  bool GetIndexIds(const std::string& name, IdList* ids);
  // Only for "Signal/unread" (false for every other name): replaces `entries`
  // with (id, descending 8-byte key of its display time) for each listed id.
  bool ListEntries(const std::string& name, std::vector<std::pair<std::string, std::string>>* entries);
  // Stores the list; when it differs from the cached one (or none was cached)
  // the list is marked for reload in `changes`, which may be null.
  void SetIndex(const std::string& name, Changes* changes, std::shared_ptr<const IdList> ids);

  // ---- Signals

  // With `seen_signals_usec` above 0 (0 or below: none given), stores it and
  // forgets the signals seen by then; then takes in the payload's signals.
  void UpdateUnseenSignals(const Payload& payload, int64_t seen_signals_usec);
  // Live signals newer than the seen time, less those already badged by then.
  int32_t SignalsNumUnseen();
  int64_t SeenSignalsUsec();
  int64_t MaxUnseenSignalUsec();
  int64_t ReadSignalsUsec();
  // Start-up: stores the read time and adds the payload's unread signals.
  void LoadUnreadSignals(const Payload& payload, int64_t read_signals_usec);
  // After a write of one signal. An unread signal is one whose unread_usec
  // lies after the read time; its read flag is not consulted.
  void UpdateUnreadSignal(const Signal& signal, int64_t read_signals_usec, Changes* changes);
  // The read time grew: no signal known is unread any more.
  void SetReadSignalsUsec(int64_t read_signals_usec, Changes* changes);

  // ---- Threads, documents and memberships

  // Adds a chat thread that is unread and shown in the inbox to the unread
  // chats; removes any other. Returns whether UnreadChatCount changed, read
  // under the same hold of the lock as the update.
  bool UpdateUnreadChatThread(const Thread& thread, const ThreadMember& member);
  int32_t UnreadChatCount();
  int32_t UnreadTwoPersonChatCount();
  void SetThreadIdForDocument(const std::string& document_id, const std::string& thread_id);
  bool GetThreadIdForDocument(const std::string& document_id, std::string* thread_id);
  // The user's last written live membership; a deleted or removed one erases
  // the user's entry.
  void UpdateWorkgroupMember(const WorkgroupMember& member);
  bool GetWorkgroupMemberId(const std::string& user_id, std::string* member_id);
  void UpdateCompanyMember(const CompanyMember& member);
  bool ContainsCompanyMember(const std::string& user_id, const std::string& company_id);

  // Rebuilds "Contact/site" (contacts who are members of the signed-in user's
  // company) and "Contact/sharing" (those and every contact with a positive
  // affinity), best affinity first, from the stored contacts. Without a
  // stored signed-in user or its company both lists keep their state.
  void RebuildContactIndexes(Storage* storage, Changes* changes);
  // The same from `contacts`, every stored contact in key order (the
  // start-up load's), without reading them again.
  void RebuildContactIndexes(Storage* storage, const google::protobuf::RepeatedPtrField<Contact>& contacts,
                             Changes* changes);

  // ---- The address book (local_indexes_address_book.cc)

  // Each replaces its source and rebuilds the merged contacts, the lists
  // "AddressBookContact/affinity" and "AddressBookContact/site" and their
  // autocomplete entries. `changes` may be null.
  void SetServiceImports(std::vector<std::shared_ptr<const ServiceImport>> imports, Storage* storage, Changes* changes);
  void SetDeviceContacts(std::vector<std::shared_ptr<const proto::users::AddressBookContact>> contacts,
                         Storage* storage, Changes* changes);
  // The merged contact of an e-mail address or phone number.
  bool GetAddressBookContact(const std::string& key, proto::users::AddressBookContact* contact);

 private:
  using SharedContact = std::shared_ptr<proto::users::AddressBookContact>;

  void RebuildUnreadSignalsList() REQUIRES(mutex_);
  void RebuildAddressBookContactIndexes(Storage* storage, Changes* changes) REQUIRES(mutex_);
  void MergeAddressBookContact(const proto::users::AddressBookContact& contact, const std::set<std::string>& hidden)
      REQUIRES(mutex_);

  const std::string user_id_;
  Mutex mutex_;
  Autocomplete autocomplete_;  // its own lock

  std::map<std::string, std::shared_ptr<const IdList>> lists_ GUARDED_BY(mutex_);

  // The address book: every e-mail address and phone number of a merged
  // contact maps to it.
  std::map<std::string, SharedContact> address_book_contacts_ GUARDED_BY(mutex_);
  std::vector<SharedContact> merged_address_book_contacts_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<const proto::users::AddressBookContact>> device_contacts_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<const ServiceImport>> service_imports_ GUARDED_BY(mutex_);

  int64_t seen_signals_usec_ GUARDED_BY(mutex_) = 0;
  int64_t max_unseen_signal_usec_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> badged_signal_ids_ GUARDED_BY(mutex_);
  std::map<std::string, int64_t> unseen_signals_ GUARDED_BY(mutex_);  // id to unseen_usec
  std::map<std::string, int64_t> unread_signals_ GUARDED_BY(mutex_);  // id to display_usec
  int64_t read_signals_usec_ GUARDED_BY(mutex_) = 0;
  std::set<std::string> unread_chat_thread_ids_ GUARDED_BY(mutex_);
  std::set<std::string> unread_two_person_chat_ids_ GUARDED_BY(mutex_);
  // Looked up by document id only: one insert for every document at start-up.
  std::unordered_map<std::string, std::string> thread_ids_by_document_ GUARDED_BY(mutex_);
  std::map<std::string, std::string> workgroup_member_ids_ GUARDED_BY(mutex_);        // user id to member id
  std::set<std::pair<std::string, std::string>> company_members_ GUARDED_BY(mutex_);  // (user id, company id)
};

}  // namespace syncer

#endif  // SYNCER_CORE_LOCAL_INDEXES_H_
