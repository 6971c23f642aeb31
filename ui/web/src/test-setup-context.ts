// A page file runs in a context of its own, whose performance is jsdom's: it has no marks,
// and the page's start-up modules mark their steps as the window's performance lets them. The
// process's own performance, which a file in a process of its own sees, stands in for it.
// @ts-expect-error: the interface's types leave out the runtime's own modules
import { performance } from 'node:perf_hooks';

Object.defineProperty(globalThis, 'performance', { configurable: true, writable: true, value: performance });
