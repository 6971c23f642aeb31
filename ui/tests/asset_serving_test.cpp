/*
 * Checks how a request finds its asset, what the response carries, and whether the built-in table
 * matches the interface build. The AssetServing tests use a small table compressed on the spot, or
 * plain values, and need no files. The EmbeddedTable tests use the generated table; the first of
 * them also reads the built files from disk, at paths the build passes in as macros.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "venlox/ui/asset_serving.hpp"
#include "venlox/ui/embedded_asset_table.hpp"

using namespace venlox::ui;

namespace {

// The quality does not matter to the tests, which compare decompressed bytes and never the
// compressed form.
std::vector<std::uint8_t> compress(std::string_view raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  // Goes in as the room in the buffer and comes back as the length written, which the resize below
  // cuts the buffer to.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small table: a page, a script and a directory index, sorted by path.
struct Fixture {
  // Owns the bytes that assets points into, so the fixture must outlive every table made from it.
  // Moving a fixture keeps those pointers good, because the inner buffers stay where they are; a
  // copy would still point into the original.
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<EmbeddedAsset> assets;
  std::vector<ScriptHash> hashes{{"script", "sha256-AAAA"}};
  AssetTable table() const { return {assets, hashes}; }
  // Does not sort: calls must come in byte order of path, or the binary search in find_asset
  // misses entries.
  void add(std::string_view path, std::string_view type, std::string_view raw) {
    blobs.push_back(compress(raw));
    assets.push_back({path, type, blobs.back().data(), blobs.back().size(), raw.size(), "\"e\""});
  }
};

Fixture fixture() {
  Fixture f;
  f.blobs.reserve(4);
  f.add("/assets/app.js", "text/javascript", "console.log(1)");
  f.add("/docs/index.html", "text/html", "<!doctype html><p>docs</p>");
  f.add("/index.html", "text/html", "<!doctype html><div id=\"root\"></div>");
  return f;
}

std::string body_of(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

}  // namespace

TEST(AssetServing, ResolvesTheFourFormsInOrder) {
  const auto f = fixture();
  // "/docs" ends at its directory index, with or without the last slash. Paths that name no asset,
  // such as "/vault", get the start page, and a missing first slash makes no difference.
  const struct {
    std::string_view request;
    std::string_view expected;
  } cases[] = {
      {"", "/index.html"},         {"/", "/index.html"},          {"/vault", "/index.html"},
      {"/assets/app.js", "/assets/app.js"}, {"assets/app.js", "/assets/app.js"}, {"/docs/", "/docs/index.html"},
      {"/docs", "/docs/index.html"}, {"/index", "/index.html"},    {"/groups/g1/channels/c1", "/index.html"},
  };
  for (const auto& c : cases) {
    const auto* asset = resolve_asset(f.table(), c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.expected) << c.request;
  }
}

TEST(AssetServing, PagesCarryThePolicyWithScriptHashesAndNonceButStylesGetNoNonce) {
  const auto f = fixture();
  // "/vault" is no asset, so this also shows that the fallback to the start page carries the
  // policy.
  auto page = serve_asset(f.table(), interface_content_security_policy(), "/vault", "n0nce");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(body_of(*page), "<!doctype html><div id=\"root\"></div>");
  ASSERT_TRUE(page->content_security_policy.has_value());
  const std::string& csp = *page->content_security_policy;
  EXPECT_NE(csp.find("script-src 'self' 'sha256-AAAA' 'nonce-n0nce'"), std::string::npos) << csp;
  // The semicolon right after 'unsafe-inline' shows that nothing was added to the directive.
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << csp;
  // The search starts at style-src, which follows script-src in the policy, so the nonce found
  // above is not met again.
  EXPECT_EQ(csp.find("nonce", csp.find("style-src")), std::string::npos) << csp;

  auto script = serve_asset(f.table(), interface_content_security_policy(), "/assets/app.js", "n0nce");
  ASSERT_TRUE(script.has_value());
  EXPECT_FALSE(script->content_security_policy.has_value());
  EXPECT_EQ(body_of(*script), "console.log(1)");
}

TEST(AssetServing, TheInterfacePolicyHasTheTwelveDirectives) {
  const auto policy = interface_content_security_policy();
  ASSERT_EQ(policy.size(), 12u);
  // A directive that is absent gives "<missing>", which then shows up in the failure message.
  const auto find = [&](std::string_view name) {
    for (const auto& d : policy)
      if (d.name == name) return d.sources;
    return std::string("<missing>");
  };
  EXPECT_EQ(find("script-src"), "'self'");
  EXPECT_EQ(find("connect-src"), "'self' ipc: http://ipc.localhost http://127.0.0.1:* http://localhost:* ws://127.0.0.1:*");
  EXPECT_EQ(find("frame-src"), "'none'");
  EXPECT_EQ(find("form-action"), "'none'");
}

TEST(AssetServing, ContentTypeComesFromTheBytesThenTheExtension) {
  // The span points into the argument's characters; the literals passed below outlive it.
  const auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(content_type_for("/a.woff2", bytes("wOF2rest")), "font/woff2");
  // The PNG signature decides although the extension says nothing of an image.
  EXPECT_EQ(content_type_for("/x.bin", bytes("\x89PNG\r\n\x1a\n....")), "image/png");
  // The exception to the order: an .svg path keeps its type even when the bytes look like HTML.
  EXPECT_EQ(content_type_for("/favicon.svg", bytes("<!doctype html>")), "image/svg+xml");
  // Script text has no signature, so the extension decides.
  EXPECT_EQ(content_type_for("/assets/index.js", bytes("const a = 1;")), "text/javascript");
  EXPECT_EQ(content_type_for("/index.html", bytes("  <!DOCTYPE html>")), "text/html");
}

TEST(AssetServing, ADamagedEntryIsAnErrorNotGarbage) {
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
  // Four bytes that are no Brotli stream, with a claimed raw size of 10. The failure must come
  // back as an error value.
  const EmbeddedAsset broken{"/x.js", "text/javascript", junk, sizeof junk, 10, "\"e\""};
  EXPECT_FALSE(decompress_asset(broken).has_value());
}

// The built-in table against the files the interface build wrote, with the open-source
// notices module made from the linked program laid over the interface's own placeholder.
TEST(EmbeddedTable, HoldsEveryBuiltFileByteForByte) {
  namespace fs = std::filesystem;
  const fs::path dist = VENLOX_UI_DIST_DIR;
  const fs::path notices = VENLOX_UI_NOTICES_MODULE;
  ASSERT_TRUE(fs::is_directory(dist)) << dist;
  ASSERT_TRUE(fs::is_regular_file(notices)) << notices;
  std::map<std::string, fs::path> built;
  // Keys are formed as in the table generator: the path below the directory, with forward slashes
  // and one in front, such as "/assets/app.js".
  for (const auto& item : fs::recursive_directory_iterator(dist))
    if (item.is_regular_file()) built["/" + fs::relative(item.path(), dist).generic_string()] = item.path();
  ASSERT_TRUE(built.contains("/license-notices.js")) << "the interface build carries a placeholder";
  // Mirrors the generator, where a file of a later directory replaces an earlier one. The check
  // for the placeholder has to come first, since this assignment would create the key.
  built["/license-notices.js"] = notices;
  std::size_t fonts = 0;
  for (const auto& [path, file] : built) {
    const auto* asset = find_embedded_asset(path);
    ASSERT_NE(asset, nullptr) << path;
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto served = decompress_asset(*asset);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, raw) << path;
    if (path.ends_with(".woff2")) {
      ++fonts;
      EXPECT_EQ(asset->content_type, "font/woff2");
    }
  }
  // The loop proves that each built file is in the table; equal counts prove that the table holds
  // nothing else.
  EXPECT_EQ(embedded_assets().size(), built.size());
  EXPECT_EQ(fonts, 16u);
  EXPECT_NE(find_embedded_asset("/index.html"), nullptr);
  EXPECT_NE(find_embedded_asset("/taskbar-icon-notification.png"), nullptr);
  // The notices are a script module of the page, holding packages.
  const auto* module = find_embedded_asset("/license-notices.js");
  // The loop above has already found this path, so the pointer is not null.
  EXPECT_EQ(module->content_type, "text/javascript");
  const auto text = decompress_asset(*module).value();
  // The text ends in "[{", so an empty package list would fail.
  EXPECT_TRUE(std::string(text.begin(), text.end()).starts_with(R"(export default {"schema":1,"product":"desktop","packages":[{)"));
  // One hash per script, each "sha256-" and 44 characters of base64.
  std::size_t scripts = 0;
  // Counts by the ".js" ending, the same rule the generator uses to decide which files get a hash.
  for (const auto& a : embedded_assets()) scripts += a.path.ends_with(".js") ? 1 : 0;
  ASSERT_EQ(embedded_asset_table().script_hashes.size(), scripts);
  // A SHA-256 digest has 32 bytes; base64 turns each started group of 3 into 4 characters, so 11
  // groups make 44.
  for (const auto& h : embedded_asset_table().script_hashes) EXPECT_EQ(h.value.size(), 7u + 44u) << h.value;
}

TEST(EmbeddedTable, TheStartPageHasNoInlineScriptAndLoadsOneModule) {
  const auto page = serve_asset(embedded_asset_table(), interface_content_security_policy(), "/", "");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->body.begin(), page->body.end());
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // Stops after "index.", so the rest of the file name may change from build to build.
  EXPECT_NE(html.find("type=\"module\" crossorigin src=\"/assets/index."), std::string::npos) << html;
  // Looks for a tag without attributes; the module's own tag has some and does not match.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}
