// Test helpers for the group pages: a page under a memory router at one address (every other
// address shows a marker), a fresh query cache and a scripted command bridge.
import { QueryClient, QueryClientProvider, type DefaultOptions } from '@tanstack/react-query';
import { createMemoryHistory, createRootRoute, createRoute, createRouter, Outlet, RouterProvider } from '@tanstack/react-router';
import type { FunctionComponent } from 'react';
import { afterEach } from 'vitest';

import { mount, settle, type Mounted } from '../auth/screenTesting';
import type { Script } from '../bridge/scripted';
import { appStore } from '../state/appStore';

export interface MountedPage extends Mounted {
  router: { state: { location: { pathname: string } }; navigate(to: { to: string }): Promise<void> };
  client: QueryClient;
  path(): string;
}

export function signIn(id = 'U') {
  appStore.logout();
  appStore.setCurrentUser({ id, email: `${id}@example.test`, username: id.toLowerCase(), created_at: 0, updated_at: 0 });
}

/** The cache fails a query at once unless `queries` says otherwise (the app's own retries, say). */
export async function mountPage(Page: FunctionComponent, pattern: string, at: string, script: Script, queries: DefaultOptions['queries'] = { retry: false }): Promise<MountedPage> {
  // The router restores scroll positions, which the test document does not do.
  window.scrollTo = (() => {}) as typeof window.scrollTo;
  const root = createRootRoute({ component: () => <Outlet /> });
  const page = createRoute({ getParentRoute: () => root, path: pattern, component: Page });
  const elsewhere = createRoute({ getParentRoute: () => root, path: '$', component: () => <div data-testid="elsewhere" /> });
  const router = createRouter({ routeTree: root.addChildren([page, elsewhere]), history: createMemoryHistory({ initialEntries: [at] }) });
  const client = new QueryClient({ defaultOptions: { queries } });
  const mounted = mount(
    <QueryClientProvider client={client}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
    script,
  );
  for (let i = 0; i < 5; i++) await settle();
  let unmounted = false;
  const unmount = () => {
    if (unmounted) return;
    unmounted = true;
    mounted.unmount();
  };
  const shown = { ...mounted, unmount, router, client, path: () => router.state.location.pathname };
  pagesOfThisTest.push(shown);
  return shown;
}

// What mountPage put up during the running test; a page the test took down itself stays down.
const pagesOfThisTest: MountedPage[] = [];

/** Called once at a test file's top: after each test its pages are taken down and its user signed out. */
export function unmountPagesAfterEach() {
  afterEach(() => {
    for (const page of pagesOfThisTest.splice(0)) page.unmount();
    appStore.logout();
  });
}

export async function settleAll(rounds = 5) {
  for (let i = 0; i < rounds; i++) await settle();
}

/** A promise the test resolves or rejects by hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
