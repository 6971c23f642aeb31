// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { DropTargets, reactToDrag } from './dropTargets';

describe('drop targets', () => {
  it('counts full and inline targets; lowering twice changes nothing', () => {
    const t = new DropTargets();
    const lowerInline = t.raise('inline');
    expect([t.active, t.overlay]).toEqual([true, false]);
    const lowerFull = t.raise('full');
    expect(t.overlay).toBe(true);
    lowerFull();
    lowerFull();
    expect([t.full, t.inline]).toEqual([0, 1]);
    lowerInline();
    expect(t.active).toBe(false);
  });

  const full = { active: true, overlay: true };
  const inline = { active: true, overlay: false };
  it.each([
    ['nothing without targets', { type: 'enter' }, { active: false, overlay: false }, null],
    ['enter over a full target shows the overlay', { type: 'enter' }, full, { overlay: true, dragging: true, paths: null }],
    ['over an inline target drags without overlay', { type: 'over' }, inline, { overlay: false, dragging: true, paths: null }],
    ['a drop hands its paths on', { type: 'drop', paths: ['/tmp/a.png'] }, full, { overlay: false, dragging: false, paths: ['/tmp/a.png'] }],
    ['a drop without paths sends none', { type: 'drop', paths: [] }, full, { overlay: false, dragging: false, paths: null }],
    ['leave ends dragging', { type: 'leave' }, full, { overlay: false, dragging: false, paths: null }],
  ])('%s', (_what, event, targets, reaction) => {
    expect(reactToDrag(event, targets)).toEqual(reaction);
  });
});
