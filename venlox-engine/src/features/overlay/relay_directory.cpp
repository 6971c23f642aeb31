#include "venlox/engine/overlay/relay_directory.hpp"

#include <fmt/format.h>

#include "venlox/core/http_status.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/relay/directory_schedule.hpp"
#include "venlox/relay/envelope.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::overlay {

namespace {

using core::DirectoryError;

DirectoryError directory_error_of(const relay::EnvelopeError& error) {
  using K = relay::EnvelopeError::Kind;
  switch (error.kind) {
    case K::MalformedEnvelope: return DirectoryError::malformed_envelope();
    case K::BadBase64: return DirectoryError::bad_base64(error.field);
    case K::BadPinnedKey:
    case K::BadPinnedMldsaKey: return DirectoryError::bad_pinned_key();
    case K::BadSignatureLen: return DirectoryError::bad_signature_len();
    case K::BadSignature:
    case K::MissingMldsaSignature:
    case K::BadMldsaSignature: break;
  }
  return DirectoryError::bad_signature();
}

}  // namespace

asio::awaitable<std::expected<crypto::Bytes, core::DirectoryError>> fetch_bytes(core::net::NetContext& net,
                                                                                 asio::thread_pool& blocking,
                                                                                 std::string url) {
  auto client = core::net::shared_http_client(net, nullptr);
  auto exchange = [client, url] {
    return client->perform(core::net::HttpRequest{.method = "GET",
                                                  .url = url,
                                                  .response_limit = kDocumentBodyCap,
                                                  .overall_timeout = kDocumentFetchTimeout});
  };
  auto exchange_call = core::on_blocking_pool(blocking, std::move(exchange));
  auto response = co_await std::move(exchange_call);
  if (!response) co_return std::unexpected(DirectoryError::fetch(response.error().display()));
  if (response->status >= 400)
    co_return std::unexpected(
        DirectoryError::fetch(fmt::format("HTTP status {} for url ({})", core::http_status_text(response->status), url)));
  if (response->body_error) {
    if (response->body_error->kind == core::net::BodyError::Kind::TooLarge)
      co_return std::unexpected(DirectoryError::fetch(fmt::format("body over {} bytes", kDocumentBodyCap)));
    co_return std::unexpected(DirectoryError::fetch(response->body_error->text));
  }
  co_return std::move(response->body);
}

DirectoryResult verify_directory(std::string_view envelope, std::string_view pinned_key, std::int64_t now) {
  if (pinned_key.empty()) return std::unexpected(DirectoryError::bad_pinned_key());
  const auto payload = relay::verify_envelope(envelope, pinned_key);
  if (!payload) return std::unexpected(directory_error_of(payload.error()));
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  auto directory = api::read_wire_text<Directory>(text);
  if (!directory) return std::unexpected(DirectoryError::malformed_payload());
  if (directory->version != 1) return std::unexpected(DirectoryError::unsupported_version(directory->version));
  if (directory->type && *directory->type != kDirectoryType)
    return std::unexpected(DirectoryError::wrong_type(*directory->type));
  if (now >= directory->expires_at) return std::unexpected(DirectoryError::expired(now, directory->expires_at));
  if (directory->relays.empty()) return std::unexpected(DirectoryError::empty_relays());
  return std::move(*directory);
}

std::string anchor_path(const RevocationAnchor& anchor) {
  const std::string_view path = anchor.path ? text::trim_unicode_white_space(*anchor.path) : std::string_view{};
  return path.empty() ? std::string(kDefaultRevocationPath) : std::string(path);
}

std::string revocation_list_url(std::string_view directory_url, std::string_view path) {
  return relay::revocation_list_url(directory_url, text::trim_unicode_white_space(path));
}

void set_anchor(RevocationGate& gate, const Directory& directory) {
  std::lock_guard lock(gate.mutex);
  if (directory.revocation) {
    gate.required_seq = directory.revocation->seq;
    gate.list_required = !(directory.revocation->count && *directory.revocation->count == 0);
  } else {
    gate.required_seq = 0;
    gate.list_required = false;
  }
}

std::expected<std::uint64_t, relay::RevocationError> gate_apply(RevocationGate& gate, std::string_view envelope,
                                                                 std::int64_t now) {
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(gate.mutex);
    floor = gate.required_seq;
  }
  return relay::apply_signed(*gate.set, envelope, now, floor);
}

bool gate_list_required(RevocationGate& gate) {
  std::lock_guard lock(gate.mutex);
  return gate.list_required;
}

}  // namespace venlox::engine::overlay
