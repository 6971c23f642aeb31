import i18next from 'i18next';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { showIn, showInEnglish } from '../i18n/languageTesting';
import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../auth/screenTesting';
import { archiveStem, binarySize, ExportButton, type ExportResult } from './ExportButton';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(async () => {
  screen?.unmount();
  screen = null;
  await showInEnglish();
});

const missing = (file: string) => ({
  content_hash: `v2-${file}`,
  storage_key: `media/${file}.enc`,
  sha256: 'a'.repeat(64),
  scope: { kind: 'content' },
  content_type: null,
  file,
});

const result = (over: Partial<ExportResult>): ExportResult => ({
  path: '/home/u/venlox-archive-2026-12-29.json',
  messages: 1,
  conversations: 2,
  bytes: 1536,
  attachments: 0,
  attachments_written: 0,
  attachments_missing: [],
  files_dir: '/home/u/venlox-archive-2026-12-29-files',
  ...over,
});

const text = (host: HTMLElement, id: string) => host.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

describe('the export button', () => {
  it('writes sizes in binary units with one decimal and names the archive by the UTC day', () => {
    const sizes: [number, string][] = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KiB'],
      [1536, '1.5 KiB'],
      [1024 * 1024 - 1, '1024.0 KiB'],
      [5 * 1024 * 1024 + 104_858, '5.1 MiB'],
      [3 * 1024 ** 3, '3.0 GiB'],
    ];
    for (const [bytes, shown] of sizes) expect(binarySize(bytes)).toBe(shown);
    expect(archiveStem(new Date('2026-12-31T23:59:59-05:00'))).toBe('venlox-archive-2027-01-01');
  });

  it('asks for a JSON file, does nothing when the dialog is cancelled, and reports the archive', async () => {
    const written = result({ attachments: 3, attachments_written: 2, attachments_missing: [missing('x.png')] });
    screen = mount(<ExportButton conversationId={null} stem="venlox-archive-2026-12-29" form="full" />, {
      pick_save_path: { sequence: [null, written.path] },
      export_archive: written,
      fetch_export_attachments: { fetched: 0, failed: [{ content_hash: 'v2-x.png', file: 'x.png', error: 'content hash mismatch' }] },
    });
    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    expect(callsOf(screen.transport, 'export_archive')).toEqual([]);
    expect(callsOf(screen.transport, 'pick_save_path')).toEqual([
      { options: { defaultPath: 'venlox-archive-2026-12-29.json', filters: [{ name: 'JSON', extensions: ['json'] }] } },
    ]);

    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    expect(callsOf(screen.transport, 'export_archive')).toEqual([{ path: written.path, conversationId: null }]);
    expect(text(screen.host, 'export-result')).toBe(`Saved 1 message across 2 conversations (1.5 KiB) to ${written.path}`);
    expect(text(screen.host, 'export-files')).toBe('2 attachments copied alongside · 1 not on this device');
    expect(text(screen.host, 'export-download')).toContain('the only step here that goes online');

    await click(buttonNamed(screen.host, 'Download the missing attachment…'));
    await settle();
    expect(callsOf(screen.transport, 'fetch_export_attachments')).toEqual([
      { filesDir: written.files_dir, attachments: [missing('x.png')] },
    ]);
    expect(text(screen.host, 'export-fetched')).toBe('0 attachments downloaded · 1 failed');
    expect(text(screen.host, 'export-download')).toBeNull();
  });

  it('takes no second press while its save dialog is open', async () => {
    screen = mount(<ExportButton conversationId={null} stem="venlox-archive-2026-12-29" form="full" />, {
      pick_save_path: () => new Promise(() => {}),
    });
    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    expect(callsOf(screen.transport, 'pick_save_path')).toHaveLength(1);
  });

  it('shows no files line without attachments, and the error of a failed export or download', async () => {
    screen = mount(<ExportButton conversationId={null} stem="s" form="full" />, {
      pick_save_path: '/home/u/s.json',
      export_archive: {
        sequence: [
          result({ messages: 5, conversations: 1, bytes: 10 }),
          { fail: 'could not write archive: No space left on device (os error 28)' },
          result({ attachments: 4, attachments_missing: [missing('a'), missing('b')] }),
        ],
      },
      fetch_export_attachments: { fail: 'fetch_export_attachments: that location was not chosen in a file dialog on this device' },
    });
    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    expect(text(screen.host, 'export-result')).toBe(`Saved 5 messages across 1 conversation (10 B) to ${result({}).path}`);
    expect(text(screen.host, 'export-files')).toBeNull();
    expect(text(screen.host, 'export-download')).toBeNull();

    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    expect(text(screen.host, 'export-result')).toBeNull();
    expect(text(screen.host, 'export-error')).toBe('could not write archive: No space left on device (os error 28)');

    await click(buttonNamed(screen.host, 'Export'));
    await settle();
    await click(buttonNamed(screen.host, 'Download the 2 missing attachments…'));
    await settle();
    expect(text(screen.host, 'export-fetch-error')).toBe(
      'fetch_export_attachments: that location was not chosen in a file dialog on this device',
    );
  });

  it('in its icon form exports the one conversation and keeps the outcome on one titled line', async () => {
    const written = result({ messages: 2, conversations: 1, bytes: 2048, path: '/home/u/venlox-dm-c1.json' });
    screen = mount(<ExportButton conversationId="c1" stem="venlox-dm-c1" form="icon" />, {
      pick_save_path: written.path,
      export_archive: written,
    });
    const button = screen.host.querySelector('button')!;
    expect(button.getAttribute('aria-label')).toBe('Export conversation');
    expect(button.textContent?.trim()).toBe('Export this conversation…');
    await click(button);
    await settle();
    expect(callsOf(screen.transport, 'pick_save_path')[0]).toEqual({
      options: { defaultPath: 'venlox-dm-c1.json', filters: [{ name: 'JSON', extensions: ['json'] }] },
    });
    expect(callsOf(screen.transport, 'export_archive')).toEqual([{ path: written.path, conversationId: 'c1' }]);
    const line = screen.host.querySelector('[data-testid="export-result"]')!;
    expect(line.textContent).toBe('Saved 2 messages across 1 conversation (2.0 KiB) to /home/u/venlox-dm-c1.json');
    expect(line.getAttribute('title')).toBe(line.textContent);
  });

  it.each([
    ['ru', 1, ' · 1 отсутствует на этом устройстве', ' · 1 не скачано'],
    ['ru', 2, ' · 2 отсутствуют на этом устройстве', ' · 2 не скачаны'],
    ['ru', 5, ' · 5 отсутствуют на этом устройстве', ' · 5 не скачано'],
    ['ru', 21, ' · 21 отсутствует на этом устройстве', ' · 21 не скачано'],
    ['es', 1, ' · 1 no está en este dispositivo', ' · 1 falló'],
    ['es', 2, ' · 2 no están en este dispositivo', ' · 2 fallaron'],
  ] as const)('%s: %i attachments missing and failing read in their own plural form', async (code, n, notOnDevice, failed) => {
    const absent = Array.from({ length: n }, (_, i) => missing(`f${i}`));
    await showIn(code);
    screen = mount(<ExportButton conversationId={null} stem="s" form="full" />, {
      pick_save_path: '/home/u/s.json',
      export_archive: result({ attachments: n + 1, attachments_written: 1, attachments_missing: absent }),
      fetch_export_attachments: { fetched: 0, failed: absent },
    });
    await click(buttonNamed(screen.host, i18next.t('settings:export.button')));
    await settle();
    expect(text(screen.host, 'export-files')).toMatch(new RegExp(`${notOnDevice}$`));
    await click(buttonNamed(screen.host, i18next.t('settings:export.download', { count: n })));
    await settle();
    expect(text(screen.host, 'export-fetched')).toMatch(new RegExp(`${failed}$`));
  });
});
