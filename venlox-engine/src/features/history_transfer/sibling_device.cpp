/*
 * Accepts a device of the same account only when its row carries a certificate that checks out
 * against the account's public key. A lookup loads that key, reads the wanted row, picks it by id,
 * then decodes its fields and checks the certificate over them. A missing or unusable row gives an
 * empty result, while a failed key load or device read is returned as an error, so a caller can
 * tell the two apart.
 */
#include "venlox/engine/history_transfer/sibling_device.hpp"

#include <charconv>
#include <limits>

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/account/account_identity.hpp"

namespace venlox::engine::history_transfer {

namespace {

// An unsigned decimal: an optional "+", then digits only, at least one, within 64 bits.
std::optional<std::uint64_t> parse_issued_at(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "12x" parses as 12 with the
  // end short of the text and is refused here. A second sign, as in "++5", fails as well because
  // only one was removed.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<crypto::Bytes> base64_bytes(std::string_view text) {
  auto bytes = api::base64_decode(text);
  if (!bytes) return std::nullopt;
  return crypto::Bytes(bytes->begin(), bytes->end());
}

}  // namespace

// Returns the device or a short reason for refusing it. The plain field checks come first, so the
// decoding and the signature check run only on a complete, unrevoked row.
std::variant<SiblingDevice, std::string> verify_sibling_row(crypto::ByteView account_pub, const core::DeviceRow& row) {
  if (row.revoked_at) return std::string("revoked");
  if (!row.device_cert || !row.cert_issued_at || !row.cert_identity_version || !row.mls_signature_pub ||
      !row.mls_signature_pub_pq) {
    return std::string("no device cert");
  }
  auto cert = base64_bytes(*row.device_cert);
  auto ed25519 = base64_bytes(*row.mls_signature_pub);
  auto mldsa = base64_bytes(*row.mls_signature_pub_pq);
  if (!cert || !ed25519 || !mldsa) return std::string("cert not base64");
  const auto issued_at = parse_issued_at(*row.cert_issued_at);
  if (!issued_at) return std::string("cert_issued_at unparseable");
  // Checked before the cast below, which would otherwise turn 4294967296 into version 0.
  if (*row.cert_identity_version < 0 || *row.cert_identity_version > std::numeric_limits<std::uint32_t>::max()) {
    return std::string("bad identity version");
  }
  const auto version = static_cast<std::uint32_t>(*row.cert_identity_version);
  if (!api::device_cert_v2_verify(account_pub, row.device_id, *ed25519, *mldsa, version, *issued_at, *cert)) {
    return std::string("device cert invalid");
  }
  // The decoded buffers are moved only now, since the check above still had to read them.
  return SiblingDevice{.device_id = row.device_id,
                       .device_name = row.device_name,
                       .last_seen = row.last_seen,
                       .device_cert = std::move(*cert),
                       .mls_signature_pub = std::move(*ed25519),
                       .mls_signature_pub_pq = std::move(*mldsa),
                       .identity_version = version,
                       .issued_at = *issued_at};
}

// Takes the rows by value so that the match can be moved out. The first match wins, and a reply
// without the wanted id gives none, whatever other rows it holds.
std::optional<core::DeviceRow> take_device_row(std::vector<core::DeviceRow> rows, std::string_view device_id) {
  for (auto& row : rows) {
    if (row.device_id == device_id) return std::move(row);
  }
  return std::nullopt;
}

asio::awaitable<core::CoreResult<crypto::Bytes>> load_account_pub(std::shared_ptr<core::AppState> state,
                                                                  std::string user_id) {
  auto pub_call = load_account_id_pub(std::move(state), std::move(user_id));
  co_return co_await std::move(pub_call);
}

asio::awaitable<core::CoreResult<std::optional<SiblingDevice>>> find_verified_sibling(
    std::shared_ptr<core::AppState> state, std::string user_id, std::string device_id) {
  auto pub_call = load_account_pub(state, user_id);
  auto account_pub = co_await std::move(pub_call);
  if (!account_pub) co_return std::unexpected(std::move(account_pub.error()));
  // Revoked rows are asked for too, so that a revoked device is logged below as "revoked" instead
  // of looking like one that does not exist.
  auto read_call = core::ds_read_devices(
      state, core::DevicesQuery{.user_id = user_id, .device_ids = {device_id}, .include_revoked = true});
  auto rows = co_await std::move(read_call);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto row = take_device_row(std::move(*rows), device_id);
  if (!row) co_return std::optional<SiblingDevice>();
  auto checked = verify_sibling_row(*account_pub, *row);
  if (auto* reason = std::get_if<std::string>(&checked)) {
    core::diag_logf("[history-transfer] sibling {} not usable: {}", device_id, *reason);
    co_return std::optional<SiblingDevice>();
  }
  co_return std::optional<SiblingDevice>(std::move(std::get<SiblingDevice>(checked)));
}

}  // namespace venlox::engine::history_transfer
