/*
 * Checks UTF-8 validation, decoding at an offset, and trimming of Unicode white space, each on
 * short literals given as raw bytes or code points.
 */
#include <gtest/gtest.h>

#include "venlox/api/utf8.hpp"

using namespace venlox::api;

TEST(Utf8, ValidityTable) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xE2\x80\x94"));       // em dash
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // truncated
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

TEST(Utf8, DecodesCodePointsAndPassesStrayBytesThrough) {
  std::size_t len = 0;
  EXPECT_EQ(decode_utf8_at("\xE2\x80\x94", 0, len), U'\u2014');
  EXPECT_EQ(len, 3u);
  // A byte that starts no valid sequence comes back as its own value with length 1, so a loop that
  // advances by `len` still moves forward.
  EXPECT_EQ(decode_utf8_at("\xFFx", 0, len), 0xFFu);
  EXPECT_EQ(len, 1u);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\u3000\t key \u00a0\n"), "key");
  EXPECT_EQ(trim_unicode_white_space("\u200bkey"), "\u200bkey");  // zero-width space is not White_Space
  // Text made of white space alone trims to empty.
  EXPECT_EQ(trim_unicode_white_space(" \n "), "");
}
