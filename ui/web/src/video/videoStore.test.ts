// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { AppStore } from '../state/appStore';
import { findParticipant, type ParticipantVideo } from '../voice/voiceModel';
import { videoStorePort } from './videoStore';

function fakeVoice() {
  let snapshot = { phase: 'joined', participants: [] as Array<{ identity: string; video?: ParticipantVideo }> };
  const listeners = new Set<() => void>();
  return {
    getSnapshot: () => snapshot,
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    setScreenShare(identity: string, video: ParticipantVideo) {
      snapshot = { ...snapshot, participants: snapshot.participants.map((p) => (p.identity === identity ? { ...p, video } : p)) };
    },
    clearScreenShare(key: string) {
      snapshot = {
        ...snapshot,
        participants: snapshot.participants.map((p) => (p.video?.kind === 'screenshare' && p.video.trackKey === key ? { ...p, video: { kind: 'none' } } : p)),
      };
    },
    change(next: Partial<typeof snapshot>) {
      snapshot = { ...snapshot, ...next };
      for (const l of listeners) l();
    },
  };
}

const joinedStore = () => {
  const store = new AppStore();
  store.voiceStartJoining('ch', null, null);
  store.voiceJoined({ micMuted: false, gate: null });
  return store;
};

const matches = (list: Array<{ identity: string }>, identity: string) => findParticipant(list as never, identity) !== -1;
const share = { kind: 'screenshare', trackKey: 'k1', width: 1280, height: 720 } as const;

describe('the video store port', () => {
  it('keeps a screen share announced before its participant and places it once the participant is listed', () => {
    const voice = fakeVoice();
    const port = videoStorePort(joinedStore(), voice, matches);
    port.setScreenShare('voice-u2:d2', share);
    expect(voice.getSnapshot().participants).toEqual([]);
    voice.change({ participants: [{ identity: 'voice-u2:d2' }] });
    expect(voice.getSnapshot().participants[0].video).toEqual(share);
  });

  it('a share stopped before its participant came, or announced in a session that ended, is never placed', () => {
    const voice = fakeVoice();
    const port = videoStorePort(joinedStore(), voice, matches);
    port.setScreenShare('voice-u2:d2', share);
    port.clearScreenShare('k1');
    port.setScreenShare('voice-u3:d3', { ...share, trackKey: 'k3' });
    voice.change({ phase: 'idle', participants: [] });
    voice.change({ phase: 'joined', participants: [{ identity: 'voice-u2:d2' }, { identity: 'voice-u3:d3' }] });
    expect(voice.getSnapshot().participants.map((p) => p.video)).toEqual([undefined, undefined]);
  });

  it.each<[string, (store: AppStore) => void, boolean]>([
    ['the join answered', (store) => store.voiceJoined({ micMuted: false, gate: null }), true],
    ['the join failed', (store) => store.voiceIdle(), false],
  ])('a join under way settles when %s', async (_name, end, joined) => {
    const store = new AppStore();
    const port = videoStorePort(store, fakeVoice(), matches);
    expect(await port.joinSettled()).toBe(false);
    store.voiceStartJoining('ch', null, null);
    let settled: boolean | null = null;
    const waiting = port.joinSettled().then((v) => (settled = v));
    await Promise.resolve();
    expect(settled).toBeNull();
    end(store);
    await waiting;
    expect(settled).toBe(joined);
  });

  it('the sub-states exist only in a joined session; leaving it drops the cameras and a held sound', () => {
    const store = new AppStore();
    const port = videoStorePort(store, fakeVoice(), matches);
    port.setShare({ kind: 'enumerating' });
    expect(port.share()).toEqual({ kind: 'idle' });
    store.voiceStartJoining('ch', null, null);
    store.voiceJoined({ micMuted: false, gate: null });
    port.setShare({ kind: 'enumerating' });
    port.setCamera({ kind: 'starting', startedAt: 3 });
    port.setCameraRemote('voice-u2:d2', { trackKey: 'c2', width: 640, height: 480 });
    port.setHeldAudio({ kind: 'live' });
    expect([port.share(), port.camera(), store.cameraRemotes]).toEqual([
      { kind: 'enumerating' },
      { kind: 'starting', startedAt: 3 },
      { 'voice-u2:d2': { trackKey: 'c2', width: 640, height: 480 } },
    ]);
    port.removeCameraRemote('other');
    expect(Object.keys(store.cameraRemotes)).toEqual(['voice-u2:d2']);
    store.voiceIdle();
    expect([store.cameraRemotes, store.bufferedShareAudio, port.share()]).toEqual([{}, null, { kind: 'idle' }]);
  });
});
