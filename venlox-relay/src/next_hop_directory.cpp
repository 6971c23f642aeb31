/*
 * Turns a signed directory into the list of next hops that next_hop_policy consults.
 * apply_directory verifies the envelope, checks the payload, builds the entries and only then
 * takes the lock to replace what is held. A failure at any step leaves the previous directory as
 * it was. Entries, issue time and expiry change together under the write lock, so a reader never
 * sees a mix of two directories.
 */
#include "venlox/relay/next_hop_directory.hpp"

#include <mutex>

#include "signed_document.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/relay_directory.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace {

using E = DirectoryError;

bool taken(const std::vector<NextHop>& entries, const SocketAddress& addr) {
  for (const auto& entry : entries) {
    if (same_socket_address(entry.addr, addr)) return true;
  }
  return false;
}

// Relays first, then parked peers' relay addresses; the first listing of an address wins and
// what does not parse as a numeric socket address is left out.
std::vector<NextHop> build_entries(const api::RelayDirectory& payload) {
  std::vector<NextHop> entries;
  for (const auto& relay : payload.relays) {
    const auto addr = parse_socket_address(text::trim_unicode_white_space(relay.addr));
    if (!addr || taken(entries, *addr)) continue;
    const std::string_view cert_text = text::trim_unicode_white_space(relay.cert_b64);
    // A missing certificate and one that is not valid base64 end alike: the relay stays listed
    // with empty certificate bytes.
    auto cert = cert_text.empty() ? std::nullopt : std::optional(api::base64_decode(cert_text));
    entries.push_back({*addr, cert && *cert ? std::move(**cert) : crypto::Bytes{}});
  }
  for (const auto& peer : payload.peers) {
    for (const auto& text : peer.parked_at) {
      const auto addr = parse_socket_address(text::trim_unicode_white_space(text));
      if (!addr || taken(entries, *addr)) continue;
      // Parked addresses carry no certificate, so they count as listed but cannot identify a relay
      // as our own.
      entries.push_back({*addr, {}});
    }
  }
  return entries;
}

}  // namespace

NextHopDirectoryHandle new_next_hop_directory() { return std::make_shared<NextHopDirectory>(); }

std::expected<void, DirectoryError> apply_directory(NextHopDirectory& directory, std::string_view envelope,
                                                    const std::optional<std::string>& pinned_key_text,
                                                    std::int64_t now) {
  if (!pinned_key_text) return std::unexpected(E(E::NotConfigured{}));
  // The signature is checked before the payload is parsed, so the fields below come from bytes the
  // pinned key has signed.
  const auto payload_bytes = verify_envelope(envelope, *pinned_key_text);
  if (!payload_bytes) return std::unexpected(document_error_of<DirectoryError>(payload_bytes.error()));
  // A relay node needs only the addresses and certificates: what it does not use may be left out.
  const auto payload = api::read_wire_text_with_defaults<api::RelayDirectory>(bytes_as_text(*payload_bytes));
  if (!payload) return std::unexpected(E(E::MalformedPayload{}));
  if (payload->version != 1) return std::unexpected(E(E::UnsupportedVersion{payload->version}));
  if (payload->type && *payload->type != kDirectoryType) return std::unexpected(E(E::WrongType{*payload->type}));
  if (now >= payload->expires_at) return std::unexpected(E(E::Expired{now, payload->expires_at}));
  // Counted as listed, before any relay is found unusable.
  if (payload->relays.empty()) return std::unexpected(E(E::NoRelays{}));
  // Built before locking, so readers wait only for the swap. The list may come out empty if no
  // address parses; it still counts as a held directory.
  auto entries = build_entries(*payload);

  std::unique_lock write(directory.lock);
  // With 100 held, 99 is refused while 100 is accepted again, so the same directory can be
  // reapplied. The check applies even when the held one has expired, and not before a first one is
  // stored.
  if (directory.entries && payload->issued_at < directory.issued_at)
    return std::unexpected(E(E::RolledBack{payload->issued_at, directory.issued_at}));
  directory.entries = std::move(entries);
  directory.issued_at = payload->issued_at;
  directory.expires_at = payload->expires_at;
  return {};
}

}  // namespace venlox::relay
