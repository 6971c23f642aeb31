// The group's Discord pages: bringing a Discord server in through the group's bridge bot (for
// admins), and claiming one's own forwarded Discord messages. The rules of the steps, the
// history choice and the claim rows live in groups/discordModel.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams, useRouterState } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useId, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke, shellOpen } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { ExternalLink } from '../../components/ExternalLink';
import { PageFrame } from '../../components/PageFrame';
import { ingestConversation } from '../../conversation/ingestPacing';
import { errorMessage } from '../../errors/describeError';
import { FormError, MessagePage, Switch } from '../../groups/FormParts';
import {
  applyInput,
  bridgeDataKey,
  bridgePreviewKey,
  bridgeStatusKey,
  bridgeStep,
  channelsByCategory,
  claimantName,
  claimSearch,
  discordClaimsKey,
  heldByAnother,
  initialHistory,
  isLinkGone,
  onceOpener,
  type ApplyFailure,
  type BackfillMode,
  type BridgePreview,
  type BridgeSession,
  type BridgeStatus,
  type DiscordClaim,
  type HistoryChoice,
} from '../../groups/discordModel';
import { isGroupAdmin, memberName, type Group } from '../../groups/model';
import { useDiscordClaims, useGroup, useGroupAliases, useGroupMembers } from '../../groups/queries';
import { formatMediumDate } from '../../i18n/format';
import { currentLanguage } from '../../i18n/i18n';
import { appStore } from '../../state/appStore';

/** Where "How Discord forwarding works" leads. */
export const BRIDGE_DOCS_URL = 'https://venlox.app/docs/discord-bridge';

type Params = { groupId?: string };
const useRouteParams = () => useParams({ strict: false }) as Params;

const warnOpen = (url: string) => shellOpen(url).catch((e) => console.warn('[discord] could not open the browser', e));

// Each setup's address opens once for as long as the program runs, however often its step is drawn.
const openAuthorizeOnce = onceOpener((url) => void warnOpen(url));

/** A button's command: busy while it runs, then its failure's message, else the step's own text. */
function useAction(fallback: string) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorMessage(e, fallback));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}

function Spinner() {
  return <span className="spinner" aria-hidden data-testid="discord-spinner" />;
}

// --- "/groups/$groupId/discord" ----------------------------------------------------------------

export const DiscordBridgePage = observer(function DiscordBridgePage({ title }: { title: string }) {
  const { t } = useTranslation('channels');
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  if (!group || !userId) return <PageFrame title={title}>{null}</PageFrame>;
  if (!isGroupAdmin(group)) return <MessagePage title={title} message={t('discord.bridge.notAdmin')} />;
  return <BridgeSetup group={group} />;
});

function useBridgeStatus(groupId: string) {
  return useQuery({
    queryKey: bridgeStatusKey(groupId),
    staleTime: 10_000,
    queryFn: () => invoke<BridgeStatus>('discord_bridge_status', { groupId }),
  });
}

function useBridgePreview(groupId: string, enabled: boolean) {
  return useQuery({
    queryKey: bridgePreviewKey(groupId),
    enabled,
    staleTime: 10_000,
    retry: false,
    queryFn: () => invoke<BridgePreview>('discord_bridge_preview', { groupId }),
  });
}

/** How often the waiting step takes in the command's channel, as an open conversation does. */
export const WAITING_INGEST_EVERY_MS = 5_000;

/**
 * While the bot has not answered, its answer comes in as a message of the command's channel:
 * whenever that channel's messages, unread counts or last messages are marked stale, and
 * whenever the window gains focus, the status is read again. The bot's reply brings no
 * realtime news of its own (the bot is in no room), so the channel is also taken in now and
 * then, which marks those stale when something arrived.
 */
function useWaitingRereads(groupId: string, channelId: string | null, waiting: boolean) {
  const qc = useQueryClient();
  useEffect(() => {
    if (!waiting) return;
    const reread = () => {
      if (qc.isFetching({ queryKey: bridgeStatusKey(groupId) }) > 0) return;
      void qc.invalidateQueries({ queryKey: bridgeStatusKey(groupId) });
    };
    const unsubscribe = qc.getQueryCache().subscribe((event) => {
      if (event.type !== 'updated' || event.action.type !== 'invalidate') return;
      const key = event.query.queryKey as unknown[];
      const ofChannel = key[0] === 'messages' && channelId !== null && key.includes(channelId);
      if (ofChannel || key[0] === 'unread' || key[0] === 'last-message') reread();
    });
    const userId = appStore.currentUser?.id;
    const timer = setInterval(() => {
      if (!channelId || !userId || document.visibilityState !== 'visible') return;
      void ingestConversation(qc, { kind: 'channel', channelId }, userId).then((ran) => ran && reread());
    }, WAITING_INGEST_EVERY_MS);
    window.addEventListener('focus', reread);
    return () => {
      unsubscribe();
      clearInterval(timer);
      window.removeEventListener('focus', reread);
    };
  }, [qc, groupId, channelId, waiting]);
}

function BridgeSetup({ group }: { group: Group }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const status = useBridgeStatus(group.id);
  // "I've added it" and "Change channels" move on to the preview; a new status does not undo that.
  const [previewing, setPreviewing] = useState(false);
  const [failures, setFailures] = useState<ApplyFailure[] | null>(null);
  const step = status.isError ? null : bridgeStep(status.data, previewing);
  const session = status.data?.session ?? null;
  useWaitingRereads(group.id, session?.channelId ?? null, step === 'waiting');
  useEffect(() => {
    if (step === 'authorize' && session) openAuthorizeOnce(session);
  }, [step, session]);

  const statusReread = () => qc.invalidateQueries({ queryKey: bridgeStatusKey(group.id) });
  const startedOver = async () => {
    setPreviewing(false);
    setFailures(null);
    await statusReread();
  };
  // Without a setup there is no server to preview: what was read of the last one is forgotten
  // once the steps that read it are gone, so a new setup never shows the old server.
  useEffect(() => {
    if (step === 'start' || step === 'noBot') qc.removeQueries({ queryKey: bridgePreviewKey(group.id) });
  }, [qc, step, group.id]);

  let body;
  if (status.isError) body = <FormError message={errorMessage(status.error, t('discord.bridge.statusFailed'))} />;
  else if (step === 'loading' || !status.data) body = <Spinner />;
  else if (step === 'noBot') body = <NoBridgeBot groupId={group.id} />;
  else if (step === 'start') body = <StartStep group={group} status={status.data} />;
  else if (step === 'waiting') body = <WaitingStep group={group} session={session!} />;
  else if (step === 'authorize') body = <AuthorizeStep session={session!} onAdded={() => setPreviewing(true)} />;
  else if (step === 'preview')
    body = (
      <PreviewStep
        groupId={group.id}
        changing={session?.state === 'configured'}
        onStartOver={startedOver}
        onApplied={(result) => {
          setFailures(result);
          setPreviewing(false);
        }}
        onCancel={() => setPreviewing(false)}
      />
    );
  else body = <ConfiguredStep groupId={group.id} session={session!} failures={failures} onChange={() => setPreviewing(true)} onStopped={startedOver} />;

  const startOverOffered = step !== null && step !== 'loading' && step !== 'noBot' && step !== 'start';
  return (
    <PageFrame title={t('discord.bridge.title', { group: group.name })}>
      <div className="form-page discord-page" data-testid="discord-bridge" data-step={step ?? 'failed'}>
        {body}
        {startOverOffered && <StartOver groupId={group.id} onDone={startedOver} />}
        <p className="form-hint">
          <ExternalLink href={BRIDGE_DOCS_URL}>{t('discord.bridge.howItWorks')}</ExternalLink>
        </p>
      </div>
    </PageFrame>
  );
}

function StartOver({ groupId, onDone }: { groupId: string; onDone: () => Promise<void> }) {
  const { t } = useTranslation('channels');
  const { busy, error, run } = useAction(t('discord.bridge.startOverFailed'));
  const startOver = () =>
    run(async () => {
      await invoke('discord_bridge_reset', { groupId });
      await onDone();
    });
  return (
    <div className="discord-start-over">
      <Button variant="ghost" loading={busy} loadingText={t('discord.bridge.startingOver')} onClick={() => void startOver()}>
        {t('discord.bridge.startOver')}
      </Button>
      <FormError message={error} />
    </div>
  );
}

function NoBridgeBot({ groupId }: { groupId: string }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  return (
    <div className="discord-step" data-testid="discord-no-bot">
      <p>{t('discord.bridge.noBot')}</p>
      <Button variant="primary" onClick={() => void navigate({ to: `/groups/${groupId}/bots/new` })}>
        {t('discord.bridge.addBot')}
      </Button>
    </div>
  );
}

function StartStep({ group, status }: { group: Group; status: BridgeStatus }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const navigate = useNavigate();
  const selectId = useId();
  const bot = status.bot!;
  const [channelId, setChannelId] = useState(bot.channels[0]?.id ?? '');
  const { busy, error, run } = useAction(t('discord.start.failed'));
  const chosen = bot.channels.some((c) => c.id === channelId) ? channelId : (bot.channels[0]?.id ?? '');
  const begin = () =>
    run(async () => {
      const session = await invoke<BridgeSession>('discord_bridge_begin', { groupId: group.id, channelId: chosen });
      qc.setQueryData<BridgeStatus>(bridgeStatusKey(group.id), (old) => ({ bot: old?.bot ?? bot, session }));
      await qc.invalidateQueries({ queryKey: bridgeStatusKey(group.id) });
    });
  return (
    <div className="discord-step" data-testid="discord-start">
      <h2>{t('discord.start.heading')}</h2>
      <p>{t('discord.start.intro')}</p>
      {bot.channels.length === 0 ? (
        <>
          <p data-testid="discord-no-channel">{t('discord.start.noChannel')}</p>
          <Button onClick={() => void navigate({ to: `/groups/${group.id}/bots/${bot.userId}` })}>{t('discord.start.openBot')}</Button>
        </>
      ) : (
        <>
          {bot.channels.length > 1 && (
            <div className="group-field" data-field="setupChannel">
              <label className="form-label" htmlFor={selectId}>
                {t('discord.start.channel')}
              </label>
              <select id={selectId} name="setupChannel" value={chosen} onChange={(e) => setChannelId(e.target.value)}>
                {bot.channels.map((c) => (
                  <option key={c.id} value={c.id}>
                    {t('discord.start.channelName', { name: c.name })}
                  </option>
                ))}
              </select>
            </div>
          )}
          <Button variant="primary" loading={busy} loadingText={t('discord.start.asking')} onClick={() => void begin()}>
            {t('discord.start.add')}
          </Button>
          <FormError message={error} />
        </>
      )}
    </div>
  );
}

function WaitingStep({ group, session }: { group: Group; session: BridgeSession }) {
  const { t } = useTranslation('channels');
  const channel = group.channels.find((c) => c.id === session.channelId);
  return (
    <div className="discord-step" data-testid="discord-waiting">
      <Spinner />
      <h2>{t('discord.waiting.heading')}</h2>
      <p>{t('discord.waiting.body', { channel: channel ? `#${channel.name}` : '#' })}</p>
    </div>
  );
}

function AuthorizeStep({ session, onAdded }: { session: BridgeSession; onAdded: () => void }) {
  const { t } = useTranslation('channels');
  return (
    <div className="discord-step" data-testid="discord-authorize">
      <h2>{t('discord.authorize.heading')}</h2>
      <p>{t('discord.authorize.body')}</p>
      <div className="discord-actions">
        <Button variant="primary" onClick={onAdded}>
          {t('discord.authorize.added')}
        </Button>
        {session.authorizeUrl && <Button onClick={() => void warnOpen(session.authorizeUrl!)}>{t('discord.authorize.openAgain')}</Button>}
      </div>
    </div>
  );
}

function PreviewStep({
  groupId,
  changing,
  onStartOver,
  onApplied,
  onCancel,
}: {
  groupId: string;
  changing: boolean;
  onStartOver: () => Promise<void>;
  onApplied: (failures: ApplyFailure[]) => void;
  onCancel: () => void;
}) {
  const { t } = useTranslation('channels');
  const preview = useBridgePreview(groupId, true);
  const status = useQueryClient().getQueryData<BridgeStatus>(bridgeStatusKey(groupId));
  const authorizeUrl = status?.session?.authorizeUrl ?? null;
  if (preview.isPending) return <Spinner />;
  if (preview.isError) {
    const gone = isLinkGone(preview.error, [
      t('errors:core.discordLinkExpired'),
      t('errors:core.discordLinkNotFound'),
      t('errors:core.discordAuthorizationRefused'),
      t('errors:core.discordNoServer'),
    ]);
    return (
      <div className="discord-step" data-testid="discord-preview-failed">
        <FormError message={errorMessage(preview.error, t('discord.preview.failed'))} />
        {!gone && (
          <Button loading={preview.isFetching} loadingText={t('discord.preview.checking')} onClick={() => void preview.refetch()}>
            {t('discord.preview.checkAgain')}
          </Button>
        )}
        {gone && <StartOver groupId={groupId} onDone={onStartOver} />}
      </div>
    );
  }
  if (preview.data.status === 'pending')
    return (
      <div className="discord-step" data-testid="discord-preview-pending">
        <h2>{t('discord.preview.pendingHeading')}</h2>
        <p>{t('discord.preview.pendingBody')}</p>
        <div className="discord-actions">
          <Button variant="primary" loading={preview.isFetching} loadingText={t('discord.preview.checking')} onClick={() => void preview.refetch()}>
            {t('discord.preview.checkAgain')}
          </Button>
          {authorizeUrl && <Button onClick={() => void warnOpen(authorizeUrl)}>{t('discord.authorize.openAgain')}</Button>}
        </div>
      </div>
    );
  return <PreviewForm groupId={groupId} preview={preview.data} changing={changing} onApplied={onApplied} onCancel={onCancel} />;
}

function PreviewForm({
  groupId,
  preview,
  changing,
  onApplied,
  onCancel,
}: {
  groupId: string;
  preview: BridgePreview;
  changing: boolean;
  onApplied: (failures: ApplyFailure[]) => void;
  onCancel: () => void;
}) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const dateId = useId();
  const [selected, setSelected] = useState(() => new Set(preview.channels.filter((c) => c.selected).map((c) => c.discordChannelId)));
  const [history, setHistory] = useState<HistoryChoice>(() => initialHistory(preview));
  const { busy, error, run } = useAction(t('discord.preview.applyFailed'));
  const input = applyInput(preview.channels, selected, history);
  const toggle = (id: string, on: boolean) =>
    setSelected((old) => {
      const next = new Set(old);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  const apply = () =>
    run(async () => {
      if (!input) return;
      const result = await invoke<{ failures?: ApplyFailure[] }>('discord_bridge_apply', { groupId, input });
      await Promise.all([qc.invalidateQueries({ queryKey: bridgeDataKey }), qc.invalidateQueries({ queryKey: ['groups'] })]);
      onApplied(result?.failures ?? []);
    });
  const modes: Array<[BackfillMode, string]> = [
    ['all', t('discord.preview.historyAll')],
    ['since', t('discord.preview.historySince')],
    ['none', t('discord.preview.historyNone')],
  ];
  return (
    <div className="discord-step" data-testid="discord-preview">
      {preview.guild && <h2>{preview.guild.name}</h2>}
      <p>{t('discord.preview.intro')}</p>
      {preview.channels.length === 0 ? (
        <p data-testid="discord-no-channels">{t('discord.preview.noChannels')}</p>
      ) : (
        channelsByCategory(preview.channels).map((block) => (
          <section key={block.category ?? ''} className="discord-category" data-category={block.category ?? ''}>
            <h3 className="form-label">{block.category ?? t('discord.preview.noCategory')}</h3>
            {block.channels.map((c) => (
              <div key={c.discordChannelId} className="discord-channel" data-discord-channel={c.discordChannelId}>
                <Switch
                  name={`discord-${c.discordChannelId}`}
                  label={t('discord.preview.channel', { name: c.name })}
                  description={c.privateOnDiscord ? t('discord.preview.private') : undefined}
                  tag={c.venloxChannelId === null ? <span className="tag" data-testid="new-channel-tag">{t('discord.preview.newChannel')}</span> : undefined}
                  checked={selected.has(c.discordChannelId)}
                  onChange={(on) => toggle(c.discordChannelId, on)}
                />
              </div>
            ))}
          </section>
        ))
      )}
      <fieldset className="discord-history">
        <legend className="form-label">{t('discord.preview.history')}</legend>
        {modes.map(([mode, label]) => (
          <label key={mode} className="group-switch">
            <input type="radio" name="history" value={mode} checked={history.mode === mode} onChange={() => setHistory((h) => ({ ...h, mode }))} />
            <span>{label}</span>
          </label>
        ))}
        {history.mode === 'since' && (
          <div className="group-field" data-field="since">
            <label className="form-label" htmlFor={dateId}>
              {t('discord.preview.historySinceDate')}
            </label>
            <input id={dateId} name="since" type="date" value={history.date} onChange={(e) => setHistory((h) => ({ ...h, date: e.target.value }))} />
          </div>
        )}
      </fieldset>
      <p className="form-hint">{t('discord.preview.postedByBot')}</p>
      <p className="form-hint">{t('discord.preview.pace')}</p>
      <div className="discord-actions">
        <Button
          variant="primary"
          disabled={!input}
          loading={busy}
          loadingText={changing ? t('discord.preview.saving') : t('discord.preview.starting')}
          onClick={() => void apply()}
        >
          {changing ? t('discord.preview.save') : t('discord.preview.start')}
        </Button>
        {changing && <Button onClick={onCancel}>{t('discord.preview.cancel')}</Button>}
      </div>
      <FormError message={error} />
    </div>
  );
}

function ConfiguredStep({
  groupId,
  session,
  failures,
  onChange,
  onStopped,
}: {
  groupId: string;
  session: BridgeSession;
  failures: ApplyFailure[] | null;
  onChange: () => void;
  onStopped: () => Promise<void>;
}) {
  const { t } = useTranslation('channels');
  const preview = useBridgePreview(groupId, true);
  const [asking, setAsking] = useState(false);
  const { busy, error, run } = useAction(t('discord.configured.stopFailed'));
  const name = session.guildName || preview.data?.guild?.name || '';
  const forwarded = preview.data?.channels.filter((c) => c.selected) ?? [];
  const backfill = preview.data?.backfill;
  const historyLine = !backfill
    ? null
    : backfill.mode === 'since' && typeof backfill.sinceMs === 'number'
      ? t('discord.configured.historySince', { date: formatMediumDate(currentLanguage(), new Date(backfill.sinceMs)) })
      : backfill.mode === 'none'
        ? t('discord.configured.historyNone')
        : t('discord.configured.historyAll');
  const stop = () =>
    run(async () => {
      await invoke('discord_bridge_unlink', { groupId });
      setAsking(false);
      await onStopped();
    });
  return (
    <div className="discord-step" data-testid="discord-configured">
      <h2>{t('discord.configured.heading', { name })}</h2>
      <p>{t('discord.configured.body')}</p>
      {preview.isPending ? (
        <Spinner />
      ) : (
        <>
          <h3 className="form-label">{t('discord.configured.channels')}</h3>
          <ul className="discord-forwarded" data-testid="discord-forwarded">
            {forwarded.map((c) => (
              <li key={c.discordChannelId}>#{c.name}</li>
            ))}
          </ul>
          {historyLine && <p data-testid="discord-history">{historyLine}</p>}
        </>
      )}
      {failures && failures.length > 0 && (
        <ul className="danger" data-testid="discord-failures">
          {failures.map((f, i) => (
            <li key={i}>{t('discord.configured.failure', { name: f.name, error: f.error })}</li>
          ))}
        </ul>
      )}
      {asking ? (
        <div className="group-confirm" data-testid="discord-stop-confirm">
          <p className="group-confirm-question">{t('discord.configured.stopQuestion', { name })}</p>
          <p>{t('discord.configured.stopConsequence')}</p>
          <FormError message={error} />
          <div className="discord-actions">
            <Button variant="danger" loading={busy} loadingText={t('discord.configured.stopping')} onClick={() => void stop()}>
              {t('discord.configured.stop')}
            </Button>
            <Button onClick={() => setAsking(false)}>{t('discord.configured.cancel')}</Button>
          </div>
        </div>
      ) : (
        <div className="discord-actions">
          <Button variant="primary" onClick={onChange}>
            {t('discord.configured.change')}
          </Button>
          <Button variant="danger" onClick={() => setAsking(true)}>
            {t('discord.configured.stop')}
          </Button>
        </div>
      )}
    </div>
  );
}

// --- "/groups/$groupId/discord-claims" -----------------------------------------------------------

export const DiscordClaimsPage = observer(function DiscordClaimsPage({ title }: { title: string }) {
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  if (!group || !userId) return <PageFrame title={title}>{null}</PageFrame>;
  return <Claims group={group} viewerId={userId} />;
});

type ClaimState = { kind: 'idle' } | { kind: 'waiting'; nonce: string | null } | { kind: 'claimed' } | { kind: 'failed'; message: string };

function Claims({ group, viewerId }: { group: Group; viewerId: string }) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const search = useRouterState({ select: (s) => s.location.search as Record<string, unknown> });
  const { channel, author } = claimSearch(search);
  const conversationId = channel ?? group.channels.find((c) => c.channel_type === 'text')?.id ?? null;
  const claims = useDiscordClaims(group.id);
  const members = useGroupMembers(group.id, viewerId).data;
  const aliases = useGroupAliases(group.id, viewerId).data ?? {};
  const [state, setState] = useState<ClaimState>({ kind: 'idle' });
  // A cancel ends the wait with a failure that is the user's own doing, not one to show.
  const cancelled = useRef<string | null>(null);
  const nameOf = (userId: string) => {
    const m = members?.find((x) => x.user_id === userId);
    return m ? memberName(m, aliases[userId]) : null;
  };
  const rowName = (userId: string) => {
    const n = claimantName(userId, viewerId, nameOf);
    return n.key === 'former' ? t('discord.claims.former') : n.key === 'you' ? t('discord.claims.you', { name: n.name }) : n.name;
  };
  const held = heldByAnother(claims.data ?? [], author, viewerId);
  const admin = isGroupAdmin(group);

  const signIn = async () => {
    if (!conversationId) return;
    cancelled.current = null;
    setState({ kind: 'waiting', nonce: null });
    let nonce: string | null = null;
    try {
      const start = await invoke<{ nonce: string; url: string }>('discord_claim_begin', { groupId: group.id, conversationId });
      nonce = start.nonce;
      setState({ kind: 'waiting', nonce });
      void warnOpen(start.url);
      await invoke('discord_claim_wait', { nonce });
      setState({ kind: 'claimed' });
    } catch (e) {
      if (nonce !== null && cancelled.current === nonce) setState({ kind: 'idle' });
      else setState({ kind: 'failed', message: errorMessage(e, t('discord.claims.failed')) });
    } finally {
      void qc.invalidateQueries({ queryKey: discordClaimsKey(group.id) });
    }
  };
  const cancel = async (nonce: string) => {
    cancelled.current = nonce;
    try {
      await invoke('discord_claim_cancel', { nonce });
    } catch (e) {
      console.warn('[discord] claim cancel failed', e);
    }
  };

  return (
    <PageFrame title={t('discord.claims.title', { group: group.name })}>
      <div className="form-page discord-page" data-testid="discord-claims" data-conversation={conversationId ?? undefined} data-author={author ?? undefined}>
        <h2>{t('discord.claims.heading')}</h2>
        <p>{t('discord.claims.intro')}</p>
        {held && (
          <p className="danger" data-testid="discord-claim-held">
            {t('discord.claims.heldByOther', { name: rowName(held.userId) })}
          </p>
        )}
        {state.kind === 'claimed' && <p data-testid="discord-claimed">{t('discord.claims.claimed')}</p>}
        {state.kind === 'failed' && <FormError message={state.message} />}
        {state.kind === 'waiting' ? (
          <div className="discord-step" data-testid="discord-claim-waiting">
            <Spinner />
            <p>{t('discord.claims.waitingHeading')}</p>
            <p className="form-hint">{t('discord.claims.waitingBody')}</p>
            <Button disabled={state.nonce === null} onClick={() => state.nonce && void cancel(state.nonce)}>
              {t('discord.claims.cancel')}
            </Button>
          </div>
        ) : (
          <Button variant="primary" disabled={!conversationId} onClick={() => void signIn()}>
            {t('discord.claims.signIn')}
          </Button>
        )}
        <h3 className="form-label">{t('discord.claims.listHeading')}</h3>
        {claims.isPending ? (
          <Spinner />
        ) : claims.isError ? (
          <FormError message={t('discord.claims.loadFailed')} />
        ) : claims.data.length === 0 ? (
          <p className="muted" data-testid="discord-no-claims">
            {t('discord.claims.empty')}
          </p>
        ) : (
          <ul className="discord-claim-rows" data-testid="discord-claim-rows">
            {claims.data.map((c) => (
              <ClaimRow
                key={c.claimId}
                claim={c}
                name={rowName(c.userId)}
                own={c.userId === viewerId}
                admin={admin}
                groupId={group.id}
                conversationId={conversationId}
              />
            ))}
          </ul>
        )}
      </div>
    </PageFrame>
  );
}

function ClaimRow({
  claim,
  name,
  own,
  admin,
  groupId,
  conversationId,
}: {
  claim: DiscordClaim;
  name: string;
  own: boolean;
  admin: boolean;
  groupId: string;
  conversationId: string | null;
}) {
  const { t } = useTranslation('channels');
  const qc = useQueryClient();
  const [asking, setAsking] = useState(false);
  const { busy, error, run } = useAction(t('discord.claims.changeFailed'));
  const offered = own || admin;
  const withdraw = () =>
    run(async () => {
      if (!conversationId) return;
      await invoke('discord_claim_withdraw', { groupId, conversationId, claimId: claim.claimId });
      setAsking(false);
      await qc.invalidateQueries({ queryKey: discordClaimsKey(groupId) });
    });
  const id = claim.discordUserId;
  return (
    <li className="discord-claim-row" data-claim={claim.claimId}>
      <bdi className="group-member-name">{name}</bdi>
      <span className="muted"> {claim.accepted ? t('discord.claims.account', { id }) : t('discord.claims.accountEarlier', { id })}</span>
      {offered && !asking && (
        <Button size="sm" onClick={() => setAsking(true)}>
          {own ? t('discord.claims.unclaim') : t('discord.claims.revoke')}
        </Button>
      )}
      {asking && (
        <div className="group-confirm" data-testid="discord-claim-confirm">
          <p className="group-confirm-question">{own ? t('discord.claims.unclaimQuestion', { id }) : t('discord.claims.revokeQuestion', { name, id })}</p>
          <p>{t('discord.claims.consequence')}</p>
          <FormError message={error} />
          <Button
            size="sm"
            variant="danger"
            disabled={!conversationId}
            loading={busy}
            loadingText={own ? t('discord.claims.unclaiming') : t('discord.claims.revoking')}
            onClick={() => void withdraw()}
          >
            {own ? t('discord.claims.unclaim') : t('discord.claims.revoke')}
          </Button>
          <Button size="sm" onClick={() => setAsking(false)}>
            {t('discord.configured.cancel')}
          </Button>
        </div>
      )}
    </li>
  );
}
