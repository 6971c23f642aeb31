// Pages handed from one browser check to the next. Opening the interface in a fresh browser
// context costs about twice the CPU of opening it again in a page that has held it: a new
// context starts a renderer process and reads and compiles the interface's scripts anew. So a
// check that ends well gives its page back, and a later check of the same locale takes it over
// once everything a check can leave behind is undone: the listeners, init scripts and routes
// it added are removed, the document is replaced by an empty one of the same origin (its
// timers and handlers end with it, and the pointer's place is forgotten), the origin's local
// and session storage and the cookies are cleared, and the window gets its size back. What
// cannot be undone (an installed clock, emulated media, exposed functions, extra headers, a key
// or button left held, anything done through the context other than its routes) makes the
// page go with its context instead. The HTTP cache stays: it holds only the build's own files.

// An empty page of the interface's origin, where a page waits between checks.
export const RESTING_PATH = '/__e2e-resting';

export function pagePool({ browser, origin, viewport, size }) {
  const idle = [];

  async function opened(locale) {
    const context = await browser.newContext({ locale, viewport });
    const page = await context.newPage();
    const entry = { locale, context, page, listeners: [], scripts: [], reusable: true, held: 0 };
    const on = page.on.bind(page);
    page.on = (event, listener) => {
      entry.listeners.push([event, listener]);
      return on(event, listener);
    };
    const addInitScript = page.addInitScript.bind(page);
    page.addInitScript = async (...args) => {
      const script = await addInitScript(...args);
      entry.scripts.push(script);
      return script;
    };
    // What outlives the document: a page that did any of it goes with its context.
    const lasting = (owner, name) => {
      const call = owner[name].bind(owner);
      owner[name] = (...args) => {
        entry.reusable = false;
        return call(...args);
      };
    };
    lasting(page.clock, 'install');
    for (const name of ['emulateMedia', 'exposeBinding', 'exposeFunction', 'setExtraHTTPHeaders']) lasting(page, name);
    // A key or button still held when the check ends would be held in the next one.
    const balanced = (owner, down, up) => {
      const press = owner[down].bind(owner);
      const release = owner[up].bind(owner);
      owner[down] = (...args) => ((entry.held += 1), press(...args));
      owner[up] = (...args) => ((entry.held -= 1), release(...args));
    };
    balanced(page.keyboard, 'down', 'up');
    balanced(page.mouse, 'down', 'up');
    return entry;
  }

  async function rest(entry) {
    const { page, context } = entry;
    for (const [event, listener] of entry.listeners.splice(0)) page.off(event, listener);
    for (const script of entry.scripts.splice(0)) await script.dispose();
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await context.unrouteAll({ behavior: 'ignoreErrors' });
    await page.goto(origin + RESTING_PATH);
    const left = await page.evaluate(() => {
      localStorage.clear();
      sessionStorage.clear();
      return localStorage.length + sessionStorage.length;
    });
    if (left !== 0) throw new Error(`${left} storage entries survived the clearing`);
    await context.clearCookies();
    const size = page.viewportSize();
    if (size?.width !== viewport.width || size?.height !== viewport.height) await page.setViewportSize(viewport);
  }

  async function giveBack(entry) {
    if (!entry.leased) return;
    entry.leased = false;
    if (!entry.reusable || entry.held !== 0) return entry.context.close();
    try {
      await rest(entry);
    } catch {
      return entry.context.close();
    }
    idle.push(entry);
    if (idle.length > size) await idle.shift().context.close();
  }

  // A page of the locale, with no document of the interface yet, and its context as the check
  // sees it: closing it gives the page back.
  async function take(locale) {
    const at = idle.findIndex((entry) => entry.locale === locale);
    const entry = at >= 0 ? idle.splice(at, 1)[0] : await opened(locale);
    entry.leased = true;
    const context = new Proxy(entry.context, {
      get(target, key) {
        if (key === 'close') return () => giveBack(entry);
        if (!['route', 'unroute', 'unrouteAll'].includes(key)) entry.reusable = false;
        const value = Reflect.get(target, key);
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
    return { page: entry.page, context };
  }

  return { take };
}
