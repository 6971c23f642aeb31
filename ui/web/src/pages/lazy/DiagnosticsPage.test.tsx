import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, type MountedPage } from '../../groups/pageTesting';
import DiagnosticsPage, { diagnosticsFileName } from './DiagnosticsPage';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const Page = () => <DiagnosticsPage title="Diagnostics" />;
const header = 'Venlox 1.19.29\nplatform linux\n----\n';
const lines = (n: number, width = 99) => Array.from({ length: n }, (_, i) => `${String(i).padStart(5, '0')} ${'x'.repeat(width - 6)}`).join('\n') + '\n';
const preview = (host: HTMLElement) => host.querySelector('[data-testid="diagnostics-preview"]')?.textContent ?? null;
const trimmedNote = (host: HTMLElement) => host.querySelector('[data-testid="diagnostics-trimmed"]')?.textContent ?? null;

describe('the diagnostics page', () => {
  it('previews a short log whole and a long one as its header and newest whole lines', async () => {
    const cases = [
      { log: header + lines(10), trimmed: false },
      { log: header + lines(480), trimmed: false }, // exactly 48,000 characters after the header
      { log: header + lines(481), trimmed: true },
    ];
    for (const c of cases) {
      page = await mountPage(Page, '/diagnostics', '/diagnostics', { get_diagnostics: c.log });
      const shown = preview(page.host)!;
      expect(shown.startsWith(header)).toBe(true);
      expect(trimmedNote(page.host)).toBe(c.trimmed ? 'Showing the most recent entries. Download saves the full log.' : null);
      if (c.trimmed) {
        expect(shown.length).toBeLessThanOrEqual(header.length + 48_000);
        expect(shown.slice(header.length).startsWith('00001 ')).toBe(true);
        expect(shown.endsWith(c.log.slice(-100))).toBe(true);
      } else expect(shown).toBe(c.log);
      page.unmount();
      page = null;
    }
  });

  it('saves the full log to the picked path under a dated default name, and says so', async () => {
    page = await mountPage(Page, '/diagnostics', '/diagnostics', {
      get_diagnostics: header + lines(600),
      pick_save_path: { sequence: [null, '/tmp/out.txt', '/tmp/again.txt'] },
      save_diagnostics: { sequence: [null, { fail: 'disk full' }] },
    });
    const button = () => page!.host.querySelector('[data-testid="download-diagnostics"]')!;
    await click(button());
    await settleAll();
    expect(callsOf(page.transport, 'save_diagnostics')).toEqual([]);
    expect(button().textContent).toBe('Download');
    await click(button());
    await settleAll();
    expect(callsOf(page.transport, 'save_diagnostics')).toEqual([{ path: '/tmp/out.txt' }]);
    expect(button().textContent).toBe('Downloaded');
    await click(button());
    await settleAll();
    expect(button().textContent).toBe("Couldn't download");
    const asked = callsOf(page.transport, 'pick_save_path')[0] as { options: { defaultPath: string; filters: unknown } };
    expect(asked.options.defaultPath).toMatch(/^venlox-diagnostics-\d{8}-\d{4}\.txt$/);
    expect(asked.options.filters).toEqual([{ name: 'Text', extensions: ['txt'] }]);
    expect(buttonNamed(page.host, 'Copy')).not.toBeNull();
  });

  it('shows why the log could not be loaded', async () => {
    page = await mountPage(Page, '/diagnostics', '/diagnostics', { get_diagnostics: { fail: 'log file missing' } });
    expect(page.host.querySelector('[data-testid="diagnostics-error"]')?.textContent).toBe('log file missing');
  });

  it('names the file by the UTC date and time', () => {
    const cases: Array<[string, string]> = [
      ['2026-12-18T03:04:59Z', 'venlox-diagnostics-20261218-0304.txt'],
      ['2027-01-01T23:59:00Z', 'venlox-diagnostics-20270101-2359.txt'],
    ];
    for (const [at, name] of cases) expect(diagnosticsFileName(new Date(at))).toBe(name);
  });
});
