// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { parseContent, sendStatus, toAttachment, toLinkPreview, toMessage, toOrigin, type MessageRow } from './records';

const here = { conversationId: 'c1', inVault: false };
const vault = { conversationId: 'v', inVault: true };
const SHA = 'ab'.repeat(32);

describe('stored content', () => {
  it.each([
    ['plain text', 'hello', { text: 'hello', attachments: 0 }],
    ['JSON without "_att" is text', '{"a":1}', { text: '{"a":1}', attachments: 0 }],
    ['"_att" that is not an array is text', '{"_att":{},"_txt":"x"}', { text: '{"_att":{},"_txt":"x"}', attachments: 0 }],
    ['broken JSON is text', '{"_att":[', { text: '{"_att":[', attachments: 0 }],
    ['attachments with text', '{"_txt":"look","_att":[{"key":"k1"},{"key":"k2"}]}', { text: 'look', attachments: 2 }],
    ['attachments without "_txt" give empty text', '{"_att":[{}]}', { text: '', attachments: 1 }],
    ['a leading space is no wrapper', ' {"_att":[]}', { text: ' {"_att":[]}', attachments: 0 }],
  ])('%s', (_, content, want) => {
    const got = parseContent(content, here);
    expect({ text: got.text, attachments: got.attachments.length }).toEqual(want);
  });

  it('absent content gives absent text', () => expect(parseContent(null, here)).toEqual({ attachments: [] }));
});

describe('"_att" entries', () => {
  it('maps every field', () => {
    expect(
      toAttachment({ key: 'k', hash: 'h', sha: SHA, v: 1, kv: 3, name: 'a.png', ct: 'image/png', size: 10, bh: 'LKO', w: 4, h: 5, sens: true, pv: 'QUJD' }, 0, here),
    ).toEqual({
      id: 'k', object_key: 'k', content_hash: 'h', sha256: SHA, version: 1, filename: 'a.png', content_type: 'image/png', file_size: 10,
      blurhash: 'LKO', width: 4, height: 5, sensitive: true, poster: 'QUJD', key_scope: { kind: 'conversation', conversation_id: 'c1', key_version: 3 },
    });
  });

  it.each([
    ['no key', { sha: SHA, kv: 1 }, here, undefined],
    ['no sha', { key: 'k', kv: 1 }, here, undefined],
    ['a newer format', { key: 'k', sha: SHA, v: 3, kv: 1 }, here, undefined],
    ['format 2 carries its own key', { key: 'k', sha: SHA, v: 2 }, here, { kind: 'content' }],
    ['format 2 whatever its kv', { key: 'k', sha: SHA, v: 2, kv: 5 }, vault, { kind: 'content' }],
    ['kv 3 in the vault', { key: 'k', sha: SHA, kv: 3 }, vault, undefined],
    ['kv not a number', { key: 'k', sha: SHA, kv: '1' }, here, undefined],
    ['kv 0 outside the vault', { key: 'k', sha: SHA, kv: 0 }, here, undefined],
    ['kv 1 in a conversation', { key: 'k', sha: SHA, kv: 1 }, here, { kind: 'conversation', conversation_id: 'c1', key_version: 1 }],
    ['kv 0 in the vault', { key: 'k', sha: SHA, kv: 0 }, vault, { kind: 'vault' }],
    ['kv 1 in the vault', { key: 'k', sha: SHA, kv: 1 }, vault, undefined],
  ])('key scope: %s', (_, entry, place, scope) => expect(toAttachment(entry, 0, place).key_scope).toEqual(scope));

  it.each([
    ['no key gets an uploading id', {}, { id: 'uploading-4', version: 1 }],
    ['version 2', { key: 'k', v: 2 }, { id: 'k', version: 2 }],
    ['version above 2 needs an update', { key: 'k', v: 7 }, { id: 'k', version: 1, needs_update: true }],
  ])('%s', (_, entry, want) => {
    const a = toAttachment(entry, 4, here);
    expect({ id: a.id, version: a.version, ...(a.needs_update ? { needs_update: true } : {}) }).toEqual(want);
  });

  it.each([
    ['base64', 'QUJDRA==', true],
    ['three padding signs', 'QUJDR===', false],
    ['empty', '', false],
    ['not base64', 'ab$c', false],
    ['too long', 'A'.repeat(65_537), false],
    ['longest allowed', 'A'.repeat(65_536), true],
    ['a number', 5, false],
  ])('poster %s', (_, pv, kept) => expect(toAttachment({ key: 'k', pv }, 0, here).poster !== undefined).toBe(kept));

  it.each([
    ['a plain name', 'notes.txt', 'notes.txt'],
    ['a reversing override', '.bashrc\u202egnp.exe', '.bashrcgnp.exe'],
    ['a bell and terminal escapes', 'a\u0007\u001b[31mb\u009b.txt', 'a[31mb.txt'],
    ['isolates and zero-width marks', '\u2066x\u2069\u200b\ufeff.png', 'x.png'],
    ['a path, kept to be seen', '/home/bob/.config/autostart/x.desktop', '/home/bob/.config/autostart/x.desktop'],
  ])('the name shown for %s', (_, name, shown) => expect(toAttachment({ key: 'k', name }, 0, here).filename).toBe(shown));
});

describe('send state', () => {
  it.each([
    ['pending', { status: 'sending', outbox_id: 'm1', delivered: false }],
    ['failed', { status: 'failed', delivered: false }],
    ['rejected', { status: 'failed', rejected: true, delivered: false }],
    [undefined, { status: 'sent', delivered: true }],
    ['something else', { status: 'sent', delivered: true }],
  ])('%s', (state, want) => expect(sendStatus(state, 'm1')).toEqual(want));
});

describe('link previews', () => {
  it.each([
    ['complete', { url: 'https://a.org', title: 'A', description: 'd' }, { url: 'https://a.org', title: 'A', description: 'd' }],
    ['empty description is null', { url: 'https://a.org', title: 'A', description: '' }, { url: 'https://a.org', title: 'A', description: null }],
    ['empty title dropped', { url: 'https://a.org', title: '' }, undefined],
    ['url not a string dropped', { url: 5, title: 'A' }, undefined],
  ])('%s', (_, raw, want) => expect(toLinkPreview(raw, here)).toEqual(want));

  it.each([
    ['an image with a key', { key: 'k', ct: 'image/png', sha: SHA, kv: 1 }, true],
    ['not an image', { key: 'k', ct: 'text/html' }, false],
    ['no key', { ct: 'image/png' }, false],
  ])('preview image: %s', (_, image, kept) => expect(!!toLinkPreview({ url: 'u', title: 't', image }, here)?.image).toBe(kept));
});

describe('origins', () => {
  const good = { source: 'discord', author_id: 'a1', author_name: ' Ann ', sent_at: 1000, reactions: [] };
  it('keeps a valid origin with its name trimmed', () => expect(toOrigin(good)).toMatchObject({ source: 'discord', author_name: 'Ann', author_username: null, author_is_bot: false }));
  it.each([
    ['unknown source', { ...good, source: 'irc' }],
    ['empty author id', { ...good, author_id: '' }],
    ['blank name', { ...good, author_name: '  ' }],
    ['time not finite', { ...good, sent_at: Infinity }],
    ['time as text', { ...good, sent_at: '1000' }],
  ])('drops %s', (_, raw) => expect(toOrigin(raw)).toBeUndefined());
  it('keeps at most twelve well-formed reactions', () => {
    const reactions = [{ name: ' ', count: 1 }, { name: 'x', count: 0 }, { name: 'y', count: 1.5 }, ...Array.from({ length: 14 }, (_, i) => ({ name: `e${i}`, count: i + 1 }))];
    const kept = toOrigin({ ...good, reactions })!.reactions;
    expect(kept.map((r) => r.name)).toEqual(Array.from({ length: 12 }, (_, i) => `e${i}`));
  });
});

describe('rows to messages', () => {
  const row: MessageRow = { id: 'm1', conversation_id: 'c1', sender_id: 'u1', sender_username: 'ann', content: 'hi', sent_at: '2026-03-01T10:00:00.123Z', reply_to_id: 'm0' };
  it('copies the row', () => {
    expect(toMessage(row)).toMatchObject({
      id: 'm1', conversation_id: 'c1', sender_id: 'u1', sender_username: 'ann', sender_display_name: null, content_decrypted: 'hi',
      reply_to_message_id: 'm0', created_at: Date.parse('2026-03-01T10:00:00.123Z'), sent_at_text: '2026-03-01T10:00:00.123Z',
      status: 'sent', undecryptable: false, is_pinned: false, edit_unsent: false,
    });
  });
  it.each([
    ['failed', true],
    ['rejected', true],
    ['pending', false],
    [null, false],
  ])('edit state %s marks the edit unsent: %s', (edit_state, unsent) => expect(toMessage({ ...row, edit_state }).edit_unsent).toBe(unsent));
  it('an undecryptable row has no text', () => {
    const m = toMessage({ ...row, content: null, undecryptable: true });
    expect([m.undecryptable, 'content_decrypted' in m]).toEqual([true, false]);
  });
  it.each([
    ['a time only the server gives is marked', { sent_at_from_service: true }, true],
    ['a sealed time is not', {}, undefined],
    ['nor one the row does not mark', { sent_at_from_service: false }, undefined],
  ])('%s', (_, extra, marked) => expect(toMessage({ ...row, ...extra }).time_from_service).toBe(marked));
});
