// The address book of syncer::LocalIndexes: the people the user knows outside
// the workspace, from imported address books and from the device, merged into
// one contact per person and keyed by every e-mail address and phone number
// the person has.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include "syncer/core/store/changes.h"
#include "syncer/core/store/local_indexes.h"
#include "syncer/core/store/storage.h"

namespace syncer {

namespace {

using AddressBookContact = proto::users::AddressBookContact;

double SortableAffinity(double affinity) {
  // The sort below compares with != before >. A raw NaN would differ from every number yet be
  // greater than none, so it would seem to tie with all of them and break the ordering.
  return std::isnan(affinity) ? -std::numeric_limits<double>::infinity() : affinity;
}

bool Contains(const google::protobuf::RepeatedPtrField<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

std::string AsciiLower(std::string text) {
  // std::tolower is undefined for negative values, and char may be signed, so bytes above 127 go
  // through unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The lower-case domains of the signed-in user's company; empty without a
// stored user, company id or company.
std::vector<std::string> CompanyDomains(Storage* storage, const std::string& user_id) {
  std::vector<std::string> domains;
  User user;
  if (!storage || user_id.empty() || !storage->Read(user_id, &user, false) || user.company_id().empty()) {
    return domains;
  }
  Company company;
  if (!storage->Read(user.company_id(), &company, false)) return domains;
  if (company.has_domain() && !company.domain().empty()) domains.push_back(AsciiLower(company.domain()));
  for (const std::string& domain : company.additional_domains()) {
    // Empty domains are left out because InDomains takes an empty domain from an address such as
    // "bob@", which would then match.
    if (!domain.empty()) domains.push_back(AsciiLower(domain));
  }
  return domains;
}

// Only the whole domain after the last '@' counts: "bob@example.com.evil.org"
// is no address of example.com.
bool InDomains(const std::string& email, const std::vector<std::string>& domains) {
  const size_t at = email.rfind('@');
  if (at == std::string::npos) return false;
  const std::string domain = AsciiLower(email.substr(at + 1));
  return std::find(domains.begin(), domains.end(), domain) != domains.end();
}

}  // namespace

void LocalIndexes::SetServiceImports(std::vector<std::shared_ptr<const ServiceImport>> imports, Storage* storage,
                                     Changes* changes) {
  Lock lock(&mutex_);
  service_imports_ = std::move(imports);
  RebuildAddressBookContactIndexes(storage, changes);
}

void LocalIndexes::SetDeviceContacts(std::vector<std::shared_ptr<const AddressBookContact>> contacts, Storage* storage,
                                     Changes* changes) {
  Lock lock(&mutex_);
  // Only the device source is replaced; the imports are kept and merged again from the start.
  device_contacts_ = std::move(contacts);
  RebuildAddressBookContactIndexes(storage, changes);
}

bool LocalIndexes::GetAddressBookContact(const std::string& key, AddressBookContact* contact) {
  Lock lock(&mutex_);
  // Keys match exactly as the sources spelled them, letter case included.
  auto it = address_book_contacts_.find(key);
  if (it == address_book_contacts_.end()) return false;
  *contact = *it->second;
  return true;
}

void LocalIndexes::RebuildAddressBookContactIndexes(Storage* storage, Changes* changes) {
  // Addresses the server says already belong to contacts of the workspace.
  std::set<std::string> hidden;
  // Collected from every import before any merging, since one import can hide a contact that comes
  // from another or from the device.
  for (const auto& import : service_imports_) {
    if (import) hidden.insert(import->existing_contact_emails().begin(), import->existing_contact_emails().end());
  }

  address_book_contacts_.clear();
  merged_address_book_contacts_.clear();
  // Imports go before device contacts, so a person found in both starts as a copy of the import's
  // contact. Affinity and other fields that merging does not touch stay the import's.
  for (const auto& import : service_imports_) {
    if (!import) continue;
    for (const AddressBookContact& contact : import->contacts()) MergeAddressBookContact(contact, hidden);
  }
  for (const auto& contact : device_contacts_) {
    if (contact) MergeAddressBookContact(*contact, hidden);
  }

  // Best affinity first, then name. The pointer comparison settles the rest, so two distinct
  // contacts never compare equal.
  std::sort(merged_address_book_contacts_.begin(), merged_address_book_contacts_.end(),
            [](const SharedContact& a, const SharedContact& b) {
              const double affinity_a = SortableAffinity(a->affinity());
              const double affinity_b = SortableAffinity(b->affinity());
              if (affinity_a != affinity_b) return affinity_a > affinity_b;
              if (a->name() != b->name()) return a->name() < b->name();
              return std::less<const AddressBookContact*>()(a.get(), b.get());
            });

  const std::vector<std::string> domains = CompanyDomains(storage, user_id_);
  auto affinity_list = std::make_shared<IdList>();
  auto site_list = std::make_shared<IdList>();
  for (const SharedContact& contact : merged_address_book_contacts_) {
    if (contact->emails().empty() && contact->phone_numbers().empty()) continue;
    // The first e-mail address, or failing that the first phone number, replaces any id copied
    // from the source. The check above ensures that one of the two exists.
    contact->set_id(contact->emails().empty() ? contact->phone_numbers(0) : contact->emails(0));
    affinity_list->push_back(contact->id());
    for (const std::string& email : contact->emails()) {
      if (InDomains(email, domains)) {
        site_list->push_back(contact->id());
        // One company address is enough; going on would list a contact with two of them twice.
        break;
      }
    }
  }
  // Assigned directly because SetIndex locks mutex_, which is already held here. There is no
  // comparison with the old lists, so both are marked below even if nothing changed.
  lists_[kAddressBookAffinityList] = std::move(affinity_list);
  lists_[kAddressBookSiteList] = std::move(site_list);

  // A contact reachable by several keys needs its entry once.
  std::set<const AddressBookContact*> added;
  for (const auto& [key, contact] : address_book_contacts_) {
    if (added.insert(contact.get()).second) autocomplete_.AddAddressBookContact(*contact);
  }

  if (changes) {
    changes->MarkIndexForReload(kAddressBookAffinityList);
    changes->MarkIndexForReload(kAddressBookSiteList);
  }
}

void LocalIndexes::MergeAddressBookContact(const AddressBookContact& contact, const std::set<std::string>& hidden) {
  for (const std::string& email : contact.emails()) {
    // A single hidden address drops the whole contact, its other addresses and phone numbers
    // included.
    if (hidden.count(email)) return;
  }

  SharedContact merged;
  for (const std::string& email : contact.emails()) {
    auto it = address_book_contacts_.find(email);
    if (it != address_book_contacts_.end()) merged = it->second;  // the last hit wins
  }
  if (!merged) {
    // Phone numbers are tried only when no e-mail address matched, and here the first hit wins.
    for (const std::string& phone : contact.phone_numbers()) {
      auto it = address_book_contacts_.find(phone);
      if (it != address_book_contacts_.end()) {
        merged = it->second;
        break;
      }
    }
  }

  if (!merged) {
    // A nameless contact cannot start an entry, but it can still add addresses and numbers to an
    // existing one.
    if ((contact.emails().empty() && contact.phone_numbers().empty()) || contact.name().empty()) return;
    // A private copy, because later merges modify it while the sources are shared and const.
    merged = std::make_shared<AddressBookContact>(contact);
    merged_address_book_contacts_.push_back(merged);
  } else {
    for (const std::string& email : contact.emails()) {
      if (!Contains(merged->emails(), email)) merged->add_emails(email);
    }
    for (const std::string& phone : contact.phone_numbers()) {
      if (!Contains(merged->phone_numbers(), phone)) merged->add_phone_numbers(phone);
    }
    // Length is counted in bytes, and on a tie the earlier name stays.
    if (merged->name().size() < contact.name().size()) merged->set_name(contact.name());
  }

  // Newly added keys must be entered at once, so that the next contact can match on them.
  for (const std::string& email : merged->emails()) address_book_contacts_[email] = merged;
  for (const std::string& phone : merged->phone_numbers()) address_book_contacts_[phone] = merged;
}

}  // namespace syncer
