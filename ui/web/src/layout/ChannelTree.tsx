// A group's channel tree in the sidebar: the channels without a category, then each category
// with its channels. Admins arrange channels and categories by dragging or with Alt+Up/Down;
// every change shows at once and is put back when the program refuses it.
import { Link, useNavigate } from '@tanstack/react-router';
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { invoke } from '../bridge/bridge';
import { Icon } from '../components/Icon';
import {
  addPendingCategory,
  applyMove,
  channelBlocks,
  confirmCategory,
  deleteCategory,
  dropMove,
  dropSlot,
  isGroupAdmin,
  isPendingCategory,
  keyboardMove,
  renameCategory,
  type Category,
  type Channel,
  type Dragged,
  type Group,
  type Half,
  type Move,
  type RowRef,
} from '../groups/model';
import { changeGroupAtOnce, useGroupAliases } from '../groups/queries';
import { appStore } from '../state/appStore';
import { layoutStore } from '../state/layoutStore';
import { warmUpVoice } from '../duties/voiceWarmUp';
import { VoiceMembers } from '../voice/VoiceMembers';

/** A voice channel the pointer or the selection rests on is warmed up for a quick join. */
function warmVoiceChannel(channelId: string) {
  const user = appStore.currentUser;
  if (user) warmUpVoice(channelId, user.id, appStore.username || user.id);
}

/** A press must travel this far before it becomes a drag. */
export const DRAG_THRESHOLD_PX = 5;

interface DragState {
  item: Dragged;
  startX: number;
  startY: number;
  dragging: boolean;
  over: { row: RowRef; half: Half } | null;
}

const channelPath = (g: Group, c: Channel) => (c.channel_type === 'voice' ? `/groups/${g.id}/voice/${c.id}` : `/groups/${g.id}/channels/${c.id}`);

/** The row under a point, and whether the point is in its upper or lower half. */
function rowAt(x: number, y: number, groupId: string): { row: RowRef; half: Half } | null {
  const el = document.elementFromPoint(x, y)?.closest<HTMLElement>('[data-tree-row]');
  if (!el || el.dataset.group !== groupId) return null;
  const rect = el.getBoundingClientRect();
  const kind = el.dataset.treeRow === 'category' ? 'category' : 'channel';
  return { row: { kind, id: el.dataset.id ?? '' }, half: y < rect.top + rect.height / 2 ? 'upper' : 'lower' };
}

function Badge({ count }: { count: number }) {
  if (count <= 0) return null;
  return <span className="badge">{count > 99 ? '99' : count}</span>;
}

/** The inline "Category name" field: Enter with a non-blank name creates it, Escape closes. */
export function NewCategoryField({ onCreate, onClose }: { onCreate: (name: string) => void; onClose: () => void }) {
  const { t } = useTranslation('nav');
  const [name, setName] = useState('');
  return (
    <input
      className="sidebar-inline-field"
      autoFocus
      maxLength={100}
      value={name}
      placeholder={t('sidebar.categoryName')}
      aria-label={t('sidebar.categoryName')}
      onChange={(e) => setName(e.target.value)}
      onBlur={onClose}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
        if (e.key !== 'Enter' || name.trim() === '') return;
        onCreate(name.trim());
        onClose();
      }}
    />
  );
}

function RenameCategoryField({ category, onSave, onClose }: { category: Category; onSave: (name: string) => void; onClose: () => void }) {
  const [name, setName] = useState(category.name);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  return (
    <input
      ref={input}
      className="sidebar-inline-field"
      maxLength={100}
      value={name}
      aria-label={category.name}
      onChange={(e) => setName(e.target.value)}
      onBlur={onClose}
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
        if (e.key !== 'Enter') return;
        const trimmed = name.trim();
        if (trimmed !== '' && trimmed !== category.name) onSave(trimmed);
        onClose();
      }}
    />
  );
}

function DeleteCategoryConfirm({ category, count, onDelete, onClose }: { category: Category; count: number; onDelete: () => Promise<void>; onClose: () => void }) {
  const { t } = useTranslation('channels');
  const [busy, setBusy] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => root.current?.querySelector<HTMLElement>('button')?.focus(), []);
  return (
    <div ref={root} className="sidebar-confirm" role="alertdialog" onKeyDown={(e) => e.key === 'Escape' && !busy && onClose()} data-testid="delete-category">
      <strong>{t('tree.deleteQuestion', { name: category.name })}</strong>
      <span className="muted">{count > 0 ? t('tree.channelsMove', { count }) : t('tree.noChannels')}</span>
      <span className="sidebar-confirm-actions">
        <button
          type="button"
          className="btn btn-xs btn-danger"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            await onDelete();
            onClose();
          }}
        >
          {busy ? t('tree.deleting') : t('tree.delete')}
        </button>
        <button type="button" className="btn btn-xs btn-ghost" disabled={busy} onClick={onClose}>
          {t('tree.cancel')}
        </button>
      </span>
    </div>
  );
}

function CategoryOptions({ name, onRename, onDelete }: { name: string; onRename: () => void; onDelete: () => void }) {
  const { t } = useTranslation('channels');
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const close = (e: PointerEvent) => !menu.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener('pointerdown', close);
    return () => window.removeEventListener('pointerdown', close);
  }, [open]);
  return (
    <span className="sidebar-add" ref={menu}>
      <button type="button" className="sidebar-chevron" aria-label={t('tree.optionsFor', { name })} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <Icon name="settings" size={12} />
      </button>
      {open && (
        <div className="sidebar-add-menu" role="menu" onKeyDown={(e) => e.key === 'Escape' && setOpen(false)}>
          <button type="button" role="menuitem" onClick={() => (setOpen(false), onRename())}>
            {t('tree.renameCategory')}
          </button>
          <button type="button" role="menuitem" onClick={() => (setOpen(false), onDelete())}>
            {t('tree.deleteCategory')}
          </button>
        </div>
      )}
    </span>
  );
}

/** Changes of the arrangement, drawn at once and undone with a line when the program refuses them. */
function useArrangementChanges(group: Group, userId: string | undefined) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const [error, setError] = useState<string | null>(null);
  const change = async (failureKey: string, apply: (g: Group) => Group, send: () => Promise<unknown>, settle?: (g: Group, answer: unknown) => Group) => {
    setError(null);
    try {
      await changeGroupAtOnce(qc, userId, group.id, apply, send, settle);
    } catch (e) {
      console.error('[channels] arrangement change failed', e);
      setError(t(failureKey));
    }
  };

  const runMove = (m: Move) => {
    const requesterId = userId ?? '';
    void change(
      'tree.moveFailed',
      (g) => applyMove(g, m),
      () =>
        m.kind === 'channel'
          ? invoke('move_channel', { groupId: group.id, channelId: m.channelId, categoryId: m.categoryId, position: m.position, requesterId })
          : invoke('move_channel_category', { groupId: group.id, categoryId: m.categoryId, position: m.position, requesterId }),
    );
  };

  const createCategory = (name: string) => {
    void change(
      'tree.createFailed',
      (g) => addPendingCategory(g, name, Date.now()).group,
      () => invoke<Category>('create_channel_category', { groupId: group.id, name, requesterId: userId ?? '' }),
      (g, answer) => (answer && typeof answer === 'object' ? confirmCategory(g, answer as Category) : g),
    );
  };
  return { error, change, runMove, createCategory };
}

/**
 * Pointer arrangement: a press on a row becomes a drag after the threshold; the click that
 * ends a drag is swallowed; Escape cancels.
 */
function useTreeDrag(group: Group, runMove: (m: Move) => void) {
  const [drag, setDrag] = useState<DragState | null>(null);
  // The pointer's latest state, ahead of the last render: a busy page may take the queued
  // moves and the release before it draws them, and the drop must land where it was let go.
  const dragRef = useRef<DragState | null>(null);
  dragRef.current = drag;
  const setDragNow = (next: DragState | null) => {
    dragRef.current = next;
    setDrag(next);
  };
  const groupRef = useRef(group);
  groupRef.current = group;
  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      const dragging = d.dragging || Math.hypot(e.clientX - d.startX, e.clientY - d.startY) >= DRAG_THRESHOLD_PX;
      setDragNow({ ...d, dragging, over: dragging ? rowAt(e.clientX, e.clientY, groupRef.current.id) : null });
    };
    const up = () => {
      const d = dragRef.current;
      setDragNow(null);
      if (!d?.dragging) return;
      const swallow = (e: MouseEvent) => {
        e.preventDefault();
        e.stopPropagation();
      };
      window.addEventListener('click', swallow, { capture: true, once: true });
      setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
      if (!d.over) return;
      const slot = dropSlot(groupRef.current, d.item, d.over.row, d.over.half);
      const m = slot && dropMove(groupRef.current, d.item, slot);
      if (m) runMove(m);
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setDragNow(null);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('keydown', key);
    };
  }, [drag !== null]); // eslint-disable-line react-hooks/exhaustive-deps
  return { drag, setDragNow };
}

/** The drop line a row shows under the pointer: before or after it. */
function dropEdgeClass(drag: DragState | null, row: RowRef) {
  const over = drag?.dragging ? drag.over : null;
  if (!over || over.row.kind !== row.kind || over.row.id !== row.id) return '';
  return over.half === 'upper' ? ' drop-before' : ' drop-after';
}

function draggedClass(drag: DragState | null, row: RowRef) {
  return drag?.dragging && drag.item.kind === row.kind && drag.item.id === row.id ? ' is-dragged' : '';
}

interface ChannelRowInput {
  group: Group;
  pathname: string;
  muted: ReadonlySet<string>;
  aliases: ReturnType<typeof useGroupAliases>['data'];
  t: TFunction;
  rowClass: (row: RowRef) => string;
  rowHandlers: (item: Dragged) => object;
}

/** A channel's row: its link, and under a voice channel the people in it. */
function channelRowFor(c: Channel, { group, pathname, muted, aliases, t, rowClass, rowHandlers }: ChannelRowInput): ReactNode {
  const to = channelPath(group, c);
  const voice = c.channel_type === 'voice';
  const isMuted = muted.has(c.id);
  const row: RowRef = { kind: 'channel', id: c.id };
  const link = (
    <Link
      key={c.id}
      to={to}
      onPointerEnter={voice ? () => warmVoiceChannel(c.id) : undefined}
      onFocus={voice ? () => warmVoiceChannel(c.id) : undefined}
      data-tree-row="channel"
      data-group={group.id}
      data-id={c.id}
      draggable={false}
      className={`sidebar-row sidebar-channel${c.category_id && group.categories.some((k) => k.id === c.category_id) ? ' in-category' : ''}${pathname === to ? ' is-active' : ''}${isMuted ? ' is-muted' : ''}${rowClass(row)}`}
      {...rowHandlers(row)}
    >
      <Icon name={voice ? 'volume' : 'hash'} size={14} />
      <bdi className="sidebar-label">{c.name}</bdi>
      {!voice && <Badge count={appStore.unreadCounts[c.id] ?? 0} />}
      {isMuted && <span className="sidebar-muted-mark">{t('tree.muted')}</span>}
    </Link>
  );
  if (!voice) return link;
  return (
    <div key={c.id} className="sidebar-voice-entry">
      {link}
      <VoiceMembers channelId={c.id} nameOf={(id, name) => aliases?.[id]?.display_name || name} />
    </div>
  );
}

export const ChannelTree = observer(function ChannelTree({
  group,
  pathname,
  muted,
  newCategoryOpen,
  onCloseNewCategory,
}: {
  group: Group;
  pathname: string;
  muted: ReadonlySet<string>;
  newCategoryOpen: boolean;
  onCloseNewCategory: () => void;
}) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  const aliases = useGroupAliases(group.id, userId).data;
  const admin = isGroupAdmin(group);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const { error, change, runMove, createCategory } = useArrangementChanges(group, userId);
  const { drag, setDragNow } = useTreeDrag(group, runMove);



  const rowHandlers = (item: Dragged) =>
    admin && !(item.kind === 'category' && isPendingCategory(item.id))
      ? {
          onPointerDown: (e: React.PointerEvent) => {
            if (e.button !== 0 || (e.target as HTMLElement).closest('button, input')) return;
            setDragNow({ item, startX: e.clientX, startY: e.clientY, dragging: false, over: null });
          },
          onKeyDown: (e: React.KeyboardEvent) => {
            if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
            e.preventDefault();
            const m = keyboardMove(group, item, e.key === 'ArrowUp' ? 'up' : 'down');
            if (m) runMove(m);
          },
        }
      : {};


  const voiceChannelId = appStore.voiceState.kind === 'idle' ? null : appStore.voiceState.channelId;
  const dropEdge = (row: RowRef) => dropEdgeClass(drag, row);
  const isDragged = (row: RowRef) => draggedClass(drag, row);
  const channelRow = (c: Channel): ReactNode =>
    channelRowFor(c, { group, pathname, muted, aliases, t, rowClass: (row) => `${dropEdge(row)}${isDragged(row)}`, rowHandlers });


  const blocks = channelBlocks(group);
  return (
    <div className="channel-tree" data-testid={`channel-tree-${group.id}`}>
      {newCategoryOpen && <NewCategoryField onCreate={createCategory} onClose={onCloseNewCategory} />}
      {blocks.map((block) => {
        if (!block.category) return <div key="uncategorised">{block.channels.map(channelRow)}</div>;
        const k = block.category;
        const pending = isPendingCategory(k.id);
        const collapsed = layoutStore.collapsedCategories.includes(k.id);
        const row: RowRef = { kind: 'category', id: k.id };
        const visible = collapsed
          ? block.channels.filter((c) => pathname === channelPath(group, c) || c.id === voiceChannelId)
          : block.channels;
        const unread = block.channels.filter((c) => c.channel_type === 'text').reduce((n, c) => n + (appStore.unreadCounts[c.id] ?? 0), 0);
        return (
          <div key={k.id} className="sidebar-category">
            {renaming === k.id ? (
              <RenameCategoryField
                category={k}
                onClose={() => setRenaming(null)}
                onSave={(name) =>
                  void change(
                    'tree.renameFailed',
                    (g) => renameCategory(g, k.id, name),
                    () => invoke('rename_channel_category', { groupId: group.id, categoryId: k.id, name, requesterId: userId ?? '' }),
                  )
                }
              />
            ) : (
              <div
                className={`sidebar-row sidebar-category-row${pending ? ' is-pending' : ''}${dropEdge(row)}${isDragged(row)}`}
                data-tree-row="category"
                data-group={group.id}
                data-id={k.id}
                tabIndex={admin && !pending ? 0 : -1}
                {...rowHandlers(row)}
              >
                <button
                  type="button"
                  className="sidebar-chevron"
                  aria-label={t(collapsed ? 'nav:sidebar.expand' : 'nav:sidebar.collapse', { name: k.name })}
                  onClick={() => layoutStore.toggleCategoryCollapsed(k.id)}
                >
                  <Icon name={collapsed ? 'chevronRight' : 'chevronDown'} size={12} className="mirror-rtl" />
                </button>
                <bdi className="sidebar-label sidebar-category-name">{k.name}</bdi>
                {collapsed && <Badge count={unread} />}
                {admin && !pending && (
                  <>
                    <button
                      type="button"
                      className="sidebar-chevron"
                      aria-label={t('tree.newChannelIn', { name: k.name })}
                      onClick={() => {
                        appStore.selectGroup(group.id);
                        appStore.setNewChannelCategoryId(k.id);
                        void navigate({ to: '/groups/$groupId/channels/new', params: { groupId: group.id } });
                      }}
                    >
                      <Icon name="plus" size={12} />
                    </button>
                    <CategoryOptions name={k.name} onRename={() => setRenaming(k.id)} onDelete={() => setDeleting(k.id)} />
                  </>
                )}
              </div>
            )}
            {deleting === k.id && (
              <DeleteCategoryConfirm
                category={k}
                count={block.channels.length}
                onClose={() => setDeleting(null)}
                onDelete={() =>
                  change(
                    'tree.deleteFailed',
                    (g) => deleteCategory(g, k.id),
                    () => invoke('delete_channel_category', { groupId: group.id, categoryId: k.id, requesterId: userId ?? '' }),
                  )
                }
              />
            )}
            {visible.map(channelRow)}
          </div>
        );
      })}
      {error && (
        <div className="sidebar-tree-error danger" role="alert" data-testid="tree-error">
          {error}
        </div>
      )}
    </div>
  );
});
