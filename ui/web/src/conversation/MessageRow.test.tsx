import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { appStore } from '../state/appStore';

import { click, prepareDom } from '../auth/screenTesting';
import { messageOf } from './composer/testMessages';
import { showIn, showInEnglish } from '../i18n/languageTesting';
import { reactionsKey } from './cache';
import type { ReceiptLine } from './timeline';
import { mountPage, settleAll, signIn, type MountedPage } from '../groups/pageTesting';
import type { Attachment } from './message';
import { MessageRow, type RowContext } from './MessageRow';
import type { PersonInfo } from './rowModel';
import { useDiscordClaimers } from './discordClaims';
import type { MessageOrigin } from './message';

const ctx: RowContext = {
  target: { kind: 'channel', groupId: 'g1', channelId: 'c1', conversationId: 'c1' },
  skin: 'modern',
  lang: 'en',
  viewerId: 'me',
  viewerIsAdmin: false,
  viewerJoinedAt: null,
  people: new Map(),
  adminIds: new Set(),
  creatorId: null,
  groupId: 'g1',
  claimers: new Map(),
  mention: { mentionable: new Set(), highlighted: new Set(), bots: new Set() },
  showPreviews: true,
  blocked: new Set(),
  onOpenThread: () => {},
  onJump: () => {},
};

const picture = (id: string, sensitive: boolean): Attachment => ({
  id, version: 1, filename: `${id}.png`, content_type: 'image/png', file_size: 3, sensitive, local_preview: `blob:${id}`,
});

let page: MountedPage | null = null;
beforeAll(prepareDom);
afterEach(() => {
  page?.unmount();
  page = null;
});

describe('a row with files', () => {
  it.each([
    ['while uploading', 'sending', ['uploading-0', 'uploading-1']],
    ['once sent', 'sent', ['media/a.enc', 'media/b.enc']],
  ] as const)('shows the own picture of a sensitive file blurred and any other in the clear, %s', async (_, status, ids) => {
    signIn('me');
    const m = messageOf({ status, attachments: [picture(ids[0], true), picture(ids[1], false)] });
    page = await mountPage(() => <MessageRow message={m} groupStart ctx={ctx} />, '/here', '/here', {});
    await settleAll();
    const shown = Array.from(page.host.querySelectorAll<HTMLImageElement>('img.attachment-preview')).map((img) => [img.getAttribute('src'), img.classList.contains('is-sensitive')]);
    expect(shown).toEqual([
      [`blob:${ids[0]}`, true],
      [`blob:${ids[1]}`, false],
    ]);
  });
});

describe('saving from the row menu', () => {
  it('offers "Save message", then "Remove bookmark" once the saved list holds the row', async () => {
    signIn('me');
    let saved: Array<{ message_id: string }> = [];
    const m = messageOf({ status: 'sent' });
    page = await mountPage(() => <MessageRow message={m} groupStart ctx={ctx} />, '/here', '/here', {
      list_saved_messages: () => saved,
      list_pinned_messages: [],
      toggle_saved_message: (a: { messageId: string }) => {
        saved = saved.length ? [] : [{ message_id: a.messageId }];
        return saved.length > 0;
      },
    });
    const menuItem = (name: string) => [...page!.host.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === name) ?? null;
    const more = () => page!.host.querySelector<HTMLElement>('[data-nav="more"]');
    await click(more());
    await settleAll();
    await click(menuItem('Save message'));
    await settleAll();
    expect(page.transport.calls.filter((c) => c.cmd === 'toggle_saved_message').map((c) => c.args)).toEqual([{ messageId: m.id }]);
    await click(more());
    await settleAll();
    expect(menuItem('Remove bookmark')).not.toBeNull();
    expect(page.host.textContent).not.toContain('not available');
  });
});

describe('the author picture and the pin mark', () => {
  const pictureAt = (host: HTMLElement) => host.querySelector<HTMLImageElement>('.message-gutter img')?.getAttribute('src') ?? null;
  const publicUrl = (a: { key: string }) => `http://127.0.0.1:9/${a.key}`;

  it('draws the own rows with the profile picture the user has now, a new one at once', async () => {
    signIn('me');
    appStore.setUserAvatarUrl('avatars/first.png');
    const own = messageOf({ status: 'sent', sender_id: 'me', sender_username: 'me' });
    page = await mountPage(() => <MessageRow message={own} groupStart ctx={ctx} />, '/here', '/here', { get_public_file_url: publicUrl, list_pinned_messages: [] });
    await settleAll();
    expect(pictureAt(page.host)).toBe('http://127.0.0.1:9/avatars/first.png');
    act(() => appStore.setUserAvatarUrl('avatars/second.png'));
    await settleAll();
    expect(pictureAt(page.host)).toBe('http://127.0.0.1:9/avatars/second.png');
  });

  it("draws a member's row with the picture the group lists, its alias picture first, else the letter", async () => {
    signIn('me');
    const cases: Array<[PersonInfo, string | null]> = [
      [{ username: 'ada', avatar_url: 'avatars/ada.png' }, 'http://127.0.0.1:9/avatars/ada.png'],
      [{ username: 'ada', avatar_url: 'avatars/ada.png', alias_avatar_url: 'avatars/captain.png' }, 'http://127.0.0.1:9/avatars/captain.png'],
      [{ username: 'ada' }, null],
    ];
    for (const [person, shown] of cases) {
      const m = messageOf({ status: 'sent', sender_id: 'u2', sender_username: 'ada' });
      const withPeople = { ...ctx, people: new Map([['u2', person]]) };
      page = await mountPage(() => <MessageRow message={m} groupStart ctx={withPeople} />, '/here', '/here', { get_public_file_url: publicUrl, list_pinned_messages: [] });
      await settleAll();
      expect(pictureAt(page.host), JSON.stringify(person)).toBe(shown);
      if (!shown) expect(page.host.querySelector('.message-avatar')?.textContent).toBe('A');
      page.unmount();
      page = null;
    }
  });

  it('marks a row the pinned list holds, at a group start and after it, and no other', async () => {
    signIn('me');
    const first = messageOf({ id: 'm-pinned', status: 'sent', sender_id: 'u2' });
    const follow = messageOf({ id: 'm-follow', status: 'sent', sender_id: 'u2' });
    const plain = messageOf({ id: 'm-plain', status: 'sent', sender_id: 'u2' });
    const pins = [{ id: 'p1', conversation_id: 'c1', message_id: 'm-pinned', pinned_by: 'u2', pinned_at: '', content: '', sender_id: 'u2', sender_username: 'ada', sent_at: '' },
      { id: 'p2', conversation_id: 'c1', message_id: 'm-follow', pinned_by: 'u2', pinned_at: '', content: '', sender_id: 'u2', sender_username: 'ada', sent_at: '' }];
    page = await mountPage(
      () => (
        <>
          <MessageRow message={first} groupStart ctx={ctx} />
          <MessageRow message={follow} groupStart={false} ctx={ctx} />
          <MessageRow message={plain} groupStart={false} ctx={ctx} />
        </>
      ),
      '/here',
      '/here',
      { list_pinned_messages: pins },
    );
    await settleAll();
    const marked = [...page.host.querySelectorAll('[data-testid="message-row"]')].map((row) => [row.getAttribute('data-message-id'), row.querySelector('[data-testid="message-pinned-mark"]')?.textContent ?? null]);
    expect(marked).toEqual([
      ['m-pinned', 'Pinned'],
      ['m-follow', 'Pinned'],
      ['m-plain', null],
    ]);
    expect(page.transport.calls.filter((c) => c.cmd === 'list_pinned_messages')).toHaveLength(1);
  });
});

describe('the time beside a row that continues a group', () => {
  // Local times on fixed days, so that the days stay apart in any time zone.
  const arrived = new Date(2024, 4, 10, 12, 0).getTime();
  const origin = (sent_at: number) => ({ source: 'slack' as const, author_id: 'x', author_name: 'Xu', author_username: null, author_is_bot: false, sent_at, reactions: [] });
  it.each([
    ['an imported message from the evening before names its day', new Date(2024, 4, 9, 21, 30).getTime(), 'May 9, 9:30 PM'],
    ['one sent earlier the same day shows the time alone', new Date(2024, 4, 10, 9, 5).getTime(), '9:05 AM'],
    ['one of an earlier year names its year too', new Date(2023, 10, 14, 8, 15).getTime(), 'Nov 14, 2023, 8:15 AM'],
  ])('%s', async (_, sentAt, shown) => {
    signIn('me');
    const m = messageOf({ status: 'sent', sender_id: 'u2', created_at: arrived, origin: origin(sentAt) });
    // An admin's import.
    const importer = { ...ctx, adminIds: new Set(['u2']) };
    page = await mountPage(() => <MessageRow message={m} groupStart={false} ctx={importer} />, '/here', '/here', { list_pinned_messages: [] });
    await settleAll();
    expect(page.host.querySelector('.message-hover-time')?.textContent?.replace(/\s/g, ' ')).toBe(shown);
  });
});

describe('a message forwarded from Discord', () => {
  const fromDiscord = (id: string, authorId: string, name: string): ReturnType<typeof messageOf> =>
    messageOf({
      id, status: 'sent', sender_id: 'bridge-bot', content_decrypted: `hello from ${name}`,
      origin: { source: 'discord', author_id: authorId, author_name: name, author_username: name.toLowerCase(), author_is_bot: false, sent_at: 1000, reactions: [] } satisfies MessageOrigin,
    });
  const people = new Map<string, PersonInfo>([
    ['me', { username: 'me' }],
    ['u2', { alias: 'Captain Bob', username: 'bob' }],
    ['bridge-bot', { username: 'bridge', is_bot: true }],
  ]);
  const claims = [
    { claimId: 'k1', userId: 'u2', discordUserId: '5001', accepted: true },
    { claimId: 'k2', userId: 'me', discordUserId: '5003', accepted: true },
    { claimId: 'k3', userId: 'u2', discordUserId: '5002', accepted: false },
  ];
  // The rows as the log draws them: one read of the group's claims for all of them.
  const Log = ({ rows }: { rows: ReturnType<typeof messageOf>[] }) => {
    const claimers = useDiscordClaimers('g1');
    const withClaims = { ...ctx, people, claimers };
    return (
      <>
        {rows.map((m) => (
          <MessageRow key={m.id} message={m} groupStart ctx={withClaims} />
        ))}
      </>
    );
  };
  const authorOf = (row: HTMLElement) => row.querySelector('.message-author')?.textContent;
  const tipOf = (row: HTMLElement) => row.querySelector('.badge-source')?.getAttribute('title') ?? '';
  const rows = [fromDiscord('m-dana', '5001', 'Dana'), fromDiscord('m-erin', '5002', 'Erin'), fromDiscord('m-mine', '5003', 'Mine')];

  it.each([
    ['the bridge is reachable', true, ['Captain Bob', 'Erin', 'me'], ['C', 'E', 'M'], 1],
    ['the bridge is not reachable', false, ['Dana', 'Erin', 'Mine'], ['D', 'E', 'M'], 0],
  ])('shows the claiming member where %s', async (_, available, names, letters, reads) => {
    signIn('me');
    page = await mountPage(() => <Log rows={rows} />, '/here', '/here', { discord_bridge_available: available, discord_claims: claims, list_pinned_messages: [] });
    await settleAll();
    const shown = [...page.host.querySelectorAll<HTMLElement>('[data-testid="message-row"]')];
    expect(shown.map(authorOf)).toEqual(names);
    // The picture beside the name is the claiming member's too.
    expect(shown.map((row) => row.querySelector('.message-avatar')?.textContent)).toEqual(letters);
    expect(page.transport.calls.filter((c) => c.cmd === 'discord_claims').map((c) => c.args)).toEqual(reads ? [{ groupId: 'g1' }] : []);
    const tips = shown.map(tipOf);
    if (available) {
      expect(tips[0]).toContain('From Discord as Dana');
      expect(tips[2]).toContain('From Discord as Mine');
    }
    expect(tips[1]).not.toContain('From Discord as');
    expect(tips[1]).toContain('@erin on Discord');
  });

  // Rows a plain member or an admin sent with a hand-made origin naming a claimed account.
  it.each([
    ['a plain member', 'u2', new Set<string>(), 'Captain Bob', 'C', false],
    ['a member whose name is a stranger', 'u9', new Set<string>(), 'u9', 'U', false],
    ['an admin importing history', 'u2', new Set(['u2']), 'Dana', 'D', true],
  ])('a claimed Discord author on a row from %s is not shown as the claiming member', async (_, sender, adminIds, name, letter, badge) => {
    signIn('me');
    const forged = { ...fromDiscord('m-forged', '5001', 'Dana'), sender_id: sender };
    const Forged = () => {
      const claimers = useDiscordClaimers('g1');
      return <MessageRow message={forged} groupStart ctx={{ ...ctx, people, adminIds, claimers }} />;
    };
    page = await mountPage(() => <Forged />, '/here', '/here', { discord_bridge_available: true, discord_claims: claims, list_pinned_messages: [] });
    await settleAll();
    const row = page.host.querySelector<HTMLElement>('[data-testid="message-row"]')!;
    expect(authorOf(row)).toBe(name);
    expect(row.querySelector('.message-avatar')?.textContent).toBe(letter);
    expect(!!row.querySelector('.badge-source')).toBe(badge);
  });

  it('offers "Claim your messages" where the viewer has not claimed the author, and opens the claims page for it', async () => {
    signIn('me');
    page = await mountPage(() => <Log rows={rows} />, '/here', '/here', { discord_bridge_available: true, discord_claims: claims, list_pinned_messages: [], list_saved_messages: [] });
    await settleAll();
    const shown = [...page.host.querySelectorAll<HTMLElement>('[data-testid="message-row"]')];
    const menuOf = async (row: HTMLElement) => {
      await click(row.querySelector<HTMLElement>('[data-nav="more"]'));
      await settleAll();
      return [...row.querySelectorAll<HTMLElement>('[role="menuitem"]')];
    };
    const labels = async (row: HTMLElement) => {
      const items = (await menuOf(row)).map((b) => b.textContent);
      await click(row.querySelector<HTMLElement>('[data-nav="more"]'));
      return items;
    };
    // Someone else's claim and an unclaimed author are offered; the viewer's own claim is not.
    expect(await labels(shown[0])).toContain('Claim your messages');
    expect(await labels(shown[2])).not.toContain('Claim your messages');
    const claim = (await menuOf(shown[1])).find((b) => b.textContent === 'Claim your messages');
    await click(claim ?? null);
    await settleAll();
    expect(page.path()).toBe('/groups/g1/discord-claims');
    expect((page.router.state.location as unknown as { search: Record<string, unknown> }).search).toEqual({ channel: 'c1', author: '5002' });
  });
});

describe('the counts of a row, in each language’s plural forms', () => {
  afterEach(async () => {
    page?.unmount();
    page = null;
    await showInEnglish();
  });

  const rowIn = async (code: string, receipt: ReceiptLine | null) => {
    signIn('me');
    await showIn(code);
    const m = messageOf({ id: 'm-counted', status: 'sent', sender_id: 'u2', sender_username: 'ada' });
    const inLanguage = { ...ctx, lang: code, people: new Map([['u1', { username: 'ada', display_name: 'Ada' }]]) };
    page = await mountPage(() => <MessageRow message={m} groupStart ctx={inLanguage} receipt={receipt} />, '/here', '/here', { list_pinned_messages: [] });
    await settleAll();
    return page;
  };

  // Each row: how many others reacted beside the one person named, and the first line of the
  // reaction's tip as a reader of that language expects it.
  it.each([
    ['en', 0, 'Ada reacted with 👍'],
    ['en', 1, 'Ada and 1 more reacted with 👍'],
    ['en', 2, 'Ada and 2 more reacted with 👍'],
    ['en', 5, 'Ada and 5 more reacted with 👍'],
    ['en', 21, 'Ada and 21 more reacted with 👍'],
    ['ru', 1, 'Ada и ещё 1 человек поставили реакцию 👍'],
    ['ru', 2, 'Ada и ещё 2 человека поставили реакцию 👍'],
    ['ru', 5, 'Ada и ещё 5 человек поставили реакцию 👍'],
    ['ru', 21, 'Ada и ещё 21 человек поставили реакцию 👍'],
    ['ar', 1, 'تفاعل Ada وشخص آخر بـ 👍'],
    ['ar', 2, 'تفاعل Ada وشخصان آخران بـ 👍'],
    ['ar', 5, 'تفاعل Ada و5 أشخاص آخرون بـ 👍'],
    ['ar', 21, 'تفاعل Ada و21 شخصًا آخر بـ 👍'],
  ])('%s: one named and %i more reacted', async (code, more, tip) => {
    const shown = await rowIn(code, null);
    act(() => shown.client.setQueryData(reactionsKey('m-counted'), [{ emoji: '👍', user_ids: ['u1'], count: 1 + more }]));
    await settleAll();
    expect(shown.host.querySelector('.reaction-pill')?.getAttribute('title')?.split('\n')[0]).toBe(tip);
  });

  // Each row: how many of thirty peers read the message, and the line under it.
  it.each([
    ['en', 0, 'Read by 0 of 30'],
    ['en', 1, 'Read by 1 of 30'],
    ['en', 21, 'Read by 21 of 30'],
    ['ru', 0, 'Прочитали 0 из 30'],
    ['ru', 1, 'Прочитал 1 из 30'],
    ['ru', 2, 'Прочитали 2 из 30'],
    ['ru', 5, 'Прочитали 5 из 30'],
    ['ru', 21, 'Прочитал 21 из 30'],
    ['ar', 0, 'لم يقرأها أحد من 30'],
    ['ar', 1, 'قرأها شخص واحد من 30'],
    ['ar', 2, 'قرأها شخصان من 30'],
    ['ar', 5, 'قرأها 5 أشخاص من 30'],
    ['ar', 21, 'قرأها 21 شخصًا من 30'],
  ])('%s: read by %i of 30', async (code, count, line) => {
    const shown = await rowIn(code, { messageId: 'm-counted', kind: 'readBy', count, total: 30 });
    expect(shown.host.querySelector('[data-testid="receipt-line"]')?.textContent).toBe(line);
  });
});

describe('an English row on a right-to-left page', () => {
  afterEach(async () => {
    page?.unmount();
    page = null;
    await showInEnglish();
  });

  const arabicRow = async (m: ReturnType<typeof messageOf>, replied?: ReturnType<typeof messageOf>) => {
    signIn('me');
    await showIn('ar');
    const inArabic: RowContext = {
      ...ctx,
      lang: 'ar',
      people: new Map([['u-echo', { username: 'echo', display_name: 'Echo', is_bot: true }]]),
      mention: { mentionable: new Set(['echo']), highlighted: new Set(), bots: new Set(['echo']) },
    };
    page = await mountPage(() => <MessageRow message={m} replied={replied} groupStart ctx={inArabic} />, '/here', '/here', { list_pinned_messages: [] });
    await settleAll();
    return page.host;
  };

  it("marks a bot's mention in the reader's language", async () => {
    const host = await arabicRow(messageOf({ status: 'sent', sender_id: 'u2', sender_username: 'ada', content_decrypted: 'ask @echo please' }));
    const chip = host.querySelector('.mention .badge-bot');
    expect(chip?.textContent).toBe('بوت');
  });

  it('isolates the quoted text of a reply, so that "/discord" keeps its slash in front', async () => {
    const original = messageOf({ id: 'm-cmd', status: 'sent', sender_id: 'u2', sender_username: 'ada', content_decrypted: '/discord' });
    const host = await arabicRow(messageOf({ status: 'sent', sender_id: 'u3', sender_username: 'bo', content_decrypted: 'ok', reply_to_message_id: 'm-cmd' }), original);
    const quoted = host.querySelector('[data-testid="reply-preview"] .reply-text');
    expect(quoted?.textContent).toBe('/discord');
    expect(quoted?.tagName).toBe('BDI');
  });
});
