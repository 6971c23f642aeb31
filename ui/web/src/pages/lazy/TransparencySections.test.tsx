import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from '../../auth/screenTesting';
import type { Script } from '../../bridge/scripted';
import { queryClient } from '../../queries';
import { AccountKeySection, BuildSection } from './TransparencySections';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  queryClient.clear();
});

const mountWithQueries = (node: ReactNode, script: Script) =>
  mount(<QueryClientProvider client={queryClient}>{node}</QueryClientProvider>, script);

const statusLine = (host: HTMLElement, id: string) => host.querySelector(`[data-testid="${id}"]`)?.textContent ?? null;

describe('the account key section', () => {
  const cases: Array<[string, unknown, string]> = [
    ['ok', { status: 'ok', detail: 'd' }, 'Key publicly verified'],
    ['pending', { status: 'pending', detail: 'd' }, 'Key publication pending'],
    [
      'an alarm with its reason',
      { status: 'alarm', reason: { kind: 'self_different_key', version: 4 }, detail: 'the log publishes a DIFFERENT key' },
      'Key verification failed · The log publishes a different key for you at version 4 than this device holds. Someone may be targeting your account.',
    ],
    [
      'an alarm with a reason this page does not know',
      { status: 'alarm', reason: { kind: 'something_new' }, detail: 'the sentence of the answer' },
      'Key verification failed · the sentence of the answer',
    ],
    ['unavailable', { status: 'unavailable', reason: { kind: 'log_unreachable' }, detail: 'd' }, 'Verification unavailable'],
    ['a failed call', { fail: 'core_error:not_signed_in: Not signed in' }, 'Verification unavailable'],
    ['no answer', null, 'Verification unavailable'],
  ];
  for (const [what, answer, line] of cases) {
    it(`shows ${what}`, async () => {
      screen = mountWithQueries(<AccountKeySection userId="u1" />, { self_audit_account_key: answer });
      expect(statusLine(screen.host, 'account-key-status')).toBe('Checking key…');
      await settle();
      await settle();
      expect(statusLine(screen.host, 'account-key-status')).toBe(line);
      expect(callsOf(screen.transport, 'self_audit_account_key')).toEqual([{ myUserId: 'u1' }]);
    });
  }
});

describe('the build section', () => {
  it('checks only when asked and shows the verdict with the version and commit', async () => {
    const commit = '0123456789abcdef0123456789abcdef01234567';
    screen = mountWithQueries(<BuildSection />, { verify_own_build: { status: 'verified', detail: 'd', version: '1.19.29', commit } });
    await settle();
    expect(callsOf(screen.transport, 'verify_own_build')).toEqual([]);
    expect(statusLine(screen.host, 'build-version')).toBe('Version —');
    await click(buttonNamed(screen.host, 'Verify this build'));
    await settle();
    expect(statusLine(screen.host, 'build-status')).toBe('Build publicly verified');
    expect(statusLine(screen.host, 'build-version')).toBe('Version 1.19.29');
    expect(statusLine(screen.host, 'build-commit')).toBe('Commit 012345…4567');
  });

  const verdicts: Array<[string, unknown, string]> = [
    [
      'a build not in the log, with its reason and the way to verify it independently',
      { status: 'mismatch', reason: { kind: 'build_not_attested', release: 'v1.2.3' }, detail: 'd', version: '1.2.3', commit: null },
      "Build not in public logThis build's fingerprint isn't in the published log for v1.2.3, so it isn't a build Venlox released publicly.How to verify this build independently →",
    ],
    [
      'an unavailable check with the answer\'s own sentence',
      { status: 'unavailable', detail: 'could not open /x for hashing', version: '1.2.3', commit: null },
      'Verification unavailablecould not open /x for hashingHow to verify this build independently →',
    ],
    ['a pending release', { status: 'pending', detail: 'd', version: '1.2.3' }, 'Build publication pending'],
  ];
  for (const [what, answer, text] of verdicts) {
    it(`shows ${what}`, async () => {
      screen = mountWithQueries(<BuildSection />, { verify_own_build: answer });
      await click(buttonNamed(screen.host, 'Verify this build'));
      await settle();
      expect(statusLine(screen.host, 'build-status')).toBe(text);
      expect(screen.host.querySelector('[data-testid="build-commit"]')).toBeNull();
    });
  }

  it('says so when the check itself fails', async () => {
    screen = mountWithQueries(<BuildSection />, { verify_own_build: { fail: 'boom' } });
    await click(buttonNamed(screen.host, 'Verify this build'));
    await settle();
    expect(screen.host.textContent).toContain("Couldn't check this build right now. Try again in a moment.");
    expect(screen.host.querySelector('[data-testid="build-status"]')).toBeNull();
  });
});
