// Test helpers of the voice suites.
import { act, type FunctionComponent } from 'react';
import { afterEach } from 'vitest';

import type { Script } from '../bridge/scripted';
import { mountPage, settleAll, type MountedPage } from '../groups/pageTesting';
import type { Participant } from './voiceModel';
import { voiceController } from './voiceSession';

type VoiceEvents = { onmessage(e: unknown): void };

/** A remote participant, idle, without video, named after its identity unless told otherwise. */
export const participant = (identity: string, more: Partial<Participant> = {}): Participant => ({
  identity,
  name: identity,
  audio: { kind: 'idle' },
  video: { kind: 'none' },
  isLocal: false,
  avatarKey: null,
  ...more,
});

/**
 * The voice commands of a page test: the engine joins and leaves at once, and `events` receives
 * the events channel the page subscribes, for the test to send voice events through.
 */
export const voiceCommands = (events: (channel: VoiceEvents) => void) => ({
  get_device_id: 'd1',
  subscribe_voice_events: (args: Record<string, unknown>) => {
    events(args.onEvent as VoiceEvents);
    return null;
  },
  join_voice_channel: null,
  leave_voice_channel: null,
  get_voice_gate_state: null,
  get_last_join_timings: null,
  set_remote_user_volume: null,
});

/**
 * The set-up every voice page suite shares: `mount` opens a page answering `script` over the
 * voice commands and keeps it as `page`; after each test the session is left, what it started
 * settles and the page is unmounted. `send` delivers a voice event through the channel the page
 * subscribed.
 */
export function voicePageSuite() {
  let page: MountedPage | null = null;
  let events: VoiceEvents | null = null;
  afterEach(async () => {
    voiceController.leave();
    await settleAll();
    page?.unmount();
    page = null;
  });
  return {
    get page(): MountedPage {
      if (!page) throw new Error('no page is mounted');
      return page;
    },
    async mount(Page: FunctionComponent, pattern: string, at: string, script: Script = {}): Promise<MountedPage> {
      page = await mountPage(Page, pattern, at, { ...voiceCommands((channel) => (events = channel)), ...script });
      return page;
    },
    send: async (event: unknown) => act(async () => events!.onmessage(event)),
  };
}

/** The group "G" with its voice channel "Voice Chat" (g1/c1), as the sidebar lists it. */
export const VOICE_GROUPS = [{ id: 'g1', name: 'G', current_user_role: 'member', channels: [{ id: 'c1', name: 'Voice Chat', channel_type: 'voice' }] }];

/** What the voice channel page of g1/c1 reads before a join: nobody there yet, the gate open. */
export const voiceChannelCommands = (preferences: Record<string, unknown> = {}) => ({
  list_user_groups_with_channels: VOICE_GROUPS,
  list_group_aliases: [],
  list_voice_participants: [],
  get_preferences: JSON.stringify(preferences),
  prepare_voice_connection: null,
  get_voice_gate_state: { mode: 'voice_activity', self_muted: false, deafened: false, ptt_held: false },
});
