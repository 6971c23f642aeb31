import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { callsOf, prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import { voiceController } from '../../voice/voiceSession';
import { voiceCommands } from '../../voice/voiceTesting';
import Call from './Call';

beforeAll(prepareDom);

let page: MountedPage | null = null;
let events: { onmessage(e: unknown): void } | null = null;
afterEach(async () => {
  voiceController.leave();
  await settleAll();
  page?.unmount();
  page = null;
});

const script = () => ({ ...voiceCommands((channel) => (events = channel)), cancel_call: null });
const intentOf = (callId: string) => ({ channelId: `call-${callId}`, groupId: null, counterpartyUserId: 'u2' });

/** The call page of an outgoing call; `joinedBefore` joins the call room before the page opens, as a start does. */
async function openCall(callId: string, joinedBefore = false) {
  signIn('u1');
  appStore.setOutgoingCall({ callId, calleeId: 'u2' });
  if (joinedBefore) {
    const before = await mountPage(() => null, '/', '/', script());
    await act(async () => voiceController.setIntent(intentOf(callId)));
    await settleAll();
    before.unmount();
  }
  page = await mountPage(() => <Call title="Call" />, '/call/$callId', `/call/${callId}`, script());
  if (!joinedBefore) await act(async () => voiceController.setIntent(intentOf(callId)));
  await settleAll();
  return page;
}
const send = async (event: unknown) => act(async () => events!.onmessage(event));
const leaves = () => callsOf(page!.transport, 'leave_voice_channel').length;

describe('the call page', () => {
  it('rings until the callee comes, then shows both and clears the outgoing call', async () => {
    await openCall('k1');
    expect(page!.host.textContent).toContain('Ringing…');
    expect(page!.host.querySelector('h1')!.textContent).toBe('Call');
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    await settleAll();
    expect(page!.host.textContent).not.toContain('Ringing…');
    expect(page!.host.querySelector('h1')!.textContent).toBe('bob');
    expect(page!.host.querySelectorAll('[data-testid="voice-tile"]')).toHaveLength(2);
    expect(appStore.outgoingCall).toBeNull();
    expect(leaves()).toBe(0);
    // The other side hangs up: the one-to-one call is over here too.
    await send({ type: 'participant_left', identity: 'voice-u2:d' });
    await settleAll();
    expect(leaves()).toBe(1);
  });

  it('stops waiting when the callee declines', async () => {
    await openCall('k2', true);
    expect(leaves()).toBe(0);
    await act(async () => appStore.setOutgoingCall(null));
    await settleAll();
    expect(leaves()).toBe(1);
  });
});
