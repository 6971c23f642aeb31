// Copies the diagnostics report (trimmed to its header and newest lines) to the clipboard,
// so that a user who hit an error can paste it into a support request.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { trimDiagnostics } from '../auth/diagnostics';
import { invoke, writeClipboardText } from '../bridge/bridge';
import { Button } from './Button';

type CopyState = 'idle' | 'busy' | 'copied' | 'failed';

export function CopyDiagnosticsButton({ small = false }: { small?: boolean }) {
  const { t } = useTranslation('settings');
  const [state, setState] = useState<CopyState>('idle');
  const copy = async () => {
    setState('busy');
    try {
      const report = await invoke<string>('get_diagnostics');
      const written = await writeClipboardText(trimDiagnostics(String(report ?? '')));
      setState(written === true ? 'copied' : 'failed');
    } catch (e) {
      console.warn('[diagnostics] copy failed:', e);
      setState('failed');
    }
  };
  const label =
    state === 'copied' ? t('diagnostics.copied') : state === 'failed' ? t('diagnostics.copyFailed') : small ? t('diagnostics.copyShort') : t('diagnostics.copy');
  return (
    <Button type="button" variant="ghost" size={small ? 'xs' : 'md'} disabled={state === 'busy'} onClick={() => void copy()} data-testid="copy-diagnostics">
      {label}
    </Button>
  );
}
