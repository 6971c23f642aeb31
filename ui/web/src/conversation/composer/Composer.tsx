import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Icon } from '../../components/Icon';
import { useShortcut } from '../../layout/shortcuts';
import { useDmChannels } from '../../dms/queries';
import { useGroupCommands } from '../../groups/botQueries';
import { useGroupAliases, useGroupMembers } from '../../groups/queries';
import { appStore } from '../../state/appStore';
import type { ConversationTarget } from '../target';
import type { PersonInfo } from '../rowModel';
import { draftKey } from '../target';
import { messageIdPool, sendMessage } from './actions';
import { DeleteBar, EditBar, ReplyBar } from './Bars';
import { composerState } from './composerState';
import './composer.css';
import { drafts } from './drafts';
import { asCandidates, loadStandardEmoji, presentEmoji, readTone, type StandardEmoji } from './emojiData';
import { EmojiPicker } from './EmojiPicker';
import {
  appCommandChoice,
  appCommandRequestFor,
  commandQuery,
  completeShortcode,
  emojiInsert,
  emojiQuery,
  mentionInsert,
  mentionQuery,
  mentionsAll,
  rankAppCommands,
  rankEmoji,
  rankMentions,
  replaceQuery,
  type AppCommandEntry,
  type CompletionQuery,
  type EmojiCandidate,
  type MentionCandidate,
} from './rules';
import { AttachmentTray, useComposerAttachments } from './AttachmentTray';
import { isLocalAddress, MAX_ATTACHMENTS, type ComposerAttachment } from './attachments';
import { TypingPublisher, typingRoom } from './typing';
import { hostOfAddress, useLinkPreviewDraft, useLinkPreviewsEnabled, type LinkPreviewDraft } from './linkPreviewDraft';
import { usePreferences } from '../../prefs/usePreferences';
import { invoke } from '../../bridge/bridge';
import { errorMessage } from '../../errors/describeError';
import { customEmojiToken, useUsableEmoji } from '../customEmoji';
import { CustomEmojiImage } from '../CustomEmojiImage';

export interface ComposerProps {
  target: ConversationTarget;
  placeholder?: string;
  disabled?: boolean;
  autoFocus?: boolean;
  /** The viewer may delete other people's messages here (the delete bar's admin wording). */
  viewerIsAdmin?: boolean;
  /** Runs before a message goes out: the log leaves a window it jumped to and follows the end. */
  onWillSend?: () => void;
  /** The reply bar's text was clicked. */
  onJumpToMessage?: (messageId: string) => void;
  /** Up in an empty composer or on its first line: the log's keyboard navigation takes over. */
  onUpFromEmpty?: () => void;
  /** The conversation's people, so the reply bar names an author as the log does. */
  people?: ReadonlyMap<string, PersonInfo>;
  /** Whether this composer offers link previews of the addresses written in it. */
  linkPreviews?: boolean;
}

/** The preview card under the text: the host, "Loading preview…" or the page's title and description. */
function PreviewCard({ preview }: { preview: LinkPreviewDraft }) {
  const { t } = useTranslation('chat');
  const state = preview.state;
  if (state.kind === 'none') return null;
  return (
    <div className="composer-link-card link-card" data-testid="composer-link-card" aria-busy={state.kind === 'loading'}>
      {state.kind === 'ready' && state.draft.image && (
        <img className="composer-link-card-image" src={state.draft.image.dataUrl} alt="" width={state.draft.image.width} height={state.draft.image.height} />
      )}
      <div className="composer-link-card-text">
        <span className="link-card-host muted">{hostOfAddress(state.url)}</span>
        {state.kind === 'loading' ? (
          <span className="muted">{t('composer.previewLoading')}</span>
        ) : (
          <>
            <strong className="link-card-title">{state.draft.title}</strong>
            {state.draft.description && <span className="link-card-description">{state.draft.description}</span>}
          </>
        )}
      </div>
      <button type="button" className="icon-button" aria-label={t('composer.removePreview')} title={t('composer.removePreview')} onClick={preview.remove}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

const typing = new TypingPublisher((room, isTyping) => {
  const user = appStore.currentUser;
  if (!user) return Promise.resolve();
  return invoke('publish_typing', { ...room, userId: user.id, username: appStore.username ?? user.username, isTyping });
});

/** Everyone the composer may mention here, except the viewer. */
function useMentionCandidates(target: ConversationTarget, userId: string | undefined): MentionCandidate[] {
  const groupId = target.kind === 'channel' ? target.groupId : target.kind === 'thread' ? (target.groupId ?? '') : '';
  const members = useGroupMembers(groupId, groupId ? userId : undefined);
  const aliases = useGroupAliases(groupId, groupId ? userId : undefined);
  const dms = useDmChannels(groupId ? undefined : userId);
  return useMemo(() => {
    if (groupId)
      return (members.data ?? [])
        .filter((m) => m.username && m.user_id !== userId)
        .map((m) => ({ userId: m.user_id, username: m.username!, name: aliases.data?.[m.user_id]?.display_name ?? m.display_name, isBot: m.is_bot }));
    const dm = dms.data?.find((d) => d.id === target.conversationId);
    return (dm?.members ?? [])
      .filter((m) => m.username && m.user_id !== userId)
      .map((m) => ({ userId: m.user_id, username: m.username!, name: m.preferred_name ?? null, isBot: false }));
  }, [groupId, members.data, aliases.data, dms.data, userId, target.conversationId]);
}

/** What Tab would add: the rest of the completion's word after what was typed. */
function ghostRest(s: Suggestion, typed: string): string {
  const word = s.kind === 'mention' ? s.item.username : s.kind === 'command' ? s.item.command : s.item.shortcode;
  return word.toLowerCase().startsWith(typed.toLowerCase()) ? word.slice(typed.length) : '';
}

type Suggestion = { kind: 'mention'; item: MentionCandidate } | { kind: 'emoji'; item: EmojiCandidate } | { kind: 'command'; item: AppCommandEntry };

const suggestionKey = (s: Suggestion) => (s.kind === 'mention' ? s.item.userId : s.kind === 'command' ? `${s.item.botUserId}/${s.item.command}` : s.item.emoji);

/** The content hash of a custom-emoji token. */
const tokenHash = (token: string) => /^<:[a-z0-9_]{2,32}:([0-9a-f]{64})>$/.exec(token)?.[1] ?? null;

/** The text with its draft and caret, the completion's state and the caret the composer places. */
function useComposerText(key: string, target: ConversationTarget) {
  const user = appStore.currentUser;
  const [text, setText] = useState(() => drafts.get(user?.id, key));
  const [caret, setCaret] = useState(0);
  const [hidden, setHidden] = useState(false);
  const [active, setActive] = useState(0);
  const [commandNotice, setCommandNotice] = useState<string | null>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const keyShown = useRef(key);
  keyShown.current = key;

  const change = (next: string, nextCaret: number) => {
    setText(next);
    setCaret(nextCaret);
    setHidden(false);
    setActive(0);
    setCommandNotice(null);
    drafts.set(appStore.currentUser?.id, key, next);
    const room = typingRoom(target);
    if (room) typing.changed(room, next);
  };

  // A caret placed by the composer (after a choice or an insert) is applied once the new text
  // is in the field, before the browser paints.
  const placed = useRef<number | null>(null);
  useLayoutEffect(() => {
    const pos = placed.current;
    const el = input.current;
    if (pos === null || !el) return;
    placed.current = null;
    el.focus();
    el.setSelectionRange(pos, pos);
    setCaret(pos);
  }, [text]);
  const place = (pos: number) => {
    placed.current = pos;
  };

  const insertAtCaret = (value: string) => {
    const el = input.current;
    const start = el?.selectionStart ?? text.length;
    const end = el?.selectionEnd ?? text.length;
    const next = text.slice(0, start) + value + text.slice(end);
    change(next, start + value.length);
    place(start + value.length);
  };
  return { text, setText, caret, setCaret, hidden, setHidden, active, setActive, commandNotice, setCommandNotice, input, keyShown, change, place, insertAtCaret };
}

type ComposerText = ReturnType<typeof useComposerText>;

/**
 * Another conversation: its draft comes back and the bars of the previous one close. The
 * composer stays mounted across conversations, so the files attached in the previous one are
 * let go here: they must never be sent to the people of the next. Focus follows the requests.
 */
function useConversationEntry(
  { key, main, autoFocus }: { key: string; main: boolean; autoFocus?: boolean },
  { input, setText, setHidden }: ComposerText,
  setPicker: (open: boolean) => void,
  discardFiles: () => void,
  resetPreview: () => void,
) {
  useEffect(() => {
    if (main) composerState.enter(key);
    setText(drafts.get(appStore.currentUser?.id, key));
    setHidden(false);
    setPicker(false);
    return () => {
      typing.stop();
      discardFiles();
      resetPreview();
    };
  }, [key, main, discardFiles, resetPreview]);

  useEffect(() => messageIdPool.topUp(), []);

  useEffect(() => {
    if (autoFocus) input.current?.focus();
  }, [autoFocus, key, input]);

  const focusRequests = composerState.focusRequests;
  useEffect(() => {
    if (main && focusRequests) input.current?.focus();
  }, [focusRequests, main, input]);

  useEffect(() => {
    const focus = () => main && input.current?.focus();
    window.addEventListener('venlox:focus-chat-input', focus);
    return () => window.removeEventListener('venlox:focus-chat-input', focus);
  }, [main, input]);
}

/**
 * The channel's delete bar stands in for the composer; hidden, not unmounted, so that the
 * staged files and the key's claim survive a cancelled delete. Escape closes the edit bar,
 * then the message delete bar; the channel delete bar closes itself after these; the reply
 * target last. While one of them is open the key is ours and does not go back a page; a list
 * or menu that used the key marks it handled. Says whether the delete bar stands in.
 */
function useEscapeClosesBars(target: ConversationTarget, main: boolean): boolean {
  const replacedByDeleteBar = target.kind === 'channel' && appStore.pendingDeleteChannelId === target.channelId;
  const escapable =
    main &&
    (!!composerState.editing ||
      (!!composerState.deleting && !composerState.deleteBusy) ||
      replacedByDeleteBar ||
      !!composerState.replyTo);
  useShortcut(
    'nav.back',
    (e) => {
      if (e.defaultPrevented) return;
      const closed = composerState.escape();
      if (closed === 'edit' || closed === 'delete-message') e.stopImmediatePropagation();
    },
    { enabled: escapable, priority: 5, preventDefault: false },
  );
  return replacedByDeleteBar;
}

/** The group's custom emoji the viewer may use, read again as each completion starts. */
function useCustomCandidates(completingEmoji: boolean): EmojiCandidate[] {
  const usableEmoji = useUsableEmoji(appStore.currentUser?.id);
  const usable = usableEmoji.data;
  // The list is kept for minutes, and nothing tells this window when a member adds an emoji
  // to a group: every completion that starts reads it again, so ":boa" finds the group's
  // ":boat:" added a moment ago instead of offering only the standard ones.
  const refetchUsable = usableEmoji.refetch;
  useEffect(() => {
    if (completingEmoji) void refetchUsable();
  }, [completingEmoji, refetchUsable]);
  // One candidate per shortcode and picture: a group's emoji may be another group's too.
  return useMemo(() => {
    const seen = new Map<string, EmojiCandidate>();
    for (const e of usable ?? []) {
      const token = customEmojiToken(e);
      if (!seen.has(token)) seen.set(token, { shortcode: e.shortcode, emoji: token, custom: true });
    }
    return [...seen.values()];
  }, [usable]);
}

interface CompletionInput {
  text: string;
  caret: number;
  hidden: boolean;
  channel: Extract<ConversationTarget, { kind: 'channel' }> | null;
  appCommands: AppCommandEntry[] | undefined;
  candidates: MentionCandidate[];
  language: string;
}

/** The completion at the caret (an App command, a mention or an emoji) and its suggestions. */
function useCompletions({ text, caret, hidden, channel, appCommands, candidates, language }: CompletionInput) {
  const [standard, setStandard] = useState<StandardEmoji[] | null>(null);
  const slash = channel && appCommands?.length ? commandQuery(text, caret) : null;
  const commandChoices = slash && channel ? rankAppCommands(appCommands ?? [], slash.query, channel.channelId) : [];
  const mention = commandChoices.length ? null : mentionQuery(text, caret);
  const emoji = commandChoices.length || mention ? null : emojiQuery(text, caret);
  useEffect(() => {
    if (!emoji || standard) return;
    // The list can arrive after the composer has gone (a slow first load): then it is dropped.
    let shown = true;
    void loadStandardEmoji(language).then((list) => shown && setStandard(list));
    return () => {
      shown = false;
    };
  }, [emoji, standard, language]);
  const customCandidates = useCustomCandidates(!!emoji);
  const suggestions: Suggestion[] = hidden
    ? []
    : commandChoices.length
      ? commandChoices.map((item) => ({ kind: 'command' as const, item }))
      : mention
      ? rankMentions(candidates, mention.query).map((item) => ({ kind: 'mention' as const, item }))
      : emoji && (standard || customCandidates.length > 0)
        ? rankEmoji([...customCandidates, ...asCandidates(standard ?? [])], emoji.query).map((item) => ({ kind: 'emoji' as const, item }))
        : [];
  const query: CompletionQuery | null = commandChoices.length ? slash : (mention ?? emoji);
  return { standard, customCandidates, suggestions, query };
}

/** Taking a suggestion: the command's form, or the mention or emoji in place of what was typed. */
function suggestionChooser({ text, change, place }: ComposerText, query: CompletionQuery | null) {
  return (s: Suggestion) => {
    if (!query) return;
    if (s.kind === 'command') {
      const out = appCommandChoice(text, s.item);
      change(out.text, out.caret);
      place(out.caret);
      return;
    }
    const insert = s.kind === 'mention' ? mentionInsert(s.item.username) : emojiInsert(presentEmoji(s.item.emoji, readTone()));
    const out = replaceQuery(text, query, insert);
    change(out.text, out.caret);
    place(out.caret);
  };
}

interface SendingInput {
  target: ConversationTarget;
  channel: CompletionInput['channel'];
  key: string;
  main: boolean;
  disabled?: boolean;
  appCommands: AppCommandEntry[] | undefined;
  onWillSend?: () => void;
  files: ReturnType<typeof useComposerAttachments>;
  preview: LinkPreviewDraft;
}

/** Sending the text and files, or a private App command request in their place. */
function useSending({ target, channel, key, main, disabled, appCommands, onWillSend, files, preview }: SendingInput, composerText: ComposerText) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const user = appStore.currentUser;
  const { text, setText, keyShown, change, setCommandNotice } = composerText;
  const [requesting, setRequesting] = useState(false);
  const sendable = !!text.trim() || files.list.length > 0;
  const lookup = channel && appCommands?.length ? appCommandRequestFor(text, appCommands, channel.channelId) : ({ kind: 'none' } as const);
  // A private request goes to its App instead of the channel; only a success clears the text,
  // and only the text that was sent: another conversation opened or more typed while the
  // request ran keeps what it shows.
  const request = async (entry: AppCommandEntry, args: string) => {
    if (!channel || !user) return;
    const sentKey = key;
    const sentText = text;
    const owner = user.id;
    setRequesting(true);
    setCommandNotice(null);
    try {
      await invoke('send_command_request', { groupId: channel.groupId, channelId: channel.channelId, botUserId: entry.botUserId, command: entry.command, args });
      if (drafts.get(owner, sentKey) === sentText) {
        if (keyShown.current === sentKey) change('', 0);
        else drafts.set(owner, sentKey, '');
      }
    } catch (e) {
      const unavailable = errorMessage(e).startsWith('bot_requests_unavailable');
      if (!unavailable) console.error('[ChatInput] send_command_request failed:', e);
      setCommandNotice(unavailable ? t('composer.requestsUnavailable') : t('composer.requestFailed'));
    } finally {
      setRequesting(false);
    }
  };
  const send = () => {
    if (!user || disabled || !sendable || requesting) return;
    if (files.list.some((a) => a.loading)) return;
    if (lookup.kind === 'ambiguous') {
      setCommandNotice(t('composer.ambiguousCommand', { command: lookup.command }));
      return;
    }
    if (lookup.kind === 'request') {
      void request(lookup.entry, lookup.args);
      return;
    }
    onWillSend?.();
    const replyTo = main ? composerState.replyTo : null;
    const sending = text;
    const taken = files.takeAll();
    const linkPreview = preview.take(sending);
    change('', 0);
    const owner = user.id;
    const restore = (lost: string, back: ComposerAttachment[]) => {
      taken.putBack(back);
      // Only an empty draft takes the text back, so nothing typed since is overwritten.
      if (drafts.get(owner, key)) return;
      drafts.set(owner, key, lost);
      if (keyShown.current === key) setText(lost);
    };
    void sendMessage(qc, { target, viewer: { id: user.id, username: appStore.username ?? user.username }, text: sending, replyTo, attachments: taken.files, restore, linkPreview });
  };
  return { sendable, lookup, requesting, send };
}

interface KeyInput {
  terminal: boolean;
  suggestions: Suggestion[];
  active: number;
  setActive: (step: (a: number) => number) => void;
  setHidden: (hidden: boolean) => void;
  choose: (s: Suggestion) => void;
  send: () => void;
  text: string;
  onUpFromEmpty?: () => void;
}

/** The keys of the field: the suggestions' (Tab in the terminal skin), Enter sends, Up leaves. */
function composerKeyDown({ terminal, suggestions, active, setActive, setHidden, choose, send, text, onUpFromEmpty }: KeyInput) {
  return (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (terminal && suggestions.length) {
      if (e.key === 'Tab') {
        e.preventDefault();
        choose(suggestions[0]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setHidden(true);
        return;
      }
    } else if (suggestions.length) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const step = e.key === 'ArrowDown' ? 1 : -1;
        setActive((a) => (a + step + suggestions.length) % suggestions.length);
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        choose(suggestions[Math.min(active, suggestions.length - 1)]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setHidden(true);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    } else if (
      e.key === 'ArrowUp' &&
      onUpFromEmpty &&
      // Shift+Up selects and an input method uses Up for its candidates: only a plain Up leaves.
      !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey && !e.nativeEvent.isComposing &&
      !text.slice(0, e.currentTarget.selectionStart ?? 0).includes('\n')
    ) {
      // From an empty composer, or with the caret on the first line, Up enters the log.
      e.preventDefault();
      onUpFromEmpty();
    }
  };
}

/** Pasted and dropped files are attached; pasted text is inserted clean of control characters. */
function pasteAndDropHandlers(files: ReturnType<typeof useComposerAttachments>, insertAtCaret: (value: string) => void) {
  const onPaste = (e: React.ClipboardEvent<HTMLTextAreaElement>) => {
    const pastedFiles = Array.from(e.clipboardData.files ?? []);
    if (pastedFiles.length > 0) {
      e.preventDefault();
      void files.addFiles(pastedFiles);
      return;
    }
    const pasted = e.clipboardData.getData('text');
    // A picture copied in the window comes with its local address as text: the picture is
    // what is attached, the address is never written into the message.
    if (isLocalAddress(pasted)) {
      e.preventDefault();
      void files.askClipboard();
      return;
    }
    void files.askClipboard();
    if (!pasted) return;
    e.preventDefault();
    insertAtCaret(pasted.replace(/\r\n?/g, '\n').replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F]/g, ''));
  };
  // Files dragged from the page or another program's web content arrive as bytes; files from
  // the desktop arrive as paths through the window (the drop target above).
  const onDrop = (e: React.DragEvent<HTMLDivElement>) => {
    const dropped = Array.from(e.dataTransfer?.files ?? []);
    if (dropped.length === 0) return;
    e.preventDefault();
    void files.addFiles(dropped);
  };
  return { onPaste, onDrop };
}

/** The list of completions above the field. */
function SuggestionList({ suggestions, active, choose }: { suggestions: Suggestion[]; active: number; choose: (s: Suggestion) => void }) {
  const { t } = useTranslation('chat');
  return (
    <ul className="composer-suggestions" role="listbox" aria-label={t('composer.suggestions')} data-testid="suggestions">
      {suggestions.map((s, i) => (
        <li
          key={suggestionKey(s)}
          role="option"
          aria-selected={i === active}
          className={i === active ? 'is-active' : undefined}
          onMouseDown={(e) => {
            e.preventDefault();
            choose(s);
          }}
        >
          {s.kind === 'command' ? (
            <>
              <span className="suggestion-main">/{s.item.command}</span>
              {s.item.description && <span className="muted">{s.item.description}</span>}
              <span className="badge">{s.item.appName}</span>
            </>
          ) : s.kind === 'mention' ? (
            <>
              <bdi className="suggestion-main">@{s.item.username}</bdi>
              {s.item.name && <bdi className="muted">{s.item.name}</bdi>}
              {s.item.isBot && <span className="badge">{t('composer.bot')}</span>}
            </>
          ) : (
            <>
              <span className="suggestion-emoji">
                {s.item.custom && tokenHash(s.item.emoji) ? (
                  <CustomEmojiImage shortcode={s.item.shortcode} hash={tokenHash(s.item.emoji)!} className="custom-emoji suggestion-custom-emoji" />
                ) : (
                  s.item.emoji
                )}
              </span>
              <span className="suggestion-main">:{s.item.shortcode}:</span>
            </>
          )}
        </li>
      ))}
    </ul>
  );
}

/**
 * The composer of a channel, a direct message or a thread: the text with its draft, mention
 * and emoji suggestions, the emoji picker, and (outside threads) the reply, edit and delete
 * bars. Enter sends; Shift+Enter starts a new line.
 */
export const Composer = observer(function Composer({ target, placeholder, disabled, autoFocus, viewerIsAdmin = false, onWillSend, onJumpToMessage, onUpFromEmpty, people, linkPreviews = true }: ComposerProps) {
  const { t, i18n } = useTranslation('chat');
  const user = appStore.currentUser;
  const key = draftKey(target);
  const main = target.kind !== 'thread';
  const composerText = useComposerText(key, target);
  const { text, caret, setCaret, hidden, active, setActive, setHidden, commandNotice, input, change, place, insertAtCaret } = composerText;
  const [picker, setPicker] = useState(false);
  const candidates = useMentionCandidates(target, user?.id);
  const files = useComposerAttachments();
  const { preferences } = usePreferences();
  const modernSkin = document.documentElement.dataset.skin !== 'terminal';
  const previewsOn = useLinkPreviewsEnabled(linkPreviews && modernSkin && !disabled && preferences?.overlay_mode !== 'strict');
  const preview = useLinkPreviewDraft(text, previewsOn);
  // Slash commands of the group's Apps, in channels only.
  const channel = target.kind === 'channel' ? target : null;
  const appCommands = useGroupCommands(channel?.groupId ?? '', !!channel).data;
  useConversationEntry({ key, main, autoFocus }, composerText, setPicker, files.discardAll, preview.reset);
  const replacedByDeleteBar = useEscapeClosesBars(target, main);
  const { standard, customCandidates, suggestions, query } = useCompletions({ text, caret, hidden, channel, appCommands, candidates, language: i18n.language });
  // The terminal skin shows the rest of the best completion after the caret instead of a list.
  const terminal = document.documentElement.dataset.skin === 'terminal';
  const ghost = terminal && query && suggestions.length ? ghostRest(suggestions[0], query.query) : '';

  const choose = suggestionChooser(composerText, query);

  const { sendable, lookup, requesting, send } = useSending({ target, channel, key, main, disabled, appCommands, onWillSend, files, preview }, composerText);
  const onKeyDown = composerKeyDown({ terminal, suggestions, active, setActive, setHidden, choose, send, text, onUpFromEmpty });

  const onChange = (e: React.ChangeEvent<HTMLTextAreaElement>) => {
    const next = e.target.value;
    const pos = e.target.selectionStart ?? next.length;
    // A closing colon typed after a known shortcode becomes the emoji at once.
    if (next.length === text.length + 1 && (standard || customCandidates.length > 0)) {
      const done = completeShortcode(
        next,
        pos,
        (code) => customCandidates.find((c) => c.shortcode === code)?.emoji ?? standard?.find((s) => s.shortcode === code)?.emoji,
      );
      if (done) {
        change(done.text, done.caret);
        place(done.caret);
        return;
      }
    }
    change(next, pos);
  };
  const { onPaste, onDrop } = pasteAndDropHandlers(files, insertAtCaret);

  const showAll = target.kind === 'channel' && mentionsAll(text);
  const editing = main && composerState.editing;
  const deleting = main && composerState.deleting;

  return (
    <div
      className="composer"
      data-testid="composer"
      data-draft-target={target.kind}
      // How many App commands of the group it has read (absent until they are): that a
      // channel offers none is only known once this is there.
      data-app-commands={appCommands?.length}
      hidden={replacedByDeleteBar}
      onDragOver={(e) => e.dataTransfer?.types.includes('Files') && e.preventDefault()}
      onDrop={onDrop}
    >
      {main && composerState.deleteFailed && (
        <p className="composer-notice danger" role="alert">
          {t('composer.deleteFailed')}
        </p>
      )}
      {editing ? (
        <EditBar key={editing.id} target={target} />
      ) : deleting ? (
        <DeleteBar target={target} viewerIsAdmin={viewerIsAdmin} />
      ) : (
        <>
          {main && composerState.replyTo && <ReplyBar message={composerState.replyTo} people={people} onJump={onJumpToMessage} />}
          {showAll && (
            <div className="composer-all-hint" data-testid="all-hint">
              <strong>{t('composer.allHintTag')}</strong> {t('composer.allHint')}
            </div>
          )}
          {commandNotice && (
            <p className="composer-notice danger" role="alert" data-testid="command-notice">
              {commandNotice}
            </p>
          )}
          {lookup.kind === 'request' && (
            <div className="composer-all-hint" data-testid="request-hint">
              {t('composer.privateHint', { app: lookup.entry.appName })}
            </div>
          )}
          {suggestions.length > 0 && !terminal && <SuggestionList suggestions={suggestions} active={active} choose={choose} />}
          <AttachmentTray list={files.list} refused={files.refused} onRemove={files.remove} onSensitive={files.setSensitive} />
          <div className="composer-row">
            <button type="button" className="icon-button" aria-label={t('composer.addFiles')} title={t('composer.addFiles')} disabled={disabled || files.list.length >= MAX_ATTACHMENTS} onClick={() => void files.pick()}>
              <Icon name="plus" size={16} />
            </button>
            <div className="composer-input-wrap">
              {ghost && (
                <div className="composer-ghost" aria-hidden data-testid="composer-ghost">
                  <span className="composer-ghost-typed">{text.slice(0, caret)}</span>
                  <span className="composer-ghost-rest">{ghost}</span>
                </div>
              )}
              <textarea
                ref={input}
                className="composer-input"
                data-testid="composer-input"
                rows={1}
                dir="auto"
                aria-label={t('composer.label')}
                placeholder={placeholder ?? (main ? t('composer.placeholder') : t('composer.threadPlaceholder'))}
                disabled={disabled}
                value={text}
                onChange={onChange}
                onKeyDown={onKeyDown}
                onSelect={(e) => setCaret(e.currentTarget.selectionStart ?? 0)}
                onPaste={onPaste}
              />
            </div>
            <div className="composer-picker-anchor">
              <button type="button" className="icon-button" aria-label={t('composer.emoji')} title={t('composer.emoji')} aria-expanded={picker} disabled={disabled} onClick={() => setPicker((v) => !v)}>
                <span aria-hidden>☺</span>
              </button>
              {picker && <EmojiPicker onPick={(e) => insertAtCaret(e)} onClose={() => setPicker(false)} />}
            </div>
            <button type="button" className="btn btn-primary btn-sm composer-send" disabled={disabled || !sendable} aria-busy={requesting} onClick={send}>
              {t('composer.send')}
            </button>
          </div>
          <PreviewCard preview={preview} />
        </>
      )}
    </div>
  );
});
