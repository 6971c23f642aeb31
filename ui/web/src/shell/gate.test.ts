// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { needsAppearanceChoice, usableSources, userFromResult } from './gateContext';
import { sessionOutcome, type SessionProbe } from './gateSession';
import { isReadOnlyFailure, progressTracker } from './updateProgress';

describe('gate helpers', () => {
  it.each([
    [false, null, false],
    [true, null, true],
    [true, '{not json', true],
    [true, '{"accent_color":"#fff"}', true],
    [true, '{"skin":"terminal"}', false],
    [true, '{"skin":3}', true],
  ])('new account %s with preferences %s asks for a look: %s', (isNew, text, asks) => {
    expect(needsAppearanceChoice(isNew, text)).toBe(asks);
  });

  it('stamps users from a session with 0 and from a sign-in with the current time', () => {
    const r = { id: 'u', email: 'e', username: 'n' };
    expect(userFromResult(r, true, 77)).toMatchObject({ created_at: 0, updated_at: 0 });
    expect(userFromResult(r, false, 77)).toMatchObject({ created_at: 77, updated_at: 77 });
  });

  it('offers history only from sources that can send', () => {
    expect(usableSources([{ device_id: 'a' }, { device_id: 'b', supports_transfer: false }, { device_id: 'c', supports_transfer: true }]).map((s) => s.device_id)).toEqual(['a', 'c']);
  });
});

describe('the screen a saved session leads to', () => {
  const session = { id: 'u', email: 'e@x', username: 'n' };
  const withKey = { ...session, new_secret_key: 'KEY' };
  it.each<[string, SessionProbe, string]>([
    ['no session', { session: null }, 'sign-in'],
    ['a device the account removed', { session, registered: false }, 'device-revoked'],
    ['a removed device even while enrolling', { session: { ...session, enrollment_required: true }, registered: false }, 'device-revoked'],
    ['enrolment asked for', { session: { ...session, enrollment_required: true }, registered: true }, 'enrollment'],
    ['no lock state', { session, registered: true }, 'enrollment'],
    ['a locked PIN', { session, registered: true, unlock: { pin_set: true, is_unlocked: false } }, 'pin-entry'],
    ['a locked PIN with a Secret Key left', { session: withKey, registered: true, unlock: { pin_set: true, is_unlocked: false } }, 'pin-entry'],
    ['no PIN yet, Secret Key not confirmed', { session: withKey, registered: true, unlock: { pin_set: false, is_unlocked: false } }, 'save-secret-key'],
    ['no PIN yet', { session, registered: true, unlock: { pin_set: false, is_unlocked: false } }, 'pin-create'],
    ['unlocked', { session, registered: true, unlock: { pin_set: true, is_unlocked: true } }, 'ready'],
    ['unlocked with a Secret Key left', { session: withKey, registered: true, unlock: { pin_set: true, is_unlocked: true } }, 'ready'],
  ])('%s', (_, probe, next) => {
    const outcome = sessionOutcome(probe);
    expect(outcome.next).toBe(next);
    if ('user' in outcome) expect(outcome.user).toMatchObject({ id: 'u', email: 'e@x', username: 'n', created_at: 0 });
    if (outcome.next === 'save-secret-key') expect(outcome.secretKey).toBe('KEY');
  });
});

describe('update progress', () => {
  it('shows a whole percentage of the announced length, none without one', () => {
    const p = progressTracker();
    expect(p.percent()).toBeNull();
    p.take({ event: 'Started', data: { contentLength: 3000 } });
    p.take({ event: 'Progress', data: { chunkLength: 1000 } });
    p.take({ event: 'Progress', data: { chunkLength: 999 } });
    expect(p.percent()).toBe(66);
    const unknown = progressTracker();
    unknown.take({ event: 'Started', data: {} });
    unknown.take({ event: 'Progress', data: { chunkLength: 5 } });
    expect(unknown.percent()).toBeNull();
  });

  it.each([
    ['failed to write: Read-only file system (os error 30)', true],
    ['OS ERROR 30', true],
    ['signature mismatch', false],
  ])('%s is a read-only failure: %s', (text, readOnly) => {
    expect(isReadOnlyFailure(text)).toBe(readOnly);
  });
});
