// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';

import { CORE_ERROR_CODES, coreErrorKey, describeError, describeVoiceJoinError, errorMessage } from './describeError';
import { english } from '../i18n/catalogs/en';

describe('describeError', () => {
  it.each([
    ['core_error:not_signed_in: Not signed in', "You're not signed in on this device. Sign in again."],
    ['core_error:not_signed_in: anything at all', "You're not signed in on this device. Sign in again."],
    ['core_error:channel_gone: channel not found', 'That channel no longer exists.'],
    ['core_error:group_admin_only: only group admins can do that', 'Only group admins can do that.'],
    ['core_error:otp_invalid: Invalid code.', "That code isn't right. Check it and try again."],
    ['core_error:brand_new_code: the message\non two lines', 'the message\non two lines'],
    ['pin incorrect; 0 attempts remaining', 'Too many wrong PINs. Recover your account with your Secret Key.'],
    ['pin incorrect; 1 attempts remaining', 'Wrong PIN. 1 attempt remaining.'],
    ['pin incorrect; 3 attempts remaining', 'Wrong PIN. 3 attempts remaining.'],
    ['pin locked out until later', 'Too many wrong PINs. Recover your account with your Secret Key.'],
    ['PIN not set for user u1', 'This device has no PIN yet. Sign in again to set one.'],
    ['no active user', "You're not signed in on this device. Sign in again."],
    ['unlock Venlox first', 'Unlock Venlox first.'],
    // A failed voice join keeps its text for the voice mapping, refusal inside and all.
    ['voice_join:not_member: ds_post /v1/livekit/token 403 Forbidden: {"error":"forbidden"}', 'voice_join:not_member: ds_post /v1/livekit/token 403 Forbidden: {"error":"forbidden"}'],
    ['ds_post /v1/groups/join 429 Too Many Requests: ', 'Too many requests. Wait a moment, then try again.'],
    ['ds_post /v1/x 400 Bad Request: {"error":"the group is full"}', 'The group is full.'],
    ['ds_post /v1/x 400 Bad Request: {"error":"Already done!"}', 'Already done!'],
    ['ds_post /v1/x 400 Bad Request: {"error":"nope"}', "The server didn't accept that request. Try again."],
    ['ds_post /v1/x 400 Bad Request: {"code":"mystery"}', "The server didn't accept that request. Try again."],
    ['ds_post /v1/x 400 Bad Request: {"code":"invite_invalid"}', 'This invite is no longer valid. Ask for a new one.'],
    ['invite: ds /v1/x 403 Forbidden: not json', "The server couldn't verify this device. Make sure your date and time are set automatically, then try again."],
    ['ds_post /v1/x 503 Service Unavailable: {}', "The Venlox server isn't available right now. Try again in a moment."],
    ['something plain went wrong', 'something plain went wrong'],
  ])('%s', (raw, shown) => {
    expect(describeError(raw)).toBe(shown);
  });

  it('maps every one of the 66 codes to an English text', () => {
    expect(CORE_ERROR_CODES).toHaveLength(66);
    const lookup = (key: string) => {
      const [ns, path] = key.split(':');
      return path.split('.').reduce<unknown>((node, part) => (node as Record<string, unknown>)?.[part], (english as Record<string, unknown>)[ns]);
    };
    for (const code of CORE_ERROR_CODES) {
      const key = coreErrorKey(code)!;
      expect(typeof lookup(key), `${code} -> ${key}`).toBe('string');
    }
    expect(coreErrorKey('channel_gone')).toBe('errors:core.channelGone');
    expect(coreErrorKey('history_too_many')).toBe('errors:server.historyTransferLimit');
  });
});

describe('transport failures', () => {
  const unreachable = "The server couldn't be reached. Check your connection and try again.";
  const stalled = 'The download stalled. Check your connection and try again.';
  const cutOff = 'The server closed the connection without answering. Try again in a moment.';
  const noRelay = 'No relay path to the server could be opened. Try again in a moment.';
  it.each([
    ['Timeout was reached: Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds', stalled],
    ['Server returned nothing (no headers, no data): Empty reply from server', cutOff],
    ['ds_post /v1/conversations/catch-up: Timeout was reached: Connection timed out after 10000 milliseconds', unreachable],
    ["proxy handshake error: Can't complete SOCKS5 connection to 127.0.0.1. (1)", noRelay],
    ["update: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", unreachable],
    ['overlay: no admissible relay (revocation fail-closed)', noRelay],
    ['Failure when receiving data from the peer: Recv failure: Connection reset by peer', cutOff],
    // A refusal with a status is the server's answer, not a failed connection.
    ['ds_post /v1/x 503 Service Unavailable: Timeout was reached', "The Venlox server isn't available right now. Try again in a moment."],
  ])('%s', (raw, shown) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(describeError(raw)).toBe(shown);
    warn.mockRestore();
  });

  it("keeps the library's words for the log", () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const raw = 'Server returned nothing (no headers, no data): Empty reply from server';
    describeError(raw);
    expect(warn).toHaveBeenCalledWith('[transport]', raw);
    warn.mockRestore();
  });
});

describe('describeVoiceJoinError', () => {
  it.each([
    ['voice_join:cancelled', ''],
    ['voice_join:ds_unreachable: timeout', "Couldn't reach the voice server. Check your connection and try again."],
    ['voice_join:already_joined', 'Already joining or in this channel.'],
    ['voice_join:weird_kind: x', "Couldn't join voice. Try again."],
    ['Connection refused (os error 111)', "Couldn't reach the voice server. Check your connection and try again."],
    ['livekit not configured', "Voice isn't set up on this server."],
    ['odd failure', 'odd failure'],
  ])('%s', (raw, shown) => expect(describeVoiceJoinError(raw)).toBe(shown));
});

describe('errorMessage', () => {
  it('prefers the error message, then text, then the fallback', () => {
    expect(errorMessage(new Error('boom'), 'fb')).toBe('boom');
    expect(errorMessage('  text ', 'fb')).toBe('  text ');
    expect(errorMessage('   ', 'fb')).toBe('fb');
    expect(errorMessage(42)).toBe('42');
  });
});

describe('invoke', () => {
  it('runs the device-revoked handler once when ten calls fail together, and localises', async () => {
    const { setTransport } = await import('../bridge/transport');
    const { invoke, onDeviceRevoked } = await import('../bridge/bridge');
    setTransport({
      native: false,
      invoke: () => Promise.reject('ds_post /v1/messages/send 401 Unauthorized: device_revoked'),
      registerCallback: () => 1,
      unregisterCallback: () => {},
    });
    let release!: () => void;
    const handler = vi.fn(() => new Promise<void>((r) => (release = r)));
    const off = onDeviceRevoked(handler);
    const failures = await Promise.allSettled(Array.from({ length: 10 }, () => invoke('send_message', { conversationId: 'c1', senderId: 'u1', content: 'hi' })));
    await Promise.resolve();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(failures.every((f) => f.status === 'rejected')).toBe(true);
    expect((failures[0] as PromiseRejectedResult).reason).toBe(
      "The server couldn't verify this device. Make sure your date and time are set automatically, then try again.",
    );
    release();
    off();
    setTransport(null);
  });
});
