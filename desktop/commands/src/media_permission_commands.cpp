#include "venlox/commands/managed_slots.hpp"
#include "venlox/commands/shell_commands.hpp"

namespace venlox::commands::shell {

// This platform keeps no per-application permission record: the web view asks each time.
Reply get_media_permission_status(CommandContext&) {
  ordered_json status = ordered_json::object();
  status["camera"] = "perSession";
  status["microphone"] = "perSession";
  status["screen"] = "perSession";
  return status;
}

Reply open_privacy_settings(CommandContext&) {
  return std::unexpected(std::string("no per-application privacy settings on this platform"));
}

Reply set_revoke_media_on_exit(CommandContext& context) {
  context.managed<RevokeMediaOnExit>()->enabled.store(context.boolean("enabled"));
  return ordered_json(nullptr);
}

}  // namespace venlox::commands::shell
