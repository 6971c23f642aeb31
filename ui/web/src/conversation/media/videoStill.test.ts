import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { STILL_WAIT_MS, videoStill } from './videoStill';

// A page's video element whose pipeline the test plays: its picture size, length and seeks are
// set by hand and its events sent as a media pipeline sends them.
interface Played {
  video: HTMLVideoElement;
  seeks: number[];
  size: (width: number, height: number) => void;
  send: (event: string) => void;
}

let played: Played;
const JPEG = 'data:image/jpeg;base64,U1RJTEw=';

beforeEach(() => {
  vi.useFakeTimers();
  const create = document.createElement.bind(document);
  vi.spyOn(document, 'createElement').mockImplementation(((name: string) => {
    const element = create(name);
    if (name !== 'video') return element;
    const video = element as HTMLVideoElement;
    let width = 0;
    let height = 0;
    const seeks: number[] = [];
    Object.defineProperty(video, 'videoWidth', { get: () => width });
    Object.defineProperty(video, 'videoHeight', { get: () => height });
    Object.defineProperty(video, 'duration', { get: () => 2 });
    Object.defineProperty(video, 'currentTime', { get: () => seeks.at(-1) ?? 0, set: (t: number) => seeks.push(t) });
    played = {
      video,
      seeks,
      size: (w, h) => {
        width = w;
        height = h;
      },
      send: (event) => video.dispatchEvent(new Event(event)),
    };
    return video;
  }) as typeof document.createElement);
  // A frame with some opaque pixels, as a decoded frame of the clip gives.
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation((() => ({
    drawImage: () => undefined,
    getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4).fill(255) }),
  })) as unknown as HTMLCanvasElement['getContext']);
  vi.spyOn(HTMLCanvasElement.prototype, 'toDataURL').mockReturnValue(JPEG);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('videoStill', () => {
  it.each([
    { when: 'the metadata brings the size', steps: [['size'], ['loadedmetadata'], ['seeked']] },
    { when: 'the size comes after the metadata', steps: [['loadedmetadata'], ['size'], ['resize'], ['seeked']] },
    { when: 'the size comes with the first frame', steps: [['loadedmetadata'], ['size'], ['loadeddata'], ['seeked']] },
  ])('seeks once and draws the frame when $when', async ({ steps }) => {
    const still = videoStill('http://127.0.0.1/media/a1');
    for (const [step] of steps) {
      if (step === 'size') played.size(320, 240);
      else played.send(step);
    }
    // A later size event does not seek again.
    played.send('resize');
    await expect(still).resolves.toBe(JPEG);
    expect(played.seeks).toEqual([0.2]);
  });

  it('does not seek a video whose size is not known yet', async () => {
    const still = videoStill('http://127.0.0.1/media/a1');
    played.send('loadedmetadata');
    played.send('loadeddata');
    expect(played.seeks).toEqual([]);
    vi.advanceTimersByTime(STILL_WAIT_MS);
    await expect(still).resolves.toBeUndefined();
  });

  it('waits on while the video takes steps and gives up once it stops', async () => {
    let settled = false;
    const still = videoStill('http://127.0.0.1/media/a1').finally(() => (settled = true));
    for (const step of ['loadstart', 'progress', 'loadedmetadata', 'progress']) {
      vi.advanceTimersByTime(STILL_WAIT_MS - 1);
      played.send(step);
      await Promise.resolve();
      expect(settled).toBe(false);
    }
    vi.advanceTimersByTime(STILL_WAIT_MS);
    await expect(still).resolves.toBeUndefined();
  });

  it('gives none for a video that cannot be read', async () => {
    const still = videoStill('http://127.0.0.1/media/a1');
    played.send('error');
    await expect(still).resolves.toBeUndefined();
    expect(played.seeks).toEqual([]);
  });
});
