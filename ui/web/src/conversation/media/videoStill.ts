// A still frame of a video, as the composer's poster and a received video's local poster.
const STILL_LONG_SIDE = 1280;
const STILL_WAIT_MS = 8000;

/** A still of a video: a JPEG of the frame at 0.5 s or a tenth of its length, whichever is earlier. */
export function videoStill(url: string): Promise<string | undefined> {
  return new Promise((resolve) => {
    const video = document.createElement('video');
    let done = false;
    const finish = (still?: string) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      video.removeAttribute('src');
      resolve(still);
    };
    const timer = setTimeout(() => finish(), STILL_WAIT_MS);
    video.muted = true;
    video.preload = 'auto';
    // Received videos come from the loopback media server, another origin than the page: fetched
    // without CORS their frames would taint the canvas and the pixels could not be read back.
    video.crossOrigin = 'anonymous';
    video.onerror = () => finish();
    video.onloadedmetadata = () => {
      if (!video.videoWidth || !video.videoHeight) return finish();
      video.currentTime = Math.min(0.5, (video.duration || 0) / 10);
    };
    video.onseeked = () => {
      try {
        finish(drawStill(video));
      } catch (e) {
        console.warn('[media] video still failed:', e);
        finish();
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
