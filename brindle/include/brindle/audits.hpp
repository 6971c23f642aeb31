#pragma once
// The rules the verifier holds the two trees' contents to, as tenant validators of an
// EntryLog: identity versions of one user never repeat or go back; release records are
// contiguous per release, never fork, and derived artifacts follow their payload. Also the
// selections of one user's leaves and one release's records, and the whole check of one
// release against the binaries tree.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindle/documents.hpp"
#include "brindle/merkle.hpp"
#include "brindle/records.hpp"

namespace brindle {

std::expected<void, LogError> account_key_validator(const std::vector<const Entry*>& earlier, const Entry& candidate);
std::expected<void, LogError> binaries_validator(const std::vector<const Entry*>& earlier, const Entry& candidate);

std::vector<std::pair<std::uint64_t, AccountKeyLeaf>> user_leaves(const std::vector<Entry>& entries,
                                                                  std::string_view user_id);
std::vector<std::pair<std::uint64_t, BinaryRecord>> release_records(const std::vector<Entry>& entries,
                                                                    std::string_view release_tag);

struct ReleaseArtifact {
  std::string platform;
  std::string arch;
  std::string bundle;
  Layer layer = Layer::Payload;
  std::string artifact_name;
  std::string payload_sha256;
  std::string artifact_sha256;
  std::string provenance_uri;
  Toolchain toolchain;
  bool included = false;
};

struct ReleaseReport {
  std::string release_tag;
  bool found = false;
  std::string root_hex;
  std::uint64_t sth_tree_size = 0;
  std::vector<ReleaseArtifact> artifacts;
  std::vector<std::string> violations;
  bool chain_valid = false;
};

// The report as the program shows it, artifacts in the release's order.
const venlox::api::WireRecord<ReleaseArtifact>& wire_record(std::type_identity<ReleaseArtifact>);
const venlox::api::WireRecord<ReleaseReport>& wire_record(std::type_identity<ReleaseReport>);

ReleaseReport verify_release(const LogBundle& bundle, std::string_view release_tag, std::uint64_t now_ms);

}  // namespace brindle
