/*
 * Hands out a version order for four parcel types and null for the rest.
 */
#include "syncer/core/types/parcel_type.h"

namespace syncer {

std::unique_ptr<ParcelType> ParcelType::Get(Parcel_Type type) {
  switch (type) {
    case Parcel::THUMBNAIL:
    case Parcel::ELEMENT_RESOURCE_MANIFEST:
    case Parcel::KESTRANE_RECORD_DESCRIBE:
    case Parcel::KESTRANE_MESSAGE_DATA:
      return std::make_unique<ParcelTypeImpl>(ParcelTypeImpl::kNumericOrder);
    default:
      return nullptr;
  }
}

bool ParcelTypeImpl::VersionLess(const std::string& a, const std::string& b) const {
  // Length decides first, so "9" orders before "10", which a plain byte comparison would reverse.
  if (a.size() != b.size()) return a.size() < b.size();
  // std::string compares as unsigned bytes.
  return a.compare(b) < 0;
}

}  // namespace syncer
