// The PIN page the first script draws: it must be the interface's own PIN page as its first
// frame shows it, in the user's language, and hand what was typed on it to that page.
import i18next from 'i18next';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { callsOf, mount, prepareDom, pressKey, settle, type Mounted } from '../auth/screenTesting';
import builtTexts from 'virtual:pin-page-texts';

import { LANGUAGE_CODES } from '../i18n/languages';
import { PinEntryScreen } from '../unlock/PinEntryScreen';
import { drawEarlyPinPage, earlyPinDigits, pinPageTextsFor, retireEarlyPinPage } from './earlyPinPage';

const catalogs = import.meta.glob<{ default: Record<string, Record<string, unknown>> }>('../i18n/catalogs/locale-*.ts');

beforeAll(prepareDom);

let screen: Mounted | null = null;
const drawn: HTMLElement[] = [];
afterEach(async () => {
  screen?.unmount();
  screen = null;
  for (const root of drawn.splice(0)) root.remove();
  retireEarlyPinPage();
  await i18next.changeLanguage('en');
});

function drawEarly(language: string, username: string) {
  const root = document.body.appendChild(document.createElement('div'));
  drawn.push(root);
  drawEarlyPinPage(root, language, username);
  return root;
}

function openInterfacePin(username: string) {
  const onUnlocked = vi.fn();
  const onForgotPin = vi.fn();
  const onSwitchAccount = vi.fn();
  screen = mount(
    <PinEntryScreen userId="u-robin" username={username} onUnlocked={onUnlocked} onForgotPin={onForgotPin} onSwitchAccount={onSwitchAccount} />,
    { unlock: { user_id: 'u-robin', attempts_remaining: null } },
  );
  return { host: screen.host, transport: screen.transport, onUnlocked, onForgotPin, onSwitchAccount };
}

// What a page shows and says, element by element: the names, the attributes a reader or the
// style sheet goes by, an input's value, and the text.
const SHOWN_ATTRIBUTES = ['class', 'type', 'dir', 'data-testid', 'aria-label', 'aria-hidden', 'disabled', 'inputmode', 'autocomplete'];
function described(node: Node): unknown {
  if (node.nodeType === Node.TEXT_NODE) return node.textContent;
  const el = node as HTMLElement;
  const attributes = SHOWN_ATTRIBUTES.filter((name) => el.hasAttribute(name)).map((name) => `${name}=${el.getAttribute(name)}`);
  const style = el.style?.cssText ? [`style=${el.style.cssText}`] : [];
  const value = el instanceof HTMLInputElement ? [`value=${el.value}`] : [];
  // Adjacent text nodes read as one text, as they are drawn.
  const children = [...el.childNodes].map(described).reduce<unknown[]>((all, child) => {
    if (typeof child === 'string' && typeof all.at(-1) === 'string') all[all.length - 1] += child;
    else if (child !== '') all.push(child);
    return all;
  }, []);
  return [el.tagName.toLowerCase(), ...attributes, ...style, ...value, children];
}

const boxes = (host: ParentNode) => [...host.querySelectorAll<HTMLInputElement>('.code-box')];
const shown = (host: ParentNode) => boxes(host).map((b) => b.value || '.').join('');
const type = (keys: string[]) => keys.forEach((key) => pressKey(document.activeElement!, key));

describe('the PIN page drawn before the interface', () => {
  it.each([
    ['en', 'robin'],
    ['ar', 'روبن'],
    ['ru', 'robin'],
    ['ja', 'ロビン'],
    // A name is text, never markup.
    ['en', '<b>robin</b> & co'],
  ])('in "%s" for %s is the interface\'s first frame of the PIN page', async (language, username) => {
    let heading = 'Enter PIN';
    if (language !== 'en') {
      const catalog = (await catalogs[`../i18n/catalogs/locale-${language}.ts`]!()).default;
      for (const [ns, texts] of Object.entries(catalog)) i18next.addResourceBundle(language, ns, texts, true, true);
      heading = (catalog.auth.pin as Record<string, string>).entryHeading;
    }
    await i18next.changeLanguage(language);
    const early = drawEarly(language, username);
    const { host } = openInterfacePin(username);
    expect(described(early.firstElementChild!)).toEqual(described(host.firstElementChild!));
    expect(early.querySelector('h1')!.textContent).toBe(heading);
    expect(early.querySelector('.accent')?.textContent).toBe(username);
    expect(early.querySelector('b')).toBeNull();
  });

  it('has the words of every language the interface offers, and English\'s for one it does not', () => {
    expect(Object.keys(builtTexts).sort()).toEqual([...LANGUAGE_CODES].sort());
    expect(pinPageTextsFor('tlh')).toBe(builtTexts.en);
  });

  it('takes digits by the boxes\' rules and hands them to the interface, which goes on from them', async () => {
    const early = drawEarly('en', 'robin');
    expect(document.activeElement).toBe(boxes(early)[0]);
    type(['1', 'x', '2', '3', 'Backspace']);
    expect(shown(early)).toBe('12..');
    expect(document.activeElement).toBe(boxes(early)[2]);
    expect(early.querySelector<HTMLButtonElement>('button[type="submit"]')!.disabled).toBe(true);
    expect(earlyPinDigits()).toEqual(['1', '2', '', '']);

    const { host, transport, onUnlocked } = openInterfacePin('robin');
    expect(shown(host)).toBe('12..');
    expect(document.activeElement).toBe(boxes(host)[2]);
    type(['3', '4']);
    await settle();
    expect(callsOf(transport, 'unlock')).toEqual([{ userId: 'u-robin', pin: '1234' }]);
    expect(onUnlocked).toHaveBeenCalledTimes(1);
    // Taken over: a later PIN page (after a lock) starts empty.
    expect(earlyPinDigits()).toBeNull();
  });

  it('with all four digits typed before the interface ran, unlocks as the interface takes over', async () => {
    const early = drawEarly('en', 'robin');
    type(['4', '3', '2', '1']);
    expect(early.querySelector<HTMLButtonElement>('button[type="submit"]')!.disabled).toBe(false);
    const { transport, onUnlocked } = openInterfacePin('robin');
    await settle();
    expect(callsOf(transport, 'unlock')).toEqual([{ userId: 'u-robin', pin: '4321' }]);
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  // Pressed in the moment before the interface runs, a button is not lost: the interface's PIN
  // page does what it asked as it takes over, once, and a later PIN page does not do it again.
  it.each([
    ['Forgot PIN? Recover with Secret Key', 'onForgotPin'],
    ['Use a different account', 'onSwitchAccount'],
  ] as const)('kept a press of "%s" and acts on it as the interface takes over', async (label, called) => {
    const early = drawEarly('en', 'robin');
    const pressed = [...early.querySelectorAll('button')].find((b) => b.textContent === label)!;
    pressed.click();
    const first = openInterfacePin('robin');
    await settle();
    expect(first[called]).toHaveBeenCalledTimes(1);
    const other = called === 'onForgotPin' ? 'onSwitchAccount' : 'onForgotPin';
    expect(first[other]).not.toHaveBeenCalled();
    expect(callsOf(first.transport, 'unlock')).toEqual([]);
    screen!.unmount();
    const later = openInterfacePin('robin');
    await settle();
    expect(later[called]).not.toHaveBeenCalled();
  });

  it('leaves a PIN page of the interface empty when none was drawn before it', () => {
    const { host } = openInterfacePin('robin');
    expect(shown(host)).toBe('....');
    expect(document.activeElement).toBe(boxes(host)[0]);
  });
});
