#include "venlox/engine/import/import_http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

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
  std::call_once(slot->made, [&] { slot->client = build_import_http_client(); });
  return slot->client;
}

std::expected<ImportHttpResponse, std::string> import_http_get(const ImportHttpClient& client, const std::string& url) {
  CurlHandle curl;
  if (!curl.handle) return std::unexpected(std::string("the HTTP client could not start a request"));
  ImportHttpResponse response;
  CURL* h = curl.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // HTTPS only, checked before anything connects; a redirect is answered as it came.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client.settings.total_timeout.count()));
  curl_blob trust{};
  if (client.settings.trusted_certificate_pem) {
    trust.data = const_cast<char*>(client.settings.trusted_certificate_pem->data());
    trust.len = client.settings.trusted_certificate_pem->size();
    trust.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &trust);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return std::unexpected(std::string("import request failed: ") + curl_easy_strerror(code));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace venlox::engine::import
