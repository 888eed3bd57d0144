/*
 * Checks that a Result carries either a value or a reason with its cause, for plain, move-only and
 * void results.
 */
#include "host/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
  return c - '0';
}

TEST(Result, HoldsEitherTheValueOrTheReason) {
  Result<int> seven = parse_digit('7');
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7);
  EXPECT_EQ(seven.why(), "");

  Result<int> x = parse_digit('x');
  EXPECT_FALSE(x);
  EXPECT_EQ(x.why(), "not a digit: x");
}

TEST(Result, CarriesMoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  ASSERT_TRUE(owned);
  // Moves the pointer out through the reference that * returns; owned still counts as ok() but now
  // holds null.
  std::unique_ptr<int> taken = std::move(*owned);
  EXPECT_EQ(*taken, 3);

  Result<void> ok = done();
  Result<void> refused = fail("Permission denied");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.why(), "Permission denied");
}

TEST(Result, KeepsTheCauseAcrossTypes) {
  Result<int> taken = fail("File exists", Cause::exists);
  EXPECT_EQ(taken.cause(), Cause::exists);
  // Results of different types do not convert directly; failure() copies the reason and cause into
  // a Failure, which either type accepts.
  Result<void> passed_on = taken.failure();
  EXPECT_EQ(passed_on.cause(), Cause::exists);
  EXPECT_EQ(passed_on.why(), "File exists");
  EXPECT_EQ(parse_digit('x').cause(), Cause::other);
}

}  // namespace
