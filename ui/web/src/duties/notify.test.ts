import { beforeEach, describe, expect, it } from 'vitest';

import { createScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import type { StatusBarAlert } from '../state/appStore';
import { Notifier, syncNotifySettings, type NotifyDetails } from './notify';

interface Seen {
  sounds: string[];
  shown: Array<{ title: string; body: string }>;
  alerts: StatusBarAlert[];
  approvals: Array<{ requestId: string; newDeviceId: string }>;
}

function harness(muted: string[] = []) {
  let clock = 1_000_000;
  const seen: Seen = { sounds: [], shown: [], alerts: [], approvals: [] };
  const n = new Notifier(
    {
      playSound: async (s) => void seen.sounds.push(s),
      showNotification: async (x) => void seen.shown.push(x),
      setAlert: (a) => void seen.alerts.push(a),
      openApproval: (e) => void seen.approvals.push(e),
    },
    () => clock,
  );
  n.setSettings({ allowSound: true, allowDesktop: true, permissionGranted: true, allowRingtone: true });
  n.setMutedRooms(muted);
  return { n, seen, advance: (ms: number) => (clock += ms) };
}

type Step = [afterMs: number, kind: string, details: NotifyDetails];
const ch = (room: string, sender = 'ada'): NotifyDetails => ({ roomId: room, senderUsername: sender });

// Each case: a sequence of events and how many sounds and desktop notifications result.
const CASES: Array<[string, Step[], { sounds: number; shown: number }, string[]?]> = [
  ['two channel messages in one room within 2.5 s: one of each', [[0, 'channel_message', ch('c1')], [1000, 'channel_message', ch('c1')]], { sounds: 1, shown: 1 }],
  ['a mention in that room within the 2.5 s is silent too', [[0, 'channel_message', ch('c1')], [500, 'user_mention', ch('c1')], [500, 'all_mention', ch('c1')]], { sounds: 1, shown: 1 }],
  ['the same room after 2.5 s sounds again', [[0, 'channel_message', ch('c1')], [2500, 'channel_message', ch('c1')]], { sounds: 2, shown: 2 }],
  ['another channel keeps its own clock', [[0, 'channel_message', ch('c1')], [100, 'channel_message', ch('c2')]], { sounds: 2, shown: 2 }],
  ['a direct message keeps its own cooldown beside a channel', [[0, 'channel_message', ch('c1')], [100, 'direct_message', ch('c1')]], { sounds: 2, shown: 2 }],
  ['two direct messages in one conversation within 2.5 s', [[0, 'direct_message', ch('d1')], [2000, 'direct_message', ch('d1')]], { sounds: 1, shown: 1 }],
  ['direct messages of two conversations', [[0, 'direct_message', ch('d1')], [10, 'direct_message', ch('d2')]], { sounds: 2, shown: 2 }],
  ['a muted channel is silent', [[0, 'channel_message', ch('m1')]], { sounds: 0, shown: 0 }, ['m1']],
  ['a muted channel still sounds for a user mention', [[0, 'user_mention', ch('m1')]], { sounds: 1, shown: 1 }, ['m1']],
  ['but not for an @all mention', [[0, 'all_mention', ch('m1')]], { sounds: 0, shown: 0 }, ['m1']],
  ['a silenced message does not start the cooldown', [[0, 'channel_message', ch('m1')], [10, 'user_mention', ch('m1')]], { sounds: 1, shown: 1 }, ['m1']],
  ['kinds without a cooldown repeat', [[0, 'dm_request', ch('d1')], [10, 'dm_request', ch('d1')]], { sounds: 2, shown: 2 }],
  ['an incoming call has no sound of its own', [[0, 'incoming_call', { roomId: 'call-1', title: 'Incoming call' }]], { sounds: 0, shown: 1 }],
  ['voice sounds never notify', [[0, 'voice_other_join', {}], [0, 'voice_self_mute', {}]], { sounds: 2, shown: 0 }],
  ['an unknown kind does nothing', [[0, 'bot_app_approval', ch('c1')]], { sounds: 0, shown: 0 }],
];

describe('the kinds table', () => {
  it.each(CASES)('%s', (_name, steps, expected, muted = []) => {
    const { n, seen, advance } = harness(muted);
    for (const [after, kind, details] of steps) {
      advance(after);
      n.notify(kind, details);
    }
    expect({ sounds: seen.sounds.length, shown: seen.shown.length }).toEqual(expected);
  });

  it.each([
    ['direct_message', 'ping', true],
    ['voice_other_leave', 'leave', false],
    ['voice_self_undeafen', 'undeafen', false],
    ['enrollment', 'ping', true],
  ])('%s plays %s', (kind, sound, desktop) => {
    const { n, seen } = harness();
    n.notify(kind, ch('r'));
    expect(seen.sounds).toEqual([sound]);
    expect(seen.shown.length).toBe(desktop ? 1 : 0);
  });

  it('a direct message during its cooldown still sets the alert', () => {
    const { n, seen, advance } = harness();
    n.notify('direct_message', ch('d1', 'bob'));
    advance(500);
    n.notify('direct_message', ch('d1', 'cy'));
    expect(seen.sounds).toHaveLength(1);
    expect(seen.alerts).toEqual([
      { senderUsername: 'bob', roomId: 'd1', readable: true },
      { senderUsername: 'cy', roomId: 'd1', readable: true },
    ]);
  });

  it.each([
    ['direct_message', ch('d1'), [{ senderUsername: 'ada', roomId: 'd1', readable: true }]],
    ['user_mention', ch('m1'), [{ senderUsername: 'ada', roomId: 'm1', readable: true }]],
    ['dm_request', ch('d2'), [{ senderUsername: 'ada', roomId: 'd2', readable: false }]],
    ['group_invite', ch('g1'), [{ senderUsername: 'ada', roomId: 'g1', readable: false }]],
    ['channel_message', ch('c1'), []],
    ['direct_message', { roomId: 'd1' }, []],
    ['direct_message', { senderUsername: 'ada' }, []],
  ] as const)('%s with %j sets alerts %j', (kind, details, alerts) => {
    const { n, seen } = harness(['m1']);
    n.notify(kind, details);
    expect(seen.alerts).toEqual(alerts);
  });

  it.each([
    [{ title: 'Eng / #general', body: 'ada: New message' }, { title: 'Eng / #general', body: 'ada: New message' }],
    [{ senderUsername: 'bob' }, { title: 'New message', body: 'bob: New message' }],
    [{}, { title: 'New message', body: '' }],
  ])('notification text from %j', (details, expected) => {
    const { n, seen } = harness();
    n.notify('direct_message', details);
    expect(seen.shown).toEqual([expected]);
  });

  it.each([
    ['sound off', { allowSound: false, allowDesktop: true, permissionGranted: true, allowRingtone: true }, 0, 1],
    ['desktop off', { allowSound: true, allowDesktop: false, permissionGranted: true, allowRingtone: true }, 1, 0],
    ['permission refused', { allowSound: true, allowDesktop: true, permissionGranted: false, allowRingtone: true }, 1, 0],
  ])('%s', (_n, settings, sounds, shown) => {
    const { n, seen } = harness();
    n.setSettings(settings);
    n.notify('direct_message', ch('d1'));
    expect([seen.sounds.length, seen.shown.length]).toEqual([sounds, shown]);
  });

  it('the ringtone setting silences only the call', () => {
    const { n, seen } = harness();
    n.setSettings({ allowSound: true, allowDesktop: true, permissionGranted: true, allowRingtone: false });
    n.notify('incoming_call', { roomId: 'call-1', title: 'Incoming call' });
    n.notify('direct_message', ch('d1'));
    expect(seen.shown.map((s) => s.title)).toEqual(['New message']);
  });

  it('the approval overlay opens only with enrollment details', () => {
    const { n, seen } = harness();
    n.notify('enrollment', { title: 'New device sign-in' });
    n.notify('enrollment', { enrollment: { requestId: 'r1', newDeviceId: 'd9' } });
    n.notify('direct_message', { enrollment: { requestId: 'r2', newDeviceId: 'd8' } });
    expect(seen.approvals).toEqual([{ requestId: 'r1', newDeviceId: 'd9' }]);
  });
});

describe('the notification settings', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['permitted already', { granted: true, ask: 'denied' }, { allow_desktop_notifications: true }, true, 0],
    ['asked and granted', { granted: false, ask: 'granted' }, { allow_desktop_notifications: true }, true, 1],
    ['asked and refused', { granted: false, ask: 'denied' }, { allow_desktop_notifications: true }, false, 1],
    ['not asked when the user does not allow them', { granted: false, ask: 'granted' }, { allow_desktop_notifications: false }, false, 0],
  ])('%s', async (_n, shell, prefs, granted, asked) => {
    const t = createScriptedTransport({
      'plugin:notification|is_permission_granted': shell.granted,
      'plugin:notification|request_permission': shell.ask,
    });
    setTransport(t);
    const { n } = harness();
    await syncNotifySettings(n, 'u1', prefs);
    expect(n.settings.permissionGranted).toBe(granted);
    expect(t.calls.filter((c) => c.cmd === 'plugin:notification|request_permission')).toHaveLength(asked);
  });

  it('a failing shell counts as not permitted; the sound and ringtone choices still apply', async () => {
    setTransport(createScriptedTransport({ 'plugin:notification|is_permission_granted': { fail: 'no notification service' } }));
    localStorage.setItem('venlox-call-ringtone:u1', '0');
    const { n } = harness();
    await syncNotifySettings(n, 'u1', { allow_sound_effects: false, allow_desktop_notifications: true });
    expect(n.settings).toEqual({ allowSound: false, allowDesktop: true, permissionGranted: false, allowRingtone: false });
  });
});
