import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import { settleAll, signIn } from '../../groups/pageTesting';
import { voiceChannelCommands, voicePageSuite } from '../../voice/voiceTesting';
import VoiceChannel from './VoiceChannel';

beforeAll(prepareDom);

const suite = voicePageSuite();
const { send } = suite;

async function open(extra: Record<string, unknown> = {}) {
  signIn('u1');
  const page = await suite.mount(() => <VoiceChannel title="Voice" />, '/groups/$groupId/voice/$channelId', '/groups/g1/voice/c1', { ...voiceChannelCommands(), ...extra });
  await settleAll();
  return page;
}
const host = () => suite.page.host;
const tiles = () => Array.from(host().querySelectorAll('[data-testid="voice-tile"]'));

describe('the voice channel page', () => {
  it('shows an empty channel with its join button and warms the connection', async () => {
    await open();
    expect(host().textContent).toContain('No one in this channel');
    expect(buttonNamed(host(), 'Join Voice')).toBeTruthy();
    expect(host().querySelector('h1')!.textContent).toBe('Voice Chat');
    expect(callsOf(suite.page.transport, 'prepare_voice_connection')).toEqual([{ channelId: 'c1', userId: 'u1', displayName: 'u1' }]);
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
    expect(callsOf(suite.page.transport, 'join_voice_channel')).toMatchObject([{ channelId: 'c1', groupId: 'g1', userId: 'u1', counterpartyUserId: null }]);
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
    expect(callsOf(suite.page.transport, 'leave_voice_channel').length).toBe(1);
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
    expect(callsOf(suite.page.transport, 'leave_voice_channel').length).toBe(1);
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
