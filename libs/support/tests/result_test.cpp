/*
 * Checks that a Result holds only the side it was built with, and, in builds with assertions, that
 * reading the other side aborts with the check_side message.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using IntResult = support::Result<int, std::string>;
using VoidResult = support::Result<void, std::string>;

TEST(Result, HoldsOneSide) {
  IntResult ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 7);
  IntResult bad = support::err(std::string("no"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
  VoidResult done;
  EXPECT_TRUE(done.ok());
}

#ifndef NDEBUG
// Builds with assertions stop loudly when the wrong side is read.
TEST(ResultDeathTest, ReadingTheAbsentSideAborts) {
  IntResult bad = support::err(std::string("no"));
  // EXPECT_DEATH matches a regular expression, so the parentheses of the message are escaped.
  EXPECT_DEATH((void)bad.value(), "value\\(\\) called on an error");
  IntResult ok = 7;
  EXPECT_DEATH((void)ok.error(), "error\\(\\) called on a value");
  VoidResult failed = support::err(std::string("no"));
  // Result<void>::value() runs check_side itself and returns nothing, so the call alone aborts and
  // needs no cast.
  EXPECT_DEATH(failed.value(), "value\\(\\) called on an error");
  VoidResult done;
  EXPECT_DEATH((void)done.error(), "error\\(\\) called on a value");
}
#endif

}  // namespace
