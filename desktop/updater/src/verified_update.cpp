/*
 * Runs the update from start to end: choosing the route, asking for a release, downloading,
 * verifying, and replacing the AppImage. check_for_update leaves its finding in the shared
 * UpdateSlot, and install_verified_update takes it from there, so a check must come first. Before
 * the program is replaced, the package must pass its minisign signature and appear in the
 * transparency log under its release tag; failing either ends the install. Network and file work
 * goes through blocking(), which turns exceptions into ordinary error results.
 * latest_release_notes reuses the same document lookup but leaves the slot alone.
 */
#include "venlox/updater/verified_update.hpp"

#include <fmt/format.h>

#include "brindle/audits.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/net/http_types.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/crypto/hash.hpp"
#include "venlox/engine/transparency/build_check.hpp"
#include "venlox/engine/transparency/key_set.hpp"
#include "venlox/updater/appimage_install.hpp"
#include "venlox/updater/minisign.hpp"
#include "venlox/updater/transfer.hpp"

namespace venlox::updater {

namespace {

namespace asio = boost::asio;
namespace tlog = engine::transparency;

// Applies to each document request, so two configured addresses can take up to 20 s in all. It
// replaces the 30 s that fetch_document uses when no time-out is set.
constexpr std::chrono::seconds kNotesTimeout{10};

// The proxy of the route, checked; none for a direct route.
std::expected<std::optional<std::string>, std::string> route_proxy(const core::UpdateRoute& route) {
  // A skipped route would also come out as "no proxy", that is, as a direct connection. Callers
  // must therefore handle RouteSkipped before calling this.
  const auto* proxy = std::get_if<core::RouteProxy>(&route);
  if (proxy == nullptr) return std::optional<std::string>();
  auto parts = core::net::parse_url(proxy->proxy);
  // With socks5h the proxy resolves host names, so they are not looked up locally; other schemes
  // are refused, not converted.
  if (!parts || parts->scheme != "socks5h" || parts->host.empty())
    return std::unexpected(fmt::format("bad proxy url: {} is not a SOCKS5 address", proxy->proxy));
  return std::optional<std::string>(proxy->proxy);
}

// Blocking: the release documents in order; the first one that reads decides.
std::expected<std::optional<Update>, std::string> ask_for_update(const Installation& installation,
                                                                 const RequestSettings& request, VersionRule rule) {
  auto verifier = updater_verifier(installation.settings);
  if (!verifier) return std::unexpected(verifier.error());
  const auto targets = update_targets(build_arch(), installation.bundle_type);
  std::vector<std::string> failures;
  // A later address is a fallback for one that can't be fetched or understood. A document that
  // reads well but offers nothing newer ends the search, even if a later one might offer
  // something.
  for (const auto& endpoint : installation.settings.endpoints) {
    const std::string url = endpoint_for(endpoint, installation.bundle_type);
    auto text = fetch_document(url, request, *verifier);
    if (!text) {
      failures.push_back(fmt::format("{}: {}", url, text.error()));
      continue;
    }
    auto offered = offered_update(*text, installation.current_version, targets, rule);
    if (!offered) {
      failures.push_back(fmt::format("{}: {}", url, offered.error()));
      continue;
    }
    // The package will be downloaded with the proxy and time-out the document was fetched with, so
    // both requests take the same route.
    if (*offered) (*offered)->settings = request;
    return offered;
  }
  // No failure recorded means that the loop had no address to try, since every failed attempt adds
  // an entry.
  if (failures.empty()) return std::unexpected(std::string("no release-document address is configured"));
  return std::unexpected(fmt::format("no release document could be read ({})", fmt::join(failures, "; ")));
}

// Runs fn on the blocking pool and waits for it without holding up the coroutine's thread. If fn
// throws or the pool yields no value, the result is on_throw, so callers handle a single kind of
// error. The state is taken by reference and must outlive the wait; the callers' coroutines hold a
// shared_ptr to it.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> blocking(core::AppState& state, Fn fn, std::invoke_result_t<Fn> on_throw) {
  std::exception_ptr failure;
  std::optional<std::invoke_result_t<Fn>> out;
  // Named before they are awaited, as every call here: g++ 12 mishandles a temporary that
  // lives across a suspension inside one full expression.
  auto job = [fn = std::move(fn)] { return std::optional(fn()); };
  try {
    auto call = core::on_blocking_pool(state.runtime().blocking_pool(), std::move(job));
    out = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !out) co_return on_throw;
  co_return std::move(*out);
}

// Logs the reason and hands it back unchanged, so that a failing return can log and report the
// same text in one expression.
std::string not_installed(std::string text) {
  core::diag_logf("[update] not installed: {}", text);
  return text;
}

// Decides whether a listed file vouches for the downloaded one. Besides an equal digest it must be
// marked as included, be for Linux, and be neither of the Exe layer nor an "sbom" bundle: a digest
// match on one of those does not count. The lengths must agree first, so a listed digest has to be
// a full 64 hex digits.
bool accepted(const brindle::ReleaseArtifact& artifact, std::string_view digest) {
  return artifact.included && artifact.platform == "linux" && artifact.layer != brindle::Layer::Exe &&
         artifact.bundle != "sbom" && artifact.artifact_sha256.size() == digest.size() &&
         tlog::same_hex(artifact.artifact_sha256, digest);
}

// Clears the install mark on every way out.
struct InstallMark {
  // Shared ownership keeps the slot alive until the destructor has cleared the flag. Create this
  // only after winning the exchange on installing; otherwise it would clear the mark of an install
  // that is still running.
  std::shared_ptr<UpdateSlot> slot;
  ~InstallMark() { slot->installing.store(false); }
};

// The download's progress as the page reads it: {"event": "Started", "data": {"contentLength"}},
// {"event": "Progress", "data": {"chunkLength"}}, then {"event": "Finished"}.
struct StartedData {
  // Empty when the server declared no usable length; a progress display then has no total.
  std::optional<std::uint64_t> content_length;
};
// The event name is a default value, so the senders set only the data.
struct StartedEvent {
  std::string event = "Started";
  StartedData data;
};
struct ProgressData {
  std::uint64_t chunk_length = 0;
};
struct ProgressEvent {
  std::string event = "Progress";
  ProgressData data;
};
struct FinishedEvent {
  std::string event = "Finished";
};

// The quoted names are the keys the page reads. Renaming a C++ member is harmless, but changing
// one of these strings breaks the page.
constexpr api::WireField<StartedData> kStartedDataFields[] = {api::field<&StartedData::content_length>("contentLength")};
constexpr api::WireRecord<StartedData> kStartedData{"struct StartedData", kStartedDataFields, api::WireForms::object};
constexpr api::WireField<StartedEvent> kStartedEventFields[] = {api::field<&StartedEvent::event>("event"),
                                                                api::field<&StartedEvent::data>("data")};
constexpr api::WireRecord<StartedEvent> kStartedEvent{"struct StartedEvent", kStartedEventFields, api::WireForms::object};
constexpr api::WireField<ProgressData> kProgressDataFields[] = {api::field<&ProgressData::chunk_length>("chunkLength")};
constexpr api::WireRecord<ProgressData> kProgressData{"struct ProgressData", kProgressDataFields, api::WireForms::object};
constexpr api::WireField<ProgressEvent> kProgressEventFields[] = {api::field<&ProgressEvent::event>("event"),
                                                                  api::field<&ProgressEvent::data>("data")};
constexpr api::WireRecord<ProgressEvent> kProgressEvent{"struct ProgressEvent", kProgressEventFields,
                                                        api::WireForms::object};
constexpr api::WireField<FinishedEvent> kFinishedEventFields[] = {api::field<&FinishedEvent::event>("event")};
constexpr api::WireRecord<FinishedEvent> kFinishedEvent{"struct FinishedEvent", kFinishedEventFields,
                                                        api::WireForms::object};

// Argument-dependent lookup looks in the namespace of the struct named in std::type_identity and
// does not climb to an enclosing one. These overloads must therefore stay in the same unnamed
// namespace as their structs.
const api::WireRecord<StartedData>& wire_record(std::type_identity<StartedData>) { return kStartedData; }
const api::WireRecord<StartedEvent>& wire_record(std::type_identity<StartedEvent>) { return kStartedEvent; }
const api::WireRecord<ProgressData>& wire_record(std::type_identity<ProgressData>) { return kProgressData; }
const api::WireRecord<ProgressEvent>& wire_record(std::type_identity<ProgressEvent>) { return kProgressEvent; }
const api::WireRecord<FinishedEvent>& wire_record(std::type_identity<FinishedEvent>) { return kFinishedEvent; }

}  // namespace

core::UpdateRoute update_route(core::AppState& state) {
  return core::update_check_route(core::overlay_route(state));
}

// Carries the two versions and leaves out the address, signature and document. The ordered JSON
// type keeps the members in the order they are added.
nlohmann::ordered_json update_summary(const Update& update) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = update.version;
  out["currentVersion"] = update.current_version;
  return out;
}

// Takes its arguments by value because a coroutine's reference parameters could dangle once it
// suspends. On success the slot holds exactly what is returned.
asio::awaitable<std::expected<std::optional<Update>, std::string>> check_for_update(
    std::shared_ptr<core::AppState> state, std::shared_ptr<UpdateSlot> slot, Installation installation) {
  const core::UpdateRoute route = update_route(*state);
  // A skipped check counts as "no update", not as an error, and leaves a previously found update
  // in the slot.
  if (const auto* skipped = std::get_if<core::RouteSkipped>(&route)) {
    core::diag_logf("[update] check skipped: {}", skipped->reason);
    co_return std::optional<Update>();
  }
  auto proxy = route_proxy(route);
  if (!proxy) co_return std::unexpected(proxy.error());
  // With no time-out given, documents get the 30 s default, and the later package download, which
  // inherits these settings, has no overall limit.
  const RequestSettings request{.proxy = *proxy, .timeout = std::nullopt};
  using Result = std::expected<std::optional<Update>, std::string>;
  // Installation and request are captured as copies, since the job runs outside this coroutine.
  auto ask = [installation, request]() -> Result { return ask_for_update(installation, request, VersionRule::NewerOnly); };
  auto asking = blocking(*state, std::move(ask), Result(std::unexpected(std::string("the update check's task failed"))));
  auto asked = co_await std::move(asking);
  // A failed check returns before the slot is written, so an update found earlier can still be
  // installed.
  if (!asked) co_return asked;
  {
    // The lock is taken after the wait and released before returning; a mutex must not be held
    // across a suspension, after which another thread may resume.
    std::lock_guard guard(slot->lock);
    // An empty result is stored as well, so a check that finds nothing withdraws an earlier offer.
    slot->update = *asked;
  }
  co_return asked;
}

// Gives the tag one leading v however the version was written: "1.2.3" and "v1.2.3" both become
// "v1.2.3".
std::string release_tag_of(std::string_view version) { return fmt::format("v{}", without_leading_v(version)); }

std::string abbreviate_digest(std::string_view digest) { return tlog::abbreviate_key(digest); }

// Returns nothing when the package is attested, else the sentence to show. The log's validity is
// tested first, because its listings mean nothing if the log itself does not verify.
std::optional<std::string> attestation_failure(const brindle::ReleaseReport& report, std::string_view package_sha256) {
  if (!report.chain_valid) {
    return fmt::format("the transparency log failed verification, so the update was not installed: {}",
                       report.violations.empty() ? std::string("the published binaries tree failed verification")
                                                 : report.violations.front());
  }
  // A missing release is told apart from a listed release that lacks this file, which is the last
  // message.
  if (!report.found)
    return fmt::format("release {} is not in the binaries transparency log, so the update was not installed",
                       report.release_tag);
  // One matching artifact is enough; the others may be different bundles of the same release.
  for (const auto& artifact : report.artifacts)
    if (accepted(artifact, package_sha256)) return std::nullopt;
  return fmt::format(
      "the downloaded update ({}) is not a file the transparency log lists for release {} on {}, so it was not installed",
      abbreviate_digest(package_sha256), report.release_tag, "linux");
}

asio::awaitable<std::expected<void, std::string>> install_verified_update(std::shared_ptr<core::AppState> state,
                                                                          std::shared_ptr<UpdateSlot> slot,
                                                                          Installation installation,
                                                                          UpdateEventSink events) {
  std::optional<Update> pending;
  {
    std::lock_guard guard(slot->lock);
    // Works on a copy, so a check that finishes meanwhile can't change what is being installed.
    // The slot keeps its update, which lets a failed install be tried again without a new check.
    pending = slot->update;
  }
  if (!pending) co_return std::unexpected(std::string("no update is pending; check for updates first"));
  // Testing and setting happen in one atomic step, so of two simultaneous calls just one goes on.
  // A separate load and store would let both through.
  if (slot->installing.exchange(true)) co_return std::unexpected(std::string("an update is already being installed"));
  // Must follow the exchange directly: from here on, every return and exception clears the flag.
  const InstallMark mark{slot};
  const std::shared_ptr<const std::string> log_route = core::overlay_route_address(*state);

  using Download = std::expected<std::vector<std::uint8_t>, std::string>;
  // An empty sink is allowed and turns the events into no-ops.
  auto send = [events](nlohmann::ordered_json event) {
    if (events) events(event);
  };
  // The job owns copies of what it uses. Started and Progress events are sent from within it, so
  // the sink must cope with being called from the pool as well as from this coroutine.
  auto download = [installation, update = *pending, send]() -> Download {
        auto verifier = updater_verifier(installation.settings);
        if (!verifier) return std::unexpected(verifier.error());
        DownloadListener listener;
        // The reference is to the job's own copy of send, which lives until the synchronous
        // download returns.
        listener.started = [&send](std::optional<std::uint64_t> length) {
          send(api::to_wire_json(StartedEvent{.data = {.content_length = length}}));
        };
        listener.progress = [&send](std::uint64_t chunk) {
          send(api::to_wire_json(ProgressEvent{.data = {.chunk_length = chunk}}));
        };
        auto package = download_package(update.download_url, update.settings, *verifier, listener);
        if (!package) return package;
        // The pointer refers to the captured update and is used within this call. Null tells
        // verify_package not to demand a version in the trusted comment.
        const std::string* version = installation.settings.require_signed_version ? &update.version : nullptr;
        // The bytes leave the job only after their signature has verified, so the log check and
        // the install never see an unsigned package.
        if (auto verified = verify_package(installation.settings.public_key, update.signature, *package, version);
            !verified)
          return std::unexpected(verified.error());
        return package;
  };
  auto downloading =
      blocking(*state, std::move(download), Download(std::unexpected(std::string("the download task failed"))));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded) {
    co_return std::unexpected(not_installed("the update failed its signature check or download: " + downloaded.error()));
  }
  // Finished means downloaded and signature-checked. The log check and the replacement are still
  // to come and can fail, so success is known only from the coroutine's result.
  send(api::to_wire_json(FinishedEvent{}));
  // Computed from the bytes received, not from a digest the server states. It has to happen here,
  // because the package is moved into the install job later.
  const std::string digest = api::hex_encode(crypto::hash(crypto::HashAlg::Sha256, *downloaded));

  auto checking = tlog::release_check(state, tlog::current_log_settings(), release_tag_of(pending->version), log_route);
  auto report = co_await std::move(checking);
  // A log that can't be reached blocks the install just like one that disagrees.
  if (!report) {
    co_return std::unexpected(not_installed(
        "the update could not be checked against the transparency log, so it was not installed: " + report.error().detail));
  }
  if (auto refused = attestation_failure(*report, digest)) co_return std::unexpected(not_installed(std::move(*refused)));

  // A copy without an AppImage path has no file that this code could replace; the test also makes
  // the dereference in the install job valid.
  if (!installation.appimage) {
    co_return std::unexpected(not_installed(
        "installing the update failed: this copy of Venlox was not installed from an AppImage; update it with the "
        "package it came from"));
  }
  using Installed = std::expected<void, std::string>;
  // Moving avoids a second copy of a large package; downloaded must not be read after this line.
  auto install = [installation, update = *pending, package = std::move(*downloaded)]() -> Installed {
        // Checked again right before the bytes replace the program.
        const std::string* version = installation.settings.require_signed_version ? &update.version : nullptr;
        if (auto verified = verify_package(installation.settings.public_key, update.signature, package, version);
            !verified)
          return verified;
        // Reached only if the second verification, over the very buffer that is written,
        // succeeded.
        return replace_appimage(*installation.appimage, package);
  };
  auto installing =
      blocking(*state, std::move(install), Installed(std::unexpected(std::string("the install task failed"))));
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(not_installed("installing the update failed: " + installed.error()));
  co_return std::expected<void, std::string>{};
}

// Notes are optional, so every failure becomes an empty result, logged where there is an error
// text. No slot is passed in, so reading notes can't create or withdraw a pending update.
asio::awaitable<std::optional<ReleaseNotes>> latest_release_notes(std::shared_ptr<core::AppState> state,
                                                                  Installation installation) {
  const core::UpdateRoute route = update_route(*state);
  if (std::holds_alternative<core::RouteSkipped>(route)) co_return std::nullopt;
  auto proxy = route_proxy(route);
  if (!proxy) {
    core::diag_logf("[update] release notes unavailable: {}", proxy.error());
    co_return std::nullopt;
  }
  const RequestSettings request{.proxy = *proxy, .timeout = std::chrono::milliseconds(kNotesTimeout)};
  using Result = std::expected<std::optional<Update>, std::string>;
  // AnyRelease also accepts the running version or an older one, so notes are available when there
  // is nothing to install. The document must still offer a package for this platform, or the
  // lookup fails.
  auto ask = [installation, request]() -> Result { return ask_for_update(installation, request, VersionRule::AnyRelease); };
  auto asking = blocking(*state, std::move(ask), Result(std::unexpected(std::string("the release-notes task failed"))));
  auto asked = co_await std::move(asking);
  if (!asked) {
    core::diag_logf("[update] release notes unavailable: {}", asked.error());
    co_return std::nullopt;
  }
  // Guards the dereference below; under AnyRelease a successful lookup does carry an Update.
  if (!*asked) co_return std::nullopt;
  co_return release_notes_of((*asked)->document);
}

}  // namespace venlox::updater
