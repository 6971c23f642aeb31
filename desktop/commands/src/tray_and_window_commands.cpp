/*
 * Turns tray commands into edits of one managed TrayState and hides the calling window on request.
 * A tray command reads its arguments into locals, then hands change_tray a closure that assigns
 * just its own fields and leaves the rest of the snapshot alone. The bodies return their Reply
 * directly instead of as coroutines.
 */
#include "venlox/commands/managed_slots.hpp"
#include "venlox/commands/shell_commands.hpp"

namespace venlox::commands::shell {

namespace {

// The callers' closures capture locals by reference, so this relies on update running the change
// before it returns.
Reply change_tray(TrayState& tray, const std::function<void(TraySnapshot&)>& change) {
  tray.update(change);
  return ordered_json(nullptr);
}

}  // namespace

Reply tray_set_close_to_tray(args::tray_set_close_to_tray context) {
  const bool enabled = context.enabled();
  return change_tray(*context.managed<TrayState>(), [&](TraySnapshot& s) { s.close_to_tray = enabled; });
}

Reply tray_set_enabled(args::tray_set_enabled context) {
  const bool enabled = context.enabled();
  return change_tray(*context.managed<TrayState>(), [&](TraySnapshot& s) { s.enabled = enabled; });
}

Reply tray_set_labels(args::tray_set_labels context) {
  const ordered_json labels = context.labels();
  return change_tray(*context.managed<TrayState>(), [&](TraySnapshot& s) { s.labels = labels; });
}

Reply tray_set_unread(args::tray_set_unread context) {
  const std::int64_t count = context.count();
  auto tooltip = context.tooltip();
  return change_tray(*context.managed<TrayState>(), [&](TraySnapshot& s) {
    s.unread = count;
    s.tooltip = tooltip;
  });
}

Reply tray_set_voice_state(args::tray_set_voice_state context) {
  const bool in_call = context.inCall();
  const bool muted = context.muted();
  return change_tray(*context.managed<TrayState>(), [&](TraySnapshot& s) {
    s.in_call = in_call;
    s.muted = muted;
  });
}

// The one body that belongs to the dispatcher itself; a failed hide is ignored.
Reply hide_window(args::hide_window context) {
  const auto& window = context.call().window;
  // With no window on the call there is nothing to hide, so the caller gets an error text instead
  // of null.
  if (!window) return std::unexpected(std::string("hide_window: the call came from no window"));
  (void)context.shell().host().hide_window(*window);
  return ordered_json(nullptr);
}

}  // namespace venlox::commands::shell
