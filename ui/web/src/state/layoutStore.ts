import { makeAutoObservable } from 'mobx';

import { readLocal, readWidth, writeLocal } from './storage';

export const SIDEBAR_WIDTH_KEY = 'venlox.layout.sidebarWidthPx';
export const RIGHT_PANEL_WIDTH_KEY = 'venlox.layout.rightPanelWidthPx';
export const SIDEBAR_OPEN_KEY = 'venlox.sidebar_open_by_default';
export const COLLAPSED_GROUPS_KEY = 'venlox.sidebar.collapsedGroups';
export const COLLAPSED_CATEGORIES_KEY = 'venlox.sidebar.collapsedCategories';
export const MIN_PANEL = 50;

const rightPanelOpenKey = (userId: string | null) => `venlox-right-panel-open:${userId ?? 'anon'}`;

function readIdList(key: string): string[] {
  try {
    const v = JSON.parse(readLocal(key) ?? '[]');
    return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** Largest width a panel may take: the window minus the other panel minus 50 px of page. */
export function maxPanelWidth(windowWidth: number, otherPanelWidth: number): number {
  return Math.max(MIN_PANEL, windowWidth - otherPanelWidth - MIN_PANEL);
}

/** Widths, open states and collapsed groups of the layout's panels. */
export class LayoutStore {
  sidebarWidth: number | null = readWidth(SIDEBAR_WIDTH_KEY);
  rightPanelWidth: number | null = readWidth(RIGHT_PANEL_WIDTH_KEY);
  sidebarMeasured = 0;
  rightPanelMeasured = 0;
  sidebarOpen = readLocal(SIDEBAR_OPEN_KEY) !== 'false';
  rightPanelOpenByUser: Record<string, boolean | null> = {};
  collapsedGroups: string[] = readIdList(COLLAPSED_GROUPS_KEY);
  collapsedCategories: string[] = readIdList(COLLAPSED_CATEGORIES_KEY);

  constructor() {
    makeAutoObservable(this);
  }

  setSidebarWidth(px: number | null) {
    this.sidebarWidth = px;
    writeLocal(SIDEBAR_WIDTH_KEY, px === null ? null : String(px));
  }

  setRightPanelWidth(px: number | null) {
    this.rightPanelWidth = px;
    writeLocal(RIGHT_PANEL_WIDTH_KEY, px === null ? null : String(px));
  }

  setMeasured(panel: 'sidebar' | 'right', px: number) {
    if (panel === 'sidebar') this.sidebarMeasured = px;
    else this.rightPanelMeasured = px;
  }

  setSidebarOpen(open: boolean) {
    this.sidebarOpen = open;
  }

  /** The preference rewrites the stored default whenever it changes. */
  applySidebarPreference(open: boolean) {
    writeLocal(SIDEBAR_OPEN_KEY, open ? 'true' : 'false');
  }

  rememberedRightPanelOpen(userId: string | null): boolean | null {
    const key = rightPanelOpenKey(userId);
    if (key in this.rightPanelOpenByUser) return this.rightPanelOpenByUser[key];
    const v = readLocal(key);
    return v === 'true' ? true : v === 'false' ? false : null;
  }

  setRightPanelOpen(userId: string | null, open: boolean) {
    const key = rightPanelOpenKey(userId);
    this.rightPanelOpenByUser[key] = open;
    writeLocal(key, open ? 'true' : 'false');
  }

  toggleGroupCollapsed(groupId: string) {
    this.collapsedGroups = this.collapsedGroups.includes(groupId)
      ? this.collapsedGroups.filter((g) => g !== groupId)
      : [...this.collapsedGroups, groupId];
    writeLocal(COLLAPSED_GROUPS_KEY, JSON.stringify(this.collapsedGroups));
  }

  toggleCategoryCollapsed(categoryId: string) {
    this.collapsedCategories = this.collapsedCategories.includes(categoryId)
      ? this.collapsedCategories.filter((c) => c !== categoryId)
      : [...this.collapsedCategories, categoryId];
    writeLocal(COLLAPSED_CATEGORIES_KEY, JSON.stringify(this.collapsedCategories));
  }

  /** After a window resize both stored widths are clamped so both panels and 50 px of page fit. */
  clampToWindow(windowWidth: number) {
    if (this.sidebarWidth !== null) {
      const max = maxPanelWidth(windowWidth, this.rightPanelMeasured);
      if (this.sidebarWidth > max) this.setSidebarWidth(max);
    }
    if (this.rightPanelWidth !== null) {
      const max = maxPanelWidth(windowWidth, this.sidebarWidth ?? this.sidebarMeasured);
      if (this.rightPanelWidth > max) this.setRightPanelWidth(max);
    }
  }
}

export const layoutStore = new LayoutStore();
