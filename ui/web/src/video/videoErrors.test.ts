import { describe, expect, it } from 'vitest';

import { cameraErrorText, shareErrorText } from './videoErrors';

const CANCELLED = 'Screen share cancelled — no window or screen was picked.';
const NO_BACKEND =
  "Screen sharing isn't available on this desktop environment. It has no screen-sharing backend (xdg-desktop-portal ScreenCast). Use GNOME, KDE, or an X11 session.";
const PERMISSION = 'Allow Venlox in macOS Privacy → Screen Recording.';
const HELPER = 'Screen share helper is missing. Reinstall Venlox to restore it.';
const PORTAL = 'Screen share is unavailable — the desktop screen-sharing portal did not respond.';

describe('share error texts', () => {
  it.each([
    ['Cancelled by the user', 'linux', CANCELLED],
    ['the user DISMISSED the dialog', 'linux', CANCELLED],
    ['no source selected', 'linux', CANCELLED],
    ['picker closed', 'linux', CANCELLED],
    ['UNSUPPORTED: Wayland without portal', 'linux', NO_BACKEND],
    ['this session has no screen-sharing backend', 'linux', NO_BACKEND],
    ['The desktop does not provide a screen-sharing backend', 'linux', NO_BACKEND],
    ['org.freedesktop.portal: No ScreenCast interface', 'linux', NO_BACKEND],
    ['Screen recording permission missing', 'macos', PERMISSION],
    ['access denied', 'macos', PERMISSION],
    ['the user declined', 'macos', PERMISSION],
    ['TCC refused', 'macos', PERMISSION],
    ['capture not allowed', 'macos', PERMISSION],
    ['Not Authorized', 'macos', PERMISSION],
    ['capture helper binary missing', 'linux', HELPER],
    ['helper not found', 'linux', HELPER],
    ['venlox-capture-linux not found (set VENLOX_CAPTURE_BIN to the helper)', 'linux', HELPER],
    ['spawn: No such file or directory', 'linux', HELPER],
    ['the portal timed out', 'linux', PORTAL],
    ['something else entirely', 'linux', 'something else entirely'],
    // The cancellation rule comes first: a cancelled portal dialog is a cancellation.
    ['portal request cancelled', 'linux', CANCELLED],
    // A file that was not found is not a missing helper unless the helper is named.
    ['display :1 not found', 'linux', 'display :1 not found'],
  ])('%s (%s)', (message, platform, expected) => {
    expect(shareErrorText(message, platform)).toBe(expected);
  });

  it('applies the permission rule on macOS only; elsewhere the message itself is shown', () => {
    const early = 'Screen capture could not start (helper exited). Check screen-capture permission and try again.';
    expect(shareErrorText(early, 'linux')).toBe(early);
    expect(shareErrorText('access denied', 'windows')).toBe('access denied');
    expect(shareErrorText(early, 'macos')).toBe(PERMISSION);
  });

  it('reads the platform from the document when none is given', () => {
    document.documentElement.dataset.platform = 'macos';
    expect(shareErrorText('permission denied')).toBe(PERMISSION);
    document.documentElement.dataset.platform = 'linux';
    expect(shareErrorText('permission denied')).toBe('permission denied');
    delete document.documentElement.dataset.platform;
  });
});

describe('camera error texts', () => {
  it.each([
    ['capture not supported here', "Webcam capture isn't available on this platform."],
    ['UNSUPPORTED platform', "Webcam capture isn't available on this platform."],
    ['Permission denied', 'Camera access is blocked. Grant Venlox camera permission, then try again.'],
    ['open: access DENIED', 'Camera access is blocked. Grant Venlox camera permission, then try again.'],
    ['not authorized', 'Camera access is blocked. Grant Venlox camera permission, then try again.'],
    ['tcc', 'Camera access is blocked. Grant Venlox camera permission, then try again.'],
    ['Device or resource busy', 'The camera is in use by another app. Close it and try again.'],
    ['camera in use', 'The camera is in use by another app. Close it and try again.'],
    ['VIDIOC_STREAMON: EBUSY', 'The camera is in use by another app. Close it and try again.'],
    ['camera helper binary missing', 'Camera helper is missing. Reinstall Venlox to restore it.'],
    ['helper not found', 'Camera helper is missing. Reinstall Venlox to restore it.'],
    ['exec: no such file or directory', 'Camera helper is missing. Reinstall Venlox to restore it.'],
    ['no camera attached', 'No webcam was found.'],
    ['no devices', 'No webcam was found.'],
    ['no video device', 'No webcam was found.'],
    ['Camera capture failed: camera: dequeue frame: No such device', 'Camera capture failed: camera: dequeue frame: No such device'],
  ])('%s', (message, expected) => {
    expect(cameraErrorText(message)).toBe(expected);
  });
});
