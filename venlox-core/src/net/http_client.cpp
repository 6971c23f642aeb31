#include "venlox/core/net/http_client.hpp"

#include <algorithm>
#include <cstring>

#include <curl/curl.h>

#include "venlox/tls/tls_config.hpp"

namespace venlox::core::net {

namespace {

struct Exchange {
  CURL* curl = nullptr;
  const HttpClientOptions* options = nullptr;
  std::string host;
  std::size_t response_limit = kDefaultResponseLimit;
  bool too_large = false;  // the body was refused: declared or grown beyond the limit
  BufferedResponse response;
  const StreamingBody* streaming = nullptr;
  crypto::Bytes pending;  // the unsent rest of the current streaming chunk
  std::size_t pending_at = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();  // a new head (after 100 Continue or a redirect)
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  exchange->response.headers.emplace_back(std::move(name), std::string(value));
  return size * count;
}

// Takes a piece of the body, or stops the transfer (a short count) once the body declares
// or reaches more than the request's limit, before the rest is read.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  auto& body = exchange->response.body;
  if (body.empty() && declares_more_than(exchange->response.headers, exchange->response_limit)) {
    exchange->too_large = true;
    return 0;
  }
  if (n > exchange->response_limit - body.size()) {
    exchange->too_large = true;
    body.clear();
    body.shrink_to_fit();
    return 0;
  }
  body.insert(body.end(), data, data + n);
  return n;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  while (exchange->pending_at >= exchange->pending.size()) {
    auto chunk = exchange->streaming->next_chunk();
    if (!chunk) return 0;  // end of the body
    exchange->pending = std::move(*chunk);
    exchange->pending_at = 0;
  }
  const std::size_t n = std::min(size * count, exchange->pending.size() - exchange->pending_at);
  std::memcpy(buffer, exchange->pending.data() + exchange->pending_at, n);
  exchange->pending_at += n;
  return n;
}

// Called by libcurl for each new TLS context: our certificate rule for the request's host.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  auto verifier = exchange->options->verifier ? exchange->options->verifier : builtin_roots_verifier();
  bind_server_verifier(static_cast<SSL_CTX*>(ssl_ctx), std::move(verifier), exchange->host);
  return CURLE_OK;
}

// Called once the connection (new or reused) is ready: notes its key-exchange group.
int on_connected(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  const curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(exchange->curl, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
      tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
    exchange->response.tls_group = tls::negotiated_group_name(static_cast<SSL*>(tls->internals));
  }
  return CURL_PREREQFUNC_OK;
}

// The TLS failures among libcurl's results; anything else has no TLS cause.
std::shared_ptr<const BoxedError> tls_cause(CURLcode result, const std::string& text) {
  switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return std::make_shared<TlsError>(TlsError::Kind::InvalidCertificate, text);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return std::make_shared<TlsError>(TlsError::Kind::Other, text);
    default:
      return nullptr;
  }
}

std::string version_text(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2";
    case CURL_HTTP_VERSION_3: return "HTTP/3";
    default: return "HTTP/1.1";
  }
}

void global_init_once() {
  static const bool done = [] {
    tls::install_tls_provider_once();  // before libcurl builds its first TLS context
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init_once(); }

HttpClient::~HttpClient() {
  for (void* handle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_handles_.empty()) {
      void* handle = idle_handles_.back();
      idle_handles_.pop_back();
      curl_easy_reset(static_cast<CURL*>(handle));  // keeps its live connections
      return handle;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) const {
  std::lock_guard lock(idle_mutex_);
  idle_handles_.push_back(handle);
}

namespace {
// A time-out first: a connection that timed out is never resent.
SendError::TcpFailure tcp_failure_kind(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT: return SendError::TcpFailure::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return SendError::TcpFailure::Connect;
    default: return SendError::TcpFailure::Other;
  }
}
}  // namespace

std::expected<BufferedResponse, SendError> HttpClient::perform(const HttpRequest& request) const {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected(SendError::tcp("failed to initialise the HTTP client"));
  Exchange exchange{.curl = curl, .options = &options_, .response_limit = request.response_limit};
  if (auto url = parse_url(request.url)) exchange.host = url->host;

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, std::string(tls::kGroupPreference).c_str());
  // The certificate check is ours (on_ssl_context): pin or trust store, host name included.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &exchange);
  if (options_.socks_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, ("socks5h://" + *options_.socks_proxy).c_str());
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  if (const auto* bytes = std::get_if<crypto::Bytes>(&request.body)) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
  } else if (const auto* stream = std::get_if<StreamingBody>(&request.body)) {
    exchange.streaming = stream;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
  } else if (request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (result == CURLE_WRITE_ERROR && exchange.too_large) exchange.response.body_error = body_too_large(request.response_limit);
  if (result != CURLE_OK && !exchange.response.body_error) {
    std::string text = curl_easy_strerror(result);
    if (error_text[0] != '\0') text += std::string(": ") + error_text;
    curl_easy_cleanup(curl);
    auto cause = tls_cause(result, text);
    return std::unexpected(SendError::tcp_failure(tcp_failure_kind(result), std::move(text), std::move(cause)));
  }
  long status = 0;
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  exchange.response.status = static_cast<std::uint16_t>(status);
  exchange.response.http_version = version_text(version);
  give_back(curl);
  return std::move(exchange.response);
}

}  // namespace venlox::core::net
