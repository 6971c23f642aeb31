// The terminal pane: an emulator running the user's login shell through the terminal
// commands. It lives from the first visit to "/terminal" until the layout goes (sign-out);
// hidden meanwhile, its shell keeps running.
import { CanvasAddon } from '@xterm/addon-canvas';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../bridge/bridge';
import { Channel } from '../bridge/channel';
import { InputQueue } from './inputQueue';
import { OutputAcks } from './outputAcks';
import { terminalColours } from './terminalTheme';

type Renderer = 'webgl' | 'canvas' | 'dom';

// WebGL where the page has it, else a canvas, else the emulator's own document renderer.
function attachRenderer(term: Terminal): Renderer {
  try {
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
    return 'webgl';
  } catch {
    try {
      term.loadAddon(new CanvasAddon());
      return 'canvas';
    } catch {
      return 'dom';
    }
  }
}

interface Pane {
  shown(): void;
  dispose(): void;
}

function startPane(box: HTMLElement, failedText: (error: string) => string): Pane {
  const page = getComputedStyle(document.documentElement);
  const term = new Terminal({
    fontFamily: page.getPropertyValue('--font-mono').trim() || 'monospace',
    fontSize: 13,
    cursorBlink: true,
    theme: terminalColours((name) => page.getPropertyValue(name)),
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(box);
  console.info(`[terminal] renderer: ${attachRenderer(term)}`);
  fit.fit();

  let id: string | null = null;
  let disposed = false;
  const log = (what: string) => (e: unknown) => console.warn(`[terminal] ${what} failed:`, e);
  const acks = new OutputAcks(
    (bytes) => {
      if (id) invoke('terminal_ack', { terminalId: id, bytes }).catch(log('terminal_ack'));
    },
    (run) => requestAnimationFrame(run),
  );
  const channel = new Channel<Uint8Array>((bytes) => {
    if (disposed) return;
    const counted = id !== null;
    term.write(bytes, () => {
      // Bytes that arrived before the id are never acknowledged.
      if (counted) acks.written(bytes.length);
    });
  });
  const encoder = new TextEncoder();
  const typed = new InputQueue(
    (bytes) => (id ? invoke('terminal_write', bytes, { headers: { 'x-terminal-id': id } }) : Promise.resolve()),
    log('terminal_write'),
  );
  const send = (bytes: Uint8Array) => typed.push(bytes);
  const input = term.onData((data) => send(encoder.encode(data)));
  // Mouse reports in the old encodings are bytes, one per character.
  const binary = term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
  const resize = () => {
    if (!box.isConnected || box.offsetParent === null) return;
    fit.fit();
    if (id) invoke('terminal_resize', { terminalId: id, rows: term.rows, cols: term.cols }).catch(log('terminal_resize'));
  };
  const observer = new ResizeObserver(resize);
  observer.observe(box);
  const close = () => {
    if (id) invoke('terminal_close', { terminalId: id }).catch(log('terminal_close'));
    id = null;
    typed.closed();
  };
  window.addEventListener('pagehide', close);

  requestAnimationFrame(() => {
    if (disposed) return;
    invoke<string>('terminal_open', { rows: term.rows, cols: term.cols, onOutput: channel })
      .then((opened) => {
        if (disposed) {
          invoke('terminal_close', { terminalId: opened }).catch(log('terminal_close'));
          return;
        }
        id = opened;
        typed.opened();
        resize();
      })
      .catch((e: unknown) => {
        if (disposed) return;
        const text = e instanceof Error ? e.message : String(e);
        term.write(`\x1b[31m${failedText(text)}\x1b[0m\r\n`);
      });
  });

  return {
    shown() {
      resize();
      term.focus();
    },
    dispose() {
      disposed = true;
      acks.flush();
      close();
      window.removeEventListener('pagehide', close);
      observer.disconnect();
      input.dispose();
      binary.dispose();
      channel.close();
      term.dispose();
    },
  };
}

export default function TerminalView({ visible }: { visible: boolean }) {
  const { t } = useTranslation('settings');
  const box = useRef<HTMLDivElement>(null);
  const pane = useRef<Pane | null>(null);
  const failedText = useRef((error: string) => t('terminalPane.failedToStart', { error }));

  useEffect(() => {
    if (!box.current) return undefined;
    const started = startPane(box.current, (error) => failedText.current(error));
    pane.current = started;
    return () => {
      pane.current = null;
      started.dispose();
    };
  }, []);

  useEffect(() => {
    if (visible) requestAnimationFrame(() => pane.current?.shown());
  }, [visible]);

  return <div className="terminal-pane" ref={box} data-testid="terminal-pane" />;
}
