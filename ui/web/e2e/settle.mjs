// Waiting for the page to be done with what it was given, so that a check may then assert that
// something did not follow: a fixed pause would prove nothing on a busy machine.

/** Two animation frames and a task: what was drawn, rendered or scheduled for the next frame before it has run. */
export const frameRound = (page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)))));

/** Resolves once every call the page made is answered and a frame round brought no new one; fails after `ms`. */
export const settled = (page, ms = 15_000) => page.evaluate((deadline) => window.__venloxSettled(deadline), ms);

/** Waits until `cmd` has been answered at least `n` times. */
export const answered = (page, cmd, n = 1) =>
  page.waitForFunction(([c, count]) => window.__venloxAnswers.filter((a) => a === c).length >= count, [cmd, n]);

/** How often `cmd` has been answered so far. */
export const answersOf = (page, cmd) => page.evaluate((c) => window.__venloxAnswers.filter((a) => a === c).length, cmd);

/**
 * Waits until nothing on the page is still moving into place for a picture: the fonts and
 * images loaded, no transition or finite animation running, and a frame round drawn after.
 */
export async function stillForShot(page) {
  await page.waitForFunction(
    () =>
      document.fonts.status === 'loaded' &&
      [...document.images].every((img) => img.complete) &&
      document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity),
  );
  await frameRound(page);
}
