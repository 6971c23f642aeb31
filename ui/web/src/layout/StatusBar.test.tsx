import { beforeAll, describe, expect, it } from 'vitest';

import { prepareDom } from '../auth/screenTesting';
import { mountPage, signIn, unmountPagesAfterEach } from '../groups/pageTesting';
import StatusBar from './StatusBar';

beforeAll(prepareDom);
unmountPagesAfterEach();

describe("the status bar's version", () => {
  it.each([
    // An update restarts the program into a newer version while the page may be the older build.
    ['the version the running program names', '1.19.30', 'v1.19.30'],
    ['the page\'s own when the program cannot say', { fail: 'no such operation' }, `v${__VENLOX_VERSION__}`],
    ['the page\'s own when the program names none', '', `v${__VENLOX_VERSION__}`],
  ])('shows %s', async (_, answer, shown) => {
    signIn('u1');
    const page = await mountPage(StatusBar, '/', '/', { 'plugin:app|version': answer });
    expect(page.host.querySelector('[data-testid="status-version"]')?.textContent).toBe(shown);
  });
});
