#include <gtest/gtest.h>

#include "venlox/core/percent_decode.hpp"

using namespace venlox::core;

TEST(PercentDecode, EscapesBecomeBytesAndEverythingElseStaysItself) {
  struct Case {
    std::string text;
    std::string percent;  // percent_decode
    std::string form;     // form_decode
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"a%20b", "a b", "a b"},
      {"%41%62%2f%2F", "Ab//", "Ab//"},
      {"a+b", "a+b", "a b"},
      {"%2B+", "++", "+ "},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%FF", "\xFF", "\xFF"},
      {"%", "%", "%"},
      {"%4", "%4", "%4"},
      {"50%", "50%", "50%"},
      {"%G1%1G", "%G1%1G", "%G1%1G"},
      {"%%41", "%A", "%A"},
      {"%4%41", "%4A", "%4A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.percent) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
  }
}
