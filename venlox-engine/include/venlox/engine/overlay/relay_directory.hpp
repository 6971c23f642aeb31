#pragma once
// The overlay client's side of the operator's two signed documents: fetching one, the full
// reading of the relay directory with its pin on the revocation list, where that list lies,
// and the revocation evidence one run of the overlay holds. Nothing here is stored on disk.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/api/relay_directory.hpp"
#include "venlox/core/directory_error.hpp"
#include "venlox/core/net/net_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/errors.hpp"
#include "venlox/relay/revocation.hpp"

namespace venlox::engine::overlay {

namespace asio = boost::asio;

inline constexpr std::string_view kDirectoryType = api::kRelayDirectoryType;
inline constexpr std::string_view kDefaultRevocationPath = "revocations.json";
// The operator's documents are small; a larger body is refused before it is held whole.
inline constexpr std::size_t kDocumentBodyCap = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kDocumentFetchTimeout{10};

// The directory's record is the one every reader of it shares.
using DirectoryRelay = api::DirectoryRelay;
using DirectoryPeer = api::DirectoryPeer;
using RevocationAnchor = api::RevocationAnchor;
using Directory = api::RelayDirectory;

using DirectoryResult = std::expected<Directory, core::DirectoryError>;

// GET of one document over the direct shared client (never the overlay), 10 s for the whole
// exchange; a status of 400 or above, any transport failure or a body over the cap is Fetch.
asio::awaitable<std::expected<crypto::Bytes, core::DirectoryError>> fetch_bytes(core::net::NetContext& net,
                                                                                 asio::thread_pool& blocking,
                                                                                 std::string url);

// The envelope checked against the pinned key, then the payload read and judged at `now`.
DirectoryResult verify_directory(std::string_view envelope, std::string_view pinned_key, std::int64_t now);

// The anchor's path trimmed; "revocations.json" when absent or blank.
std::string anchor_path(const RevocationAnchor& anchor);
// An absolute path unchanged; "/..." on the directory's host; else beside the directory.
std::string revocation_list_url(std::string_view directory_url, std::string_view path);

// The revocation evidence of one run of the overlay, shared by the refresh and every pool.
struct RevocationGate {
  explicit RevocationGate(std::optional<std::string> pinned_key) : set(relay::new_revocation_set(std::move(pinned_key))) {}
  relay::RevocationSetHandle set;
  std::mutex mutex;  // over the two fields below only
  std::uint64_t required_seq = 0;
  bool list_required = false;
};
using SharedRevocationGate = std::shared_ptr<RevocationGate>;

void set_anchor(RevocationGate& gate, const Directory& directory);
std::expected<std::uint64_t, relay::RevocationError> gate_apply(RevocationGate& gate, std::string_view envelope,
                                                                 std::int64_t now);
bool gate_list_required(RevocationGate& gate);

}  // namespace venlox::engine::overlay
