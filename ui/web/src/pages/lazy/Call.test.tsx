import { act } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';

import { callsOf, prepareDom } from '../../auth/screenTesting';
import { settleAll, signIn } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import { voiceController } from '../../voice/voiceSession';
import { voicePageSuite } from '../../voice/voiceTesting';
import Call from './Call';

beforeAll(prepareDom);

const suite = voicePageSuite();
const { send } = suite;
const script = { cancel_call: null };
const intentOf = (callId: string) => ({ channelId: `call-${callId}`, groupId: null, counterpartyUserId: 'u2' });

/** The call page of an outgoing call; `joinedBefore` joins the call room before the page opens, as a start does. */
async function openCall(callId: string, joinedBefore = false) {
  signIn('u1');
  appStore.setOutgoingCall({ callId, calleeId: 'u2' });
  if (joinedBefore) {
    const before = await suite.mount(() => null, '/', '/', script);
    await act(async () => voiceController.setIntent(intentOf(callId)));
    await settleAll();
    before.unmount();
  }
  const page = await suite.mount(() => <Call title="Call" />, '/call/$callId', `/call/${callId}`, script);
  if (!joinedBefore) await act(async () => voiceController.setIntent(intentOf(callId)));
  await settleAll();
  return page;
}
const leaves = () => callsOf(suite.page.transport, 'leave_voice_channel').length;

describe('the call page', () => {
  it('rings until the callee comes, then shows both and clears the outgoing call', async () => {
    await openCall('k1');
    expect(suite.page.host.textContent).toContain('Ringing…');
    expect(suite.page.host.querySelector('h1')!.textContent).toBe('Call');
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    await settleAll();
    expect(suite.page.host.textContent).not.toContain('Ringing…');
    expect(suite.page.host.querySelector('h1')!.textContent).toBe('bob');
    expect(suite.page.host.querySelectorAll('[data-testid="voice-tile"]')).toHaveLength(2);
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
