#include "venlox/engine/import/import_http_client.hpp"

#include <charconv>
#include <mutex>
#include <utility>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/server_trust.hpp"
#include "venlox/core/net/streamed_exchange.hpp"
#include "venlox/core/net/url_reading.hpp"
#include "venlox/core/session_slots.hpp"

namespace venlox::engine::import {

namespace {

struct ImportClientSlot {
  std::once_flag made;
  std::shared_ptr<const ImportHttpClient> client;
};

// The test server's certificate when one is given, else the system's roots (read when the
// first download needs them).
std::shared_ptr<const core::net::ServerVerifier> import_verifier(const ImportHttpSettings& settings) {
  if (settings.trusted_certificate_pem) return core::net::verifier_trusting_pem(*settings.trusted_certificate_pem);
  return core::net::build_server_verifier(std::nullopt);
}

// The settings as the core client's: the time limit bounds the connection too.
core::net::HttpClientOptions import_client_options(const ImportHttpSettings& settings) {
  return core::net::HttpClientOptions{.verifier = import_verifier(settings), .connect_timeout = settings.total_timeout};
}

// What every request of the client shares: HTTPS only (checked before anything connects),
// no redirect followed (the client follows none; a redirect is answered as it came), the
// time limit (and no speed rule before it) and the test listener.
core::net::StreamedRequest import_get(const ImportHttpClient& client, const std::string& url) {
  return core::net::StreamedRequest{.url = url,
                                    .rules = {.https_only = true, .connect_to = client.settings.connect_to},
                                    .overall_timeout = client.settings.total_timeout,
                                    .low_speed_limit = false};
}

std::string request_failure(const core::SendError& error) { return "import request failed: " + error.failure_name(); }

// The length an answer declares, when its Content-Length reads as a number.
std::optional<std::uint64_t> declared_length(const core::net::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) return length;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const ImportHttpClient> build_import_http_client(ImportHttpSettings settings) {
  auto http = std::make_shared<const core::net::HttpClient>(import_client_options(settings));
  return std::make_shared<const ImportHttpClient>(ImportHttpClient{std::move(settings), std::move(http)});
}

std::shared_ptr<const ImportHttpClient> import_http_client(core::ProcessContext& process) {
  auto slot = core::process_slots_of<ImportClientSlot>(process);
  std::call_once(slot->made, [&] {
    auto settings = import_http_settings_from_environment();
    if (!settings) {
      core::diag_logf("[import] no download client: {}", settings.error());
      return;
    }
    slot->client = build_import_http_client(std::move(*settings));
  });
  return slot->client;
}

std::optional<std::string> resolve_import_location(const std::string& base, const std::string& location) {
  return core::net::resolve_url_reference(base, location);
}

std::expected<ImportHttpResponse, std::string> import_http_get(const ImportHttpClient& client, const std::string& url) {
  ImportHttpResponse response;
  auto request = import_get(client, url);
  request.on_body = [&](crypto::ByteView piece) {
    response.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  auto answer = core::net::exchange_streamed(*client.http, request);
  if (!answer) return std::unexpected(request_failure(answer.error()));
  response.status = answer->status;
  response.headers = std::move(answer->headers);
  return response;
}

std::expected<StreamEnd, std::string> import_http_stream(const ImportHttpClient& client, const std::string& url,
                                                         const std::function<StreamStep(const ImportHttpHead&)>& on_head,
                                                         const std::function<StreamStep(std::string_view)>& on_chunk) {
  auto request = import_get(client, url);
  bool head_seen = false;  // the head is delivered once: trailers that end in a blank line are not a head
  request.on_head = [&](std::uint16_t status, const core::net::HeaderList& headers) {
    if (std::exchange(head_seen, true)) return true;
    const ImportHttpHead head{.status = status, .headers = headers, .content_length = declared_length(headers)};
    return on_head(head) == StreamStep::go_on;
  };
  request.on_body = [&](crypto::ByteView piece) {
    return on_chunk(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())) == StreamStep::go_on;
  };
  auto answer = core::net::exchange_streamed(*client.http, request);
  if (!answer) return std::unexpected(request_failure(answer.error()));
  return answer->body_stopped ? StreamEnd::stopped : StreamEnd::complete;
}

}  // namespace venlox::engine::import
