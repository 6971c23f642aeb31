#include "venlox/core/net/http_client.hpp"
#include "venlox/core/net/streamed_exchange.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "venlox/tls/tls_config.hpp"

namespace venlox::core::net {

namespace {

// What the certificate check of a connection needs: the client's verifier and the host.
struct TlsBinding {
  const HttpClientOptions* options = nullptr;
  std::string host;
};

struct Exchange {
  CURL* curl = nullptr;
  TlsBinding tls;
  std::size_t response_limit = kDefaultResponseLimit;
  bool too_large = false;  // the body was refused: declared or grown beyond the limit
  BufferedResponse response;
  const StreamingBody* streaming = nullptr;
  crypto::Bytes pending;  // the unsent rest of the current streaming chunk
  std::size_t pending_at = 0;
  // The read time-out: when a byte last moved in either direction.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::steady_clock::time_point last_progress{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
};

// Ends the transfer once no byte has moved for the read time-out. libcurl's own low-speed
// rule (also set) judges a speed averaged over its last seconds, so on its own it would let
// a stall run several seconds past the limit.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* exchange = static_cast<Exchange*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down != exchange->last_down || up != exchange->last_up) {
    exchange->last_down = down;
    exchange->last_up = up;
    exchange->last_progress = now;
    return 0;
  }
  if (now - exchange->last_progress < exchange->read_timeout) return 0;
  exchange->stalled = true;
  return 1;
}

// "Name: value" with the name lowered; a line without a colon is not a header.
void add_header_line(HeaderList& headers, std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers.emplace_back(std::move(name), std::string(value));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();  // a new head (after 100 Continue or a redirect)
    return size * count;
  }
  add_header_line(exchange->response.headers, line);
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
  auto* binding = static_cast<TlsBinding*>(user);
  auto verifier = binding->options->verifier ? binding->options->verifier : builtin_roots_verifier();
  bind_server_verifier(static_cast<SSL_CTX*>(ssl_ctx), std::move(verifier), binding->host);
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

TlsBinding tls_binding(const HttpClientOptions& options, const std::string& url) {
  TlsBinding binding{.options = &options};
  if (auto parts = parse_url(url)) binding.host = parts->host;
  return binding;
}

// What every exchange sets: the target, the TLS rule (our check, the program's group
// preference), the connect time-out and the SOCKS route. `binding` and `error_text` must
// outlive the transfer.
void set_connection_options(CURL* curl, const HttpClientOptions& options, const std::string& method,
                            const std::string& url, TlsBinding& binding, char* error_text) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, std::string(tls::kGroupPreference).c_str());
  // The certificate check is ours (on_ssl_context): pin or trust store, host name included.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &binding);
  // Our check never consults the context's own store, so libcurl is given no bundle to read
  // into each new context (the distribution's takes tens of milliseconds). A context whose
  // check were not ours would then trust nothing.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (options.socks_proxy) curl_easy_setopt(curl, CURLOPT_PROXY, ("socks5h://" + *options.socks_proxy).c_str());
}

// The read time-out as libcurl's low-speed rule (less than one byte a second for that many
// seconds), and an overall limit only when the request or the client sets one, so a large
// download that keeps receiving is never cut off.
void set_time_limits(CURL* curl, const HttpClientOptions& options,
                     const std::optional<std::chrono::milliseconds>& overall) {
  const auto read_seconds = std::max<long>(
      1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.read_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, read_seconds);
  const auto limit = overall ? overall : options.request_timeout;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
}

// The request's headers for libcurl (the caller frees the list), with the 100-continue
// round trip turned off.
curl_slist* request_header_list(const HeaderList& request_headers) {
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request_headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  return curl_slist_append(headers, "Expect:");
}

// A request without a body: POST and PUT state an empty one, HEAD asks for none back.
void set_no_body(CURL* curl, const std::string& method) {
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }
}

std::pair<long, long> status_and_version(CURL* curl) {
  long status = 0;
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  return {status, version};
}

// A failed transfer as the transport reports it.
SendError transfer_failure(CURLcode result, const char* error_text);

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

SendError transfer_failure(CURLcode result, const char* error_text) {
  std::string text = curl_easy_strerror(result);
  if (error_text[0] != '\0') text += std::string(": ") + error_text;
  auto cause = tls_cause(result, text);
  return SendError::tcp_failure(tcp_failure_kind(result), std::move(text), std::move(cause))
      .named(curl_easy_strerror(result));
}
}  // namespace

std::expected<BufferedResponse, SendError> HttpClient::perform(const HttpRequest& request) const {
  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected(SendError::tcp("failed to initialise the HTTP client"));
  Exchange exchange{.curl = curl, .tls = tls_binding(options_, request.url), .response_limit = request.response_limit};

  char error_text[CURL_ERROR_SIZE] = {};
  set_connection_options(curl, options_, request.method, request.url, exchange.tls, error_text);
  set_time_limits(curl, options_, request.overall_timeout);
  exchange.read_timeout = options_.read_timeout;
  exchange.last_progress = std::chrono::steady_clock::now();
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  curl_slist* headers = request_header_list(request.headers);
  if (const auto* bytes = std::get_if<crypto::Bytes>(&request.body)) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, bytes->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
  } else if (const auto* stream = std::get_if<StreamingBody>(&request.body)) {
    exchange.streaming = stream;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
  } else {
    set_no_body(curl, request.method);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (result == CURLE_WRITE_ERROR && exchange.too_large) exchange.response.body_error = body_too_large(request.response_limit);
  if (result == CURLE_ABORTED_BY_CALLBACK && exchange.stalled) {
    curl_easy_cleanup(curl);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.read_timeout).count();
    return std::unexpected(SendError::tcp_failure(SendError::TcpFailure::TimedOut,
                                                  fmt::format("Operation timed out: nothing received for {} s", seconds),
                                                  nullptr));
  }
  if (result != CURLE_OK && !exchange.response.body_error) {
    curl_easy_cleanup(curl);
    return std::unexpected(transfer_failure(result, error_text));
  }
  const auto [status, version] = status_and_version(curl);
  exchange.response.status = static_cast<std::uint16_t>(status);
  exchange.response.http_version = version_text(version);
  give_back(curl);
  return std::move(exchange.response);
}

namespace {

struct StreamExchange {
  TlsBinding tls;
  CURL* curl = nullptr;
  const StreamedRequest* request = nullptr;
  StreamedResponse response;
  bool stopped = false;  // our callbacks ended the transfer on purpose
  // The body being sent: a buffer, or a file read at increasing offsets.
  const crypto::Bytes* buffer = nullptr;
  FileBodySource file;
  std::uint64_t sent = 0;
  std::optional<std::string> source_failure;
  // What the request's connect rules keep alive for the transfer.
  curl_slist* resolve = nullptr;
  curl_slist* connect_to = nullptr;
  ~StreamExchange() {
    curl_slist_free_all(resolve);
    curl_slist_free_all(connect_to);
  }
};

bool same_address(const curl_sockaddr& socket_address, const PinnedAddress& pinned) {
  if (socket_address.family == AF_INET && pinned.address.is_v4()) {
    sockaddr_in in{};
    std::memcpy(&in, &socket_address.addr, std::min<std::size_t>(sizeof in, socket_address.addrlen));
    return ntohs(in.sin_port) == pinned.port && ntohl(in.sin_addr.s_addr) == pinned.address.to_v4().to_uint();
  }
  if (socket_address.family == AF_INET6 && pinned.address.is_v6()) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &socket_address.addr, std::min<std::size_t>(sizeof in6, socket_address.addrlen));
    const auto bytes = pinned.address.to_v6().to_bytes();
    return ntohs(in6.sin6_port) == pinned.port && std::memcmp(in6.sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0;
  }
  return false;
}

// The connection may go to the pinned address only, whatever libcurl was told.
curl_socket_t on_pinned_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto* pinned = static_cast<const PinnedAddress*>(user);
  if (!same_address(*address, *pinned)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype, address->protocol);
}

// "host:port:address": the name resolves to the pinned address and nothing else. A literal
// address needs no entry (libcurl never looks it up).
std::string resolve_entry(const PinnedAddress& pinned) {
  const std::string address =
      pinned.address.is_v6() ? "[" + pinned.address.to_string() + "]" : pinned.address.to_string();
  return pinned.host + ":" + std::to_string(pinned.port) + ":" + address;
}

bool is_address_literal(const std::string& host) {
  boost::system::error_code not_literal;
  boost::asio::ip::make_address(host, not_literal);
  return !not_literal;
}

void set_connect_rules(CURL* curl, const ConnectRules& rules, StreamExchange& exchange) {
  if (rules.https_only) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (rules.direct) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // none, and none from the environment
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (rules.pinned) {
    if (!is_address_literal(rules.pinned->host)) {
      exchange.resolve = curl_slist_append(nullptr, resolve_entry(*rules.pinned).c_str());
      curl_easy_setopt(curl, CURLOPT_RESOLVE, exchange.resolve);
    }
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, on_pinned_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &*rules.pinned);
  }
  for (const auto& entry : rules.connect_to) exchange.connect_to = curl_slist_append(exchange.connect_to, entry.c_str());
  if (exchange.connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, exchange.connect_to);
  if (rules.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, rules.user_agent->c_str());
}

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<StreamExchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    exchange->response.headers.clear();
    return n;
  }
  if (!line.empty()) {
    add_header_line(exchange->response.headers, line);
    return n;
  }
  // The blank line that ends a head: an interim one (100 Continue) is passed over.
  long status = 0;
  curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;
  exchange->response.status = static_cast<std::uint16_t>(status);
  const auto& on_head = exchange->request->on_head;
  if (on_head && !on_head(exchange->response.status, exchange->response.headers)) {
    exchange->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<StreamExchange*>(user);
  const std::size_t n = size * count;
  const auto& on_body = exchange->request->on_body;
  if (!on_body) return n;
  if (!on_body(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(data), n))) {
    exchange->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_stream_upload(char* out, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<StreamExchange*>(user);
  const std::size_t room = size * count;
  if (exchange->buffer != nullptr) {
    const std::size_t n = std::min<std::uint64_t>(room, exchange->buffer->size() - exchange->sent);
    std::memcpy(out, exchange->buffer->data() + exchange->sent, n);
    exchange->sent += n;
    return n;
  }
  const std::uint64_t left = exchange->file.length - exchange->sent;
  if (left == 0) return 0;
  for (;;) {
    const ssize_t got = ::pread(exchange->file.fd, out, std::min<std::uint64_t>(room, left),
                                static_cast<off_t>(exchange->sent));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      exchange->source_failure = "reading the upload file: " + std::string(std::strerror(errno));
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // Sending fewer bytes than the stated length would leave the other side waiting; the
      // exchange fails here instead.
      exchange->source_failure = "the upload file ended before its stated length";
      return CURL_READFUNC_ABORT;
    }
    exchange->sent += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

}  // namespace

std::expected<StreamedResponse, SendError> exchange_streamed(const HttpClient& client, const StreamedRequest& request) {
  global_init_once();
  // A handle of its own: long transfers do not hold one of the client's pooled handles.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return std::unexpected(SendError::tcp("failed to initialise the HTTP client"));
  CURL* curl = handle.get();
  StreamExchange exchange{.tls = tls_binding(client.options(), request.url), .curl = curl, .request = &request};

  char error_text[CURL_ERROR_SIZE] = {};
  set_connection_options(curl, client.options(), request.method, request.url, exchange.tls, error_text);
  if (request.low_speed_limit) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(kStreamedLowSpeedBytesPerSecond));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kStreamedLowSpeedWindow.count()));
  }
  if (request.overall_timeout) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.overall_timeout->count()));
  set_connect_rules(curl, request.rules, exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  curl_slist* headers = request_header_list(request.headers);
  std::optional<std::uint64_t> length;
  if (const auto* shared = std::get_if<std::shared_ptr<const crypto::Bytes>>(&request.body); shared && *shared) {
    exchange.buffer = shared->get();
    length = exchange.buffer->size();
  } else if (const auto* file = std::get_if<FileBodySource>(&request.body)) {
    exchange.file = *file;
    length = file->length;
  }
  if (length) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*length));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_stream_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
  } else {
    set_no_body(curl, request.method);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode result = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (exchange.source_failure) return std::unexpected(SendError::tcp(*exchange.source_failure));
  if (result != CURLE_OK && !(exchange.stopped && result == CURLE_WRITE_ERROR)) {
    return std::unexpected(transfer_failure(result, error_text));
  }
  const auto [status, version] = status_and_version(curl);
  exchange.response.status = static_cast<std::uint16_t>(status);
  exchange.response.http_version = version_text(version);
  exchange.response.body_stopped = exchange.stopped;
  return std::move(exchange.response);
}

}  // namespace venlox::core::net
