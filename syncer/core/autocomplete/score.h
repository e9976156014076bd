// The score of an autocomplete result: a fixed linear formula over the
// result's match features (the numbered fields of
// proto.autocomplete.MatchFeatureVector), summed in single precision in one
// fixed order so that equal inputs always rank equally.
//
// Scores are always finite: a feature whose value is not a finite
// single-precision number is left unset, and a sum that would leave the
// single-precision range is held at its edge. The result sort therefore sees
// a strict weak order. Internal to the autocomplete library; pure functions.
#ifndef SYNCER_CORE_AUTOCOMPLETE_SCORE_H_
#define SYNCER_CORE_AUTOCOMPLETE_SCORE_H_

#include <cstdint>

#include "autocomplete.pb.h"

namespace syncer::autocomplete_internal {

// The features of one result, by field number (1 and 3 to 27).
class MatchFeatures {
 public:
  // Sets a field; a value that is not a finite float leaves it as it was.
  void Set(int field, double value);
  // The field's value; 0 when unset.
  float Get(int field) const { return Has(field) ? values_[field] : 0.0f; }
  bool Has(int field) const { return (set_ >> field) & 1; }
  // Bit n is set when field n is.
  uint32_t set_fields() const { return set_; }

  // Writes the set fields.
  void CopyTo(proto::autocomplete::MatchFeatureVector* vector) const;
  // Reads the set fields; the inverse of CopyTo.
  static MatchFeatures From(const proto::autocomplete::MatchFeatureVector& vector);

 private:
  static constexpr int kFields = 28;
  float values_[kFields] = {};
  uint32_t set_ = 0;
};

float Score(const MatchFeatures& features);

// `value` as a finite float: NaN becomes 0, and values beyond the float
// range the largest float of their sign.
float FiniteFloat(double value);

}  // namespace syncer::autocomplete_internal

#endif  // SYNCER_CORE_AUTOCOMPLETE_SCORE_H_
