// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { encodeFrame } from './frameFixture';
import { parseFrame } from './frameParser';

const good = () => encodeFrame({ trackKey: 'voice-u1:d1-TR_a', width: 4, height: 3, timestampUs: 1_234_567, y: (x, r) => r * 4 + x });

/** The message with its little-endian u32 at `offset` replaced. */
function withU32(message: ArrayBuffer, offset: number, value: number) {
  const copy = message.slice(0);
  new DataView(copy).setUint32(offset, value, true);
  return copy;
}

describe('frame messages', () => {
  it('reads every field and the planes of a well-formed message', () => {
    const f = parseFrame(good())!;
    expect(f).toMatchObject({ trackKey: 'voice-u1:d1-TR_a', width: 4, height: 3, yStride: 4, uStride: 2, vStride: 2, timestampUs: 1_234_567 });
    expect(Array.from(f.y)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
    expect(f.u.length).toBe(4);
    expect(f.v.length).toBe(4);
  });

  it('reads a negative timestamp and an empty key', () => {
    const f = parseFrame(encodeFrame({ trackKey: '', width: 2, height: 2, timestampUs: -5 }))!;
    expect(f.trackKey).toBe('');
    expect(f.timestampUs).toBe(-5);
  });

  const keyLength = (m: ArrayBuffer) => new DataView(m).getUint32(0, true);

  it.each([
    ['31 bytes', () => new ArrayBuffer(31)],
    ['a key length past the end', () => withU32(good(), 0, good().byteLength)],
    ['a key length that leaves no room for the fixed fields', () => withU32(good(), 0, good().byteLength - 31)],
    ['a Y plane past the end', () => good().slice(0, good().byteLength - 1)],
    ['a height whose planes run past the end', () => withU32(good(), 4 + keyLength(good()) + 4, 4)],
    ['a stride whose plane runs past the end', () => withU32(good(), 4 + keyLength(good()) + 8, 64)],
    ['a Y stride narrower than the width', () => withU32(good(), 4 + keyLength(good()) + 8, 3)],
    ['a chroma stride narrower than half the width', () => withU32(good(), 4 + keyLength(good()) + 12, 1)],
    ['a width of 0', () => withU32(good(), 4 + keyLength(good()), 0)],
    ['a key that is not UTF-8', () => {
      const m = encodeFrame({ trackKey: 'ab', width: 2, height: 2 });
      new Uint8Array(m)[4] = 0xff;
      return m;
    }],
  ])('drops %s', (_, message) => {
    expect(parseFrame(message())).toBeNull();
  });

  it('a 32-byte message with an empty key but no planes is dropped, one with its planes is read', () => {
    const header = encodeFrame({ trackKey: '', width: 2, height: 2 }).slice(0, 32);
    expect(parseFrame(header)).toBeNull();
    expect(parseFrame(encodeFrame({ trackKey: '', width: 2, height: 2 }))).not.toBeNull();
  });

  it('gives chroma planes of 541 rows for 1081 lines', () => {
    const f = parseFrame(encodeFrame({ trackKey: 'k', width: 8, height: 1081 }))!;
    expect(f.y.length).toBe(8 * 1081);
    expect(f.u.length).toBe(4 * 541);
    expect(f.v.length).toBe(4 * 541);
    // One chroma row short of 541 is a message whose planes run past its end.
    const m = encodeFrame({ trackKey: 'k', width: 8, height: 1081 });
    expect(parseFrame(m.slice(0, m.byteLength - 4))).toBeNull();
  });

  it('keeps padded strides as they came, padding included', () => {
    const f = parseFrame(encodeFrame({ trackKey: 'k', width: 3, height: 3, yStride: 8, uStride: 4, vStride: 6, y: (x) => x + 1 }))!;
    expect([f.yStride, f.uStride, f.vStride]).toEqual([8, 4, 6]);
    expect(Array.from(f.y.subarray(0, 8))).toEqual([1, 2, 3, 0xee, 0xee, 0xee, 0xee, 0xee]);
    expect(f.u.length).toBe(4 * 2);
    expect(f.v.length).toBe(6 * 2);
  });

  it('ignores bytes after the last plane', () => {
    const m = good();
    const longer = new Uint8Array(m.byteLength + 7);
    longer.set(new Uint8Array(m));
    expect(parseFrame(longer.buffer)?.trackKey).toBe('voice-u1:d1-TR_a');
  });
});
