// Drawing I420 frames on a 2D canvas: each frame is converted to RGB (BT.601, full range) into
// the canvas's own pixel buffer, sampling the nearest source pixel when the canvas is smaller
// than the frame, and put on the canvas whole. A 2D canvas of this page is drawn by the web
// process without a GL context: a WebGL one brought up the software GL driver (its shader
// compiler and a thread per core) on the first shared screen, and that stayed for the life of
// the web process, holding some 25 MiB after the call had ended. Converting here also takes
// about half the CPU that driver took to draw a shared screen and a camera.
import type { VideoFrame } from './frameParser';

/** How much larger than the tile (in device pixels) the canvas may be, for a sharp picture. */
export const CANVAS_OVERSCALE = 2;

/**
 * The canvas size for a frame in a tile: the frame's size, scaled down keeping its aspect so
 * that it is at most twice the tile's size in device pixels, and never below 2 pixels a side.
 * A tile of no known size does not cap it.
 */
export function canvasSize(frameWidth: number, frameHeight: number, tileWidth: number, tileHeight: number) {
  let scale = 1;
  if (tileWidth > 0 && tileHeight > 0) scale = Math.min(1, (CANVAS_OVERSCALE * tileWidth) / frameWidth, (CANVAS_OVERSCALE * tileHeight) / frameHeight);
  return { width: Math.max(2, Math.round(frameWidth * scale)), height: Math.max(2, Math.round(frameHeight * scale)) };
}

/** The RGB offsets of each chroma value (0..255), as BT.601 adds them to the luma. */
const chromaTable = (factor: number) => Float32Array.from({ length: 256 }, (_, c) => factor * (c - 128));
const RED_OF_V = chromaTable(1.402);
const GREEN_OF_U = chromaTable(-0.344136);
const GREEN_OF_V = chromaTable(-0.714136);
const BLUE_OF_U = chromaTable(1.772);

/**
 * For each of `count` output pixels along one side, the source pixel nearest its centre on a
 * side of `source` pixels; reversed when mirrored.
 */
export function nearestSource(count: number, source: number, mirror: boolean): Int32Array {
  const at = new Int32Array(count);
  for (let i = 0; i < count; i++) {
    const from = Math.min(source - 1, Math.floor(((i + 0.5) * source) / count));
    at[mirror ? count - 1 - i : i] = from;
  }
  return at;
}

/** What the sampling of one output size from one frame size is, kept while neither changes. */
interface Sampling {
  key: string;
  columns: Int32Array;
  rows: Int32Array;
}

function samplingFor(previous: Sampling | null, frame: VideoFrame, width: number, height: number, mirror: boolean): Sampling {
  const key = `${frame.width}x${frame.height}>${width}x${height}${mirror ? 'm' : ''}`;
  if (previous?.key === key) return previous;
  return { key, columns: nearestSource(width, frame.width, mirror), rows: nearestSource(height, frame.height, false) };
}

/**
 * Writes the frame, in RGB with full alpha, over the whole of `out` (RGBA rows of `width`
 * pixels), each output pixel taking the frame's pixel nearest its centre; mirrored left to
 * right when asked. Stride padding is never read.
 */
export function i420ToRgba(frame: VideoFrame, out: Uint8ClampedArray, width: number, height: number, mirror: boolean, sampling: Sampling | null = null): Sampling {
  const s = samplingFor(sampling, frame, width, height, mirror);
  const { y: Y, u: U, v: V, yStride, uStride, vStride } = frame;
  const { columns, rows } = s;
  let o = 0;
  for (let row = 0; row < height; row++) {
    const from = rows[row];
    const yRow = from * yStride;
    const uRow = (from >> 1) * uStride;
    const vRow = (from >> 1) * vStride;
    for (let i = 0; i < width; i++) {
      const x = columns[i];
      const luma = Y[yRow + x];
      const u = U[uRow + (x >> 1)];
      const v = V[vRow + (x >> 1)];
      out[o] = luma + RED_OF_V[v];
      out[o + 1] = luma + GREEN_OF_U[u] + GREEN_OF_V[v];
      out[o + 2] = luma + BLUE_OF_U[u];
      out[o + 3] = 255;
      o += 4;
    }
  }
  return s;
}

export class I420Renderer {
  readonly #canvas: HTMLCanvasElement;
  readonly #context: CanvasRenderingContext2D;
  #pixels: ImageData | null = null;
  #sampling: Sampling | null = null;

  private constructor(canvas: HTMLCanvasElement, context: CanvasRenderingContext2D) {
    this.#canvas = canvas;
    this.#context = context;
  }

  /** A renderer on the canvas, or the reason there is none (no 2D canvas here). */
  static create(canvas: HTMLCanvasElement): I420Renderer | string {
    const context = canvas.getContext('2d', { alpha: false }) as CanvasRenderingContext2D | null;
    if (!context) return 'a 2D canvas is not available';
    return new I420Renderer(canvas, context);
  }

  /** Draws the frame over the whole canvas, at the canvas's current size. */
  draw(frame: VideoFrame, mirror: boolean): void {
    const { width, height } = this.#canvas;
    if (this.#pixels?.width !== width || this.#pixels.height !== height) this.#pixels = this.#context.createImageData(width, height);
    this.#sampling = i420ToRgba(frame, this.#pixels.data, width, height, mirror, this.#sampling);
    this.#context.putImageData(this.#pixels, 0, 0);
  }

  /**
   * Lets go of the pixel buffer and empties the canvas, whose backing store would otherwise
   * stay until the page's collector finds the removed canvas. Its canvas is not drawn on again
   * (each mount gets a fresh canvas).
   */
  dispose(): void {
    this.#pixels = null;
    this.#sampling = null;
    this.#canvas.width = 0;
    this.#canvas.height = 0;
  }
}
