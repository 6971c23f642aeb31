/*
 * Builds a small preview of a web page: a title, a description if there is one, and an image
 * staged as a JPEG if one can be had. fetch_link_preview is the gate, passing a URL on to
 * build_link_preview only when the overlay mode, an open database connection and the stored
 * setting all allow it. An empty optional means "no preview" and covers refusals as well as failed
 * fetches, while an error means there was no connection or the setting could not be read. The
 * setting is a row in ui_state, reached through the state's database slot with that slot's mutex
 * held.
 */
#include "venlox/engine/link_preview/link_preview.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/db/link_preview.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/staged_attachments.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/link_preview/preview_head.hpp"
#include "venlox/engine/media/preview_thumbnail.hpp"
#include "venlox/text/utf8.hpp"

namespace venlox::engine::link_preview {

namespace {

core::CoreError previews_not_signed_in() { return core::CoreError::user(core::CoreErrorCode::NotSignedIn); }

// The page's image as a staged JPEG, or none for any failure on the way.
core::asio::awaitable<std::optional<FetchedPreviewImage>> fetch_preview_image(core::AppState& state,
                                                                              const PreviewNetwork& network,
                                                                              const std::string& page_url,
                                                                              std::string_view image_ref,
                                                                              PreviewClock::time_point deadline) {
  // A reference that does not resolve against the page's address gives no image rather than an
  // error.
  const auto image_url = resolve_preview_reference(page_url, text::trim_unicode_white_space(image_ref));
  if (!image_url) co_return std::nullopt;
  auto& pool = state.runtime().blocking_pool();
  auto lookups = core::process_slots_of<PreviewLookupSlots>(state.process());
  auto image_call = fetch_preview_bytes(pool, std::move(lookups), network, *image_url, PreviewFetchKind::Image, deadline);
  auto image = co_await std::move(image_call);
  if (!image) co_return std::nullopt;
  // The closure takes the body over by move, so the job on the blocking pool owns the bytes it
  // reads.
  auto shrink = [bytes = std::move(image->body)] { return media::build_preview_thumbnail(bytes); };
  auto shrink_call = core::on_blocking_pool(pool, std::move(shrink));
  auto thumbnail = co_await std::move(shrink_call);
  if (!thumbnail) co_return std::nullopt;
  // The data URL has to be built before the staging call below, which moves thumbnail->jpeg away.
  FetchedPreviewImage out{.width = thumbnail->width,
                          .height = thumbnail->height,
                          .data_url = "data:image/jpeg;base64," + api::base64_encode(thumbnail->jpeg)};
  auto staged = core::stage_attachment_bytes(state.process().staged(), std::move(thumbnail->jpeg));
  // When staging fails the finished data URL is dropped too, so an image that is returned carries
  // a staged id.
  if (!staged) co_return std::nullopt;
  out.staged_id = std::move(staged->id);
  co_return out;
}

}  // namespace

// Previews are on unless the stored text is exactly "0": a missing row or any other text reads as
// true. A failed query is passed on as an error instead of falling back to that default.
core::CoreResult<bool> read_link_previews_enabled(core::db::Connection& db) {
  auto value = db.query_optional_text("SELECT value FROM ui_state WHERE key = ?1", {kLinkPreviewsKey});
  if (!value) return std::unexpected(std::move(value.error()));
  return !(value->has_value() && **value == "0");
}

// The first call inserts the row and later calls overwrite its value, so there is one row for the
// key. Turning previews off must store "0", the one text that read_link_previews_enabled takes as
// off.
core::CoreResult<void> write_link_previews_enabled(core::db::Connection& db, bool enabled) {
  auto stored = db.execute(
      "INSERT INTO ui_state (key, value, updated_at) VALUES (?1, ?2, datetime('now')) ON CONFLICT(key) DO UPDATE SET "
      "value = excluded.value, updated_at = datetime('now')",
      {kLinkPreviewsKey, std::string_view(enabled ? "1" : "0")});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

core::asio::awaitable<core::CoreResult<bool>> get_link_previews_enabled(std::shared_ptr<core::AppState> state) {
  auto& slot = *state->db();
  // The connection is tested only once the lock is held, and the guard lives until the coroutine
  // returns, so the test and the query run under the same lock.
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(previews_not_signed_in());
  co_return read_link_previews_enabled(*slot.connection);
}

core::asio::awaitable<core::CoreResult<void>> set_link_previews_enabled(std::shared_ptr<core::AppState> state,
                                                                        bool enabled) {
  // The slot is a reference into the state; the shared_ptr parameter keeps the state alive while
  // this coroutine waits for the lock.
  auto& slot = *state->db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(previews_not_signed_in());
  co_return write_link_previews_enabled(*slot.connection, enabled);
}

namespace {

// The interface's names for the staged image.
constexpr api::WireField<FetchedPreviewImage> kPreviewImageFields[] = {
    api::field<&FetchedPreviewImage::staged_id>("stagedId"), api::field<&FetchedPreviewImage::width>("width"),
    api::field<&FetchedPreviewImage::height>("height"), api::field<&FetchedPreviewImage::data_url>("dataUrl")};
constexpr api::WireRecord<FetchedPreviewImage> kPreviewImage{"struct FetchedPreviewImage", kPreviewImageFields,
                                                             api::WireForms::object};
constexpr api::WireField<FetchedLinkPreview> kLinkPreviewFields[] = {
    api::field<&FetchedLinkPreview::url>("url"), api::field<&FetchedLinkPreview::title>("title"),
    api::field<&FetchedLinkPreview::description>("description"), api::field<&FetchedLinkPreview::image>("image")};
constexpr api::WireRecord<FetchedLinkPreview> kLinkPreview{"struct FetchedLinkPreview", kLinkPreviewFields,
                                                           api::WireForms::object};

}  // namespace

// The tag argument carries no data; its type alone selects the overload, and the record returned
// is a constant with static lifetime.
const api::WireRecord<FetchedPreviewImage>& wire_record(std::type_identity<FetchedPreviewImage>) { return kPreviewImage; }
const api::WireRecord<FetchedLinkPreview>& wire_record(std::type_identity<FetchedLinkPreview>) { return kLinkPreview; }

nlohmann::ordered_json fetched_preview_json(const FetchedLinkPreview& preview) { return api::to_wire_json(preview); }

// The running route's mode, not the one configured at start: the mode can change while the
// program runs, and a start that failed leaves the overlay off.
bool overlay_forbids_previews(core::AppState& state) { return core::overlay_route_mode(state) == core::OverlayMode::Strict; }

// Gives no preview when the URL is not previewable, the page cannot be fetched, or the title is
// missing or empty after cleaning. A missing description or image only leaves that field unset.
// The network is taken by reference, so the caller must keep it alive until this coroutine has
// finished.
core::asio::awaitable<std::optional<FetchedLinkPreview>> build_link_preview(std::shared_ptr<core::AppState> state,
                                                                            std::string url,
                                                                            const PreviewNetwork& network) {
  if (!core::db::is_previewable_url(url)) co_return std::nullopt;
  // This is one point in time shared by both fetches: the image gets only what the page left over,
  // not a fresh allowance.
  const auto deadline = PreviewClock::now() + kPreviewDeadline;
  auto lookups = core::process_slots_of<PreviewLookupSlots>(state->process());
  auto page_call = fetch_preview_bytes(state->runtime().blocking_pool(), std::move(lookups), network, url,
                                       PreviewFetchKind::Page, deadline);
  auto page = co_await std::move(page_call);
  if (!page) co_return std::nullopt;
  const PreviewHead head = parse_preview_head(text::utf8_lossy(page->body));
  if (!head.title) co_return std::nullopt;
  // The URL is moved out here, after its last use; the image step below works from
  // page->final_url.
  FetchedLinkPreview preview{.url = std::move(url), .title = core::db::clean_preview_text(*head.title, core::db::kPreviewTitleChars)};
  if (preview.title.empty()) co_return std::nullopt;
  if (head.description) {
    auto description = core::db::clean_preview_text(*head.description, core::db::kPreviewDescriptionChars);
    if (!description.empty()) preview.description = std::move(description);
  }
  if (head.image) {
    // The image reference is resolved against the address the page finally came from, which can
    // differ from the URL asked for, while preview.url keeps the latter.
    auto image_call = fetch_preview_image(*state, network, page->final_url, *head.image, deadline);
    preview.image = co_await std::move(image_call);
  }
  co_return preview;
}

core::asio::awaitable<core::CoreResult<std::optional<FetchedLinkPreview>>> fetch_link_preview(
    std::shared_ptr<core::AppState> state, std::string url, PreviewNetwork network) {
  // This comes first, so strict mode neither waits for the database lock nor touches the network.
  if (overlay_forbids_previews(*state)) co_return std::nullopt;
  {
    // The enclosing block ends the guard's life before the build starts, so the database mutex is
    // not held during slow network work.
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(previews_not_signed_in());
    auto enabled = read_link_previews_enabled(*slot.connection);
    if (!enabled) co_return std::unexpected(std::move(enabled.error()));
    if (!*enabled) co_return std::nullopt;
  }
  // The network passed by reference is this coroutine's own parameter, which stays alive across
  // the await.
  auto build_call = build_link_preview(state, std::move(url), network);
  co_return co_await std::move(build_call);
}

}  // namespace venlox::engine::link_preview
