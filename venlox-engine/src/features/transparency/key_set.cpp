/*
 * Collects the keys a transparency log may be judged by and judges the key it serves.
 * settings_from turns the build's anchors and the environment into pins, resolve_key_set fetches
 * the log's signed key set on the blocking pool, and served_key_trust weighs the served key
 * against both. A key set that cannot be attributed is not an error of the fetch: it comes back as
 * an outcome with a reason and no keys, so callers must look at the reason as well as the keys.
 */
#include "venlox/engine/transparency/key_set.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "brindle/fetch.hpp"
#include "brindle/signatures.hpp"
#include "brindle/trust.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/http_status.hpp"
#include "venlox/core/net/shared_http_client.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/text/ascii_case.hpp"

namespace venlox::engine::transparency {

namespace {

namespace asio = boost::asio;

// Copies the value at once, since the storage getenv points to can change with the environment.
// Unset gives nullopt, which stays distinct from a variable that is set.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Code points of UTF-8 text: the positions where one starts.
std::vector<std::size_t> character_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. The ellipsis, bytes E2 80
    // A6, therefore counts as one start.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

}  // namespace

// The environment overrides the built-in address; text that is not valid UTF-8 is passed over in
// favour of the default.
std::string transparency_base_url(std::string_view default_url) {
  auto set = environment_text("VENLOX_TRANSPARENCY_URL");
  if (set && !brindle::utf8_problem(*set)) return *set;
  return std::string(default_url);
}

// An absent anchor adds no row or root. With neither, the table is empty and no key set can be
// accepted, which is how served_key_trust comes to answer Unpinned.
LogSettings settings_from(const BuiltInAnchors& anchors) {
  LogSettings settings;
  settings.base_url = transparency_base_url(anchors.default_url);
  if (!anchors.log_key.empty()) {
    std::string key = text::ascii_lower(anchors.log_key);
    std::string key_id = anchors.log_key_id;
    if (key_id.empty()) {
      // Without a configured id, the first 16 characters of the id computed from the key are used.
      // A key that does not parse leaves the id empty.
      if (auto decoded = brindle::parse_public_key_hex(key)) key_id = brindle::key_id_of(*decoded).substr(0, 16);
    }
    settings.trust_table.push_back(PinnedLogKey{.key_id = std::move(key_id), .public_key = std::move(key),
                                                .expires_at_ms = std::nullopt});
  }
  if (!anchors.root_key.empty()) settings.roots.push_back(anchors.root_key);
  settings.extra_pinned = environment_text(std::string(brindle::kPinnedKeysVariable).c_str());
  return settings;
}

// The test profile is applied to the anchors before the settings are built from them, so its keys
// go through the same lowering and id derivation.
LogSettings current_log_settings() { return settings_from(with_test_profile(built_in_anchors())); }

// Table keys come first, then the pieces of the extra list. If that text has a UTF-8 problem, the
// whole list is dropped, not just the bad piece.
std::vector<std::string> pinned_keys_of(const LogSettings& settings) {
  std::vector<std::string> out;
  for (const auto& row : settings.trust_table) out.push_back(row.public_key);
  if (settings.extra_pinned && !brindle::utf8_problem(*settings.extra_pinned)) {
    for (auto& piece : brindle::pinned_key_pieces(*settings.extra_pinned)) out.push_back(std::move(piece));
  }
  return out;
}

// Three kinds of outcome: empty when nothing was served, keys when a pinned root signed the
// statement, and a reason when the statement is unreadable, unsigned by a pinned root or
// authorises nobody for this label.
KeySetOutcome key_set_outcome(std::optional<std::string_view> served, const std::vector<std::string>& roots,
                              std::string_view label, std::uint64_t now_ms) {
  // A log that serves no key set is judged on the build's own table alone.
  if (!served) return {};
  auto statement = api::read_wire_text<brindle::KeySetStatement>(*served);
  if (!statement) return {.keys = {}, .reason = "key set is not readable: " + statement.error().text()};
  for (const auto& root : roots) {
    if (!brindle::accept_key_set(*statement, root)) continue;
    auto keys = brindle::authorised_log_keys(*statement, label, now_ms);
    // The first root that accepts the statement decides. If no key is authorised for the label at
    // this time, the remaining roots are not tried.
    if (keys.empty()) return {.keys = {}, .reason = "the key set verified but authorises no signer for this tree right now"};
    return {.keys = std::move(keys), .reason = std::nullopt};
  }
  // Also the answer when the build pins no root at all, because the loop then has nothing to try.
  return {.keys = {}, .reason = "the served key set is not signed by any root this build pins"};
}

std::optional<std::string> log_proxy_url(const std::shared_ptr<const std::string>& route) {
  if (!route) return std::nullopt;
  return fmt::format("socks5://{}", *route);
}

std::expected<KeySetOutcome, std::string> fetch_key_set_outcome(const std::string& base_url,
                                                                const std::optional<std::string>& proxy_url,
                                                                std::string_view label,
                                                                const std::vector<std::string>& roots) {
  std::optional<std::string_view> proxy;
  if (proxy_url) proxy = *proxy_url;
  auto agent = brindle::log_http_agent(proxy);
  if (!agent) return std::unexpected("could not fetch the log's key set: " + agent.error().text());
  auto text = brindle::fetch_text(*agent, brindle::key_set_url(brindle::log_base(base_url)));
  if (!text) return key_set_outcome(std::nullopt, roots, label, brindle::unix_time_ms());
  return key_set_outcome(*text, roots, label, brindle::unix_time_ms());
}

// Rethrowing is the way to get at the type behind an exception_ptr. The pointer must not be null,
// so callers test it first.
std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs fetch_key_set_outcome off the coroutine's thread. The closure owns copies of all its
// inputs, and an exception from the pool or the task becomes an error text instead of leaving the
// coroutine.
asio::awaitable<std::expected<KeySetOutcome, std::string>> resolve_key_set(std::shared_ptr<core::AppState> state,
                                                                           LogSettings settings,
                                                                           std::shared_ptr<const std::string> route,
                                                                           std::string label) {
  auto fetch = [base = settings.base_url, proxy = log_proxy_url(route), label, roots = settings.roots] {
    return fetch_key_set_outcome(base, proxy, label, roots);
  };
  std::exception_ptr failure;
  try {
    auto fetch_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(fetch));
    co_return co_await std::move(fetch_call);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected("key-set task failed: " + task_failure_text(failure));
}

// Compares as text without regard to ASCII case, so AB12 equals ab12. It does not check that the
// characters are hex digits.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

// A match in either source is enough. With key set {A} and table {B}, a served B is first marked
// Untrusted by the key set and then Trusted by the table. Unpinned remains only when the key set
// has no keys and the table has no unexpired row.
KeyTrust served_key_trust(std::string_view served, const std::vector<PinnedLogKey>& table,
                          const std::vector<std::string>& key_set_keys, std::uint64_t now_ms) {
  KeyTrust trust = KeyTrust::Unpinned;
  if (!key_set_keys.empty()) {
    for (const auto& key : key_set_keys) {
      if (same_hex(served, key)) return KeyTrust::Trusted;
    }
    trust = KeyTrust::Untrusted;
  }
  for (const auto& row : table) {
    // The expiry instant itself still counts: a row expiring at 1000 is used at 1000 and skipped
    // at 1001. A row without an expiry stays in use.
    if (row.expires_at_ms && *row.expires_at_ms < now_ms) continue;
    // Set before the comparison, so a single unexpired row that does not match turns Unpinned into
    // Untrusted.
    trust = KeyTrust::Untrusted;
    if (same_hex(served, row.public_key)) return KeyTrust::Trusted;
  }
  return trust;
}

// A key of 64 characters becomes its first 6, an ellipsis and its last 4, while 12 or fewer stay
// whole. Cuts fall on code point starts, as the served text may hold more than ASCII and a split
// character would spoil the message.
std::string abbreviate_key(std::string_view text) {
  const auto starts = character_starts(text);
  if (starts.size() <= 12) return std::string(text);
  return fmt::format("{}\u2026{}", text.substr(0, starts[6]), text.substr(starts[starts.size() - 4]));
}

std::string untrusted_key_text(std::string_view served, const std::vector<PinnedLogKey>& table) {
  std::string pinned;
  for (const auto& row : table) {
    if (!pinned.empty()) pinned += ", ";
    pinned += abbreviate_key(row.public_key);
  }
  // Happens when the key was refused by the key set alone, whose keys are not listed in this
  // message.
  if (pinned.empty()) pinned = "(none)";
  return fmt::format("the log served public key {} but this build pins {} \u2014 refusing to trust the served tree",
                     abbreviate_key(served), pinned);
}

// Sorts a failure by the stage it occurred in: no response, an error status, a body that broke
// off, or a document that does not parse. release_check words its message by that kind.
asio::awaitable<std::expected<brindle::PublicKeyDoc, ServedKeyFailure>> fetch_served_key_doc(
    std::shared_ptr<core::AppState> state, std::shared_ptr<const std::string> route, std::string url) {
  auto client = core::net::shared_http_client(state->process().net(), route);
  auto exchange = [client, url] { return client->perform(core::net::HttpRequest{.method = "GET", .url = url}); };
  auto exchange_call = core::on_blocking_pool(state->runtime().blocking_pool(), std::move(exchange));
  auto response = co_await std::move(exchange_call);
  using Kind = ServedKeyFailure::Kind;
  if (!response) co_return std::unexpected(ServedKeyFailure{Kind::Transport, response.error().display()});
  // A 404 ends here with its status text. Statuses outside 400 to 599 go on, and their body must
  // still parse as a key document.
  if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(ServedKeyFailure{Kind::Status, core::http_status_text(response->status)});
  }
  if (response->body_error) co_return std::unexpected(ServedKeyFailure{Kind::Transport, response->body_error->text});
  // A view into the response's bytes, not a copy, so response has to stay alive until the document
  // is read.
  const std::string_view body(reinterpret_cast<const char*>(response->body.data()), response->body.size());
  auto doc = brindle::read_public_key_doc(body);
  if (!doc) co_return std::unexpected(ServedKeyFailure{Kind::Unreadable, doc.error()});
  co_return std::move(*doc);
}

}  // namespace venlox::engine::transparency
