#pragma once
// The update server's release document and the update it offers this installation: the
// version (under "version", or "name" as some servers write it), the notes, and the package's
// address and signature for this target ("linux-<arch>-<bundle>", then "linux-<arch>", then
// the document's top-level "url" and "signature").
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace venlox::updater {

// How one updater's requests travel; the download of an update reuses its check's.
struct RequestSettings {
  std::optional<std::string> proxy;  // "socks5h://<address>"
  std::optional<std::chrono::milliseconds> timeout;
};

// The update offered by a release document, as the install needs it.
struct Update {
  std::string version;          // as the document wrote it
  std::string current_version;  // the running program's
  std::string download_url;
  std::string signature;        // the package's minisign signature text, as the document gave it
  nlohmann::json document;      // the release document as received
  RequestSettings settings;
};

// Newer only (the update check), or every release (the release notes read the newest).
enum class VersionRule : std::uint8_t { NewerOnly, AnyRelease };

// The target names this installation looks for, most specific first.
std::vector<std::string> update_targets(std::string_view arch, std::string_view bundle_type);
// The processor the program was built for, as targets name it ("x86_64", "aarch64").
std::string_view build_arch();

// The update a document offers, none when its version is not newer (under NewerOnly), or
// why the document cannot be used.
std::expected<std::optional<Update>, std::string> offered_update(std::string_view document_text,
                                                                 std::string_view current_version,
                                                                 const std::vector<std::string>& targets,
                                                                 VersionRule rule);

}  // namespace venlox::updater
