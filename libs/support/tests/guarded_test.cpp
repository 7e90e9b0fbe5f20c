/*
 * Tests that Guarded poisons its value only when an exception leaves with(), and that every later
 * call then throws whatever the reporter throws.
 */
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kPoisoned = "value poisoned";

// The reporter throws a Fault with kPoisoned, so the test can tell this report apart from the
// fault that caused the poisoning.
void report_poisoned() { support::fault(kPoisoned); }

TEST(Guarded, UnwindingPoisonsAndLaterUseReports) {
  support::Guarded<int> g(1, report_poisoned);
  EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
  EXPECT_FALSE(g.poisoned());
  // The Fault passes out through with(), so PoisonOnUnwind sees one more uncaught exception than
  // at entry and sets the flag.
  EXPECT_THROW(g.with([](int&) -> int { throw support::Fault("broken"); }), support::Fault);
  EXPECT_TRUE(g.poisoned());
  try {
    g.with([](int& v) { return v; });
    FAIL() << "expected a fault";
  } catch (const support::Fault& f) {
    EXPECT_STREQ(f.what(), kPoisoned);
  }
}

TEST(Guarded, ExceptionCaughtInsideTheCallDoesNotPoison) {
  support::Guarded<std::string> g("a", report_poisoned);
  // The Fault is caught before with() returns, so the uncaught count is back to its entry value
  // when the guard is destroyed.
  g.with([](std::string& s) {
    try {
      throw support::Fault("handled");
    } catch (const support::Fault&) {
      s += "b";
    }
  });
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(g.with([](const std::string& s) { return s; }), "ab");
}

}  // namespace
