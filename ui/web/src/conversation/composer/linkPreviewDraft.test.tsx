import { act } from 'react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { callsOf, click, prepareDom, pressKey } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import { draftKey, type ConversationTarget } from '../target';
import { Composer } from './Composer';
import { composerState } from './composerState';
import { drafts } from './drafts';
import { PREVIEW_QUIET_MS, previewCandidate, readFetchedPreview } from './linkPreviewDraft';

const channel: ConversationTarget = { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' };
const DRAFT = {
  url: 'https://site.test/page',
  title: 'A page',
  description: 'About it',
  image: { stagedId: '01JTESTSTAGEDIMAGE00000000', width: 600, height: 400, dataUrl: 'data:image/jpeg;base64,AAAA' },
};
const WORLD = {
  new_message_id: { sequence: ['id-1', 'id-2', 'id-3'] },
  get_group_members: [],
  list_group_aliases: [],
  list_dm_channels: [],
  publish_typing: null,
  get_preferences: null,
  get_link_previews_enabled: true,
  discard_staged_attachment: null,
  send_message: null,
};

function write(area: HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(area, value);
    area.setSelectionRange(value.length, value.length);
    area.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));

let page: MountedPage | null = null;
const open = async (script: Record<string, unknown> = {}) => {
  page = await mountPage(() => <Composer target={channel} />, '/here', '/here', { ...WORLD, ...script });
  await settleAll();
  return page;
};
const area = () => page!.host.querySelector<HTMLTextAreaElement>('[data-testid="composer-input"]')!;
const card = () => page!.host.querySelector('[data-testid="composer-link-card"]');
const fetches = () => callsOf(page!.transport, 'fetch_link_preview');

beforeAll(prepareDom);
beforeEach(() => {
  signIn('U');
  drafts.set('U', draftKey(channel), '');
  composerState.enter(`fresh-${Math.random()}`);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  page?.unmount();
  page = null;
  vi.restoreAllMocks();
});

describe('the link-preview candidate', () => {
  it('is the first https address outside code, as written', () => {
    const cases: Array<[string, string | null]> = [
      ['see https://a.test/x, and https://b.test', 'https://a.test/x'],
      ['`https://code.test` then https://b.test', 'https://b.test'],
      ['```\nhttps://fenced.test\n```\nafter https://d.test', 'https://d.test'],
      ['http://plain.test first, then https://b.test', 'https://b.test'],
      ['*https://bold.test*', 'https://bold.test'],
      ['www.example.test only', null],
      ['no address at all', null],
    ];
    for (const [text, expected] of cases) expect(previewCandidate(text), text).toBe(expected);
  });

  it('reads only an answer with a title as a draft', () => {
    expect(readFetchedPreview(null)).toBeNull();
    expect(readFetchedPreview({ url: 'https://a.test', title: '' })).toBeNull();
    expect(readFetchedPreview({ url: 'https://a.test', title: 'T', description: null, image: { stagedId: 's' } })).toEqual({
      url: 'https://a.test',
      title: 'T',
      description: null,
      image: null,
    });
  });
});

describe('the composer preview card', () => {
  it('fetches a pasted address at once, shows the card and sends the draft with the message', async () => {
    const p = await open({ fetch_link_preview: DRAFT });
    write(area(), 'look at https://site.test/page');
    await settleAll();
    expect(fetches()).toEqual([{ url: 'https://site.test/page' }]);
    expect(card()?.textContent).toContain('site.test');
    expect(card()?.textContent).toContain('A page');
    expect(card()?.textContent).toContain('About it');
    expect(card()?.querySelector('img')?.getAttribute('src')).toBe(DRAFT.image.dataUrl);
    pressKey(area(), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([{ content: 'look at https://site.test/page', linkPreview: DRAFT }]);
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([]);
    expect(card()).toBeNull();
  });

  it('waits for 600 ms of quiet while an address is typed', async () => {
    await open({ fetch_link_preview: DRAFT });
    const address = 'https://site.test/page';
    write(area(), address.slice(0, -1));
    write(area(), address);
    await settleAll();
    expect(card()?.textContent).toContain('Loading preview…');
    expect(fetches().filter((c) => (c as { url: string }).url === address)).toEqual([]);
    await wait(PREVIEW_QUIET_MS + 100);
    await settleAll();
    expect(fetches().filter((c) => (c as { url: string }).url === address)).toEqual([{ url: address }]);
    expect(card()?.textContent).toContain('A page');
  });

  it('lets a removed preview go and does not fetch that address again until the composer is cleared', async () => {
    const p = await open({ fetch_link_preview: DRAFT });
    write(area(), 'look at https://site.test/page');
    await settleAll();
    await click(p.host.querySelector('button[aria-label="Remove link preview"]'));
    await settleAll();
    expect(card()).toBeNull();
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: DRAFT.image.stagedId }]);
    write(area(), 'look at https://site.test/page now');
    await wait(PREVIEW_QUIET_MS + 100);
    expect(fetches()).toHaveLength(1);
    pressKey(area(), 'Enter');
    await settleAll();
    expect(callsOf(p.transport, 'send_message')).toMatchObject([{ linkPreview: null }]);
    write(area(), 'again https://site.test/page');
    await settleAll();
    expect(fetches()).toHaveLength(2);
  });

  it('drops the draft and its picture when the address leaves the text', async () => {
    const p = await open({ fetch_link_preview: DRAFT });
    write(area(), 'look at https://site.test/page');
    await settleAll();
    write(area(), 'look at');
    await settleAll();
    expect(card()).toBeNull();
    expect(callsOf(p.transport, 'discard_staged_attachment')).toEqual([{ stagedId: DRAFT.image.stagedId }]);
  });

  it('shows no card for an answer without preview, and asks nothing while the switch is off', async () => {
    await open({ fetch_link_preview: null });
    write(area(), 'look at https://site.test/page');
    await settleAll();
    expect(card()).toBeNull();
    page!.unmount();
    await open({ fetch_link_preview: DRAFT, get_link_previews_enabled: false });
    write(area(), 'look at https://site.test/page');
    await wait(PREVIEW_QUIET_MS + 100);
    expect(fetches()).toEqual([]);
    expect(card()).toBeNull();
  });
});
