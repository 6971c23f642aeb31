/*
 * Decides whether the running client is older than the minimum version a policy document sets for
 * its platform. check_client_policy picks a source and a route, fetches and validates the
 * document, compares versions and leaves the result in a slot held by AppState, where
 * ensure_not_blocked reads it. When the fetch fails, a copy on disk can stand in, provided it was
 * saved for the same address. A refusal from the service takes a second path:
 * record_upgrade_required writes a blocked status straight into that slot. slot.lock guards the
 * status and its check time, cache_write_lock the writing of the file.
 */
#include "venlox/core/server/client_policy.hpp"

#include "venlox/core/net/path_memory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/paths.hpp"
#include "venlox/core/server/deployment.hpp"
#include "venlox/core/state.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::core {

namespace {

// The position of a name is the numeric value of its ClientPlatform, and code below casts in both
// directions, so the order here must match the enum. The names are also the keys of a policy's
// "minimum".
constexpr std::array<std::string_view, 7> kPlatformNames = {"ios",     "android-play", "android-sideload", "macos",
                                                            "windows", "linux",        "cli"};
constexpr std::string_view kCacheFile = "client-policy.json";
constexpr std::string_view kOverrideFile = "client-policy-override.json";
// The host that serves the maker's public files.
constexpr std::string_view kContentHost = "static.venlox.app";

// Counts code points, not bytes, so a two-byte "é" counts once. The loop moves on by the length
// the decoder reports, which must be at least one for it to end.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    text::decode_utf8_at(text, i, len);
    i += len;
    ++count;
  }
  return count;
}

// False for empty text, so callers need no separate check for a missing number.
bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A policy's "minimum": platform name to version text, each name once.
void read_minimum(const api::ValueReader& value, std::map<std::string, std::string>& out) {
  const api::JsonValue map = value.value();
  if (map.kind() != api::JsonKind::object) {
    value.object("a map");  // records the type error
    return;
  }
  // Entries are read from the parsed nodes by index, which lets a repeated key be seen; a lookup
  // by name would hide it.
  api::JsonReader& reader = value.reader();
  for (std::size_t i = 0; i < map.size(); ++i) {
    const std::string key(map.key(i));
    const api::ValueReader entry(reader, map.entry(i).node());
    std::string version = entry.get<std::string>();
    // emplace keeps the first value of a repeated name. The repeat is recorded as an error on the
    // reader, and the loop goes on.
    if (!out.emplace(key, std::move(version)).second) {
      reader.fail(fmt::format("duplicate field `{}`", key), reader.doc().nodes[map.entry(i).node()].begin);
    }
  }
}

// The map is sorted, so platforms are written in alphabetical order and not in the order of the
// document they came from.
api::ordered_json write_minimum(const std::map<std::string, std::string>& minimum) {
  api::ordered_json out = api::ordered_json::object();
  for (const auto& [platform, version] : minimum) out[platform] = version;
  return out;
}

// The shape of a policy document (types, required "v", no duplicated keys); the value
// checks come after.
constexpr api::WireField<ClientPolicy> kClientPolicyFields[] = {
    api::field<&ClientPolicy::v>("v"),
    api::field_with<&ClientPolicy::minimum, read_minimum, write_minimum>("minimum", api::Absent::or_default),
    api::field<&ClientPolicy::message>("message")};
constexpr api::WireRecord<ClientPolicy> kClientPolicy{"struct ClientPolicy", kClientPolicyFields};
}  // namespace

// The type_identity argument carries no data; it only selects the overload for this record type.
const api::WireRecord<ClientPolicy>& wire_record(std::type_identity<ClientPolicy>) { return kClientPolicy; }

namespace {

// The client-policy.json kept beside the server's data: the last policy fetched, when, and
// from where; it applies only while the policy is still fetched from there.
struct CachedPolicy {
  ClientPolicy policy;
  std::uint64_t fetched_at = 0;
  // Optional so that a file without it still reads; load_policy_cache then refuses to use it.
  std::optional<std::string> source;
};
constexpr api::WireField<CachedPolicy> kCachedPolicyFields[] = {api::field<&CachedPolicy::policy>("policy"),
                                                                api::field<&CachedPolicy::fetched_at>("fetched_at"),
                                                                api::field<&CachedPolicy::source>("source")};
constexpr api::WireRecord<CachedPolicy> kCachedPolicy{"struct CacheFile", kCachedPolicyFields};
const api::WireRecord<CachedPolicy>& wire_record(std::type_identity<CachedPolicy>) { return kCachedPolicy; }

// Sends a policy that has only been checked for shape through its text form and
// parse_client_policy, so that format number, versions and message length are checked as for a
// fetched one.
std::optional<ClientPolicy> policy_from_value(const api::ordered_json& value) {
  auto text = api::to_json_text(value);
  if (!text) return std::nullopt;
  auto policy = parse_client_policy(*text);
  if (!policy) return std::nullopt;
  return std::move(*policy);
}

using net::unix_time_secs;

// The status when no policy applies. Without a client version it stays at its defaults, platform
// included; otherwise it names the client and gives None as the source.
ClientPolicyStatus bare_status(const ClientIdentity& client) {
  ClientPolicyStatus status;
  if (!client.version) return status;
  status.platform = client.platform;
  status.version = client.version;
  status.source = PolicySourceKind::None;
  return status;
}

// Treats blank text like absent text, so callers have one case to test. The result is an owned
// copy, independent of the argument.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// What one policy fetch gave: the document, an unsupported format, or a failure text.
struct UnsupportedFormat {
  std::uint32_t v = 0;
};
using FetchOutcome = std::variant<ClientPolicy, UnsupportedFormat, std::string>;

// Keeps an unsupported format apart from other parse errors, because the caller drops the cache
// for the first and falls back to it for the second.
FetchOutcome outcome_of(std::expected<ClientPolicy, PolicyError> parsed) {
  if (parsed) return std::move(*parsed);
  if (parsed.error().unsupported_format) return UnsupportedFormat{*parsed.error().unsupported_format};
  return std::move(parsed.error().text);
}

// Takes source and route by reference across suspensions, so the caller must keep both alive until
// the result is in; check_client_policy holds them as locals while it awaits.
boost::asio::awaitable<FetchOutcome> fetch_policy(boost::asio::thread_pool& pool, const PolicySource& source,
                                                  const UpdateRoute& route) {
  // An inline policy carries its document after the prefix and needs no network, so it is handled
  // before the route can rule out a request.
  if (source.address.starts_with(kInlinePolicyPrefix)) {
    co_return outcome_of(parse_client_policy(std::string_view(source.address).substr(kInlinePolicyPrefix.size())));
  }
  // Reported as a failure text, so a skipped fetch leads to the cached policy just as a network
  // error does.
  if (std::holds_alternative<RouteSkipped>(route)) co_return std::string("skipped: strict overlay with no circuit");
  net::HttpClientOptions options;
  options.connect_timeout = kPolicyFetchTimeout;
  options.request_timeout = kPolicyFetchTimeout;
  if (const auto* proxy = std::get_if<RouteProxy>(&route)) {
    options.socks_proxy = proxy->proxy.substr(std::string_view("socks5h://").size());
  }
  // A fresh client per check: no connection outlives it.
  auto client = std::make_shared<const net::HttpClient>(std::move(options));
  net::HttpRequest request;
  request.url = source.address;
  request.headers.emplace_back("cache-control", "no-cache");
  auto exchange = perform_request(pool, std::move(client), std::move(request));
  auto response = co_await std::move(exchange);
  if (!response) co_return error_chain_text(response.error());
  // No document at the address means no minimum for any platform. It counts as a successful
  // answer, so it also replaces an older cached policy.
  if (response->status == 404) co_return ClientPolicy{};
  if (response->status < 200 || response->status > 299) co_return "HTTP " + http_status_text(response->status);
  const std::string body(response->body.begin(), response->body.end());
  co_return outcome_of(parse_client_policy(text::utf8_lossy(body)));
}

}  // namespace

// Returns the recorded status while it is fresh, otherwise fetches and records a new one. With
// force set the age is ignored.
boost::asio::awaitable<ClientPolicyStatus> check_client_policy(AppState& state, bool force) {
  auto& slot = state.client_policy();
  {
    // The guard's scope ends before the first co_await, so the mutex is not held while the
    // coroutine is suspended. Two overlapping calls can therefore both fetch, and the later one to
    // finish sets the status.
    std::lock_guard guard(slot.lock);
    if (!force && slot.status && slot.checked_at &&
        std::chrono::steady_clock::now() - *slot.checked_at < kPolicyFreshness) {
      co_return *slot.status;
    }
  }
  const std::filesystem::path dir = state.paths().server_data_dir();
  const UpdateRoute route = update_check_route(overlay_route(state));
  const PolicySource source = resolve_policy_source(state.config(), dir);
  const ClientIdentity client = client_identity(state.config());

  const FetchOutcome outcome = co_await fetch_policy(state.process().request_pool(), source, route);
  ClientPolicyStatus status;
  if (const auto* policy = std::get_if<ClientPolicy>(&outcome)) {
    // Inline policies and those from the local override file have cached set to false, so they
    // neither overwrite the file nor fall back to it.
    if (source.cached) store_policy_cache(slot, dir, source.address, *policy);
    status = evaluate_policy(client, *policy, std::nullopt);
  } else if (const auto* unsupported = std::get_if<UnsupportedFormat>(&outcome)) {
    // A newer format than this build reads never blocks it; the old cache no longer applies.
    diag_logf("[client-policy] format v{} is not supported by this build; allowed, cache dropped", unsupported->v);
    drop_policy_cache(dir);
    // An empty policy has no minimum, so nothing is compared and the source still reads as
    // Network.
    status = evaluate_policy(client, ClientPolicy{}, std::nullopt);
  } else {
    diag_logf("[client-policy] fetch failed ({}); using the cached policy if any", std::get<std::string>(outcome));
    std::optional<ClientPolicy> cached;
    if (source.cached) cached = load_policy_cache(dir, source.address);
    // Passing no fresh policy makes evaluate_policy use the cached one, or the bare status if
    // there is none.
    status = evaluate_policy(client, std::nullopt, cached);
  }
  {
    std::lock_guard guard(slot.lock);
    // Set after failures too, so a failed fetch is not repeated by unforced calls until
    // kPolicyFreshness has passed.
    slot.checked_at = std::chrono::steady_clock::now();
    slot.status = status;
  }
  co_return status;
}

// The index is not checked, so the value must be one of the enumerators; client_identity tests the
// range before it casts a configured number.
std::string_view client_platform_name(ClientPlatform platform) {
  return kPlatformNames[static_cast<std::size_t>(platform)];
}

// Exact, case-sensitive match; an unknown name gives nullopt.
std::optional<ClientPlatform> client_platform_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kPlatformNames.size(); ++i) {
    if (kPlatformNames[i] == name) return static_cast<ClientPlatform>(i);
  }
  return std::nullopt;
}

// Checks in stages: JSON shape, format number, minimum versions, message length. The first problem
// found is the one returned.
std::expected<ClientPolicy, PolicyError> parse_client_policy(std::string_view text) {
  const auto fail = [](std::string sentence, std::optional<std::uint32_t> v = std::nullopt) {
    return std::unexpected(PolicyError{v, std::move(sentence)});
  };
  auto read = api::read_wire_text<ClientPolicy>(text);
  if (!read) return fail("not a policy object: " + read.error().text());
  ClientPolicy policy = std::move(*read);
  // Tested before the values, since another format may give them other rules. This is the one
  // failure that passes the number on, which outcome_of uses to tell it from a broken document.
  if (policy.v != kClientPolicyFormat) {
    return fail(fmt::format("format v{} is not supported (this build reads v{})", policy.v, kClientPolicyFormat), policy.v);
  }
  // Platform names are not checked, so a policy may list ones this build does not know, but their
  // versions must still parse.
  for (const auto& [platform, version] : policy.minimum) {
    if (!parse_version(version)) {
      return fail(fmt::format("minimum.{} = {} is not a MAJOR.MINOR.PATCH version", platform, version));
    }
  }
  if (policy.message) {
    const std::size_t count = scalar_count(*policy.message);
    // A message of exactly kPolicyMessageMax characters still passes.
    if (count > kPolicyMessageMax) return fail(fmt::format("message is {} characters (max {})", count, kPolicyMessageMax));
  }
  return policy;
}

api::ordered_json client_policy_json(const ClientPolicy& policy) { return api::to_wire_json(policy); }

std::optional<std::string> minimum_for(const ClientPolicy& policy, ClientPlatform platform) {
  const auto it = policy.minimum.find(std::string(client_platform_name(platform)));
  if (it == policy.minimum.end()) return std::nullopt;
  return it->second;
}

// Accepts three dot-separated numbers with an optional pre-release and build part. Outer white
// space is ignored; anything else out of form gives nullopt.
std::optional<SemVersion> parse_version(std::string_view text) {
  std::string_view rest = text::trim_unicode_white_space(text);
  // Build metadata plays no part in ordering and is cut off first, so a dash inside it is not
  // taken for a pre-release: "1.2.3+a-b" is read as plain 1.2.3.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) rest = rest.substr(0, plus);
  std::string_view core = rest;
  std::optional<std::string_view> pre;
  // Only the first dash splits; later ones belong to the identifiers, so "1.2.3-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
  }
  SemVersion version;
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= 3 || !all_digits(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[index]);
    // The digits are already checked, so what can fail here is a number too large for 64 bits.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    ++index;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Catches too few parts: "1.2" leaves the loop with index 2.
  if (index != 3) return std::nullopt;
  if (pre) {
    std::size_t from = 0;
    while (true) {
      const auto dot = pre->find('.', from);
      const std::string_view id = pre->substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
      // Refuses an empty identifier, as in "1.2.3-" or "1.2.3-rc..1".
      if (id.empty()) return std::nullopt;
      if (!std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c) || c == '-'; })) return std::nullopt;
      // Numeric identifiers may not have leading zeros; compare_versions relies on this when it
      // orders them by length.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      version.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      from = dot + 1;
    }
  }
  return version;
}

// Returns -1, 0 or 1. The first difference among major, minor and patch decides, then the
// pre-release lists.
int compare_versions(const SemVersion& a, const SemVersion& b) {
  const auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version with a pre-release is lower than the same version without.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // Walks the identifiers both versions have, left to right, and stops at the first difference.
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    int c = 0;
    // Without leading zeros the longer number is the larger one, and equal lengths compare as
    // text. So "9" is below "10", and identifiers too long for an integer still compare correctly.
    if (xn && yn) c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers are lower
    else c = cmp(x.compare(y), 0);
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list is higher: 1.0.0-rc is below 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

std::string_view policy_source_name(PolicySourceKind kind) {
  switch (kind) {
    case PolicySourceKind::Network: return "network";
    case PolicySourceKind::Cache: return "cache";
    case PolicySourceKind::Ds: return "ds";
    case PolicySourceKind::None: return "none";
  }
  // Reached only for a value outside the enumerators.
  return "none";
}

// Writes the full set of keys each time, with null for absent values, so a reader need not tell a
// missing key from an empty one.
api::ordered_json client_policy_status_json(const ClientPolicyStatus& status) {
  api::ordered_json out = api::ordered_json::object();
  out["blocked"] = status.blocked;
  out["platform"] = status.platform ? api::ordered_json(std::string(client_platform_name(*status.platform)))
                                    : api::ordered_json(nullptr);
  out["version"] = api::text_or_null(status.version);
  out["minimum"] = api::text_or_null(status.minimum);
  out["message"] = api::text_or_null(status.message);
  out["source"] = std::string(policy_source_name(status.source));
  return out;
}

ClientIdentity client_identity(const AppConfig& config) {
  ClientIdentity client;
  if (!config.client_version.empty()) client.version = config.client_version;
  // A number outside the name table leaves the platform unset; the version is kept, but no minimum
  // can then be looked up.
  if (config.client_platform && *config.client_platform < kPlatformNames.size()) {
    client.platform = static_cast<ClientPlatform>(*config.client_platform);
  }
  return client;
}

// Compares the client with the minimum for its platform. A client without a version gets the bare
// status, whatever the policy says.
ClientPolicyStatus policy_status_for(const ClientIdentity& client, const ClientPolicy& policy, PolicySourceKind source) {
  ClientPolicyStatus status = bare_status(client);
  if (!client.version) return status;
  status.source = source;
  if (client.platform) status.minimum = minimum_for(policy, *client.platform);
  if (status.minimum) {
    const auto running = parse_version(*client.version);
    const auto minimum = parse_version(*status.minimum);
    // Blocks only if both versions parse and the client's is strictly lower. With minimum 2.1.0,
    // version 2.1.0-rc.1 is blocked and 2.1.0 is not.
    status.blocked = running && minimum && compare_versions(*running, *minimum) < 0;
  }
  // The message explains a block, so it is left out for a client that may go on.
  if (status.blocked) status.message = trimmed_nonempty(policy.message);
  return status;
}

// A fresh policy wins even when a cached one is given; the source in the result tells which was
// used.
ClientPolicyStatus evaluate_policy(const ClientIdentity& client, const std::optional<ClientPolicy>& fresh,
                                   const std::optional<ClientPolicy>& cached) {
  if (fresh) return policy_status_for(client, *fresh, PolicySourceKind::Network);
  if (cached) return policy_status_for(client, *cached, PolicySourceKind::Cache);
  return bare_status(client);
}

std::string client_policy_url(const AppConfig& config) {
  const bool default_host = is_default_api_host(config);
  return fmt::format("https://{}{}", kContentHost, default_host ? "/client-policy.json" : "/dev/client-policy.json");
}

// On the default host the result is the default address, and neither the configured override nor
// the local file is consulted. Elsewhere the configured override comes first, then the file, then
// the default address.
PolicySource resolve_policy_source(const AppConfig& config, const std::filesystem::path& server_dir) {
  const std::string default_address = client_policy_url(config);
  const bool default_host = is_default_api_host(config);
  std::string candidate = default_address;
  if (!default_host) {
    if (auto configured = trimmed_nonempty(config.client_policy_url_override)) candidate = *configured;
  }
  if (candidate != default_address) {
    // Worked out before the next line moves candidate away. An inline policy is at hand on each
    // check, so it needs no cached copy.
    const bool cached = !candidate.starts_with(kInlinePolicyPrefix);
    return PolicySource{std::move(candidate), cached};
  }
  if (!default_host) {
    // An administrator's local override, read only off the default deployment.
    if (auto text = read_file_text(server_dir / kOverrideFile)) {
      if (auto doc = api::parse_json(*text)) {
        api::JsonReader reader(*doc);
        const auto object = reader.root().object("struct PolicyOverride");
        const auto policy = object.optional<std::string>("policy");
        const auto url = object.optional<std::string>("url");
        // finish() reports errors collected by the reads above; a file with one is ignored as a
        // whole.
        if (!reader.finish()) {
          // An inline "policy" takes precedence over "url" when the file has both.
          if (policy && !text::trim_unicode_white_space(*policy).empty()) {
            return PolicySource{std::string(kInlinePolicyPrefix) + *policy, false};
          }
          if (auto trimmed = trimmed_nonempty(url)) return PolicySource{*trimmed, false};
        }
      }
    }
  }
  return PolicySource{default_address, true};
}

// Returns nullopt for a missing or malformed file, and for one saved for another address, so a
// change of source cannot bring back the old source's policy.
std::optional<ClientPolicy> load_policy_cache(const std::filesystem::path& server_dir, std::string_view address) {
  auto text = read_file_text(server_dir / kCacheFile);
  if (!text) return std::nullopt;
  auto cached = api::read_wire_text<CachedPolicy>(*text);
  if (!cached || !cached->source || *cached->source != address) return std::nullopt;
  return policy_from_value(client_policy_json(cached->policy));
}

// Saves the policy with its address and the current time. Problems are not returned, as the caller
// already has the policy in memory.
void store_policy_cache(ClientPolicySlot& slot, const std::filesystem::path& server_dir, std::string_view address,
                        const ClientPolicy& policy) {
  auto text = api::to_wire_text(
      CachedPolicy{.policy = policy, .fetched_at = unix_time_secs(), .source = std::string(address)});
  if (!text) return;
  // A lock separate from slot.lock, so reading the status does not wait for the disk.
  std::lock_guard guard(slot.cache_write_lock);
  IoResult written = create_private_dir(server_dir);
  if (written) written = write_private_file_atomic(server_dir / kCacheFile, *text);
  if (!written) diag_logf("[client-policy] cache not written: {}", io_error_text(written.error()));
}

void drop_policy_cache(const std::filesystem::path& server_dir) {
  // The error_code overload does not throw on file system errors, and a file that is already gone
  // is not an error.
  std::error_code ignored;
  std::filesystem::remove(server_dir / kCacheFile, ignored);
}

// Evaluates what is on disk without network access, and neither reads nor changes the slot.
ClientPolicyStatus peek_policy_status(AppState& state) {
  const std::filesystem::path dir = state.paths().server_data_dir();
  const PolicySource source = resolve_policy_source(state.config(), dir);
  std::optional<ClientPolicy> cached;
  if (source.cached) cached = load_policy_cache(dir, source.address);
  return evaluate_policy(client_identity(state.config()), std::nullopt, cached);
}

ClientPolicyStatus recorded_policy_status(AppState& state) {
  auto& slot = state.client_policy();
  {
    std::lock_guard guard(slot.lock);
    if (slot.status) return *slot.status;
  }
  return bare_status(client_identity(state.config()));
}

// Judges by the recorded status alone: before a check or a refusal has been recorded, calls go
// through.
std::expected<void, CoreError> ensure_not_blocked(AppState& state) {
  auto& slot = state.client_policy();
  std::lock_guard guard(slot.lock);
  if (slot.status && slot.status->blocked) return std::unexpected(CoreError::upgrade_required());
  return {};
}

// Turns the service's refusal body into a blocked status. Returns nullopt, with cache and slot
// untouched, if the body is not such a refusal.
std::optional<ClientPolicyStatus> record_upgrade_required(AppState& state, std::string_view body) {
  auto doc = api::parse_json(body);
  if (!doc) return std::nullopt;
  api::JsonReader reader(*doc);
  const auto object = reader.root().object("struct UpgradeRequiredBody");
  const auto error = object.required<std::string>("error");
  auto version = object.required<std::string>("version");
  auto minimum = object.required<std::string>("minimum");
  auto message = object.optional<std::string>("message");
  const auto platform_field = object.required_field("platform");
  // The 0 only fills in for a missing field; the result is not used until finish() has been asked
  // about errors.
  const std::size_t platform = platform_field ? platform_field->variant(kPlatformNames) : 0;
  std::optional<ClientPolicy> policy;
  if (auto field = object.required_field("policy")) api::read_wire_value(*field, policy.emplace());
  // The reads above record their errors instead of stopping, so this one test must come before any
  // value is used.
  if (reader.finish() || !policy || error != "upgrade_required") return std::nullopt;

  // The cache keeps whatever the service sent; a failure is only logged.
  store_policy_cache(state.client_policy(), state.paths().server_data_dir(), client_policy_url(state.config()), *policy);

  ClientPolicyStatus status;
  // The service has already decided, so versions are not compared here; its version and minimum
  // are reported as sent.
  status.blocked = true;
  status.source = PolicySourceKind::Ds;
  status.platform = static_cast<ClientPlatform>(platform);
  status.version = std::move(version);
  status.minimum = std::move(minimum);
  if (message && !text::trim_unicode_white_space(*message).empty()) status.message = std::move(message);
  auto& slot = state.client_policy();
  {
    std::lock_guard guard(slot.lock);
    // checked_at stays as it was. If the last check is still fresh, an unforced
    // check_client_policy returns this blocked status; otherwise it fetches again.
    slot.status = status;
  }
  return status;
}

UpdateRoute update_check_route(const SharedOverlayRoute& route) {
  return update_check_proxy(route_mode(route), route ? std::optional<std::string>(route->local_addr) : std::nullopt);
}

// Off goes direct even if a circuit address is given. Otherwise an existing circuit is used, and
// without one Prefer falls back to a direct connection while the remaining mode skips the request.
UpdateRoute update_check_proxy(OverlayMode mode, const std::optional<std::string>& circuit_socks_address) {
  if (mode == OverlayMode::Off) return RouteDirect{};
  if (circuit_socks_address) return RouteProxy{"socks5h://" + *circuit_socks_address};
  if (mode == OverlayMode::Prefer) return RouteDirect{};
  return RouteSkipped{
      "the overlay is in strict mode and no relay circuit is up, so the update check would have to go direct — it is "
      "skipped instead"};
}

}  // namespace venlox::core
