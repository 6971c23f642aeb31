#pragma once
// The join configuration of a group (wire formats, padding, how many past epochs keep
// their message secrets, resumption PSK capacity, ratchet tree extension, sender-ratchet
// window) and its stored form under "MlsGroupJoinConfig". The group holds this record
// as it is; the stored text is its exact image.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "grovekit/secret_tree.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

enum class OutgoingWireFormatPolicy : std::uint8_t { AlwaysCiphertext, AlwaysPlaintext };
enum class IncomingWireFormatPolicy : std::uint8_t { AlwaysCiphertext, AlwaysPlaintext, Mixed };

struct WireFormatPolicy {
  OutgoingWireFormatPolicy outgoing = OutgoingWireFormatPolicy::AlwaysCiphertext;
  IncomingWireFormatPolicy incoming = IncomingWireFormatPolicy::AlwaysCiphertext;
  friend bool operator==(const WireFormatPolicy&, const WireFormatPolicy&) = default;
};

// MaxEpochs n keeps the message secrets of at most n past epochs; KeepAll deletes none.
struct PastEpochDeletionPolicy {
  bool keep_all = false;
  std::uint64_t max_epochs = 0;
  static PastEpochDeletionPolicy max(std::uint64_t n) { return {false, n}; }
  static PastEpochDeletionPolicy all() { return {true, 0}; }
  friend bool operator==(const PastEpochDeletionPolicy&, const PastEpochDeletionPolicy&) = default;
};

// The library's defaults: ciphertext both ways, no padding, no past epochs, no resumption
// PSKs, no ratchet tree extension, tolerance 5 and forward distance 1000.
struct MlsGroupJoinConfig {
  WireFormatPolicy wire_format_policy;
  std::uint64_t padding_size = 0;
  PastEpochDeletionPolicy past_epoch_deletion_policy;
  std::uint64_t number_of_resumption_psks = 0;
  bool use_ratchet_tree_extension = false;
  SenderRatchetConfiguration sender_ratchet_configuration;
};
bool operator==(const MlsGroupJoinConfig& a, const MlsGroupJoinConfig& b);

// The past-epoch store's capacity for a policy: n, or for KeepAll the largest count the
// store keeps (2^63 - 1, which larger n are capped to).
std::uint64_t max_past_epochs(const PastEpochDeletionPolicy& policy);

// The stored text, exactly as the join configuration row holds it.
std::string write_join_config_json(const MlsGroupJoinConfig& config);
JsonResult<MlsGroupJoinConfig> read_join_config_json(std::string_view text);

// The same configuration as an in-memory JSON value of the stored shape, and back.
nlohmann::json join_config_to_json_value(const MlsGroupJoinConfig& config);
JsonResult<MlsGroupJoinConfig> join_config_from_json_value(const nlohmann::json& value);
JsonResult<WireFormatPolicy> wire_format_policy_from_json_value(const nlohmann::json& value);
JsonResult<PastEpochDeletionPolicy> past_epoch_deletion_policy_from_json_value(const nlohmann::json& value);
JsonResult<SenderRatchetConfiguration> sender_ratchet_configuration_from_json_value(const nlohmann::json& value);

// Field readers shared by the text and value forms.
JsonResult<MlsGroupJoinConfig> read_join_config(JsonIn& in);
JsonResult<WireFormatPolicy> read_wire_format_policy(JsonIn& in);
JsonResult<PastEpochDeletionPolicy> read_past_epoch_deletion_policy(JsonIn& in);
JsonResult<SenderRatchetConfiguration> read_sender_ratchet_configuration(JsonIn& in);

}  // namespace grovekit
