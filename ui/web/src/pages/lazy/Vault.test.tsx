import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { act } from 'react';

import { pressKey, prepareDom } from '../../auth/screenTesting';
import { deferred, mountPage, settleAll, signIn, type MountedPage } from '../../groups/pageTesting';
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

  it('a failed save gives the note back only into an empty field, never over what was typed since', async () => {
    signIn('U');
    const type = (area: HTMLTextAreaElement, value: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(area, value);
        area.dispatchEvent(new Event('input', { bubbles: true }));
      });
    for (const typedMeanwhile of ['', 'second thought']) {
      const saving = deferred<null>();
      page = await mountPage(() => <Vault title="Vault" />, '/vault', '/vault', {
        get_vault_messages: [],
        new_message_id: 'n1',
        send_vault_message: () => saving.promise,
      });
      const area = () => page!.host.querySelector<HTMLTextAreaElement>('[data-testid="vault-composer-input"]')!;
      type(area(), 'first note');
      pressKey(area(), 'Enter');
      await settleAll();
      expect(area().value).toBe('');
      for (let i = 1; i <= typedMeanwhile.length; i++) type(area(), typedMeanwhile.slice(0, i));
      saving.reject('offline');
      await settleAll();
      expect(area().value, typedMeanwhile).toBe(typedMeanwhile === '' ? 'first note' : typedMeanwhile);
      page.unmount();
      page = null;
    }
  });
});
