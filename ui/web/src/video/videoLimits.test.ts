// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { videoLimitsOf } from './videoLimits';

describe('video limits from the stored preferences', () => {
  it.each([
    ['nothing stored gives the defaults', {}, { shareMaxFps: 30, shareMaxHeight: 1080, cameraMaxHeight: 0, shareAudio: false }],
    ['1000 reads as 1080', { screen_share_max_height: 1000 }, { shareMaxHeight: 1080 }],
    ['0 stays 0 (the source size)', { screen_share_max_height: 0, camera_max_height: 0 }, { shareMaxHeight: 0, cameraMaxHeight: 0 }],
    ['a negative height is the default', { screen_share_max_height: -720, camera_max_height: -1 }, { shareMaxHeight: 1080, cameraMaxHeight: 0 }],
    ['a text height is the default', { screen_share_max_height: '720', camera_max_height: 'big' }, { shareMaxHeight: 1080, cameraMaxHeight: 0 }],
    ['a height past the largest option snaps to it', { screen_share_max_height: 4000, camera_max_height: 2160 }, { shareMaxHeight: 1440, cameraMaxHeight: 1080 }],
    ['a small camera height snaps to 360', { camera_max_height: 200 }, { cameraMaxHeight: 360 }],
    ['25 fps reads as 30', { screen_share_max_fps: 25 }, { shareMaxFps: 30 }],
    ['10 fps reads as 15', { screen_share_max_fps: 10 }, { shareMaxFps: 15 }],
    ['50 fps reads as 60', { screen_share_max_fps: 50 }, { shareMaxFps: 60 }],
    ['a text rate is the default', { screen_share_max_fps: 'fast' }, { shareMaxFps: 30 }],
    ['the share sound is read', { screen_share_audio: true }, { shareAudio: true }],
  ])('%s', (_, raw, expected) => {
    expect(videoLimitsOf(raw)).toMatchObject(expected);
  });
});
