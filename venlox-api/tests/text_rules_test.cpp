/*
 * Runs tables of accepted and refused inputs against the text rules: spotting IP addresses in
 * tokens, reducing a URL to its origin, masking long tokens, and judging characters and handles.
 * The rules are separate functions that share no state, and many table entries sit directly on
 * either side of a limit.
 */
#include <gtest/gtest.h>

#include "venlox/api/text_rules.hpp"

using namespace venlox::api;

TEST(LooksLikeIp, Table) {
  struct Case {
    const char* token;
    bool expected;
  };
  const Case cases[] = {
      {"[::1]", true},
      {"127.0.0.1:8443", true},
      {"[fe80::1]:443", true},
      {"https://10.1.2.3/path", true},
      {"https://user@10.1.2.3:99?q", true},
      {"https://a@b@10.1.2.3/x", true},
      {"https://a@b:c@[fe80::1]:8443/", true},
      {"fe80::1%eth0", true},
      {"host-192-168-0-1.local", true},
      {"a_192_168_1_20", true},
      {"ip-10-0-0-1", true},
      {"10.0.0.1", true},
      {"1.2.3", false},
      {"10.0.0.256", false},
      {"v1.2.3.4567", false},
      {"word", false},
      {"https://example.com/x", false},
      {"2026-01-15", false},
      {"127.0.0.1:70000", true},  // not a socket address, but four octet pieces
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_ip(c.token), c.expected) << c.token;
}

TEST(OriginOf, Table) {
  // Scheme and host are lowered and the port is kept; user info, path, query and fragment are
  // dropped. An empty scheme or host gives no origin, even when user info is present.
  EXPECT_EQ(origin_of("HTTPS://User@Example.COM:8443/Path?q=1#f"), "https://example.com:8443");
  EXPECT_EQ(origin_of("http://localhost"), "http://localhost");
  EXPECT_FALSE(origin_of("example.com"));
  EXPECT_FALSE(origin_of("://example.com"));
  EXPECT_FALSE(origin_of("https://user@/x"));
  EXPECT_FALSE(origin_of("https:///path"));
}

TEST(RedactLongToken, Thresholds) {
  // The call empties the token it is given, so `run` takes a copy and `mixed39` can be used again.
  auto run = [](std::string token) {
    std::string out;
    redact_long_token(token, out);
    EXPECT_TRUE(token.empty());
    return out;
  };
  std::string mixed39;
  for (int i = 0; i < 39; ++i) mixed39 += (i % 2) ? 'k' : '3';
  EXPECT_EQ(run(mixed39), mixed39);
  // Length alone is not enough: forty equal letters stay, while forty characters mixing letters
  // and digits are replaced by a mark that gives their count.
  EXPECT_EQ(run(std::string(40, 'q')), std::string(40, 'q'));
  EXPECT_EQ(run(mixed39 + "z"), "[redacted:40]");
  EXPECT_EQ(run(std::string(42, '7') + "a"), "[redacted:43]");
}

TEST(ForbiddenDisplayChar, Table) {
  // The ends of each refused range are listed here, and the loop below takes close neighbours:
  // U+00A0 follows U+009F, U+200D precedes U+200E, and U+206A follows U+2069. The cast is for the
  // failure message, since C++20 streams do not print char32_t.
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x9f', U'<', U'>', char32_t(0x200E), char32_t(0x200F),
                     char32_t(0x202A), char32_t(0x202E), char32_t(0x2066), char32_t(0x2069)})
    EXPECT_TRUE(is_forbidden_display_char(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'a', U'\xa0', char32_t(0x200D), char32_t(0x2029), char32_t(0x206A), char32_t(0x1F600)})
    EXPECT_FALSE(is_forbidden_display_char(c)) << static_cast<unsigned>(c);
}

TEST(HandleRules, NewHandlesAndAnsweredHandles) {
  const std::string too_long(33, 'a');
  // The last entry has 32 characters, the longest allowed, and `too_long` has 33. The shortest new
  // handle has three.
  const std::string_view good[] = {"abc", "a.b-c_9", "0123456789abcdefghijklmnopqrstuv"};
  // "a\x07" "b" is split because a hex escape takes in every hex digit after it, and b is one.
  const std::string_view bad[] = {"", "ab", too_long, "Abc", "a b", "a@b", "al\u00e9x", "a\x07" "b"};
  for (auto g : good) EXPECT_TRUE(valid_handle(g)) << g;
  for (auto b : bad) EXPECT_FALSE(valid_handle(b)) << b;
  // What an answer may name: older handles keep their capitals and may be shorter.
  const std::string_view kept[] = {"Al", "x", "Bob.Smith-2", "0123456789abcdefghijklmnopqrstuv"};
  const std::string_view refused[] = {"", too_long, "a b", "a+b", "a@b", "al\u00e9x", "a\x07" "b", "<b>", "a\u202e"};
  for (auto k : kept) EXPECT_TRUE(accepted_handle(k)) << k;
  for (auto r : refused) EXPECT_FALSE(accepted_handle(r)) << r;
}
