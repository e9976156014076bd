/*
 * Checks the scoring code against a second, independent statement of the formula. kFormula lists
 * the terms and InFormulaOrder adds them up with the rounding each term calls for, so a change of
 * weight, order or precision in Score has to be made here too. Scores are compared for exact
 * equality, because the rounding is part of what is being fixed. The remaining tests cover
 * non-finite and overflowing input and the round trip through the protobuf message.
 */
#include "syncer/core/autocomplete/score.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace syncer::autocomplete_internal {
namespace {

// The formula, as (weight, field, formed in double precision), in the order
// of its sum.
struct Term {
  double weight;
  int field;
  // When true, the running total and the feature are widened to double and only the new total is
  // rounded to float. When false, the weight is narrowed to float and the product is rounded
  // before it is added.
  bool in_double;
};
// Field 5 has two separate terms of weight 5, so alone it scores 10. Keep them apart: merging them
// changes the sequence of roundings. Fields 9 and 26 have no term and add nothing.
const std::vector<Term> kFormula = {
    {10, 1, false},  {5, 3, false},   {5, 4, false},    {5, 5, false},   {3, 6, false},
    {2, 7, false},   {1, 8, false},   {5, 5, false},    {50, 10, false}, {5, 11, false},
    {25, 12, false}, {15, 13, false}, {15.8, 14, true}, {0, 15, false},  {45, 16, false},
    {45, 17, false}, {1, 18, false},  {0.7, 19, true},  {0.5, 20, true}, {0, 21, false},
    {0.1, 22, true}, {7, 23, false},  {5, 24, false},   {0.7, 25, true}, {0.7, 27, true},
};

float InFormulaOrder(const std::vector<float>& f) {
  float total = 0;
  for (const Term& t : kFormula) {
    if (t.in_double) {
      total = static_cast<float>(static_cast<double>(total) + t.weight * static_cast<double>(f[t.field]));
    } else {
      // Stored as a float first, so that the product is rounded on its own before the addition.
      const float product = static_cast<float>(t.weight) * f[t.field];
      total += product;
    }
  }
  return total;
}

TEST(ScoreTest, EachFeatureWeighsItsWeight) {
  struct Case {
    int field;
    float score;
  };
  // A lone feature of 1.0 yields its weight rounded to float, which is why exact comparison with
  // literals such as 15.8f holds.
  const Case cases[] = {
      {1, 10},   {3, 5},   {4, 5},     {5, 10},     {6, 3},  {7, 2},     {8, 1},   {9, 0},     {10, 50},
      {11, 5},   {12, 25}, {13, 15},   {14, 15.8f}, {15, 0}, {16, 45},   {17, 45}, {18, 1},    {19, 0.7f},
      {20, 0.5}, {21, 0},  {22, 0.1f}, {23, 7},     {24, 5}, {25, 0.7f}, {26, 0},  {27, 0.7f},
  };
  for (const Case& c : cases) {
    MatchFeatures features;
    features.Set(c.field, 1.0);
    EXPECT_EQ(Score(features), c.score) << c.field;
  }
  EXPECT_EQ(Score(MatchFeatures()), 0.0f);
}

// The running total is single precision and follows the formula's order;
// values are chosen so that any other order or precision rounds otherwise.
TEST(ScoreTest, SumsInSinglePrecisionInTheFormulaOrder) {
  // Indexed by field number, so 28 slots reach field 27; slots left at 0 match what Get returns
  // for unset fields.
  std::vector<float> f(28, 0.0f);
  MatchFeatures features;
  const float values[][2] = {
      {1, 0.242902398f},
      {3, 3.66882777f},
      {4, 0.107350826f},
      {5, 0.771442354f},
      {6, 0.770330608f},
      {7, 0.866199017f},
      {8, 0.350601554f},
      {11, 1},
      {13, 1},
      {14, 0.609614789f},
      {16, 0.187642738f},
      {19, 0.872627199f},
      {22, 0.912652671f},
      {23, 0.0239030235f},
      {25, 0.861148238f},
  };
  for (const auto& [field, value] : values) {
    f[static_cast<int>(field)] = value;
    features.Set(static_cast<int>(field), value);
  }
  const float expected = InFormulaOrder(f);
  EXPECT_EQ(Score(features), expected);

  // The sums below are deliberate wrong answers: double throughout, float throughout, and reverse
  // order. Each must differ from the expected score, or the chosen values would no longer tell the
  // variants apart; after a change to kFormula they may need choosing anew.
  double in_double = 0;
  float all_single = 0;
  for (const Term& t : kFormula) {
    in_double += t.weight * f[t.field];
    const float product = static_cast<float>(t.weight) * f[t.field];
    all_single += product;
  }
  EXPECT_NE(expected, static_cast<float>(in_double));
  EXPECT_NE(expected, all_single);
  float reversed = 0;
  for (auto t = kFormula.rbegin(); t != kFormula.rend(); ++t) {
    reversed = static_cast<float>(static_cast<double>(reversed) + t->weight * static_cast<double>(f[t->field]));
  }
  EXPECT_NE(expected, reversed);
}

TEST(ScoreTest, FeaturesAndScoresAreAlwaysFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  MatchFeatures features;
  // 1e39 is a finite double but lies above FLT_MAX (about 3.4e38), so it has to be rejected like
  // infinity.
  for (double bad : {std::nan(""), inf, -inf, 1e39, -1e39}) {
    features.Set(3, bad);
    EXPECT_FALSE(features.Has(3)) << bad;
  }
  // A zero counts as set: Get gives 0 either way, and only Has tells the two apart.
  features.Set(3, 0.0);
  EXPECT_TRUE(features.Has(3));
  EXPECT_EQ(features.Get(3), 0.0f);

  // Features at the edge of the range sum to the edge, not beyond.
  MatchFeatures large;
  large.Set(8, FLT_MAX);
  // Field 6 has weight 3, so its product alone already exceeds the float range before field 8 is
  // added.
  large.Set(6, FLT_MAX);
  EXPECT_EQ(Score(large), FLT_MAX);
  MatchFeatures opposite;
  opposite.Set(8, FLT_MAX);
  opposite.Set(6, -FLT_MAX);
  EXPECT_TRUE(std::isfinite(Score(opposite)));

  EXPECT_EQ(FiniteFloat(std::nan("")), 0.0f);
  EXPECT_EQ(FiniteFloat(inf), FLT_MAX);
  EXPECT_EQ(FiniteFloat(-1e300), -FLT_MAX);
  EXPECT_EQ(FiniteFloat(1.5), 1.5f);
}

TEST(ScoreTest, TheVectorHoldsExactlyTheSetFields) {
  MatchFeatures features;
  features.Set(1, 0.5);
  // Set to zero on purpose: the field must still be written to the message, unlike one never set.
  features.Set(24, 0.0);
  features.Set(27, 1.0);
  proto::autocomplete::MatchFeatureVector vector;
  features.CopyTo(&vector);
  EXPECT_EQ(vector.title_term_fraction(), 0.5f);
  EXPECT_TRUE(vector.has_log_folder_affinity());
  EXPECT_EQ(vector.log_folder_affinity(), 0.0f);
  EXPECT_TRUE(vector.has_is_invited_company_member());
  EXPECT_FALSE(vector.has_log_thread_affinity());
  // Field 1 has a one-byte tag plus four bytes of float; field numbers from 16 up, here 24 and 27,
  // need a two-byte tag.
  EXPECT_EQ(vector.ByteSizeLong(), 5u + 6u + 6u);  // tag and float each
  const MatchFeatures back = MatchFeatures::From(vector);
  for (int field = 1; field <= 27; ++field) {
    EXPECT_EQ(back.Has(field), features.Has(field)) << field;
    EXPECT_EQ(back.Get(field), features.Get(field)) << field;
  }
}

}  // namespace
}  // namespace syncer::autocomplete_internal
