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
  it('subscribe at sign-in, take the events into the store, try again on joining after a failure, and are torn down at sign-out', async () => {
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
        sequence: [
          {
            stream: { arg: 'onEvent', messages: [{ type: 'remote_started', source: 'camera', identity: 'voice-u2:d2', track_key: 'cam-2', width: 640, height: 480 }] },
            then: null,
          },
          { fail: 'engine busy' },
          null,
        ],
      },
      subscribe_camera_events: null,
      screenshare_ws_url: URL,
      play_sfx: null,
    });
    window.__VENLOX_TRANSPORT__ = transport;
    setTransport(transport);
    const { startVideoClients } = await import('./videoLifecycle');
    const subscriptions = () => transport.calls.filter((c) => c.cmd.startsWith('subscribe_')).map((c) => c.cmd);
    startVideoClients();
    await new Promise((r) => setTimeout(r, 20));
    // Signed out, nothing is asked.
    expect(transport.calls).toHaveLength(0);

    appStore.setCurrentUser({ id: 'u1', email: 'u1@example.test', username: 'u1', created_at: 0, updated_at: 0 });
    await vi.waitFor(() => expect(sockets.map((s) => s.url)).toEqual([URL]));
    expect(subscriptions().sort()).toEqual(['subscribe_camera_events', 'subscribe_screen_share_events']);
    expect(appStore.cameraRemotes).toEqual({ 'voice-u2:d2': { trackKey: 'cam-2', width: 640, height: 480 } });

    // Joining asks nothing again while subscribed.
    appStore.voiceStartJoining('ch', null, null);
    appStore.voiceJoined({ micMuted: false, gate: null });
    await new Promise((r) => setTimeout(r, 20));
    expect(subscriptions()).toHaveLength(2);

    appStore.logout();
    expect(sockets[0].closed).toBe(true);

    // The next sign-in subscribes again; its failure is retried when a session is joined.
    appStore.setCurrentUser({ id: 'u1', email: 'u1@example.test', username: 'u1', created_at: 0, updated_at: 0 });
    await vi.waitFor(() => expect(subscriptions().filter((c) => c === 'subscribe_screen_share_events')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 20));
    expect(sockets).toHaveLength(1);
    appStore.voiceStartJoining('ch', null, null);
    appStore.voiceJoined({ micMuted: false, gate: null });
    await vi.waitFor(() => expect(sockets).toHaveLength(2));
    expect(subscriptions().filter((c) => c === 'subscribe_screen_share_events')).toHaveLength(3);
    appStore.logout();
  });
});
