#pragma once
// The stand-in transparency log: two append-only Merkle trees ("account-keys" and
// "binaries") whose heads the log key signs (ML-DSA-44), a key set the root key signs that
// authorises the log key for both, and the leaves the delivery service feeds it with each
// account identity key. New leaves are served only once a publish signed a head over them.
// Kept in DIR/tlog: log.json (replaced whole), and the two key seeds, owner-only (or in a key
// folder of their own that a build trusting them was made with).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "venlox/crypto/bytes.hpp"

namespace venlox::testbed {

using TlogHash = std::array<std::uint8_t, 32>;

struct TlogLeaf {
  std::string tenant;
  std::string data;  // the leaf's bytes
};

struct TlogHead {
  std::uint64_t tree_size = 0;
  std::string root_hash;  // lower-case hex
  std::uint64_t timestamp = 0;
  std::string signature;  // lower-case hex
  std::string key_id;
};

struct TlogTree {
  std::string tenant;  // what the delivery service's leaves of this tree carry
  std::string label;   // what its heads are signed under
  std::vector<TlogLeaf> leaves;
  std::vector<TlogHash> leaf_hashes;  // beside `leaves`, not kept
  std::vector<TlogHead> heads;        // in publish order, sizes growing
};

struct TlogKey {
  crypto::Bytes seed;
  crypto::Bytes public_key;
  std::string key_id;  // lower-case hex SHA-256 of the public key
};

struct TlogWorld {
  std::filesystem::path dir;
  TlogKey root;
  TlogKey log;
  std::map<std::string, TlogTree, std::less<>> trees;
  // The account key each user's last leaf published: (identity version, lower-case hex key).
  std::map<std::string, std::pair<std::uint64_t, std::string>, std::less<>> published_identities;
  nlohmann::ordered_json key_set;  // as served
};

inline constexpr std::string_view kTlogAccountKeysTree = "account-keys";
inline constexpr std::string_view kTlogBinariesTree = "binaries";

// ---- the tree (RFC 9162 section 2.1) ----
TlogHash tlog_leaf_hash(std::string_view tenant, std::string_view data);
// MTH over the first `size` leaf hashes.
TlogHash tlog_root(const std::vector<TlogHash>& leaves, std::uint64_t size);
// PATH(index, D[0:size]) and PROOF(first, D[0:second]).
std::vector<TlogHash> tlog_inclusion_path(const std::vector<TlogHash>& leaves, std::uint64_t index, std::uint64_t size);
std::vector<TlogHash> tlog_consistency_path(const std::vector<TlogHash>& leaves, std::uint64_t first,
                                            std::uint64_t second);

// ---- the world ----
// Reads DIR/tlog, or makes its keys, trees and key set on the first start. The key seeds are
// kept in `key_dir` when one is given (made there when absent), in DIR/tlog otherwise.
std::expected<TlogWorld, std::string> load_or_create_tlog(const std::filesystem::path& state_dir,
                                                          const std::optional<std::filesystem::path>& key_dir,
                                                          std::uint64_t now_ms);
std::expected<void, std::string> save_tlog(const TlogWorld& world);

// Appends without publishing; false for a tree that does not exist.
bool tlog_append(TlogWorld& world, std::string_view tree, std::string tenant, std::string data);
// Signs a head over every leaf of the tree unless its latest head covers them already;
// the latest head either way (none for an unknown tree).
std::optional<TlogHead> tlog_publish(TlogWorld& world, std::string_view tree, std::uint64_t now_ms);
// The latest head, none before the first publish.
const TlogHead* tlog_latest_head(const TlogTree& tree);
const TlogHead* tlog_head_of_size(const TlogTree& tree, std::uint64_t size);

// A leaf of the account-key tree when the user's identity key is new or replaced: the leaf
// data when one was appended.
std::optional<std::string> tlog_note_identity(TlogWorld& world, std::string_view user_id,
                                              std::uint64_t identity_version, std::string_view key_hex);

// A head as the log serves it: the signed-tree-head document the verifier reads.
nlohmann::ordered_json tlog_head_json(const TlogHead& head);

// A key set over the log key, signed by the root or by a fresh key no one pins.
enum class TlogKeySetSigner { root, stranger };
// Fails only when no random bytes can be had for a stranger's key.
std::expected<nlohmann::ordered_json, std::string> tlog_key_set(const TlogWorld& world, TlogKeySetSigner signer,
                                                                std::uint64_t issued_at_ms,
                                                                std::optional<std::uint64_t> not_after_ms);

std::string tlog_hex(std::span<const std::uint8_t> bytes);

}  // namespace venlox::testbed
