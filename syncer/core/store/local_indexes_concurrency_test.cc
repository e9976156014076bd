// Readers of the local indexes on several threads while writes through the
// store keep them current.
#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "autocomplete.pb.h"
#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "testing/write_fixture.h"

namespace syncer {
namespace {

constexpr int kSignals = 200;
constexpr int kImports = 20;

std::string SignalId(int i) {
  // Five letters and six digits make exactly 11 characters, so substr cuts nothing: i = 199 gives
  // "abcAe100199".
  std::string id = "abcAe" + std::to_string(100000 + i);
  return id.substr(0, 11);
}

class LocalIndexesConcurrencyTest : public syncer::testing::WriteFixture {};

TEST_F(LocalIndexesConcurrencyTest, ReadersSeeWholeListsWhileWritesRun) {
  User self;
  self.set_id(kUserId);
  self.set_sequence(1);
  // Lies below every unread_usec written later (5000 and up), so all the signals count as unread.
  self.set_read_signals_usec(1000);
  ASSERT_TRUE(Write(self));

  std::atomic<int> writers_left{2};
  std::thread signal_writer([&] {
    for (int i = 0; i < kSignals; ++i) {
      Signal signal;
      signal.set_id(SignalId(i));
      signal.set_sequence(1);
      // 7919 shares no factor with 200, so the times are the numbers 1 to 200 in mixed order
      // without repeats: 1, 120, 39 and so on.
      signal.set_display_usec(1 + (i * 7919) % kSignals);  // not in write order
      signal.set_unseen_usec(5000 + i);
      signal.set_unread_usec(5000 + i);
      // EXPECT rather than ASSERT: a failed ASSERT would return from the lambda before the
      // decrement, and the readers would loop for ever.
      EXPECT_TRUE(Write(signal));
    }
    --writers_left;
  });
  std::thread address_book_writer([&] {
    for (int i = 0; i < kImports; ++i) {
      ServiceImport import;
      import.set_id("abcAZimprt1");
      import.set_sequence(i + 1);
      // Each pass rewrites the same import id with one more person, 1 up to 20, so the merged list
      // can only grow.
      for (int j = 0; j <= i; ++j) {
        auto* contact = import.add_contacts();
        contact->set_name("Reader Person" + std::to_string(j));
        contact->add_emails("person" + std::to_string(j) + "@x.org");
      }
      EXPECT_TRUE(Write(import));
      // The handler that saves the device's contacts, between the passes.
      auto device = std::make_shared<proto::users::AddressBookContact>();
      device->set_name("Device Person");
      // Shares no address with the imported people, so it stays a contact of its own.
      device->add_emails("device@x.org");
      local_indexes_.SetDeviceContacts({device}, &storage_, nullptr);
    }
    --writers_left;
  });

  auto reader = [&] {
    // Declared inside the lambda, so each reader thread compares only with its own earlier
    // readings.
    int last_unseen = 0;
    size_t last_contacts = 0;
    while (writers_left > 0) {
      // A cached list is handed out whole: never a repeated id.
      LocalIndexes::IdList unread;
      // The list may not be cached yet when a reader starts, so a miss is no failure.
      if (local_indexes_.GetIndexIds(kUnreadSignalsList, &unread)) {
        EXPECT_EQ(std::set<std::string>(unread.begin(), unread.end()).size(), unread.size());
      }
      // Entries come newest first.
      std::vector<std::pair<std::string, std::string>> entries;
      EXPECT_TRUE(local_indexes_.ListEntries(kUnreadSignalsList, &entries));
      // The keys are descending encodings of the time, so ascending keys mean newest first.
      EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
      // Signals only arrive, so the count never falls.
      const int unseen = local_indexes_.SignalsNumUnseen();
      EXPECT_GE(unseen, last_unseen);
      last_unseen = unseen;

      LocalIndexes::IdList contacts;
      if (local_indexes_.GetIndexIds(kAddressBookAffinityList, &contacts)) {
        EXPECT_GE(contacts.size(), last_contacts);  // rebuilt whole, and only ever growing here
        last_contacts = contacts.size();
      }
      proto::users::AddressBookContact contact;
      if (local_indexes_.GetAddressBookContact("device@x.org", &contact)) EXPECT_EQ(contact.name(), "Device Person");
      proto::autocomplete::Results results;
      // The results go unchecked; the call is there to search the autocomplete index while
      // rebuilds add entries to it.
      local_indexes_.autocomplete()->FindMatches("reader", &results, proto::autocomplete::ADDRESS_BOOK_CONTACT, 5,
                                                 nullptr, nullptr);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  // The readers stop only once both writers have counted down. All threads must be joined before
  // the locals they capture go away.
  signal_writer.join();
  address_book_writer.join();
  for (std::thread& thread : readers) thread.join();

  // No signal has a badge time and none was marked seen, so all 200 count.
  EXPECT_EQ(local_indexes_.SignalsNumUnseen(), kSignals);
  LocalIndexes::IdList unread;
  ASSERT_TRUE(local_indexes_.GetIndexIds(kUnreadSignalsList, &unread));
  EXPECT_EQ(unread.size(), static_cast<size_t>(kSignals));
  LocalIndexes::IdList contacts;
  ASSERT_TRUE(local_indexes_.GetIndexIds(kAddressBookAffinityList, &contacts));
  // The last import's 20 people plus the device's one make 21.
  EXPECT_EQ(contacts.size(), static_cast<size_t>(kImports + 1));
}

}  // namespace
}  // namespace syncer
