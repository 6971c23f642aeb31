import { beforeAll, describe, expect, it } from 'vitest';
import { act } from 'react';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import { settleAll, signIn } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import { voicePageSuite } from '../../voice/voiceTesting';
import IncomingCallPage from './IncomingCallPage';

beforeAll(prepareDom);

const suite = voicePageSuite();

const CALL = { callId: 'c1', roomName: 'call-c1', callerId: 'u2', callerUsername: 'alice' };

async function open(call = CALL, profile: unknown = null) {
  signIn('u1');
  appStore.setIncomingCall(call);
  const page = await suite.mount(() => <IncomingCallPage title="Incoming call" />, '/incoming-call/$callId', `/incoming-call/${call.callId}`, {
    get_user_profile: profile,
    cancel_call: null,
    prepare_voice_connection: null,
  });
  await settleAll();
  return page;
}
const host = () => suite.page.host;

describe('the incoming-call page', () => {
  it('names the caller', async () => {
    await open();
    expect(host().querySelector('h1')!.textContent).toBe('Incoming call');
    expect(host().querySelector('.incoming-call-name')!.textContent).toBe('@alice');
    expect(host().querySelector('.incoming-call-line')!.textContent).toBe('is calling you');
    suite.page.unmount();
    await open(CALL, { id: 'u2', username: 'alice', preferred_name: 'Alice A.' });
    expect(host().querySelector('.incoming-call-name')!.textContent).toBe('Alice A.');
    expect(host().querySelector('.incoming-call-line')!.textContent).toBe('@alice is calling you');
  });

  it('declining clears the call and tells the caller', async () => {
    await open();
    await click(buttonNamed(host(), 'Decline'));
    await settleAll();
    expect(appStore.incomingCall).toBeNull();
    expect(callsOf(suite.page.transport, 'cancel_call')).toEqual([{ otherUserId: 'u2', callId: 'c1' }]);
    // The call is gone and the page was opened directly: it gives way to the home page.
    expect(suite.page.path()).toBe('/');
  });

  it('accepting opens the call page and joins the call room', async () => {
    await open();
    await click(buttonNamed(host(), 'Accept'));
    await settleAll();
    expect(suite.page.path()).toBe('/call/c1');
    expect(appStore.incomingCall).toBeNull();
    expect(callsOf(suite.page.transport, 'join_voice_channel')).toMatchObject([{ channelId: 'call-c1', groupId: null, counterpartyUserId: 'u2' }]);
    expect(callsOf(suite.page.transport, 'cancel_call')).toEqual([]);
  });

  it('follows a second call that replaced the first', async () => {
    // The accepted call above would keep its page: this one was not accepted.
    await open({ ...CALL, callId: 'c3', roomName: 'call-c3' });
    await act(async () => appStore.setIncomingCall({ ...CALL, callId: 'c2', roomName: 'call-c2' }));
    await settleAll();
    expect(suite.page.path()).toBe('/incoming-call/c2');
  });
});
