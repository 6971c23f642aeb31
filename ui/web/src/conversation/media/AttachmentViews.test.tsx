import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../../auth/screenTesting';
import type { Attachment } from '../message';
import { FileRow, LinkPreviewImage, MediaTile, MediaViewer } from './AttachmentViews';
import { bindShortcut } from '../../layout/shortcuts';
import { decodeBlurhash } from './blurhash';
import { saveName } from './mediaSource';

beforeAll(() => {
  prepareDom();
  // The test DOM has no blob addresses; tests that make one say what it is.
  URL.revokeObjectURL = () => {};
});

let page: Mounted | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

let serial = 0;
// A stored attachment of the channel c1 at ring version 1, under a hash no other test uses
// (opened addresses are kept per hash for the run).
function stored(over: Partial<Attachment> = {}): Attachment {
  const hash = (++serial).toString(16).padStart(64, '0');
  return {
    id: `media/${hash}.enc`,
    object_key: `media/${hash}.enc`,
    content_hash: hash,
    sha256: 'a'.repeat(64),
    version: 1,
    sensitive: false,
    filename: 'photo.png',
    content_type: 'image/png',
    file_size: 2048,
    blurhash: 'LEHV6nWB2yk8pyo0adR*.7kCMdnj',
    key_scope: { kind: 'conversation', conversation_id: 'c1', key_version: 1 },
    ...over,
  };
}
const status = (host: HTMLElement) => host.querySelector('[data-testid="attachment-status"]')?.textContent ?? null;

describe('blurhash', () => {
  it('paints the hash of a flat colour in that colour and refuses texts that are no blurhash', () => {
    // One component whose colour is 0x808080: every pixel is that grey.
    const grey = decodeBlurhash('00Eyb[', 4, 4);
    expect(grey).toBeDefined();
    for (let at = 0; at < grey!.length; at += 4) expect([...grey!.slice(at, at + 4)]).toEqual([128, 128, 128, 255]);
    expect(decodeBlurhash('00Eyb[00', 2, 2)).toBeUndefined(); // one component takes exactly six characters
    const picture = decodeBlurhash('LEHV6nWB2yk8pyo0adR*.7kCMdnj', 32, 32);
    expect(picture).toHaveLength(32 * 32 * 4);
    expect(picture!.every((v, i) => i % 4 !== 3 || v === 255)).toBe(true);
    expect(decodeBlurhash('LEHV6nWB2yk8pyo0adR*.7kCMdn', 32, 32)).toBeUndefined();
    expect(decodeBlurhash('LEHV6nWB2yk8pyo0adR*.7kCMd\u00e9j', 32, 32)).toBeUndefined();
  });
});

describe('stored attachments in a row', () => {
  it('shows a picture from its loopback address, sending the reference and its key scope', async () => {
    const a = stored();
    page = mount(<MediaTile a={a} onOpen={() => {}} />, { get_media_url: `http://127.0.0.1:9/${'b'.repeat(64)}/${a.content_hash}` });
    await settle();
    expect(callsOf(page.transport, 'get_media_url')).toEqual([
      { r2Key: a.object_key, contentHash: a.content_hash, contentType: 'image/png', sha256: a.sha256, keyScope: a.key_scope },
    ]);
    expect(page.host.querySelector('img.media-tile-content')?.getAttribute('src')).toBe(`http://127.0.0.1:9/${'b'.repeat(64)}/${a.content_hash}`);
    expect(page.host.querySelector('canvas.media-placeholder')).not.toBeNull();
  });

  it('shows the picture of a link preview through get_media_url, and nothing while it cannot be opened', async () => {
    const a = stored({ content_type: 'image/jpeg', filename: undefined });
    page = mount(<LinkPreviewImage a={a} />, { get_media_url: `http://127.0.0.1:9/${'c'.repeat(64)}/${a.content_hash}` });
    await settle();
    expect(callsOf(page.transport, 'get_media_url')).toMatchObject([{ r2Key: a.object_key, contentHash: a.content_hash, contentType: 'image/jpeg' }]);
    expect(page.host.querySelector('[data-testid="link-card-image"]')?.getAttribute('src')).toBe(`http://127.0.0.1:9/${'c'.repeat(64)}/${a.content_hash}`);
    page.unmount();
    page = mount(<LinkPreviewImage a={stored()} />, { get_media_url: { fail: 'core_error:attachment_removed: gone' } });
    await settle();
    expect(page.host.querySelector('img')).toBeNull();
  });

  it('takes the bytes through download_media when the media are too large for the cache', async () => {
    const created = vi.fn(() => 'blob:venlox/1');
    URL.createObjectURL = created;
    const a = stored({ content_type: 'video/mp4' });
    page = mount(<MediaTile a={a} onOpen={() => {}} />, { get_media_url: '', download_media: new Uint8Array([1, 2, 3]) });
    await settle();
    expect(callsOf(page.transport, 'download_media')).toEqual([{ r2Key: a.object_key, contentHash: a.content_hash, sha256: a.sha256, keyScope: a.key_scope }]);
    expect(created).toHaveBeenCalledTimes(1);
    expect(page.host.querySelector('video.media-tile-content')?.getAttribute('src')).toBe('blob:venlox/1');
  });

  it.each([
    ['a removed file', { fail: 'attachment_removed' }, {}, 'File removed'],
    ['a failure', { fail: 'R2 download failed: 500 Internal Server Error — x' }, {}, 'Failed to load'],
    ['a newer format', 'unused', { version: 1, needs_update: true } as Partial<Attachment>, 'Update Venlox to open this file'],
    ['no key scope', 'unused', { key_scope: undefined } as Partial<Attachment>, "Attachments aren't available in this version yet."],
  ])('says so for %s', async (_, answer, over, text) => {
    page = mount(<MediaTile a={stored(over)} onOpen={() => {}} />, { get_media_url: answer });
    await settle();
    expect(status(page.host)).toBe(text);
    if (answer === 'unused') expect(callsOf(page.transport, 'get_media_url')).toEqual([]);
  });

  it('keeps a sensitive picture covered and unopened until the user reveals it', async () => {
    const a = stored({ sensitive: true });
    page = mount(<MediaTile a={a} onOpen={() => {}} />, { get_media_url: `http://127.0.0.1:9/t/${a.content_hash}` });
    await settle();
    expect(callsOf(page.transport, 'get_media_url')).toEqual([]);
    await click(page.host.querySelector('[data-testid="sensitive-cover"]'));
    await settle();
    expect(page.host.querySelector('[data-testid="sensitive-cover"]')).toBeNull();
    expect(page.host.querySelector('img.media-tile-content')).not.toBeNull();
    page.unmount();
    // Revealed for the rest of the run.
    page = mount(<MediaTile a={a} onOpen={() => {}} />, { get_media_url: `http://127.0.0.1:9/t/${a.content_hash}` });
    await settle();
    expect(page.host.querySelector('[data-testid="sensitive-cover"]')).toBeNull();
  });

  it('downloads a file row to the path picked in the save dialog', async () => {
    const a = stored({ filename: 'report.pdf', content_type: 'application/pdf' });
    page = mount(<FileRow a={a} />, {
      pick_save_path: { sequence: [null, '/home/u/report.pdf', '/home/u/again.pdf'] },
      save_media_to_path: { sequence: ['unsupported', { fail: 'write /home/u/again.pdf: Permission denied' }] },
    });
    expect(page.host.textContent).toContain('report.pdf');
    expect(page.host.textContent).toContain('2.0 KB');
    await click(buttonNamed(page.host, 'Download'));
    await settle();
    expect(callsOf(page.transport, 'save_media_to_path')).toEqual([]);
    await click(buttonNamed(page.host, 'Download'));
    await settle();
    expect(callsOf(page.transport, 'save_media_to_path')).toEqual([
      { r2Key: a.object_key, contentHash: a.content_hash, sha256: a.sha256, keyScope: a.key_scope, targetPath: '/home/u/report.pdf' },
    ]);
    expect(status(page.host)).toBeNull();
    await click(buttonNamed(page.host, 'Download'));
    await settle();
    expect(status(page.host)).toBe('Failed to download');
    expect(callsOf(page.transport, 'get_media_url')).toEqual([]);
  });

  it('downloads a picture like a file: the dialog proposes its own cleaned name, and the row says where it saved', async () => {
    const a = stored({ filename: '../holiday\u0007 photo.png. ' });
    page = mount(<MediaTile a={a} onOpen={() => {}} />, {
      get_media_url: 'http://127.0.0.1:9/t/x',
      pick_save_path: '/home/u/Pictures/holiday photo.png',
      save_media_to_path: 'marked',
    });
    await settle();
    await click(buttonNamed(page.host, 'Download'));
    await settle();
    expect(callsOf(page.transport, 'pick_save_path')).toEqual([{ options: { defaultPath: 'holiday photo.png' } }]);
    expect(callsOf(page.transport, 'save_media_to_path').map((c) => (c as { targetPath: string }).targetPath)).toEqual(['/home/u/Pictures/holiday photo.png']);
    expect(page.host.querySelector('[data-testid="attachment-saved"]')?.textContent).toBe('Saved to /home/u/Pictures/holiday photo.png');
  });

  it('proposes a save name from the attachment: its last path part, cleaned, else one its type implies', () => {
    const cases: Array<[string | null, string | null, string]> = [
      ['notes.txt', 'text/plain', 'notes.txt'],
      ['a/b\\c.pdf', null, 'c.pdf'],
      ['..hidden.png', 'image/png', 'hidden.png'],
      ['tab\tname.jpg ', 'image/jpeg', 'tabname.jpg'],
      ['...', 'image/jpeg', 'attachment.jpg'],
      [null, 'video/mp4', 'attachment.mp4'],
      ['', 'application/octet-stream', 'attachment'],
      ['/home/alice/.config/autostart/x.desktop', 'application/x-desktop', 'x.desktop'],
      ['../../.bashrc\u202egnp.exe', 'image/png', 'bashrcgnp.exe'],
      ['bell\u0007\u001b[31mred\u009b.txt', 'text/plain', 'bell[31mred.txt'],
      ['a\u2066b\u2069c\u200bd\ufeff.txt', 'text/plain', 'abcd.txt'],
      ['\u202e', 'video/webm', 'attachment.webm'],
      [`${'a'.repeat(600)}.png`, 'image/png', `${'a'.repeat(236)}.png`],
      ['\u00e9'.repeat(300), null, '\u00e9'.repeat(120)],
      ['photo.jpg      .desktop', 'image/jpeg', 'photo.jpg.desktop'],
      ['photo.jpg\u3000\u00a0\u2003.desktop', 'image/jpeg', 'photo.jpg.desktop'],
      ['in\u00advoice.pdf', null, 'invoice.pdf'],
      ['a\u034fb\u115f\u1160c\u3164d\uffa0.txt', null, 'abcd.txt'],
      ['line\u2028break\u2029para.txt', null, 'linebreakpara.txt'],
      ['sel\ufe0fect\u180eor\u2064.txt', null, 'selector.txt'],
      ['tag\u{e0041}\u{e007f}\u{e0100}ged.txt', null, 'tagged.txt'],
      ['wide\u2002\u2003\u202f\u205fgap.txt', null, 'wide gap.txt'],
      ['two   spaces  here.txt', null, 'two spaces here.txt'],
      ['\u3164\u00ad.desktop', null, 'desktop'],
    ];
    for (const [name, type, want] of cases) expect(saveName(name, type), String(name)).toBe(want);
  });

  it('plays audio in the row', async () => {
    const a = stored({ filename: 'note.ogg', content_type: 'audio/ogg' });
    page = mount(<FileRow a={a} />, { get_media_url: `http://127.0.0.1:9/t/${a.content_hash}` });
    await settle();
    expect(page.host.querySelector('audio')?.getAttribute('src')).toBe(`http://127.0.0.1:9/t/${a.content_hash}`);
  });

  it('steps through the media in the viewer and closes on Escape', async () => {
    const items = [stored({ filename: 'one.png' }), stored({ filename: 'two.png' })];
    const closed = vi.fn();
    page = mount(<MediaViewer items={items} start={0} onClose={closed} />, {
      get_media_url: (args: Record<string, unknown>) => `http://127.0.0.1:9/t/${String(args.contentHash)}`,
    });
    await settle();
    const viewer = () => document.querySelector('[data-testid="media-viewer"]')!;
    expect(viewer().querySelector('img')?.getAttribute('alt')).toBe('one.png');
    expect(viewer().textContent).toContain('1 of 2');
    await click(viewer().querySelector('button[aria-label="Next"]'));
    await settle();
    expect(viewer().querySelector('img')?.getAttribute('src')).toBe(`http://127.0.0.1:9/t/${items[1].content_hash}`);
    await click(viewer().querySelector('button[aria-label="Next"]'));
    await settle();
    expect(viewer().querySelector('img')?.getAttribute('alt')).toBe('one.png');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(closed).toHaveBeenCalledTimes(1);
  });
  it('closes on Escape without the page also going back', async () => {
    // The app's "back" shortcut is bound before any viewer opens, and skips a key marked handled.
    const wentBack = vi.fn();
    const unbind = bindShortcut('nav.back', (e) => e.defaultPrevented || wentBack(), { preventDefault: false });
    try {
      const closed = vi.fn();
      page = mount(<MediaViewer items={[stored({ filename: 'one.png' })]} start={0} onClose={closed} />, {
        get_media_url: (args: Record<string, unknown>) => `http://127.0.0.1:9/t/${String(args.contentHash)}`,
      });
      await settle();
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
      expect(closed).toHaveBeenCalledTimes(1);
      expect(wentBack).not.toHaveBeenCalled();
    } finally {
      unbind();
    }
  });
  it('keeps a sensitive item covered in the viewer, unopened until it is revealed there', async () => {
    const items = [stored({ filename: 'plain.png' }), stored({ filename: 'private.png', sensitive: true })];
    page = mount(<MediaViewer items={items} start={0} onClose={() => {}} />, {
      get_media_url: (args: Record<string, unknown>) => `http://127.0.0.1:9/t/${String(args.contentHash)}`,
    });
    await settle();
    const viewer = () => document.querySelector('[data-testid="media-viewer"]')!;
    await click(viewer().querySelector('button[aria-label="Next"]'));
    await settle();
    expect(callsOf(page.transport, 'get_media_url').map((c) => (c as { contentHash: string }).contentHash)).toEqual([items[0].content_hash]);
    expect(viewer().querySelector('img')).toBeNull();
    await click(viewer().querySelector('[data-testid="sensitive-cover"]'));
    await settle();
    expect(viewer().querySelector('[data-testid="sensitive-cover"]')).toBeNull();
    expect(viewer().querySelector('img')?.getAttribute('src')).toBe(`http://127.0.0.1:9/t/${items[1].content_hash}`);
  });

  it('lets a blob address go once nothing shows it, and a loopback address stays', async () => {
    const revoked = vi.fn();
    URL.createObjectURL = vi.fn(() => 'blob:venlox/big');
    URL.revokeObjectURL = revoked;
    const big = stored({ content_type: 'video/mp4' });
    page = mount(
      <>
        <MediaTile a={big} onOpen={() => {}} />
        <MediaTile a={big} onOpen={() => {}} />
      </>,
      { get_media_url: '', download_media: new Uint8Array([1, 2, 3]) },
    );
    await settle();
    expect(document.querySelectorAll('video.media-tile-content')).toHaveLength(2);
    expect(callsOf(page.transport, 'download_media')).toHaveLength(1);
    page.unmount();
    await settle();
    expect(revoked.mock.calls).toEqual([['blob:venlox/big']]);
    // Shown again, it is fetched again rather than pointing at a revoked address.
    page = mount(<MediaTile a={big} onOpen={() => {}} />, { get_media_url: '', download_media: new Uint8Array([1, 2, 3]) });
    await settle();
    expect(callsOf(page.transport, 'download_media')).toHaveLength(1);

    const small = stored();
    const shown = mount(<MediaTile a={small} onOpen={() => {}} />, { get_media_url: `http://127.0.0.1:9/t/${small.content_hash}` });
    await settle();
    shown.unmount();
    await settle();
    expect(revoked.mock.calls).toEqual([['blob:venlox/big']]);
  });
});
