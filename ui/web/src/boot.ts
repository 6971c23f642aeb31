// The page's first script: small, so that it runs as soon as the page's HTML is in. It paints
// the remembered look, asks the accounts index for the last account and, for a returning user
// whose keys are locked, draws the PIN page at once (earlyPinPage.ts). Only then is the
// interface's own script (main.tsx: React, the stores, the translations) read and run; it
// takes the PIN page over, with what was typed on it. Anyone else (a first start, an
// unlocked account, an index slow to answer) gets the interface's script straight away.
import './theme/fonts.css';
import './theme/styles.css';
import { applyDocumentLanguage, startupLanguage } from './i18n/documentLanguage';
import { afterPaint } from './shell/afterPaint';
import { drawEarlyPinPage } from './shell/earlyPinPage';
import { tagPlatform } from './shell/platformTag';
import { askLastAccountEarly, lastAccountSettled, settledLastAccount } from './shell/lastAccount';
import { readLocal } from './state/storage';
import { applyMotionVariables, applyTheme, BOOT_LOOK_KEY, parseBootLook } from './theme/theme';

performance.mark('venlox:boot-ran');
// The index is asked first: its answer is the longest wait before the first screen.
askLastAccountEarly();
// The remembered look paints the first frame in the user's colours, in the platform's frame.
tagPlatform();
const look = parseBootLook(readLocal(BOOT_LOOK_KEY));
applyTheme(look ?? { accent: '#fabf5a', background: '#0a0907', skin: 'modern' });
applyMotionVariables();
const language = startupLanguage();
applyDocumentLanguage(language);

const startInterface = () =>
  void import('./main').catch((e) => console.error("[boot] the interface's script could not be read", e));
// A program slow to answer holds the interface back no longer than this; the gate then takes
// the index's answer when it comes.
const INDEX_WAITED_AT_MOST_MS = 250;
void lastAccountSettled(new Promise((resolve) => setTimeout(resolve, INDEX_WAITED_AT_MOST_MS))).then(() => {
  const last = settledLastAccount();
  const root = document.getElementById('root');
  if (!last || last.is_unlocked || !root) return startInterface();
  drawEarlyPinPage(root, language, last.username);
  performance.mark('venlox:early-pin');
  // Read once the page is on the screen: reading the script holds the main thread for a while.
  afterPaint(startInterface);
});
