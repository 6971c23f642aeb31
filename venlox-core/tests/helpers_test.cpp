/*
 * Checks small text and lookup helpers one at a time: digests, setting lookup, error wording and
 * attachment detection. The tests call the helpers directly and compare their exact results, so a
 * changed word in an error message fails here. They share nothing but the process environment,
 * which the settings test sets and clears again itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "venlox/core/config.hpp"
#include "venlox/core/digest_text.hpp"
#include "venlox/core/io_error_texts.hpp"
#include "venlox/core/staged_attachments.hpp"

using namespace venlox::core;

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BuildOrEnvValue, BuildValueWinsThenEnvironmentThenError) {
  ::setenv("VENLOX_TEST_SETTING", "from-env", 1);
  // The variable holds a different value from the build argument, so the result tells which source
  // was used.
  EXPECT_EQ(*build_or_env_value("VENLOX_TEST_SETTING", "from-build"), "from-build");
  EXPECT_EQ(*build_or_env_value("VENLOX_TEST_SETTING", std::nullopt), "from-env");
  ::unsetenv("VENLOX_TEST_SETTING");
  // With the variable gone and no build value, both sources are exhausted, and the error must name
  // the setting.
  auto missing = build_or_env_value("VENLOX_TEST_SETTING", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(core_error_to_string(missing.error()), "Config error: missing env var: VENLOX_TEST_SETTING");
}

TEST(HelperErrors, Texts) {
  const std::error_code denied(EACCES, std::generic_category());
  EXPECT_EQ(core_error_to_string(device_settings_write_error(denied)),
            "write device-settings.json: Permission denied (os error 13)");
  EXPECT_EQ(core_error_to_string(pty_error(denied)), "PTY error: Permission denied (os error 13)");
  EXPECT_EQ(core_error_to_string(device_settings_serialize_error("x")), "serialize device settings: x");
}

TEST(ContentHasAttachments, Table) {
  struct Case {
    const char* content;
    bool expected;
  };
  // One entry with string hash and key is enough, even after an incomplete one.
  const Case cases[] = {
      {R"({"_txt":"hi","_att":[{"hash":"v2-ab","key":"k1"}]})", true},
      {R"({"_txt":"hi","_att":[{"hash":"v2-ab"},{"hash":"h","key":"k"}]})", true},
      {R"({"_txt":"hi","_att":[{"hash":"v2-ab"}]})", false},  // no key: not a reference
      {R"({"_txt":"hi","_att":[{"hash":1,"key":"k"}]})", false},
      {R"({"_txt":"hi","_att":[]})", false},
      {R"({"_txt":"hi"})", false},
      {R"({"_att":{"hash":"h","key":"k"}})", false},
      {"plain text", false},
      {R"([{"hash":"h","key":"k"}])", false},
      {R"({"_att":[{"hash":"h","key":"k"}]} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(content_has_attachments(c.content), c.expected) << c.content;
}
