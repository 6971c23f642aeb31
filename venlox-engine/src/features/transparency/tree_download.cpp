/*
 * Fetches one log tree and packs it into a bundle for the verifier to judge. The key document is
 * checked against the pinned and authorised keys before the head and entries are requested, so an
 * unacceptable key costs no large download. Failures up to the entry list end the download, while
 * a missing proof does not.
 */
#include "tree_download.hpp"

#include "brindle/fetch.hpp"
#include "brindle/trust.hpp"

namespace venlox::engine::transparency {

std::expected<brindle::LogBundle, brindle::VerifierError> download_tree(
    const std::string& base_url, std::string_view tree, std::string_view tenant,
    const std::optional<std::string>& proxy_url, const KeySetOutcome& key_set, const std::vector<std::string>& pinned,
    const LeafPicker& pick, std::uint64_t now_ms) {
  std::optional<std::string_view> proxy;
  if (proxy_url) proxy = *proxy_url;
  auto agent = brindle::log_http_agent(proxy);
  if (!agent) return std::unexpected(agent.error());
  const std::string at = brindle::tree_base(brindle::log_base(base_url), tree);

  auto doc = brindle::fetch_public_key_doc(*agent, brindle::public_key_url(at));
  if (!doc) return std::unexpected(doc.error());
  // Both key sources are passed on here, and a refusal is reported as a malformed bundle with the
  // text of the refusal.
  auto trusted = brindle::trusted_served_keys(*doc, now_ms, pinned, key_set.keys);
  if (!trusted) return std::unexpected(brindle::VerifierError::malformed_bundle(trusted.error()));
  auto head = brindle::fetch_sth(*agent, brindle::latest_sth_url(at));
  if (!head) return std::unexpected(head.error());
  auto entries = brindle::fetch_entries(*agent, brindle::entries_url(at));
  if (!entries) return std::unexpected(entries.error());

  brindle::LogBundle bundle{.public_key = trusted->primary,
                            .keys = brindle::other_keys(trusted->keys, trusted->primary),
                            .heads = {*head},
                            .entries = {},
                            .tenants = {std::string(tenant)},
                            .proved = {}};
  // The picker must return positions within the list it was given, since each one indexes entries
  // directly. Proofs are requested for the size of the head fetched above, so that they belong to
  // that same head.
  for (const std::uint64_t index : pick(*entries)) {
    auto proof = brindle::fetch_inclusion_proof(*agent, brindle::inclusion_proof_url(at, head->tree_size, index));
    if (proof) bundle.proved.push_back({(*entries)[index], std::move(*proof)});
  }
  // Moved only now, because the loop above still copies the picked entries out of the list.
  bundle.entries = std::move(*entries);
  return bundle;
}

}  // namespace venlox::engine::transparency
