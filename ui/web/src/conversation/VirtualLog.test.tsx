import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

import { mount, prepareDom, type Mounted } from '../auth/screenTesting';
import { VirtualLog } from './VirtualLog';

beforeAll(prepareDom);

// Counts the rows the log watches for size changes, over every observer it makes.
const observers: CountingObserver[] = [];
class CountingObserver {
  readonly watched = new Set<Element>();
  constructor() {
    observers.push(this);
  }
  observe(el: Element) {
    this.watched.add(el);
  }
  unobserve(el: Element) {
    this.watched.delete(el);
  }
  disconnect() {
    this.watched.clear();
  }
}

let screen: Mounted | null = null;
afterEach(() => {
  screen?.unmount();
  screen = null;
  vi.unstubAllGlobals();
  observers.length = 0;
});

const log = (keys: string[]) => (
  <VirtualLog items={keys.map((key) => ({ key }))} estimate={20} follow={false} renderItem={(i) => <span>{i.key}</span>} />
);
const watchedRows = () => observers.flatMap((o) => [...o.watched]).map((el) => (el as HTMLElement).dataset.key).filter(Boolean).sort();

describe('the rows the log watches', () => {
  it.each([
    ['rows removed from the list', ['a', 'b', 'c'], ['b'], ['b']],
    ['rows replaced by others', ['a', 'b'], ['c', 'd'], ['c', 'd']],
    ['an emptied list', ['a', 'b'], [], []],
  ])('%s stop being watched', (_, before, after, left) => {
    vi.stubGlobal('ResizeObserver', CountingObserver);
    screen = mount(log(before));
    expect(watchedRows()).toEqual([...before].sort());
    screen.rerender(log(after));
    expect(watchedRows()).toEqual(left);
  });
});
