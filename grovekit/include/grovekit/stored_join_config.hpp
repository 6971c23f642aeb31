#pragma once
// The join configuration of a group (wire formats, padding, how many past epochs keep
// their message secrets, resumption PSK capacity, ratchet tree extension, sender-ratchet
// window) and its stored form under "MlsGroupJoinConfig". The records are plain stored
// records; the group's own configuration converts to and from them.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "grovekit/secret_tree.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

enum class StoredOutgoingWireFormat : std::uint8_t { AlwaysCiphertext, AlwaysPlaintext };
enum class StoredIncomingWireFormat : std::uint8_t { AlwaysCiphertext, AlwaysPlaintext, Mixed };

struct StoredWireFormatPolicy {
  StoredOutgoingWireFormat outgoing = StoredOutgoingWireFormat::AlwaysCiphertext;
  StoredIncomingWireFormat incoming = StoredIncomingWireFormat::AlwaysCiphertext;
  friend bool operator==(const StoredWireFormatPolicy&, const StoredWireFormatPolicy&) = default;
};

// MaxEpochs n keeps the message secrets of at most n past epochs; KeepAll deletes none.
struct StoredPastEpochPolicy {
  bool keep_all = false;
  std::uint64_t max_epochs = 0;
  static StoredPastEpochPolicy max(std::uint64_t n) { return {false, n}; }
  static StoredPastEpochPolicy all() { return {true, 0}; }
  friend bool operator==(const StoredPastEpochPolicy&, const StoredPastEpochPolicy&) = default;
};

struct StoredJoinConfig {
  StoredWireFormatPolicy wire_format_policy;
  std::uint64_t padding_size = 0;
  StoredPastEpochPolicy past_epoch_deletion_policy;
  std::uint64_t number_of_resumption_psks = 0;
  bool use_ratchet_tree_extension = false;
  SenderRatchetConfiguration sender_ratchet_configuration;
};
bool operator==(const StoredJoinConfig& a, const StoredJoinConfig& b);

// The stored text, exactly as the join configuration row holds it.
std::string write_join_config_json(const StoredJoinConfig& config);
JsonResult<StoredJoinConfig> read_join_config_json(std::string_view text);

// The same configuration as an in-memory JSON value of the stored shape, and back.
nlohmann::json join_config_to_json_value(const StoredJoinConfig& config);
JsonResult<StoredJoinConfig> join_config_from_json_value(const nlohmann::json& value);
JsonResult<StoredWireFormatPolicy> wire_format_policy_from_json_value(const nlohmann::json& value);
JsonResult<StoredPastEpochPolicy> past_epoch_deletion_policy_from_json_value(const nlohmann::json& value);
JsonResult<SenderRatchetConfiguration> sender_ratchet_configuration_from_json_value(const nlohmann::json& value);

// Field readers shared by the text and value forms.
JsonResult<StoredWireFormatPolicy> read_wire_format_policy(JsonIn& in);
JsonResult<StoredPastEpochPolicy> read_past_epoch_deletion_policy(JsonIn& in);
JsonResult<SenderRatchetConfiguration> read_sender_ratchet_configuration(JsonIn& in);

}  // namespace grovekit
