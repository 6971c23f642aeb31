// The right panel's conversation modes: a thread with its replies and composer, the details
// (members, safety numbers, shared media), the pinned messages, one peer's safety number, and
// in a call the direct conversation with the other side.
import { useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { writeClipboardText } from '../bridge/bridge';
import { ListAvatar } from '../components/Avatar';
import { Button } from '../components/Button';
import { useTerminalSkin, VerificationMark } from '../dms/parts';
import { markContactVerified, safetyNumberQuery, safetyStatusKey } from '../dms/safety';
import { useBlockedIds, useDmChannels, useMessageRequests, usePeerVerifications } from '../dms/queries';
import { errorMessage } from '../errors/describeError';
import { botAppQuery } from '../groups/botQueries';
import { isGroupAdmin } from '../groups/model';
import { useGroup } from '../groups/queries';
import { useRightPanel } from '../layout/useRightPanel';
import { usePreferences } from '../prefs/usePreferences';
import { appStore } from '../state/appStore';
import { presenceStore } from '../state/presenceStore';
import { firstPageKey, pinsKey, useThreadMessages, type LogTarget } from './cache';
import { Composer } from './composer/Composer';
import { ConversationView } from './ConversationView';
import './conversation.css';
import type { Attachment, Message } from './message';
import { MessageRow, type RowContext } from './MessageRow';
import { dmPeople, dmViewInputs, useChannelPeople, type ConversationPeople } from './people';
import { useDiscordClaimers } from './discordClaims';
import { changePin, listPinnedMessages, pinnedAsMessage } from './pins';
import type { PersonInfo } from './rowModel';
import type { Page } from './timeline';

export type ConversationPanelKind = 'thread' | 'pins' | 'members' | 'safety';

function usePanelPeople(target: LogTarget, userId: string | undefined): ConversationPeople & { dmMembers: Array<{ user_id: string; username?: string | null }> } {
  const channel = useChannelPeople(target.kind === 'channel' ? target.groupId : '', target.kind === 'channel' ? userId : undefined);
  const dms = useDmChannels(target.kind === 'dm' ? userId : undefined).data;
  // A message request is not among the conversations until it is accepted.
  const requests = useMessageRequests(target.kind === 'dm' ? userId : undefined).data;
  return useMemo(() => {
    if (target.kind === 'channel') return { ...channel, dmMembers: [] };
    const record = dms?.find((d) => d.id === target.conversationId) ?? requests?.find((d) => d.id === target.conversationId);
    return { ...dmPeople(record?.members), dmMembers: record?.members ?? [] };
  }, [target, channel, dms, requests]);
}

function usePanelRowContext(target: LogTarget, people: ConversationPeople): RowContext {
  const { i18n } = useTranslation();
  const { preferences } = usePreferences();
  const panel = useRightPanel();
  const viewerId = appStore.currentUser?.id ?? '';
  const blocked = useBlockedIds(viewerId || undefined);
  const groupId = target.kind === 'channel' ? target.groupId : null;
  const claimers = useDiscordClaimers(groupId);
  return useMemo(
    () => ({
      target,
      skin: preferences?.skin ?? 'modern',
      lang: i18n.language,
      viewerId,
      viewerIsAdmin: false,
      viewerJoinedAt: people.people.get(viewerId)?.joined_at ?? null,
      people: people.people,
      adminIds: people.adminIds,
      creatorId: null,
      groupId,
      claimers,
      mention: { mentionable: new Set([...people.people.values()].map((p) => (p.username ?? '').toLowerCase()).concat('all')), highlighted: new Set(['all']), bots: new Set() },
      showPreviews: true,
      blocked,
      onOpenThread: (m: Message) => panel.openThread(m.thread_id ?? m.id),
      onJump: () => {},
    }),
    [target, preferences?.skin, i18n.language, viewerId, groupId, claimers, people, panel, blocked],
  );
}

function ThreadPanel({ target, threadId, ctx }: { target: LogTarget; threadId: string; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const replies = useThreadMessages(threadId);
  const root = qc.getQueryData<Page>(firstPageKey(target))?.messages.find((m) => m.id === threadId) ?? replies.data?.find((m) => m.id === threadId);
  const list = (replies.data ?? []).filter((m) => m.id !== threadId);
  return (
    <div className="conversation-panel" data-testid="thread-panel">
      <div className="panel-list">
        {root ? <MessageRow message={root} groupStart ctx={ctx} /> : <p className="panel-section muted">{t('thread.rootMissing')}</p>}
        {replies.isPending ? (
          <p className="panel-section muted">{t('thread.loading')}</p>
        ) : list.length === 0 ? (
          <p className="panel-section muted" data-testid="thread-empty">
            {t('thread.empty')}
          </p>
        ) : (
          list.map((m) => <MessageRow key={m.id} message={m} groupStart ctx={ctx} />)
        )}
      </div>
      <Composer
        placeholder={t('composer.threadPlaceholder')}
        target={{ kind: 'thread', conversationId: target.conversationId, threadId, ...(target.kind === 'channel' ? { groupId: target.groupId, channelId: target.channelId } : {}) }} />
    </div>
  );
}

/** The conversation's pins as message rows (author, time, text, preview, attachments), each
 * with its "Unpin" button; the list is read again after every change. */
function PinnedPanel({ target, ctx }: { target: LogTarget; ctx: RowContext }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id ?? '';
  const [failure, setFailure] = useState<string | null>(null);
  const pins = useQuery({ queryKey: pinsKey(target.conversationId), staleTime: 30_000, retry: false, queryFn: () => listPinnedMessages(target.conversationId, userId) });
  const unpin = (message: Message) => {
    setFailure(null);
    changePin(qc, target.conversationId, message, userId, false).catch((e) => setFailure(errorMessage(e)));
  };
  const list = pins.data ?? [];
  return (
    <div className="conversation-panel" data-testid="pins-panel">
      {pins.isPending ? (
        <p className="panel-section muted" aria-busy>
          <span className="spinner" aria-hidden /> {t('thread.loading')}
        </p>
      ) : pins.isError ? (
        <p className="panel-section muted" data-testid="pins-unavailable">{t('pins.unavailable')}</p>
      ) : list.length === 0 ? (
        <p className="panel-section muted" data-testid="pins-empty">{t('pins.empty')}</p>
      ) : (
        <div className="panel-list">
          {list.map((pin) => {
            const message = pinnedAsMessage(pin);
            return (
              <div key={pin.id} className="pinned-entry" data-testid="pinned-entry" data-message-id={pin.message_id}>
                <MessageRow message={message} groupStart ctx={ctx} />
                <div className="pinned-entry-actions">
                  <Button size="sm" variant="ghost" onClick={() => unpin(message)} data-testid="pinned-unpin">
                    {t('pins.unpin')}
                  </Button>
                </div>
              </div>
            );
          })}
        </div>
      )}
      {failure && (
        <p className="panel-section error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

const MEDIA_MAX = 30;

/** Images and videos of the loaded messages, newest first, each once; deleted messages skipped. */
export function sharedMedia(messages: Message[]): Attachment[] {
  const seen = new Set<string>();
  const out: Attachment[] = [];
  for (const m of [...messages].reverse()) {
    if (m.deleted_at) continue;
    for (const a of m.attachments) {
      if (!/^(image|video)\//.test(a.content_type ?? '') || seen.has(a.id)) continue;
      seen.add(a.id);
      out.push(a);
      if (out.length === MEDIA_MAX) return out;
    }
  }
  return out;
}

/**
 * Who of these people other than the viewer is here now, each with the name shown (alias first),
 * by name: those present in a room, and the bots whose host reports them running. A bot host
 * reads its channels without joining their rooms, so its bots never have room presence.
 */
export function onlinePeople(
  people: ReadonlyMap<string, PersonInfo>,
  viewerId: string,
  isPresent: (id: string) => boolean,
  isRunningBot: (id: string) => boolean = () => false,
) {
  const named = (id: string) => {
    const p = people.get(id);
    return { id, name: p?.alias || p?.display_name || p?.username || id };
  };
  return [...people.keys()]
    .filter((id) => id !== viewerId && (isPresent(id) || (people.get(id)?.is_bot === true && isRunningBot(id))))
    .map(named)
    .sort((a, b) => a.name.localeCompare(b.name));
}

/**
 * The group's bots whose App the host reports running, read as the bot pages read them: only for
 * an admin of the group, the one the host's report is for (a member reads no App view).
 */
function useRunningBots(groupId: string | undefined, people: ReadonlyMap<string, PersonInfo>, viewerId: string): Set<string> {
  const admin = isGroupAdmin(useGroup(viewerId || undefined, groupId ?? '').group);
  const bots = groupId && admin ? [...people.keys()].filter((id) => people.get(id)?.is_bot) : [];
  const views = useQueries({ queries: bots.map((botId) => botAppQuery(groupId ?? '', botId)) });
  return new Set(bots.filter((_, i) => views[i]?.data?.report?.state === 'running'));
}

/** "Online — n": who of these people other than the viewer is here now, admins and bots marked. */
const OnlineSection = observer(function OnlineSection({ people, adminIds, groupId }: ConversationPeople & { groupId?: string }) {
  const { t } = useTranslation('chat');
  const viewerId = appStore.currentUser?.id ?? '';
  const verifications = usePeerVerifications(true).data ?? {};
  const terminal = useTerminalSkin();
  const runningBots = useRunningBots(groupId, people, viewerId);
  const online = onlinePeople(people, viewerId, (id) => presenceStore.isPresent(id), (id) => runningBots.has(id));
  const navigate = useNavigate();
  return (
    <section className="panel-section" data-testid="online-people">
      <h3>{t('details.online', { count: online.length })}</h3>
      {online.length === 0 && <p className="muted">{t('details.noneOnline')}</p>}
      {online.map(({ id, name }) => (
        <button key={id} type="button" className="panel-member panel-member-open" data-member={id} title={t('details.openProfile', { name })} onClick={() => void navigate({ to: '/user/$userId', params: { userId: id } })}>
          <ListAvatar terminal={terminal} size={20} letter={name} userId={id} label={name} status={runningBots.has(id) ? 'online' : undefined} />
          <bdi>{name}</bdi>
          {adminIds.has(id) && <span className="badge">{t('details.admin')}</span>}
          {people.get(id)?.is_bot && <span className="badge badge-bot">{t('row.bot')}</span>}
          <VerificationMark mark={verifications[id]} />
        </button>
      ))}
    </section>
  );
});

function OnlinePanel({ people, groupId }: { people: ConversationPeople; groupId?: string }) {
  return (
    <div className="conversation-panel" data-testid="details-panel">
      <div className="panel-list">
        <OnlineSection people={people.people} adminIds={people.adminIds} groupId={groupId} />
      </div>
    </div>
  );
}

/** The panel beside a group's own pages: who of its members is online. */
export function GroupPeoplePanel({ groupId }: { groupId: string }) {
  return <OnlinePanel people={useChannelPeople(groupId, appStore.currentUser?.id)} groupId={groupId} />;
}

/** The call's chat: the direct conversation with the other side of the call, in the view its own page shows. */
export function DirectChatPanel({ conversationId }: { conversationId: string }) {
  const userId = appStore.currentUser?.id;
  const record = useDmChannels(userId).data?.find((d) => d.id === conversationId);
  const view = useMemo(() => dmViewInputs(record?.members, userId), [record, userId]);
  return (
    <div className="conversation-panel" data-testid="chat-panel">
      <ConversationView target={{ kind: 'dm', conversationId }} {...view} />
    </div>
  );
}

/** The panel beside pages of no conversation or group: the online peers of all direct messages. */
export function DirectPeersPanel() {
  const dms = useDmChannels(appStore.currentUser?.id).data;
  const people = useMemo(() => dmPeople(dms?.flatMap((d) => d.members ?? [])), [dms]);
  return <OnlinePanel people={people} />;
}

const DetailsPanel = observer(function DetailsPanel({ target, people }: { target: LogTarget; people: ReturnType<typeof usePanelPeople> }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const panel = useRightPanel();
  const viewerId = appStore.currentUser?.id ?? '';
  const media = sharedMedia(qc.getQueryData<Page>(firstPageKey(target))?.messages ?? []);
  let members;
  if (target.kind === 'dm') {
    const peers = people.dmMembers.filter((m) => m.user_id !== viewerId);
    members = (
      <>
        <section className="panel-section">
          <h3>{t('details.members', { count: people.dmMembers.length })}</h3>
          {people.dmMembers.map((m) => (
            <div key={m.user_id} className="panel-member">
              <bdi>{m.username || m.user_id}</bdi>
              {m.user_id === viewerId && <span className="badge">{t('details.you')}</span>}
            </div>
          ))}
        </section>
        {peers.length > 0 && (
          <section className="panel-section">
            <h3>{t(peers.length > 1 ? 'details.safetyNumbers' : 'details.safetyNumber')}</h3>
            {peers.map((p) => (
              <button key={p.user_id} type="button" className="link-button panel-member" onClick={() => panel.showSafety(p.user_id)}>
                {peers.length > 1 ? t('details.youAnd', { name: p.username || p.user_id }) : t('details.verify')}
              </button>
            ))}
          </section>
        )}
      </>
    );
  } else {
    members = <OnlineSection people={people.people} adminIds={people.adminIds} groupId={target.groupId} />;
  }
  return (
    <div className="conversation-panel" data-testid="details-panel">
      <div className="panel-list">
        {members}
        <section className="panel-section">
          <h3>{t('details.media')}</h3>
          {media.length === 0 ? (
            <p className="muted">{t('details.noMedia')}</p>
          ) : (
            <div className="media-grid">
              {media.map((a) => (
                <div key={a.id} className="attachment-tile" title={a.filename}>
                  {a.filename ?? a.id}
                </div>
              ))}
            </div>
          )}
        </section>
      </div>
    </div>
  );
});

/** The 60 digits as their twelve groups of five. */
export function safetyGroups(safetyNumber: string): string[] {
  return safetyNumber.split(' ').filter((g) => g.length > 0);
}

/**
 * One peer's safety number: who, how the pin stands, the digits to compare and both keys as
 * copyable text (at over 5,000 bytes the key payload does not fit one QR code), and the
 * user's decision.
 */
const SafetyPanel = observer(function SafetyPanel({ peerId, people }: { peerId: string; people: ReturnType<typeof usePanelPeople> }) {
  const { t } = useTranslation('dms');
  const qc = useQueryClient();
  const viewerId = appStore.currentUser?.id ?? '';
  const number = useQuery(safetyNumberQuery(viewerId, peerId));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState<'copied' | 'failed' | null>(null);
  const member = people.dmMembers.find((m) => m.user_id === peerId);
  const name = member?.username ? `@${member.username}` : peerId;
  const verified = number.data?.status === 'verified';
  const decide = async () => {
    setBusy(true);
    setError(null);
    try {
      await markContactVerified(qc, peerId, !verified);
    } catch (e) {
      setError(errorMessage(e, t('safety.markFailed')));
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (!number.data) return;
    try {
      setCopied((await writeClipboardText(number.data.qr_payload)) === false ? 'failed' : 'copied');
    } catch {
      setCopied('failed');
    }
  };
  return (
    <div className="conversation-panel" data-testid="safety-panel">
      <div className="panel-list">
        <section className="panel-section">
          <h3>{t('safety.heading')}</h3>
          <p className="safety-peer">
            <bdi>{name}</bdi>
          </p>
          {number.isPending ? (
            <p className="muted">{t('safety.loading')}</p>
          ) : number.isError ? (
            <p className="danger" role="alert">
              {t('safety.unavailable', { message: errorMessage(number.error) })}
            </p>
          ) : (
            <>
              <p className={`safety-status ${safetyStatusKey(number.data.status)}`} data-testid="safety-status">
                {t(`safety.status.${safetyStatusKey(number.data.status)}`)}
              </p>
              <div className="safety-digits" data-testid="safety-digits" aria-label={t('safety.digitsLabel')}>
                {safetyGroups(number.data.safety_number).map((g, i) => (
                  <span key={i}>{g}</span>
                ))}
              </div>
              <p className="muted">{t('safety.compare', { name })}</p>
            </>
          )}
        </section>
        {number.data && (
          <section className="panel-section">
            <h3>{t('safety.keys')}</h3>
            <textarea className="safety-payload" readOnly rows={4} value={number.data.qr_payload} aria-label={t('safety.keysLabel')} onFocus={(e) => e.currentTarget.select()} />
            <div className="group-actions">
              <Button size="sm" onClick={() => void copy()}>
                {copied === 'copied' ? t('safety.copied') : copied === 'failed' ? t('safety.copyFailed') : t('safety.copy')}
              </Button>
            </div>
          </section>
        )}
        {number.data && (
          <section className="panel-section">
            {error && (
              <p className="danger" role="alert">
                {error}
              </p>
            )}
            <Button variant={verified ? 'ghost' : 'primary'} loading={busy} loadingText={t('safety.saving')} onClick={() => void decide()} data-testid="safety-decide">
              {verified ? t('safety.markUnverified') : t('safety.markVerified')}
            </Button>
          </section>
        )}
      </div>
    </div>
  );
});

export const ConversationPanel = observer(function ConversationPanel({ kind, target, threadId, safetyPeer }: { kind: ConversationPanelKind; target: LogTarget; threadId?: string; safetyPeer?: string }) {
  const userId = appStore.currentUser?.id;
  const people = usePanelPeople(target, userId);
  const ctx = usePanelRowContext(target, people);
  if (kind === 'thread' && threadId) return <ThreadPanel target={target} threadId={threadId} ctx={ctx} />;
  if (kind === 'pins') return <PinnedPanel target={target} ctx={ctx} />;
  if (kind === 'safety' && safetyPeer) return <SafetyPanel peerId={safetyPeer} people={people} />;
  return <DetailsPanel target={target} people={people} />;
});
