// A returning user's PIN page, drawn from the page's first script before the interface's own
// script (React, the stores, the translations) is read: the window shows the PIN page as soon
// as the accounts index has answered, and the interface takes it over once it runs. It is the
// same page as the interface's first frame of the PIN entry (unlock/PinEntryScreen.tsx: the
// same elements, classes and words, its backdrop's frame still empty), and its boxes already
// take the PIN by the same rules; the digits typed on it are handed to the interface's PIN
// page, which goes on from them (and unlocks if all four are in). A press of one of its
// buttons is kept and acted on by the interface's PIN page as it takes over, so a press in the
// moment before the interface runs is never lost.
import texts from 'virtual:pin-page-texts';

import { firstEmptyBox, inputEdit, keyEdit, spreadDigits, type BoxEdit } from '../auth/codeBoxes';
import { PIN_LENGTH } from '../unlock/pinLength';
import { NAME_MARK, POSITION_MARK, type PinPageTexts } from './pinPageTexts';

/** The digits typed on the early page, while it is up or until the interface has taken them. */
let typed: string[] | null = null;

/** What a press on the early page asked for: the way back for a forgotten PIN, or another account. */
export type EarlyPinPress = 'forgot' | 'switch-account';

/** The last button pressed on the early page, until the interface has taken it. */
let pressed: EarlyPinPress | null = null;

/** The texts of a language, English's for a language the build has none of. */
export function pinPageTextsFor(language: string): PinPageTexts {
  return texts[language] ?? texts.en;
}

function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attributes: Record<string, string>,
  ...children: Array<Node | string>
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

/** The line with the user's name, which is set apart where the translation puts "<name>…</name>". */
function namedLine(text: string, username: string): Array<Node | string> {
  const fill = (part: string) => part.split(NAME_MARK).join(username);
  const parts = /^([\s\S]*)<name>([\s\S]*)<\/name>([\s\S]*)$/.exec(text);
  if (!parts) return [fill(text)];
  const [, before, name, after] = parts;
  return [fill(before), element('span', { class: 'accent' }, fill(name)), fill(after)].filter((part) => part !== '');
}

function button(variant: string, size: string, type: string, label: string, extra: Record<string, string> = {}) {
  return element('button', { type, ...extra, class: `btn btn-${variant} btn-${size}` }, label);
}

/**
 * Draws the PIN page for `username` into `root` (the interface's own root, which the
 * interface's first render replaces), in `language`, and puts the focus in its first box.
 */
export function drawEarlyPinPage(root: HTMLElement, language: string, username: string): void {
  const words = pinPageTextsFor(language);
  typed = Array.from({ length: PIN_LENGTH }, () => '');
  pressed = null;
  const boxes = typed.map((_, index) =>
    element('input', {
      class: 'code-box',
      type: 'password',
      inputmode: 'numeric',
      autocomplete: 'off',
      'aria-label': words.digit.split(POSITION_MARK).join(String(index + 1)),
      value: '',
    }),
  );
  const unlock = button('primary', 'md', 'submit', words.unlock, { disabled: '' });
  const apply = (edit: BoxEdit) => {
    if (!typed) return;
    typed = edit.digits;
    boxes.forEach((box, i) => (box.value = edit.digits[i]));
    unlock.disabled = edit.digits.some((d) => d === '');
    boxes[edit.focus]?.focus();
  };
  boxes.forEach((box, index) => {
    box.addEventListener('keydown', (event) => {
      const edit = typed && keyEdit(typed, index, event);
      if (!edit) return;
      event.preventDefault();
      apply(edit);
    });
    box.addEventListener('paste', (event) => {
      event.preventDefault();
      if (typed) apply(spreadDigits(typed, index, event.clipboardData?.getData('text') ?? ''));
    });
    box.addEventListener('input', () => {
      const edit = typed && inputEdit(typed, index, box.value);
      if (edit) apply(edit);
      else if (typed) box.value = typed[index];
    });
    box.addEventListener('focus', () => box.select());
  });
  const form = element('form', { class: 'auth-form' }, element('div', { class: 'code-boxes', dir: 'ltr' }, ...boxes), unlock);
  form.addEventListener('submit', (event) => event.preventDefault());
  const forgot = button('ghost', 'sm', 'button', words.forgot, { 'data-testid': 'pin-forgot' });
  const switchAccount = button('ghost', 'sm', 'button', words.switchAccount);
  const keepPress = (press: EarlyPinPress) => () => {
    if (typed) pressed = press;
  };
  forgot.addEventListener('click', keepPress('forgot'));
  switchAccount.addEventListener('click', keepPress('switch-account'));
  const card = element(
    'div',
    { class: 'gate-card auth-card' },
    element('h1', {}, words.heading),
    element('p', {}, ...(username ? namedLine(words.lineNamed, username) : [words.line])),
    form,
    forgot,
    switchAccount,
  );
  const backdrop = element('div', { class: 'dot-backdrop', style: 'opacity: 0.35;', 'aria-hidden': 'true', 'data-testid': 'dot-backdrop' });
  root.replaceChildren(element('div', { class: 'gate-screen', 'data-testid': 'pin-entry' }, backdrop, card));
  boxes[firstEmptyBox(typed)].focus();
}

/** The digits typed on the early PIN page, if it is the page the interface is taking over. */
export function earlyPinDigits(): string[] | null {
  return typed ? [...typed] : null;
}

/** The button pressed on the early PIN page, if it is the page the interface is taking over. */
export function earlyPinPress(): EarlyPinPress | null {
  return typed ? pressed : null;
}

/** The interface has taken the early page over: a later PIN page starts empty, with nothing pressed. */
export function retireEarlyPinPage(): void {
  typed = null;
  pressed = null;
}
