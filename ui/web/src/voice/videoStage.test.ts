// @vitest-environment node
import { describe, expect, it } from 'vitest';

import type { CameraState, ShareState } from '../video/videoModel';
import { cameraDanger, displaySize, heightLabel, shareDanger, spotlightTile, streamLabel, videoTiles, windowCardText } from './videoStage';
import { participant } from './voiceTesting';

// The buttons' words, busy state and bar colour are checked as drawn in VideoStage.test.tsx;
// here the colour rule of every place.
const SHARES: Array<[ShareState, boolean, boolean]> = [
  // state, danger in the bar, danger in the tray and the panel
  [{ kind: 'idle' }, false, false],
  [{ kind: 'enumerating' }, true, false],
  [{ kind: 'picking', sources: { displays: [], windows: [] } }, true, false],
  [{ kind: 'starting', startedAt: 1, withAudio: false }, true, false],
  [{ kind: 'active', trackId: 't', dimensions: { width: 1, height: 1 }, audio: { kind: 'off' } }, true, true],
  [{ kind: 'failed', error: 'x' }, true, false],
];
const CAMERAS: Array<[CameraState, boolean, boolean]> = [
  [{ kind: 'idle' }, false, false],
  [{ kind: 'enumerating' }, true, false],
  [{ kind: 'picking', cameras: [] }, true, false],
  [{ kind: 'starting', startedAt: 1 }, true, false],
  [{ kind: 'active', deviceId: 'camera', dimensions: { width: 1, height: 1 } }, false, false],
  [{ kind: 'failed', error: 'x' }, true, false],
];

describe('the danger colour of the share and camera buttons', () => {
  it.each(SHARES)('share %j: in the bar %s, in the tray and the panel %s', (share, bar, elsewhere) => {
    expect([shareDanger(share, 'bar'), shareDanger(share, 'tray'), shareDanger(share, 'panel')]).toEqual([bar, elsewhere, elsewhere]);
  });
  it.each(CAMERAS)('camera %j: in the bar %s, in the tray and the panel %s', (camera, bar, elsewhere) => {
    expect([cameraDanger(camera, 'bar'), cameraDanger(camera, 'tray'), cameraDanger(camera, 'panel')]).toEqual([bar, elsewhere, elsewhere]);
  });
});

describe('a stream label', () => {
  it.each([
    [720, 30, '720p · 30fps'],
    [1080, 60, '1080p · 60fps'],
    [360, null, '360p · …'],
    [4320, 1, '4320p · 1fps'],
    [4410, 30, '4410px · 30fps'],
    [719, 29, '719px · 29fps'],
    [0, null, '0px · …'],
  ] as const)('%d lines at %s fps read %s', (height, fps, label) => {
    expect(streamLabel(height, fps)).toBe(label);
  });
  it('names only multiples of 90 as "p"', () => {
    expect([90, 180, 540, 480, 1440, 4500].map(heightLabel)).toEqual(['90p', '180p', '540p', '480px', '1440p', '4500px']);
  });
});

describe('the stage video tiles', () => {
  const me = participant('voice-u1:d1', { isLocal: true });
  const bob = participant('voice-u2:d', { video: { kind: 'screenshare', trackKey: 'bob-screen', width: 1280, height: 720 } });
  const carol = participant('voice-u3:d');
  const activeShare: ShareState = { kind: 'active', trackId: 'local', dimensions: { width: 1920, height: 1080 }, audio: { kind: 'live' } };
  const activeCamera: CameraState = { kind: 'active', deviceId: 'camera', dimensions: { width: 640, height: 480 } };

  it('gives the own share and camera as previews, the camera mirrored, and the others their tracks', () => {
    const tiles = videoTiles([me, bob, carol], { 'voice-u2:d': { trackKey: 'bob-cam', width: 640, height: 360 } }, activeShare, activeCamera);
    expect(tiles.map((t) => [t.key, t.trackKey, t.width, t.height, t.preview, t.mirror])).toEqual([
      ['voice-u1:d1:cam', '__local_camera_preview__', 640, 480, true, true],
      ['voice-u1:d1:screen', '__local_preview__', 1920, 1080, true, false],
      ['voice-u2:d:cam', 'bob-cam', 640, 360, false, false],
      ['voice-u2:d:screen', 'bob-screen', 1280, 720, false, false],
    ]);
  });

  it('has no own tile while the share or camera is only starting', () => {
    expect(videoTiles([me], {}, { kind: 'starting', startedAt: 1, withAudio: true }, { kind: 'starting', startedAt: 1 })).toEqual([]);
  });

  it('spotlights the chosen tile, else the first screen share, else the first tile', () => {
    const tiles = videoTiles([me, bob], { 'voice-u1:d1': undefined, 'voice-u2:d': { trackKey: 'bob-cam', width: 1, height: 1 } }, { kind: 'idle' }, activeCamera);
    expect(spotlightTile(tiles, 'voice-u2:d:cam')?.trackKey).toBe('bob-cam');
    expect(spotlightTile(tiles, null)?.trackKey).toBe('bob-screen');
    expect(spotlightTile(tiles, 'gone')?.trackKey).toBe('bob-screen');
    expect(spotlightTile(tiles.filter((t) => t.kind === 'camera'), null)?.trackKey).toBe('__local_camera_preview__');
    expect(spotlightTile([], null)).toBeNull();
  });
});

describe('the picker cards', () => {
  it.each([
    [1920, 1080, '1920 × 1080'],
    [0, 1080, null],
    [1920, 0, null],
  ] as const)('a display of %d by %d reads %s', (w, h, text) => {
    expect(displaySize(w, h)).toBe(text);
  });
  it.each([
    ['Notes', 'Editor', { title: 'Notes', subtitle: 'Editor' }],
    ['Editor', 'Editor', { title: 'Editor', subtitle: null }],
    ['', 'Editor', { title: 'Editor', subtitle: null }],
    ['Notes', '', { title: 'Notes', subtitle: null }],
    ['  ', '', { title: null, subtitle: null }],
  ] as const)('a window %j of %j', (title, app, text) => {
    expect(windowCardText(title, app)).toEqual(text);
  });
});
