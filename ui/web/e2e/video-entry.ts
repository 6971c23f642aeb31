// The video tile on its own, for the browser checks: a tile is mounted with stand-ins for the
// frame subscription and the wants, frames built in the socket's layout are handed to it, and
// the canvas's pixels are read back.
import { encodeFrame, type FrameSpec } from '../src/video/frameFixture';
import { parseFrame, type VideoFrame } from '../src/video/frameParser';
import { mountVideoTile, type MountedTile } from '../src/video/videoTileController';
import type { Wants } from '../src/video/videoWants';

interface Mounted {
  container: HTMLDivElement;
  canvas: HTMLCanvasElement;
  tile: MountedTile;
  push(spec: FrameSpec): void;
  pushMessage(message: ArrayBuffer): void;
  wants: Array<Wants | null>;
  logs: string[];
}

const tiles = new Map<string, Mounted>();
/** Messages built once, for pushing many large frames without building each. */
const prepared: ArrayBuffer[] = [];

function mount(name: string, opts: { cssWidth: number; cssHeight: number; preview?: boolean; mirror?: boolean; width?: number; height?: number; spoilCanvas?: boolean }) {
  const container = document.createElement('div');
  container.style.cssText = `width:${opts.cssWidth}px;height:${opts.cssHeight}px;`;
  const canvas = document.createElement('canvas');
  // A canvas already holding a bitmap context cannot give a 2D one: a page without a 2D canvas.
  if (opts.spoilCanvas) canvas.getContext('bitmaprenderer');
  container.append(canvas);
  document.body.append(container);
  let listener: ((f: VideoFrame) => void) | null = null;
  const wants: Array<Wants | null> = [];
  const logs: string[] = [];
  const tile = mountVideoTile(
    container,
    canvas,
    { trackKey: name, width: opts.width ?? 0, height: opts.height ?? 0, preview: opts.preview ?? false, mirror: opts.mirror ?? false },
    {
      subscribeFrames: (_key, l) => {
        listener = l;
        return () => (listener = null);
      },
      registerWants: () => ({ report: (w) => void wants.push(w), unregister: () => void wants.push(null) }),
      log: (...args) => void logs.push(args.map(String).join(' ')),
    },
  );
  const pushMessage = (message: ArrayBuffer) => listener?.(parseFrame(message)!);
  tiles.set(name, { container, canvas, tile, wants, logs, pushMessage, push: (spec) => pushMessage(encodeFrame(spec)) });
}

/**
 * The canvas's pixels as RGBA rows, top row first, copied through another 2D canvas; read in the
 * animation frame that drew, before a later frame replaces the picture.
 */
function pixels(name: string) {
  const { canvas } = tiles.get(name)!;
  const copy = document.createElement('canvas');
  copy.width = canvas.width;
  copy.height = canvas.height;
  const ctx = copy.getContext('2d')!;
  ctx.drawImage(canvas, 0, 0);
  return { width: copy.width, height: copy.height, data: Array.from(ctx.getImageData(0, 0, copy.width, copy.height).data) };
}

type Four = [number, number, number, number];

/** A frame whose four quadrants (top left, top right, bottom left, bottom right) each have their own Y, U and V; strides may be padded. */
interface QuadrantSpec {
  width: number;
  height: number;
  y: Four;
  u: Four;
  v: Four;
  yPad?: number;
  uPad?: number;
  vPad?: number;
}

const quadrant = (values: Four, halfWidth: number, halfHeight: number) => (x: number, row: number) =>
  values[(row < halfHeight ? 0 : 2) + (x < halfWidth ? 0 : 1)];

function pushQuadrants(name: string, spec: QuadrantSpec) {
  const cw = Math.ceil(spec.width / 2);
  const ch = Math.ceil(spec.height / 2);
  tiles.get(name)!.push({
    trackKey: name,
    width: spec.width,
    height: spec.height,
    yStride: spec.width + (spec.yPad ?? 0),
    uStride: cw + (spec.uPad ?? 0),
    vStride: cw + (spec.vPad ?? 0),
    y: quadrant(spec.y, spec.width / 2, spec.height / 2),
    u: quadrant(spec.u, cw / 2, ch / 2),
    v: quadrant(spec.v, cw / 2, ch / 2),
  });
}

(window as unknown as Record<string, unknown>).__videoCheck = {
  mount,
  pushQuadrants,
  /** Builds `count` frames of one size with a moving gradient, to be pushed by index. */
  prepareFrames(count: number, width: number, height: number) {
    prepared.length = 0;
    for (let i = 0; i < count; i++)
      prepared.push(encodeFrame({ trackKey: 'bench', width, height, y: (x, row) => (x + row + i * 8) & 255, u: (x) => (x + i) & 255, v: (row) => (row * 2) & 255 }));
  },
  /** Parses and hands over one prepared frame, as the frame socket would. */
  pushPrepared: (name: string, index: number) => tiles.get(name)!.pushMessage(prepared[index % prepared.length]),
  /** The pixels right after the tile's next animation frame (its draw comes first: it asked first). */
  pixelsAfterNextDraw: (name: string) => new Promise((done) => requestAnimationFrame(() => done(pixels(name)))),
  /** Hands the tile a frame and reads what it drew, in the same animation frame. */
  drawAndRead(name: string, spec: QuadrantSpec) {
    pushQuadrants(name, spec);
    return new Promise((done) => requestAnimationFrame(() => done(pixels(name))));
  },
  framesDrawn: (name: string) => Number(tiles.get(name)!.container.dataset.framesDrawn ?? '0'),
  drawing: (name: string) => tiles.get(name)!.container.dataset.drawing,
  canvasSize: (name: string) => ({ width: tiles.get(name)!.canvas.width, height: tiles.get(name)!.canvas.height }),
  wants: (name: string) => tiles.get(name)!.wants,
  logs: (name: string) => tiles.get(name)!.logs,
  resize(name: string, cssWidth: number, cssHeight: number) {
    tiles.get(name)!.container.style.width = `${cssWidth}px`;
    tiles.get(name)!.container.style.height = `${cssHeight}px`;
  },
  hide: (name: string) => void (tiles.get(name)!.container.style.display = 'none'),
  dispose: (name: string) => tiles.get(name)!.tile.dispose(),
};
