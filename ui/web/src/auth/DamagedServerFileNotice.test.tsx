import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import type { Script } from '../bridge/scripted';
import { damagedServerFileFrom, type DamagedServerFile } from './DamagedServerFileNotice';
import { EmailSignInScreen } from './EmailSignInScreen';
import { buttonNamed, callsOf, click, mount, prepareDom, settle, type Mounted } from './screenTesting';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

const KEPT = '/home/robin/.local/share/venlox/server.bad-1765968000000.json';
const DAMAGED: DamagedServerFile = { kept_as: KEPT, problem: 'url: not an https address' };

function open(damaged: DamagedServerFile | null, script: Script = {}) {
  screen = mount(<EmailSignInScreen knownAccounts={[]} damagedServerFile={damaged} onSignedIn={async () => {}} />, script);
  return { host: screen.host, transport: screen.transport };
}
const notice = (host: HTMLElement) => host.querySelector<HTMLElement>('[data-testid="damaged-server-file"]');

describe('reading the damaged server file from get_server', () => {
  it.each([
    ['a cloud answer without the record', { kind: 'cloud', url: null }, null],
    ['no answer', null, null],
    ['a record that is not an object', { damaged_server_file: 'server.json' }, null],
    ['a record without a location', { damaged_server_file: { problem: 'x' } }, null],
    ['a record with an empty location', { damaged_server_file: { kept_as: '', problem: 'x' } }, null],
    ['a full record', { kind: 'cloud', damaged_server_file: { kept_as: KEPT, problem: 'p' } }, { kept_as: KEPT, problem: 'p' }],
    ['a record without a problem', { damaged_server_file: { kept_as: KEPT } }, { kept_as: KEPT, problem: '' }],
  ])('%s', (_, answer, expected) => {
    expect(damagedServerFileFrom(answer)).toEqual(expected);
  });
});

describe('the notice on the sign-in screen', () => {
  it('says what happened, why, where the file is kept and the way back, above the address step', () => {
    const { host } = open(DAMAGED);
    const shown = notice(host)!;
    expect(shown.getAttribute('role')).toBe('alert');
    expect(shown.querySelector('h3')?.textContent).toBe("Your server setting couldn't be used");
    expect([...shown.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      "The file that names your server couldn't be read, so Venlox started with its own service. Signing in here signs in to Venlox's own service, not to your server.",
      'Problem: url: not an https address',
      'The file is kept at:',
      'To use your server again, repair the file, save it as server.json in the same folder and restart Venlox.',
    ]);
    expect(shown.querySelector('code')?.textContent).toBe(KEPT);
    // The sign-in itself stays usable under the notice.
    expect(host.querySelector('input[type="email"]')).not.toBeNull();
    expect(shown.compareDocumentPosition(host.querySelector('input[type="email"]')!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('leaves the problem line out when the program gave none', () => {
    const { host } = open({ kept_as: KEPT, problem: '' });
    expect(notice(host)!.textContent).not.toContain('Problem:');
  });

  it('is absent when the file was fine', () => {
    const { host } = open(null);
    expect(notice(host)).toBeNull();
  });

  it('copies the kept location to the clipboard and says so', async () => {
    const { host, transport } = open(DAMAGED, { write_clipboard_text: true });
    await click(buttonNamed(notice(host)!, 'Copy location'));
    await settle();
    expect(callsOf(transport, 'write_clipboard_text')).toEqual([{ text: KEPT }]);
    expect(buttonNamed(notice(host)!, 'Copied')).not.toBeNull();
  });

  it('restarts the program, and says how to go on when restarting fails', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { host, transport } = open(DAMAGED, { 'plugin:process|restart': { fail: 'restart refused' } });
    expect(notice(host)!.querySelector('.danger')).toBeNull();
    await click(buttonNamed(notice(host)!, 'Restart Venlox'));
    await settle();
    expect(transport.calls.map((c) => c.cmd)).toEqual(['plugin:process|restart']);
    expect(notice(host)!.querySelector('.danger')?.textContent).toBe("Venlox couldn't restart itself. Close it and open it again.");
    expect(buttonNamed(notice(host)!, 'Restart Venlox')!.disabled).toBe(false);
    expect(logged).toHaveBeenCalledWith('[server-file] restart failed:', 'restart refused');
    logged.mockRestore();
  });
});
