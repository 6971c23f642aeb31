import i18next from 'i18next';
import { act } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { prepareDom } from '../auth/screenTesting';
import { mountPage, settleAll, signIn, unmountPagesAfterEach } from '../groups/pageTesting';
import { showIn, showInEnglish } from '../i18n/languageTesting';
import HomePage from './HomePage';

beforeAll(prepareDom);

unmountPagesAfterEach();

const GROUP = { id: 'G', name: 'Crew', description: '', owner_id: 'U', created_at: '2026-01-01T00:00:00+00:00', current_user_role: 'admin', categories: [], channels: [] };

describe('what waits on the home menu, in each language’s plural forms', () => {
  afterEach(() => act(() => showInEnglish()));

  /** The description under each menu entry, by the entry's label. */
  const descriptions = (host: HTMLElement) =>
    new Map([...host.querySelectorAll('[role="menuitem"]')].map((item) => [item.querySelector('.kb-menu-label')?.textContent, item.querySelector('.kb-menu-description')?.textContent ?? null]));

  // Each row: how many invites and join requests wait, and the line both entries show for it.
  it.each([
    ['en', 1, '1 pending'],
    ['en', 2, '2 pending'],
    ['en', 21, '21 pending'],
    ['ru', 1, '1 ожидает'],
    ['ru', 2, '2 ожидают'],
    ['ru', 5, '5 ожидают'],
    ['ru', 21, '21 ожидает'],
    ['ar', 1, 'واحدة معلّقة'],
    ['ar', 2, 'اثنتان معلّقتان'],
    ['ar', 5, '5 معلّقة'],
    ['ar', 21, '21 معلّقة'],
  ])('%s: %i invites and join requests pending', async (code, n, line) => {
    signIn('U');
    const waiting = (prefix: string) => Array.from({ length: n }, (_, i) => ({ id: `${prefix}${i}`, status: 'pending' }));
    const page = await mountPage(() => <HomePage />, '/', '/', {
      get_pending_invites: waiting('i'),
      list_user_groups_with_channels: [GROUP],
      get_group_join_requests: waiting('r'),
      list_dm_channels: [],
    });
    await act(() => showIn(code));
    await settleAll();
    const shown = descriptions(page.host);
    expect([shown.get(i18next.t('nav:home.invites')), shown.get(i18next.t('nav:home.joinRequests'))]).toEqual([line, line]);
  });

  it('with nothing pending names no count and offers no join requests', async () => {
    signIn('U');
    const page = await mountPage(() => <HomePage />, '/', '/', { get_pending_invites: [], list_user_groups_with_channels: [GROUP], get_group_join_requests: [], list_dm_channels: [] });
    await settleAll();
    const shown = descriptions(page.host);
    expect(shown.get('Invites')).toBe('No pending invites');
    expect(shown.has('Join Requests')).toBe(false);
  });
});
