#pragma once
// The tray icon and its menu, through libayatana-appindicator (or libappindicator) loaded
// at run time (tray_item.hpp): a desktop without it still starts, only without a tray.
#include <memory>

#include "venlox/commands/managed_slots.hpp"
#include "web_shell.hpp"

namespace venlox::window {

class TrayItem;

class Tray {
 public:
  // Nothing (and a log line) when the library or the icon cannot be had.
  static std::unique_ptr<Tray> create(WebShell& shell, commands::TrayState& state);
  ~Tray();
  // Shows what the snapshot says: image, title and menu. Main thread.
  void render(const commands::TraySnapshot& snapshot);

 private:
  Tray(WebShell& shell, std::string icon_dir);
  // A window hidden into the tray comes back when the tray's host goes away.
  void on_host_gone();
  WebShell& shell_;
  std::string icon_dir_;
  std::unique_ptr<TrayItem> item_;
};

// The six menu texts: the interface's labels when it sent a valid set (an object with the
// six keys or an array of six strings), else the built-in ones.
struct TrayLabels {
  std::string open, mute_mic, unmute_mic, mute_mic_idle, version, quit;
};
std::optional<TrayLabels> tray_labels_from_json(const commands::ordered_json& labels);
TrayLabels built_in_tray_labels(std::string_view version);

// What the tray shows for a snapshot: the icon's name, the title (the tooltip while
// anything is unread) and the menu's texts, with the mute entry usable only in a call.
struct TrayView {
  std::string icon, title, open, mute, version, quit;
  bool mute_enabled = false;
};
TrayView tray_view(const commands::TraySnapshot& snapshot, std::string_view version);

}  // namespace venlox::window
