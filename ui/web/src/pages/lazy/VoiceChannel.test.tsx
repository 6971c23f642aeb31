import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { voiceController } from '../../voice/voiceSession';
import { voiceCommands } from '../../voice/voiceTesting';
import VoiceChannel from './VoiceChannel';

beforeAll(prepareDom);

let page: MountedPage | null = null;
let events: { onmessage(e: unknown): void } | null = null;
afterEach(async () => {
  voiceController.leave();
  await settleAll();
  page?.unmount();
  page = null;
});

const GROUPS = [{ id: 'g1', name: 'G', current_user_role: 'member', channels: [{ id: 'c1', name: 'Voice Chat', channel_type: 'voice' }] }];

async function open(extra: Record<string, unknown> = {}) {
  signIn('u1');
  page = await mountPage(() => <VoiceChannel title="Voice" />, '/groups/$groupId/voice/$channelId', '/groups/g1/voice/c1', {
    list_user_groups_with_channels: GROUPS,
    list_group_aliases: [],
    list_voice_participants: [],
    get_preferences: JSON.stringify({}),
    prepare_voice_connection: null,
    ...voiceCommands((channel) => (events = channel)),
    get_voice_gate_state: { mode: 'voice_activity', self_muted: false, deafened: false, ptt_held: false },
    ...extra,
  });
  await settleAll();
  return page;
}
const host = () => page!.host;
const tiles = () => Array.from(host().querySelectorAll('[data-testid="voice-tile"]'));
const send = async (event: unknown) => act(async () => events!.onmessage(event));

describe('the voice channel page', () => {
  it('shows an empty channel with its join button and warms the connection', async () => {
    await open();
    expect(host().textContent).toContain('No one in this channel');
    expect(buttonNamed(host(), 'Join Voice')).toBeTruthy();
    expect(host().querySelector('h1')!.textContent).toBe('Voice Chat');
    expect(callsOf(page!.transport, 'prepare_voice_connection')).toEqual([{ channelId: 'c1', userId: 'u1', displayName: 'u1' }]);
  });

  it('lists who is there before joining', async () => {
    await open({ list_voice_participants: [{ identity: 'voice-u2:d', name: 'bob' }, { identity: 'voice-u2:e', name: 'bob' }, { identity: 'voice-u3:d', name: 'bob' }] });
    const listed = Array.from(host().querySelectorAll('.voice-observer bdi')).map((b) => b.textContent);
    expect(listed).toEqual(['bob', 'bob (1)']);
  });

  it('joins, draws the tiles and follows the room', async () => {
    await open();
    await click(buttonNamed(host(), 'Join Voice'));
    await settleAll();
    expect(callsOf(page!.transport, 'join_voice_channel')).toMatchObject([{ channelId: 'c1', groupId: 'g1', userId: 'u1', counterpartyUserId: null }]);
    expect(tiles().map((t) => t.getAttribute('data-identity'))).toEqual(['voice-u1:d1']);
    expect(buttonNamed(host(), 'Leave')).toBeTruthy();
    await send({ type: 'participant_joined', identity: 'voice-u2:d', name: 'bob', is_muted: false });
    expect(tiles()).toHaveLength(2);
    // Only the other user's tile has a volume slider.
    expect(host().querySelectorAll('input[aria-label="Output volume for bob"]')).toHaveLength(1);
    await send({ type: 'muted', identity: 'voice-u2:d' });
    expect(tiles()[1].textContent).toContain('Muted');
    await send({ type: 'participant_left', identity: 'voice-u2:d' });
    expect(tiles()).toHaveLength(1);
    await click(buttonNamed(host(), 'Leave'));
    await settleAll();
    expect(callsOf(page!.transport, 'leave_voice_channel').length).toBe(1);
    expect(buttonNamed(host(), 'Join Voice')).toBeTruthy();
  });

  it('a join refused for a removed member shows why and offers the join again', async () => {
    await open({ join_voice_channel: {
        // The engine's text as the token refusal gives it, through the bridge's own mapping.
        fail: 'voice_join:not_member: ds_post /v1/livekit/token 403 Forbidden: {"error":"forbidden","message":"not allowed to join this room"}',
      } });
    await click(buttonNamed(host(), 'Join Voice'));
    await settleAll();
    expect(host().textContent).toContain("You're not a member of this channel any more.");
    expect(buttonNamed(host(), 'Join Voice')).toBeTruthy();
    expect(buttonNamed(host(), 'Join')).toBeTruthy();
    expect(callsOf(page!.transport, 'leave_voice_channel').length).toBe(1);
  });

  it('shows the reconnecting attempt and ends with the mapped message when the room is lost', async () => {
    await open();
    await click(buttonNamed(host(), 'Join Voice'));
    await settleAll();
    await send({ type: 'reconnecting', attempt: 1 });
    expect(host().textContent).toContain('Reconnecting…');
    await send({ type: 'reconnecting', attempt: 2 });
    expect(host().textContent).toContain('Reconnecting… (attempt 2)');
    await send({ type: 'reconnected' });
    expect(host().textContent).not.toContain('Reconnecting');
    await send({ type: 'disconnected', error: { kind: 'not_member' } });
    await settleAll();
    expect(host().textContent).toContain("You're not a member of this channel any more.");
    expect(buttonNamed(host(), 'Join Voice')).toBeTruthy();
  });
});
