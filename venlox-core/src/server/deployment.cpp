/*
 * Fetches the document that describes a server's deployment and keeps a copy in a folder of its
 * own for each server slug. fetch_deployment sends the request through perform_request, which
 * other server code shares, and turns failures into error codes for the user while the details go
 * to the log. The cache functions work on a folder the caller names, which server_dir_for derives
 * from the origin.
 */
#include "venlox/core/server/deployment.hpp"

#include <boost/asio/thread_pool.hpp>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kDeploymentFile = "deployment.json";
constexpr std::string_view kDeploymentPath = "/v1/deployment";

// An untrusted certificate shows as the TLS layer's invalid-certificate error somewhere in
// the chain of causes.
bool is_certificate_rejection(const SendError& error) {
  // The TLS error may be wrapped in others, so the whole chain is searched; dynamic_cast gives
  // null for causes of another type.
  for (auto cause = error.cause(); cause; cause = cause->cause()) {
    const auto* tls = dynamic_cast<const net::TlsError*>(cause.get());
    if (tls && tls->kind() == net::TlsError::Kind::InvalidCertificate) return true;
  }
  return false;
}

}  // namespace

std::expected<Deployment, api::JsonError> read_deployment(std::string_view text) {
  return api::read_wire_text<Deployment>(text);
}

// Falls back to an empty object if encoding fails, so callers get JSON text either way.
std::string deployment_text(const Deployment& deployment) { return api::to_wire_text(deployment).value_or("{}"); }

std::string server_slug(std::string_view origin) {
  std::string replaced;
  for (std::size_t i = 0; i < origin.size();) {
    if (origin.substr(i, 3) == "://") {
      replaced += '_';
      i += 3;
    } else {
      replaced += origin[i++];
    }
  }
  std::string slug;
  for (std::size_t i = 0; i < replaced.size();) {
    std::size_t len = 0;
    // Decodes whole characters, so a multi-byte one becomes a single underscore, not one for each
    // byte.
    const char32_t c = text::decode_utf8_at(replaced, i, len);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    slug += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return slug;
}

std::filesystem::path server_dir_for(const std::filesystem::path& data_dir, std::string_view origin) {
  return data_dir / "servers" / server_slug(origin);
}

CoreResult<void> write_deployment_cache(const std::filesystem::path& folder, const Deployment& deployment) {
  IoResult written = create_private_dir(folder);
  // The folder must exist before the file can be written; if creating it fails, that error is the
  // one returned.
  if (written) written = write_private_file_atomic(folder / kDeploymentFile, deployment_text(deployment));
  if (!written) return std::unexpected(CoreError::message(io_error_text(written.error())));
  return {};
}

// A missing file and a malformed one both give nullopt, so the caller cannot tell them apart.
std::optional<Deployment> read_deployment_cache(const std::filesystem::path& folder) {
  auto text = read_file_text(folder / kDeploymentFile);
  if (!text) return std::nullopt;
  auto deployment = read_deployment(*text);
  if (!deployment) return std::nullopt;
  return std::move(*deployment);
}

// Runs the blocking client call on the pool and resumes with its result, so the awaiting coroutine
// does not hold up its own thread.
asio::awaitable<std::expected<net::BufferedResponse, SendError>> perform_request(
    asio::thread_pool& pool, std::shared_ptr<const net::HttpClient> client, net::HttpRequest request) {
  // The closure takes over client and request, which keeps both alive for as long as the pool
  // thread works with them.
  auto exchange = [client = std::move(client), request = std::move(request)] { return client->perform(request); };
  auto exchange_call = on_blocking_pool(pool, std::move(exchange));
  auto result = co_await std::move(exchange_call);
  // These answers are read whole here: one too large to hold fails the exchange.
  if (result && result->body_error) co_return std::unexpected(SendError::tcp(result->body_error->text));
  co_return result;
}

// The given verifier decides which certificates are accepted. The connection and the whole request
// each have a limit of ten seconds.
std::shared_ptr<const net::HttpClient> build_probe_client(std::shared_ptr<const net::ServerVerifier> trust) {
  net::HttpClientOptions options;
  options.verifier = std::move(trust);
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(10);
  return std::make_shared<net::HttpClient>(std::move(options));
}

// Logs the full chain of causes, but gives the user just one of two codes: certificate not
// trusted, or server unreachable.
CoreError server_request_error(std::string_view origin, const SendError& error) {
  diag_logf("[server] {} unreachable: {}", origin, error_chain_text(error));
  return CoreError::user(is_certificate_rejection(error) ? CoreErrorCode::ServerCertificateUntrusted
                                                         : CoreErrorCode::ServerUnreachable);
}

asio::awaitable<CoreResult<Deployment>> fetch_deployment(asio::thread_pool& pool,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         std::string origin) {
  net::HttpRequest request;
  // The path starts with a slash, so origin is expected without one at its end.
  request.url = origin + std::string(kDeploymentPath);
  request.headers.emplace_back("cache-control", "no-cache");
  auto exchange = perform_request(pool, std::move(client), std::move(request));
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(server_request_error(origin, response.error()));
  if (response->status < 200 || response->status > 299) {
    diag_logf("[server] {} answered {} for {}", origin, http_status_text(response->status), kDeploymentPath);
    co_return std::unexpected(CoreError::user(CoreErrorCode::ServerNotVenlox));
  }
  // A view into the response's own buffer, which lives in this coroutine until it returns.
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto deployment = read_deployment(body);
  // A 2xx answer alone proves little, since any web server may send one; the body must also read
  // as a deployment.
  if (!deployment) {
    diag_logf("[server] {} sent no deployment document: {}", origin, deployment.error().text());
    co_return std::unexpected(CoreError::user(CoreErrorCode::ServerNotVenlox));
  }
  co_return std::move(*deployment);
}

}  // namespace venlox::core
