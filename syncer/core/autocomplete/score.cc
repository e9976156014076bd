#include "syncer/core/autocomplete/score.h"

#include <cfloat>
#include <cmath>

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

float Score(const MatchFeatures& f) {
  // Each product and sum is its own statement: no fused multiply-add may
  // change the rounding.
  float total = 0.0f;
  auto add = [&](float weight, int field) {
    const float product = weight * f.Get(field);
    total = total + product;
  };
  // These weights are not exact in single precision: their products are
  // formed and added in double precision, and the total rounded back.
  auto add_double = [&](double weight, int field) {
    const double product = weight * static_cast<double>(f.Get(field));
    total = static_cast<float>(static_cast<double>(total) + product);
  };
  add(10, 1);
  add(5, 3);
  add(5, 4);
  add(5, 5);
  add(3, 6);
  add(2, 7);
  add(1, 8);
  add(5, 5);  // opening counts twice
  add(50, 10);
  add(5, 11);
  add(25, 12);
  add(15, 13);
  add_double(15.8, 14);
  add(0, 15);
  add(45, 16);
  add(45, 17);
  add(1, 18);
  add_double(0.7, 19);
  add_double(0.5, 20);
  add(0, 21);
  add_double(0.1, 22);
  add(7, 23);
  add(5, 24);
  add_double(0.7, 25);
  add_double(0.7, 27);
  return FiniteFloat(total);
}

}  // namespace syncer::autocomplete_internal
