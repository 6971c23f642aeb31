import { act } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, prepareDom, typeInto } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, unmountPagesAfterEach } from '../../groups/pageTesting';
import { GroupEmojiPage } from './EmojiPage';

beforeAll(prepareDom);

unmountPagesAfterEach();

const hash = (c: string) => c.repeat(64);
const group = (role: 'admin' | 'member') => [
  { id: 'G', name: 'Crew', description: null, owner_id: 'U', created_at: 't', current_user_role: role, channels: [], categories: [] },
];
const listed = [
  { group_id: 'G', group_name: 'Crew', shortcode: 'wave', content_hash: hash('a'), content_type: 'image/webp', animated: false, size_bytes: 2048, created_by: 'U' },
  { group_id: 'G', group_name: 'Crew', shortcode: 'party', content_hash: hash('b'), content_type: 'image/gif', animated: true, size_bytes: 30720, created_by: 'U' },
];
const drop = async (path: string) => {
  await act(async () => {
    window.dispatchEvent(new CustomEvent('venlox:pathdrop', { detail: { paths: [path, '/other.png'] } }));
  });
  await settleAll();
};
const shortcodeInput = (host: HTMLElement) => host.querySelector<HTMLInputElement>('[name="shortcode"]')!;

describe('the custom emoji page', () => {
  it('lists the emoji with their sizes and lets an admin remove one', async () => {
    signIn();
    const page = await mountPage(GroupEmojiPage, '/groups/$groupId/emoji', '/groups/G/emoji', {
      list_user_groups_with_channels: group('admin'),
      list_group_emoji: listed,
      get_emoji_url: () => new Promise(() => {}),
      remove_group_emoji: null,
    });
    expect(callsOf(page.transport, 'list_group_emoji')).toEqual([{ groupId: 'G', requesterId: 'U' }]);
    const text = page.host.textContent ?? '';
    expect(text).toContain(':wave:');
    expect(text).toContain('2.0 KB');
    expect(text).toContain('animated · 30.0 KB');
    expect(text).toContain('2 emoji · 32.0 KB stored');
    expect(text).not.toContain('Only group admins can remove emoji.');
    await click(buttonNamed(page.host, 'Remove :party:'));
    await settleAll();
    expect(callsOf(page.transport, 'remove_group_emoji')).toEqual([{ groupId: 'G', shortcode: 'party' }]);
  });

  it('shows members that only admins remove', async () => {
    signIn();
    const page = await mountPage(GroupEmojiPage, '/groups/$groupId/emoji', '/groups/G/emoji', {
      list_user_groups_with_channels: group('member'),
      list_group_emoji: listed,
      get_emoji_url: () => new Promise(() => {}),
    });
    expect(page.host.textContent).toContain('Only group admins can remove emoji.');
    expect(page.host.textContent).not.toContain('Remove :wave:');
  });

  it('names the emoji after the dropped file and adds it by its path', async () => {
    signIn();
    const page = await mountPage(GroupEmojiPage, '/groups/$groupId/emoji', '/groups/G/emoji', {
      list_user_groups_with_channels: group('member'),
      list_group_emoji: listed,
      get_emoji_url: () => new Promise(() => {}),
      'plugin:fs|stat': { size: 5000, isFile: true, isDirectory: false },
      'plugin:fs|read_file': [1, 2, 3],
      upload_group_emoji: {},
    });
    const add = () => buttonNamed(page.host, 'Add emoji') as HTMLButtonElement;
    expect(add().disabled).toBe(true);
    await drop('/home/u/Party Parrot!.gif');
    expect(shortcodeInput(page.host).value).toBe('party_parrot');
    expect(page.host.textContent).toContain('4.9 KB source · re-encoded to under 48 KB on upload');
    typeInto(shortcodeInput(page.host), 'Wave');
    await settleAll();
    expect(shortcodeInput(page.host).value).toBe('wave');
    expect(page.host.textContent).toContain(':wave: is already taken in this group');
    expect(add().disabled).toBe(true);
    typeInto(shortcodeInput(page.host), 'x');
    await settleAll();
    expect(page.host.textContent).toContain('Use 2–32 characters: a–z, 0–9 and _');
    typeInto(shortcodeInput(page.host), 'parrot');
    await settleAll();
    await click(add());
    await settleAll();
    expect(callsOf(page.transport, 'upload_group_emoji')).toEqual([{ groupId: 'G', shortcode: 'parrot', path: '/home/u/Party Parrot!.gif' }]);
    expect(shortcodeInput(page.host).value).toBe('');
  });

  it('refuses other files and sources over 8 MiB before reading them', async () => {
    signIn();
    const page = await mountPage(GroupEmojiPage, '/groups/$groupId/emoji', '/groups/G/emoji', {
      list_user_groups_with_channels: group('admin'),
      list_group_emoji: [],
      'plugin:fs|stat': { size: 8 * 1024 * 1024 + 1, isFile: true, isDirectory: false },
    });
    expect(page.host.textContent).toContain('No custom emoji yet. Anyone in the group can add one.');
    await drop('/home/u/picture.bmp');
    expect(page.host.textContent).toContain('picture.bmp is not a PNG, JPEG, GIF or WebP');
    await drop('/home/u/huge.png');
    expect(page.host.textContent).toContain('That image is over 8.0 MB — pick a smaller source file');
    expect(callsOf(page.transport, 'plugin:fs|read_file')).toEqual([]);
  });
});
