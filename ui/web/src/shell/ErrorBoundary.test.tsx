// @vitest-pool forks
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import i18next from 'i18next';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { createScriptedTransport } from '../bridge/scripted';
import { setTransport } from '../bridge/transport';
import { ErrorBoundary } from './ErrorBoundary';

beforeAll(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  HTMLCanvasElement.prototype.getContext = () => null;
});
afterEach(() => setTransport(null));

function Broken(): never {
  throw new Error('boom');
}

describe('ErrorBoundary', () => {
  it('replaces a failed render with the fatal-error card; Restart relaunches, else reloads', async () => {
    const transport = createScriptedTransport({ 'plugin:process|restart': { fail: 'restart refused' } });
    setTransport(transport);
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const host = document.body.appendChild(document.createElement('div'));
    const root = createRoot(host);
    act(() =>
      root.render(
        <I18nextProvider i18n={i18next}>
          <ErrorBoundary>
            <Broken />
          </ErrorBoundary>
        </I18nextProvider>,
      ),
    );
    expect(host.querySelector('[role="alert"]')?.textContent).toBe(
      'FATAL ERRORSomething went wrongAn unexpected error occurred.Please restart the application.Restart',
    );
    expect(host.querySelector('[data-testid="dot-backdrop"]')).not.toBeNull();
    expect(logged).toHaveBeenCalledWith('ErrorBoundary caught a render error:', expect.any(Error));

    const reload = vi.fn();
    const location = window.location;
    Object.defineProperty(window, 'location', { configurable: true, value: { ...location, reload } });
    await act(async () => host.querySelector('button')!.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(transport.calls.map((c) => c.cmd)).toEqual(['plugin:process|restart']);
    expect(logged).toHaveBeenCalledWith('Could not relaunch:', 'restart refused');
    expect(reload).toHaveBeenCalledTimes(1);
    Object.defineProperty(window, 'location', { configurable: true, value: location });
    act(() => root.unmount());
    logged.mockRestore();
  });
});
