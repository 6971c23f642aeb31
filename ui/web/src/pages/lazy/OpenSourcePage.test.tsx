import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { prepareDom, typeInto } from '../../auth/screenTesting';
import { mountPage, type MountedPage } from '../../groups/pageTesting';

const notices = vi.hoisted(() => ({ current: null as unknown }));
vi.mock('../../openSource/notices', async (original) => ({
  ...(await original<typeof import('../../openSource/notices')>()),
  loadNotices: async () => {
    if (typeof notices.current === 'string') throw notices.current;
    return notices.current;
  },
}));

import OpenSourceLicensePage from './OpenSourceLicensePage';
import OpenSourcePage from './OpenSourcePage';

beforeAll(prepareDom);

let page: MountedPage | null = null;
afterEach(() => {
  page?.unmount();
  page = null;
});

const module = {
  schema: 1,
  product: 'desktop',
  packages: [
    { name: 'zlib1g', version: '1:1.2.13', ecosystem: 'debian', license: 'Zlib', texts: [0] },
    { name: 'ring', version: '0.17', ecosystem: 'npm', license: 'MIT OR Apache-2.0', texts: [1, 2] },
    { name: 'react', version: '19.3.1', ecosystem: 'npm', license: 'MIT', texts: [1] },
  ],
  texts: ['zlib licence', 'MIT licence', 'Apache licence'],
};

describe('the open-source pages', () => {
  it('counts every package of the module and keeps "MIT OR Apache-2.0" under the filter "mit"', async () => {
    notices.current = module;
    page = await mountPage(() => <OpenSourcePage title="Open source licenses" />, '/open-source', '/open-source', {});
    const count = () => page!.host.querySelector('[data-testid="notices-count"]')?.textContent;
    const rows = () => [...page!.host.querySelectorAll('[data-testid="notice-row"]')].map((r) => r.firstChild?.textContent);
    expect(count()).toBe('Packages in this build: 3');
    typeInto(page.host.querySelector<HTMLInputElement>('input[aria-label="Filter packages"]')!, 'mit');
    expect(rows()).toEqual(['ring', 'react']);
    expect(count()).toBe('Packages shown: 2 of 3');
    typeInto(page.host.querySelector<HTMLInputElement>('input[aria-label="Filter packages"]')!, 'gpl');
    expect(page.host.textContent).toContain('No packages match.');
  });

  it('says that a development build has no list', async () => {
    notices.current = null;
    page = await mountPage(() => <OpenSourcePage title="Open source licenses" />, '/open-source', '/open-source', {});
    expect(page.host.querySelector('[data-testid="notices-unavailable"]')).not.toBeNull();
    expect(page.host.querySelector<HTMLInputElement>('input[aria-label="Filter packages"]')!.disabled).toBe(true);
  });

  it('shows why the list could not be read instead of calling the build one without a list', async () => {
    notices.current = 'could not read the open-source notices /opt/venlox/license-notices.json: not a notices module';
    page = await mountPage(() => <OpenSourcePage title="Open source licenses" />, '/open-source', '/open-source', {});
    expect(page.host.querySelector('[data-testid="notices-error"]')?.textContent).toContain('not a notices module');
    expect(page.host.querySelector('[data-testid="notices-unavailable"]')).toBeNull();
    expect(page.host.querySelector<HTMLInputElement>('input[aria-label="Filter packages"]')!.disabled).toBe(true);
  });

  it('shows one package with its texts, or that it is not part of this build', async () => {
    notices.current = module;
    page = await mountPage(() => <OpenSourceLicensePage title="Open source licenses" />, '/open-source/$packageId', '/open-source/npm:ring@0.17', {});
    expect([...page.host.querySelectorAll('pre')].map((p) => p.textContent)).toEqual(['MIT licence', 'Apache licence']);
    expect(page.host.textContent).toContain('Library of the interface');
    page.unmount();
    page = await mountPage(() => <OpenSourceLicensePage title="Open source licenses" />, '/open-source/$packageId', '/open-source/npm:gone@1', {});
    expect(page.host.querySelector('[data-testid="notice-missing"]')?.textContent).toBe("This package isn't part of this build.");
  });
});
