import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { mount, prepareDom, type Mounted } from '../auth/screenTesting';
import { NotAvailable } from './NotAvailable';

beforeAll(prepareDom);

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

describe('a page this build lacks', () => {
  it('says so under a still mark, not a ring that reads as loading', () => {
    mounted = mount(<NotAvailable title="Somewhere" />);
    const shown = mounted.host.querySelector('[data-testid="not-available"]')!;
    expect(shown.querySelector('h2')?.textContent).toBe('Not available yet');
    const mark = shown.querySelector('.not-available-mark')!;
    expect(mark.textContent?.trim()).toBe('');
    expect(mark.querySelectorAll('svg')).toHaveLength(1);
    expect(shown.querySelector('.spinner')).toBeNull();
  });
});
