// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { isLocalAddress, kindOf, MAX_ATTACHMENTS, mimeTypeOf, newPaths, placeholderAttachments, sentAttachments, type ComposerAttachment } from './attachments';

const tile = (over: Partial<ComposerAttachment>): ComposerAttachment => ({
  id: 'x', name: 'a.bin', size: 1, mimeType: 'application/octet-stream', type: 'file', sensitive: false, loading: false, ...over,
});

describe('composer attachments', () => {
  it.each([
    ['photo.JPG', undefined, 'image/jpeg', 'image'],
    ['clip.webm', undefined, 'video/webm', 'video'],
    ['notes', undefined, 'application/octet-stream', 'file'],
    ['voice.bin', 'audio/ogg', 'audio/ogg', 'audio'],
  ])('%s (own type %s) is %s, a %s', (name, own, mime, kind) => {
    expect(mimeTypeOf(name, own)).toBe(mime);
    expect(kindOf(mime)).toBe(kind);
  });

  it('adds a path once and no more than ten files', () => {
    const attached = [tile({ source: { kind: 'path', path: '/a' } })];
    expect(newPaths(attached, ['/a', '/b', '/b', '/c'])).toEqual(['/b', '/c']);
    const many = Array.from({ length: 20 }, (_, i) => `/f${i}`);
    expect(newPaths(attached, many)).toHaveLength(MAX_ATTACHMENTS - 1);
  });

  it('sends each file by its source with only the values it has', () => {
    const list = [
      tile({ source: { kind: 'path', path: '/home/u/a.pdf' }, name: 'a.pdf', mimeType: 'application/pdf' }),
      tile({ source: { kind: 'staged', id: 's1' }, name: 'v.webm', mimeType: 'video/webm', type: 'video', sensitive: true, posterFrame: 'data:image/jpeg;base64,QUJD' }),
      tile({ source: { kind: 'staged', id: 's2' }, name: 'p.png', mimeType: 'image/png', type: 'image', posterFrame: 'data:image/jpeg;base64,QUJD' }),
    ];
    expect(sentAttachments(list)).toEqual([
      { path: '/home/u/a.pdf', filename: 'a.pdf', contentType: 'application/pdf', blurhash: null },
      { stagedId: 's1', filename: 'v.webm', contentType: 'video/webm', blurhash: null, sensitive: true, poster: 'QUJD' },
      { stagedId: 's2', filename: 'p.png', contentType: 'image/png', blurhash: null },
    ]);
    expect(() => sentAttachments([tile({ name: 'late.png' })])).toThrow('attachment late.png has no bytes to send yet');
  });

  it('shows unsent files as uploading tiles in order', () => {
    const rows = placeholderAttachments([tile({ name: 'one', preview: 'blob:1', type: 'image' }), tile({ name: 'two', size: 9 })]);
    expect(rows.map((a) => [a.id, a.filename, a.file_size, a.local_preview])).toEqual([
      ['uploading-0', 'one', 1, 'blob:1'],
      ['uploading-1', 'two', 9, undefined],
    ]);
  });
});

describe('isLocalAddress', () => {
  it('knows an address this computer or the page serves itself from text meant for others', () => {
    const cases: Array<[string, boolean]> = [
      ['http://127.0.0.1:41234/0f3a9c/v2-d363aa.png', true],
      ['  http://localhost:8080/x\n', true],
      ['https://[::1]:9/a', true],
      ['http://127.4.0.1/', true],
      ['http://127.0.0.1', true],
      ['blob:venlox-app://localhost/a65c7aff-9037-4259-b128-fe9c458cf310', true],
      ['blob: and more', false],
      ['https://example.org/picture.png', false],
      ['see http://127.0.0.1:41234/a', false],
      ['http://127.0.0.1.example.org/a', false],
      ['127.0.0.1:41234/a', false],
      ['', false],
    ];
    for (const [text, loopback] of cases) expect(isLocalAddress(text), text).toBe(loopback);
  });
});
