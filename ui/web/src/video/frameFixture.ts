// Builds frame messages in the socket's layout, for the tests and the browser checks.
import { chromaRows } from './frameParser';

export interface FrameSpec {
  trackKey: string;
  width: number;
  height: number;
  yStride?: number;
  uStride?: number;
  vStride?: number;
  timestampUs?: number;
  /** The value of each plane's byte at (column, row); padding bytes are 0xEE. */
  y?: (x: number, row: number) => number;
  u?: (x: number, row: number) => number;
  v?: (x: number, row: number) => number;
}

export function encodeFrame(spec: FrameSpec): ArrayBuffer {
  const key = new TextEncoder().encode(spec.trackKey);
  const cw = Math.ceil(spec.width / 2);
  const yStride = spec.yStride ?? spec.width;
  const uStride = spec.uStride ?? cw;
  const vStride = spec.vStride ?? cw;
  const rows = chromaRows(spec.height);
  const total = 32 + key.length + yStride * spec.height + (uStride + vStride) * rows;
  const buffer = new ArrayBuffer(total);
  const view = new DataView(buffer);
  const bytes = new Uint8Array(buffer);
  view.setUint32(0, key.length, true);
  bytes.set(key, 4);
  let at = 4 + key.length;
  for (const value of [spec.width, spec.height, yStride, uStride, vStride]) {
    view.setUint32(at, value, true);
    at += 4;
  }
  view.setBigInt64(at, BigInt(spec.timestampUs ?? 0), true);
  at += 8;
  const plane = (stride: number, width: number, height: number, value: ((x: number, row: number) => number) | undefined) => {
    for (let row = 0; row < height; row++)
      for (let x = 0; x < stride; x++) bytes[at + row * stride + x] = x < width ? (value ? value(x, row) : 128) : 0xee;
    at += stride * height;
  };
  plane(yStride, spec.width, spec.height, spec.y);
  plane(uStride, cw, rows, spec.u);
  plane(vStride, cw, rows, spec.v);
  return buffer;
}
