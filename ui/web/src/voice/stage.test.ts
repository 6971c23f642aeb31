// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { callIdOfVoiceState, callTitle, incomingPageDecision, ringbackWanted, shouldTakeOver, startFailureKey } from './calls';
import { fillingGrid, gridColumns, meterLevel, onePerUser, tileNames, volumesAfterRelease } from './stage';
import type { Participant } from './voiceModel';
import { participant } from './voiceTesting';

const P = participant;

describe('the stage', () => {
  it('fits the grid columns to the width and the tile count', () => {
    const cases = [
      // width, tiles, columns
      [800, 1, 1],
      [800, 2, 2],
      [800, 3, 3],
      [800, 4, 3], // 200 px cells: (812) / 212 = 3
      [800, 8, 4], // clamped to 180 px: 812 / 192 = 4
      [1000, 4, 4], // 240 px cells: 1012 / 252 = 4
      [1000, 3, 3], // 333 → 240: 4 columns, at most 3 tiles
      [300, 2, 1], // 180: 312 / 192 = 1
      [100, 3, 1], // never fewer than one
      [2000, 20, 10], // 180: 2012 / 192 = 10
      [800, 0, 1],
    ] as const;
    for (const [width, tiles, columns] of cases) expect(gridColumns(width, tiles), `${width} px, ${tiles} tiles`).toBe(columns);
  });

  it('fills a stage with video: the largest 16:9 cells that fit, larger with fewer tiles', () => {
    const cases = [
      // width, height, tiles, columns, cell
      [880, 560, 1, 1, 880], // the width bounds it: 880 × 495
      [880, 560, 2, 1, 487], // one above the other: 274 px tall each with the gap
      [880, 560, 3, 2, 434], // two rows of two columns
      [880, 560, 4, 2, 434],
      [1600, 400, 2, 2, 711], // a wide stage: side by side, the height bounds it
      [880, 560, 30, 4, 180], // too many: the smallest cells, four to a row, scrolling
      [880, 0, 2, 2, 240], // no height known: the plain grid's rule
      [880, 560, 0, 1, 180],
    ] as const;
    for (const [width, height, tiles, columns, cell] of cases)
      expect(fillingGrid(width, height, tiles), `${width} × ${height}, ${tiles} tiles`).toEqual({ columns, cell });
    // More tiles never get larger cells.
    for (let n = 1; n < 12; n++) expect(fillingGrid(880, 560, n + 1).cell).toBeLessThanOrEqual(fillingGrid(880, 560, n).cell);
  });

  it('numbers the repeats of a name in list order', () => {
    const cases: Array<[string[], string[]]> = [
      [['Ann', 'Bob'], ['Ann', 'Bob']],
      [['Ann', 'Ann'], ['Ann', 'Ann (1)']],
      [['Ann', 'Bob', 'Ann', 'Ann', 'Bob'], ['Ann', 'Bob', 'Ann (1)', 'Ann (2)', 'Bob (1)']],
      [['ann', 'Ann'], ['ann', 'Ann']],
      [[], []],
    ];
    for (const [names, shown] of cases) expect(tileNames(names)).toEqual(shown);
  });

  it('keeps one participant per user: the local one, else a sharing one, else the first', () => {
    const share = { kind: 'screenshare', trackKey: 't', width: 1, height: 1 } as const;
    const cases: Array<{ name: string; list: Participant[]; kept: string[] }> = [
      { name: 'distinct users', list: [P('voice-u1:a'), P('voice-u2:a')], kept: ['voice-u1:a', 'voice-u2:a'] },
      { name: 'the first of two devices', list: [P('voice-u2:a'), P('voice-u2:b')], kept: ['voice-u2:a'] },
      { name: 'the sharing device', list: [P('voice-u2:a'), P('voice-u2:b', { video: share }), P('voice-u3:a')], kept: ['voice-u2:b', 'voice-u3:a'] },
      { name: 'the local device over a sharing one', list: [P('voice-u1:b', { video: share }), P('voice-u1:a', { isLocal: true })], kept: ['voice-u1:a'] },
      { name: 'the local device stays', list: [P('voice-u1:a', { isLocal: true }), P('voice-u1:b', { video: share })], kept: ['voice-u1:a'] },
    ];
    for (const c of cases) expect(onePerUser(c.list).map((p) => p.identity), c.name).toEqual(c.kept);
  });

  it('saves a released volume unless it is within 0.001 of 1', () => {
    const cases: Array<[Record<string, number> | null, number, Record<string, number>]> = [
      [null, 0.5, { u2: 0.5 }],
      [{ u2: 0.5, u3: 2 }, 1.0004, { u3: 2 }],
      [{ u2: 0.5 }, 1.001, {}],
      [{ u2: 0.5 }, 0.999, {}],
      [{ u2: 0.5 }, 1.05, { u2: 1.05 }],
      [{ u3: 2 }, 0, { u3: 2, u2: 0 }],
      [{ u3: 2 }, 1, { u3: 2 }],
    ];
    for (const [saved, value, after] of cases) expect(volumesAfterRelease(saved, 'u2', value), `${JSON.stringify(saved)} ${value}`).toEqual(after);
  });

  it('keeps every meter bar visible', () => {
    expect([0, 0.05, 0.08, 0.5, 1, 3, Number.NaN, undefined].map(meterLevel)).toEqual([0.08, 0.08, 0.08, 0.5, 1, 1, 0.08, 0.08]);
  });
});

describe('calls', () => {
  it('reads the call of a voice state', () => {
    const cases: Array<[{ kind: string; channelId?: string }, string | null]> = [
      [{ kind: 'joined', channelId: 'call-01J' }, '01J'],
      [{ kind: 'joining', channelId: 'call-01J' }, '01J'],
      [{ kind: 'leaving', channelId: 'call-01J' }, null],
      [{ kind: 'joined', channelId: 'chan-1' }, null],
      [{ kind: 'idle' }, null],
    ];
    for (const [state, id] of cases) expect(callIdOfVoiceState(state), JSON.stringify(state)).toBe(id);
  });

  it('decides what the incoming-call page does when the ringing call changes', () => {
    const none = new Set<string>();
    const cases = [
      { name: 'its own call rings', page: 'c1', incoming: 'c1', accepted: none, back: true, decision: { kind: 'stay' } },
      { name: 'accepted here', page: 'c1', incoming: null, accepted: new Set(['c1']), back: true, decision: { kind: 'stay' } },
      { name: 'another call replaced it', page: 'c1', incoming: 'c2', accepted: none, back: true, decision: { kind: 'replace', callId: 'c2' } },
      { name: 'the call ended, with history', page: 'c1', incoming: null, accepted: none, back: true, decision: { kind: 'back' } },
      { name: 'the call ended, opened directly', page: 'c1', incoming: null, accepted: none, back: false, decision: { kind: 'home' } },
    ];
    for (const c of cases) expect(incomingPageDecision(c.page, c.incoming, c.accepted, c.back), c.name).toEqual(c.decision);
  });

  it('takes the window over only when nothing shows the call already', () => {
    const base = { takeoverEnabled: true, callId: 'c1', roomName: 'call-c1', takenOver: new Set<string>(), pathname: '/dms/x', voiceChannelId: null as string | null };
    const cases = [
      { name: 'a fresh call', change: {}, takeOver: true },
      { name: 'takeover off', change: { takeoverEnabled: false }, takeOver: false },
      { name: 'opened once already', change: { takenOver: new Set(['c1']) }, takeOver: false },
      { name: 'another incoming-call page is open', change: { pathname: '/incoming-call/c0' }, takeOver: false },
      { name: 'its call page is open', change: { pathname: '/call/c1' }, takeOver: false },
      { name: 'another call page is open', change: { pathname: '/call/c0' }, takeOver: true },
      { name: 'already in its room', change: { voiceChannelId: 'call-c1' }, takeOver: false },
    ];
    for (const c of cases) expect(shouldTakeOver({ ...base, ...c.change }), c.name).toBe(c.takeOver);
  });

  it('plays the ringback only while the caller waits alone in its call room', () => {
    const me = P('voice-u1:d', { isLocal: true });
    const base = { soundAllowed: true, outgoingCallId: 'c1' as string | null, voiceState: { kind: 'joined', channelId: 'call-c1' }, participants: [me] };
    const cases = [
      { name: 'waiting alone', change: {}, ring: true },
      { name: 'still joining', change: { voiceState: { kind: 'joining', channelId: 'call-c1' } }, ring: true },
      { name: 'sounds off', change: { soundAllowed: false }, ring: false },
      { name: 'no outgoing call', change: { outgoingCallId: null }, ring: false },
      { name: 'in another room', change: { voiceState: { kind: 'joined', channelId: 'call-c2' } }, ring: false },
      { name: 'leaving', change: { voiceState: { kind: 'leaving', channelId: 'call-c1' } }, ring: false },
      { name: 'answered', change: { participants: [me, P('voice-u2:d')] }, ring: false },
    ];
    for (const c of cases) expect(ringbackWanted({ ...base, ...c.change }), c.name).toBe(c.ring);
  });

  it('titles the call page and words a failed start', () => {
    const me = P('voice-u1:d', { isLocal: true, name: 'ann' });
    const incoming = { callerId: 'u2', callerUsername: 'bob' };
    expect(callTitle([me, P('voice-u2:d', { name: 'Bobby' })], 'u2', incoming, 'Call')).toBe('Bobby');
    expect(callTitle([me], 'u2', incoming, 'Call')).toBe('bob');
    expect(callTitle([me], 'u3', incoming, 'Call')).toBe('Call');
    expect(callTitle([me], 'u2', null, 'Call')).toBe('Call');
    expect(startFailureKey('call_unreachable: no device of the callee is online')).toBe('voice:call.unreachable');
    expect(startFailureKey('ds_livekit_send_data 503 Service Unavailable: busy')).toBe('voice:joinError.generic');
  });
});
