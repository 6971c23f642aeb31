import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, typeInto, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { EmailSection } from './OwnProfilePage';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

const open = (script: Script) => {
  const onChanged = vi.fn();
  screen = mount(<EmailSection userId="u1" email="ada@example.test" onChanged={onChanged} />, script);
  return { host: screen.host, transport: screen.transport, onChanged };
};
const inputs = (host: HTMLElement) => [...host.querySelectorAll('input')] as HTMLInputElement[];
const shownError = (host: HTMLElement) => host.querySelector('[data-testid="email-error"]')?.textContent ?? null;

describe('the own profile e-mail section', () => {
  it('asks for codes for the trimmed new address, then sends both trimmed codes and takes the new address', async () => {
    const { host, transport, onChanged } = open({ request_email_change_otp: null, verify_email_change: null });
    expect(inputs(host)[0].value).toBe('ada@example.test');
    expect(inputs(host)[0].disabled).toBe(true);
    await click(buttonNamed(host, 'Change email'));
    await click(buttonNamed(host, 'Send Code'));
    expect(shownError(host)).toBe('Enter a new email address.');
    expect(callsOf(transport, 'request_email_change_otp')).toEqual([]);

    typeInto(inputs(host)[0], '  ada.new@example.test ');
    await click(buttonNamed(host, 'Send Code'));
    await settle();
    expect(callsOf(transport, 'request_email_change_otp')).toEqual([{ userId: 'u1', newEmail: 'ada.new@example.test', lang: 'en' }]);
    expect(host.textContent).toContain('Code sent to ada.new@example.test.');
    expect(host.textContent).toContain('We also sent a code to ada@example.test.');

    await click(buttonNamed(host, 'Verify'));
    expect(shownError(host)).toBe('Enter the code from your email.');
    typeInto(inputs(host)[0], ' 123456 ');
    await click(buttonNamed(host, 'Verify'));
    expect(shownError(host)).toBe('Enter the code sent to your current email address.');
    typeInto(inputs(host)[1], '654321');
    await click(buttonNamed(host, 'Verify'));
    await settle();
    expect(callsOf(transport, 'verify_email_change')).toEqual([
      { userId: 'u1', newEmail: 'ada.new@example.test', code: '123456', currentCode: '654321', lang: 'en' },
    ]);
    expect(onChanged).toHaveBeenCalledWith('ada.new@example.test');
    expect(buttonNamed(host, 'Change email')).not.toBeNull();
  });

  it('keeps the codes step with the error when the service refuses them, and Back clears both codes', async () => {
    const { host, onChanged } = open({ request_email_change_otp: null, verify_email_change: { fail: 'the codes did not match' } });
    await click(buttonNamed(host, 'Change email'));
    typeInto(inputs(host)[0], 'ada.new@example.test');
    await click(buttonNamed(host, 'Send Code'));
    await settle();
    typeInto(inputs(host)[0], '111111');
    typeInto(inputs(host)[1], '222222');
    await click(buttonNamed(host, 'Verify'));
    await settle();
    expect(shownError(host)).toBe('the codes did not match');
    expect(onChanged).not.toHaveBeenCalled();
    await click(buttonNamed(host, 'Back'));
    expect(inputs(host)[0].value).toBe('ada.new@example.test');
    await click(buttonNamed(host, 'Send Code'));
    await settle();
    expect(inputs(host).map((i) => i.value)).toEqual(['', '']);
  });
});

describe('the own profile identity and photo', () => {
  const openIdentity = async (script: Script, current = { username: 'ada', preferredName: 'Ada' as string | null }) => {
    const { QueryClient, QueryClientProvider } = await import('@tanstack/react-query');
    const { IdentitySection } = await import('./OwnProfilePage');
    screen = mount(
      <QueryClientProvider client={new QueryClient()}>
        <IdentitySection userId="u1" current={current} />
      </QueryClientProvider>,
      script,
    );
    return screen;
  };
  const handleInput = (host: HTMLElement) => inputs(host)[1];

  it('refuses a new handle that breaks the rule without sending anything, and sends a valid one trimmed', async () => {
    const { appStore } = await import('../../state/appStore');
    const { host, transport } = await openIdentity({ update_user_profile: null });
    for (const bad of ['Ab', 'ab', 'Abc', 'a b']) {
      typeInto(handleInput(host), bad);
      await click(buttonNamed(host, 'Save changes'));
      expect(host.querySelector('[data-testid="handle-error"]')?.textContent).toBe(
        "Handles are 3–32 characters: lowercase letters, digits, '_', '.' or '-'.",
      );
    }
    expect(callsOf(transport, 'update_user_profile')).toEqual([]);
    typeInto(handleInput(host), '  ada.l ');
    typeInto(inputs(host)[0], '   ');
    await click(buttonNamed(host, 'Save changes'));
    await settle();
    expect(callsOf(transport, 'update_user_profile')).toEqual([
      { userId: 'u1', username: 'ada.l', preferredName: null, phone: null, avatarUrl: null },
    ]);
    expect(host.querySelector('[data-testid="handle-error"]')).toBeNull();
    expect(host.querySelector('[data-testid="identity-saved"]')?.textContent).toBe('Saved.');
    expect(appStore.username).toBe('ada.l');
  });

  it('keeps an old handle that predates the rule and shows a refusal of the service', async () => {
    const { host, transport } = await openIdentity({ update_user_profile: { fail: 'That handle is already taken' } }, { username: 'Ada', preferredName: null });
    await click(buttonNamed(host, 'Save changes'));
    await settle();
    expect(callsOf(transport, 'update_user_profile')).toEqual([
      { userId: 'u1', username: 'Ada', preferredName: null, phone: null, avatarUrl: null },
    ]);
    expect(host.querySelector('[data-testid="identity-error"]')?.textContent).toBe('That handle is already taken');
  });

  it('refuses a dropped picture over 5 MB by its size, without reading it, and ignores dropped text files', async () => {
    const { QueryClient, QueryClientProvider } = await import('@tanstack/react-query');
    const { PhotoSection } = await import('./OwnProfilePage');
    screen = mount(
      <QueryClientProvider client={new QueryClient()}>
        <PhotoSection userId="u1" avatarKey={null} />
      </QueryClientProvider>,
      { 'plugin:fs|stat': { size: 6 * 1024 * 1024, isFile: true, isDirectory: false }, 'plugin:fs|read_file': [1, 2, 3] },
    );
    const drop = async (path: string) => {
      window.dispatchEvent(new CustomEvent('venlox:pathdrop', { detail: { paths: [path] } }));
      await settle();
      await settle();
    };
    await drop('/home/ada/notes.txt');
    expect(callsOf(screen.transport, 'plugin:fs|stat')).toEqual([]);
    await drop('/home/ada/Huge.JPG');
    expect(callsOf(screen.transport, 'plugin:fs|stat')).toEqual([{ path: '/home/ada/Huge.JPG' }]);
    expect(callsOf(screen.transport, 'plugin:fs|read_file')).toEqual([]);
    expect(screen.host.querySelector('[data-testid="photo-error"]')?.textContent).toBe('That picture is larger than 5 MB. Choose a smaller one.');
    expect(buttonNamed(screen.host, 'Upload Avatar')).toBeNull();
  });
});

describe('the own profile group aliases', () => {
  it('lists each group with its alias or the main profile and resets an alias', async () => {
    const { QueryClient, QueryClientProvider } = await import('@tanstack/react-query');
    const { createMemoryHistory, createRootRoute, createRouter, RouterProvider } = await import('@tanstack/react-router');
    const { GroupAliasesSection } = await import('./OwnProfilePage');
    const { signIn } = await import('../../groups/pageTesting');
    signIn('u1');
    const root = createRootRoute({ component: () => <GroupAliasesSection userId="u1" mainName="Ada" /> });
    const router = createRouter({ routeTree: root, history: createMemoryHistory({ initialEntries: ['/user'] }) });
    screen = mount(
      <QueryClientProvider client={new QueryClient()}>
        <RouterProvider router={router} />
      </QueryClientProvider>,
      {
        list_user_groups_with_channels: [
          { id: 'g1', name: 'Lab', channels: [] },
          { id: 'g2', name: 'Home', channels: [] },
        ],
        list_my_aliases: [{ group_id: 'g1', display_name: 'Dr Ada', avatar_url: null }],
        reset_group_alias: null,
      },
    );
    for (let i = 0; i < 5; i++) await settle();
    const rows = [...screen.host.querySelectorAll('[data-testid="alias-row"]')].map((r) => r.textContent);
    expect(rows[0]).toContain('Dr Ada');
    expect(rows[1]).toContain('Main profile');
    await click(buttonNamed(screen.host, 'Use my main profile'));
    await settle();
    expect(callsOf(screen.transport, 'reset_group_alias')).toEqual([{ groupId: 'g1', userId: 'u1', requesterId: 'u1' }]);
  });
});
