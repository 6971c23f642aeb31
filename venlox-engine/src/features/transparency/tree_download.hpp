#pragma once
// The download both tree checks share, blocking, with one agent: the tree's key document
// passed through the pinned and authorised keys, its latest head, the whole entry list and
// one inclusion proof for each leaf the caller picks, gathered into a bundle.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindle/documents.hpp"
#include "venlox/engine/transparency/key_set.hpp"

namespace venlox::engine::transparency {

using LeafPicker = std::function<std::vector<std::uint64_t>(const std::vector<brindle::Entry>&)>;

// A proof that cannot be fetched leaves its leaf unproved: it then shows as not included.
std::expected<brindle::LogBundle, brindle::VerifierError> download_tree(
    const std::string& base_url, std::string_view tree, std::string_view tenant,
    const std::optional<std::string>& proxy_url, const KeySetOutcome& key_set, const std::vector<std::string>& pinned,
    const LeafPicker& pick, std::uint64_t now_ms);

}  // namespace venlox::engine::transparency
