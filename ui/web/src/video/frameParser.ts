// Reading one frame message of the loopback frame socket. All integers are little-endian:
// key length (u32), the track key (UTF-8), width, height, the Y, U and V strides (u32 each),
// a timestamp in microseconds (i64), then the Y, U and V planes. The planes are views into
// the message, not copies.

export interface VideoFrame {
  trackKey: string;
  width: number;
  height: number;
  yStride: number;
  uStride: number;
  vStride: number;
  timestampUs: number;
  y: Uint8Array;
  u: Uint8Array;
  v: Uint8Array;
}

/** The fixed part of a message: everything but the key and the planes. */
export const FRAME_HEADER_BYTES = 32;

const keyDecoder = new TextDecoder('utf-8', { fatal: true });

/** Rows of each chroma plane: half the height, rounded up. */
export const chromaRows = (height: number) => Math.ceil(height / 2);
/** Bytes of each chroma row's pixels: half the width, rounded up. */
export const chromaWidth = (width: number) => Math.ceil(width / 2);

/**
 * The frame a message carries, or null when it is not one: shorter than the fixed part, a
 * key running past the end or not UTF-8, no pixels, a stride narrower than its plane, or
 * planes running past the end. Bytes after the last plane are ignored.
 */
export function parseFrame(message: ArrayBuffer): VideoFrame | null {
  if (message.byteLength < FRAME_HEADER_BYTES) return null;
  const view = new DataView(message);
  const keyLength = view.getUint32(0, true);
  const fixedEnd = FRAME_HEADER_BYTES + keyLength;
  if (fixedEnd > message.byteLength) return null;
  let trackKey: string;
  try {
    trackKey = keyDecoder.decode(new Uint8Array(message, 4, keyLength));
  } catch {
    return null;
  }
  let at = 4 + keyLength;
  const next = () => {
    const value = view.getUint32(at, true);
    at += 4;
    return value;
  };
  const width = next();
  const height = next();
  const yStride = next();
  const uStride = next();
  const vStride = next();
  const timestampUs = Number(view.getBigInt64(at, true));
  if (width === 0 || height === 0) return null;
  if (yStride < width || uStride < chromaWidth(width) || vStride < chromaWidth(width)) return null;
  const ySize = yStride * height;
  const uSize = uStride * chromaRows(height);
  const vSize = vStride * chromaRows(height);
  if (fixedEnd + ySize + uSize + vSize > message.byteLength) return null;
  return {
    trackKey,
    width,
    height,
    yStride,
    uStride,
    vStride,
    timestampUs,
    y: new Uint8Array(message, fixedEnd, ySize),
    u: new Uint8Array(message, fixedEnd + ySize, uSize),
    v: new Uint8Array(message, fixedEnd + ySize + uSize, vSize),
  };
}
