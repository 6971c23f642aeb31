import { describe, expect, it } from 'vitest';

import type { DiscordClaim } from '../groups/discordModel';
import { claimerName, claimerOf, claimersOf } from './discordClaims';
import type { MessageOrigin } from './message';
import type { PersonInfo } from './rowModel';

const claim = (discordUserId: string, userId: string, accepted = true): DiscordClaim => ({ claimId: `c-${discordUserId}-${userId}`, userId, discordUserId, accepted });
const origin = (source: MessageOrigin['source'], author_id: string): MessageOrigin => ({
  source, author_id, author_name: 'Dana', author_username: 'dana', author_is_bot: false, sent_at: 1, reactions: [],
});

describe('who claimed a forwarded author', () => {
  const claimers = claimersOf([claim('5001', 'bob'), claim('5002', 'erin', false), claim('5003', 'carol')]);

  // The bridge is a bot of the group; the importer an admin; mallory a plain member.
  const senders = new Map<string, PersonInfo>([['bridge', { username: 'bridge', is_bot: true }], ['admin', { username: 'admin' }], ['mallory', { username: 'mallory' }]]);
  it.each([
    ['an accepted claim', origin('discord', '5001'), 'bob'],
    ['another accepted claim', origin('discord', '5003'), 'carol'],
    ['a claim still pending', origin('discord', '5002'), null],
    ['an unclaimed author', origin('discord', '5009'), null],
    ['the same id from another source', origin('slack', '5001'), null],
    ['a message of the group itself', undefined, null],
  ])('%s', (_, o, who) => expect(claimerOf({ origin: o, sender_id: 'bridge' }, claimers, senders)).toBe(who));

  it.each([
    ['an admin\'s import', 'admin'],
    ['a plain member', 'mallory'],
    ['someone not in the group', 'stranger'],
  ])('a claimed Discord account on a row from %s names no member', (_, sender) =>
    expect(claimerOf({ origin: origin('discord', '5001'), sender_id: sender }, claimers, senders)).toBeNull());

  it('reads no claims as nobody', () => {
    expect(claimersOf(undefined).size).toBe(0);
    expect(claimersOf([]).size).toBe(0);
  });

  const people = new Map<string, PersonInfo>([
    ['bob', { alias: 'Captain', display_name: 'Bob B', username: 'bob' }],
    ['carol', { display_name: 'Carol C', username: 'carol' }],
    ['dave', { username: 'dave' }],
    ['eve', {}],
  ]);
  it.each([
    ['bob', 'Captain'],
    ['carol', 'Carol C'],
    ['dave', 'dave'],
    ['eve', 'eve'],
    ['gone', null],
    [null, null],
  ])('the claimer %s is shown as %s', (who, name) => expect(claimerName(who, people)).toBe(name));
});
