import { afterEach, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { appStore } from '../state/appStore';
import { FakeSocket } from './videoTesting';

const URL = 'ws://127.0.0.1:4000/ws/screenshare/t0k';

afterEach(() => {
  setTransport(null);
  delete window.__VENLOX_TRANSPORT__;
  vi.unstubAllGlobals();
});

describe('the video clients in the interface', () => {
  it('subscribe once a voice session is joined, take its events into the store, and are torn down at sign-out', async () => {
    const sockets: FakeSocket[] = [];
    vi.stubGlobal(
      'WebSocket',
      class {
        constructor(url: string) {
          const s = new FakeSocket(url);
          sockets.push(s);
          return s;
        }
      },
    );
    const transport = createScriptedTransport({
      subscribe_screen_share_events: {
        stream: { arg: 'onEvent', messages: [{ type: 'remote_started', source: 'camera', identity: 'voice-u2:d2', track_key: 'cam-2', width: 640, height: 480 }] },
        then: null,
      },
      subscribe_camera_events: null,
      screenshare_ws_url: URL,
      play_sfx: null,
    });
    window.__VENLOX_TRANSPORT__ = transport;
    setTransport(transport);
    const { startVideoClients } = await import('./videoLifecycle');
    appStore.setCurrentUser({ id: 'u1', email: 'u1@example.test', username: 'u1', created_at: 0, updated_at: 0 });
    startVideoClients();
    await new Promise((r) => setTimeout(r, 20));
    // Nothing is asked before a voice session needs it.
    expect(transport.calls).toHaveLength(0);

    appStore.voiceStartJoining('ch', null, null);
    appStore.voiceJoined({ micMuted: false, gate: null });
    await vi.waitFor(() => expect(sockets.map((s) => s.url)).toEqual([URL]));
    expect(transport.calls.map((c) => c.cmd).sort()).toEqual(['play_sfx', 'screenshare_ws_url', 'subscribe_camera_events', 'subscribe_screen_share_events']);
    expect(appStore.cameraRemotes).toEqual({ 'voice-u2:d2': { trackKey: 'cam-2', width: 640, height: 480 } });

    appStore.logout();
    expect(sockets[0].closed).toBe(true);
  });
});
