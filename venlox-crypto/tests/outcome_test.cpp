/*
 * Builds Outcome objects that hold a value or an error, then checks that copying, moving and
 * comparing them respects which of the two they hold. The error 7 produced by flag() is what the
 * copy test expects back from an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "venlox/crypto/outcome.hpp"

using venlox::Outcome;

namespace {

Outcome<bool, int> flag(std::optional<bool> value) {
  if (value) return *value;
  return std::unexpected(7);
}

}  // namespace

// A copy keeps the source's state. Through the inherited value constructor, a result of
// bool would instead hold the source's `operator bool`: a failure would copy as `true`.
TEST(Outcome, CopiesAndMovesKeepTheState) {
  struct Case {
    std::optional<bool> source;
  };
  for (const Case& c : {Case{true}, Case{false}, Case{std::nullopt}}) {
    Outcome<bool, int> original = flag(c.source);
    Outcome<bool, int> copied(original);
    const std::expected<bool, int>& plain = original;
    Outcome<bool, int> from_plain(plain);
    // Moving from the copy instead of the original tests both steps at once: a state lost in
    // either shows in moved.
    Outcome<bool, int> moved(std::move(copied));
    for (const Outcome<bool, int>* r : {&from_plain, &moved}) {
      ASSERT_EQ(r->has_value(), c.source.has_value());
      if (c.source)
        EXPECT_EQ(**r, *c.source);
      else
        EXPECT_EQ(r->error(), 7);
    }
  }
}

TEST(Outcome, ComparesLikeTheExpectedItWraps) {
  const Outcome<std::string, int> text = std::string("x");
  const Outcome<std::string, int> failure = std::unexpected(3);
  EXPECT_TRUE(text == "x");
  EXPECT_FALSE(text == "y");
  EXPECT_TRUE(failure == std::unexpected(3));
  EXPECT_FALSE(failure == std::unexpected(4));
  // A value and an error compare unequal, whatever they contain.
  EXPECT_FALSE(text == failure);
  const Outcome<std::string, int> same = std::string("x");
  EXPECT_TRUE(text == same);
  // With void there is no value to compare, so two successes are equal.
  const Outcome<void, int> done{};
  const Outcome<void, int> also_done{};
  EXPECT_TRUE(done == also_done);
  EXPECT_FALSE(done == std::unexpected(1));
}
