// @vitest-environment node
import { describe, expect, it } from 'vitest';

import {
  addHostCommand,
  approvedAppInput,
  approvedCeiling,
  botErrorKey,
  changeKey,
  grantsEqual,
  hostName,
  intersectWithManifest,
  narrowGrants,
  narrowingTo,
  neededChangesAllowed,
  normalGrants,
  orderedChanges,
  pairingCodeInput,
  pendingAppInput,
  pendingCeiling,
  platformLabel,
  refusalReason,
  toAppView,
  toPairingPreview,
  type ApprovedApp,
  type Change,
  type Grants,
  type Manifest,
  type PendingApp,
} from './botAccess';

const manifest = (over: Partial<Manifest> = {}): Manifest => ({
  name: 'echo',
  version: '1.1.0',
  description: '',
  read: { channels: ['#general', '#Random'], history: 7, events: ['created', 'edited'] },
  triggers: ['commands'],
  actions: ['post', 'reply'],
  egress: ['api.example.org', 'cdn.example.org'],
  state: { quota: 0 },
  ...over,
});
const grants = (over: Partial<Grants> = {}): Grants => ({ channels: [], history: 0, events: ['created'], actions: ['post'], egress: [], ...over });
const CHANNELS = [
  { id: 'c1', name: 'General' },
  { id: 'c2', name: 'random' },
  { id: 'c3', name: 'ops' },
];
const pending = (over: Partial<PendingApp> = {}): PendingApp => ({
  manifest: manifest(),
  appHash: 'a'.repeat(64),
  manifestHash: 'm'.repeat(64),
  developerKey: null,
  source: null,
  suggestedGrants: grants({ channels: [{ id: 'c1', name: 'general' }] }),
  changes: [],
  ...over,
});
const approved = (over: Partial<ApprovedApp> = {}): ApprovedApp => ({
  manifest: manifest(),
  appHash: 'b'.repeat(64),
  manifestHash: 'n'.repeat(64),
  developerKey: null,
  development: false,
  autoUpdate: true,
  grants: grants({ channels: [{ id: 'c1', name: 'general' }] }),
  source: null,
  issuedAt: 0,
  seq: 1,
  approverUserId: 'U',
  ...over,
});
const change = (field: string, kind: string, value: string, widening = true): Change => ({ field, kind, value, widening });

describe('the pairing code field', () => {
  it.each([
    ['lower case, a hyphen, i l o u and four digits', 'ab-ilou1234cd', 'AB1234CD'],
    ['stops at eight characters', 'ABCDEFGHJKMN', 'ABCDEFGH'],
    ['drops spaces, punctuation and letters outside the alphabet', ' x9 ?é-Z ', 'X9Z'],
    ['keeps every allowed letter', 'hjkmnpqrstvwxyz', 'HJKMNPQR'],
  ])('%s', (_, typed, kept) => {
    expect(pairingCodeInput(typed)).toBe(kept);
  });
});

describe('the normal form of grants', () => {
  it('sorts, de-duplicates and lower-cases channel names without their "#"', () => {
    expect(
      normalGrants({ channels: [{ id: 'c2', name: '#Random' }, { id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], history: 3, events: ['edited', 'created', 'edited'], actions: ['reply', 'post'], egress: ['b', 'a', 'b'] }),
    ).toEqual({ channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], history: 3, events: ['created', 'edited'], actions: ['post', 'reply'], egress: ['a', 'b'] });
  });

  it.each([
    ['only order and a "#" differ', grants({ channels: [{ id: 'c2', name: '#random' }, { id: 'c1', name: 'general' }], egress: ['y', 'x'] }), true],
    ['a channel differs', grants({ channels: [{ id: 'c3', name: 'random' }, { id: 'c1', name: 'general' }], egress: ['x', 'y'] }), false],
    ['the history differs', grants({ channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], egress: ['x', 'y'], history: 1 }), false],
    ['an egress host is missing', grants({ channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], egress: ['x'] }), false],
  ])('two grants where %s are equal: %s', (_, other, equal) => {
    const base = grants({ channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], egress: ['x', 'y'] });
    expect(grantsEqual(base, other)).toBe(equal);
  });
});

describe('the intersection with the manifest', () => {
  it('keeps channels it reads, the smaller history and only the events, actions and egress it asks for', () => {
    const g = grants({ channels: CHANNELS, history: 30, events: ['created', 'edited'], actions: ['post', 'react'], egress: ['api.example.org', 'evil.example'] });
    expect(intersectWithManifest(g, manifest({ read: { channels: ['#general', 'random'], history: 7, events: ['created'] } }))).toEqual({
      channels: [CHANNELS[0], CHANNELS[1]],
      history: 7,
      events: ['created'],
      actions: ['post'],
      egress: ['api.example.org'],
    });
  });

  it('keeps every channel when the manifest reads "*"', () => {
    expect(intersectWithManifest(grants({ channels: CHANNELS }), manifest({ read: { channels: ['*'], history: 0, events: [] } })).channels).toEqual(CHANNELS);
  });
});

describe('the ceiling of a pending update', () => {
  const update = pending({
    suggestedGrants: grants({ channels: [{ id: 'c1', name: 'general' }], history: 2 }),
    changes: [
      change('channel', 'added', '#random'),
      change('egress', 'added', 'cdn.example.org'),
      change('history', 'increased', '7'),
      change('trigger', 'added', 'schedule'),
      change('action', 'removed', 'react', false),
    ],
  });

  it('adds one allowed channel widening and one allowed egress widening and nothing else', () => {
    const allowed = new Set([changeKey(update.changes[0]), changeKey(update.changes[1])]);
    expect(pendingCeiling(update, allowed, CHANNELS)).toEqual({
      channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }],
      history: 2,
      events: ['created'],
      actions: ['post'],
      egress: ['cdn.example.org'],
    });
  });

  it('stays at the suggested grants while nothing is allowed, and raises the history when that is', () => {
    expect(pendingCeiling(update, new Set(), CHANNELS)).toEqual(normalGrants(update.suggestedGrants));
    expect(pendingCeiling(update, new Set([changeKey(update.changes[2])]), CHANNELS).history).toBe(7);
  });

  it('allowing "*" adds every group channel the manifest reads', () => {
    const any = pending({ manifest: manifest({ read: { channels: ['*'], history: 0, events: ['created'] } }), changes: [change('channel', 'added', '*')] });
    expect(pendingCeiling(any, new Set(['channel:added:*']), CHANNELS).channels.map((c) => c.id)).toEqual(['c1', 'c2', 'c3']);
  });

  it('cannot be approved until the needed trigger change is allowed; a plain line needs nothing', () => {
    const trigger = [change('trigger', 'added', 'schedule'), change('action', 'removed', 'react', false)];
    expect(neededChangesAllowed(trigger, new Set())).toBe(false);
    expect(neededChangesAllowed(trigger, new Set(['trigger:added:schedule']))).toBe(true);
    expect(neededChangesAllowed([change('egress', 'added', 'x'), change('trigger', 'removed', 'webhook', false)], new Set())).toBe(true);
  });

  it('lists widening changes first', () => {
    const list = [change('action', 'removed', 'react', false), change('egress', 'added', 'x'), change('event', 'removed', 'edited', false), change('trigger', 'added', 'webhook')];
    expect(orderedChanges(list).map(changeKey)).toEqual(['egress:added:x', 'trigger:added:webhook', 'action:removed:react', 'event:removed:edited']);
  });
});

describe('the ceiling of an approved App', () => {
  it('is the manifest over the group channels plus the channels it holds', () => {
    const held = approved({ grants: grants({ channels: [{ id: 'c9', name: 'old-name' }] }) });
    expect(approvedCeiling(held, CHANNELS)).toEqual({
      channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }, { id: 'c9', name: 'old-name' }],
      history: 7,
      events: ['created', 'edited'],
      actions: ['post', 'reply'],
      egress: ['api.example.org', 'cdn.example.org'],
    });
  });

  it('starts the editor at the held grants', () => {
    const held = approved({ grants: grants({ channels: [{ id: 'c2', name: 'random' }], history: 3, egress: ['cdn.example.org'], events: ['created', 'edited'], actions: ['post', 'reply'] }) });
    const ceiling = approvedCeiling(held, CHANNELS);
    expect(narrowGrants(ceiling, narrowingTo(ceiling, held.grants))).toEqual(normalGrants(held.grants));
  });
});

describe('narrowing', () => {
  const ceiling = grants({ channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], history: 7, egress: ['a', 'b'] });
  it.each([
    ['history typed as "abc" is ignored', 'abc', 7],
    ['99 is clamped to the ceiling', '99', 7],
    ['a negative number becomes 0', '-4', 0],
    ['a number inside the range is kept', ' 3 ', 3],
    ['none keeps the ceiling', null, 7],
  ])('%s', (_, typed, history) => {
    expect(narrowGrants(ceiling, { droppedChannels: new Set(), droppedEgress: new Set(), history: typed }).history).toBe(history);
  });

  it('drops the unticked channels and egress hosts', () => {
    expect(narrowGrants(ceiling, { droppedChannels: new Set(['c2']), droppedEgress: new Set(['a']), history: null })).toEqual({ ...ceiling, channels: [{ id: 'c1', name: 'general' }], egress: ['b'] });
  });

  it('unticking every channel leaves no channel', () => {
    expect(narrowGrants(ceiling, { droppedChannels: new Set(['c1', 'c2']), droppedEgress: new Set(), history: null }).channels).toEqual([]);
  });
});

describe('the approval input', () => {
  const g = grants({ channels: [{ id: 'c2', name: '#Random' }, { id: 'c1', name: 'general' }] });
  const normal = normalGrants(g);

  it('of a development pending App carries no App hash, the key, and never approves itself', () => {
    const dev = pending({ developerKey: 'K'.repeat(64) });
    expect(pendingAppInput('G', 'B', dev, null, g, true, true)).toEqual({
      groupId: 'G', botUserId: 'B', grants: normal, development: true, appHash: null, developerKey: 'K'.repeat(64), manifestHash: 'm'.repeat(64), autoUpdate: false,
    });
  });

  it.each([
    ['a pending App with the switch off', pendingAppInput('G', 'B', pending({ developerKey: 'K' }), null, g, false, true), { development: false, appHash: 'a'.repeat(64), developerKey: null, manifestHash: 'm'.repeat(64), autoUpdate: true }],
    ['a pending App with the switch on but no key anywhere', pendingAppInput('G', 'B', pending(), null, g, true, false), { development: false, appHash: 'a'.repeat(64), developerKey: null, manifestHash: 'm'.repeat(64), autoUpdate: false }],
    ['a pending update whose key is the approved one', pendingAppInput('G', 'B', pending(), approved({ developerKey: 'D', development: true }), g, true, true), { development: true, appHash: null, developerKey: 'D', manifestHash: 'm'.repeat(64), autoUpdate: false }],
    ['the approved App', approvedAppInput('G', 'B', approved(), g, false), { development: false, appHash: 'b'.repeat(64), developerKey: null, manifestHash: 'n'.repeat(64), autoUpdate: false }],
    ['the approved development App', approvedAppInput('G', 'B', approved({ development: true, developerKey: 'D', appHash: 'x' }), g, true), { development: true, appHash: null, developerKey: 'D', manifestHash: 'n'.repeat(64), autoUpdate: false }],
  ])('of %s', (_, input, expected) => {
    expect(input).toEqual({ groupId: 'G', botUserId: 'B', grants: normal, ...expected });
  });
});

describe('texts', () => {
  it.each([
    ['pairing_code_mismatch: no open pairing request has this code', 'codeMismatch'],
    ['bot_cap_reached: this group already has 25 bots', 'capReached'],
    ['pairing_request_expired: the pairing request has expired', 'requestExpired'],
    ['pairing_needs_app: the host named no App', 'needsApp'],
    ['bot_app_not_approved: the approval did not go through', 'appNotApproved'],
    ['app_approval_stale: seq 2 is taken', 'approvalStale'],
    ['app_approval_changed: the manifest hash moved', 'approvalChanged'],
    ['ds /v1/apps 403: app_not_available', 'appBlocked'],
    ['the service is down', null],
    ['a message mentioning bot_cap_reached later', null],
  ])('%s -> %s', (message, key) => {
    expect(botErrorKey(message)).toBe(key);
  });

  it.each([
    ['linux', 'Linux'],
    ['macos', 'macOS'],
    ['ios', 'iOS'],
    ['plan9', null],
    ['toString', null],
    [null, null],
  ])('platform %s reads %s', (p, label) => {
    expect(platformLabel(p)).toBe(label);
  });

  it.each([
    ['host', null],
    ['  ', null],
    ['rack 1', 'rack 1'],
  ])('host name %j shows as %j', (name, shown) => {
    expect(hostName(name)).toBe(shown);
  });

  it('names the add-host command by the approved App, else by the bot program', () => {
    expect(addHostCommand('B1', 'echo')).toBe('./echo add-host --bot B1');
    expect(addHostCommand('B1', null)).toBe('venlox-bot add-host --bot B1 --artifact <App>');
  });

  it('explains a refusal by its code when it has a text, else by its detail', () => {
    const view = (v: object) => toAppView({ channels: [], latestSeq: 0, ...v });
    expect(refusalReason(view({ approvalRefusal: { code: 'not_admin', detail: 'x' } }))).toEqual({ code: 'not_admin' });
    expect(refusalReason(view({ approvalRefusal: { code: 'odd_code', detail: 'the host said no' } }))).toEqual({ detail: 'the host said no' });
    expect(refusalReason(view({ report: { state: 'stopped', reason: 'hash_mismatch', detail: '' } }))).toEqual({ code: 'hash_mismatch' });
  });
});

describe('reading the program\'s answers', () => {
  const wire = {
    manifest: { name: 'echo', version: '1.1.0', description: '', read: { channels: ['#general'], history: 7 }, triggers: ['commands'], actions: ['post'], egress: [], state: { quota: 0 } },
    appHash: 'a'.repeat(64),
    manifestHash: 'm'.repeat(64),
    source: 42,
    suggestedGrants: { channels: [{ id: 'c1', name: 'general' }], history: 3, events: ['created'], actions: ['post'], egress: [] },
  };

  it('reads the App a pairing code names as a view reads its pending App, absent fields empty', () => {
    const preview = toPairingPreview('ABCD1234', { app: wire, channels: [{ id: 'c1', name: 'general' }, { id: 7 }] });
    expect(preview).toEqual({
      code: 'ABCD1234',
      channels: [{ id: 'c1', name: 'general' }, { id: '', name: '' }],
      app: pending({
        manifest: manifest({ read: { channels: ['#general'], history: 7, events: ['created'] }, actions: ['post'], egress: [], commands: [] }),
        suggestedGrants: grants({ channels: [{ id: 'c1', name: 'general' }], history: 3 }),
      }),
    });
    expect(toAppView({ pending: { ...wire, changes: [] } }).pending).toEqual(preview.app);
  });
});
