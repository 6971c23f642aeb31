import { useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { writeClipboardText } from '../../bridge/bridge';
import { Icon } from '../../components/Icon';
import { appStore } from '../../state/appStore';
import type { Message } from '../message';
import { copyMessageLink } from '../permalink';
import type { ConversationTarget } from '../target';
import { errorMessage } from '../../errors/describeError';
import { pinsKey } from '../cache';
import { changePin, listPinnedMessages } from '../pins';
import { BOOKMARKS_KEY, SAVED_KEY, SAVED_STALE_MS, listSaved, toggleSaved } from '../../saved/model';
import { toggleMessageReaction } from './actions';
import { composerState } from './composerState';
import { EmojiPicker } from './EmojiPicker';
import { availableActions, claimPageOf, conversationOf, menuOpensUp, reportPath, type ActionId } from './rules';

export interface MessageActionsProps {
  message: Message;
  target: ConversationTarget;
  /** The viewer may delete other people's messages here. */
  viewerIsAdmin: boolean;
  onOpenThread: (message: Message) => void;
  /** The viewer has claimed this forwarded message's author already (no "Claim" then). */
  originClaimedByViewer?: boolean;
}

const COPY_NOTICE_MS = 2000;

// The program's clipboard; it answers false when it could not write.
const writeLink = async (text: string) => {
  if ((await writeClipboardText(text)) === false) throw new Error('the clipboard refused the link');
};

interface ActionScope {
  message: Message;
  target: ConversationTarget;
  qc: QueryClient;
  navigate: ReturnType<typeof useNavigate>;
  viewerId: string;
  pinned: boolean;
  pinConversation: ReturnType<typeof conversationOf>;
  t: TFunction<'chat'>;
  setPicker: (open: boolean) => void;
  setFlash: (text: string | null) => void;
  onOpenThread: (message: Message) => void;
}

/** What each action does: the composer's bars, the picker, the link, the pin, the bookmark, the pages. */
function runAction(id: ActionId, { message, target, qc, navigate, viewerId, pinned, pinConversation, t, setPicker, setFlash, onOpenThread }: ActionScope) {
  switch (id) {
    case 'reply':
      composerState.startReply(message);
      return;
    case 'react':
      setPicker(true);
      return;
    case 'edit':
      composerState.startEdit(message);
      return;
    case 'thread':
      onOpenThread(message);
      return;
    case 'copy-link':
      void copyMessageLink(conversationOf(target), message.id, writeLink).then((r) =>
        setFlash(r === 'copied' ? t('actions.linkCopied') : t('actions.copyFailed')),
      );
      return;
    case 'pin':
      changePin(qc, pinConversation, message, viewerId, !pinned).catch((e) => setFlash(errorMessage(e)));
      return;
    case 'save':
      toggleSaved(message.id).then(
        () => void qc.invalidateQueries({ queryKey: BOOKMARKS_KEY }),
        (e) => setFlash(errorMessage(e)),
      );
      return;
    case 'claim': {
      const page = claimPageOf(target, message);
      if (page) void navigate({ to: page.to, search: page.search } as never);
      return;
    }
    case 'report': {
      void navigate({ to: reportPath(message.sender_id, conversationOf(target), message.id) });
      return;
    }
    case 'delete':
    case 'delete-admin':
      composerState.startDelete(message);
      return;
  }
}

/** Each action's label; "Save" and "Pin" read as their undoing when already done. */
function actionLabels(t: TFunction<'chat'>, isSaved: boolean, pinned: boolean): Record<ActionId, string> {
  return {
    reply: t('actions.reply'),
    react: t('actions.react'),
    edit: t('actions.edit'),
    thread: t('actions.thread'),
    'copy-link': t('actions.copyLink'),
    save: isSaved ? t('actions.unsave') : t('actions.save'),
    pin: pinned ? t('actions.unpin') : t('actions.pin'),
    claim: t('actions.claim'),
    report: t('actions.report'),
    delete: t('actions.delete'),
    'delete-admin': t('actions.deleteAdmin'),
  };
}

/**
 * The per-message action bar (reply, react, edit, more) and its menu. The composer's side of
 * reply, edit and delete happens here; the callbacks let the log do its part (focus, panels).
 * A row that failed to send has no actions: its UnsentNotice carries Retry and Discard.
 */
export const MessageActions = observer(function MessageActions(props: MessageActionsProps) {
  const { message, target, viewerIsAdmin } = props;
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const navigate = useNavigate();
  const viewerId = appStore.currentUser?.id ?? '';
  const [menu, setMenu] = useState<null | 'up' | 'down'>(null);
  const [picker, setPicker] = useState(false);
  const [flash, setFlash] = useState<string | null>(null);
  const moreButton = useRef<HTMLButtonElement>(null);
  const menuRoot = useRef<HTMLDivElement>(null);
  // The conversation's pins, read once the menu opens, decide between "Pin" and "Unpin".
  const pinConversation = conversationOf(target);
  const pins = useQuery({
    queryKey: pinsKey(pinConversation),
    staleTime: 30_000,
    retry: false,
    enabled: menu !== null && !!viewerId,
    queryFn: () => listPinnedMessages(pinConversation, viewerId),
  });
  const pinned = message.is_pinned || (pins.data ?? []).some((p) => p.message_id === message.id);
  // The saved list, read once the menu opens, decides between "Save message" and "Remove bookmark".
  const saved = useQuery({ queryKey: SAVED_KEY, staleTime: SAVED_STALE_MS, retry: false, enabled: menu !== null, queryFn: listSaved });
  const isSaved = (saved.data ?? []).some((s) => s.message_id === message.id);

  useEffect(() => {
    if (!flash) return;
    const timer = setTimeout(() => setFlash(null), COPY_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [flash]);

  useEffect(() => {
    if (!menu) return;
    const outside = (e: MouseEvent) => {
      if (!menuRoot.current?.contains(e.target as Node) && !moreButton.current?.contains(e.target as Node)) setMenu(null);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [menu]);

  const inGroup = target.kind === 'channel' || (target.kind === 'thread' && !!target.groupId);
  const actions = availableActions({ message, viewerId, viewerIsAdmin, inGroup, originClaimedByViewer: props.originClaimedByViewer });
  if (!actions.length) return null;

  const run = (id: ActionId) => {
    setMenu(null);
    runAction(id, { message, target, qc, navigate, viewerId, pinned, pinConversation, t, setPicker, setFlash, onOpenThread: props.onOpenThread });
  };

  const LABELS = actionLabels(t, isSaved, pinned);
  const ICONS: Partial<Record<ActionId, React.ReactNode>> = {
    reply: <span aria-hidden>↩</span>,
    react: <span aria-hidden>☺</span>,
    edit: <span aria-hidden>✎</span>,
  };
  const bar: ActionId[] = actions.filter((a) => a === 'reply' || a === 'react' || a === 'edit');
  const rest = actions.filter((a) => !bar.includes(a));

  const openMenu = () => {
    if (menu) return setMenu(null);
    const rect = moreButton.current?.getBoundingClientRect();
    const below = rect ? window.innerHeight - rect.bottom : Infinity;
    setMenu(menuOpensUp(below) ? 'up' : 'down');
  };

  return (
    <div className={`message-actions${menu || picker ? ' is-open' : ''}`} role="toolbar" aria-label={t('actions.bar')} data-testid="message-actions">
      {bar.map((a) => (
        <button key={a} type="button" className="icon-button" data-nav={a} aria-label={LABELS[a]} title={LABELS[a]} onClick={() => run(a)}>
          {ICONS[a]}
        </button>
      ))}
      {rest.length > 0 && (
        <button ref={moreButton} type="button" className="icon-button" data-nav="more" aria-label={t('actions.more')} title={t('actions.more')} aria-haspopup="menu" aria-expanded={!!menu} onClick={openMenu}>
          <Icon name="chevronDown" size={14} />
        </button>
      )}
      {menu && (
        <div
          ref={menuRoot}
          className={`message-menu opens-${menu}`}
          role="menu"
          onKeyDown={(e) => {
            if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              setMenu(null);
              moreButton.current?.focus();
            }
          }}
        >
          {rest.map((a) => (
            <button key={a} type="button" role="menuitem" className={a.startsWith('delete') ? 'danger' : undefined} onClick={() => run(a)} autoFocus={a === rest[0]}>
              {LABELS[a]}
            </button>
          ))}
        </div>
      )}
      {picker && (
        <div className="message-picker">
          <EmojiPicker
            onPick={(emoji) => void toggleMessageReaction(qc, { id: viewerId, username: appStore.username }, message.id, emoji)}
            onClose={() => setPicker(false)}
          />
        </div>
      )}
      {flash && (
        <span className="message-actions-flash" role="status">
          {flash}
        </span>
      )}
    </div>
  );
});
