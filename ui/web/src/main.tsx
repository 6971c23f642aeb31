import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';

import { i18next, initI18n } from './i18n/i18n';
import { queryClient } from './queries';
import AppGate from './shell/AppGate';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { installPageTooltips } from './shell/pageTooltips';
import { readyInterfaceFetched } from './shell/readyInterface';
import { installAppPaste, startJoinLinkIntake } from './shell/startup';

// The interface's script, read after the page's first script (boot.ts) has painted the look,
// asked the accounts index and, for a returning user, drawn the PIN page. Its start in the
// performance timeline (the start-up bench prints these marks): its modules have run, the
// translations are in, the index has answered, and the first render is asked for.
performance.mark('venlox:script-ran');
// 1. Translations start loading; the first render waits for them (4.).
const translations = initI18n();
void translations.then(
  () => performance.mark('venlox:translations'),
  () => {},
);
// 2. Program-side paste, join links (held, not acted on); the page's tooltips.
void installAppPaste();
startJoinLinkIntake();
installPageTooltips();
// 3. The share and camera clients, fetched with the ready interface (after the first screen
// is drawn, and before a voice session can be joined): they subscribe once a user is signed in
// or a voice session is joined, and find either state as it is by then.
void readyInterfaceFetched().then(() =>
  import('./video/videoLifecycle').then(({ startVideoClients }) => startVideoClients()),
);

// 4. The first render, once the translations are in. The first script has waited for the
// index already (or given up on it): a returning user's first screen is then the PIN page,
// over the one the first script drew, rather than a frame of the start-up line.
void translations.catch((e) => console.error('[i18n] init failed', e)).then(() => {
  performance.mark('venlox:first-render');
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <I18nextProvider i18n={i18next}>
        <ErrorBoundary>
          <QueryClientProvider client={queryClient}>
            <AppGate />
          </QueryClientProvider>
        </ErrorBoundary>
      </I18nextProvider>
    </StrictMode>,
  );
});
