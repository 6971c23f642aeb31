#pragma once
// What the testbed and its object store (venlox-testbed-store) share through the state
// folder: the store's credentials (store-credentials.json, owner-only, made by whichever of
// the two starts first), its kept port (store.json), the testbed clock's offset
// (clock.json, written by the testbed, read by the store for every expiry), the object files
// under objects/<bucket>/<key>, and AWS Signature Version 4 query authentication: the
// testbed presigns what the store checks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace venlox::testbed {

inline constexpr std::string_view kStoreFile = "store.json";
inline constexpr std::string_view kStoreCredentialsFile = "store-credentials.json";
inline constexpr std::string_view kClockFile = "clock.json";
inline constexpr std::string_view kStoreBucket = "venlox-media";
inline constexpr std::string_view kStoreRegion = "auto";
inline constexpr std::int64_t kMaxPresignSeconds = 604'800;
// How long an address the testbed presigns stays good.
inline constexpr std::int64_t kPresignLifetime = 900;

struct StoreCredentials {
  std::string access_key_id;
  std::string secret_access_key;
};
std::expected<StoreCredentials, std::string> load_or_create_store_credentials(const std::filesystem::path& state_dir);

// The store's port; none before its first start or when the file is unreadable.
std::optional<std::uint16_t> read_store_port(const std::filesystem::path& state_dir);
std::expected<void, std::string> keep_store_port(const std::filesystem::path& state_dir, std::uint16_t port);
// {"port": N, "origin": "https://127.0.0.1:N"}
nlohmann::ordered_json store_json(std::uint16_t port);
std::string store_origin(std::uint16_t port);

// The testbed clock's offset as the testbed last wrote it; none written: 0.
std::chrono::seconds read_clock_offset(const std::filesystem::path& state_dir);
std::expected<void, std::string> write_clock_offset(const std::filesystem::path& state_dir, std::chrono::seconds offset);

// The file of an object, for a bucket and key the store accepts: segments of letters, digits,
// '.', '_', '-', none of them empty, "." or "..", at most 1,024 bytes in all. Other keys name
// no file (the store refuses them).
std::optional<std::filesystem::path> object_file(const std::filesystem::path& state_dir, std::string_view bucket,
                                                 std::string_view key);
bool store_holds(const std::filesystem::path& state_dir, std::string_view key);

// ---- Signature Version 4, query authentication ----

// "20130524T000000Z" of a time point.
std::string amz_date(std::chrono::system_clock::time_point at);
std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view text);
// Names, values and the path are percent-encoded with text::percent_encode (the path keeps
// its "/").

struct CanonicalRequest {
  std::string method;
  std::string path;  // decoded, e.g. "/bucket/key"
  std::map<std::string, std::string> query;  // decoded, without X-Amz-Signature
  std::map<std::string, std::string> signed_headers;  // lower-case name -> value
};
std::string canonical_request_text(const CanonicalRequest& request);
// The hex signature of a canonical request under the secret, for the scope's date and region.
std::string sigv4_signature(std::string_view secret, std::string_view amz_date_text, std::string_view region,
                            std::string_view canonical_request);

struct PresignInput {
  std::string method;  // "PUT", "GET", "DELETE"
  std::string host;    // "127.0.0.1:<port>" as the client will send it
  std::string path;    // "/bucket/key"
  std::optional<std::uint64_t> content_length;  // signed for a PUT
  std::chrono::system_clock::time_point now;
  std::int64_t expires_in = 900;
  std::string region = std::string(kStoreRegion);
};
// The query string (without '?'), its signature last.
std::string presigned_query(const StoreCredentials& credentials, const PresignInput& input);

}  // namespace venlox::testbed
