/*
 * Controls screen sharing and video sizes for the interface and passes share events back to it.
 * Two checkers outside the inner namespace test the JSON arguments and return a reason, which is
 * empty when the value is accepted. The commands then convert the same JSON into engine types,
 * relying on that check having run first. Starting a share can reply with a failure, while the
 * other commands answer null or plain data.
 */
#include "venlox/commands/screenshare_commands.hpp"

#include "venlox/api/wire_record.hpp"
#include "venlox/capture/records.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"

namespace venlox::commands {

namespace asio = boost::asio;
namespace share = engine::screenshare;

// The selection reader takes text, so the value is written out first. The reader's own error text
// becomes the reason.
std::string read_share_selection_reason(const api::JsonValue& value) {
  auto selection = capture::read_selection(value.to_ordered_json().dump());
  return selection ? std::string() : selection.error();
}

std::string read_video_wants_reason(const api::JsonValue& value) {
  auto wants = share::read_video_wants(value);
  return wants ? std::string() : wants.error();
}

namespace screenshare {

namespace {

// The record readers have already accepted these values.
std::optional<capture::Selection> selection_of(const ordered_json* value) {
  // An absent argument and a JSON null both mean that no selection was made. The reader is run
  // again on anything else, and a value it refused would also count as no selection.
  if (!value || value->is_null()) return std::nullopt;
  auto selection = capture::read_selection(value->dump());
  if (!selection) return std::nullopt;
  return *selection;
}

std::optional<share::VideoWants> wants_of(const ordered_json* value) {
  if (!value || value->is_null()) return std::nullopt;
  // `at` throws on a missing key and `get` on a value that is not a number, so this must only see
  // objects that read_video_wants has accepted.
  return share::VideoWants{value->at("width").get<std::uint32_t>(), value->at("height").get<std::uint32_t>(),
                           value->at("fps").get<std::uint32_t>()};
}

}  // namespace

asio::awaitable<Reply> start_screen_share(args::start_screen_share context) {
  // Audio is shared only when asked for, as an absent flag becomes false. The other settings are
  // handed on as they came, so the engine can tell absent from given.
  share::StartShareArgs start{.selection = selection_of(context.selection()),
                              .max_framerate = context.maxFramerate(),
                              .with_audio = context.withAudio().value_or(false),
                              .max_height = context.maxHeight()};
  auto start_call = share::start_screen_share(context.managed<core::AppState>(), std::move(start));
  auto started = co_await std::move(start_call);
  co_return command_result_to_invoke(started);
}

asio::awaitable<Reply> stop_screen_share(args::stop_screen_share context) {
  auto stop_call = share::screen_share_stop(context.managed<core::AppState>(), std::nullopt);
  // Awaited before replying, so the interface hears back only after the engine's stop call has
  // finished.
  co_await std::move(stop_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> set_screen_share_max_height(args::set_screen_share_max_height context) {
  auto set_call = share::set_screen_share_max_height(context.managed<core::AppState>(), context.maxHeight());
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

// The source is chosen on the helper's side here (the portal's picker, or the X server's
// primary output): there is no list to offer and no picker of ours to cancel.
asio::awaitable<Reply> enumerate_screen_sources(args::enumerate_screen_sources) {
  // Both keys are present with empty arrays, so the interface can walk them without testing for
  // null.
  ordered_json out = ordered_json::object();
  out["displays"] = ordered_json::array();
  out["windows"] = ordered_json::array();
  co_return out;
}

// Needs no state and does no work; the call exists so that the interface gets a normal answer.
asio::awaitable<Reply> cancel_screen_share_picker(args::cancel_screen_share_picker) { co_return ordered_json(nullptr); }

asio::awaitable<Reply> set_video_wants(args::set_video_wants context) {
  auto set_call = share::set_video_wants(context.managed<core::AppState>(), context.trackKey(), wants_of(context.wants()));
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> screenshare_ws_url(args::screenshare_ws_url context) {
  auto url_call = share::screenshare_ws_url(context.managed<core::AppState>());
  auto url = co_await std::move(url_call);
  // Having no URL is an ordinary answer here and gives null, not a failure.
  if (!url) co_return ordered_json(nullptr);
  co_return ordered_json(*url);
}

asio::awaitable<Reply> subscribe_screen_share_events(args::subscribe_screen_share_events context) {
  const EventChannel channel = context.onEvent();
  // The channel is captured by value because the engine shares ownership of the sink and may call
  // it after this command has replied.
  auto sink = std::make_shared<const share::ShareEventSink>(
      [channel](const share::ScreenShareEvent& event) { channel.send(share::share_event_json(event)); });
  auto subscribe_call = share::subscribe_screen_share_events(context.managed<core::AppState>(), std::move(sink));
  co_await std::move(subscribe_call);
  co_return ordered_json(nullptr);
}

}  // namespace screenshare
}  // namespace venlox::commands
