// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { alertSeenAt, alertTarget } from '../state/appStore';
import { expiryLabel, linkStatus, previewToken, provisionalGroup } from './model';

const TOKEN = 'AbCdEfGh_-123456.' + 'x'.repeat(40) + 'Y_-';

describe('the invite token of a pasted text', () => {
  it.each([
    ['a bare token', TOKEN, TOKEN],
    ['surrounding spaces', `  ${TOKEN}\n`, TOKEN],
    ['a full address with a query', `https://venlox.app/invite/${TOKEN}?utm=x`, TOKEN],
    ['an address with a fragment', `https://venlox.app/invite/${TOKEN}#top`, TOKEN],
    ['a trailing slash leaves nothing to preview', `https://venlox.app/invite/${TOKEN}/`, null],
    ['a code one character short', TOKEN.slice(1), null],
    ['a code one character long', `${TOKEN}z`, null],
    ['no full stop', TOKEN.replace('.', '_'), null],
    ['a character outside the alphabet', TOKEN.replace('x', '+'), null],
    ['empty', '', null],
  ])('%s', (_, typed, token) => {
    expect(previewToken(typed)).toBe(token);
  });
});

describe('the provisional group of an accepted invite', () => {
  it.each([
    ['Crew Deck', 'crew-deck'],
    ['  Rock & Roll!!  ', 'rock-roll'],
    ['--A  --  B--', 'a-b'],
    ['Ünïcode Ωmega 42', 'ncode-mega-42'],
    ['', ''],
  ])('%j has the slug %j', (name, slug) => {
    const g = provisionalGroup({ id: 'i1', group_id: 'G', group_name: name });
    expect(g).toMatchObject({ id: 'G', name, slug, description: '', channels: [], categories: [], current_user_role: 'member' });
  });
});

describe('invite links', () => {
  it.each([
    [{ revoked_at: 't', is_live: true }, 'revoked'],
    [{ revoked_at: null, is_live: true }, 'active'],
    [{ revoked_at: null, is_live: false }, 'expired'],
  ])('%j is %s', (link, status) => {
    expect(linkStatus(link)).toBe(status);
  });

  it.each([
    [24, { key: 'links.hours', count: 24 }],
    [168, { key: 'links.days', count: 7 }],
    [720, { key: 'links.days', count: 30 }],
    [null, { key: 'links.never' }],
  ])('the expiry choice %s', (hours, label) => {
    expect(expiryLabel(hours)).toEqual(label);
  });
});

describe('the status-bar alert', () => {
  it.each([
    ['a message request opens its conversation', { senderUsername: 'ada', roomId: 'dm-1', readable: false }, '/dms/dm-1', '/dms/dm-1', '/invites'],
    ['a group invite opens the invites page', { senderUsername: 'ada', roomId: 'g-1', readable: false, kind: 'invite' as const }, '/invites', '/invites', '/groups/g-1x'],
  ])('%s', (_, alert, target, seenAt, notSeenAt) => {
    expect(alertTarget(alert)).toBe(target);
    expect(alertSeenAt(alert, seenAt)).toBe(true);
    expect(alertSeenAt(alert, notSeenAt)).toBe(false);
  });
});
