// The look and layout parts of the user's preferences, applied on this device.
import { defaultRightPanelOpen } from '../layout/rightPanel';
import { setShortcutOverrides } from '../layout/shortcuts';
import type { Preferences } from '../prefs/preferences';
import { layoutStore } from '../state/layoutStore';
import { readLocal, writeLocal } from '../state/storage';
import { applyTheme, fontSizeKey, parseFontSize, setFontSize, themeFromPreferences } from '../theme/theme';

/** The font size: this device's remembered size for the user wins, else the preference. */
function applyFontSize(userId: string, prefs: Preferences) {
  const deviceSize = parseFontSize(readLocal(fontSizeKey(userId)));
  if (deviceSize !== null) setFontSize(deviceSize);
  else if (prefs.font_size !== null) {
    setFontSize(prefs.font_size);
    writeLocal(fontSizeKey(userId), String(prefs.font_size));
  }
}

/** Applies the look and layout parts of the user's preferences. */
export function applyPreferences(userId: string, prefs: Preferences) {
  applyTheme(themeFromPreferences(prefs), { remember: true });
  setShortcutOverrides(prefs.shortcut_overrides);
  layoutStore.applySidebarPreference(prefs.sidebar_open_by_default);
  applyFontSize(userId, prefs);
  // The first time preferences load, the panel's default becomes the remembered state.
  if (layoutStore.rememberedRightPanelOpen(userId) === null)
    layoutStore.setRightPanelOpen(userId, defaultRightPanelOpen(prefs.right_panel_open_by_default, prefs.skin));
}
