// The PIN page's texts in one language, as the build writes them for every language
// (resolvePinPageTexts.ts): the PIN page drawn before the interface's script and catalogs are
// read (earlyPinPage.ts) takes its words from them. The user's name and a box's position stay
// open as the marks below, filled in on the page.

export interface PinPageTexts {
  heading: string;
  /** The line with the user's name: NAME_MARK where it goes, inside "<name>…</name>" where it is set apart. */
  lineNamed: string;
  line: string;
  unlock: string;
  forgot: string;
  switchAccount: string;
  /** A box's label: POSITION_MARK where its position goes. */
  digit: string;
}

export const NAME_MARK = '\uE001';
export const POSITION_MARK = '\uE000';
