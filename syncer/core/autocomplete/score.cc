#include "syncer/core/autocomplete/score.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace syncer::autocomplete_internal {
namespace {

using Vector = proto::autocomplete::MatchFeatureVector;

struct Field {
  int number;
  bool (Vector::*has)() const;
  float (Vector::*get)() const;
  void (Vector::*set)(float);
};

#define FEATURE_FIELD(number, name) \
  { number, &Vector::has_##name, &Vector::name, &Vector::set_##name }
constexpr Field kFieldTable[] = {
    FEATURE_FIELD(1, title_term_fraction),
    FEATURE_FIELD(3, log_thread_affinity),
    FEATURE_FIELD(4, edit_recency),
    FEATURE_FIELD(5, open_recency),
    FEATURE_FIELD(6, author_score),
    FEATURE_FIELD(7, editor_score_sum),
    FEATURE_FIELD(8, phrase_score_max),
    FEATURE_FIELD(9, extra_feature_9),
    FEATURE_FIELD(10, is_self),
    FEATURE_FIELD(11, is_user),
    FEATURE_FIELD(12, is_folder),
    FEATURE_FIELD(13, is_thread),
    FEATURE_FIELD(14, has_user_affinity),
    FEATURE_FIELD(15, is_name_prefix),
    FEATURE_FIELD(16, prefix_length_ratio),
    FEATURE_FIELD(17, is_workgroup),
    FEATURE_FIELD(18, is_document_thread),
    FEATURE_FIELD(19, is_channel_thread),
    FEATURE_FIELD(20, is_group_chat_thread),
    FEATURE_FIELD(21, is_two_person_chat_thread),
    FEATURE_FIELD(22, log_address_book_affinity),
    FEATURE_FIELD(23, log_user_affinity),
    FEATURE_FIELD(24, log_folder_affinity),
    FEATURE_FIELD(25, is_company_member),
    FEATURE_FIELD(26, extra_feature_26),
    FEATURE_FIELD(27, is_invited_company_member),
};
#undef FEATURE_FIELD

}  // namespace

void MatchFeatures::Set(int field, double value) {
  if (field < 1 || field >= kFields || !(std::fabs(value) <= FLT_MAX)) return;
  values_[field] = static_cast<float>(value);
  set_ |= 1u << field;
}

void MatchFeatures::CopyTo(proto::autocomplete::MatchFeatureVector* vector) const {
  for (const Field& field : kFieldTable) {
    if (Has(field.number)) (vector->*field.set)(values_[field.number]);
  }
}

MatchFeatures MatchFeatures::From(const proto::autocomplete::MatchFeatureVector& vector) {
  MatchFeatures features;
  for (const Field& field : kFieldTable) {
    if ((vector.*field.has)()) features.Set(field.number, (vector.*field.get)());
  }
  return features;
}

float FiniteFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

namespace {

// The formula: the weight of each field, and whether its product is formed
// in double precision (weights that are not exact in single precision). A
// field of weight 0 takes no part.
struct Weight {
  float single;
  double in_double;
  bool is_double;
};
constexpr Weight kNone = {0.0f, 0.0, false};
constexpr Weight W(float weight) { return {weight, 0.0, false}; }
constexpr Weight D(double weight) { return {0.0f, weight, true}; }
constexpr Weight kWeights[] = {
    kNone,   W(10), kNone, W(5),  W(5), W(5),   W(3),   W(2),  W(1),   kNone, W(50), W(5),   W(25), W(15),
    D(15.8), kNone, W(45), W(45), W(1), D(0.7), D(0.5), kNone, D(0.1), W(7),  W(5),  D(0.7), kNone, D(0.7),
};
static_assert(std::size(kWeights) == 28);

// The fields of weight 0.
constexpr uint32_t kUnweighted = (1u << 0) | (1u << 2) | (1u << 9) | (1u << 15) | (1u << 21) | (1u << 26);

}  // namespace

float Score(const MatchFeatures& f) {
  // The sum runs in the formula's order: the fields ascending, with field 5
  // counted a second time after field 8. A field that is not set adds a
  // product of 0, which leaves the running total as it is (the total starts
  // at +0 and so is never -0): only the set fields are added. Each product
  // and sum is its own statement: no fused multiply-add may change the
  // rounding.
  float total = 0.0f;
  auto add = [&](int field) {
    const Weight& w = kWeights[field];
    if (w.is_double) {
      const double product = w.in_double * static_cast<double>(f.Get(field));
      total = static_cast<float>(static_cast<double>(total) + product);
    } else {
      const float product = w.single * f.Get(field);
      total = total + product;
    }
  };
  const uint32_t set = f.set_fields() & ~kUnweighted;
  constexpr uint32_t kToField8 = (1u << 9) - 1;
  for (uint32_t low = set & kToField8; low != 0; low &= low - 1) add(__builtin_ctz(low));
  if (set & (1u << 5)) add(5);  // opening counts twice
  for (uint32_t high = set & ~kToField8; high != 0; high &= high - 1) add(__builtin_ctz(high));
  return FiniteFloat(total);
}

}  // namespace syncer::autocomplete_internal
