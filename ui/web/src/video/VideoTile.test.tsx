import { afterEach, describe, expect, it, vi } from 'vitest';

import { mount, settle } from '../auth/screenTesting';
import { VideoTile } from './VideoTile';

afterEach(() => vi.restoreAllMocks());

describe('the video tile in a page without a 2D canvas or observers', () => {
  it('mounts black, says why, and reports nothing for a tile of no size', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const page = mount(<VideoTile trackKey="voice-u2:d2-TR_x" width={1280} height={720} className="stage" />, { set_video_wants: null });
    await settle();
    const tile = page.host.querySelector<HTMLElement>('[data-testid="video-tile"]')!;
    expect(tile.className).toBe('video-tile stage');
    expect(tile.dataset).toMatchObject({ trackKey: 'voice-u2:d2-TR_x', drawing: 'unavailable', framesDrawn: '0' });
    expect(tile.querySelector('canvas')!.width).toBe(1280);
    expect(errors.mock.calls.some((c) => String(c[0]).includes('stays black'))).toBe(true);
    await new Promise((r) => setTimeout(r, 80));
    expect(page.transport.calls.filter((c) => c.cmd === 'set_video_wants')).toEqual([{ cmd: 'set_video_wants', args: { trackKey: 'voice-u2:d2-TR_x', wants: null } }]);
    page.unmount();
  });

  it('draws each mount on a canvas of its own, which leaves with it', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const page = mount(<VideoTile trackKey="a" width={64} height={36} />, { set_video_wants: null });
    await settle();
    const tile = page.host.querySelector<HTMLElement>('[data-testid="video-tile"]')!;
    const first = tile.querySelector('canvas')!;
    for (const next of [<VideoTile trackKey="b" width={64} height={36} />, <VideoTile trackKey="b" width={64} height={36} preview />, <VideoTile trackKey="b" width={64} height={36} preview mirror />]) {
      const before = tile.querySelector('canvas')!;
      page.rerender(next);
      await settle();
      expect(tile.querySelectorAll('canvas')).toHaveLength(1);
      expect(tile.querySelector('canvas')).not.toBe(before);
      expect(before.isConnected).toBe(false);
    }
    expect(tile.querySelector('canvas')!.className).toBe('video-tile-canvas');
    expect(first.isConnected).toBe(false);
    page.unmount();
  });
});
