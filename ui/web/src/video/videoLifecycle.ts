// The share and camera clients live for the whole interface: they subscribe once a voice
// session is joined (or a page first asks for frames) and are torn down at sign-out.
import { reaction } from 'mobx';

import { appStore } from '../state/appStore';
import { cameraClient } from './cameraClient';
import { videoWants } from './videoWants';
import { shareClient } from './shareClient';

let started = false;

export function startVideoClients(): void {
  if (started) return;
  started = true;
  reaction(
    () => appStore.voiceState.kind === 'joined',
    (isJoined) => {
      if (!isJoined) return;
      void shareClient.ensureSubscribed();
      void cameraClient.ensureSubscribed();
    },
    { fireImmediately: true },
  );
  reaction(
    () => appStore.currentUser === null,
    (out) => out && teardownVideoClients(),
  );
}

/** Sign-out: both clients drop their channels, the socket closes, wants are forgotten. */
export function teardownVideoClients(): void {
  shareClient.teardown();
  cameraClient.teardown();
  videoWants.reset();
}
