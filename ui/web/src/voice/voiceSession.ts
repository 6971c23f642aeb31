// The interface's one voice session controller, wired to the bridge, the shared store, the
// preferences in the query cache, the sounds and the cached participant lists.
import i18next from 'i18next';

import { Channel, invoke } from '../bridge/bridge';
import { notifyEvent } from '../duties/notify';
import { describeError, describeVoiceJoinError } from '../errors/describeError';
import { readDeviceChoice } from '../pages/lazy/voiceDevices';
import { normalizePreferences, type Preferences } from '../prefs/preferences';
import { queryClient } from '../queries';
import { appStore } from '../state/appStore';
import { audioProcessingConfig } from './audioProcessing';
import { VoiceController } from './voiceController';
import { wireVoiceDuties } from './voiceDuties';
import { voiceMirror } from './voiceMirror';
import type { VoiceEvent } from './voiceModel';

const asDevice = (name: string) => (name === 'default' ? null : name);

/** A failed join's message: the voice-join mapping, else the general one. */
export const joinErrorMessage = (text: string) => (text.startsWith('voice_join:') ? describeVoiceJoinError(text) : describeError(text));

export const voiceController = new VoiceController({
  invoke: (cmd, args) => (invoke as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(cmd, args),
  subscribeEvents: (onEvent) => invoke('subscribe_voice_events', { onEvent: new Channel<VoiceEvent>(onEvent) as never }),
  user: () => {
    const u = appStore.currentUser;
    return u ? { id: u.id, username: appStore.username || u.username || null, avatarUrl: appStore.userAvatarUrl } : null;
  },
  devices: () => {
    const choice = readDeviceChoice();
    return { input: asDevice(choice.input), output: asDevice(choice.output) };
  },
  describeJoinError: joinErrorMessage,
  connectionLostText: () => i18next.t('voice:connectionLost'),
  audioProcessing: (prefs) => audioProcessingConfig(prefs ?? normalizePreferences({})),
  now: () => performance.now(),
  wait: (ms) => new Promise((passed) => setTimeout(passed, ms)),
  log: (...args) => console.warn(...args),
});

const participantsKey = (channelId: string) => ['voice-participants', channelId];

let wired = false;

/** Wires the controller once: the store mirror, the duties and the preferences it reads. */
export function startVoiceSession(preferences: () => Preferences | null) {
  if (wired) return;
  wired = true;
  voiceController.configure({ preferencesProvider: preferences });
  const mirror = voiceMirror(appStore);
  // The tray shows whether a call runs and whether the microphone is muted.
  let tray = '';
  voiceController.subscribe(() => {
    const snapshot = voiceController.getSnapshot();
    mirror(snapshot);
    const inCall = snapshot.phase === 'joined';
    const muted = inCall && (snapshot.gate.self_muted || snapshot.gate.deafened);
    if (`${inCall}:${muted}` === tray) return;
    tray = `${inCall}:${muted}`;
    invoke('tray_set_voice_state', { inCall, muted }).catch((e) => console.warn('[voice] tray_set_voice_state failed:', e));
  });
  wireVoiceDuties(voiceController, {
    notify: notifyEvent,
    invoke: (cmd, args) => (invoke as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(cmd, args),
    markStale: (channelId) => {
      void queryClient.invalidateQueries({ queryKey: participantsKey(channelId) });
      void queryClient.invalidateQueries({ queryKey: ['voice-room-counts'] });
    },
    dropFromCachedParticipants: (channelId, identity) =>
      queryClient.setQueryData<Array<{ identity: string }>>(participantsKey(channelId), (list) => list?.filter((p) => p.identity !== identity)),
    outgoingCall: () => appStore.outgoingCall,
    clearOutgoingCall: () => appStore.setOutgoingCall(null),
    nextTurn: (fn) => {
      const timer = setTimeout(fn, 0);
      return () => clearTimeout(timer);
    },
    log: (...args) => console.warn(...args),
  });
}
