#include "venlox/commands/managed_slots.hpp"
#include "venlox/commands/shell_commands.hpp"

namespace venlox::commands::shell {

namespace {

Reply change_tray(CommandContext& context, const std::function<void(TraySnapshot&)>& change) {
  context.managed<TrayState>()->update(change);
  return ordered_json(nullptr);
}

}  // namespace

Reply tray_set_close_to_tray(CommandContext& context) {
  const bool enabled = context.boolean("enabled");
  return change_tray(context, [&](TraySnapshot& s) { s.close_to_tray = enabled; });
}

Reply tray_set_enabled(CommandContext& context) {
  const bool enabled = context.boolean("enabled");
  return change_tray(context, [&](TraySnapshot& s) { s.enabled = enabled; });
}

Reply tray_set_labels(CommandContext& context) {
  const ordered_json labels = *context.record("labels");
  return change_tray(context, [&](TraySnapshot& s) { s.labels = labels; });
}

Reply tray_set_unread(CommandContext& context) {
  const std::int64_t count = context.integer("count");
  auto tooltip = context.optional_text("tooltip");
  return change_tray(context, [&](TraySnapshot& s) {
    s.unread = count;
    s.tooltip = tooltip;
  });
}

Reply tray_set_voice_state(CommandContext& context) {
  const bool in_call = context.boolean("inCall");
  const bool muted = context.boolean("muted");
  return change_tray(context, [&](TraySnapshot& s) {
    s.in_call = in_call;
    s.muted = muted;
  });
}

// The one body that belongs to the dispatcher itself; a failed hide is ignored.
Reply hide_window(CommandContext& context) {
  const auto& window = context.call().window;
  if (!window) return std::unexpected(std::string("hide_window: the call came from no window"));
  (void)context.shell().host().hide_window(*window);
  return ordered_json(nullptr);
}

}  // namespace venlox::commands::shell
