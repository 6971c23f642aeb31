import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, click, prepareDom } from '../auth/screenTesting';
import { useBackgroundDuties } from '../duties/useBackgroundDuties';
import { settleAll, signIn } from '../groups/pageTesting';
import VoiceChannel from '../pages/lazy/VoiceChannel';
import { groupsWithChannelsKey, seedSavedStart } from '../queries';
import { appStore } from '../state/appStore';
import { VoiceBar, VoicePanel } from './VoicePanel';
import { startVoiceSession } from './voiceSession';
import { voiceChannelCommands, voicePageSuite } from './voiceTesting';

beforeAll(() => {
  prepareDom();
  startVoiceSession(() => null);
});

const suite = voicePageSuite();
const host = () => suite.page.host;

const GENERAL = { id: 'c1', group_id: 'g1', name: 'General', description: null, channel_type: 'text', category_id: null };
const TALK = { id: 'c2', group_id: 'g1', name: 'Talk', description: null, channel_type: 'voice', category_id: null };
/** What the main layout's duties ask of a quiet session: nothing to catch up, send or show. */
const QUIET_DUTIES = {
  catch_up_all_mls_groups: null,
  flush_outbox: null,
  process_pending_commits: null,
  refresh_read_cursors: [],
  refresh_verifications: [],
  list_pending_enrollment_requests: [],
  'plugin:notification|is_permission_granted': false,
  tray_set_labels: null,
  tray_set_unread: null,
  tray_set_voice_state: null,
};
const crew = (role: string, channels: unknown[]) => [{ id: 'g1', name: 'Crew', description: null, owner_id: 'alice', current_user_role: role, channels, categories: [] }];

/**
 * The signed-in window as the gate leaves it: the saved start put into the cache (the sidebar
 * draws it at once, and the listing's own read replaces it), then the main layout's duties
 * beside the voice channel page, the sidebar's panel and the terminal skin's bar.
 */
function Window() {
  const client = useQueryClient();
  const [seeded, setSeeded] = useState(false);
  useEffect(() => void seedSavedStart(client, appStore.currentUser!.id).then(() => setSeeded(true)), [client]);
  return seeded ? <SignedIn /> : null;
}
function SignedIn() {
  useBackgroundDuties(appStore.currentUser!.id);
  return (
    <>
      <VoiceChannel title="Voice" />
      <VoicePanel />
      <VoiceBar />
    </>
  );
}

const panelName = () => host().querySelector('[data-testid="voice-panel"] .voice-panel-channel')?.textContent;
const barName = () => host().querySelector('[data-testid="voice-bar"] .voice-bar-channel')?.textContent;

/** Alice's window with its saved start and the listing's answers, joined to Talk. */
async function joinedTalk(savedGroups: unknown[] | null, listing: () => unknown) {
  signIn('alice');
  const page = await suite.mount(Window, '/groups/$groupId/voice/$channelId', '/groups/g1/voice/c2', {
    ...voiceChannelCommands(),
    ...QUIET_DUTIES,
    get_saved_start: { groups: savedGroups, dms: savedGroups ? [] : null, preferences: null },
    list_user_groups_with_channels: listing,
  });
  await settleAll();
  await click(buttonNamed(host(), 'Join Voice'));
  await settleAll();
  expect(appStore.voiceState).toMatchObject({ kind: 'joined', channelId: 'c2' });
  return page;
}

describe('the voice panel and bar', () => {
  it.each([
    // The owner made the voice channel by herself after her device last read the groups: the
    // saved start lists the group with its first channel only.
    ['the owner whose saved start predates the channel', 'admin', crew('admin', [GENERAL])],
    // A member whose device never read the groups before the window opened.
    ['a member without a saved start', 'member', null],
  ])('name the joined channel for %s', async (_, role, savedGroups) => {
    await joinedTalk(savedGroups, () => crew(role, [GENERAL, TALK]));
    expect(panelName()).toBe('Talk');
    expect(barName()).toBe('Talk');
  });

  it('follow a rename of the channel while in it', async () => {
    let talk = TALK;
    const page = await joinedTalk(null, () => crew('member', [GENERAL, talk]));
    expect(panelName()).toBe('Talk');
    talk = { ...TALK, name: 'Lounge' };
    // A channel's change reads the listing again, as its realtime event does.
    await page.client.invalidateQueries({ queryKey: groupsWithChannelsKey('alice') });
    await settleAll();
    expect(panelName()).toBe('Lounge');
    expect(barName()).toBe('Lounge');
  });
});
