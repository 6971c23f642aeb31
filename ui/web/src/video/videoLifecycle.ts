// The share and camera clients live for the whole interface. They subscribe as soon as a user
// is signed in, before any voice session: the program binds a remote track's announcements to
// the subscription present when it starts receiving the track, so a page that subscribed only
// after joining would never hear of a screen already shared in the room. A failed subscription
// is asked again when a session is joined. Sign-out tears both down.
import { reaction } from 'mobx';

import { appStore } from '../state/appStore';
import { cameraClient } from './cameraClient';
import { shareClient } from './shareClient';
import { videoWants } from './videoWants';

let started = false;

const subscribeBoth = () => {
  void shareClient.ensureSubscribed();
  void cameraClient.ensureSubscribed();
};

export function startVideoClients(): void {
  if (started) return;
  started = true;
  reaction(
    () => appStore.currentUser !== null,
    (signedIn) => (signedIn ? subscribeBoth() : teardownVideoClients()),
    { fireImmediately: true },
  );
  reaction(
    () => appStore.voiceState.kind === 'joined',
    (joined) => joined && subscribeBoth(),
  );
}

/** Sign-out: both clients drop their channels, the socket closes, wants are forgotten. */
export function teardownVideoClients(): void {
  shareClient.teardown();
  cameraClient.teardown();
  videoWants.reset();
}
