/*
 * Turns the JSON text of a release document into an Update, into "nothing newer", or into an error
 * text. offered_update settles the version first and looks for a package only when that version
 * qualifies. The package comes from the first matching target under "platforms", else from the
 * document's top level. An empty optional means that the document was read and offers nothing,
 * which callers must keep apart from an error.
 */
#include "venlox/updater/release_document.hpp"

#include <fmt/format.h>

#include "venlox/updater/versions.hpp"

namespace venlox::updater {

namespace {

// Treats a member of another type like an absent one. The pointer refers into the given object and
// is valid while that object lives unchanged.
const nlohmann::json* string_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &*found;
}

struct Package {
  std::string url;
  std::string signature;
};

// Both strings are required, since a package without its signature could not be verified later.
std::expected<Package, std::string> package_of(const nlohmann::json& entry, std::string_view where) {
  const auto* url = string_member(entry, "url");
  const auto* signature = string_member(entry, "signature");
  if (url == nullptr || signature == nullptr)
    return std::unexpected(fmt::format("the release document's {} has no \"url\" and \"signature\"", where));
  return Package{url->get<std::string>(), signature->get<std::string>()};
}

std::expected<Package, std::string> package_for(const nlohmann::json& document, const std::vector<std::string>& targets) {
  const auto platforms = document.find("platforms");
  if (platforms != document.end() && platforms->is_object()) {
    // Targets are tried in the caller's order, and the first one with an object entry decides. If
    // that entry lacks a member, the result is an error, not a try of the next target.
    for (const auto& target : targets) {
      const auto entry = platforms->find(target);
      if (entry != platforms->end() && entry->is_object()) return package_of(*entry, fmt::format("entry for {}", target));
    }
  }
  // One of the two members is enough to choose the top level; package_of then reports the
  // incomplete pair instead of the vaguer message below.
  if (document.contains("url") || document.contains("signature")) return package_of(document, "top level");
  return std::unexpected(fmt::format("the release document offers no package for {}", targets.empty() ? "" : targets.front()));
}

}  // namespace

// The most specific name comes first, because package_for takes the first match: "x86_64" and
// "deb" give "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> update_targets(std::string_view arch, std::string_view bundle_type) {
  return {fmt::format("linux-{}-{}", arch, bundle_type), fmt::format("linux-{}", arch)};
}

// Chosen when the program is built, so it names the architecture of this binary even where the
// machine could run others. The names become part of the keys looked up under "platforms".
std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

std::expected<std::optional<Update>, std::string> offered_update(std::string_view document_text,
                                                                 std::string_view current_version,
                                                                 const std::vector<std::string>& targets,
                                                                 VersionRule rule) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  auto document = nlohmann::json::parse(document_text, nullptr, false);
  if (document.is_discarded()) return std::unexpected(std::string("the release document is not JSON"));
  if (!document.is_object()) return std::unexpected(std::string("the release document is not a JSON object"));
  const auto* version_member = string_member(document, "version");
  // "name" also steps in when "version" is present but not a string.
  if (version_member == nullptr) version_member = string_member(document, "name");
  if (version_member == nullptr) return std::unexpected(std::string("the release document names no version"));
  const std::string version = version_member->get<std::string>();
  auto offered = parse_version(version);
  if (!offered) return std::unexpected("the release document's version: " + offered.error());
  // Under the other rule the running version is not parsed, so an unreadable one does no harm
  // there.
  if (rule == VersionRule::NewerOnly) {
    auto running = parse_version(current_version);
    if (!running) return std::unexpected("the running version: " + running.error());
    // An equal or older release ends here, before the package lookup, so a document that lacks
    // this platform is no error when there is nothing to install.
    if (compare_versions(*offered, *running) != std::strong_ordering::greater) return std::optional<Update>();
  }
  auto package = package_for(document, targets);
  if (!package) return std::unexpected(package.error());
  // The version keeps the document's own spelling. The settings stay empty until ask_for_update
  // fills in those the document was fetched with.
  return std::optional<Update>(Update{.version = version,
                                      .current_version = std::string(current_version),
                                      .download_url = std::move(package->url),
                                      .signature = std::move(package->signature),
                                      .document = std::move(document),
                                      .settings = {}});
}

}  // namespace venlox::updater
