// Passive-client conformance vectors: a client joins by welcome, then takes in every
// epoch's proposals and commit and must reach the published epoch authenticator each
// time. Every passive-client-* file found among the vectors is run.
#include <set>

#include "grovekit/incoming.hpp"
#include "key_package_store.hpp"
#include "grovekit/welcome_join.hpp"
#include "memory_storage.hpp"
#include "mls_vectors.hpp"

using namespace grovekit;
using namespace grovekit::testing;

namespace {

// Storage that also answers for the case's external PSKs.
class PskStorage : public MemoryStorage {
 public:
  std::map<Bytes, Bytes> external_psks;
  std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId& id) override {
    auto it = external_psks.find(id.psk_id);
    if (id.psk_type != PskType::External || it == external_psks.end()) return std::optional<Secret>{};
    return std::optional<Secret>(Secret::adopt(Bytes(it->second)));
  }
};

std::optional<MlsMessage> message_of(const Bytes& bytes) {
  auto m = decode_exact_with(bytes, [](Reader& r) { return decode_mls_message(r); });
  if (!m) return std::nullopt;
  return std::move(*m);
}

bool same_secret(const Secret& s, const Bytes& expected) {
  return std::ranges::equal(s.view(), expected);
}

// Runs one case; returns an empty string on success, else what went wrong.
std::string run_passive_case(const nlohmann::json& c) {
  PskStorage storage;
  for (const auto& psk : c.at("external_psks")) storage.external_psks[hex_field(psk, "psk_id")] = hex_field(psk, "psk");
  auto kp_message = message_of(hex_field(c, "key_package"));
  const auto* kp = kp_message ? std::get_if<KeyPackage>(&kp_message->body) : nullptr;
  if (!kp) return "key package does not decode";
  const KeyPackageBundle bundle{*kp, Secret::adopt(hex_field(c, "init_priv")),
                                Secret::adopt(hex_field(c, "encryption_priv"))};
  auto welcome_message = message_of(hex_field(c, "welcome"));
  const auto* welcome = welcome_message ? std::get_if<Welcome>(&welcome_message->body) : nullptr;
  if (!welcome) return "welcome does not decode";
  std::optional<NodeVector> tree;
  if (!c.at("ratchet_tree").is_null()) {
    auto nodes = decode_exact_with(hex_field(c, "ratchet_tree"), [](Reader& r) { return read_node_vector(r); });
    if (!nodes) return "ratchet tree does not decode";
    tree = std::move(*nodes);
  }
  MlsGroupJoinConfig config;
  config.wire_format_policy.incoming = IncomingWireFormatPolicy::Mixed;
  config.number_of_resumption_psks = 1024;  // commits may name resumption PSKs of any earlier epoch
  if (!write_key_package_bundle(storage, key_package_reference(*kp).value(), bundle)) return "key package not stored";
  // The vectors' key packages carry the lifetimes they were made with, which ended in 2024
  // and 2025; what the vectors check is the join itself, so lifetimes are left out here.
  auto group = join_from_welcome(storage, *welcome, config, std::move(tree), /*skip_lifetime=*/true);
  if (!group) return "join: " + group.error().message();
  if (!same_secret(epoch_authenticator(*group), hex_field(c, "initial_epoch_authenticator")))
    return "initial epoch authenticator differs";

  std::size_t epoch_number = 0;
  for (const auto& epoch : c.at("epochs")) {
    ++epoch_number;
    const std::string where = fmt::format("epoch {}: ", epoch_number);
    for (const auto& p : epoch.at("proposals")) {
      auto message = message_of(from_hex(p.get<std::string>()));
      if (!message) return where + "proposal does not decode";
      auto processed = process_message(*group, storage, *message);
      if (!processed) return where + "proposal: " + processed.error().message();
      auto* proposal = std::get_if<ReceivedProposal>(&processed->content);
      if (!proposal) return where + "proposal message did not give a proposal";
      group->pending_proposals.push_back(std::move(proposal->proposal));
    }
    auto commit = message_of(hex_field(epoch, "commit"));
    if (!commit) return where + "commit does not decode";
    auto processed = process_message(*group, storage, *commit);
    if (!processed) return where + "commit: " + processed.error().message();
    auto* staged = std::get_if<StagedCommit>(&processed->content);
    if (!staged) return where + "commit message did not give a staged commit";
    if (auto merged = merge_commit_into_group(*group, storage, std::move(*staged)); !merged)
      return where + "merge: " + merged.error().message();
    if (!same_secret(epoch_authenticator(*group), hex_field(epoch, "epoch_authenticator")))
      return where + "epoch authenticator differs";
  }
  return {};
}

std::set<std::string> passive_client_files() {
  std::set<std::string> names{"passive-client-welcome.json", "passive-client-handling-commit.json"};
  for (const auto& path : venlox::testsupport::all_vector_json_files()) {
    const std::string name = path.filename().string();
    if (name.starts_with("passive-client-")) names.insert(name);
  }
  return names;
}

}  // namespace

TEST(PassiveClientVectors, EveryFilePasses) {
  for (const auto& name : passive_client_files()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(run_vector_file(name, [](const nlohmann::json& c, FileTally& tally) {
      const std::string failure = run_passive_case(c);
      tally.check(failure.empty(), fmt::format("suite {}: {}", c.at("cipher_suite").get<int>(), failure));
    }));
  }
}
