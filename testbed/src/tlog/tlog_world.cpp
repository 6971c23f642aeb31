// The stand-in log's keys, trees and key set, and how they are kept in DIR/tlog.
#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/transparency_log_records.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/testbed/private_files.hpp"
#include "venlox/testbed/tlog_world.hpp"

namespace venlox::testbed {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
namespace mldsa = crypto::mldsa;

// Each label opens the message its signature covers, so a signature made for one tree or for the
// key set does not verify as another. The two tree labels are also listed in the key set. Changing
// a label breaks every signature already kept in log.json.
constexpr std::string_view kAccountKeysLabel = "venlox-verifiable-log:sth:v2:account-keys";
constexpr std::string_view kBinariesLabel = "venlox-verifiable-log:sth:v2:binaries";
constexpr std::string_view kKeySetLabel = "venlox-verifiable-log:keyset:v1";

fs::path log_file(const fs::path& dir) { return dir / "log.json"; }

// Big-endian at a fixed width, so a signed message has the same bytes on any host: 1 becomes 00 00
// 00 01.
void put_u32(crypto::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_u64(crypto::Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Writes no length; a caller puts one first where the end of the text would otherwise be unclear.
void put_text(crypto::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Derived from the public key alone, so it needs no storing and changes whenever the key does.
std::string key_id_of(crypto::ByteView public_key) { return tlog_hex(crypto::hash(crypto::HashAlg::Sha256, public_key)); }

// Key generation from a seed is deterministic, so the seed is all that has to be kept on disk: the
// same 32 bytes give the same pair and key id on every start.
std::expected<TlogKey, std::string> key_from_seed(crypto::ByteView seed) {
  auto pair = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, seed);
  if (!pair) return std::unexpected(std::string("a log key seed is not 32 bytes"));
  return TlogKey{crypto::Bytes(seed.begin(), seed.end()), pair->public_key, key_id_of(pair->public_key)};
}

// `key.seed` must have been through key_from_seed, as both callers' keys have; the signing key is
// used without another check.
std::string sign_hex(const TlogKey& key, crypto::ByteView message) {
  auto signing = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, key.seed);
  return tlog_hex(crypto::mldsa_sign(*signing, message));
}

// The seed kept in `file`, or a fresh one written there owner-only.
std::expected<TlogKey, std::string> load_or_make_key(const fs::path& file) {
  auto kept = read_file_bytes(file);
  if (kept) return key_from_seed(*kept);
  // Only a missing file leads to a new key. Any other read error stops here, because a fresh seed
  // would replace the kept one and the signatures already in log.json would no longer match the
  // key.
  if (kept.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("cannot read {}: {}", file.string(), kept.error().message()));
  }
  crypto::Bytes seed(32);
  if (!crypto::random_fill(seed)) return std::unexpected(std::string("no random bytes for a log key"));
  // Written before the key is handed out, so nothing is signed with a key that the next start
  // could not load.
  if (auto written = write_private_file_atomic(file, std::span<const std::uint8_t>(seed)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), written.error().message()));
  }
  return key_from_seed(seed);
}

// Sets only what is fixed per tree; leaves and heads come later from log.json or from appends.
TlogTree empty_tree(std::string_view tenant, std::string_view label) {
  TlogTree tree;
  tree.tenant = std::string(tenant);
  tree.label = std::string(label);
  return tree;
}

// The form of log.json. Seeds, labels and leaf hashes are left out: seeds have their own files,
// labels are constants and the hashes are computed again on reading.
ordered_json world_json(const TlogWorld& world) {
  ordered_json trees = ordered_json::object();
  for (const auto& [name, tree] : world.trees) {
    ordered_json leaves = ordered_json::array();
    for (const auto& leaf : tree.leaves) {
      // Leaf data may be any bytes, while a JSON string must be UTF-8, so it is stored as hex.
      leaves.push_back({{"tenant", leaf.tenant}, {"data", tlog_hex(crypto::as_bytes(leaf.data))}});
    }
    ordered_json heads = ordered_json::array();
    for (const auto& head : tree.heads) heads.push_back(tlog_head_json(head));
    trees[name] = {{"leaves", std::move(leaves)}, {"heads", std::move(heads)}};
  }
  ordered_json identities = ordered_json::object();
  for (const auto& [user, published] : world.published_identities) {
    identities[user] = {{"identity_version", published.first}, {"account_id_pub", published.second}};
  }
  return {{"trees", std::move(trees)}, {"published_identities", std::move(identities)}, {"key_set", world.key_set}};
}

// Fills the trees that `world` already holds, going by their names and not by the file's. A tree
// missing from the file is an error, and one that only the file has is ignored. On failure `world`
// may be half filled, and the caller drops it.
std::expected<void, std::string> read_world_json(TlogWorld& world, const nlohmann::json& kept) {
  // at() and get() throw on a missing field or a wrong type; the catch below turns both into an
  // error text.
  try {
    for (auto& [name, tree] : world.trees) {
      const auto& stored = kept.at("trees").at(name);
      for (const auto& leaf : stored.at("leaves")) {
        auto data = api::hex_decode(leaf.at("data").get<std::string>());
        if (!data) return std::unexpected(fmt::format("a leaf of {} is not hex", name));
        tree.leaves.push_back({leaf.at("tenant").get<std::string>(), std::string(data->begin(), data->end())});
        // Kept in step with `leaves`: entry i of one belongs to entry i of the other, and
        // tlog_publish takes its size from `leaves` but its root from `leaf_hashes`.
        tree.leaf_hashes.push_back(tlog_leaf_hash(tree.leaves.back().tenant, tree.leaves.back().data));
      }
      for (const auto& head : stored.at("heads")) {
        tree.heads.push_back({head.at("tree_size").get<std::uint64_t>(), head.at("root_hash").get<std::string>(),
                              head.at("timestamp").get<std::uint64_t>(), head.at("signature").get<std::string>(),
                              head.at("key_id").get<std::string>()});
      }
    }
    for (const auto& [user, published] : kept.at("published_identities").items()) {
      world.published_identities[user] = {published.at("identity_version").get<std::uint64_t>(),
                                          published.at("account_id_pub").get<std::string>()};
    }
    // Taken back as stored, so its issue time and signature survive a restart. The signature
    // covers a byte message built from the fields, not the JSON text, so key order in the file
    // doesn't matter.
    world.key_set = kept.at("key_set");
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("log.json does not read: {}", e.what()));
  }
  return {};
}

}  // namespace

std::string tlog_hex(std::span<const std::uint8_t> bytes) { return api::hex_encode(bytes); }

// Order matters here: the directories first, then the keys kept in them, then the empty trees, and
// log.json last, since reading it fills those trees. Any failure returns an error and no world.
std::expected<TlogWorld, std::string> load_or_create_tlog(const fs::path& state_dir,
                                                          const std::optional<fs::path>& key_dir, std::uint64_t now_ms) {
  TlogWorld world;
  world.dir = state_dir / "tlog";
  if (auto made = create_private_dir(world.dir); !made) {
    return std::unexpected(fmt::format("cannot make {}: {}", world.dir.string(), made.error().message()));
  }
  // With a `key_dir` the seeds live apart from the log, so a new state directory can go on using
  // the same keys.
  const fs::path seeds = key_dir.value_or(world.dir);
  if (auto made = create_private_dir(seeds); !made) {
    return std::unexpected(fmt::format("cannot make {}: {}", seeds.string(), made.error().message()));
  }
  auto root = load_or_make_key(seeds / "root_key.seed");
  if (!root) return std::unexpected(root.error());
  auto log = load_or_make_key(seeds / "log_key.seed");
  if (!log) return std::unexpected(log.error());
  world.root = std::move(*root);
  world.log = std::move(*log);
  world.trees.emplace(std::string(kTlogAccountKeysTree), empty_tree("account-key", kAccountKeysLabel));
  world.trees.emplace(std::string(kTlogBinariesTree), empty_tree("binaries", kBinariesLabel));

  auto text = read_file_text(log_file(world.dir));
  if (!text) {
    // No log.json means a first start: the key set is signed once and saved at once. Any other
    // read error is returned, so that an existing log is not replaced by an empty one.
    if (text.error() != std::errc::no_such_file_or_directory) {
      return std::unexpected(fmt::format("cannot read log.json: {}", text.error().message()));
    }
    // Dereferenced unchecked because tlog_key_set fails only when it makes a stranger's key, never
    // for the root signer.
    world.key_set = *tlog_key_set(world, TlogKeySetSigner::root, now_ms, std::nullopt);
    if (auto saved = save_tlog(world); !saved) return std::unexpected(saved.error());
    return world;
  }
  // The `false` turns off exceptions, so bad JSON comes back as a discarded value.
  const auto kept = nlohmann::json::parse(*text, nullptr, false);
  if (kept.is_discarded()) return std::unexpected(std::string("log.json is not JSON"));
  if (auto read = read_world_json(world, kept); !read) return std::unexpected(read.error());
  return world;
}

// Rewrites the whole log each time. tlog_append, tlog_publish and tlog_note_identity change memory
// only, so their callers must save afterwards or the change is lost on restart.
std::expected<void, std::string> save_tlog(const TlogWorld& world) {
  if (auto written = write_private_file_atomic(log_file(world.dir), world_json(world).dump()); !written) {
    return std::unexpected(fmt::format("cannot write log.json: {}", written.error().message()));
  }
  return {};
}

// Returns false and changes nothing when no tree has this name. The new leaf is under no signed
// head until tlog_publish runs.
bool tlog_append(TlogWorld& world, std::string_view name, std::string tenant, std::string data) {
  const auto found = world.trees.find(name);
  if (found == world.trees.end()) return false;
  TlogTree& tree = found->second;
  // Hashed first, because the next line moves `tenant` and `data` away.
  tree.leaf_hashes.push_back(tlog_leaf_hash(tenant, data));
  tree.leaves.push_back({std::move(tenant), std::move(data)});
  return true;
}

// Null before the first publish. The pointer leads into tree.heads, so it must not be held across
// a later tlog_publish.
const TlogHead* tlog_latest_head(const TlogTree& tree) { return tree.heads.empty() ? nullptr : &tree.heads.back(); }

// At most one head matches, since tlog_publish adds none for a size that the latest head already
// has and appends only make the tree larger.
const TlogHead* tlog_head_of_size(const TlogTree& tree, std::uint64_t size) {
  for (const auto& head : tree.heads) {
    if (head.tree_size == size) return &head;
  }
  return nullptr;
}

// Signs a head over all current leaves, or returns nullopt for an unknown tree name.
std::optional<TlogHead> tlog_publish(TlogWorld& world, std::string_view name, std::uint64_t now_ms) {
  const auto found = world.trees.find(name);
  if (found == world.trees.end()) return std::nullopt;
  TlogTree& tree = found->second;
  const std::uint64_t size = tree.leaves.size();
  // One size gets one head. Publishing again at 3 leaves returns the kept head with its old
  // timestamp and ignores `now_ms`; a fourth leaf leads to a new one.
  if (const TlogHead* latest = tlog_latest_head(tree); latest && latest->tree_size == size) return *latest;
  const TlogHash root = tlog_root(tree.leaf_hashes, size);
  // The signed bytes are the label, the size, the raw 32-byte root and the time. The head itself
  // carries the root as hex, so a verifier must decode it before rebuilding this message.
  crypto::Bytes message;
  put_text(message, tree.label);
  put_u64(message, size);
  message.insert(message.end(), root.begin(), root.end());
  put_u64(message, now_ms);
  tree.heads.push_back({size, tlog_hex(root), now_ms, sign_hex(world.log, message), world.log.key_id});
  return tree.heads.back();
}

// Logs a user's identity when its version or key differs from the last one published, and returns
// the leaf's data; nullopt means nothing was new. Only the latest pair per user is compared, so
// going from A to B and back to A logs three leaves.
std::optional<std::string> tlog_note_identity(TlogWorld& world, std::string_view user_id,
                                              std::uint64_t identity_version, std::string_view key_hex) {
  const auto published = world.published_identities.find(user_id);
  if (published != world.published_identities.end() && published->second.first == identity_version &&
      published->second.second == key_hex) {
    return std::nullopt;
  }
  // Present in any world from load_or_create_tlog, which adds this tree before returning.
  TlogTree& tree = world.trees.find(kTlogAccountKeysTree)->second;
  // Compact, through the leaf record the verifier reads: the bytes its audit rebuilds.
  const api::AccountKeyLeaf leaf{.user_id = std::string(user_id),
                                 .identity_version = identity_version,
                                 .account_id_pub = std::string(key_hex),
                                 .seq = static_cast<std::int64_t>(tree.leaves.size())};
  // `seq` was taken before the append, so it is the leaf's own index from zero: the first leaf has
  // 0.
  std::string data = api::to_wire_json(leaf).dump();
  tlog_append(world, kTlogAccountKeysTree, tree.tenant, data);
  world.published_identities[std::string(user_id)] = {identity_version, std::string(key_hex)};
  return data;
}

// Builds and signs a key set naming the log key and both trees, without changing `world`. A
// stranger's key is fresh on each call and kept nowhere, so its result is well formed but not
// signed by the root.
std::expected<ordered_json, std::string> tlog_key_set(const TlogWorld& world, TlogKeySetSigner signer,
                                                      std::uint64_t issued_at_ms,
                                                      std::optional<std::uint64_t> not_after_ms) {
  TlogKey signing = world.root;
  if (signer == TlogKeySetSigner::stranger) {
    crypto::Bytes seed(32);
    if (!crypto::random_fill(seed)) return std::unexpected(std::string("no random bytes for a stranger's key"));
    auto stranger = key_from_seed(seed);
    if (!stranger) return std::unexpected(stranger.error());
    signing = std::move(*stranger);
  }
  // This one list feeds both the signed message and the statement, so names and order agree in the
  // two.
  const std::vector<std::string> trees = {std::string(kAccountKeysLabel), std::string(kBinariesLabel)};
  crypto::Bytes message;
  put_text(message, kKeySetLabel);
  put_u32(message, 1);
  put_u64(message, issued_at_ms);
  // A missing expiry is signed as 0, while the statement keeps it as missing.
  put_u64(message, not_after_ms.value_or(0));
  put_u32(message, 1);
  // The key id and tree names vary in length, so each follows its own length. The public key needs
  // none, as ML-DSA-44 keys have one fixed size.
  put_u32(message, static_cast<std::uint32_t>(world.log.key_id.size()));
  put_text(message, world.log.key_id);
  message.insert(message.end(), world.log.public_key.begin(), world.log.public_key.end());
  put_u64(message, 0);
  put_u32(message, static_cast<std::uint32_t>(trees.size()));
  for (const auto& tree : trees) {
    put_u32(message, static_cast<std::uint32_t>(tree.size()));
    put_text(message, tree);
  }
  // Must carry the same values as the message above, or the signature won't verify. `root_key_id`
  // names the key that really signed, a stranger's included.
  const api::KeySetStatement statement{
      .format_version = 1,
      .issued_at_ms = issued_at_ms,
      .not_after_ms = not_after_ms,
      .signers = {{.key_id = world.log.key_id, .public_key = tlog_hex(world.log.public_key), .trees = trees}},
      .signature = sign_hex(signing, message),
      .root_key_id = signing.key_id};
  return api::to_wire_json(statement);
}

// log.json stores heads in this form too, so read_world_json depends on its field names.
ordered_json tlog_head_json(const TlogHead& head) {
  return api::to_wire_json(api::SignedTreeHead{.tree_size = head.tree_size,
                                               .root_hash = head.root_hash,
                                               .timestamp = head.timestamp,
                                               .signature = head.signature,
                                               .key_id = head.key_id});
}

}  // namespace venlox::testbed
