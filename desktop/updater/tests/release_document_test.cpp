// What a release document offers this installation: the version rule (newer only, or every
// release for the notes), the target it picks, and the documents it cannot use.
#include <gtest/gtest.h>

#include "venlox/updater/release_document.hpp"
#include "venlox/updater/settings.hpp"
#include "venlox/updater/versions.hpp"

namespace venlox::updater {
namespace {

// The order carries meaning: the target that names the bundle comes before the one that names just
// the architecture, and the document tests below depend on that preference.
const std::vector<std::string> kTargets = update_targets("x86_64", "appimage");

TEST(UpdaterVersions, OrderFollowsSemanticVersioning) {
  // Each is older than the next.
  const std::vector<std::string> ordered = {"0.9.9", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                                            "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "v1.0.1", "1.10.0", "2.0.0"};
  // Comparing neighbours in both directions is enough to pin the whole chain. The pair beta.2 and
  // beta.11 would fail if numeric identifiers were compared as plain text, where "11" comes before
  // "2".
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    const auto a = parse_version(ordered[i]), b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater);
  }
  // Neither the leading v characters nor the build part affects precedence, so the two compare as
  // equal and not merely as close.
  EXPECT_EQ(compare_versions(*parse_version("vv1.2.3+build.7"), *parse_version("1.2.3")), std::strong_ordering::equal);
  // Among these, "1.2.3-" fails because the text after the hyphen is one empty identifier,
  // "1.2.3-01" because a numeric identifier may not start with zero, and "v" because nothing is
  // left once it is stripped.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "", "v"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// release_endpoints leaves the bundle slot unfilled and lists the address with the slot before the
// general one; endpoint_for is the step that fills the slot.
TEST(UpdaterTargets, NamesAndBundleSlot) {
  EXPECT_EQ(kTargets, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(endpoint_for("https://h/releases/update-{{bundle_type}}.json", "appimage"),
            "https://h/releases/update-appimage.json");
  const auto endpoints = release_endpoints("https://127.0.0.1:8443");
  EXPECT_EQ(endpoints, (std::vector<std::string>{"https://127.0.0.1:8443/releases/update-{{bundle_type}}.json",
                                                 "https://127.0.0.1:8443/releases/update.json"}));
}

TEST(UpdaterDocument, PicksTheMostSpecificTarget) {
  struct Case {
    std::string name;
    std::string document;
    std::string url;  // empty: an error is expected
  };
  // Each usable document has a different URL for every place a package may be found, so the URL
  // that comes back tells which place was chosen. Where only another platform is listed and there
  // is no top-level package, the result is an error.
  const std::vector<Case> cases = {
      {"bundle target first",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/arch","signature":"s"},
           "linux-x86_64-appimage":{"url":"https://h/bundle","signature":"s"}},"url":"https://h/top","signature":"s"})",
       "https://h/bundle"},
      {"arch target next",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://h/arch","signature":"s"},
           "linux-aarch64":{"url":"https://h/other","signature":"s"}},"url":"https://h/top","signature":"s"})",
       "https://h/arch"},
      {"top level last", R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"https://h/mac","signature":"s"}},
           "url":"https://h/top","signature":"s"})",
       "https://h/top"},
      {"version under name", R"({"name":"v2.0.0","url":"https://h/top","signature":"s"})", "https://h/top"},
      {"no package for this target", R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", ""},
      {"target entry without signature", R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", ""},
      {"no version", R"({"url":"https://h/top","signature":"s"})", ""},
      {"version not semantic", R"({"version":"latest","url":"https://h/top","signature":"s"})", ""},
      {"not an object", R"(["2.0.0"])", ""},
      {"not JSON", "<html>", ""},
  };
  for (const auto& c : cases) {
    // Version 2.0.0 is newer than the installed 1.0.0, so the version rule cannot hide a wrong
    // choice of target.
    const auto offered = offered_update(c.document, "1.0.0", kTargets, VersionRule::NewerOnly);
    if (c.url.empty()) {
      EXPECT_FALSE(offered) << c.name;
      continue;
    }
    // The result has two layers: the outer one fails when the document cannot be used, the inner
    // one is empty when the document is fine but offers nothing. Both must hold before the update
    // is read.
    ASSERT_TRUE(offered && *offered) << c.name << ": " << (offered ? "nothing offered" : offered.error());
    EXPECT_EQ((*offered)->download_url, c.url) << c.name;
    EXPECT_EQ((*offered)->current_version, "1.0.0");
    EXPECT_EQ((*offered)->signature, "s");
  }
}

// A release that the rule turns down is not an error: the call succeeds with an empty offer.
// NewerOnly refuses v1.0.0 as equal to the installed version and 1.0.0-rc.1 as older, while
// AnyRelease lets equal and older ones through.
TEST(UpdaterDocument, VersionRule) {
  struct Case {
    std::string version;
    VersionRule rule;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"1.0.1", VersionRule::NewerOnly, true},   {"v1.0.0", VersionRule::NewerOnly, false},
      {"1.0.0", VersionRule::NewerOnly, false},  {"0.9.0", VersionRule::NewerOnly, false},
      {"1.0.0-rc.1", VersionRule::NewerOnly, false}, {"1.0.0", VersionRule::AnyRelease, true},
      {"0.9.0", VersionRule::AnyRelease, true},
  };
  for (const auto& c : cases) {
    const std::string document = R"({"version":")" + c.version + R"(","notes":"n","url":"https://h/p","signature":"s"})";
    const auto offered = offered_update(document, "1.0.0", kTargets, c.rule);
    ASSERT_TRUE(offered) << c.version << ": " << offered.error();
    EXPECT_EQ(offered->has_value(), c.offered) << c.version;
    if (*offered) {
      // The version comes back as the document spells it.
      EXPECT_EQ((*offered)->version, c.version);
      // The document travels with the offer, so fields such as the notes can still be read from
      // it.
      EXPECT_EQ((*offered)->document["notes"], "n");
    }
  }
}

}  // namespace
}  // namespace venlox::updater
