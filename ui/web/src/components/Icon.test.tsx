// Icons that point along the line are mirrored in right-to-left languages whoever draws them;
// the others keep their shape and the caller's classes.
import { afterEach, beforeAll, describe, expect, it } from 'vitest';

import { mount, prepareDom, type Mounted } from '../auth/screenTesting';
import { Icon, iconClasses } from './Icon';

beforeAll(prepareDom);

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
});

describe('icon classes', () => {
  it.each([
    ['chevronLeft', undefined, 'icon mirror-rtl'],
    ['chevronRight', 'big', 'icon big mirror-rtl'],
    ['chevronRight', 'mirror-rtl', 'icon mirror-rtl'],
    ['chevronDown', undefined, 'icon'],
    ['search', 'a b', 'icon a b'],
  ])('%s with %s gives "%s"', (name, extra, classes) => {
    expect(iconClasses(name, extra)).toBe(classes);
  });

  it("names the drawn icon and mirrors a pointing one", () => {
    screen = mount(
      <div>
        <Icon name="chevronLeft" />
        <Icon name="users" />
      </div>,
    );
    const [left, users] = [...screen.host.querySelectorAll('svg')];
    expect(left!.dataset.icon).toBe('chevronLeft');
    expect(left!.classList.contains('mirror-rtl')).toBe(true);
    expect(users!.dataset.icon).toBe('users');
    expect(users!.classList.contains('mirror-rtl')).toBe(false);
  });
});
