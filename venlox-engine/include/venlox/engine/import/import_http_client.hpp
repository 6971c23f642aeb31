#pragma once
// The HTTP client of the channel-history import: one per process context, made on first use.
// It follows no redirects (a redirect answer comes back as it is), speaks HTTPS only (a plain
// "http" address fails before anything connects) and gives every request 120 s in all,
// answer included. Settings that cannot be read leave the process no client, and are not read again.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "venlox/core/net/http_client.hpp"
#include "venlox/core/process_context.hpp"

namespace venlox::engine::import {

struct ImportHttpSettings {
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  // Tests trust their own server's certificate (PEM) instead of the system's roots.
  std::optional<std::string> trusted_certificate_pem;
  // Tests send every connection to their own listener: the HTTP library's "connect to" entries
  // ("::127.0.0.1:<port>" takes every host and port there). Empty: the names resolve as usual.
  std::vector<std::string> connect_to;
};

struct ImportHttpClient {
  ImportHttpSettings settings;
  // The core's client with the settings' trust and time limits; every download goes through it.
  std::shared_ptr<const core::net::HttpClient> http;
};

struct ImportHttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
};

// The settings the process context's client is built with: the system's roots and names,
// except in a test build (VENLOX_TEST_HOOKS) where VENLOX_TEST_IMPORT_FILES
// ("127.0.0.1:<port>") and the PEM file VENLOX_TEST_IMPORT_FILES_CERT send every download to
// the testbed's file host and trust its certificate. Other builds ignore both. A test build
// where either is set but the pair cannot be used answers why, and then no client is made:
// such a test's downloads fail rather than go out to the real network.
std::expected<ImportHttpSettings, std::string> import_http_settings_from_environment();
// The settings for the test file host at `host` ("127.0.0.1:<port>", the port decimal digits
// only) trusting the PEM file `certificate`; why not, when either cannot be used.
std::expected<ImportHttpSettings, std::string> test_file_host_settings(std::string_view host,
                                                                       const std::filesystem::path& certificate);

std::shared_ptr<const ImportHttpClient> build_import_http_client(ImportHttpSettings settings = {});
// The process context's client (none when its settings could not be read), made once whoever asks first.
std::shared_ptr<const ImportHttpClient> import_http_client(core::ProcessContext& process);

// One GET, blocking: run it on the blocking pool. The failure's text names what went wrong.
std::expected<ImportHttpResponse, std::string> import_http_get(const ImportHttpClient& client, const std::string& url);

// A redirect's Location resolved against the address that answered it; none when either
// does not read as a URL.
std::optional<std::string> resolve_import_location(const std::string& base, const std::string& location);

// The status and headers of a streamed answer, before its body.
struct ImportHttpHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::optional<std::uint64_t> content_length;               // the length the answer declares
};
// Whether the body should be read on.
enum class StreamStep { go_on, stop };
enum class StreamEnd { complete, stopped };
// One GET whose body never sits in memory whole: `on_head` sees the answer before any of its
// body, then `on_chunk` each piece as it arrives; either may stop the transfer. Blocking: run
// it on the blocking pool. The failure's text names what went wrong.
std::expected<StreamEnd, std::string> import_http_stream(const ImportHttpClient& client, const std::string& url,
                                                         const std::function<StreamStep(const ImportHttpHead&)>& on_head,
                                                         const std::function<StreamStep(std::string_view)>& on_chunk);

}  // namespace venlox::engine::import
