import { act } from 'react';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { callsOf, prepareDom, pressKey } from '../auth/screenTesting';
import { mountPage, settleAll, signIn, unmountPagesAfterEach, type MountedPage } from '../groups/pageTesting';
import { appStore } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { RightPanel } from './RightPanel';
import { shortcutLabel } from './shortcuts';

beforeAll(prepareDom);
unmountPagesAfterEach();
beforeEach(() => {
  localStorage.clear();
  layoutStore.setRightPanelOpen('U', true);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const withBob = { id: 'd1', created_at: 'x', members: [{ user_id: 'U', username: 'u' }, { user_id: 'u2', username: 'bob' }] };
const threeOfUs = { id: 'd3', created_at: 'x', members: [{ user_id: 'U' }, { user_id: 'u2', username: 'bob' }, { user_id: 'u3', username: 'cy' }] };
const row = (id: string, sender: string, content: string, at: string) => ({ id, conversation_id: 'd1', sender_id: sender, content, sent_at: at });

const world = (dms: unknown[]) => ({
  list_dm_channels: dms,
  list_dm_requests: [],
  list_blocked_users: [],
  list_peer_verifications: [],
  ingest_dm_envelopes: [],
  mark_conversation_read: null,
  list_key_change_notices: [],
  new_message_id: { sequence: ['n1', 'n2', 'n3', 'n4'] },
  read_dm_messages: { messages: [row('m2', 'u2', 'see you on the call', '2026-12-18T03:01:00Z'), row('m1', 'U', 'ring me', '2026-12-18T03:00:00Z')], next_cursor: null },
  send_message: null,
});

/** The session in a call's room with that counterpart, as the voice controller leaves it once joined. */
function inCall(room: string, counterpart: string) {
  appStore.voiceStartJoining(room, counterpart, null);
  appStore.voiceJoined({ micMuted: false, gate: null });
}

/**
 * Settles the page until the selector shows (the panels' code loads on first use). The deadline
 * only bounds a page that never shows it: a loaded machine can take seconds to load that code.
 */
async function shown(page: MountedPage, selector: string) {
  const deadline = Date.now() + 25_000;
  while (!page.host.querySelector(selector) && Date.now() < deadline) await settleAll(1);
  await settleAll();
  return page.host.querySelector(selector);
}

const footer = (page: MountedPage) => page.host.querySelector<HTMLButtonElement>('.panel-close-row')!;
const bodies = (page: MountedPage) => [...page.host.querySelectorAll('[data-testid="chat-panel"] .message-body')].map((b) => b.textContent?.trim());

describe('the right panel in a call', () => {
  it("shows the direct conversation with the other side, and sends into it from the panel's composer", async () => {
    signIn('U');
    inCall('call-c1', 'u2');
    const page = await mountPage(RightPanel, '/call/$callId', '/call/c1', world([threeOfUs, withBob]));
    await shown(page, '[data-testid="chat-panel"] .message-body');
    expect(page.host.querySelector('[data-testid="right-panel"]')?.getAttribute('data-kind')).toBe('dm');
    expect(page.host.querySelector('.right-panel-heading')?.textContent).toBe('Chat');
    expect(bodies(page)).toEqual(['ring me', 'see you on the call']);
    expect(callsOf(page.transport, 'read_dm_messages')).toMatchObject([{ dmChannelId: 'd1' }]);
    expect(footer(page).textContent).toBe(`Chat ${shortcutLabel('app.toggleRightPanel')}`);
    expect(footer(page).getAttribute('aria-label')).toBe(`Close chat panel (${shortcutLabel('app.toggleRightPanel')})`);

    const input = page.host.querySelector<HTMLTextAreaElement>('[data-testid="chat-panel"] [data-testid="composer-input"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(input, 'on my way');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    pressKey(input, 'Enter');
    await settleAll();
    expect(callsOf(page.transport, 'send_message')).toMatchObject([{ conversationId: 'd1', content: 'on my way', senderId: 'U' }]);

    await act(async () => footer(page).click());
    await settleAll();
    expect(page.host.querySelector('[data-testid="right-panel"]')).toBeNull();
  });

  it.each([
    ['ringing out to the peer of a two-person conversation', () => appStore.setOutgoingCall({ callId: 'c1', calleeId: 'u2' }), [withBob], 'dm'],
    ['the other side shares only a three-person conversation', () => inCall('call-c1', 'u3'), [withBob, threeOfUs], 'members'],
    ['the other side shares no conversation', () => inCall('call-c1', 'u9'), [withBob], 'members'],
    ['the session is in another call', () => inCall('call-c9', 'u2'), [withBob], 'members'],
    ['nobody is on the call yet', () => {}, [withBob], 'members'],
  ] as const)('%s', async (_, setUp, dms, kind) => {
    signIn('U');
    setUp();
    const page = await mountPage(RightPanel, '/call/$callId', '/call/c1', world([...dms]));
    await shown(page, '[data-testid="chat-panel"], [data-testid="details-panel"]');
    expect(page.host.querySelector('[data-testid="right-panel"]')?.getAttribute('data-kind')).toBe(kind);
    const chat = kind === 'dm';
    expect(!!page.host.querySelector('[data-testid="chat-panel"]')).toBe(chat);
    // Without a conversation to show, the panel is the members view with its "Details" footer.
    expect(!!page.host.querySelector('[data-testid="details-panel"]')).toBe(!chat);
    expect(footer(page).getAttribute('aria-label')).toBe(`${chat ? 'Close chat panel' : 'Close details panel'} (${shortcutLabel('app.toggleRightPanel')})`);
    expect(page.host.textContent).not.toContain("isn't available");
  });
});

describe('the right panel asked for a safety number', () => {
  it.each([
    ['of a page that is no conversation', '/settings', '/settings?safety=u2'],
    ['of someone not in the conversation', '/dms/$conversationId', '/dms/d1?safety=u9'],
  ])('%s shows the members view', async (_, pattern, at) => {
    signIn('U');
    const page = await mountPage(RightPanel, pattern, at, world([withBob]));
    await shown(page, '[data-testid="details-panel"], [data-testid="safety-panel"]');
    expect(page.host.querySelector('[data-testid="right-panel"]')?.getAttribute('data-kind')).toBe('members');
    expect(page.host.querySelector('[data-testid="safety-panel"]')).toBeNull();
    expect(page.host.querySelector('[data-testid="details-panel"]')).not.toBeNull();
    expect(page.host.textContent).not.toContain("isn't available");
  });
});
