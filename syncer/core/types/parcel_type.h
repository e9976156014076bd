// The version order of one parcel type: whether an incoming or wanted parcel
// version is newer than the one stored. Only the four declared parcel types
// have one; the store refuses or skips the version-dependent work of any
// other. Parcel type objects are made per operation and hold no shared state.
#ifndef SYNCER_CORE_TYPES_PARCEL_TYPE_H_
#define SYNCER_CORE_TYPES_PARCEL_TYPE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "syncer.pb.h"

namespace syncer {

class ParcelType {
 public:
  // A new version order for THUMBNAIL, ELEMENT_RESOURCE_MANIFEST,
  // KESTRANE_RECORD_DESCRIBE and KESTRANE_MESSAGE_DATA; null for any other
  // number.
  static std::unique_ptr<ParcelType> Get(Parcel_Type type);

  virtual ~ParcelType() = default;
  // Whether version `a` orders before version `b`.
  virtual bool VersionLess(const std::string& a, const std::string& b) const = 0;
};

class ParcelTypeImpl : public ParcelType {
 public:
  // Versions are decimal numbers without leading zeros, so a shorter version
  // is the smaller one and versions of one length compare bytewise.
  static constexpr int32_t kNumericOrder = 1;

  explicit ParcelTypeImpl(int32_t mode) : mode_(mode) {}

  bool VersionLess(const std::string& a, const std::string& b) const override;

 private:
  // Only numeric order exists.
  [[maybe_unused]] const int32_t mode_;
};

}  // namespace syncer

#endif  // SYNCER_CORE_TYPES_PARCEL_TYPE_H_
