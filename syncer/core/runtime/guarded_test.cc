/*
 * Checks that Guarded returns the body's own bool, and turns a thrown standard exception or any
 * other thrown object into false with a log line.
 */
#include "syncer/core/runtime/guarded.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace syncer {
namespace {

TEST(GuardedTest, AnExceptionBecomesALoggedFalseAndAResultPassesThrough) {
  syncer::testing::LogCapture log;
  EXPECT_TRUE(Guarded("Passing", [] { return true; }));
  EXPECT_FALSE(Guarded("Refusing", [] { return false; }));
  EXPECT_FALSE(Guarded("Converting", []() -> bool { throw std::invalid_argument("stoll"); }));
  EXPECT_FALSE(Guarded("Throwing", []() -> bool { throw 7; }));
  // Four calls leave two messages: a body that itself returns false logs nothing.
  const std::vector<std::string> expected = {"Converting failed: stoll",
                                             "Throwing failed with an exception of unknown type"};
  EXPECT_EQ(log.messages(), expected);
}

}  // namespace
}  // namespace syncer
