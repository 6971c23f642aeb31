import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../auth/screenTesting';
import { mountPage, settleAll, signIn, unmountPagesAfterEach } from '../groups/pageTesting';
import { ConversationPanel } from './ConversationPanels';

beforeAll(prepareDom);

unmountPagesAfterEach();

const DIGITS = '05342 81492 40033 19885 06931 07747 36795 33188 31086 64343 46105 14863';
const number = (status: string) => ({ safety_number: DIGITS, status, peer_identity_version: 3, qr_payload: 'venlox-key:v0:0a:ff' });
const dm = [{ id: 'd1', created_at: '2026-01-01T00:00:00Z', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'bob' }] }];

function SafetyOfBob() {
  return <ConversationPanel kind="safety" target={{ kind: 'dm', conversationId: 'd1' }} safetyPeer="u2" />;
}

const status = (host: HTMLElement) => host.querySelector('[data-testid="safety-status"]')?.textContent;

describe('the safety panel', () => {
  it('shows the peer, the status and the twelve groups, and a decision reads the safety queries again', async () => {
    signIn();
    const page = await mountPage(SafetyOfBob, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: dm,
      list_blocked_users: [],
      get_safety_number: { sequence: [number('unverified'), number('verified'), number('unverified')] },
      set_contact_verified: null,
      list_peer_verifications: [],
    });
    expect(page.host.querySelector('.safety-peer')?.textContent).toBe('@bob');
    expect(status(page.host)).toBe('Not verified');
    const groups = [...page.host.querySelectorAll('[data-testid="safety-digits"] span')].map((s) => s.textContent);
    expect(groups).toEqual(DIGITS.split(' '));
    expect(page.host.querySelector<HTMLTextAreaElement>('.safety-payload')?.value).toBe('venlox-key:v0:0a:ff');
    expect(callsOf(page.transport, 'get_safety_number')).toEqual([{ myUserId: 'U', peerUserId: 'u2' }]);

    await click(buttonNamed(page.host, 'Mark as verified'));
    await settleAll();
    expect(callsOf(page.transport, 'set_contact_verified')).toEqual([{ peerUserId: 'u2', verified: true }]);
    expect(callsOf(page.transport, 'get_safety_number').length).toBe(2);
    expect(status(page.host)).toBe('Verified');

    await click(buttonNamed(page.host, 'Mark as not verified'));
    await settleAll();
    expect(callsOf(page.transport, 'set_contact_verified')).toEqual([
      { peerUserId: 'u2', verified: true },
      { peerUserId: 'u2', verified: false },
    ]);
    expect(status(page.host)).toBe('Not verified');
  });

  it('says when the key changed, and keeps the button when a decision fails', async () => {
    signIn();
    const page = await mountPage(SafetyOfBob, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: dm,
      list_blocked_users: [],
      get_safety_number: number('changed'),
      set_contact_verified: { fail: 'no account_id_pub for user u2' },
    });
    expect(status(page.host)).toBe('Their key changed since you last checked');
    await click(buttonNamed(page.host, 'Mark as verified'));
    await settleAll();
    expect(page.host.querySelector('[role="alert"]')?.textContent).toBe('no account_id_pub for user u2');
    expect(buttonNamed(page.host, 'Mark as verified')).not.toBeNull();
  });

  it('says plainly when the number cannot be read', async () => {
    signIn();
    const page = await mountPage(SafetyOfBob, '/dms/$conversationId', '/dms/d1', {
      list_dm_channels: dm,
      list_blocked_users: [],
      get_safety_number: { fail: 'core_error:not_signed_in: Not signed in' },
    });
    expect(page.host.querySelector('[role="alert"]')?.textContent).toMatch(/^Couldn't read the safety number: /);
    expect(buttonNamed(page.host, 'Mark as verified')).toBeNull();
  });
});
