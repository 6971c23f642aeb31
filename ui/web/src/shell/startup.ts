// What runs before the first render: program-side paste and the join-link intake.
import { appHandlesPaste, invoke, listenSafe, readClipboardText } from '../bridge/bridge';

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

function pasteTarget(): HTMLElement | null {
  const el = document.activeElement as HTMLElement | null;
  if (!el) return null;
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly ? el : null;
  if (el instanceof HTMLInputElement) return !el.disabled && !el.readOnly && TEXT_INPUT_TYPES.has(el.type) ? el : null;
  return el.isContentEditable ? el : null;
}

let pasting = false;

/** Reads the clipboard through the program and pastes into the focused text field. */
export async function appPaste(): Promise<void> {
  if (pasting) return;
  const target = pasteTarget();
  if (!target) return;
  pasting = true;
  try {
    const text = await readClipboardText().catch(() => '');
    if (!target.isConnected || document.activeElement !== target) return;
    const data = new DataTransfer();
    if (text) data.setData('text/plain', text);
    const event = new ClipboardEvent('paste', { bubbles: true, cancelable: true, composed: true, clipboardData: data });
    const notCancelled = target.dispatchEvent(event);
    if (notCancelled && text) document.execCommand('insertText', false, text);
  } finally {
    pasting = false;
  }
}

export async function installAppPaste(): Promise<void> {
  const handles = await appHandlesPaste().catch(() => false);
  if (handles !== true) return;
  window.addEventListener(
    'keydown',
    (e) => {
      if (e.altKey || e.metaKey) return;
      const ctrlV = e.ctrlKey && (e.code === 'KeyV' || e.key.toLowerCase() === 'v');
      const shiftInsert = e.shiftKey && e.key === 'Insert';
      if (!ctrlV && !shiftInsert) return;
      e.preventDefault();
      void appPaste();
    },
    { capture: true },
  );
  window.__venloxAppPaste = () => void appPaste();
}

/** The one-slot holder of a join link that reached the program. It is held, not acted on. */
export const joinLinkHolder = {
  link: null as string | null,
  receive(link: string) {
    this.link = link;
  },
  clear() {
    this.link = null;
  },
};

async function takeJoinLink() {
  try {
    const link = await invoke<string | null>('take_join_link');
    if (link) joinLinkHolder.receive(link);
  } catch (e) {
    console.warn('[join-link] take failed:', e);
  }
}

export function startJoinLinkIntake(): void {
  void takeJoinLink();
  listenSafe('join-link:received', () => void takeJoinLink());
}

