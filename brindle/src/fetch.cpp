/*
 * Downloads the log's documents over HTTP or HTTPS with libcurl, within limits on size and time,
 * and builds their URLs. log_http_agent checks the proxy and makes one curl handle, which
 * fetch_text reuses for each request. During a transfer the callbacks share a Transfer on
 * fetch_text's stack: they fill the body, or set a flag and abort. fetch_text then turns the flags
 * or the curl code into an error. An agent serves one fetch at a time, since its handle cannot be
 * shared by concurrent calls.
 */
#include "brindle/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>

#include "venlox/tls/root_store.hpp"
#include "venlox/tls/tls_config.hpp"

namespace brindle {

// Owns the curl handle. A copy would clean it up twice, so it is held through a unique_ptr.
struct LogHttpAgent::Handle {
  CURL* curl = nullptr;
  std::optional<std::string> proxy;  // the libcurl form
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// What one transfer has seen so far.
struct Transfer {
  CURL* curl = nullptr;
  const FetchLimits* limits = nullptr;
  Clock::time_point deadline;
  std::string body;
  // The final answer's headers are in: what fails from here on is the body's read.
  bool body_started = false;
  bool too_large = false;
  bool late = false;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An announced length larger than the limit ends the transfer before any body byte.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    // Runs at the end of every header block, redirects included: a 301 leaves this false and the
    // 200 that follows sets it.
    transfer.body_started = status >= 200 && status < 300;
    return size * count;
  }
  if (starts_with_ignoring_case(line, "content-length:")) {
    std::string_view value = trim(line.substr(15));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The whole value must be a number; "12, 12" is ignored here and the size is left to on_body's
    // count.
    const bool number = error == std::errc() && end == value.data() + value.size() && !value.empty();
    if (number && length > transfer.limits->max_body_bytes) {
      transfer.too_large = true;
      return 0;
    }
    // A number too large for 64 bits is larger than the limit as well.
    if (error == std::errc::result_out_of_range) {
      transfer.too_large = true;
      return 0;
    }
  }
  return size * count;
}

// Counts the bytes that really arrive, as a response may announce no length. A body of exactly
// max_body_bytes is accepted. Returning less than was offered makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (Clock::now() >= transfer.deadline) {
    transfer.late = true;
    return 0;
  }
  if (transfer.body.size() + bytes > transfer.limits->max_body_bytes) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// Also looks at the deadline while the connection is quiet between reads.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (Clock::now() >= transfer.deadline) {
    transfer.late = true;
    // Any value but zero makes libcurl abort.
    return 1;
  }
  return 0;
}

// Called by libcurl after its own TLS setup, so the built-in roots replace whatever store it had
// loaded. The context takes ownership of the new store and frees the old one, so nothing is
// released here. A result other than CURLE_OK fails the transfer.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_cert_store(ctx, venlox::tls::new_builtin_root_store());
  if (!venlox::tls::apply_group_preference(ctx)) return CURLE_SSL_CIPHER;
  return CURLE_OK;
}

std::expected<std::string, std::string> curl_proxy_of(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string scheme = "http";
  std::string_view rest = text;
  if (const auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = std::string(rest.substr(0, at));
    rest = rest.substr(at + 3);
  }
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (scheme == "socks") scheme = "socks5";
  if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5") {
    return std::unexpected(fmt::format("unknown proxy scheme `{}`", scheme));
  }
  std::string_view host_port = rest;
  // Splits at the last '@', so user information may itself contain one.
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) host_port = host_port.substr(at + 1);
  if (host_port.find('/') != std::string_view::npos || host_port.find('?') != std::string_view::npos) {
    return std::unexpected(std::string("a proxy address is a host and a port, nothing after them"));
  }
  std::string_view host = host_port;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket; the
  // host keeps its brackets, as a URL needs them.
  if (!host_port.empty() && host_port.front() == '[') {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed IPv6 address"));
    host = host_port.substr(0, close + 1);
    if (close + 1 < host_port.size()) {
      if (host_port[close + 1] != ':') return std::unexpected(std::string("invalid port"));
      port = host_port.substr(close + 2);
    }
  } else if (const auto colon = host_port.rfind(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  // Stays in force when no port follows the host, even after a bare trailing colon.
  unsigned number = scheme == "http" ? 80 : 1080;
  if (!port.empty()) {
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size() || number > 65535) {
      return std::unexpected(std::string("invalid port number"));
    }
  }
  // What stands before the host, with its '@', is carried over unchanged; it is empty when there
  // is none.
  const std::string_view user_info =
      rest.size() > host_port.size() ? rest.substr(0, rest.size() - host_port.size()) : std::string_view();
  return fmt::format("{}://{}{}:{}", scheme, user_info, host, number);
}

}  // namespace

LogHttpAgent::LogHttpAgent(std::unique_ptr<Handle> handle, FetchLimits limits)
    : handle_(std::move(handle)), limits_(limits) {}
// Defaulted here because destroying the unique_ptr needs the complete Handle type.
LogHttpAgent::LogHttpAgent(LogHttpAgent&&) noexcept = default;
LogHttpAgent& LogHttpAgent::operator=(LogHttpAgent&&) noexcept = default;
LogHttpAgent::~LogHttpAgent() = default;

std::expected<LogHttpAgent, VerifierError> log_http_agent(std::optional<std::string_view> proxy, FetchLimits limits) {
  auto handle = std::make_unique<LogHttpAgent::Handle>();
  if (proxy) {
    auto parsed = curl_proxy_of(*proxy);
    if (!parsed) return std::unexpected(VerifierError::http(fmt::format("invalid overlay proxy {}: {}", *proxy, parsed.error())));
    handle->proxy = std::move(*parsed);
  }
  // Comes before the first curl handle is made, so TLS is set up by the time one is used.
  venlox::tls::install_tls_provider_once();
  handle->curl = curl_easy_init();
  if (!handle->curl) return std::unexpected(VerifierError::http("the HTTP client could not start"));
  return LogHttpAgent(std::move(handle), limits);
}

std::expected<std::string, VerifierError> fetch_text(LogHttpAgent& agent, std::string_view url) {
  const FetchLimits& limits = agent.limits();
  CURL* curl = agent.handle().curl;
  // The deadline starts here, so it covers connecting and redirects as well as the body.
  Transfer transfer{.curl = curl, .limits = &limits, .deadline = Clock::now() + limits.deadline};
  // Clears the options of the previous fetch but keeps open connections for reuse. Every option
  // must therefore be set again below.
  curl_easy_reset(curl);
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string address(url);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The client's own name and version, nothing of ours.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl/" LIBCURL_VERSION);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Makes a status of 400 or more fail the transfer, so an error page is never returned as a
  // document.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000));
  // Less than a byte a second for the stall time is a stalled read.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // libcurl takes this in whole seconds, while the connect timeout above is converted to
  // milliseconds.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // An empty proxy turns the environment's proxy variables off.
  curl_easy_setopt(curl, CURLOPT_PROXY, agent.handle().proxy ? agent.handle().proxy->c_str() : "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Without this libcurl never calls on_progress, and a silent connection would not be held to the
  // deadline.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode code = curl_easy_perform(curl);
  // The flags are read before the curl code, because an abort by a callback yields only a general
  // code that hides the reason.
  if (transfer.too_large) {
    return std::unexpected(VerifierError::http(
        fmt::format("read body {}: document is larger than the {}-byte limit", url, limits.max_body_bytes)));
  }
  if (transfer.late) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
    return std::unexpected(
        VerifierError::http(fmt::format("read body {}: the document did not arrive within {} s", url, seconds)));
  }
  if (code != CURLE_OK) {
    const std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    // Separates a failure while reading a successful answer from one in connecting, redirecting or
    // the status itself.
    if (transfer.body_started && code != CURLE_HTTP_RETURNED_ERROR) {
      return std::unexpected(VerifierError::http(fmt::format("read body {}: {}", url, message)));
    }
    return std::unexpected(VerifierError::http(fmt::format("GET {}: {}", url, message)));
  }
  // Checked once the body is whole, since a character may be split between two chunks.
  if (auto problem = utf8_problem(transfer.body)) {
    return std::unexpected(VerifierError::http(fmt::format("read body {}: {}", url, *problem)));
  }
  return std::move(transfer.body);
}

// Returns the first fault in the bytes, or nothing if they are valid UTF-8; empty input is valid.
std::optional<std::string> utf8_problem(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Bounds for the second byte only. The lead bytes E0 and F0 narrow them to refuse overlong
    // forms, ED to refuse surrogates, and F4 to stay within U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // The bytes that are good so far make up the bad sequence's length.
    std::size_t good = 1;
    // For E2 82 41 the third byte fails with two good ones before it, giving "2 bytes from index
    // 0"; E2 82 at the end of the text is incomplete instead.
    for (; good < width; ++good) {
      if (i + good >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char next = s[i + good];
      const unsigned char lo = good == 1 ? low : 0x80;
      const unsigned char hi = good == 1 ? high : 0xBF;
      if (next < lo || next > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    }
    i += width;
  }
  return std::nullopt;
}

// Drops trailing slashes because the builders below add their own: base "b/" and tree "t" lead to
// "b/v1/t/entries.json".
std::string log_base(std::string_view configured) {
  while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
  return std::string(configured);
}
std::string key_set_url(std::string_view base) { return fmt::format("{}/v1/key-set.json", base); }
std::string tree_base(std::string_view base, std::string_view tree) { return fmt::format("{}/v1/{}", base, tree); }
std::string public_key_url(std::string_view tree_base) { return fmt::format("{}/public_key.json", tree_base); }
std::string latest_sth_url(std::string_view tree_base) { return fmt::format("{}/sth/latest.json", tree_base); }
std::string entries_url(std::string_view tree_base) { return fmt::format("{}/entries.json", tree_base); }
// The tree size comes before the leaf index: leaf 3 of a tree of 8 ends in "8/3.json".
std::string inclusion_proof_url(std::string_view tree_base, std::uint64_t tree_size, std::uint64_t leaf_index) {
  return fmt::format("{}/proof/inclusion/{}/{}.json", tree_base, tree_size, leaf_index);
}

}  // namespace brindle
