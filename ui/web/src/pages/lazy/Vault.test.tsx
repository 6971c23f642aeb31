import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { prepareDom } from '../../auth/screenTesting';
import { mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
import Vault from './Vault';

beforeAll(() => {
  prepareDom();
  // The page keeps its newest entry in view; the test document lays nothing out.
  Element.prototype.scrollIntoView = () => {};
});

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

describe('the vault page', () => {
  it('writes an entry\'s time the way every other page does ("4:10 AM", not "04:10 AM")', async () => {
    signIn('U');
    const at = (hour: number, minute: number) => new Date(2026, 11, 28, hour, minute).toISOString();
    const entry = (id: string, created_at: string) => ({ id, content: `note ${id}`, created_at, updated_at: created_at, pinned: false });
    page = await mountPage(() => <Vault title="Vault" />, '/vault', '/vault', {
      get_vault_messages: [entry('a', at(4, 10)), entry('b', at(16, 5))],
    });
    await settleAll();
    const times = [...page.host.querySelectorAll('[data-testid="vault-entry"] time')].map((t) => t.textContent?.replace(/\u202f/g, ' '));
    expect(times).toEqual(['4:10 AM', '4:05 PM']);
  });
});
