/*
 * Links the interface to the realtime engine: it subscribes to events, joins rooms, lists voice
 * rooms and publishes typing and presence. Subscribing wraps the interface's channel in a sink
 * that the engine calls with event text, so events travel outside the command's own reply. Listing
 * participants and the two publish commands can reply with a failure; the other commands do not
 * inspect a result for one.
 */
#include "venlox/commands/realtime_commands.hpp"

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/registry.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/realtime/room_publish.hpp"
#include "venlox/engine/realtime/subscription.hpp"
#include "venlox/engine/realtime/voice_rooms.hpp"

namespace venlox::commands::realtime {

namespace asio = boost::asio;
namespace engine_realtime = engine::realtime;

asio::awaitable<Reply> subscribe_realtime(args::subscribe_realtime context) {
  // Copied into the sink below. The engine gets shared ownership of that sink and may call it
  // after this coroutine has ended, when a reference to a local would dangle.
  const EventChannel channel = context.onEvent();
  auto sink = std::make_shared<engine_realtime::ChannelSink>([channel](std::string json) -> std::expected<void, std::string> {
    // The last argument turns exceptions off, so malformed text such as `{"a":` comes back as a
    // discarded value and is reported to the engine as an error instead of throwing through it.
    const auto event = ordered_json::parse(json, nullptr, false);
    if (event.is_discarded()) return std::unexpected(std::string("the event is not JSON"));
    channel.send(event);
    return {};
  });
  auto subscribe_call = engine_realtime::subscribe_realtime(context.managed<core::AppState>(), std::move(sink));
  co_await std::move(subscribe_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> connect_rooms(args::connect_rooms context) {
  // `username` is decoded (the interface sends it) and not needed to join.
  auto connect_call =
      engine_realtime::connect_rooms(context.managed<core::AppState>(), context.roomIds(), context.userId());
  // The null reply says only that the engine call has finished; it carries nothing about single
  // rooms.
  co_await std::move(connect_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> list_voice_room_counts(args::list_voice_room_counts context) {
  auto counts_call = engine_realtime::list_voice_room_counts(context.managed<core::AppState>(), context.channelIds());
  const auto counts = co_await std::move(counts_call);
  // The counts come back as a plain value and not as a result with an error, so there is no
  // failure branch.
  co_return api::to_wire_json(counts);
}

asio::awaitable<Reply> list_voice_participants(args::list_voice_participants context) {
  auto list_call = engine_realtime::list_voice_participants(context.managed<core::AppState>(), context.channelId());
  auto entries = co_await std::move(list_call);
  if (!entries) co_return failure(entries.error());
  // Written as an object: of the two writers, that one is the one that leaves an absent picture out.
  co_return api::to_wire_json(*entries);
}

asio::awaitable<Reply> set_presence_active(args::set_presence_active context) {
  auto set_call = engine_realtime::set_presence_active(context.managed<core::AppState>(), context.active());
  co_await std::move(set_call);
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> publish_typing(args::publish_typing context) {
  auto publish_call = engine_realtime::publish_typing(context.managed<core::AppState>(), context.roomId(),
                                                      context.channelId(), context.conversationId(), context.isTyping());
  // Awaited before replying, so a failed publish reaches the interface as a failure of this very
  // call.
  auto published = co_await std::move(publish_call);
  if (!published) co_return failure(published.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<Reply> publish_voice_presence(args::publish_voice_presence context) {
  auto publish_call = engine_realtime::publish_voice_presence(context.managed<core::AppState>(), context.groupId(),
                                                              context.channelId(), context.joined());
  auto published = co_await std::move(publish_call);
  if (!published) co_return failure(published.error());
  co_return ordered_json(nullptr);
}

}  // namespace venlox::commands::realtime
