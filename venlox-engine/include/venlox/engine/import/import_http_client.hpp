#pragma once
// The HTTP client of the channel-history import: one per process context, made on first use.
// It follows no redirects (a redirect answer comes back as it is), speaks HTTPS only (a plain
// "http" address fails before anything connects) and gives every request 120 s in all,
// answer included. A client that cannot be built is remembered as none and not retried.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "venlox/core/process_context.hpp"

namespace venlox::engine::import {

struct ImportHttpSettings {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  // Tests trust their own server's certificate (PEM) instead of the system's roots.
  std::optional<std::string> trusted_certificate_pem;
};

struct ImportHttpClient {
  ImportHttpSettings settings;
};

struct ImportHttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

// None when the HTTP library cannot be set up.
std::shared_ptr<const ImportHttpClient> build_import_http_client(ImportHttpSettings settings = {});
// The process context's client (none when building failed), made once whoever asks first.
std::shared_ptr<const ImportHttpClient> import_http_client(core::ProcessContext& process);

// One GET, blocking: run it on the blocking pool. The failure's text names what went wrong.
std::expected<ImportHttpResponse, std::string> import_http_get(const ImportHttpClient& client, const std::string& url);

}  // namespace venlox::engine::import
