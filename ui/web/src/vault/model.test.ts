// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { editedContent, filterVault, isEdited, saveFailureKind, startsDay, toVaultItem, vaultMedia, type VaultEntry } from './model';

const entry = (over: Partial<VaultEntry>): VaultEntry => ({
  id: 'e',
  content: '',
  pinned: false,
  created_at: '2026-03-04T10:00:00Z',
  updated_at: '2026-03-04T10:00:00Z',
  ...over,
});
const att = (key: string, name: string, ct: string) => ({ key, url: '', name, ct, size: 3, hash: key, kv: 0, sha: 's' });
const withFiles = (text: string, ...files: ReturnType<typeof att>[]) => JSON.stringify({ _att: files, _txt: text });

describe('vault model', () => {
  it('filters by text or file name, ignoring case and surrounding space', () => {
    const items = [
      toVaultItem(entry({ id: 'a', content: 'Shopping list' })),
      toVaultItem(entry({ id: 'b', content: withFiles('', att('k1', 'Passport.PNG', 'image/png')) })),
      toVaultItem(entry({ id: 'c', content: 'other' })),
    ];
    expect(filterVault(items, '  passport ').map((i) => i.entry.id)).toEqual(['b']);
    expect(filterVault(items, 'LIST').map((i) => i.entry.id)).toEqual(['a']);
    expect(filterVault(items, '   ').map((i) => i.entry.id)).toEqual(['a', 'b', 'c']);
  });

  it('reads vault files with the vault key scope and lists the media of stored entries newest first, once each', () => {
    const older = toVaultItem(entry({ id: 'a', content: withFiles('x', att('k1', 'a.png', 'image/png'), att('k2', 'a.pdf', 'application/pdf')) }));
    const newer = toVaultItem(entry({ id: 'b', content: withFiles('y', att('k3', 'b.mp4', 'video/mp4'), att('k1', 'a.png', 'image/png')) }));
    const queued = toVaultItem(entry({ id: 'c', content: withFiles('z', att('k9', 'q.png', 'image/png')), send_state: 'pending' }));
    expect(older.attachments[0].key_scope).toEqual({ kind: 'vault' });
    const media = vaultMedia([older, newer, queued]);
    expect(media.visual.map((a) => a.id)).toEqual(['k3', 'k1']);
    expect(media.files.map((a) => a.id)).toEqual(['k2']);
  });

  it('marks only stored entries whose update differs as edited', () => {
    expect(isEdited(entry({ updated_at: '2026-03-04T11:00:00Z' }))).toBe(true);
    expect(isEdited(entry({}))).toBe(false);
    expect(isEdited(entry({ updated_at: 'x', send_state: 'failed' }))).toBe(false);
  });

  it('writes an edit back with the files kept and the text trimmed, or nothing when empty', () => {
    const files = [att('k1', 'a.png', 'image/png')];
    expect(editedContent(withFiles('old', ...files), '  new  ')).toBe(JSON.stringify({ _att: files, _txt: 'new' }));
    expect(editedContent(withFiles('old', ...files), ' ')).toBe(JSON.stringify({ _att: files }));
    expect(editedContent('plain', '  text ')).toBe('text');
    expect(editedContent('plain', ' \n ')).toBeNull();
    expect(editedContent('{not json', 'x')).toBe('x');
  });

  it.each([
    ['ds_post /v1/vault/save: error sending request', 'network'],
    ['Connection refused', 'network'],
    ['HTTP 503 Service Unavailable', 'network'],
    ['attachment is 200000000 bytes; the limit is 109051904 bytes', 'tooLarge'],
    ['content_length out of range', 'tooLarge'],
    ['vault entry is empty', 'other'],
    ['status 5034', 'other'],
  ])('classifies %j as %s', (text, kind) => {
    expect(saveFailureKind(new Error(text))).toBe(kind);
  });

  it('starts a day divider at the first entry and at each change of calendar day', () => {
    const items = ['2026-03-04T08:00:00', '2026-03-04T20:00:00', '2026-03-05T08:00:00'].map((t, i) =>
      toVaultItem(entry({ id: String(i), created_at: t })),
    );
    expect(items.map((_, i) => startsDay(items, i))).toEqual([true, false, true]);
  });
});
