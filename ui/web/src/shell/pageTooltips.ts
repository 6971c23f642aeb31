// The page draws its controls' tooltips itself. The window's own tooltip, made from a `title`,
// stays up after its control changed or went away: a button that now reads "Deafen" still
// shows "Undeafen", and "Start a voice call" stays over the call page it opened. The page's
// tooltip follows the control: it shows the control's title after a short rest of the
// pointer, and goes when the pointer leaves or presses, a key is pressed, the control changes
// its title or leaves the page. While the pointer is over a control its `title` is held aside
// (as `data-tip`), so the window has none to show; it is put back when the pointer leaves.

export const TOOLTIP_DELAY_MS = 500;
const GAP_PX = 6;

/** Starts the page's tooltips on `doc`; the function returned stops them. */
export function installPageTooltips(doc: Document = document): () => void {
  const view = doc.defaultView ?? window;
  const tip = doc.createElement('div');
  tip.className = 'page-tooltip';
  tip.setAttribute('role', 'tooltip');
  tip.dataset.testid = 'page-tooltip';
  tip.hidden = true;
  doc.body.appendChild(tip);

  let target: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const hideTip = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    tip.hidden = true;
    tip.textContent = '';
  };
  // Takes a title set on the control (again, by a re-render) aside; true when it changed.
  const holdTitle = (el: HTMLElement): boolean => {
    const title = el.getAttribute('title');
    if (title === null) return false;
    el.removeAttribute('title');
    const changed = el.dataset.tip !== undefined && el.dataset.tip !== title;
    el.dataset.tip = title;
    return changed;
  };
  const release = () => {
    watch.disconnect();
    hideTip();
    if (target?.dataset.tip !== undefined) {
      target.setAttribute('title', target.dataset.tip);
      delete target.dataset.tip;
    }
    target = null;
  };
  const watch = new MutationObserver(() => {
    if (!target) return;
    if (!target.isConnected) return release();
    // The control changed under the pointer: what the tip said is no longer true.
    if (holdTitle(target)) hideTip();
  });
  const place = (el: HTMLElement) => {
    const box = el.getBoundingClientRect();
    tip.hidden = false;
    const width = tip.offsetWidth;
    const height = tip.offsetHeight;
    const left = Math.min(Math.max(GAP_PX, box.left + box.width / 2 - width / 2), view.innerWidth - width - GAP_PX);
    const below = box.bottom + GAP_PX + height <= view.innerHeight;
    tip.style.left = `${Math.max(GAP_PX, left)}px`;
    tip.style.top = `${below ? box.bottom + GAP_PX : Math.max(GAP_PX, box.top - GAP_PX - height)}px`;
  };
  const show = () => {
    timer = null;
    if (!target?.isConnected || !target.dataset.tip) return;
    tip.textContent = target.dataset.tip;
    place(target);
  };

  const onOver = (e: Event) => {
    const el = e.target instanceof Element ? e.target.closest<HTMLElement>('[title], [data-tip]') : null;
    if (el === target) return;
    release();
    if (!el) return;
    target = el;
    holdTitle(el);
    watch.observe(el, { attributes: true, attributeFilter: ['title'] });
    watch.observe(doc.body, { childList: true, subtree: true });
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const onOut = (e: Event) => {
    const next = (e as MouseEvent).relatedTarget;
    if (target && !(next instanceof Node && target.contains(next))) release();
  };
  // A press or a key acts on the control; its tip has said what it had to.
  const onAct = () => hideTip();

  doc.addEventListener('pointerover', onOver, true);
  doc.addEventListener('pointerout', onOut, true);
  doc.addEventListener('pointerdown', onAct, true);
  doc.addEventListener('keydown', onAct, true);
  doc.addEventListener('wheel', onAct, { capture: true, passive: true });
  return () => {
    release();
    doc.removeEventListener('pointerover', onOver, true);
    doc.removeEventListener('pointerout', onOut, true);
    doc.removeEventListener('pointerdown', onAct, true);
    doc.removeEventListener('keydown', onAct, true);
    doc.removeEventListener('wheel', onAct, true);
    tip.remove();
  };
}
