// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { bumpActivity, dmLastLine, plainText, relativeTime, requestBlockTarget, sortDms, timeMillis, toDmEntry, type DmChannelRecord } from './model';

const NOW = Date.parse('2026-06-01T12:00:00Z');
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

describe('relative time', () => {
  it.each([
    [ago(0), 's', 0],
    [ago(59), 's', 59],
    [ago(60), 'm', 1],
    [ago(3599), 'm', 59],
    [ago(3600), 'h', 1],
    [ago(86399), 'h', 23],
    [ago(86400), 'd', 1],
    [ago(7 * 86400 - 1), 'd', 6],
    [ago(7 * 86400), 'w', 1],
    [ago(35 * 86400 - 1), 'w', 4],
    [ago(35 * 86400), 'mo', 1],
    [ago(359 * 86400), 'mo', 11],
    [ago(360 * 86400), 'y', 1],
    [ago(800 * 86400), 'y', 2],
    // Numbers below 10^12 are seconds, larger ones milliseconds.
    [(NOW - 120_000) / 1000, 'm', 2],
    [NOW - 120_000, 'm', 2],
  ])('%s gives %s', (at, unit, count) => {
    expect(relativeTime(at, NOW)).toEqual({ unit, count });
  });

  it.each([['not a time'], [''], [null], [undefined]])('%s shows nothing', (at) => {
    expect(relativeTime(at, NOW)).toBeNull();
  });
});

const dm = (id: string, activity: string | number | null, created = '2026-01-01T00:00:00Z'): DmChannelRecord => ({
  id,
  created_at: created,
  last_activity_at: activity,
  members: [{ user_id: 'me' }, { user_id: `peer-${id}`, username: `p${id}` }],
});

describe('the conversation order', () => {
  const list = sortDms([dm('a', '2026-05-01T00:00:00Z'), dm('c', '2026-05-03T00:00:00Z'), dm('b', '2026-05-03T00:00:00Z'), dm('d', null, '2026-05-02T00:00:00Z')]);

  it('runs newest first, the greater id first on a tie, the creation time standing in for none', () => {
    expect(list.map((d) => d.id)).toEqual(['c', 'b', 'd', 'a']);
  });

  it.each([
    ['a newer time moves the conversation to the top', 'a', Date.parse('2026-05-04T00:00:00Z'), ['a', 'c', 'b', 'd']],
    ['a time between others places it among them', 'a', Date.parse('2026-05-02T12:00:00Z'), ['c', 'b', 'a', 'd']],
    ['an equal time changes nothing', 'b', Date.parse('2026-05-03T00:00:00Z'), ['c', 'b', 'd', 'a']],
    ['an older time changes nothing', 'c', Date.parse('2026-04-01T00:00:00Z'), ['c', 'b', 'd', 'a']],
    ['an unknown conversation changes nothing', 'zz', Date.parse('2027-01-01T00:00:00Z'), ['c', 'b', 'd', 'a']],
  ])('%s', (_, id, at, order) => {
    const after = bumpActivity(list, id, at);
    expect(after.map((d) => d.id)).toEqual(order);
    if (order.join() === list.map((d) => d.id).join()) expect(after).toBe(list);
  });
});

describe('a direct-message entry', () => {
  it.each([
    ['the first member who is not the viewer', [{ user_id: 'me', username: 'robin' }, { user_id: 'u2', username: 'ada', preferred_name: 'Ada', accepted_at: 'x' }], 'ada', 'Ada', true, 2],
    ['a peer without a username by id', [{ user_id: 'me' }, { user_id: 'u2' }, { user_id: 'u3', username: 'lin' }], 'u2', null, false, 3],
    ['nobody else', [{ user_id: 'me' }], 'Unknown', null, false, 1],
  ])('%s', (_, members, identifier, display, accepted, count) => {
    const e = toDmEntry({ id: 'd', created_at: '2026-01-01T00:00:00Z', members }, 'me', 'Unknown');
    expect([e.user2_identifier, e.user2_display_name, e.user2_accepted, e.member_count]).toEqual([identifier, display, accepted, count]);
    expect(e.peers.map((p) => p.user_id)).toEqual(members.filter((m) => m.user_id !== 'me').map((m) => m.user_id));
    expect(e.updated_at).toBe(Date.parse('2026-01-01T00:00:00Z'));
  });

  it('reads unparsable times as 0', () => {
    expect(timeMillis('soon')).toBe(0);
    expect(toDmEntry({ id: 'd', created_at: 'soon', members: [] }, 'me', 'Unknown').updated_at).toBe(0);
  });
});

describe("a request's Block", () => {
  const members = [{ user_id: 'me' }, { user_id: 'u2', username: 'ada' }, { user_id: 'u3', username: 'lin' }, { user_id: 'u4' }];
  it.each([
    ['acts on the creator of a group request, not the first other member', { id: 'r', created_by: 'u3', members }, 'u3'],
    ['acts on the creator of a two-person request', { id: 'r', created_by: 'u2', members: members.slice(0, 2) }, 'u2'],
    ['falls back to the other member when the creator is not given', { id: 'r', members: members.slice(0, 2) }, 'u2'],
  ])('%s', (_, request, target) => {
    expect(requestBlockTarget(request, 'me')).toBe(target);
  });
});

describe('the last-message line', () => {
  it.each([
    ['no row', undefined, false, null, 'list.noMessages'],
    ['undecryptable', { conversation_id: 'd', undecryptable: true, sender_username: 'ada' }, false, null, 'list.undecryptable'],
    ['text with a sender', { conversation_id: 'd', content: '**hi** there', sender_username: 'ada' }, false, 'ada', 'list.text'],
    ['one attachment', { conversation_id: 'd', content: '', attachments: [{}], sender_display_name: 'Ada' }, false, 'Ada', 'list.attachment'],
    ['two attachments, terminal', { conversation_id: 'd', content: '', attachments: [{}, {}] }, true, null, 'list.attachmentsTerminal'],
    ['nothing to show', { conversation_id: 'd', content: '  ' }, false, null, 'list.noMessages'],
  ])('%s', (_, row, terminal, name, key) => {
    const line = dmLastLine(row, terminal);
    expect(line.name).toBe(name);
    expect(line.body.key).toBe(key);
  });

  it.each([
    ['**bold** and _it_', 'bold and it'],
    ['> quoted\n- item', 'quoted item'],
    ['see [docs](https://x.test) `code`', 'see docs code'],
  ])('plain text of %j', (md, text) => {
    expect(plainText(md)).toBe(text);
  });
});
