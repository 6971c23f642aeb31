#include "venlox/engine/import/import_http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "venlox/core/diag.hpp"
#include "venlox/core/net/url_handle.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/tls/tls_config.hpp"

namespace venlox::engine::import {

namespace {

struct ImportClientSlot {
  std::once_flag made;
  std::shared_ptr<const ImportHttpClient> client;
};

struct CurlHandle {
  CURL* handle = curl_easy_init();
  ~CurlHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<ImportHttpResponse*>(user)->body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    static_cast<ImportHttpResponse*>(user)->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * count;
}

}  // namespace

std::shared_ptr<const ImportHttpClient> build_import_http_client(ImportHttpSettings settings) {
  // The TLS provider is in place before the library builds its first TLS context.
  tls::install_tls_provider_once();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return std::make_shared<const ImportHttpClient>(ImportHttpClient{std::move(settings)});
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

namespace {

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() {
    if (list) curl_slist_free_all(list);
  }
};

// The settings every request of the client shares: HTTPS only (checked before anything
// connects), no redirect followed (a redirect is answered as it came), the time limit, the
// trusted certificate and the test listener.
void set_common_options(CURL* h, const ImportHttpClient& client, const std::string& url, curl_blob& trust,
                        CurlList& connect_to) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.settings.total_timeout.count()));
  if (client.settings.trusted_certificate_pem) {
    trust.data = const_cast<char*>(client.settings.trusted_certificate_pem->data());
    trust.len = client.settings.trusted_certificate_pem->size();
    trust.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust);
  }
  for (const auto& entry : client.settings.connect_to) connect_to.list = curl_slist_append(connect_to.list, entry.c_str());
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
}

// A streamed answer's state between curl's callbacks. Headers of every answer curl reads
// arrive here; only the last answer's are kept (a fresh status line starts them anew).
struct StreamState {
  CURL* handle = nullptr;
  ImportHttpResponse head_lines;
  const std::function<StreamStep(const ImportHttpHead&)>* on_head = nullptr;
  const std::function<StreamStep(std::string_view)>* on_chunk = nullptr;
  bool head_seen = false;
  bool stopped = false;
};

std::size_t on_stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  if (std::string_view(data, size * count).starts_with("HTTP/")) state->head_lines.headers.clear();
  return on_header(data, size, count, &state->head_lines);
}

// The head, once: the status and headers as curl read them.
bool deliver_head(StreamState& state) {
  if (state.head_seen) return true;
  state.head_seen = true;
  ImportHttpHead head;
  curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &head.status);
  head.headers = std::move(state.head_lines.headers);
  curl_off_t length = -1;
  if (curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  if ((*state.on_head)(head) == StreamStep::stop) {
    state.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_stream_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<StreamState*>(user);
  if (!deliver_head(*state)) return CURL_WRITEFUNC_ERROR;
  if ((*state->on_chunk)(std::string_view(data, size * count)) == StreamStep::stop) {
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

}  // namespace

std::optional<std::string> resolve_import_location(const std::string& base, const std::string& location) {
  core::net::UrlHandle url;
  if (!url.set(base) || !url.set(location)) return std::nullopt;
  return url.part(CURLUPART_URL);
}

std::expected<ImportHttpResponse, std::string> import_http_get(const ImportHttpClient& client, const std::string& url) {
  CurlHandle curl;
  if (!curl.handle) return std::unexpected(std::string("the HTTP client could not start a request"));
  ImportHttpResponse response;
  CURL* h = curl.handle;
  curl_blob trust{};
  CurlList connect_to;
  set_common_options(h, client, url, trust, connect_to);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return std::unexpected(std::string("import request failed: ") + curl_easy_strerror(code));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::expected<StreamEnd, std::string> import_http_stream(const ImportHttpClient& client, const std::string& url,
                                                         const std::function<StreamStep(const ImportHttpHead&)>& on_head,
                                                         const std::function<StreamStep(std::string_view)>& on_chunk) {
  CurlHandle curl;
  if (!curl.handle) return std::unexpected(std::string("the HTTP client could not start a request"));
  CURL* h = curl.handle;
  curl_blob trust{};
  CurlList connect_to;
  set_common_options(h, client, url, trust, connect_to);
  StreamState state{.handle = h, .head_lines = {}, .on_head = &on_head, .on_chunk = &on_chunk};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_stream_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  const CURLcode code = curl_easy_perform(h);
  if (state.stopped) return StreamEnd::stopped;
  if (code != CURLE_OK) return std::unexpected(std::string("import request failed: ") + curl_easy_strerror(code));
  // An answer without a body (a redirect, an empty file) is seen here.
  if (!deliver_head(state)) return StreamEnd::stopped;
  return StreamEnd::complete;
}

}  // namespace venlox::engine::import
