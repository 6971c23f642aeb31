#pragma once
// The program's updates: the check that leaves the offered release pending, the install
// that takes it only when two independent proofs hold for the very bytes downloaded (the
// minisign signature under the build's key, naming the announced version, and the binaries
// transparency log listing their SHA-256 as a Linux artifact of that release), and the notes
// of the newest release.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "venlox/core/server/client_policy.hpp"
#include "venlox/core/state.hpp"
#include "venlox/updater/release_document.hpp"
#include "venlox/updater/release_notes.hpp"
#include "venlox/updater/settings.hpp"

namespace brindle {
struct ReleaseReport;
}

namespace venlox::updater {

// The update offered by the last completed check. The lock is held only to swap or copy it.
struct UpdateSlot {
  std::mutex lock;
  std::optional<Update> update;
  std::atomic<bool> installing{false};
};

// What the shell tells about this installation.
struct Installation {
  UpdaterSettings settings;
  std::string current_version;
  std::string bundle_type;                      // "appimage", "deb", …
  std::optional<std::filesystem::path> appimage;  // the file to replace, for an AppImage install
};

// The overlay's route for update requests: direct, through its SOCKS5 proxy, or skipped.
core::UpdateRoute update_route(core::AppState& state);

// {"version", "currentVersion"}
nlohmann::ordered_json update_summary(const Update& update);

// The found update (none when nothing newer is offered, or the check was skipped), or the
// updater's error. A completed check replaces the slot's content; a skipped or failed one
// leaves it.
boost::asio::awaitable<std::expected<std::optional<Update>, std::string>> check_for_update(
    std::shared_ptr<core::AppState> state, std::shared_ptr<UpdateSlot> slot, Installation installation);

// "Started" {contentLength}, "Progress" {chunkLength}…, "Finished".
using UpdateEventSink = std::function<void(const nlohmann::ordered_json& event)>;

// "v" and the version without its leading "v"s.
std::string release_tag_of(std::string_view version);
// The error text when the report does not attest the package digest, none when it does.
std::optional<std::string> attestation_failure(const brindle::ReleaseReport& report, std::string_view package_sha256);
std::string abbreviate_digest(std::string_view digest);

boost::asio::awaitable<std::expected<void, std::string>> install_verified_update(std::shared_ptr<core::AppState> state,
                                                                                 std::shared_ptr<UpdateSlot> slot,
                                                                                 Installation installation,
                                                                                 UpdateEventSink events);

// The newest release's cleaned notes, whatever its version; none on any failure.
boost::asio::awaitable<std::optional<ReleaseNotes>> latest_release_notes(std::shared_ptr<core::AppState> state,
                                                                         Installation installation);

}  // namespace venlox::updater
