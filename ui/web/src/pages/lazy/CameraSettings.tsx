// The voice settings' camera section: the chosen camera (kept on this device), a preview of it
// that is never sent to anyone, and the camera resolution picker. The preview stops when the
// page is left.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { Section } from '../../components/SettingsControls';
import { readLocal, writeLocal } from '../../state/storage';
import { startCameraPreview, stopCameraPreview } from '../../video/videoActions';
import { LOCAL_CAMERA_PREVIEW_KEY, readCameras, type Camera } from '../../video/videoModel';
import { VideoTile } from '../../video/VideoTile';
import { ResolutionPicker } from '../../voice/ResolutionPicker';

export const CAMERA_DEVICE_KEY = 'venlox:camera-device';

/** The remembered camera when it is still listed, else the first one. */
export function shownCamera(stored: string | null, cameras: Camera[]): string | null {
  return cameras.find((c) => c.id === stored)?.id ?? cameras[0]?.id ?? null;
}

type Preview = { kind: 'off' } | { kind: 'starting' } | { kind: 'running' } | { kind: 'failed'; message: string };

const PREVIEW_WIDTH = 320;
const PREVIEW_HEIGHT = 180;

export function CameraSection() {
  const { t } = useTranslation('voice');
  const listed = useQuery({ queryKey: ['video_devices'], queryFn: async () => readCameras(await invoke('list_video_devices')), retry: false });
  const cameras = listed.data ?? [];
  const [stored, setStored] = useState<string | null>(() => readLocal(CAMERA_DEVICE_KEY));
  const chosen = shownCamera(stored, cameras);
  const [preview, setPreview] = useState<Preview>({ kind: 'off' });
  // A later start or stop makes the answer of an earlier start stale.
  const attempt = useRef(0);
  const running = useRef(false);

  const start = (deviceId: string) => {
    const mine = ++attempt.current;
    running.current = true;
    setPreview({ kind: 'starting' });
    // The start never rejects: it answers the mapped failure text, or null once the preview runs.
    void startCameraPreview(deviceId).then((failure) => {
      if (mine !== attempt.current) return;
      if (failure === null) return setPreview({ kind: 'running' });
      running.current = false;
      setPreview({ kind: 'failed', message: failure });
    });
  };
  const stop = () => {
    attempt.current++;
    running.current = false;
    setPreview({ kind: 'off' });
    void stopCameraPreview();
  };
  // Leaving the page stops the preview.
  useEffect(
    () => () => {
      if (running.current) void stopCameraPreview();
    },
    [],
  );

  const choose = (id: string) => {
    setStored(id);
    writeLocal(CAMERA_DEVICE_KEY, id);
    if (preview.kind === 'running' || preview.kind === 'starting') start(id);
  };

  let body;
  if (listed.isPending) body = <p className="muted">{t('settings.cameraTest.detecting')}</p>;
  else if (cameras.length === 0 || !chosen) body = <p className="muted">{t('settings.cameraTest.none')}</p>;
  else {
    const on = preview.kind === 'running' || preview.kind === 'starting';
    body = (
      <>
        <label className="field-row">
          <span>{t('settings.camera')}</span>
          <select aria-label={t('settings.camera')} value={chosen} onChange={(e) => choose(e.target.value)}>
            {cameras.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <div className="camera-preview-box" data-testid="camera-preview" data-preview={preview.kind}>
          {preview.kind === 'running' ? (
            <VideoTile trackKey={LOCAL_CAMERA_PREVIEW_KEY} width={PREVIEW_WIDTH} height={PREVIEW_HEIGHT} preview mirror />
          ) : preview.kind === 'failed' ? (
            <span role="alert">{preview.message}</span>
          ) : preview.kind === 'starting' ? (
            <span>{t('settings.cameraTest.starting')}</span>
          ) : (
            <span>{t('settings.cameraTest.off')}</span>
          )}
        </div>
        <div className="button-row">
          <Button disabled={preview.kind === 'starting'} onClick={() => (on ? stop() : start(chosen))}>
            {preview.kind === 'starting' ? t('settings.cameraTest.starting') : on ? t('settings.cameraTest.stop') : t('settings.cameraTest.test')}
          </Button>
        </div>
      </>
    );
  }
  return (
    <Section id="camera" title={t('settings.camera')}>
      {body}
      <ResolutionPicker kind="camera" />
    </Section>
  );
}
