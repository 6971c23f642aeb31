// One video tile's work outside React: it takes the frames of its track, draws the newest at
// the next animation frame (previews at most 15 a second), keeps its canvas at most twice its
// on-screen size, and reports how large it is shown to the video wants.
import type { VideoFrame } from './frameParser';
import { canvasSize, I420Renderer } from './videoRenderer';
import type { TileWants, Wants } from './videoWants';

export interface TileOptions {
  trackKey: string;
  /** The track's size as known before its first frame. */
  width: number;
  height: number;
  preview: boolean;
  mirror: boolean;
}

export interface TileDeps {
  subscribeFrames(trackKey: string, listener: (f: VideoFrame) => void): () => void;
  registerWants(trackKey: string): TileWants;
  log(...args: unknown[]): void;
}

export const PREVIEW_FPS = 15;
export const PREVIEW_INTERVAL_MS = 1000 / PREVIEW_FPS;
const SHOWN_FPS = 60;

export interface MountedTile {
  dispose(): void;
}

/** Device pixels of a CSS size, rounded up. */
const devicePixels = (css: number) => Math.ceil(css * (window.devicePixelRatio || 1));

export function mountVideoTile(container: HTMLElement, canvas: HTMLCanvasElement, options: TileOptions, deps: TileDeps): MountedTile {
  const made = I420Renderer.create(canvas);
  let renderer = typeof made === 'string' ? null : made;
  container.dataset.drawing = renderer ? 'ok' : 'unavailable';
  if (!renderer) deps.log(`[video] tile ${options.trackKey} stays black: ${made}`);
  // A context the page takes back (short of memory, a GPU reset) is the same as none: the tile
  // says so rather than staying black without a word.
  const contextLost = () => {
    renderer = null;
    container.dataset.drawing = 'unavailable';
    deps.log(`[video] tile ${options.trackKey} stays black: the canvas's context was lost`);
  };
  canvas.addEventListener('contextlost', contextLost);

  let tileWidth = 0;
  let tileHeight = 0;
  let visible = false;
  let drawn = 0;
  let lastDraw = -Infinity;
  let waiting: VideoFrame | null = null;
  const known = { width: options.width, height: options.height };
  let animation: number | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const fit = (width: number, height: number) => {
    const size = canvasSize(width, height, tileWidth, tileHeight);
    if (canvas.width !== size.width) canvas.width = size.width;
    if (canvas.height !== size.height) canvas.height = size.height;
  };
  if (known.width > 0 && known.height > 0) fit(known.width, known.height);

  const draw = () => {
    animation = null;
    const frame = waiting;
    waiting = null;
    if (!frame || !renderer) return;
    fit(frame.width, frame.height);
    renderer.draw(frame, options.mirror);
    lastDraw = performance.now();
    drawn += 1;
    container.dataset.framesDrawn = String(drawn);
  };

  const schedule = () => {
    if (animation !== null || timer !== null) return;
    const rest = options.preview ? lastDraw + PREVIEW_INTERVAL_MS - performance.now() : 0;
    if (rest > 0) {
      timer = setTimeout(() => {
        timer = null;
        animation = requestAnimationFrame(draw);
      }, rest);
    } else animation = requestAnimationFrame(draw);
  };

  const unsubscribe = deps.subscribeFrames(options.trackKey, (frame) => {
    // Only the newest frame waits; an older one not yet drawn is dropped.
    waiting = frame;
    schedule();
  });

  const wants = deps.registerWants(options.trackKey);
  const report = () => {
    const shown = visible && !document.hidden && tileWidth > 0 && tileHeight > 0;
    const w: Wants | null = shown ? { width: tileWidth, height: tileHeight, fps: options.preview ? PREVIEW_FPS : SHOWN_FPS } : null;
    wants.report(w);
  };
  const measured = (box: { width: number; height: number }) => {
    tileWidth = devicePixels(box.width);
    tileHeight = devicePixels(box.height);
    // Before the first frame the known size is held to the tile; later a resize waits for the
    // next frame, since resizing the canvas clears what it shows.
    if (drawn === 0 && known.width > 0 && known.height > 0) fit(known.width, known.height);
    report();
  };
  // A page without the observers (a test document) measures once and counts as visible.
  const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver((entries) => measured(entries[entries.length - 1].contentRect));
  const intersection =
    typeof IntersectionObserver === 'undefined'
      ? null
      : new IntersectionObserver((entries) => {
          visible = entries[entries.length - 1].isIntersecting;
          report();
        });
  if (intersection) intersection.observe(container);
  else visible = true;
  if (resize) resize.observe(container);
  else measured(container.getBoundingClientRect());
  document.addEventListener('visibilitychange', report);
  container.dataset.framesDrawn = '0';

  return {
    dispose() {
      unsubscribe();
      resize?.disconnect();
      intersection?.disconnect();
      document.removeEventListener('visibilitychange', report);
      wants.unregister();
      if (animation !== null) cancelAnimationFrame(animation);
      if (timer !== null) clearTimeout(timer);
      canvas.removeEventListener('contextlost', contextLost);
      renderer?.dispose();
    },
  };
}
