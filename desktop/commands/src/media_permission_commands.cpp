#include "venlox/commands/managed_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/camera/camera_commands.hpp"
#include "venlox/engine/screenshare/share_commands.hpp"
#include "venlox/commands/shell_commands.hpp"

namespace venlox::commands::shell {

// This platform keeps no per-application permission record: the web view asks each time.
Reply get_media_permission_status(args::get_media_permission_status) {
  ordered_json status = ordered_json::object();
  status["camera"] = "perSession";
  status["microphone"] = "perSession";
  status["screen"] = "perSession";
  return status;
}

Reply open_privacy_settings(args::open_privacy_settings) {
  return std::unexpected(std::string("no per-application privacy settings on this platform"));
}

Reply set_revoke_media_on_exit(args::set_revoke_media_on_exit context) {
  context.managed<RevokeMediaOnExit>()->enabled.store(context.enabled());
  return ordered_json(nullptr);
}

}  // namespace venlox::commands::shell

namespace venlox::commands::shell {

// Access to camera, microphone and screen lasts only as long as a capture session here;
// revoking ends the running screen share and camera and explains why nothing else can be
// revoked. The microphone of a voice call is left alone.
boost::asio::awaitable<Reply> revoke_media_permissions(args::revoke_media_permissions context) {
  auto share_stop = engine::screenshare::screen_share_stop(context.managed<core::AppState>(), std::nullopt);
  co_await std::move(share_stop);
  auto camera_stop = engine::camera::camera_stop(context.managed<core::AppState>(), std::nullopt);
  co_await std::move(camera_stop);
  ordered_json out = ordered_json::object();
  out["applied"] = false;
  out["note"] =
      "Linux grants media access per session \u2014 Venlox stores no standing permission to revoke. Access ends when "
      "the session does.";
  co_return out;
}

}  // namespace venlox::commands::shell
