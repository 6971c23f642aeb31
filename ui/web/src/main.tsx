import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';

import './theme/fonts.css';
import './theme/styles.css';
import { i18next, initI18n } from './i18n/i18n';
import { queryClient } from './queries';
import AppGate from './shell/AppGate';
import { ErrorBoundary } from './shell/ErrorBoundary';
import { askLastAccountEarly, lastAccountSettled } from './shell/lastAccount';
import { installPageTooltips } from './shell/pageTooltips';
import { readyInterfaceFetched } from './shell/readyInterface';
import { installAppPaste, startJoinLinkIntake, tagPlatform } from './shell/startup';
import { readLocal } from './state/storage';
import { applyMotionVariables, applyTheme, BOOT_LOOK_KEY, parseBootLook } from './theme/theme';

// The page's start in the performance timeline (the start-up bench prints these marks): the
// main script's modules have run, the translations are in, the index has answered, and the
// first render is asked for.
performance.mark('venlox:script-ran');
// 0. The accounts index's last account: a returning user's PIN page can be the first screen.
askLastAccountEarly();
// 1. Translations start loading; the first render waits for them (7.).
const translations = initI18n();
void translations.then(
  () => performance.mark('venlox:translations'),
  () => {},
);
// 2. The remembered look paints the first frame in the user's colours.
const boot = parseBootLook(readLocal(BOOT_LOOK_KEY));
if (boot) applyTheme(boot);
else applyTheme({ accent: '#fabf5a', background: '#0a0907', skin: 'modern' });
applyMotionVariables();
// 3.–5. Platform tag, program-side paste, join links (held, not acted on); the page's tooltips.
tagPlatform();
void installAppPaste();
startJoinLinkIntake();
installPageTooltips();
// 6. The share and camera clients, fetched with the ready interface (after the first screen
// is drawn, and before a voice session can be joined): they subscribe once a user is signed in
// or a voice session is joined, and find either state as it is by then.
void readyInterfaceFetched().then(() =>
  import('./video/videoLifecycle').then(({ startVideoClients }) => startVideoClients()),
);

// 7. The first render, once the translations are in and the index has answered (or a quarter
// second has passed without its answer): a returning user's first screen is then the PIN page
// rather than a frame of the start-up line.
const FIRST_RENDER_WAITS_AT_MOST_MS = 250;
void Promise.all([
  translations.catch((e) => console.error('[i18n] init failed', e)),
  lastAccountSettled(new Promise((resolve) => setTimeout(resolve, FIRST_RENDER_WAITS_AT_MOST_MS))),
]).then(() => {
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
