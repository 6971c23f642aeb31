// A virtualised list anchored at its end: only the rows near the viewport are in the page, each
// measured after it renders. When rows are added or change height above the viewport, the row
// the reader looks at stays where it was; while the list follows its end, the end stays in view.
import { forwardRef, memo, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

export interface VirtualItem {
  key: string;
  /** False for rows whose key changes when rows are added before them (day dividers): the
   * position is kept by the next row instead. */
  anchor?: boolean;
}

export interface ScrollState {
  /** Pixels from the top of the content to the top of the viewport. */
  top: number;
  /** Pixels between the bottom of the viewport and the end of the content. */
  fromBottom: number;
  viewport: number;
  content: number;
}

export interface VirtualLogHandle {
  scrollToEnd(): void;
  /** Scrolls a row to the centre; false when the list has no such row. */
  scrollToKey(key: string): boolean;
  state(): ScrollState;
  element(): HTMLDivElement | null;
}

interface Props<T extends VirtualItem> {
  items: T[];
  estimate: number;
  overscan?: number;
  /** While true, content that grows keeps the end in view. */
  follow: boolean;
  renderItem: (item: T) => ReactNode;
  onScrollState?: (s: ScrollState) => void;
  /** Wheel, touch, pointer or key input inside the list. */
  onUserInput?: () => void;
  header?: ReactNode;
  className?: string;
}

/** The start offset of each row and the total height, from measured or estimated heights. */
export function layoutOffsets(keys: string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const offsets = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) offsets[i + 1] = offsets[i] + (heights.get(keys[i]) ?? estimate);
  return offsets;
}

/** The index of the row that covers pixel `y`. */
export function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The row that keeps its place on screen while the list re-lays out, for a viewport from
 * pixel `top` to `bottom` of the rows: the first row that starts inside the viewport and is
 * drawn at its measured height. Its top stays put whatever lands or is measured above it; a
 * row still drawn at an estimate (or with a new height not yet laid out) would, once
 * measured, move the rows the reader sees below it. Rows whose key changes as rows are added
 * before them never anchor. Without such a row (one tall row fills the viewport), the first
 * row that starts in view anchors, else the row that covers `top`. */
export function anchorRow(items: readonly VirtualItem[], offsets: Float64Array, heights: ReadonlyMap<string, number>, top: number, bottom: number): number {
  const covering = rowAt(offsets, top);
  let firstInView = -1;
  for (let i = covering; i < items.length && offsets[i] < bottom; i++) {
    if (items[i].anchor === false || offsets[i] < top) continue;
    const measured = heights.get(items[i].key);
    if (measured !== undefined && Math.abs(measured - (offsets[i + 1] - offsets[i])) < 0.5) return i;
    if (firstInView < 0) firstInView = i;
  }
  if (firstInView >= 0) return firstInView;
  let i = covering;
  while (i < items.length - 1 && items[i].anchor === false) i++;
  return i;
}

/** How far a row's content starts below the row's own top (the margin of its first child). */
function contentInset(row: HTMLElement | undefined): number | null {
  const content = row?.firstElementChild;
  return content instanceof HTMLElement ? content.offsetTop : null;
}

const Row = memo(function Row({ k, top, observe, children }: { k: string; top: number; observe: (el: HTMLElement | null) => (() => void) | undefined; children: ReactNode }) {
  return (
    <div ref={observe} className="vlog-row" data-key={k} style={{ transform: `translateY(${top}px)` }}>
      {children}
    </div>
  );
});

/** Every row measured as it renders, by one observer; a changed height re-lays the list once per frame. */
function useRowMeasuring(headerRef: React.RefObject<HTMLDivElement | null>, header: ReactNode) {
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [headerHeight, setHeaderHeight] = useState(0);
  const rowElements = useRef(new Map<string, HTMLElement>());
  const pending = useRef(false);
  const observer = useMemo(
    () =>
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver((entries) => {
            let changed = false;
            for (const e of entries) {
              const el = e.target as HTMLElement;
              const key = el.dataset.key;
              if (!key) {
                if (el === headerRef.current) setHeaderHeight(el.offsetHeight);
                continue;
              }
              const h = el.offsetHeight;
              if (h > 0 && heights.current.get(key) !== h) {
                heights.current.set(key, h);
                changed = true;
              }
            }
            if (changed && !pending.current) {
              pending.current = true;
              requestAnimationFrame(() => {
                pending.current = false;
                setMeasured((n) => n + 1);
              });
            }
          }),
    [],
  );
  useEffect(() => () => observer?.disconnect(), [observer]);
  const observe = useCallback(
    (el: HTMLElement | null) => {
      if (!el) return undefined;
      // The observer reports every row once when it starts watching it, with its real height;
      // a row that leaves the window stops being watched, so detached rows are not kept.
      const key = el.dataset.key!;
      rowElements.current.set(key, el);
      observer?.observe(el);
      return () => {
        observer?.unobserve(el);
        if (rowElements.current.get(key) === el) rowElements.current.delete(key);
      };
    },
    [observer],
  );
  useLayoutEffect(() => {
    const el = headerRef.current;
    if (!el) return;
    setHeaderHeight(el.offsetHeight);
    observer?.observe(el);
    return () => observer?.unobserve(el);
  }, [observer, header]);
  return { heights, measured, headerHeight, observer, observe, rowElements };
}

interface AnchoringInput {
  scroller: React.RefObject<HTMLDivElement | null>;
  anchor: React.RefObject<{ key: string; delta: number; inset: number } | null>;
  keys: string[];
  items: readonly VirtualItem[];
  index: Map<string, number>;
  offsets: Float64Array;
  heights: React.RefObject<Map<string, number>>;
  headerHeight: number;
  rowElements: React.RefObject<Map<string, HTMLElement>>;
}

/** The row that keeps its place, and where it puts the top of the viewport. */
function useAnchoring({ scroller, anchor, keys, items, index, offsets, heights, headerHeight, rowElements }: AnchoringInput) {
  const rememberAnchor = useCallback(() => {
    const el = scroller.current;
    if (!el || keys.length === 0) return;
    const y = Math.max(0, el.scrollTop - headerHeight);
    const i = anchorRow(items, offsets, heights.current, y, y + el.clientHeight);
    const inset = contentInset(rowElements.current.get(keys[i])) ?? 0;
    anchor.current = { key: keys[i], delta: el.scrollTop - (offsets[i] + headerHeight + inset), inset };
  }, [keys, items, offsets, headerHeight]);

  // Where the remembered row puts the top of the viewport; null when that row is gone. The
  // row's content is what stays still: a message that joins the group of older ones landing
  // above it loses the gap over its header, and the reader's place must not move with it.
  const anchoredTop = useCallback(() => {
    const a = anchor.current;
    const i = a ? index.get(a.key) : undefined;
    if (!a || i === undefined) return null;
    a.inset = contentInset(rowElements.current.get(a.key)) ?? a.inset;
    return offsets[i] + headerHeight + a.inset + a.delta;
  }, [index, offsets, headerHeight]);

  // The anchor changes only when the view leaves the place it describes (the reader scrolled,
  // or the browser clamped the position). A re-layout, and the scroll event of its own
  // correction, keep it: re-chosen then, it would pass to a row of a page just landed above,
  // drawn at an estimate, and measuring that row would push the row in view down.
  const updateAnchor = useCallback(() => {
    const el = scroller.current;
    const want = anchoredTop();
    if (el && want !== null && Math.abs(el.scrollTop - want) <= 1) return;
    rememberAnchor();
  }, [anchoredTop, rememberAnchor]);
  return { anchoredTop, updateAnchor };
}

interface RowsInput<T extends VirtualItem> {
  items: T[];
  offsets: Float64Array;
  view: { top: number; height: number };
  headerHeight: number;
  overscan: number;
  observe: (el: HTMLElement | null) => (() => void) | undefined;
  renderItem: (item: T) => ReactNode;
}

/** The rows near the viewport, each at its offset. */
function visibleRows<T extends VirtualItem>({ items, offsets, view, headerHeight, overscan, observe, renderItem }: RowsInput<T>): ReactNode[] {
  const viewport = view.height || 800;
  const top = Math.max(0, view.top - headerHeight);
  const first = Math.max(0, rowAt(offsets, top) - overscan);
  const last = Math.min(items.length - 1, rowAt(offsets, top + viewport) + overscan);
  const rows: ReactNode[] = [];
  for (let i = first; i <= last && items.length > 0; i++) {
    const item = items[i];
    rows.push(
      <Row key={item.key} k={item.key} top={offsets[i]} observe={observe}>
        {renderItem(item)}
      </Row>,
    );
  }
  return rows;
}

function VirtualLogInner<T extends VirtualItem>(props: Props<T>, handle: React.Ref<VirtualLogHandle>) {
  const { items, estimate, overscan = 10, follow, renderItem, onScrollState, onUserInput, header, className } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const { heights, measured, headerHeight, observe, rowElements } = useRowMeasuring(headerRef, header);
  // The row that keeps its place: the viewport top sits `delta` px below the top of its content
  // (its first child's box), which lies `inset` px into the row.
  const anchor = useRef<{ key: string; delta: number; inset: number } | null>(null);
  const followRef = useRef(follow);
  followRef.current = follow;

  const keys = useMemo(() => items.map((i) => i.key), [items]);
  const index = useMemo(() => new Map(keys.map((k, i) => [k, i])), [keys]);
  const offsets = useMemo(() => layoutOffsets(keys, heights.current, estimate), [keys, measured, estimate]);
  const total = offsets[offsets.length - 1] + headerHeight;


  const readState = useCallback((): ScrollState => {
    const el = scroller.current;
    if (!el) return { top: 0, fromBottom: 0, viewport: 0, content: 0 };
    return { top: el.scrollTop, fromBottom: el.scrollHeight - el.clientHeight - el.scrollTop, viewport: el.clientHeight, content: el.scrollHeight };
  }, []);


  const { anchoredTop, updateAnchor } = useAnchoring({ scroller, anchor, keys, items, index, offsets, heights, headerHeight, rowElements });

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    updateAnchor();
    onScrollState?.(readState());
  }, [updateAnchor, onScrollState, readState]);

  // After every re-layout: keep the end in view while following, else keep the anchored row still.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (followRef.current) {
      const end = el.scrollHeight - el.clientHeight;
      if (Math.abs(el.scrollTop - end) > 1) el.scrollTop = end;
    } else {
      const want = anchoredTop();
      if (want !== null && Math.abs(el.scrollTop - want) > 1) el.scrollTop = want;
    }
    if (view.top !== el.scrollTop || view.height !== el.clientHeight) setView({ top: el.scrollTop, height: el.clientHeight });
    updateAnchor();
    onScrollState?.(readState());
  }, [offsets, headerHeight, follow]);

  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const r = new ResizeObserver(() => onScroll());
    r.observe(el);
    return () => r.disconnect();
  }, [onScroll]);

  useImperativeHandle(
    handle,
    () => ({
      scrollToEnd() {
        const el = scroller.current;
        if (el) el.scrollTop = el.scrollHeight;
      },
      scrollToKey(key: string) {
        const el = scroller.current;
        const i = index.get(key);
        if (!el || i === undefined) return false;
        const h = offsets[i + 1] - offsets[i];
        el.scrollTop = Math.max(0, offsets[i] + headerHeight + h / 2 - el.clientHeight / 2);
        anchor.current = null;
        onScroll();
        return true;
      },
      state: readState,
      element: () => scroller.current,
    }),
    [index, offsets, headerHeight, onScroll, readState],
  );


  const rows = visibleRows({ items, offsets, view, headerHeight, overscan, observe, renderItem });
  return (
    <div
      ref={scroller}
      className={`vlog ${className ?? ''}`}
      onScroll={onScroll}
      onWheel={onUserInput}
      onTouchStart={onUserInput}
      onPointerDown={onUserInput}
      onKeyDown={onUserInput}
      data-testid="message-log"
      data-rows={items.length}
    >
      <div className="vlog-content" style={{ height: total }}>
        <div ref={headerRef} className="vlog-header">
          {header}
        </div>
        <div className="vlog-rows" style={{ top: headerHeight }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

export const VirtualLog = forwardRef(VirtualLogInner) as <T extends VirtualItem>(props: Props<T> & { ref?: React.Ref<VirtualLogHandle> }) => ReactNode;
