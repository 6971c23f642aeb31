#pragma once
// The updater's requests: release documents and packages, over HTTPS only, checked against
// the public web roots (or, in a build with the test switches, the test deployment's own
// certificate), through the route's SOCKS5 proxy when one is set. Both block the calling
// thread: run them on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/net/server_trust.hpp"
#include "venlox/updater/release_document.hpp"

namespace venlox::updater {

inline constexpr std::size_t kDocumentLimit = 1024 * 1024;
// The package is held in memory whole, so its size is bounded.
inline constexpr std::uint64_t kPackageLimit = 536'870'912;

// Refuses any address that does not use TLS.
std::expected<void, std::string> require_https(const std::string& url);

// One GET of a release document: its body when the answer is 2xx and at most the limit.
std::expected<std::string, std::string> fetch_document(const std::string& url, const RequestSettings& settings,
                                                       std::shared_ptr<const core::net::ServerVerifier> verifier);

// What the download tells as it goes: the declared length at the first chunk (none when the
// header is missing or unreadable), then each chunk's length.
struct DownloadListener {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
};

// The Content-Length header's value when it is an unsigned decimal of visible ASCII.
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers);

// One GET of the package, streamed into memory; a 2xx answer of at most the limit.
std::expected<std::vector<std::uint8_t>, std::string> download_package(
    const std::string& url, const RequestSettings& settings, std::shared_ptr<const core::net::ServerVerifier> verifier,
    const DownloadListener& listener);

}  // namespace venlox::updater
