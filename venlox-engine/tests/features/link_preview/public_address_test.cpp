/*
 * Checks two decisions of the preview fetcher as plain functions, without any network: whether an
 * IP address counts as public, and whether a content type suits the kind of fetch.
 */
#include <gtest/gtest.h>

#include "venlox/engine/link_preview/preview_fetch.hpp"

namespace venlox::engine::link_preview {
namespace {

TEST(public_address, RefusesEveryNonPublicRange) {
  struct Case {
    const char* address;
    bool is_public;
  } const cases[] = {
      {"127.0.0.1", false},        {"::1", false},
      {"10.1.2.3", false},         {"fd00::1", false},
      {"::ffff:192.168.1.1", false}, {"2002:c0a8:0101::1", false},
      {"2001:db8::", false},       {"3ff0::", false},
      {"3fff:ffff::1", false},     {"2001:1ff:ffff::1", false},
      {"64:ff9b::8.8.8.8", true},  {"64:ff9b::10.0.0.1", false},
      {"64:ff9b:1::8.8.8.8", false}, {"64::8.8.8.8", false},
      {"::ffff:8.8.8.8", true},    {"2002:0808:0808::1", true},
      {"2001:200::1", true},       {"2606:4700::1111", true},
      {"fe80::1", false},          {"ff02::1", false},
      {"::", false},               {"4000::1", false},
      {"0.1.2.3", false},          {"100.64.0.1", false},
      {"100.63.255.255", true},    {"100.128.0.0", true},
      {"169.254.1.1", false},      {"172.16.0.1", false},
      {"172.31.255.255", false},   {"172.32.0.0", true},
      {"192.0.0.7", false},        {"192.0.2.1", false},
      {"192.88.99.1", false},      {"192.168.255.255", false},
      {"198.18.0.1", false},       {"198.19.255.255", false},
      {"198.20.0.0", true},        {"198.51.100.5", false},
      {"203.0.113.9", false},      {"223.255.255.255", true},
      {"224.0.0.1", false},        {"255.255.255.255", false},
      {"8.8.8.8", true},           {"1.1.1.1", true},
  };
  for (const auto& c : cases) {
    // make_address throws on text it can't parse, so a mistyped row fails the test instead of
    // being judged.
    const auto address = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(is_public_address(address), c.is_public) << c.address;
  }
}

// Case, surrounding spaces and parameters after the semicolon are ignored, but the type itself
// must match whole: "text/html5" is refused. Images go by a list of accepted types, not by the
// "image/" prefix, so SVG and AVIF are refused.
TEST(public_address, ContentTypesByKind) {
  struct Case {
    PreviewFetchKind kind;
    std::optional<std::string_view> value;
    bool accepted;
  } const cases[] = {
      {PreviewFetchKind::Page, "Text/HTML; charset=UTF-8", true},
      {PreviewFetchKind::Page, " application/xhtml+xml ", true},
      {PreviewFetchKind::Page, "text/plain", false},
      {PreviewFetchKind::Page, std::nullopt, false},
      {PreviewFetchKind::Page, "", false},
      {PreviewFetchKind::Page, "text/html5", false},
      {PreviewFetchKind::Page, "image/png", false},
      {PreviewFetchKind::Image, "image/jpg", true},
      {PreviewFetchKind::Image, "IMAGE/WEBP;q=1", true},
      {PreviewFetchKind::Image, "image/gif", true},
      {PreviewFetchKind::Image, "image/svg+xml", false},
      {PreviewFetchKind::Image, "image/avif", false},
      {PreviewFetchKind::Image, "text/html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_content_type_allowed(c.kind, c.value), c.accepted) << (c.value ? *c.value : "(none)");
  }
}

}  // namespace
}  // namespace venlox::engine::link_preview
