import i18next from 'i18next';
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { showIn, showInEnglish } from '../../i18n/languageTesting';
import { deferred, mountPage, settleAll, signIn, type MountedPage, unmountPagesAfterEach } from '../../groups/pageTesting';
import { appStore } from '../../state/appStore';
import { applied, batch, channel, history, plan, preview } from './importFixtures';
import type { HistoryBatch, ImportPlan, Preview } from './importModel';
import ImportPage from './ImportPage';

beforeAll(prepareDom);

unmountPagesAfterEach();

async function open(script: Script): Promise<MountedPage> {
  signIn();
  const page = await mountPage(ImportPage, '/groups/import', '/groups/import', script);
  return page;
}
const text = (page: Mounted) => page.host.textContent ?? '';
const press = async (page: Mounted, name: string) => {
  const button = buttonNamed(page.host, name);
  if (!button) throw new Error(`no button "${name}" in: ${text(page)}`);
  await click(button);
  await settleAll();
};
const chooseSource = (page: Mounted, name: string) => click([...page.host.querySelectorAll('[role="radio"]')].find((b) => b.textContent === name));
/** Lets the page work until `done` holds; fails once the deadline passes. */
async function until(done: () => boolean, what: string, deadlineMs = 5000) {
  const deadline = Date.now() + deadlineMs;
  while (!done()) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await settleAll(1);
  }
}
const expectShown = (page: Mounted, lines: string[]) => {
  const shown = text(page);
  for (const line of lines) expect(shown).toContain(line);
};
const previewCalls = (page: Mounted) => callsOf(page.transport, 'import_preview') as Array<Record<string, unknown>>;

/** A page with an export of `p` picked from the given source and read. */
async function readExport(p: ImportPlan, over: Partial<Preview> = {}, script: Script = {}, source = 'Telegram', pickButton = 'Choose export folder…') {
  const page = await open({ pick_open_paths: '/home/u/export', import_preview: preview(p, over), ...script });
  if (source !== 'Slack') await chooseSource(page, source);
  await press(page, pickButton);
  return page;
}

describe('reading an export', () => {
  it('shows only the newest export’s plan when a second is picked while the first is read', async () => {
    const first = deferred<Preview>();
    const second = deferred<Preview>();
    const page = await open({
      pick_open_paths: { sequence: ['/home/u/first', '/home/u/second'] },
      import_preview: (args: Record<string, unknown>) => (args.path === '/home/u/first' ? first.promise : second.promise),
    });
    await press(page, 'Choose ZIP file…');
    expect(text(page)).toContain('Reading export…');
    await press(page, 'Choose folder…');
    second.resolve(preview(plan({ source: 'slack', group: { name: 'Second Space' } }), { path: '/home/u/second' }));
    await settleAll();
    first.resolve(preview(plan({ source: 'slack', group: { name: 'First Space' } }), { path: '/home/u/first' }));
    await settleAll();
    expect(text(page)).toContain('Second Space: 1 channel,');
    expect(text(page)).toContain('Export: /home/u/second');
    expect(text(page)).not.toContain('First Space');
    expect(text(page)).not.toContain('Reading export…');
    expect(previewCalls(page)).toEqual([
      { source: 'slack', path: '/home/u/first', userId: 'U', target: null, includeArchived: false },
      { source: 'slack', path: '/home/u/second', userId: 'U', target: null, includeArchived: false },
    ]);
  });

  it('drops the plan, the error and any running preview when the source changes', async () => {
    const late = deferred<Preview>();
    const page = await open({ pick_open_paths: '/home/u/x', import_preview: { sequence: [{ fail: 'not a Slack export' }, () => late.promise] } });
    await press(page, 'Choose ZIP file…');
    expect(text(page)).toContain("Couldn't read that export: not a Slack export");
    await press(page, 'Choose ZIP file…');
    await chooseSource(page, 'Matrix');
    await settleAll();
    late.resolve(preview(plan({ group: { name: 'Too Late' } })));
    await settleAll();
    expect(text(page)).not.toContain('Too Late');
    expect(text(page)).not.toContain("Couldn't read");
    expect(text(page)).not.toContain('Reading export…');
    expect(buttonNamed(page.host, 'Choose .zip or .json file…')?.className).toContain('btn-primary');
  });

  it('writes the summary without categories except for Discord', async () => {
    const p = plan({ categories: [{ source_id: 'k', name: 'Work', exists: false }], channels: [channel('a', 'alpha', { category: 'Work' })] }, { emoji: 2, people: 5 });
    let page = await readExport(p);
    expect(text(page)).toContain('Forum Crew: 1 channel, 2 emoji, 5 people');
    page.unmount();
    page = await readExport({ ...p, source: 'discord' });
    expect(text(page)).toContain('Forum Crew: 1 category, 1 channel, 2 emoji, 5 people');
  });

  it('draws what the export names as text, never as markup', async () => {
    const page = await readExport(plan({ channels: [channel('a', '<img src=x onerror=alert(1)>', { description: '<b>bold</b>' })], warnings: ['<i>odd</i> entry'] }));
    expect(text(page)).toContain('#<img src=x onerror=alert(1)>');
    expect(text(page)).toContain('<b>bold</b>');
    expect(text(page)).toContain('<i>odd</i> entry');
    expect(page.host.querySelector('.import-plan img, .import-plan b, .import-plan i')).toBeNull();
  });
});

describe('the target and options', () => {
  it('re-previews with an existing group chosen and then offers "Add what\'s missing"', async () => {
    const candidates = [{ group_id: 'G7', name: 'Old Crew' }];
    const page = await open({
      pick_open_paths: '/home/u/export',
      import_preview: (args: Record<string, unknown>) => preview(plan(), { candidates, target: args.target === 'G7' ? { group_id: 'G7' } : null }),
    });
    await chooseSource(page, 'Telegram');
    await press(page, 'Choose export folder…');
    expect(buttonNamed(page.host, 'Import')).not.toBeNull();
    expect(text(page)).toContain('A new group named Forum Crew');
    expect(text(page)).toContain("Adds only what's missing; nothing is changed or removed.");
    const radios = [...page.host.querySelectorAll<HTMLInputElement>('input[name="import-target"]')];
    expect(radios.map((r) => r.checked)).toEqual([false, true]);
    await click(radios[0]);
    await settleAll();
    expect(previewCalls(page).at(-1)).toEqual({ source: 'telegram', path: '/home/u/export', userId: 'U', target: 'G7', includeArchived: false });
    expect(buttonNamed(page.host, "Add what's missing")).not.toBeNull();
    expect(buttonNamed(page.host, 'Import')).toBeNull();
  });

  it.each([
    [1, 0, '1 archived channel is left out unless you include it.'],
    [2, 1, '3 archived channels are left out unless you include them.'],
  ])('tells of %i left-out and %i brought archived channels', async (skipped, brought, line) => {
    const channels = [channel('g', 'general'), ...Array.from({ length: brought }, (_, i) => channel(`a${i}`, `old${i}`, { archived: true }))];
    const page = await readExport(plan({ source: 'slack', channels }, { archived_skipped: skipped }), {}, {}, 'Slack', 'Choose ZIP file…');
    expect(text(page)).toContain(line);
  });

  it('re-previews with archived channels when the switch is turned on, and then says they are included', async () => {
    const page = await open({
      pick_open_paths: '/home/u/export',
      import_preview: (args: Record<string, unknown>) =>
        args.includeArchived
          ? preview(plan({ source: 'slack', channels: [channel('g', 'general'), channel('o', 'old', { archived: true })] }), { include_archived: true })
          : preview(plan({ source: 'slack' }, { archived_skipped: 1 })),
    });
    await press(page, 'Choose ZIP file…');
    await click(page.host.querySelector('input[name="include-archived"]'));
    await settleAll();
    expect(previewCalls(page).at(-1)).toMatchObject({ target: 'new', includeArchived: true });
    expect(text(page)).toContain('Archived channels are included and marked.');
    expect(page.host.querySelector<HTMLInputElement>('input[name="include-archived"]')!.checked).toBe(true);
  });

  it('says when an existing group already holds everything, and still offers the import', async () => {
    const complete = plan({ channels: [channel('C1', 'general', { exists: true, history: history(3) })] });
    const page = await readExport(complete, { target: { group_id: 'G7' }, candidates: [{ group_id: 'G7', name: 'Forum Crew' }] });
    expect(text(page)).toContain('Everything in this export is already in the group. Importing again changes nothing.');
    expect(text(page)).toContain('already there');
    expect(buttonNamed(page.host, "Add what's missing")).not.toBeNull();
  });

  it.each([
    ['Slack', 'Choose ZIP file…', 'slack', 2, true, true],
    ['Slack', 'Choose ZIP file…', 'slack', 2, false, false],
    ['Slack', 'Choose ZIP file…', 'slack', 0, true, false],
    ['Telegram', 'Choose export folder…', 'telegram', 2, true, false],
  ] as const)('%s with %i people with e-mail and the switch %s asks invite_by_email %s', async (name, pick, source, withEmail, switchOn, want) => {
    const page = await readExport(plan({ source }, { people_with_email: withEmail }), { include_archived: false }, { import_apply: applied() }, name, pick);
    const invite = page.host.querySelector<HTMLInputElement>('input[name="invite-by-email"]');
    expect(invite !== null).toBe(source === 'slack' && withEmail > 0);
    if (invite && !switchOn) await click(invite);
    await press(page, 'Import');
    expect(callsOf(page.transport, 'import_apply')).toEqual([
      { source, path: '/home/u/export', userId: 'U', target: 'new', options: { include_archived: false, invite_by_email: want } },
    ]);
  });

  it('copies the invite sheet', async () => {
    const people = [
      { source_id: 'p1', username: 'ann', display_name: 'Ann Lee', is_bot: false, admin: true, email: null },
      { source_id: 'p2', username: 'bot', display_name: 'bot', is_bot: true, admin: false, email: null },
    ];
    const page = await readExport(plan({ people }), { invite_sheet: 'username,display_name\nann,Ann Lee\n' }, { write_clipboard_text: true });
    expect(text(page)).toContain('Ann Lee (ann)');
    expect(text(page)).toContain('Make admin');
    expect(text(page)).toContain('No email; invite link only');
    expect(text(page)).toContain('Bot; not brought over');
    await press(page, 'Copy invite sheet');
    expect(callsOf(page.transport, 'write_clipboard_text')).toEqual([{ text: 'username,display_name\nann,Ann Lee\n' }]);
    expect(buttonNamed(page.host, 'Copied')).not.toBeNull();
  });
});

describe('the result', () => {
  it('reports the counts, invitations, failures and the existing link, and opens the group', async () => {
    const result = applied({
      channels_created: 2,
      emoji_uploaded: 1,
      channels_existing: 1,
      email_invites: [
        { outcome: 'invited', display_name: 'Ann' },
        { outcome: 'no_account', display_name: 'Bo' },
        { outcome: 'no_account', display_name: 'Cy' },
      ],
      failures: [{ name: 'random', error: 'ds_post refused' }],
      invite_link_existing: true,
    });
    const page = await readExport(plan({ source: 'slack' }, { people_with_email: 3 }), {}, { import_apply: result }, 'Slack', 'Choose ZIP file…');
    await press(page, 'Import');
    expectShown(page, [
      'Imported into Forum Crew',
      '2 channels and 1 emoji added.',
      '1 item was already there and was left alone.',
      '1 person invited.',
      '2 people have no Venlox account yet. Send them the invite link: Bo and Cy',
      "Some items didn't import. Import again to retry them:random: ds_post refused",
      'The group already has an invite link.',
    ]);
    expect(page.host.querySelector('[data-testid="import-plan"]')).toBeNull();
    await press(page, 'Open group');
    expect(page.path()).toBe('/groups/G1');
    expect(appStore.selectedGroupId).toBe('G1');
  });

  it('shows the failure and keeps the plan when the import fails', async () => {
    const page = await readExport(plan(), {}, { import_apply: { fail: 'server unreachable' } });
    await press(page, 'Import');
    expect(text(page)).toContain('Import failed: server unreachable');
    expect(page.host.querySelector('[data-testid="import-plan"]')).not.toBeNull();
  });
});

describe('replaying message history', () => {
  const five = ['c1', 'c2', 'c3', 'c4', 'c5'].map((id) => channel(id, `room-${id}`, { history: history(50) }));
  // Each channel answers two batches of 25; `hold` keeps the named call pending until released.
  function historyScript(opts: { hold?: { channel: string; call: number; gate: Promise<void> }; messageFailure?: string; pinFailure?: string; missing?: Partial<HistoryBatch> } = {}) {
    const handled: Record<string, number> = {};
    return async (args: Record<string, unknown>) => {
      const id = args.channel as string;
      const n = (handled[id] ?? 0) / 25 + 1;
      if (opts.hold && opts.hold.channel === id && opts.hold.call === n) await opts.hold.gate;
      if (opts.messageFailure === id) return batch({ channel_id: `g-${id}`, channel_name: `room-${id}`, handled: 0, total: 50, failures: [{ kind: 'message', error: 'send refused' }] });
      handled[id] = (handled[id] ?? 0) + 25;
      return batch({
        channel_id: `g-${id}`,
        channel_name: `room-${id}`,
        posted: 25,
        handled: handled[id],
        total: 50,
        done: handled[id] >= 50,
        failures: opts.pinFailure === id && n === 1 ? [{ kind: 'pin', error: 'no' }, { kind: 'pin', error: 'no' }] : [],
        ...(opts.missing && id === 'c1' ? opts.missing : {}),
      });
    };
  }
  async function imported(channels = five, script: Script = {}) {
    const page = await readExport(plan({ channels }), {}, { import_apply: applied(), ...script });
    await press(page, 'Import');
    return page;
  }
  const ended = (page: Mounted) => page.host.querySelector('[data-testid="import-history-end"]') !== null;
  const replay = async (page: Mounted, button = 'Import messages') => {
    await press(page, button);
    await until(() => ended(page), 'the end of the replay');
  };
  const historyCalls = (page: Mounted) => (callsOf(page.transport, 'import_channel_history') as Array<Record<string, unknown>>).map((a) => a.channel);

  it('stopped during the third of five channels, finishes that batch, and continues from the first unfinished channel', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const page = await imported(five, { import_channel_history: historyScript({ hold: { channel: 'c3', call: 1, gate } }) });
    expect(text(page)).toContain('250 messages in 5 channels');
    await press(page, 'Import messages');
    expect(text(page)).toContain('Importing. You can stop and continue later; nothing is posted twice.');
    await until(() => historyCalls(page).length === 5, 'the third channel’s first batch');
    await press(page, 'Stop');
    expect(text(page)).toContain('Stopping…');
    await act(async () => release());
    await until(() => ended(page), 'the stopped replay');
    expect(historyCalls(page)).toEqual(['c1', 'c1', 'c2', 'c2', 'c3']);
    expect(text(page)).toContain('Stopped. Continue importing to pick up where it left off.');
    const row = page.host.querySelector('[data-history-channel="c3"]')!;
    expect(row.textContent).toContain('25 of 50');
    expect(row.querySelector('progress')?.getAttribute('value')).toBe('50');
    await replay(page, 'Continue importing');
    expect(historyCalls(page).slice(5)).toEqual(['c3', 'c4', 'c4', 'c5', 'c5']);
    expect(text(page)).toContain('Done: 250 messages imported.');
    const first = (callsOf(page.transport, 'import_channel_history') as Array<Record<string, unknown>>)[0];
    expect(first).toMatchObject({ source: 'telegram', path: '/home/u/export', userId: 'U', groupId: 'G1', channel: 'c1', limit: 25 });
    expect((first.standardEmoji as Record<string, string>).grinning_face).toBe('😀');
  });

  it('stops only the channel whose message failed', async () => {
    const page = await imported(five.slice(0, 3), { import_channel_history: historyScript({ messageFailure: 'c2' }) });
    await replay(page);
    expect(historyCalls(page)).toEqual(['c1', 'c1', 'c2', 'c3', 'c3']);
    expect(page.host.querySelector('[data-history-channel="c2"]')!.textContent).toContain('Stopped: send refused');
    expect(page.host.querySelector('[data-history-channel="c3"]')!.textContent).toContain('Done');
    expect(text(page)).toContain('Stopped. Continue importing to pick up where it left off.');
  });

  it.each([
    [1, 'Done: 1 message imported.'],
    [7, 'Done: 7 messages imported.'],
  ])('counts %i posted message(s) when every channel finished', async (posted, line) => {
    const page = await imported([channel('c1', 'general', { history: history(posted) })], {
      import_channel_history: batch({ channel_id: 'g1', posted, handled: posted, total: posted, done: true }),
    });
    await replay(page);
    expect(text(page)).toContain(line);
    expect(buttonNamed(page.host, 'Import messages')).toBeNull();
  });

  it('tells of pins that could not be added, and lists the files not imported', async () => {
    const files = [
      { message_id: 'm1', name: 'plan.pdf', size_bytes: 2048, reason: 'not_in_export' as const },
      { message_id: 'm2', name: 'cat.gif', size_bytes: null, reason: 'link_failed' as const },
    ];
    const page = await imported(five.slice(0, 1), {
      import_channel_history: historyScript({ pinFailure: 'c1', missing: { files_missing: files, files_missing_unlisted: 3 } }),
    });
    await replay(page);
    expectShown(page, [
      "2 pins couldn't be added. Pin them from their messages.",
      'Files not imported',
      "Their messages were imported with the file's name in place of the file.",
      'plan.pdf #room-c1 · 2.0 KiB · not in the export',
      'cat.gif #room-c1 · its link no longer works',
      'and 3 more',
    ]);
  });

  it('stops a channel whose call fails, naming the failure', async () => {
    const page = await imported(five.slice(0, 1), { import_channel_history: { fail: 'import_channel_history: not available in this build yet' } });
    await replay(page);
    expect(page.host.querySelector('[data-history-channel="c1"]')!.textContent).toContain('Stopped: import_channel_history: not available in this build yet');
    expect(buttonNamed(page.host, 'Continue importing')).not.toBeNull();
  });

  it('offers no history for channels without messages', async () => {
    const page = await imported([channel('c1', 'general')]);
    expect(text(page)).toContain('Imported into Forum Crew');
    expect(text(page)).not.toContain('Message history');
  });
});

describe('the readers\' warnings', () => {
  afterEach(showInEnglish);

  it('shows the warning that an export\'s times were read as local times in the reader\'s language', async () => {
    const localTimes = "This export's times carry no time zone (an older Telegram Desktop wrote them); they were read as this computer's local time.";
    const page = await readExport(plan({ warnings: [localTimes, '2 file(s) are not in the export'] }));
    expect(text(page)).toContain(localTimes);
    await act(() => showIn('fr'));
    const shown = [...page.host.querySelectorAll('[data-section="warnings"] li')].map((li) => li.textContent);
    expect(shown).toEqual([
      'Les heures de cet export n’indiquent aucun fuseau horaire (une ancienne version de Telegram Desktop les a écrites)\u202f; elles ont été lues comme l’heure locale de cet ordinateur.',
      '2 file(s) are not in the export',
    ]);
  });
});

describe('the counts, in each language’s plural forms', () => {
  afterEach(showInEnglish);

  // Each row: the count given to categories, channels, emoji and people alike, the plan's summary
  // and the result's line as a reader of that language expects them.
  const rows: Array<[string, number, string, string]> = [
    ['en', 0, 'Forum Crew: 0 categories, 0 channels, 0 emoji, 0 people', '0 categories, 0 channels and 0 emoji added.'],
    ['en', 1, 'Forum Crew: 1 category, 1 channel, 1 emoji, 1 person', '1 category, 1 channel and 1 emoji added.'],
    ['en', 2, 'Forum Crew: 2 categories, 2 channels, 2 emoji, 2 people', '2 categories, 2 channels and 2 emoji added.'],
    ['en', 5, 'Forum Crew: 5 categories, 5 channels, 5 emoji, 5 people', '5 categories, 5 channels and 5 emoji added.'],
    ['en', 21, 'Forum Crew: 21 categories, 21 channels, 21 emoji, 21 people', '21 categories, 21 channels and 21 emoji added.'],
    ['ru', 0, 'Forum Crew: 0 категорий, 0 каналов, 0 эмодзи, 0 человек', 'Добавлено: 0 категорий, 0 каналов и 0 эмодзи.'],
    ['ru', 1, 'Forum Crew: 1 категория, 1 канал, 1 эмодзи, 1 человек', 'Добавлено: 1 категория, 1 канал и 1 эмодзи.'],
    ['ru', 2, 'Forum Crew: 2 категории, 2 канала, 2 эмодзи, 2 человека', 'Добавлено: 2 категории, 2 канала и 2 эмодзи.'],
    ['ru', 5, 'Forum Crew: 5 категорий, 5 каналов, 5 эмодзи, 5 человек', 'Добавлено: 5 категорий, 5 каналов и 5 эмодзи.'],
    ['ru', 21, 'Forum Crew: 21 категория, 21 канал, 21 эмодзи, 21 человек', 'Добавлено: 21 категория, 21 канал и 21 эмодзи.'],
    ['uk', 2, 'Forum Crew: 2 категорії, 2 канали, 2 емодзі, 2 людини', 'Додано: 2 категорії, 2 канали і 2 емодзі.'],
    ['uk', 5, 'Forum Crew: 5 категорій, 5 каналів, 5 емодзі, 5 людей', 'Додано: 5 категорій, 5 каналів і 5 емодзі.'],
    ['ar', 0, 'Forum Crew: 0 فئة، 0 قناة، 0 رمز تعبيري، 0 شخص', 'تمت الإضافة: 0 فئة و0 قناة و0 رمز تعبيري.'],
    ['ar', 1, 'Forum Crew: فئة واحدة، قناة واحدة، رمز تعبيري واحد، شخص واحد', 'تمت الإضافة: فئة واحدة وقناة واحدة ورمز تعبيري واحد.'],
    ['ar', 2, 'Forum Crew: فئتان، قناتان، رمزان تعبيريان، شخصان', 'تمت الإضافة: فئتان وقناتان ورمزان تعبيريان.'],
    ['ar', 5, 'Forum Crew: 5 فئات، 5 قنوات، 5 رموز تعبيرية، 5 أشخاص', 'تمت الإضافة: 5 فئات و5 قنوات و5 رموز تعبيرية.'],
    ['ar', 21, 'Forum Crew: 21 فئةً، 21 قناةً، 21 رمزًا تعبيريًا، 21 شخصًا', 'تمت الإضافة: 21 فئةً و21 قناةً و21 رمزًا تعبيريًا.'],
  ];

  it.each(rows)('%s, %i of each: the summary and the result', async (code, n, summary, added) => {
    const p = plan({ source: 'discord' }, { categories: n, channels: n, emoji: n, people: n });
    const result = applied({ categories_created: n, channels_created: n, emoji_uploaded: n });
    const page = await readExport(p, {}, { import_apply: result });
    await act(() => showIn(code));
    expect(page.host.querySelector('[data-testid="import-summary"]')?.textContent).toBe(summary);
    await press(page, i18next.t('import:page.import'));
    expect([...page.host.querySelectorAll('[data-testid="import-result"] p')].map((p) => p.textContent)).toContain(added);
  });

  // Each row: channels with messages, how many of them are private (and people an e-mail cannot
  // reach), and the overview, coverage and invitation lines as a reader of the language expects.
  it.each([
    ['en', 3, 1, '6 messages in 3 channels', 'This covers 3 channels, 1 of them private.', 'invited directly; 1 more can join through the invite link.'],
    ['ru', 1, 1, '2 сообщения в 1 канале', 'Охвачен 1 канал, из них 1 закрытый.', 'пригласить напрямую; ещё 1 может вступить по ссылке-приглашению.'],
    ['ru', 3, 1, '6 сообщений в 3 каналах', 'Охвачено 3 канала, из них 1 закрытый.', 'пригласить напрямую; ещё 1 может вступить по ссылке-приглашению.'],
    ['ru', 5, 2, '10 сообщений в 5 каналах', 'Охвачено 5 каналов, из них 2 закрытых.', 'пригласить напрямую; ещё 2 могут вступить по ссылке-приглашению.'],
    ['fr', 3, 1, '6 messages dans 3 salons', 'Cela couvre 3 salons, dont 1 privé.', 'invitées directement\u202f; 1 autre peut rejoindre via le lien d’invitation.'],
    ['fr', 3, 2, '6 messages dans 3 salons', 'Cela couvre 3 salons, dont 2 privés.', 'invitées directement\u202f; 2 autres peuvent rejoindre via le lien d’invitation.'],
  ] as const)('%s: %i channels, %i private: each number in a sentence takes its own form', async (code, count, privateCount, overview, coverage, invites) => {
    const channels = Array.from({ length: count }, (_, i) => channel(`c${i}`, `c${i}`, { private: i < privateCount, history: history(2) }));
    const notes = [{ kind: 'email_invites', with_email: 2, without_email: privateCount }];
    const page = await readExport(plan({ channels, notes }), {}, { import_apply: applied() });
    await act(() => showIn(code));
    expectShown(page, [invites]);
    await press(page, i18next.t('import:page.import'));
    expectShown(page, [overview, coverage]);
  });
});
