#include "venlox/relay/next_hop_directory.hpp"

#include <mutex>

#include "signed_document.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::relay {

namespace {

struct PayloadRelay {
  std::string addr;
  std::string cert_b64;
};

struct PayloadPeer {
  std::vector<std::string> parked_at;
};

// The core reads one more field of the same document; here it is skipped like any unknown key.
struct DirectoryPayload {
  std::uint32_t version = 0;
  std::optional<std::string> type;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::vector<PayloadRelay> relays;
  std::vector<PayloadPeer> peers;
};

constexpr api::WireField<PayloadRelay> kRelayFields[] = {
    api::field<&PayloadRelay::addr>("addr"),
    api::field<&PayloadRelay::cert_b64>("cert_b64", api::Absent::or_default),
};
constexpr api::WireRecord<PayloadRelay> kRelay{"struct PayloadRelay", kRelayFields, api::WireForms::object_or_array};
constexpr api::WireField<PayloadPeer> kPeerFields[] = {
    api::field<&PayloadPeer::parked_at>("parked_at", api::Absent::or_default),
};
constexpr api::WireRecord<PayloadPeer> kPeer{"struct PayloadPeer", kPeerFields, api::WireForms::object_or_array};
constexpr api::WireField<DirectoryPayload> kPayloadFields[] = {
    api::field<&DirectoryPayload::version>("version"),
    api::field<&DirectoryPayload::type>("type"),
    api::field<&DirectoryPayload::issued_at>("issued_at"),
    api::field<&DirectoryPayload::expires_at>("expires_at"),
    api::field<&DirectoryPayload::relays>("relays", api::Absent::or_default),
    api::field<&DirectoryPayload::peers>("peers", api::Absent::or_default),
};
constexpr api::WireRecord<DirectoryPayload> kPayload{"struct DirectoryPayload", kPayloadFields,
                                                     api::WireForms::object_or_array};

const api::WireRecord<PayloadRelay>& wire_record(std::type_identity<PayloadRelay>) { return kRelay; }
const api::WireRecord<PayloadPeer>& wire_record(std::type_identity<PayloadPeer>) { return kPeer; }
const api::WireRecord<DirectoryPayload>& wire_record(std::type_identity<DirectoryPayload>) { return kPayload; }

using E = DirectoryError;


bool taken(const std::vector<NextHop>& entries, const SocketAddress& addr) {
  for (const auto& entry : entries) {
    if (same_socket_address(entry.addr, addr)) return true;
  }
  return false;
}

// Relays first, then parked peers' relay addresses; the first listing of an address wins and
// what does not parse as a numeric socket address is left out.
std::vector<NextHop> build_entries(const DirectoryPayload& payload) {
  std::vector<NextHop> entries;
  for (const auto& relay : payload.relays) {
    const auto addr = parse_socket_address(text::trim_unicode_white_space(relay.addr));
    if (!addr || taken(entries, *addr)) continue;
    const std::string_view cert_text = text::trim_unicode_white_space(relay.cert_b64);
    auto cert = cert_text.empty() ? std::nullopt : std::optional(api::base64_decode(cert_text));
    entries.push_back({*addr, cert && *cert ? std::move(**cert) : crypto::Bytes{}});
  }
  for (const auto& peer : payload.peers) {
    for (const auto& text : peer.parked_at) {
      const auto addr = parse_socket_address(text::trim_unicode_white_space(text));
      if (!addr || taken(entries, *addr)) continue;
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
  const auto payload_bytes = verify_envelope(envelope, *pinned_key_text);
  if (!payload_bytes) return std::unexpected(document_error_of<DirectoryError>(payload_bytes.error()));
  const auto payload = api::read_wire_text<DirectoryPayload>(bytes_as_text(*payload_bytes));
  if (!payload) return std::unexpected(E(E::MalformedPayload{}));
  if (payload->version != 1) return std::unexpected(E(E::UnsupportedVersion{payload->version}));
  if (payload->type && *payload->type != kDirectoryType) return std::unexpected(E(E::WrongType{*payload->type}));
  if (now >= payload->expires_at) return std::unexpected(E(E::Expired{now, payload->expires_at}));
  // Counted as listed, before any relay is found unusable.
  if (payload->relays.empty()) return std::unexpected(E(E::NoRelays{}));
  auto entries = build_entries(*payload);

  std::unique_lock write(directory.lock);
  if (directory.entries && payload->issued_at < directory.issued_at)
    return std::unexpected(E(E::RolledBack{payload->issued_at, directory.issued_at}));
  directory.entries = std::move(entries);
  directory.issued_at = payload->issued_at;
  directory.expires_at = payload->expires_at;
  return {};
}

}  // namespace venlox::relay
