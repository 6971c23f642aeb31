#pragma once
// The stand-in for the operator's relay directory host: its signing keys (Ed25519, and an
// ML-DSA-44 key used when the documents are set hybrid) and the shape of the two documents
// it publishes, all kept in DIR so a restart publishes the same key and the same documents.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/api/relay_directory.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

// The directory as the control last set it: what it lists, how long each answer lives, and
// whether it is signed hybrid. Kept in DIR under these keys.
struct RelayDirectoryShape {
  std::vector<api::DirectoryRelay> relays;
  std::vector<api::DirectoryPeer> peers;
  std::int64_t ttl_secs = 3600;
  std::optional<api::RevocationAnchor> anchor;
  bool hybrid = false;
};
const api::WireRecord<RelayDirectoryShape>& wire_record(std::type_identity<RelayDirectoryShape>);

struct RelayDirectoryWorld {
  crypto::Bytes ed25519_seed;  // 32 bytes
  crypto::Bytes mldsa_seed;    // 32 bytes
  RelayDirectoryShape directory;
  // {seq, ttl_secs, revoked}
  nlohmann::json revocations = nlohmann::json::object();
  // Answers still to be spoiled: "signature" or "payload", and how many.
  std::string tamper_kind;
  std::uint32_t tamper_left = 0;
};

// The shapes the stand-in starts with: no relays, a one-hour directory that anchors list 1,
// and list 1, empty, for an hour. An extend needs a list, so the default carries one.
RelayDirectoryShape default_relay_directory_shape();
nlohmann::json default_relay_revocations_shape();

std::expected<RelayDirectoryWorld, std::string> load_or_create_relay_directory(const std::filesystem::path& state_dir);
std::expected<void, std::string> save_relay_directory(const std::filesystem::path& state_dir,
                                                      const RelayDirectoryWorld& world);

// The pinned key text relays are given: the Ed25519 key, and the ML-DSA-44 key after
// "+mldsa44:" while the documents are hybrid.
std::string relay_directory_key_text(const RelayDirectoryWorld& world);

}  // namespace venlox::testbed
