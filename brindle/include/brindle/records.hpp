#pragma once
// The records two tenants carry in their leaves: one AccountKeyLeaf per published account
// identity key ("account-key"), one BinaryRecord per released artifact ("binaries").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "brindle/merkle.hpp"
#include "venlox/api/wire_record.hpp"

namespace brindle {

inline constexpr std::string_view kAccountKeyTenant = "account-key";
inline constexpr std::string_view kBinariesTenant = "binaries";

using AccountKeyLeaf = venlox::api::AccountKeyLeaf;

enum class Layer : std::uint8_t { Payload, Signed, Exe };
// "Payload", "Signed", "Exe": how messages show a layer.
std::string_view layer_display_name(Layer layer);
// "payload", "signed", "exe": the written form.
std::string_view layer_wire_name(Layer layer);
std::span<const std::string_view> wire_kind_names(std::type_identity<Layer>);

struct Toolchain {
  std::string rustc;
  std::string node;
  std::string pnpm;
  std::string runner_image;
  std::uint64_t source_date_epoch = 0;
  friend bool operator==(const Toolchain&, const Toolchain&) = default;
};

struct BinaryRecord {
  std::string release_tag;
  std::string commit;
  std::string platform;
  std::string arch;
  std::string bundle;
  std::string artifact_name;
  Layer layer = Layer::Payload;
  std::string payload_sha256;
  std::string artifact_sha256;
  Toolchain toolchain;
  std::string provenance_uri;
  friend bool operator==(const BinaryRecord&, const BinaryRecord&) = default;
};

const venlox::api::WireRecord<Toolchain>& wire_record(std::type_identity<Toolchain>);
const venlox::api::WireRecord<BinaryRecord>& wire_record(std::type_identity<BinaryRecord>);

// One JSON value holding the record; the failure is the reader's text with its position.
std::expected<AccountKeyLeaf, std::string> read_account_key_leaf(std::span<const std::uint8_t> data);
std::expected<BinaryRecord, std::string> read_binary_record(std::span<const std::uint8_t> data);

// Compact JSON, keys in declaration order: the leaf data the audit rebuilds.
Bytes account_key_leaf_data(const AccountKeyLeaf& leaf);
Entry account_key_entry(const AccountKeyLeaf& leaf);

}  // namespace brindle
