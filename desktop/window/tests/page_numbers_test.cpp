// Numbers the page sends to the shell's operations: taken when they fit the type they
// become, refused with a reason naming the key when they do not.
#include <gtest/gtest.h>

#include <cstdint>

#include "page_numbers.hpp"

namespace venlox::window {
namespace {

using nlohmann::ordered_json;

// Fractions are cut toward zero before the range is judged, so 2147483647.5 still fits as
// 2147483647 and -0.5 gives 0. A missing key and a null both give the default, 0, while text and
// booleans are refused even when they look like a number. 18446744073709551615 is there because it
// is held as an unsigned value, which read as a signed one would turn into -1 and seem to fit.
TEST(PageInteger, TakesNumbersThatFitAndRefusesTheRest) {
  const struct {
    const char* args;
    std::expected<int, std::string> want;
  } cases[] = {
      {R"({"code": 3})", 3},
      {R"({"code": -7})", -7},
      {R"({"code": 640.9})", 640},
      {R"({"code": -0.5})", 0},
      {R"({"code": 2147483647})", 2147483647},
      {R"({"code": -2147483648})", -2147483648},
      {R"({"code": 2147483647.5})", 2147483647},
      {R"({})", 0},
      {R"({"code": null})", 0},
      {R"({"code": 2147483648})", std::unexpected("\"code\" must be a whole number from -2147483648 to 2147483647")},
      {R"({"code": -2147483649})", std::unexpected("\"code\" must be a whole number from -2147483648 to 2147483647")},
      {R"({"code": 18446744073709551615})",
       std::unexpected("\"code\" must be a whole number from -2147483648 to 2147483647")},
      {R"({"code": 1e300})", std::unexpected("\"code\" must be a whole number from -2147483648 to 2147483647")},
      {R"({"code": -1e300})", std::unexpected("\"code\" must be a whole number from -2147483648 to 2147483647")},
      {R"({"code": "3"})", std::unexpected("\"code\" must be a number")},
      {R"({"code": true})", std::unexpected("\"code\" must be a number")},
  };
  for (const auto& c : cases) EXPECT_EQ(page_integer<int>(ordered_json::parse(c.args), "code"), c.want) << c.args;
}

TEST(PageInteger, WideIdsAndNonFiniteValuesBuiltInPlace) {
  ordered_json args;
  args["id"] = 9007199254740993.0;  // above 2^53: still a whole number within 64 bits
  // 2^53 + 1 has no double of its own; the literal is already rounded to 2^53, hence the last
  // digit 2.
  EXPECT_EQ(page_integer<std::int64_t>(args, "id"), std::int64_t{9007199254740992});
  args["id"] = 9223372036854775808.0;  // 2^63
  // One past the largest 64-bit value. That maximum, 2^63 - 1, itself rounds up to 2^63 as a
  // double, so a plain "not above the maximum" comparison between doubles would let this through.
  EXPECT_FALSE(page_integer<std::int64_t>(args, "id"));
  args["id"] = -9223372036854775808.0;  // -2^63
  // The lower end is a power of two, exact as a double, and must be taken.
  EXPECT_EQ(page_integer<std::int64_t>(args, "id"), std::numeric_limits<std::int64_t>::min());
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // JSON text cannot spell these values, so they are set directly instead of parsed.
    args["id"] = odd;
    EXPECT_EQ(page_integer<std::int64_t>(args, "id"), std::unexpected(std::string("\"id\" must be a finite number")));
  }
  EXPECT_EQ(page_integer<int>(ordered_json::array(), "id", 5), 5) << "arguments that are no object hold no key";
}

}  // namespace
}  // namespace venlox::window
