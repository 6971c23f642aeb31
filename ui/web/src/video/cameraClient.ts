// The interface's one camera client; its frames come on the share client's frame socket.
import { CameraClient } from './eventClients';
import { shareClient, videoClientDeps } from './shareClient';

export const cameraClient = new CameraClient(videoClientDeps, shareClient);
