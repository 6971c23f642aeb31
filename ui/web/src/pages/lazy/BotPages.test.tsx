import i18next from 'i18next';
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, typeInto } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { showIn, showInEnglish } from '../../i18n/languageTesting';
import { AddBotPage, AddHostPage, BotListPage, BotPage } from './BotPages';

beforeAll(prepareDom);

unmountPagesAfterEach();

const GROUP = {
  id: 'G', name: 'Crew', description: '', owner_id: 'U', created_at: '2026-01-01T00:00:00+00:00', current_user_role: 'admin', categories: [],
  channels: [
    { id: 'c1', group_id: 'G', name: 'general', description: null, channel_type: 'text', category_id: null },
    { id: 'c2', group_id: 'G', name: 'random', description: null, channel_type: 'text', category_id: null },
  ],
};
const MANIFEST = { name: 'echo', version: '1.0.0', description: '', triggers: ['commands'], read: { channels: ['*'], history: 5, events: ['created'] }, actions: ['post'], state: { quota: 0 }, egress: ['api.example.org'] };
const GRANTS = { channels: [{ id: 'c1', name: 'general' }], history: 2, events: ['created'], actions: ['post'], egress: ['api.example.org'] };
const VIEW = {
  groupId: 'G', botUserId: 'B', channels: [{ id: 'c1', name: 'general' }, { id: 'c2', name: 'random' }], pending: null, running: null, approvalRefusal: null, report: null, latestSeq: 3,
  approved: { seq: 3, development: false, appHash: 'h'.repeat(64), developerKey: null, manifestHash: 'm', source: null, autoUpdate: true, approverUserId: 'U', issuedAt: 1767600000, manifest: MANIFEST, grants: GRANTS },
};
const script = (over: Record<string, unknown> = {}) => ({
  list_user_groups_with_channels: [GROUP],
  list_group_bots: [{ userId: 'B', displayName: 'Echo', username: 'echo-bot', hostCount: 1 }],
  get_bot: { displayName: 'Echo', username: 'echo-bot', hosts: [{ deviceId: 'd1', name: 'host', platform: 'plan9', lastSeenAt: null, createdAt: '2026-03-01T08:00:00Z' }] },
  get_bot_app: VIEW,
  get_group_members: [{ user_id: 'U', username: 'u', display_name: 'Una', role: 'admin', joined_at: '', is_bot: false }],
  list_group_aliases: [],
  approve_bot_app: VIEW,
  ...over,
});

const checkbox = (host: HTMLElement, name: string) => host.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;

describe('the bot page', () => {
  it('saves the access only once it changed, with the approved build and the narrowed grants', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script());
    await settleAll();
    const save = buttonNamed(page.host, 'Save access') as HTMLButtonElement;
    expect(page.host.querySelector('[data-testid="approved-by"]')?.textContent).toMatch(/^Approved by Una on .+ · Approval 3$/);
    expect(save.disabled).toBe(true);
    await click(checkbox(page.host, 'channel-c2'));
    expect(save.disabled).toBe(false);
    await click(checkbox(page.host, 'channel-c2'));
    expect(save.disabled).toBe(true);
    await click(checkbox(page.host, 'egress-api.example.org'));
    await click(checkbox(page.host, 'autoUpdate'));
    await click(save);
    await settleAll();
    expect(callsOf(page.transport, 'approve_bot_app')).toEqual([
      { input: { groupId: 'G', botUserId: 'B', grants: { ...GRANTS, egress: [] }, development: false, appHash: 'h'.repeat(64), developerKey: null, manifestHash: 'm', autoUpdate: false } },
    ]);
  });

  it('while an update waits, lists what the approved App may do without controls', async () => {
    signIn('U');
    const pending = { appHash: 'p'.repeat(64), manifestHash: 'q', source: null, developerKey: null, manifest: { ...MANIFEST, version: '1.1.0' }, suggestedGrants: GRANTS, changes: [] };
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script({ get_bot_app: { ...VIEW, pending } }));
    await settleAll();
    const held = page.host.querySelector('[data-testid="approved-access"]')!;
    expect([...held.querySelectorAll('p')].map((p) => p.textContent)).toEqual(['#general', 'New messages, and earlier ones from the last 2 days', 'api.example.org']);
    expect(held.querySelectorAll('input')).toHaveLength(0);
    expect(buttonNamed(page.host, 'Save access')).toBeFalsy();
    expect(page.host.querySelector('[data-testid="what-changed"]')?.textContent).toContain('It asks for nothing new.');
  });

  it('names a host called "host" as unnamed and leaves out a platform it does not know', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script());
    await settleAll();
    const row = page.host.querySelector('[data-host="d1"]')!;
    expect(row.querySelector('bdi')?.textContent).toBe('Unnamed host');
    expect(row.textContent).toContain('Not seen yet');
    expect(row.textContent).not.toContain('·');
  });

  it('says the bot no longer exists when the group no longer lists it', async () => {
    signIn('U');
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script({ list_group_bots: [] }));
    await settleAll();
    expect(page.host.querySelector('[data-testid="page-message"]')?.textContent).toBe('This bot no longer exists.');
    expect(page.host.querySelector('[data-testid="bot-page"]')).toBeNull();
  });
});

describe('adding a host', () => {
  it.each([
    ['the approved App', VIEW, './echo add-host --bot B'],
    ['no approved App', { ...VIEW, approved: null }, 'venlox-bot add-host --bot B --artifact <App>'],
  ])('with %s shows the command to run', async (_, view, command) => {
    signIn('U');
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ get_bot_app: view }));
    await settleAll();
    expect(page.host.querySelector('.bot-copy-line code')?.textContent).toBe(command);
  });

  it('shows no command while the App view is still being read', async () => {
    signIn('U');
    const answer = deferred();
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ get_bot_app: () => answer.promise }));
    await settleAll();
    expect(page.host.querySelector('input[name="code"]')).not.toBeNull();
    expect(page.host.querySelector('.bot-copy-line')).toBeNull();
    answer.resolve(VIEW);
    await settleAll();
    expect(page.host.querySelector('.bot-copy-line code')?.textContent).toBe('./echo add-host --bot B');
  });

  it('keeps the code only after a success; a refused one is cleared with its text', async () => {
    signIn('U');
    const page = await mountPage(() => <AddHostPage title="Add a host" />, '/groups/$groupId/bots/$botId/add-host', '/groups/G/bots/B/add-host', script({ add_bot_host: { fail: 'pairing_request_expired: the pairing request has expired' } }));
    await settleAll();
    const code = page.host.querySelector<HTMLInputElement>('input[name="code"]')!;
    typeInto(code, 'k7mq2x9p');
    await settleAll(1);
    await click(buttonNamed(page.host, 'Add host'));
    await settleAll();
    expect(callsOf(page.transport, 'add_bot_host')).toEqual([{ botUserId: 'B', code: 'K7MQ2X9P' }]);
    expect(page.host.querySelector('[data-testid="form-error"]')?.textContent).toBe('That code has expired. Run the command again for a new one.');
    expect(page.host.querySelector<HTMLInputElement>('input[name="code"]')!.value).toBe('');
    expect(page.path()).toBe('/groups/G/bots/B/add-host');
  });
});

describe('the counts of the bot pages, in each language’s plural forms', () => {
  afterEach(() => act(() => showInEnglish()));

  // Each row: a change of how many days back the App reads, from the previous number of days,
  // and the line "What changed" gives it, each number in its own form.
  it.each([
    ['en', 'increased', 1, 0, 'Reads earlier messages from the last day, not 0 days'],
    ['en', 'increased', 2, 1, 'Reads earlier messages from the last 2 days, not 1 day'],
    ['en', 'decreased', 0, 5, 'Reads earlier messages from the last 0 days only, not 5 days'],
    ['en', 'increased', 21, 5, 'Reads earlier messages from the last 21 days, not 5 days'],
    ['ru', 'increased', 1, 0, 'Читает прошлые сообщения за последний 1 день, а не за 0 дней'],
    ['ru', 'increased', 2, 1, 'Читает прошлые сообщения за последние 2 дня, а не за 1 день'],
    ['ru', 'decreased', 5, 21, 'Читает прошлые сообщения только за последние 5 дней, а не за 21 день'],
    ['ru', 'increased', 21, 2, 'Читает прошлые сообщения за последний 21 день, а не за 2 дня'],
    ['ar', 'increased', 1, 0, 'يقرأ الرسائل السابقة من آخر يوم، بدلًا من 0 يوم'],
    ['ar', 'increased', 2, 1, 'يقرأ الرسائل السابقة من آخر يومين، بدلًا من يوم واحد'],
    ['ar', 'decreased', 5, 21, 'يقرأ الرسائل السابقة من آخر 5 أيام فقط، بدلًا من 21 يومًا'],
    ['ar', 'increased', 21, 2, 'يقرأ الرسائل السابقة من آخر 21 يومًا، بدلًا من يومين'],
  ])('%s: history %s to %i days from %i', async (code, kind, value, previous, line) => {
    signIn('U');
    const change = { field: 'history', kind, value: String(value), previous: String(previous), widening: kind === 'increased' };
    const pending = { appHash: 'p'.repeat(64), manifestHash: 'q', source: null, developerKey: null, manifest: { ...MANIFEST, version: '1.1.0' }, suggestedGrants: GRANTS, changes: [change] };
    const page = await mountPage(() => <BotPage title="Bot" />, '/groups/$groupId/bots/$botId', '/groups/G/bots/B', script({ get_bot_app: { ...VIEW, pending } }));
    await act(() => showIn(code));
    await settleAll();
    expect(page.host.querySelector(`[data-change="history:${kind}:${value}"]`)?.childNodes[0]?.textContent).toBe(line);
  });

  // The list and the pairing form show these at one count each (the most bots a group may have,
  // the length of a pairing code); the table holds the texts for the counts a language tells apart.
  it.each([
    ['en', 25, 'This group has 25 bots, the most it can have. Delete one to add another.', '8 characters. Letters and digits only; O, I, L and U never appear.'],
    ['ru', 25, 'В этой группе 25 ботов — это максимум. Удалите одного, чтобы добавить другого.', '8 символов. Только буквы и цифры; O, I, L и U не встречаются.'],
    ['ar', 25, 'في هذه المجموعة 25 بوتًا، وهو الحد الأقصى. احذف واحدًا لإضافة آخر.', '8 أحرف. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
  ])('%s: the list at %i bots and the pairing code’s length', async (code, bots, cap, hint) => {
    signIn('U');
    const full = Array.from({ length: bots }, (_, i) => ({ userId: `B${i}`, displayName: `Bot ${i}`, username: null, hostCount: 1 }));
    const list = await mountPage(() => <BotListPage title="Bots" />, '/groups/$groupId/bots', '/groups/G/bots', script({ list_group_bots: full }));
    await act(() => showIn(code));
    await settleAll();
    expect(list.host.querySelector('[data-testid="bot-cap"]')?.textContent).toBe(cap);
    list.unmount();
    const add = await mountPage(() => <AddBotPage title="Add a bot" />, '/groups/$groupId/bots/new', '/groups/G/bots/new', script());
    await settleAll();
    expect(add.host.querySelector('[data-testid="pairing-form"]')?.textContent).toContain(hint);
  });

  it.each([
    ['en', 1, 'This group has 1 bot, the most it can have. Delete it to add another.', '1 character. Letters and digits only; O, I, L and U never appear.'],
    ['en', 21, 'This group has 21 bots, the most it can have. Delete one to add another.', '21 characters. Letters and digits only; O, I, L and U never appear.'],
    ['ru', 1, 'В этой группе 1 бот — это максимум. Удалите одного, чтобы добавить другого.', '1 символ. Только буквы и цифры; O, I, L и U не встречаются.'],
    ['ru', 2, 'В этой группе 2 бота — это максимум. Удалите одного, чтобы добавить другого.', '2 символа. Только буквы и цифры; O, I, L и U не встречаются.'],
    ['ru', 5, 'В этой группе 5 ботов — это максимум. Удалите одного, чтобы добавить другого.', '5 символов. Только буквы и цифры; O, I, L и U не встречаются.'],
    ['ru', 21, 'В этой группе 21 бот — это максимум. Удалите одного, чтобы добавить другого.', '21 символ. Только буквы и цифры; O, I, L и U не встречаются.'],
    ['ar', 0, 'في هذه المجموعة 0 بوت، وهو الحد الأقصى. احذف واحدًا لإضافة آخر.', '0 حرف. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
    ['ar', 1, 'في هذه المجموعة بوت واحد، وهو الحد الأقصى. احذفه لإضافة آخر.', 'حرف واحد. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
    ['ar', 2, 'في هذه المجموعة بوتان، وهو الحد الأقصى. احذف واحدًا لإضافة آخر.', 'حرفان. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
    ['ar', 5, 'في هذه المجموعة 5 بوتات، وهو الحد الأقصى. احذف واحدًا لإضافة آخر.', '5 أحرف. أحرف وأرقام فقط؛ لا تظهر الأحرف O وI وL وU أبدًا.'],
  ])('%s: the cap and the code hint read for %i', async (code, count, cap, hint) => {
    await showIn(code);
    expect(i18next.t('channels:bots.list.atCap', { count })).toBe(cap);
    expect(i18next.t('channels:bots.pairing.codeHint', { count })).toBe(hint);
    expect(i18next.t('auth:approval.codeHint', { count })).toBe(hint);
  });
});
