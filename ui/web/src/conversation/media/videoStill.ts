// A still frame of a video, as the composer's poster and a received video's local poster.
const STILL_LONG_SIDE = 1280;
export const STILL_WAIT_MS = 8000;

/** A still of a video: a JPEG of the frame at 0.5 s or a tenth of its length, whichever is earlier. */
export function videoStill(url: string): Promise<string | undefined> {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    let done = false;
    const finish = (still?: string, why?: string) => {
      if (done) return;
      if (!still) console.warn('[media] no video still:', why ?? 'blank frame');
      done = true;
      clearTimeout(timer);
      video.removeAttribute('src');
      resolve(still);
    };
    // The wait bounds a pipeline that has stopped, not a slow one: every step the video takes
    // starts it again, so a busy machine still gets its still and a stuck video is let go.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const waitAgain = () => {
      if (done) return;
      clearTimeout(timer);
      timer = setTimeout(() => finish(undefined, `no step within ${STILL_WAIT_MS} ms (ready state ${video.readyState})`), STILL_WAIT_MS);
    };
    waitAgain();
    for (const step of ['loadstart', 'progress', 'loadedmetadata', 'loadeddata', 'resize', 'seeking']) video.addEventListener(step, waitAgain);
    video.muted = true;
    video.preload = 'auto';
    // Received videos come from the loopback media server, another origin than the page: fetched
    // without CORS their frames would taint the canvas and the pixels could not be read back.
    video.crossOrigin = 'anonymous';
    video.onerror = () => finish(undefined, `the video cannot be read (${video.error?.message ?? video.error?.code})`);
    // The media pipeline may report the metadata before it knows the picture's size (a loaded
    // machine shows it): the size's own event comes later, so the seek waits for whichever
    // event first brings one. A video with no picture at all ends at the wait.
    let seeking = false;
    const seekOnceSized = () => {
      if (seeking || !video.videoWidth || !video.videoHeight) return;
      seeking = true;
      video.currentTime = Math.min(0.5, (video.duration || 0) / 10);
    };
    video.onloadedmetadata = seekOnceSized;
    video.onloadeddata = seekOnceSized;
    video.onresize = seekOnceSized;
    video.onseeked = () => {
      try {
        finish(drawStill(video));
      } catch (e) {
        finish(undefined, String(e));
      }
    };
    video.src = url;
  });
}

/** The current frame as a JPEG data URL, none when the frame is still blank. */
function drawStill(video: HTMLVideoElement): string | undefined {
  const scale = Math.min(1, STILL_LONG_SIDE / Math.max(video.videoWidth, video.videoHeight));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(video.videoWidth * scale));
  canvas.height = Math.max(1, Math.round(video.videoHeight * scale));
  const ctx = canvas.getContext('2d');
  if (!ctx) return undefined;
  ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
  const pixels = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  let seen = false;
  for (let i = 3; i < pixels.length; i += 64 * 4) if (pixels[i] !== 0) seen = true;
  return seen ? canvas.toDataURL('image/jpeg', 0.8) : undefined;
}
