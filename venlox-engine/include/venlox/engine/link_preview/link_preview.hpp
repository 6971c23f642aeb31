#pragma once
// Link previews of the message being written: the per-account switch and the fetch that
// turns a link into a preview draft (title, description, a small staged JPEG). The fetch
// is best effort and silent: whatever goes wrong with the link, the network, the page or
// the image ends in no preview (or no image); only a closed account and a failed read of
// the switch are errors.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/link_preview/preview_fetch.hpp"

namespace venlox::engine::link_preview {

inline constexpr std::string_view kLinkPreviewsKey = "link_previews_enabled";

// No row, or any value but exactly "0", is on.
core::CoreResult<bool> read_link_previews_enabled(core::db::Connection& db);
core::CoreResult<void> write_link_previews_enabled(core::db::Connection& db, bool enabled);

// Under the account's database slot; not_signed_in while no account database is open.
core::asio::awaitable<core::CoreResult<bool>> get_link_previews_enabled(std::shared_ptr<core::AppState> state);
core::asio::awaitable<core::CoreResult<void>> set_link_previews_enabled(std::shared_ptr<core::AppState> state,
                                                                        bool enabled);

struct FetchedPreviewImage {
  std::string staged_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data_url;  // "data:image/jpeg;base64,..."
};

struct FetchedLinkPreview {
  std::string url;  // the link as asked for, not where redirects led
  std::string title;
  std::optional<std::string> description;
  std::optional<FetchedPreviewImage> image;
};

// {"url","title","description","image":{"stagedId","width","height","dataUrl"}|null}
nlohmann::ordered_json fetched_preview_json(const FetchedLinkPreview& preview);

// True when previews may not leave the device at all: the overlay runs in strict mode now.
bool overlay_forbids_previews(core::AppState& state);

// The preview of a link, none for anything that gives none. The image is staged in the
// process's staged-attachment table.
core::asio::awaitable<core::CoreResult<std::optional<FetchedLinkPreview>>> fetch_link_preview(
    std::shared_ptr<core::AppState> state, std::string url, PreviewNetwork network);

// The page and image part alone, after the gates: what the link gives within the deadline.
core::asio::awaitable<std::optional<FetchedLinkPreview>> build_link_preview(std::shared_ptr<core::AppState> state,
                                                                            std::string url,
                                                                            const PreviewNetwork& network);

}  // namespace venlox::engine::link_preview
