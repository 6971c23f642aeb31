// The page body of one conversation: the message log (pages read from the local database,
// merged with local rows and the window around a jumped-to message), the typing line and the
// composer. Channel and direct-message pages put it under their headers.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useNavigate, useSearch } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { invoke } from '../bridge/bridge';
import { readsRightToLeft } from '../components/arrowKeys';
import { useBlockedIds, usePeerVerifications } from '../dms/queries';
import { dismissKeyChange } from '../dms/safety';
import { formatDayLabel } from '../i18n/format';
import { useRightPanel } from '../layout/useRightPanel';
import { usePreferences } from '../prefs/usePreferences';
import { unreadKey } from '../queries';
import type { RootSearch } from '../router/routes';
import { appStore } from '../state/appStore';
import { useRootFontPx } from '../theme/useRootFontPx';
import {
  readAroundPage, readNewerPage, readOlderPage, readPageReactions, useFirstPage, useKeyChangeNotices, useReceipts, useThreadSummaries, type LogTarget,
} from './cache';
import { Composer } from './composer/Composer';
import { pendingChanges } from './composer/pendingChanges';
import './conversation.css';
import { ingestConversation } from './ingestPacing';
import { jumpRequest } from './jumpRequest';
import { logNavigation, navKeyOf, type NavPosition } from './logNavigation';
import { openHeldMessage } from './openMessage';
import { resolveMessageLink } from './permalink';
import type { Message } from './message';
import { MessageRow, UndecryptableRow, type RowContext } from './MessageRow';
import { originCarriers, withTrustedOrigin, type PersonInfo } from './rowModel';
import {
  buildItems, LIVE, newArrivals, noticesInRange, olderCursor, receiptLine, visibleMessages, windowKey, withAroundPage, withNewerPage, withOlderPage, withPendingChanges,
  type KeyChangeNotice, type LogItem, type LogWindow, type Receipt,
} from './timeline';
import { useDiscordClaimers } from './discordClaims';
import { typingLine } from './timeline';
import { typingStore } from './typingStore';
import { VirtualLog, type ScrollState, type VirtualLogHandle } from './VirtualLog';
import { useWindowActive } from './windowActive';

export interface ConversationViewProps {
  target: LogTarget;
  /** Everyone who may appear as an author, by user id (names, aliases, bots, join times). */
  people: ReadonlyMap<string, PersonInfo>;
  adminIds?: ReadonlySet<string>;
  viewerIsAdmin?: boolean;
  creatorId?: string | null;
  /** Peers of a direct message (key-change notices, receipts). */
  peerIds?: string[];
  memberCount?: number;
  /** A pending message request shows no stored link previews. */
  showPreviews?: boolean;
}

const HIGHLIGHT_MS = 1_800;
const RECEIPT_BATCH_MS = 600;
const INGEST_EVERY_MS = 5_000;
const FIRST_REACTIONS_WAIT_MS = 150;
const NOBODY: ReadonlySet<string> = new Set();
const NO_IDS: string[] = [];
const NO_NOTICES: KeyChangeNotice[] = [];
const NO_RECEIPTS: Receipt[] = [];
// A conversation is marked read at most this often, so counts that stay up do not keep it busy.
const MARK_READ_GAP_MS = 2_000;
// Conversations whose log has been shown: only the very first load waits for reactions.
const shownOnce = new Set<string>();

function DayDivider({ time, lang }: { time: number; lang: string }) {
  const { t } = useTranslation('chat');
  return (
    <div className="day-divider" role="separator">
      <span>{formatDayLabel(lang, new Date(time), new Date(), { today: t('day.today'), yesterday: t('day.yesterday') })}</span>
    </div>
  );
}

// Dismiss stays offered while the lists still mark the peer, that is until the user verifies
// the new key or dismisses the change.
function KeyChangeRow({ peerId, name, time, lang, onVerify }: { peerId: string; name: string | null; time: number; lang: string; onVerify: () => void }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const unanswered = usePeerVerifications(true).data?.[peerId]?.key_changed === true;
  return (
    <div className="key-change-notice" data-testid="key-change-notice">
      <span>{t('notice.keyChanged', { name: name ? `@${name}` : t('notice.thisContact') })}</span>{' '}
      <button type="button" className="link-button" onClick={onVerify}>
        {t('notice.verify')}
      </button>{' '}
      {unanswered && (
        <>
          <button type="button" className="link-button" onClick={() => void dismissKeyChange(qc, peerId).catch((e) => console.warn('[safety] dismiss_key_change:', e))}>
            {t('notice.dismiss')}
          </button>{' '}
        </>
      )}
      <time className="muted">{new Date(time).toLocaleTimeString(lang, { hour: 'numeric', minute: '2-digit' })}</time>
    </div>
  );
}

/** Stands in for the notices a failed read could not show, so the log never reads as "no key changed". */
function NoticesFailedRow({ onRetry }: { onRetry: () => void }) {
  const { t } = useTranslation('chat');
  return (
    <div className="key-change-notice muted" role="alert" data-testid="key-change-notices-failed">
      <span>{t('notice.loadFailed')}</span>{' '}
      <button type="button" className="link-button" onClick={onRetry}>
        {t('log.retry')}
      </button>
    </div>
  );
}

const TypingLine = observer(function TypingLine({ storeKey }: { storeKey: string }) {
  const { t } = useTranslation('chat');
  const [, tick] = useState(0);
  const line = typingLine(typingStore.names(storeKey));
  // Entries expire by time alone: look again every second while someone is typing.
  useEffect(() => {
    if (!line) return;
    const timer = setInterval(() => tick((n) => n + 1), 1_000);
    return () => clearInterval(timer);
  }, [line]);
  return (
    <div className="typing-line muted" data-testid="typing-line" aria-live="polite">
      {line ? t(line.key, line.values) : '\u00a0'}
    </div>
  );
});

type SetWin = (change: (w: LogWindow) => LogWindow) => void;
type FirstPage = ReturnType<typeof useFirstPage>;
type Page = FirstPage['data'];

/** Ingest on opening, on window focus and every 5 s while the conversation is on screen. */
function useConversationIngest(qc: QueryClient, target: LogTarget, viewerId: string, key: string) {
  useEffect(() => {
    if (!viewerId) return;
    const ingest = () => void ingestConversation(qc, target, viewerId);
    ingest();
    const onFocus = () => ingest();
    window.addEventListener('focus', onFocus);
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') ingest();
    }, INGEST_EVERY_MS);
    return () => {
      window.removeEventListener('focus', onFocus);
      clearInterval(timer);
    };
    // The target is identified by its key.
  }, [key, viewerId, qc]);
}

/** Reactions of a page in one call; the very first load waits at most 150 ms for them. Says for which key they are in. */
function usePageReactions(page: Page, qc: QueryClient, key: string) {
  const [reactionsReady, setReactionsReady] = useState<string | null>(null);
  useEffect(() => {
    if (!page) return;
    const reading = readPageReactions(qc, page.messages).catch((e) => console.warn('[reactions] get_reactions_for_messages failed', e));
    if (reactionsReady === key) return;
    const timer = setTimeout(() => setReactionsReady(key), FIRST_REACTIONS_WAIT_MS);
    void reading.then(() => setReactionsReady(key));
    return () => clearTimeout(timer);
  }, [page, qc, key]);
  return reactionsReady;
}

interface LogItemsInput {
  win: LogWindow;
  page: Page;
  people: ReadonlyMap<string, PersonInfo>;
  adminIds: ReadonlySet<string>;
  peerIds: string[];
  isDm: boolean;
  conversationId: string;
  viewerId: string;
  memberCount: number;
}

/** The rows the log shows: the window's messages with the pending changes, the notices, the receipt line. */
function useLogItems({ win, page, people, adminIds, peerIds, isDm, conversationId, viewerId, memberCount }: LogItemsInput) {
  const liveTail = win.mode === 'live';
  const edits = pendingChanges.pendingEdits;
  const deletions = pendingChanges.pendingDeletions;
  const discards = pendingChanges.pendingDiscards;
  // A row's origin names its author only when its sender may bring one in (an admin or a bot).
  const carriers = useMemo(() => originCarriers(people, adminIds), [people, adminIds]);
  const messages = useMemo(
    () =>
      withPendingChanges(visibleMessages(win, page?.messages ?? []), edits, deletions, Date.now(), discards).map((m) =>
        withTrustedOrigin(m, carriers),
      ),
    [win, page, edits, deletions, discards, edits.size, deletions.size, discards.size, carriers],
  );
  const byId = useMemo(() => new Map(messages.map((m) => [m.id, m])), [messages]);
  const noticeRead = useKeyChangeNotices(peerIds, isDm);
  const notices = noticeRead.data ?? NO_NOTICES;
  const items = useMemo(() => {
    const cursorOlder = olderCursor(win, page);
    const shownNotices = isDm ? noticesInRange(notices, messages, cursorOlder !== null && win.mode === 'live' ? win.fetched : cursorOlder !== null, win.mode === 'anchored' && win.newerCursor !== null) : [];
    return buildItems(messages, shownNotices);
  }, [messages, notices, isDm, win, page]);
  const threadCounts = useThreadSummaries(conversationId).data ?? {};
  const receipts = useReceipts(conversationId, isDm).data ?? NO_RECEIPTS;
  const receipt = useMemo(() => (isDm ? receiptLine(messages, receipts, viewerId, memberCount, !liveTail) : null), [isDm, messages, receipts, viewerId, memberCount, liveTail]);
  return { liveTail, messages, byId, noticeRead, items, threadCounts, receipt };
}

/** Keyboard navigation through the log's rows and their actions. */
function useLogKeyboard(key: string, items: LogItem[], log: React.RefObject<VirtualLogHandle | null>) {
  const logRoot = useRef<HTMLDivElement>(null);
  const navItems = useRef(items);
  navItems.current = items;
  useEffect(() => {
    const rowOf = (id: string) => logRoot.current?.querySelector<HTMLElement>(`.message-row[data-message-id="${CSS.escape(id)}"]`) ?? null;
    const actionsOf = (id: string) => Array.from(rowOf(id)?.querySelectorAll<HTMLElement>('.message-actions [data-nav]') ?? []);
    const focusSoon = (find: () => HTMLElement | null | undefined) => {
      // A row scrolled into view is drawn on the next frame.
      const el = find();
      if (el) return el.focus({ preventScroll: false });
      requestAnimationFrame(() => requestAnimationFrame(() => find()?.focus()));
    };
    const show = (at: NavPosition) => {
      if (at.kind === 'composer') {
        window.dispatchEvent(new Event('venlox:focus-chat-input'));
        return;
      }
      log.current?.scrollToKey(at.id);
      if (at.kind === 'message') focusSoon(() => rowOf(at.id));
      else focusSoon(() => actionsOf(at.id)[at.action]);
    };
    return logNavigation.register({
      log: () => ({
        ids: navItems.current.flatMap((item) => (item.kind === 'message' ? [item.message.id] : [])),
        actionCount: (id) => actionsOf(id).length,
        rtl: readsRightToLeft(logRoot.current),
      }),
      show,
    });
    // Another conversation starts with nothing selected.
  }, [key]);
  const selectedId = logNavigation.selectedId;
  const onLogKeyDown = (e: React.KeyboardEvent) => {
    if (!logNavigation.selectedId) return;
    // Menus, the emoji picker and the reaction breakdown keep their own keys.
    if ((e.target as HTMLElement).closest('[role="menu"], .message-picker, .reaction-breakdown')) return;
    const navKey = navKeyOf(e.key);
    if (!navKey || (navKey === 'leave' && e.key === 'Tab' && e.shiftKey)) return;
    e.preventDefault();
    logNavigation.press(navKey);
  };
  const onLogBlur = (e: React.FocusEvent) => {
    if (!logRoot.current?.contains(e.relatedTarget as Node | null)) logNavigation.cancel();
  };
  return { logRoot, selectedId, onLogKeyDown, onLogBlur };
}

interface PagingInput {
  win: LogWindow;
  page: Page;
  target: LogTarget;
  conversationId: string;
  setWin: SetWin;
  qc: QueryClient;
  jumpPending: string | null;
}

/** Reading the page before the window and, in a window around a jumped-to message, the page after it. */
function usePaging({ win, page, target, conversationId, setWin, qc, jumpPending }: PagingInput) {
  const [olderLoading, setOlderLoading] = useState(false);
  const [newerLoading, setNewerLoading] = useState(false);
  const loadOlder = useCallback(async () => {
    const cursor = olderCursor(win, page);
    if (!cursor || olderLoading) return;
    setOlderLoading(true);
    try {
      const older = await readOlderPage(target, cursor);
      setWin((w) => withOlderPage(w, older));
      void readPageReactions(qc, older.messages).catch(() => {});
    } catch (e) {
      // The cursor stays, so scrolling up tries again.
      console.warn('Failed to load older messages:', e);
    } finally {
      setOlderLoading(false);
    }
  }, [win, page, olderLoading, target, setWin, qc]);

  const loadNewer = useCallback(async () => {
    if (win.mode !== 'anchored' || !win.newerCursor || newerLoading || jumpPending) return;
    setNewerLoading(true);
    try {
      const newer = await readNewerPage(conversationId, win.newerCursor);
      setWin((w) => withNewerPage(w, page?.messages ?? [], newer));
    } catch (e) {
      console.error('Failed to load newer messages:', e);
    } finally {
      setNewerLoading(false);
    }
  }, [win, newerLoading, jumpPending, conversationId, setWin, page]);
  return { olderLoading, newerLoading, loadOlder, loadNewer };
}

interface JumpingInput {
  log: React.RefObject<VirtualLogHandle | null>;
  byId: Map<string, Message>;
  conversationId: string;
  page: Page;
  setWin: SetWin;
  setFollowing: (following: boolean) => void;
  jumpPending: string | null;
  setJumpPending: (id: string | null) => void;
}

/** Jumping to a message: scrolled to and highlighted when held, else the window around it read first. */
function useJumping({ log, byId, conversationId, page, setWin, setFollowing, jumpPending, setJumpPending }: JumpingInput) {
  const navigate = useNavigate();
  const search = useSearch({ strict: false }) as RootSearch;
  const [highlight, setHighlight] = useState<string | null>(null);
  const showMessage = useCallback((id: string) => {
    let frames = 0;
    const attempt = () => {
      if (log.current?.scrollToKey(id)) {
        setHighlight(id);
        setTimeout(() => setHighlight((h) => (h === id ? null : h)), HIGHLIGHT_MS);
        setJumpPending(null);
        jumpRequest.consume();
        return;
      }
      if (++frames < 30) requestAnimationFrame(attempt);
      else setJumpPending(null);
    };
    attempt();
  }, []);

  const jumpTo = useCallback(
    async (id: string) => {
      setFollowing(false);
      if (byId.has(id)) return showMessage(id);
      setJumpPending(id);
      try {
        const around = await readAroundPage(conversationId, id);
        if (around.messages.length === 0) {
          setJumpPending(null);
          jumpRequest.consume();
          return;
        }
        setWin((w) => withAroundPage(w, page?.messages ?? [], around));
        requestAnimationFrame(() => showMessage(id));
      } catch (e) {
        console.error('Failed to load the page around a message:', e);
        setJumpPending(null);
        // The jump is given up: kept, every refresh would read the same failing page again.
        jumpRequest.consume();
      }
    },
    [byId, conversationId, page, setWin, showMessage],
  );

  // A jump asked for by another page, or by the address's "message" parameter.
  const asked = jumpRequest.pendingFor(conversationId);
  useEffect(() => {
    if (search.message) {
      jumpRequest.request(conversationId, search.message);
      void navigate({ to: '.', search: (prev: RootSearch) => ({ ...prev, message: undefined }) as RootSearch, replace: true });
    }
  }, [search.message, conversationId, navigate]);
  useEffect(() => {
    if (asked && page && jumpPending !== asked) void jumpTo(asked);
  }, [asked, page]);
  return { highlight, jumpTo };
}

interface FollowInput {
  key: string;
  messages: Message[];
  viewerId: string;
  following: boolean;
  liveTail: boolean;
  setFollowing: (following: boolean) => void;
  setUnseen: (change: number | ((n: number) => number)) => void;
  log: React.RefObject<VirtualLogHandle | null>;
}

/** A row the viewer sent brings the log to its end; others, while not following it, are counted unseen. */
function useFollowArrivals({ key, messages, viewerId, following, liveTail, setFollowing, setUnseen, log }: FollowInput) {
  const lastId = messages[messages.length - 1]?.id;
  const previousLast = useRef<{ key: string; id: string | undefined; count: number }>({ key, id: lastId, count: messages.length });
  useEffect(() => {
    const before = previousLast.current;
    previousLast.current = { key, id: lastId, count: messages.length };
    if (before.key !== key || !lastId || before.id === lastId) return;
    const at = messages.findIndex((m) => m.id === before.id);
    const arrived = at >= 0 ? messages.slice(at + 1) : [messages[messages.length - 1]];
    if (arrived.some((m) => m.sender_id === viewerId)) {
      setFollowing(true);
      setUnseen(0);
      log.current?.scrollToEnd();
    } else if (!following && liveTail) setUnseen((n) => n + newArrivals(arrived));
  }, [lastId]);
}

interface ReadingInput {
  viewerId: string;
  active: boolean;
  liveTail: boolean;
  newerLoading: boolean;
  estimate: number;
  conversationId: string;
  qc: QueryClient;
  scroll: React.RefObject<ScrollState>;
}

/** The conversation is marked read while its end is on screen in an active window, at most every 2 s. */
function useMarkRead({ viewerId, active, liveTail, newerLoading, estimate, conversationId, qc, scroll }: ReadingInput) {
  const unread = appStore.unreadCounts[conversationId] ?? 0;
  const marking = useRef<{ running: boolean; at: number }>({ running: false, at: 0 });
  const markRead = useCallback(() => {
    if (!viewerId || !active || unread === 0 || !liveTail || newerLoading) return;
    if (scroll.current.fromBottom > estimate) return;
    const now = Date.now();
    if (marking.current.running || now - marking.current.at < MARK_READ_GAP_MS) return;
    marking.current = { running: true, at: now };
    appStore.markRead(conversationId);
    invoke('mark_conversation_read', { conversationId, userId: viewerId })
      .catch((e) => console.warn('[App] mark_conversation_read failed', e))
      .finally(() => {
        marking.current.running = false;
        void qc.invalidateQueries({ queryKey: unreadKey(viewerId) });
      });
  }, [viewerId, active, unread, liveTail, newerLoading, estimate, conversationId, qc]);
  useEffect(() => markRead(), [markRead]);
  return markRead;
}

interface ReceiptsInput {
  isDm: boolean;
  sendReceipts: boolean;
  active: boolean;
  conversationId: string;
  viewerId: string;
  byId: Map<string, Message>;
  items: LogItem[];
  log: React.RefObject<VirtualLogHandle | null>;
}

/** Read receipts in direct messages: rows at least 60 % visible, sent 600 ms after the last change. */
function useReadReceipts({ isDm, sendReceipts, active, conversationId, viewerId, byId, items, log }: ReceiptsInput) {
  const reported = useRef(new Set<string>());
  const receiptTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const collectSeen = useCallback(() => {
    if (!isDm || !sendReceipts || !active) return;
    if (receiptTimer.current) clearTimeout(receiptTimer.current);
    receiptTimer.current = setTimeout(() => {
      const box = log.current?.element()?.getBoundingClientRect();
      if (!box) return;
      const seen: string[] = [];
      log.current?.element()?.querySelectorAll<HTMLElement>('[data-message-id]').forEach((el) => {
        const id = el.dataset.messageId!;
        const r = el.getBoundingClientRect();
        const visible = Math.max(0, Math.min(r.bottom, box.bottom) - Math.max(r.top, box.top));
        if (r.height > 0 && visible / r.height >= 0.6 && !id.startsWith('pending-') && !reported.current.has(id) && byId.get(id)?.sender_id !== viewerId) seen.push(id);
      });
      if (seen.length === 0) return;
      seen.forEach((id) => reported.current.add(id));
      invoke('mark_messages_read', { conversationId, userId: viewerId, messageIds: seen }).catch((e) => {
        console.warn('[receipts] mark_messages_read failed', e);
        seen.forEach((id) => reported.current.delete(id));
      });
    }, RECEIPT_BATCH_MS);
  }, [isDm, sendReceipts, active, conversationId, viewerId, byId]);
  useEffect(() => collectSeen(), [items, collectSeen]);
  useEffect(() => () => void (receiptTimer.current && clearTimeout(receiptTimer.current)), []);
  return collectSeen;
}

interface RowContextInput {
  props: ConversationViewProps;
  key: string;
  skin: RowContext['skin'];
  lang: string;
  viewerId: string;
  blocked: RowContext['blocked'];
  qc: QueryClient;
  jumpTo: (id: string) => Promise<void>;
}

/** What every row reads: the viewer, the people and their names for mentions, the row's actions. */
function useRowContext({ props, key, skin, lang, viewerId, blocked, qc, jumpTo }: RowContextInput) {
  const { target, people, adminIds = NOBODY, viewerIsAdmin = false, creatorId = null, showPreviews = true } = props;
  const navigate = useNavigate();
  const panel = useRightPanel();
  const mentionable = useMemo(() => {
    const names = new Set<string>(['all']);
    for (const p of people.values()) if (p.username) names.add(p.username.toLowerCase());
    if (appStore.username) names.add(appStore.username.toLowerCase());
    return names;
  }, [people]);
  const ownName = (appStore.username ?? appStore.currentUser?.username ?? '').toLowerCase();
  const bots = useMemo(() => new Set([...people.values()].filter((p) => p.is_bot && p.username).map((p) => p.username!.toLowerCase())), [people]);
  const groupId = target.kind === 'channel' ? target.groupId : null;
  const claimers = useDiscordClaimers(groupId);
  const onOpenThread = useCallback((m: Message) => panel.openThread(m.thread_id ?? m.id), [panel]);
  const onJump = useCallback((id: string) => void jumpTo(id), [jumpTo]);
  // A message link opens where its message is, and only when this device holds it there.
  const onPermalink = useCallback(
    async (link: string) => {
      const found = await resolveMessageLink(link);
      if (found) openHeldMessage(qc, viewerId, navigate as never, found);
    },
    [qc, viewerId, navigate],
  );
  const ctx: RowContext = useMemo(
    () => ({
      target,
      skin,
      lang,
      viewerId,
      viewerIsAdmin,
      viewerJoinedAt: people.get(viewerId)?.joined_at ?? null,
      people,
      adminIds,
      creatorId,
      groupId,
      claimers,
      mention: { mentionable, highlighted: new Set([ownName, 'all']), bots, onPermalink: (l: string) => void onPermalink(l) },
      showPreviews,
      blocked,
      onOpenThread,
      onJump,
    }),
    [key, skin, lang, viewerId, viewerIsAdmin, people, adminIds, creatorId, groupId, claimers, mentionable, ownName, bots, showPreviews, blocked, onOpenThread, onJump, onPermalink],
  );
  return { ctx, onJump, panel };
}

interface RenderInput {
  ctx: RowContext;
  byId: Map<string, Message>;
  threadCounts: Record<string, number>;
  receipt: ReturnType<typeof receiptLine> | null;
  highlight: string | null;
  selectedId: string | null;
  people: ReadonlyMap<string, PersonInfo>;
  panel: ReturnType<typeof useRightPanel>;
  lang: string;
}

/** The log's row for each item: a day, undecryptable messages, a key change, a message. */
function useRenderItem({ ctx, byId, threadCounts, receipt, highlight, selectedId, people, panel, lang }: RenderInput) {
  return useCallback(
    (item: LogItem) => {
      switch (item.kind) {
        case 'day':
          return <DayDivider time={item.time} lang={lang} />;
        case 'undecryptable':
          return <UndecryptableRow count={item.count} />;
        case 'notice': {
          const peer = people.get(item.notice.peer_user_id);
          return <KeyChangeRow peerId={item.notice.peer_user_id} name={peer?.username ?? null} time={item.notice.detected_at} lang={lang} onVerify={() => panel.showSafety(item.notice.peer_user_id)} />;
        }
        case 'message': {
          const m = item.message;
          return (
            <MessageRow
              message={m}
              groupStart={item.groupStart}
              ctx={ctx}
              replied={m.reply_to_message_id ? byId.get(m.reply_to_message_id) : undefined}
              threadCount={threadCounts[m.id]}
              receipt={receipt?.messageId === m.id ? receipt : null}
              highlighted={highlight === m.id || appStore.replyToMessageId === m.id}
              selected={selectedId === m.id}
            />
          );
        }
      }
    },
    [ctx, byId, threadCounts, receipt, highlight, selectedId, people, panel, lang],
  );
}

interface LogBodyInput {
  t: TFunction;
  first: FirstPage;
  page: Page;
  waiting: boolean;
  items: LogItem[];
  log: React.RefObject<VirtualLogHandle | null>;
  logKey: string;
  estimate: number;
  follow: boolean;
  renderItem: (item: LogItem) => React.ReactNode;
  onScrollState: (s: ScrollState) => void;
  onUserInput: () => void;
  olderLoading: boolean;
}

/** The log's body: the failure to read it, its loading line, its empty line or the rows. */
function logBody({ t, first, page, waiting, items, log, logKey, estimate, follow, renderItem, onScrollState, onUserInput, olderLoading }: LogBodyInput) {
  if (first.isError && !page) {
    return (
      <div className="log-state" data-testid="log-error" role="alert">
        <p>{t('log.loadFailed')}</p>
        <button type="button" className="button" onClick={() => void first.refetch()}>
          {t('log.retry')}
        </button>
      </div>
    );
  } else if (waiting) {
    return (
      <div className="log-state muted" data-testid="log-loading">
        {t('log.loading')}
      </div>
    );
  } else if (items.length === 0) {
    return (
      <div className="log-state muted" data-testid="log-empty">
        {t('log.empty')}
      </div>
    );
  }
  return (
    <VirtualLog
      key={logKey}
      ref={log}
      items={items}
      estimate={estimate}
      follow={follow}
      renderItem={renderItem}
      onScrollState={onScrollState}
      onUserInput={onUserInput}
      header={olderLoading ? <div className="log-spinner muted">{t('log.loading')}</div> : null}
    />
  );
}

export const ConversationView = observer(function ConversationView(props: ConversationViewProps) {
  const { target, people, viewerIsAdmin = false, peerIds = NO_IDS, memberCount = 2 } = props;
  const { t, i18n } = useTranslation('chat');
  const qc = useQueryClient();
  const { preferences } = usePreferences();
  const skin = preferences?.skin ?? 'modern';
  const sendReceipts = preferences?.send_read_receipts ?? true;
  const viewerId = appStore.currentUser?.id ?? '';
  const blocked = useBlockedIds(viewerId || undefined);
  const conversationId = target.conversationId;
  const isDm = target.kind === 'dm';
  const key = windowKey(target.kind === 'channel' ? target.channelId : null, conversationId);
  const active = useWindowActive();
  // Scrolling asks for these on every event; the font size is read once per change.
  const rem = useRootFontPx();
  const near = 10 * rem;
  const estimate = (skin === 'terminal' ? 2 : 3.25) * rem;

  const first = useFirstPage(qc, target);
  const [state, setState] = useState<{ key: string; win: LogWindow }>({ key, win: LIVE });
  const win = state.key === key ? state.win : LIVE;
  const setWin = useCallback((change: (w: LogWindow) => LogWindow) => setState((s) => ({ key, win: change(s.key === key ? s.win : LIVE) })), [key]);
  const [jumpPending, setJumpPending] = useState<string | null>(null);
  const [epoch, setEpoch] = useState(0);
  const [following, setFollowing] = useState(true);
  const [unseen, setUnseen] = useState(0);
  const log = useRef<VirtualLogHandle>(null);
  const scroll = useRef<ScrollState>({ top: 0, fromBottom: 0, viewport: 0, content: 0 });

  // A new conversation starts at its end with a fresh window.
  useEffect(() => {
    setEpoch((n) => n + 1);
    setFollowing(true);
    setUnseen(0);
    setJumpPending(null);
  }, [key]);

  useConversationIngest(qc, target, viewerId, key);
  const page = first.data;
  const reactionsReady = usePageReactions(page, qc, key);
  const { liveTail, messages, byId, noticeRead, items, threadCounts, receipt } = useLogItems({ win, page, people, adminIds: props.adminIds ?? NOBODY, peerIds, isDm, conversationId, viewerId, memberCount });
  const { logRoot, selectedId, onLogKeyDown, onLogBlur } = useLogKeyboard(key, items, log);
  const { olderLoading, newerLoading, loadOlder, loadNewer } = usePaging({ win, page, target, conversationId, setWin, qc, jumpPending });
  const { highlight, jumpTo } = useJumping({ log, byId, conversationId, page, setWin, setFollowing, jumpPending, setJumpPending });
  useFollowArrivals({ key, messages, viewerId, following, liveTail, setFollowing, setUnseen, log });
  const markRead = useMarkRead({ viewerId, active, liveTail, newerLoading, estimate, conversationId, qc, scroll });
  const collectSeen = useReadReceipts({ isDm, sendReceipts, active, conversationId, viewerId, byId, items, log });

  const onScrollState = useCallback(
    (s: ScrollState) => {
      scroll.current = s;
      if ((s.top < near || s.content <= s.viewport + near) && !jumpPending) void loadOlder();
      if (win.mode === 'anchored' && (s.fromBottom < near || s.content <= s.viewport + near)) void loadNewer();
      const atEnd = liveTail && !newerLoading && s.fromBottom < near && !jumpPending;
      if (atEnd !== following) setFollowing(atEnd);
      if (atEnd && unseen) setUnseen(0);
      markRead();
      collectSeen();
    },
    [near, loadOlder, loadNewer, win.mode, liveTail, newerLoading, jumpPending, following, unseen, markRead, collectSeen],
  );

  const { ctx, onJump, panel } = useRowContext({ props, key, skin, lang: i18n.language, viewerId, blocked, qc, jumpTo });
  const renderItem = useRenderItem({ ctx, byId, threadCounts, receipt, highlight, selectedId, people, panel, lang: i18n.language });

  const waiting = first.isPending || (!!page && reactionsReady !== key && !shownOnce.has(key));
  if (!waiting && page) shownOnce.add(key);
  const body = logBody({
    t,
    first,
    page,
    waiting,
    items,
    log,
    logKey: `${key}#${epoch}`,
    estimate,
    follow: following && !jumpPending && !selectedId,
    renderItem,
    onScrollState,
    onUserInput: () => jumpPending === null && following && scroll.current.fromBottom > near && setFollowing(false),
    olderLoading,
  });

  const storeKey = target.kind === 'channel' ? `channel:${target.channelId}` : `dm:${conversationId}`;
  return (
    <div className={`conversation-view skin-${skin}`} data-testid="conversation-view" data-window={win.mode}>
      <div className="conversation-log" ref={logRoot} onKeyDown={onLogKeyDown} onBlur={onLogBlur}>
        {noticeRead.isError && <NoticesFailedRow onRetry={() => void noticeRead.refetch()} />}
        {body}
        {unseen > 0 && (
          <button
            type="button"
            className="new-messages"
            title={t('log.newest')}
            onClick={() => {
              setFollowing(true);
              setUnseen(0);
              log.current?.scrollToEnd();
            }}
          >
            {skin === 'terminal' ? t('log.newMessagesTerminal', { count: unseen }) : t('log.newMessages', { count: unseen })}
          </button>
        )}
      </div>
      <TypingLine storeKey={storeKey} />
      <Composer
        target={target}
        people={people}
        viewerIsAdmin={viewerIsAdmin}
        onJumpToMessage={onJump}
        onUpFromEmpty={() => logNavigation.press('up')}
        onWillSend={() => {
          // Sending returns an anchored window to the live end.
          if (win.mode === 'anchored') setWin(() => LIVE);
          setFollowing(true);
          setUnseen(0);
          log.current?.scrollToEnd();
        }}
      />
    </div>
  );
});
