// One message as it is drawn in the log and in the panels, in the modern and terminal skins.
// Rows are memoised: a re-read that leaves a message unchanged keeps its record, so its row
// is not drawn again.
import { useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { memo, useCallback, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Avatar } from '../components/Avatar';
import { Icon } from '../components/Icon';
import { publicProfileQuery } from '../dms/queries';
import { appStore } from '../state/appStore';
import { formatDayTime, formatDayYearTime, formatFull, formatTime } from '../i18n/format';
import { AVATAR_INITIAL_COLOUR, avatarColour, nameColour } from '../theme/theme';
import { pinsKey, reactionsKey, type ReactionList } from './cache';
import { toggleMessageReaction } from './composer/actions';
import { MessageActions } from './composer/MessageActions';
import { UnsentNotice } from './composer/UnsentNotice';
import type { Attachment, Message } from './message';
import { MessageText, type MentionContext } from './MessageText';
import { ReactionBreakdown, type NamedPerson } from './ReactionBreakdown';
import {
  authorName, fileSize, isNewMember, originCarriers, originReactionLabel, reactionNames, replyPreview, rowTime, SOURCE_NAMES, unfurls, withTrustedOrigin, type PersonInfo,
} from './rowModel';
import { listPinnedMessages } from './pins';
import { claimerName, claimerOf } from './discordClaims';
import { isUploading } from './composer/attachments';
import { FileRow, isVisualMedia, LinkPreviewImage, MediaTile, MediaViewer } from './media/AttachmentViews';
import type { ConversationTarget } from './target';
import { authorKey, type ReceiptLine } from './timeline';

export interface RowContext {
  target: ConversationTarget;
  skin: 'modern' | 'terminal';
  lang: string;
  viewerId: string;
  viewerIsAdmin: boolean;
  viewerJoinedAt: number | null;
  people: ReadonlyMap<string, PersonInfo>;
  adminIds: ReadonlySet<string>;
  creatorId: string | null;
  groupId: string | null;
  /** The member who claimed each Discord author in this group, by Discord user id. */
  claimers: ReadonlyMap<string, string>;
  mention: MentionContext;
  /** Stored link previews may be shown (not in a pending message request). */
  showPreviews: boolean;
  blocked: ReadonlySet<string>;
  onOpenThread: (m: Message) => void;
  onJump: (messageId: string) => void;
}

const time = (lang: string, ms: number) => formatTime(lang, new Date(ms));
const full = (lang: string, ms: number) => formatFull(lang, new Date(ms));

function Author({ m, ctx }: { m: Message; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const claimer = claimerName(claimerOf(m, ctx.claimers, ctx.people), ctx.people);
  const name = authorName(m, ctx.people, claimer);
  const bot = m.origin ? m.origin.author_is_bot : !!ctx.people.get(m.sender_id)?.is_bot;
  const admin = !m.origin && ctx.adminIds.has(m.sender_id);
  const joined = ctx.people.get(m.sender_id)?.joined_at;
  const source = m.origin ? SOURCE_NAMES[m.origin.source] : null;
  const sourceTip = m.origin
    ? [
        t(m.origin.source === 'discord' ? 'row.forwarded' : 'row.imported', { source, bot: authorName({ ...m, origin: undefined }, ctx.people, null), time: full(ctx.lang, m.origin.sent_at) }),
        claimer ? t('row.claimedAs', { source, name: m.origin.author_name }) : null,
        m.origin.author_username ? t('row.onSource', { username: m.origin.author_username, source }) : null,
      ]
        .filter(Boolean)
        .join('\n')
    : '';
  return (
    <span className="message-author-line">
      <bdi className={`message-author${admin ? ' message-author-admin' : ''}`} style={{ color: nameColour(authorKey(m)) }}>
        {name}
      </bdi>
      {bot && <span className="badge badge-bot">{t('row.bot')}</span>}
      {source && (
        <span className="badge badge-source" title={sourceTip}>
          {source}
        </span>
      )}
      {isNewMember(m, joined, ctx.creatorId) && (
        <span className="badge badge-new" title={t('row.newMemberTooltip')}>
          {t('row.newMember')}
        </span>
      )}
    </span>
  );
}

/** The row's clock: its time, with the day (and year) when it was sent on another day (year) than it arrived. */
function clock(lang: string, m: Message): string {
  const shown = rowTime(m);
  if (shown.withYear) return formatDayYearTime(lang, new Date(shown.at));
  return shown.withDay ? formatDayTime(lang, new Date(shown.at)) : time(lang, shown.at);
}

function Time({ m, ctx }: { m: Message; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const at = rowTime(m).at;
  const when = full(ctx.lang, at);
  const title = m.time_from_service ? `${when} \u00b7 ${t('row.serviceTime')}` : when;
  return (
    <time className="message-time" dateTime={new Date(at).toISOString()} title={title}>
      {clock(ctx.lang, m)}
      {m.time_from_service && (
        <span className="message-time-service" aria-label={t('row.serviceTime')}>
          *
        </span>
      )}
    </time>
  );
}

function ReplyLine({ m, replied, ctx }: { m: Message; replied: Message | undefined; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const preview = replyPreview(m.reply_to_message_id!, replied, ctx.viewerJoinedAt);
  const text =
    preview.kind === 'message'
      ? preview.text
      : preview.kind === 'attachment'
        ? preview.name
        : preview.kind === 'deleted'
          ? t('row.deleted')
          : preview.kind === 'beforeJoin'
            ? t('row.sentBeforeJoined')
            : t('row.couldntDecrypt');
  return (
    <button type="button" className="reply-preview" data-testid="reply-preview" onClick={() => ctx.onJump(preview.messageId)}>
      <span aria-hidden>↱ </span>
      {preview.author && (
        <bdi className="reply-author" style={{ color: nameColour(authorKey(preview.author)) }}>
          {authorName(preview.author, ctx.people, null)}
        </bdi>
      )}{' '}
      {/* Isolated with its own direction: "/discord" in a right-to-left page keeps its slash in front. */}
      <bdi className="reply-text">{text}</bdi>
    </button>
  );
}

/** A file of a row that is still being sent: its local picture and the upload's state. */
function AttachmentTile({ a, failed }: { a: Attachment; failed: boolean }) {
  const { t } = useTranslation('chat');
  const status = failed ? t('attachments.notUploaded') : t('attachments.uploading');
  return (
    <div className={`attachment-tile${isUploading(a) ? ' is-uploading' : ''}`} data-testid="attachment" data-attachment-id={a.id} title={a.filename}>
      {a.local_preview && <img className={`attachment-preview${a.sensitive ? ' is-sensitive' : ''}`} src={a.local_preview} alt="" />}
      <span className="attachment-name">{a.filename ?? a.id}</span>
      {a.file_size !== undefined && <span className="attachment-size muted">{fileSize(a.file_size)}</span>}
      <span className="attachment-status muted">{status}</span>
    </div>
  );
}

function MediaUnfurl({ url, kind }: { url: string; kind: 'image' | 'video' }) {
  const { t } = useTranslation('chat');
  const [state, setState] = useState<'idle' | 'loading' | 'failed'>('idle');
  if (state === 'failed') return null;
  if (state === 'loading')
    return kind === 'image' ? (
      <img className="media-unfurl" src={url} alt="" onError={() => setState('failed')} />
    ) : (
      <video className="media-unfurl" src={url} controls onError={() => setState('failed')} />
    );
  return (
    <button type="button" className="media-unfurl media-unfurl-idle" title={t('row.loadMediaTooltip', { url })} onClick={() => setState('loading')}>
      {t(kind === 'image' ? 'row.loadImage' : 'row.loadVideo')}
    </button>
  );
}

function hostOf(url: string) {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

function Reactions({ m, ctx }: { m: Message; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const [breakdown, setBreakdown] = useState<string | null>(null);
  const { data } = useQuery<ReactionList>({ queryKey: reactionsKey(m.id), enabled: false });
  const reactors = [...new Set((data ?? []).flatMap((r) => r.user_ids))];
  // People the conversation does not know are named from their profiles once fetched; the
  // queries only watch the cache, the fetch happens when the pills are hovered.
  const unknown = reactors.filter((id) => id !== ctx.viewerId && !ctx.people.has(id));
  const profiles = useQueries({ queries: unknown.map((id) => ({ ...publicProfileQuery(id), enabled: false })) });
  const closeBreakdown = useCallback(() => setBreakdown(null), []);
  if (!data || data.length === 0) return null;
  const profileOf = new Map(unknown.map((id, i) => [id, profiles[i]?.data ?? null]));
  const personOf = (id: string): NamedPerson => {
    const p = ctx.people.get(id);
    if (p) return { name: p.alias || p.display_name || p.username || id, handle: p.username ?? null };
    const profile = profileOf.get(id);
    return { name: profile?.preferred_name || profile?.username || id, handle: profile?.username ?? null };
  };
  const nameOf = (id: string) => personOf(id).name;
  const fetchUnknown = () => {
    for (const id of unknown) void qc.prefetchQuery(publicProfileQuery(id));
  };
  const toggle = (emoji: string) => void toggleMessageReaction(qc, { id: ctx.viewerId, username: null }, m.id, emoji);
  return (
    <div className="reactions" data-testid="reactions" onMouseEnter={fetchUnknown}>
      {data.map((r) => {
        const mine = r.user_ids.includes(ctx.viewerId);
        const { names, more } = reactionNames(r, ctx.viewerId, nameOf, t('reactions.you'));
        const list = new Intl.ListFormat(ctx.lang, { type: 'conjunction' }).format(names);
        const tip = `${more > 0 ? t('reactions.reactedMore', { names: list, count: more, emoji: r.emoji }) : t('reactions.reacted', { names: list, emoji: r.emoji })}\n${t('reactions.rightClick')}`;
        return (
          <button
            key={r.emoji}
            type="button"
            className={`reaction-pill${mine ? ' reaction-mine' : ''}`}
            aria-pressed={mine}
            title={tip}
            onClick={() => toggle(r.emoji)}
            onContextMenu={(e) => {
              e.preventDefault();
              fetchUnknown();
              setBreakdown(r.emoji);
            }}
          >
            <span>{r.emoji}</span> <span>{r.count}</span>
          </button>
        );
      })}
      {breakdown !== null && (
        <ReactionBreakdown reactions={data} initialTab={breakdown} viewerId={ctx.viewerId} personOf={personOf} onClose={closeBreakdown} />
      )}
    </div>
  );
}

function Receipt({ line, ctx }: { line: ReceiptLine; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const text =
    line.kind === 'delivered'
      ? t('receipts.delivered')
      : line.kind === 'readBy'
        ? t('receipts.readBy', { count: line.count, total: line.total })
        : line.at !== null
          ? t('receipts.readAt', { time: time(ctx.lang, line.at) })
          : t('receipts.read');
  return (
    <div className="receipt-line muted" data-testid="receipt-line">
      {text}
    </div>
  );
}

export interface MessageRowProps {
  message: Message;
  groupStart: boolean;
  ctx: RowContext;
  replied?: Message;
  threadCount?: number;
  receipt?: ReceiptLine | null;
  highlighted?: boolean;
  /** Selected by the log's keyboard navigation. */
  selected?: boolean;
}

/**
 * The author's picture at the start of a group: the viewer's own is the one the profile holds
 * now (a new photo reaches every own row at once), a member's the one the group lists; the
 * group's alias picture first. Without one, the coloured letter. A forwarded message whose
 * author a member claimed shows that member, as the name beside it does.
 */
const RowAvatar = observer(function RowAvatar({ m, ctx }: { m: Message; ctx: RowContext }) {
  const claimed = claimerOf(m, ctx.claimers, ctx.people);
  const claimer = claimed !== null && ctx.people.has(claimed) ? claimed : null;
  const memberId = m.origin ? claimer : m.sender_id;
  const person = memberId !== null ? ctx.people.get(memberId) : undefined;
  const own = memberId !== null && memberId === ctx.viewerId;
  const key = person?.alias_avatar_url || (own ? appStore.userAvatarUrl : person?.avatar_url) || null;
  const name = authorName(m, ctx.people, claimerName(claimer, ctx.people));
  const letter = Array.from(name)[0]?.toUpperCase();
  if (key) return <Avatar avatarKey={key} size={36} letter={letter} label={name} />;
  return (
    <span className="message-avatar" style={{ background: avatarColour(memberId ?? authorKey(m)), color: AVATAR_INITIAL_COLOUR }}>
      {letter}
    </span>
  );
});

/** The pin mark of a row the conversation's pinned list holds (the list is read once per 30 s). */
function PinnedMark({ m, ctx }: { m: Message; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const conversation = ctx.target.conversationId;
  const pins = useQuery({
    queryKey: pinsKey(conversation),
    staleTime: 30_000,
    retry: false,
    enabled: !!ctx.viewerId && !m.is_pinned && !m.id.startsWith('pending-'),
    queryFn: () => listPinnedMessages(conversation, ctx.viewerId),
  });
  const pinned = m.is_pinned || (pins.data ?? []).some((p) => p.message_id === m.id);
  if (!pinned) return null;
  return (
    <span className="message-pinned-mark" data-testid="message-pinned-mark">
      <Icon name="pin" size={12} />
      {t('row.pinned')}
    </span>
  );
}

export const MessageRow = memo(function MessageRow({ message, groupStart, ctx, replied, threadCount, receipt, highlighted, selected }: MessageRowProps) {
  const { t } = useTranslation('chat');
  // Also where a row is drawn outside the log (a thread, the pinned list).
  const m = withTrustedOrigin(message, originCarriers(ctx.people, ctx.adminIds));
  const own = m.sender_id === ctx.viewerId;
  const terminal = ctx.skin === 'terminal';
  const blocked = !own && ctx.blocked.has(m.sender_id);
  const deleted = !!m.deleted_at;
  // An own row that failed shows its notice with Retry and Discard instead of actions.
  const unsent = own && m.status === 'failed' && !deleted;
  const showActions = !deleted && !unsent && !blocked && !(m.id.startsWith('pending-') && !m.outbox_id);
  const text = m.content_decrypted ?? '';
  const extras = ctx.skin === 'modern' && ctx.showPreviews && text ? unfurls(text, m.link_preview?.url ?? null) : { card: false, media: [] };
  const showHeader = groupStart || terminal;
  const [viewing, setViewing] = useState<number | null>(null);

  let body;
  if (blocked) {
    body = (
      <div className="message-blocked muted">
        <span>{t('row.blockedUser')}</span> <span className="badge">{terminal ? t('row.blockedTerminal') : t('row.blocked')}</span>
      </div>
    );
  } else if (deleted) {
    body = <em className="message-deleted muted">{t('row.deleted')}</em>;
  } else {
    const uploading = m.attachments.filter(isUploading);
    const images = m.attachments.filter((a) => !isUploading(a) && isVisualMedia(a));
    const files = m.attachments.filter((a) => !isUploading(a) && !isVisualMedia(a));
    body = (
      <>
        {text !== '' && <MessageText text={text} ctx={ctx.mention} />}
        {(m.edited_at || m.edit_unsent) && <span className="message-edited muted">{m.edit_unsent ? t('row.editNotSent') : t('row.edited')}</span>}
        {m.awaiting_file_key && (
          <p className="message-key-wait muted" role="status" data-testid="file-key-wait">
            {t('attachments.waitingForKey')}
          </p>
        )}
        {uploading.length > 0 && (
          <div className="attachments attachments-media">
            {uploading.map((a) => (
              <AttachmentTile key={a.id} a={a} failed={m.status === 'failed'} />
            ))}
          </div>
        )}
        {images.length > 0 && (
          <div className="attachments attachments-media">
            {images.map((a, i) => (
              <MediaTile key={a.id} a={a} onOpen={() => setViewing(i)} />
            ))}
          </div>
        )}
        {files.length > 0 && (
          <div className="attachments attachments-files">
            {files.map((a) => (
              <FileRow key={a.id} a={a} />
            ))}
          </div>
        )}
        {viewing !== null && viewing < images.length && <MediaViewer items={images} start={viewing} onClose={() => setViewing(null)} />}
        {extras.card && m.link_preview && (
          <div className="link-card" data-testid="link-card">
            {m.link_preview.image && <LinkPreviewImage a={m.link_preview.image} />}
            <span className="link-card-host muted">{hostOf(m.link_preview.url)}</span>
            <strong className="link-card-title">{m.link_preview.title}</strong>
            {m.link_preview.description && <span className="link-card-description">{m.link_preview.description}</span>}
          </div>
        )}
        {extras.media.length > 0 && (
          <div className="attachments attachments-media">
            {extras.media.map((u) => (
              <MediaUnfurl key={u.url} url={u.url} kind={u.kind} />
            ))}
          </div>
        )}
        {m.origin && m.origin.reactions.length > 0 && (
          <ul className="origin-reactions" aria-label={t('row.originReactions')}>
            {m.origin.reactions.map((r) => (
              <li key={r.name}>
                {originReactionLabel(r.name)} {r.count}
              </li>
            ))}
          </ul>
        )}
      </>
    );
  }

  return (
    <div
      className={`message-row${groupStart ? ' group-start' : ''}${terminal ? ' terminal' : ''}${highlighted ? ' message-highlight' : ''}${m.status === 'sending' ? ' message-sending' : ''}${selected ? ' message-selected' : ''}`}
      tabIndex={-1}
      data-testid="message-row"
      data-message-id={m.id}
      data-status={m.status}
    >
      {!terminal && (
        <div className="message-gutter" aria-hidden>
          {groupStart ? (
            <RowAvatar m={m} ctx={ctx} />
          ) : (
            <span className="message-hover-time">{clock(ctx.lang, m)}</span>
          )}
        </div>
      )}
      <div className="message-main">
        {m.reply_to_message_id && !deleted && <ReplyLine m={m} replied={replied} ctx={ctx} />}
        {showHeader && (
          <div className="message-header">
            {terminal && <Time m={m} ctx={ctx} />}
            <Author m={m} ctx={ctx} />
            {!terminal && <Time m={m} ctx={ctx} />}
            {!deleted && <PinnedMark m={m} ctx={ctx} />}
          </div>
        )}
        {!showHeader && !deleted && <PinnedMark m={m} ctx={ctx} />}
        <div className="message-body">{body}</div>
        {!!threadCount && (
          <button type="button" className="link-button thread-count" onClick={() => ctx.onOpenThread(m)}>
            {t('row.replies', { count: threadCount })}
          </button>
        )}
        {!deleted && !blocked && <Reactions m={m} ctx={ctx} />}
        {unsent && <UnsentNotice message={m} target={ctx.target} />}
        {receipt && <Receipt line={receipt} ctx={ctx} />}
      </div>
      {showActions && (
        <div className="message-actions-slot">
          <MessageActions
            message={m}
            target={ctx.target}
            viewerIsAdmin={ctx.viewerIsAdmin}
            onOpenThread={ctx.onOpenThread}
            originClaimedByViewer={!!ctx.viewerId && claimerOf(m, ctx.claimers, ctx.people) === ctx.viewerId}
          />
        </div>
      )}
    </div>
  );
});

/** One or more consecutive messages this device could not decrypt. */
export function UndecryptableRow({ count }: { count: number }) {
  const { t } = useTranslation('chat');
  if (count > 1)
    return (
      <div className="message-row undecryptable" data-testid="undecryptable-row">
        <div className="message-main muted">{t('log.undecryptable', { count })}</div>
      </div>
    );
  return (
    <div className="message-row undecryptable" data-testid="undecryptable-row">
      <div className="message-main">
        <strong>{t('row.couldntDecrypt')}</strong>
        <p className="muted">{t('row.undecryptableBody')}</p>
        <Link to="/diagnostics" className="link-button">
          {t('row.seeDiagnostics')}
        </Link>
      </div>
    </div>
  );
}
