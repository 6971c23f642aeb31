// A video tile: the canvas of one track's frames, sized by its container, telling the program
// how large the track is shown. Used by the stage tiles, the full-size viewer and the camera
// preview; the own camera is drawn mirrored.
import { useEffect, useRef } from 'react';

import { subscribeFrames } from './shareClient';
import { videoWants } from './videoWants';
import { mountVideoTile } from './videoTileController';

export interface VideoTileProps {
  trackKey: string;
  /** The track's known size, until its first frame. */
  width: number;
  height: number;
  /** A preview (the own share or camera): drawn at most 15 times a second. */
  preview?: boolean;
  mirror?: boolean;
  className?: string;
}

const tileDeps = {
  subscribeFrames,
  registerWants: (trackKey: string) => videoWants.register(trackKey),
  log: (...args: unknown[]) => console.error(...args),
};

export function VideoTile({ trackKey, width, height, preview = false, mirror = false, className }: VideoTileProps) {
  const containerRef = useRef<HTMLDivElement>(null);
  // The known size matters only when a track's tile starts; later frames bring their own.
  const known = useRef({ width, height });
  known.current = { width, height };

  // Each mount draws on a canvas of its own, made here and removed with it: a disposed tile
  // gives up its canvas's context, which that canvas can never give again. Made in the effect
  // rather than keyed in the markup, so that an effect run twice on one mount (React's
  // development checks) still gets a fresh canvas.
  useEffect(() => {
    const container = containerRef.current!;
    const canvas = container.appendChild(document.createElement('canvas'));
    canvas.className = 'video-tile-canvas';
    const tile = mountVideoTile(container, canvas, { trackKey, ...known.current, preview, mirror }, tileDeps);
    return () => {
      tile.dispose();
      canvas.remove();
    };
  }, [trackKey, preview, mirror]);

  return (
    <div ref={containerRef} className={className ? `video-tile ${className}` : 'video-tile'} data-track-key={trackKey} data-testid="video-tile" />
  );
}
