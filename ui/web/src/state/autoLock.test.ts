import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { setTransport } from '../bridge/transport';
import { createScriptedTransport, type ScriptedTransport } from '../bridge/scripted';
import { ACTIVITY_REPORT_INTERVAL_MS, armAutoLock, chooseAutoLock, readAutoLock } from './autoLock';

let transport: ScriptedTransport;
const calls = (cmd: string) => transport.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
const settle = () => new Promise((r) => setTimeout(r, 0));

beforeEach(() => {
  localStorage.clear();
  transport = createScriptedTransport({ set_auto_lock_timeout: null, report_user_activity: null });
  setTransport(transport);
});
afterEach(() => localStorage.clear());

describe('the stored auto-lock choice', () => {
  it.each([
    ['5', 5],
    ['60', 60],
    ['30', null],
    ['off', null],
    ['', null],
    ['1.0', null],
    ['banana', null],
  ] as const)('stored %j reads as %j', (stored, expected) => {
    localStorage.setItem('venlox-auto-lock:u1', stored);
    expect(readAutoLock('u1')).toBe(expected);
  });

  it('is kept per user, and without a user under "anon"', async () => {
    await chooseAutoLock('u1', 15);
    await chooseAutoLock(null, 1);
    expect(localStorage.getItem('venlox-auto-lock:u1')).toBe('15');
    expect(localStorage.getItem('venlox-auto-lock:anon')).toBe('1');
    expect(readAutoLock('u2')).toBeNull();
    await chooseAutoLock('u1', null);
    expect(readAutoLock('u1')).toBeNull();
    expect(calls('set_auto_lock_timeout')).toEqual([{ minutes: 15 }, { minutes: 1 }, { minutes: null }]);
  });
});

describe('arming auto-lock', () => {
  it('applies the stored choice, reports activity at most once per interval, and disarms on leaving', async () => {
    localStorage.setItem('venlox-auto-lock:u1', '5');
    let clock = 1_000_000;
    const disarm = armAutoLock('u1', window, () => clock);
    await settle();
    expect(calls('set_auto_lock_timeout')).toEqual([{ minutes: 5 }]);

    window.dispatchEvent(new Event('keydown'));
    clock += ACTIVITY_REPORT_INTERVAL_MS - 1;
    window.dispatchEvent(new Event('pointermove'));
    await settle();
    expect(calls('report_user_activity')).toHaveLength(1);
    clock += 1;
    window.dispatchEvent(new Event('wheel'));
    await settle();
    expect(calls('report_user_activity')).toHaveLength(2);

    disarm();
    clock += ACTIVITY_REPORT_INTERVAL_MS;
    window.dispatchEvent(new Event('keydown'));
    await settle();
    expect(calls('report_user_activity')).toHaveLength(2);
    expect(calls('set_auto_lock_timeout')).toEqual([{ minutes: 5 }, { minutes: null }]);
  });

  it('a failing command is only logged', async () => {
    transport = createScriptedTransport({});
    setTransport(transport);
    const disarm = armAutoLock('u1');
    window.dispatchEvent(new Event('keydown'));
    disarm();
    await settle();
    expect(transport.calls.map((c) => c.cmd)).toEqual(['set_auto_lock_timeout', 'report_user_activity', 'set_auto_lock_timeout']);
  });
});
