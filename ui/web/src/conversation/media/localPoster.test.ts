// @vitest-environment node
import { afterEach, describe, expect, it, vi } from 'vitest';

import { setTransport } from '../../bridge/transport';
import { createScriptedTransport, type Script } from '../../bridge/scripted';
import type { Attachment } from '../message';
import { localPoster, wantsLocalPoster, type PosterDeps } from './localPoster';
import { reveal } from './mediaSource';

const video = (over: Partial<Attachment> = {}): Attachment => ({
  id: 'a1',
  object_key: 'media/a1.enc',
  content_hash: `hash-${Math.random()}`,
  sha256: 'sha',
  key_scope: { kind: 'content' },
  version: 2,
  content_type: 'video/mp4',
  file_size: 1000,
  sensitive: false,
  ...over,
});

const STILL = 'data:image/jpeg;base64,U1RJTEw=';
const deps = (): PosterDeps & { opened: number; stills: number } => {
  const d = {
    opened: 0,
    stills: 0,
    open: async () => {
      d.opened++;
      return 'http://127.0.0.1/media/a1';
    },
    still: async () => {
      d.stills++;
      return STILL;
    },
  };
  return d;
};
const script = (s: Script) => {
  const t = createScriptedTransport(s);
  setTransport(t);
  return t;
};
const calls = (t: ReturnType<typeof script>, cmd: string) => t.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

afterEach(() => {
  vi.restoreAllMocks();
  setTransport(null);
});

describe('which videos get a still of their own', () => {
  it.each([
    ['a sent video without a poster', video(), true],
    ['one with the sender poster', video({ poster: 'cHY=' }), false],
    ['a picture', video({ content_type: 'image/png' }), false],
    ['an unsent one', video({ local_preview: 'blob:x' }), false],
    ['one not yet stored', video({ object_key: undefined }), false],
    ['a newer format', video({ needs_update: true }), false],
    ['a covered sensitive one', video({ sensitive: true }), false],
  ])('%s: %s', (_, a, wanted) => expect(wantsLocalPoster(a)).toBe(wanted));

  it('a sensitive one once revealed', () => {
    const a = video({ sensitive: true });
    reveal(a);
    expect(wantsLocalPoster(a)).toBe(true);
  });
});

describe('the local still', () => {
  it('is read back when stored, and nothing is decoded or saved', async () => {
    const t = script({ get_local_video_poster: { jpeg: 'SlBH', blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH' } });
    const d = deps();
    const a = video() as Parameters<typeof localPoster>[0];
    expect(await localPoster(a, undefined, d)).toEqual({ jpeg: 'SlBH', blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH' });
    expect(d.stills).toBe(0);
    expect(calls(t, 'save_local_video_poster')).toEqual([]);
  });

  it('is made from the video and saved as bare base64 once, then read back', async () => {
    let stored: unknown = null;
    const t = script({
      get_local_video_poster: () => stored,
      save_local_video_poster: () => (stored = { jpeg: 'U1RJTEw=', blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH', width: 4, height: 3 }),
    });
    const d = deps();
    const a = video() as Parameters<typeof localPoster>[0];
    const [first, same] = await Promise.all([localPoster(a, undefined, d), localPoster(a, undefined, d)]);
    expect(first?.jpeg).toBe('U1RJTEw=');
    expect(same).toBe(first);
    expect(calls(t, 'save_local_video_poster')).toEqual([{ contentHash: a.content_hash, frame: 'U1RJTEw=' }]);
    expect(d.opened).toBe(1);
    await localPoster(a, 'http://known', d);
    expect(calls(t, 'save_local_video_poster')).toHaveLength(1);
    expect(d.stills).toBe(1);
  });

  it('fetches a large video only when its address is already known', async () => {
    const t = script({ get_local_video_poster: null, save_local_video_poster: { jpeg: null, blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH' } });
    const d = deps();
    const big = video({ file_size: 25 * 1024 * 1024 + 1 }) as Parameters<typeof localPoster>[0];
    expect(await localPoster(big, undefined, d)).toBeNull();
    expect(d.opened + d.stills).toBe(0);
    expect(await localPoster(big, 'http://known', d)).toEqual({ jpeg: null, blurhash: 'LKO2?U%2Tw=w]~RBVZRi};RPxuwH' });
    expect(d.opened).toBe(0);
    expect(calls(t, 'save_local_video_poster')).toHaveLength(1);
  });

  it('gives nothing when the still or the save fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    script({ get_local_video_poster: null, save_local_video_poster: { fail: 'poster decode: broken' } });
    const a = video() as Parameters<typeof localPoster>[0];
    expect(await localPoster(a, undefined, deps())).toBeNull();
    const noStill = { ...deps(), still: async () => undefined };
    expect(await localPoster(video() as Parameters<typeof localPoster>[0], undefined, noStill)).toBeNull();
  });
});
