#pragma once
// The client policy: the maker's document naming, per platform, the lowest version that may
// still be used. It is fetched by a command, cached per server, may be overridden locally
// on a self-hosted deployment, and also arrives inside the delivery service's HTTP 426
// refusal. A status derived from it tells the interface whether this build is blocked.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json_fwd.hpp"
#include "venlox/core/config.hpp"
#include "venlox/core/overlay_route.hpp"
#include "venlox/core/error.hpp"

namespace venlox::core {

class AppState;

// Numbered as in memory: 0 "ios" .. 6 "cli".
enum class ClientPlatform : std::uint8_t { Ios, AndroidPlay, AndroidSideload, Macos, Windows, Linux, Cli };
std::string_view client_platform_name(ClientPlatform platform);
std::optional<ClientPlatform> client_platform_from_name(std::string_view name);

inline constexpr std::uint32_t kClientPolicyFormat = 1;
inline constexpr std::size_t kPolicyMessageMax = 500;

struct ClientPolicy {
  std::uint32_t v = kClientPolicyFormat;
  std::map<std::string, std::string> minimum;  // platform name -> version text
  std::optional<std::string> message;
  friend bool operator==(const ClientPolicy&, const ClientPolicy&) = default;
};

// The failure of parse_client_policy. `unsupported_format` holds the document's "v" when
// that is the failure; `text` is the failure's sentence in every case.
struct PolicyError {
  std::optional<std::uint32_t> unsupported_format;
  std::string text;
};

std::expected<ClientPolicy, PolicyError> parse_client_policy(std::string_view text);
// {"v":..,"minimum":{..},"message":..|null}
api::ordered_json client_policy_json(const ClientPolicy& policy);
std::optional<std::string> minimum_for(const ClientPolicy& policy, ClientPlatform platform);

// Semantic versions, compared by precedence (build metadata ignored).
struct SemVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
};
std::optional<SemVersion> parse_version(std::string_view text);
// <0, 0, >0
int compare_versions(const SemVersion& a, const SemVersion& b);

enum class PolicySourceKind : std::uint8_t { Network, Cache, Ds, None };
std::string_view policy_source_name(PolicySourceKind kind);

struct ClientPolicyStatus {
  bool blocked = false;
  std::optional<ClientPlatform> platform;
  std::optional<std::string> version;
  std::optional<std::string> minimum;
  std::optional<std::string> message;
  PolicySourceKind source = PolicySourceKind::None;
  friend bool operator==(const ClientPolicyStatus&, const ClientPolicyStatus&) = default;
};
// {"blocked","platform","version","minimum","message","source"} in that order.
api::ordered_json client_policy_status_json(const ClientPolicyStatus& status);

// The session's recorded status and the monotonic time of the last completed check, under
// the "client policy lock". Held only to copy in or out. Two upgrade demands may arrive
// together; `cache_write_lock` lets one writer at a time keep the cache's temporary file whole.
struct ClientPolicySlot {
  std::mutex lock;
  std::optional<ClientPolicyStatus> status;
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  std::mutex cache_write_lock;
};

// The running client's version and platform; without a version nothing is known and
// nothing blocks.
struct ClientIdentity {
  std::optional<std::string> version;
  std::optional<ClientPlatform> platform;
};
ClientIdentity client_identity(const AppConfig& config);

// Minimum, blocked flag and message of `policy` for the client, with the given source.
ClientPolicyStatus policy_status_for(const ClientIdentity& client, const ClientPolicy& policy, PolicySourceKind source);
// The fresh policy when given ("network"), else the cached one ("cache"), else the bare
// identity ("none").
ClientPolicyStatus evaluate_policy(const ClientIdentity& client, const std::optional<ClientPolicy>& fresh,
                                   const std::optional<ClientPolicy>& cached);

// Where the policy comes from and whether fetched copies may be cached.
struct PolicySource {
  std::string address;  // a URL, or "inline:" + a whole document
  bool cached = true;
};
inline constexpr std::string_view kInlinePolicyPrefix = "inline:";
// The default address of the policy document for this configuration.
std::string client_policy_url(const AppConfig& config);
PolicySource resolve_policy_source(const AppConfig& config, const std::filesystem::path& server_dir);

// client-policy.json of the folder: the policy only when the file names exactly `address`
// as its source and the policy still passes the checks.
std::optional<ClientPolicy> load_policy_cache(const std::filesystem::path& server_dir, std::string_view address);
// Writes client-policy.json (atomically, 0600; the folder 0700); a failure is logged.
void store_policy_cache(ClientPolicySlot& slot, const std::filesystem::path& server_dir, std::string_view address,
                        const ClientPolicy& policy);
// Deletes client-policy.json, ignoring every error.
void drop_policy_cache(const std::filesystem::path& server_dir);

// The status from the cached copy alone; no lock, no network.
ClientPolicyStatus peek_policy_status(AppState& state);
// The recorded status, or the bare identity with source "none".
ClientPolicyStatus recorded_policy_status(AppState& state);
// UpgradeRequired while the recorded status is blocked; nothing is sent then.
std::expected<void, CoreError> ensure_not_blocked(AppState& state);
// The delivery service's 426 body: when it is an upgrade demand, caches its policy, records
// a blocked status with source "ds" and returns it; otherwise nothing.
std::optional<ClientPolicyStatus> record_upgrade_required(AppState& state, std::string_view body);

// The route of policy and update checks.
struct RouteDirect {};
struct RouteProxy {
  std::string proxy;  // "socks5h://<address>"
};
struct RouteSkipped {
  std::string reason;
};
using UpdateRoute = std::variant<RouteDirect, RouteProxy, RouteSkipped>;
UpdateRoute update_check_proxy(OverlayMode mode, const std::optional<std::string>& circuit_socks_address);
// The same from one read of the overlay's route: its mode and its shim address together, so
// a route that a failed start never stored reads as off and goes direct.
UpdateRoute update_check_route(const SharedOverlayRoute& route);

// Reuses the recorded status for 300 s unless forced; otherwise fetches the document (4 s
// in all), caches it, and records and returns the new status. Never fails.
inline constexpr std::chrono::seconds kPolicyFreshness{300};
inline constexpr std::chrono::seconds kPolicyFetchTimeout{4};
boost::asio::awaitable<ClientPolicyStatus> check_client_policy(AppState& state, bool force);

}  // namespace venlox::core
