// The bot pages of a group, for its admins: the list, adding a bot by its pairing code with
// the review of its App, one bot with its App approval, access and hosts, adding a host and
// deleting the bot. The rules of what may be granted live in groups/botAccess.
import { useQueryClient } from '@tanstack/react-query';
import { useNavigate, useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useId, useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../../i18n/Trans';
import { invoke, writeClipboardText } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { ExternalLink } from '../../components/ExternalLink';
import { PageFrame } from '../../components/PageFrame';
import { errorMessage } from '../../errors/describeError';
import { fileSize } from '../../conversation/rowModel';
import { formatMediumDate, formatMediumDateTime } from '../../i18n/format';
import { ConfirmPage, Field, FormError, MessagePage, Switch } from '../../groups/FormParts';
import {
  MAX_BOTS,
  NO_NARROWING,
  PAIRING_CODE_LENGTH,
  addHostCommand,
  approvedAppInput,
  approvedCeiling,
  botErrorKey,
  changeKey,
  developerKeyOf,
  developmentByDefault,
  grantsEqual,
  hostName,
  intersectWithManifest,
  intervalParts,
  isNeededChange,
  narrowGrants,
  narrowingTo,
  neededChangesAllowed,
  normalGrants,
  notRunning,
  orderedChanges,
  pairingCodeInput,
  pendingAppInput,
  pendingCeiling,
  platformLabel,
  refusalReason,
  rereadsAppView,
  shortKey,
  sourceLink,
  toPairingPreview,
  type AppView,
  type Change,
  type Grants,
  type Manifest,
  type Narrowing,
  type PairingPreview,
} from '../../groups/botAccess';
import { botAppKey, rereadBots, settleApproval, useBot, useBotApp, useGroupBots, type BotHost } from '../../groups/botQueries';
import { isGroupAdmin, memberName, type Group } from '../../groups/model';
import { useGroup, useGroupAliases, useGroupMembers } from '../../groups/queries';
import { appStore } from '../../state/appStore';

type Params = { groupId?: string; botId?: string };
const useRouteParams = () => useParams({ strict: false }) as Params;

const TRIGGER_ORDER = ['messages', 'mentions', 'commands', 'schedule', 'requests', 'webhook'];
const ACTION_ORDER = ['post', 'reply', 'react', 'edit_own', 'delete_own', 'transfer_history'];

/** The failure text of a bot command: a known refusal's own text, else the message or the page's text. */
function useBotFailure() {
  const { t } = useTranslation('channels');
  return (e: unknown, fallback: string) => {
    const message = errorMessage(e, '');
    const key = botErrorKey(message);
    return key ? t(`bots.errors.${key}`) : message || fallback;
  };
}

/**
 * Every bot page shows nothing until the group is known, and only a line to anyone who does
 * not administer it.
 */
function AdminOnly({ title, children }: { title: string; children: (group: Group, userId: string) => ReactNode }) {
  const { t } = useTranslation('channels');
  const { groupId = '' } = useRouteParams();
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  if (!group || !userId) return <PageFrame title={title}>{null}</PageFrame>;
  if (!isGroupAdmin(group)) return <MessagePage title={title} message={t('bots.notAdmin')} />;
  return <>{children(group, userId)}</>;
}

// --- "/groups/$groupId/bots" ----------------------------------------------------------------------

export const BotListPage = observer(function BotListPage({ title }: { title: string }) {
  return <AdminOnly title={title}>{(group) => <BotList group={group} />}</AdminOnly>;
});

function BotList({ group }: { group: Group }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const bots = useGroupBots(group.id);
  const list = bots.data ?? [];
  return (
    <PageFrame title={t('bots.list.title', { group: group.name })}>
      <div className="form-page bot-page" data-testid="bot-list">
        <p className="muted">{t('bots.list.intro')}</p>
        {bots.isLoading ? (
          <p className="muted">{t('bots.loading')}</p>
        ) : bots.isError ? (
          <FormError message={errorMessage(bots.error, t('bots.list.failed'))} />
        ) : list.length === 0 ? (
          <p data-testid="no-bots">{t('bots.list.empty')}</p>
        ) : (
          <ul className="bot-rows">
            {list.map((b) => (
              <li key={b.userId}>
                <button type="button" className="bot-row" onClick={() => void navigate({ to: `/groups/${group.id}/bots/${b.userId}` })}>
                  <bdi className="group-member-name">{b.displayName}</bdi>
                  {b.username && <span className="muted"> @{b.username}</span>}
                  <span className="muted"> · {t('bots.list.hosts', { count: b.hostCount })}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
        {bots.isSuccess &&
          (list.length >= MAX_BOTS ? (
            <p data-testid="bot-cap">{t('bots.list.atCap', { count: list.length })}</p>
          ) : (
            <div className="group-actions">
              <Button variant="primary" onClick={() => void navigate({ to: `/groups/${group.id}/bots/new` })}>
                {t('bots.list.add')}
              </Button>
            </div>
          ))}
      </div>
    </PageFrame>
  );
}

// --- the pairing form ------------------------------------------------------------------------------

function CopyLine({ value }: { value: string }) {
  const { t } = useTranslation('channels');
  const [copied, setCopied] = useState(false);
  return (
    <div className="bot-copy-line">
      <code>{value}</code>
      <Button size="sm" onClick={() => void writeClipboardText(value).then((ok) => setCopied(ok !== false), () => setCopied(false))}>
        {copied ? t('bots.pairing.copied') : t('bots.pairing.copy')}
      </Button>
    </div>
  );
}

/**
 * The code the bot program printed, with its submit button; a failed submit shows its text
 * and clears the code (a code is used once), the rest of the page keeps its state.
 */
function PairingForm({
  command,
  submit,
  busyText,
  fallback,
  onSubmit,
  onCancel,
}: {
  command?: string;
  submit: string;
  busyText: string;
  fallback: string;
  onSubmit: (code: string) => Promise<void>;
  onCancel: () => void;
}) {
  const { t } = useTranslation('channels');
  const failure = useBotFailure();
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (e: React.FormEvent) => {
    e.preventDefault();
    if (code.length !== PAIRING_CODE_LENGTH) return;
    setBusy(true);
    setError(null);
    try {
      await onSubmit(code);
    } catch (err) {
      setError(failure(err, fallback));
      setCode('');
      setBusy(false);
    }
  };
  return (
    <form className="form-page" data-testid="pairing-form" onSubmit={(e) => void run(e)} noValidate>
      {command && (
        <div className="group-field">
          <span className="form-label">{t('bots.pairing.runThis')}</span>
          <CopyLine value={command} />
        </div>
      )}
      <Field
        name="code"
        label={t('bots.pairing.code')}
        description={t('bots.pairing.codeHint', { count: PAIRING_CODE_LENGTH })}
        value={code}
        onChange={(v) => setCode(pairingCodeInput(v))}
      />
      <p className="muted">{t('bots.pairing.trust')}</p>
      <FormError message={error} />
      <div className="group-actions">
        <Button type="submit" variant="primary" disabled={code.length !== PAIRING_CODE_LENGTH} loading={busy} loadingText={busyText}>
          {submit}
        </Button>
        <Button variant="ghost" disabled={busy} onClick={onCancel}>
          {t('form.cancel')}
        </Button>
      </div>
    </form>
  );
}

// --- the App summary and the access editor ----------------------------------------------------

function TrustNote() {
  const { t } = useTranslation('channels');
  return (
    <p className="bot-trust" data-testid="trust-note">
      {t('bots.summary.trust')}
    </p>
  );
}

function AppSummary({ manifest, appHash, developerKey, development, autoUpdate, source, children }: {
  manifest: Manifest;
  appHash: string | null;
  developerKey: string | null;
  development: boolean;
  autoUpdate: boolean;
  source: string | null;
  children?: ReactNode;
}) {
  const { t } = useTranslation('channels');
  const link = sourceLink(source);
  return (
    <div className="bot-summary" data-testid="app-summary">
      <p>
        <strong>{manifest.name}</strong> <span className="muted">{t('bots.summary.version', { version: manifest.version })}</span>
        {development && <span className="group-chip">{t('bots.summary.development')}</span>}
        {autoUpdate && <span className="group-chip">{t('bots.summary.autoUpdates')}</span>}
      </p>
      {children}
      {manifest.description && <p>{manifest.description}</p>}
      {developerKey && development ? (
        <p className="muted">
          {t('bots.summary.developerKey')} <code>{shortKey(developerKey)}</code>
        </p>
      ) : (
        appHash && (
          <div className="group-field">
            <span className="form-label">{t('bots.summary.appHash')}</span>
            <CopyLine value={appHash} />
          </div>
        )
      )}
      {link && (
        <p className="muted">
          {t('bots.summary.source')} <ExternalLink href={link}>{link}</ExternalLink>
        </p>
      )}
    </div>
  );
}

/** What an App may do within a ceiling; without `onChange` it only lists what the grants allow. */
function AccessEditor({ manifest, ceiling, narrowing, onChange }: { manifest: Manifest; ceiling: Grants; narrowing: Narrowing; onChange?: (n: Narrowing) => void }) {
  const { t } = useTranslation('channels');
  const historyId = useId();
  const toggle = (set: ReadonlySet<string>, value: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.delete(value);
    else next.add(value);
    return next;
  };
  const triggers = TRIGGER_ORDER.filter((x) => manifest.triggers.includes(x));
  const actions = ACTION_ORDER.filter((x) => ceiling.actions.includes(x));
  return (
    <div className="bot-access" data-testid="access-editor">
      <section>
        <h3>{t('bots.editor.reads')}</h3>
        {!onChange ? (
          <p>{ceiling.channels.length === 0 ? t('bots.editor.noChannels') : ceiling.channels.map((c) => `#${c.name}`).join(', ')}</p>
        ) : ceiling.channels.length === 0 ? (
          <p className="muted">{t('bots.editor.noChannel')}</p>
        ) : (
          ceiling.channels.map((c) => (
            <label key={c.id} className="group-switch">
              <input
                type="checkbox"
                name={`channel-${c.id}`}
                checked={!narrowing.droppedChannels.has(c.id)}
                onChange={(e) => onChange?.({ ...narrowing, droppedChannels: toggle(narrowing.droppedChannels, c.id, e.target.checked) })}
              />
              <span>#{c.name}</span>
            </label>
          ))
        )}
      </section>
      <section>
        {!onChange ? (
          <p>{ceiling.history > 0 ? t('bots.editor.history', { count: ceiling.history }) : t('bots.editor.newOnly')}</p>
        ) : ceiling.history > 0 ? (
          <div className="group-field">
            <label className="form-label" htmlFor={historyId}>
              {t('bots.editor.historyField', { max: ceiling.history })}
            </label>
            <input
              id={historyId}
              name="history"
              inputMode="numeric"
              value={narrowing.history === null ? String(ceiling.history) : String(narrowing.history)}
              onChange={(e) => onChange?.({ ...narrowing, history: e.target.value })}
            />
          </div>
        ) : (
          <p>{t('bots.editor.newOnly')}</p>
        )}
        {ceiling.events.includes('edited') && <p>{t('bots.editor.edited')}</p>}
      </section>
      <section>
        <h3>{t('bots.editor.wakesOn')}</h3>
        <ul>
          {triggers.map((x) => (
            <li key={x}>{t(`bots.triggers.${x}`)}</li>
          ))}
        </ul>
      </section>
      <section>
        <h3>{t('bots.editor.can')}</h3>
        {actions.length === 0 ? (
          <p>{t('bots.editor.cannot')}</p>
        ) : (
          <ul>
            {actions.map((x) => (
              <li key={x}>{t(`bots.actions.${x}`)}</li>
            ))}
          </ul>
        )}
      </section>
      <section>
        {ceiling.egress.length > 0 ? (
          <>
            <h3>{t('bots.editor.contact')}</h3>
            {!onChange && <p>{ceiling.egress.join(', ')}</p>}
            {onChange && ceiling.egress.map((host) => (
              <Switch
                key={host}
                name={`egress-${host}`}
                label={host}
                checked={!narrowing.droppedEgress.has(host)}
                onChange={(on) => onChange?.({ ...narrowing, droppedEgress: toggle(narrowing.droppedEgress, host, on) })}
              />
            ))}
          </>
        ) : (
          <>
            <h3>{t('bots.editor.internet')}</h3>
            <p>{t('bots.editor.noInternet')}</p>
          </>
        )}
      </section>
      {manifest.state.quota > 0 && (
        <section>
          <h3>{t('bots.editor.storage')}</h3>
          <p>{t('bots.editor.keeps', { size: fileSize(manifest.state.quota) })}</p>
        </section>
      )}
    </div>
  );
}

/** One line of "What changed", in the words of its field and kind. */
function ChangeLine({ change }: { change: Change }) {
  const { t } = useTranslation('channels');
  const key = `${change.field}_${change.kind}`;
  const label = (value: string | undefined) => {
    if (value === undefined) return '';
    if (change.field === 'trigger') return t(`bots.triggers.${value}`, { defaultValue: value });
    if (change.field === 'action') return t(`bots.actions.${value}`, { defaultValue: value });
    if (change.field === 'event') return t(`bots.events.${value}`, { defaultValue: value });
    if (change.field === 'channel') return value === '*' ? t('bots.editor.anyChannel') : `#${value.replace(/^#/, '')}`;
    if (change.field === 'state_quota') return fileSize(Number(value));
    if (change.field === 'command' && change.kind === 'increased') return t(`bots.commandKinds.${value}`, { defaultValue: value });
    return value;
  };
  const every = (secs: number | undefined) => {
    if (secs === undefined) return '';
    const { unit, count } = intervalParts(secs);
    return t(`bots.interval.${unit}`, { count });
  };
  // A reach back in days is a count in each of the two places it appears, so each takes its
  // own plural phrase rather than a bare number inside one sentence.
  const days = (phrase: 'lastDays' | 'days', value: string | undefined) => (value === undefined ? '' : t(`bots.history.${phrase}`, { count: Number(value) }));
  const isHistory = change.field === 'history';
  const values = {
    value: isHistory ? days('lastDays', change.value) : change.field === 'command' && change.kind === 'increased' ? change.value : label(change.value),
    previous: isHistory ? days('days', change.previous) : label(change.previous),
    kind: change.field === 'command' ? t(`bots.commandKinds.${change.previous === 'request' ? 'command' : 'request'}`) : change.kind,
    every: every(change.every_secs),
    previousEvery: every(change.previous_every_secs),
    field: change.field,
  };
  return <>{t(`bots.changes.${key}`, { ...values, defaultValue: t('bots.changes.other', values) })}</>;
}

// --- "/groups/$groupId/bots/new" ------------------------------------------------------------------

export const AddBotPage = observer(function AddBotPage({ title }: { title: string }) {
  return <AdminOnly title={title}>{(group) => <AddBot group={group} />}</AdminOnly>;
});

function AddBot({ group }: { group: Group }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const [preview, setPreview] = useState<PairingPreview | null>(null);
  const toList = () => void navigate({ to: `/groups/${group.id}/bots` });
  return (
    <PageFrame title={t('bots.add.title', { group: group.name })}>
      {preview ? (
        <ReviewBot key={preview.code} group={group} preview={preview} onOtherCode={() => setPreview(null)} />
      ) : (
        <div className="bot-page" data-testid="add-bot-code">
          <h2>{t('bots.add.heading')}</h2>
          <p>{t('bots.add.intro')}</p>
          <PairingForm
            submit={t('bots.add.continue')}
            busyText={t('bots.add.checking')}
            fallback={t('bots.add.failed')}
            onCancel={toList}
            onSubmit={async (code) => setPreview(toPairingPreview(code, await invoke('preview_bot_pairing', { groupId: group.id, code })))}
          />
        </div>
      )}
    </PageFrame>
  );
}

function ReviewBot({ group, preview, onOtherCode }: { group: Group; preview: PairingPreview; onOtherCode: () => void }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const failure = useBotFailure();
  const { app } = preview;
  const ceiling = useMemo(() => normalGrants(intersectWithManifest(app.suggestedGrants, app.manifest)), [app]);
  const [narrowing, setNarrowing] = useState<Narrowing>(NO_NARROWING);
  const [name, setName] = useState(app.manifest.name);
  const [code, setCode] = useState(preview.code);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const add = async (e: React.FormEvent) => {
    e.preventDefault();
    if (name.trim() === '') {
      setError(t('bots.add.nameRequired'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const created = await invoke<{ userId: string }>('create_bot', {
        input: { groupId: group.id, code, displayName: name.trim(), appHash: app.appHash, manifestHash: app.manifestHash, grants: narrowGrants(ceiling, narrowing) },
      });
      rereadBots(qc, group.id);
      void navigate({ to: `/groups/${group.id}/bots/${created.userId}`, replace: true });
    } catch (err) {
      setError(failure(err, t('bots.add.failed')));
      // A code opens one request: after a failure only a new one can add the bot.
      setCode('');
      rereadBots(qc, group.id);
      setBusy(false);
    }
  };
  return (
    <form className="form-page bot-page" data-testid="review-bot" onSubmit={(e) => void add(e)} noValidate>
      <h2>{t('bots.add.reviewHeading', { app: app.manifest.name })}</h2>
      <p>{t('bots.add.reviewIntro', { app: app.manifest.name })}</p>
      <TrustNote />
      {app.developerKey && <p className="bot-warning">{t('bots.add.developerBuild', { key: shortKey(app.developerKey) })}</p>}
      <AppSummary manifest={app.manifest} appHash={app.appHash} developerKey={app.developerKey} development={!!app.developerKey} autoUpdate={false} source={app.source} />
      <AccessEditor manifest={app.manifest} ceiling={ceiling} narrowing={narrowing} onChange={setNarrowing} />
      <Field name="displayName" label={t('bots.add.name')} value={name} onChange={setName} />
      <FormError message={error} />
      <div className="group-actions">
        <Button type="submit" variant="primary" disabled={code.length !== PAIRING_CODE_LENGTH} loading={busy} loadingText={t('bots.add.adding')}>
          {t('bots.add.submit')}
        </Button>
        <Button variant="ghost" disabled={busy} onClick={onOtherCode}>
          {t('bots.add.otherCode')}
        </Button>
      </div>
    </form>
  );
}

// --- "/groups/$groupId/bots/$botId" ----------------------------------------------------------------

export const BotPage = observer(function BotPage({ title }: { title: string }) {
  return <AdminOnly title={title}>{(group, userId) => <BotDetailPage group={group} userId={userId} fallbackTitle={title} />}</AdminOnly>;
});

/** The bot's own entry is gone when the group's list, once read, does not hold it. */
function useBotGone(groupId: string, botId: string) {
  const list = useGroupBots(groupId);
  return list.isSuccess && !list.data.some((b) => b.userId === botId);
}

function BotDetailPage({ group, userId, fallbackTitle }: { group: Group; userId: string; fallbackTitle: string }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const { botId = '' } = useRouteParams();
  const gone = useBotGone(group.id, botId);
  const bot = useBot(botId, !gone);
  const view = useBotApp(group.id, botId, !gone);
  if (gone) return <MessagePage title={fallbackTitle} message={t('bots.bot.missing')} />;
  const detail = bot.data;
  return (
    <PageFrame title={detail?.displayName || fallbackTitle}>
      <div className="form-page bot-page" data-testid="bot-page">
        {detail && (
          <p>
            {detail.username && <span className="muted">@{detail.username}</span>}
            <span className="group-chip">{t('bots.bot.badge')}</span>
          </p>
        )}
        {bot.isError && <FormError message={errorMessage(bot.error)} />}
        <section className="bot-section" data-testid="bot-app">
          {view.isLoading ? (
            <p className="muted">{t('bots.loading')}</p>
          ) : view.isError ? (
            <FormError message={errorMessage(view.error, t('bots.bot.appFailed'))} />
          ) : view.data ? (
            <AppSection key={`${view.data.approved?.seq ?? 0}:${view.data.pending?.manifestHash ?? ''}`} group={group} userId={userId} view={view.data} />
          ) : null}
        </section>
        {detail && <HostsSection group={group} botId={botId} hosts={detail.hosts} />}
        <section className="bot-section">
          <h2>{t('bots.bot.deleteHeading')}</h2>
          <p className="muted">{t('bots.bot.deleteIntro')}</p>
          <div className="group-actions">
            <Button variant="danger" onClick={() => void navigate({ to: `/groups/${group.id}/bots/${botId}/delete` })}>
              {t('bots.bot.delete')}
            </Button>
          </div>
        </section>
      </div>
    </PageFrame>
  );
}

function StatusBox({ view }: { view: AppView }) {
  const { t } = useTranslation('channels');
  if (!notRunning(view)) return null;
  const reason = refusalReason(view);
  return (
    <div className="bot-status" role="status" data-testid="bot-status">
      <strong>{t('bots.bot.notRunning')}</strong>
      {view.report?.state === 'awaiting_approval' && <p>{t('bots.bot.awaiting')}</p>}
      {reason && <p>{'code' in reason ? t(`bots.refusals.${reason.code}`) : reason.detail}</p>}
    </div>
  );
}

function AppSection({ group, userId, view }: { group: Group; userId: string; view: AppView }) {
  const { t } = useTranslation('channels');
  if (!view.approved && !view.pending)
    return (
      <>
        <StatusBox view={view} />
        <p>{t('bots.bot.noApp')}</p>
      </>
    );
  return (
    <>
      <StatusBox view={view} />
      {view.approved && <ApprovedApp group={group} userId={userId} view={view} />}
      {view.pending && <PendingApproval group={group} view={view} />}
    </>
  );
}

/** Sends an approval; the answer replaces the view, a stale or changed one re-reads it. */
function useApproval(group: Group, botId: string, fallback: string) {
  const qc = useQueryClient();
  const failure = useBotFailure();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const send = async (input: object) => {
    setBusy(true);
    setError(null);
    try {
      settleApproval(qc, group.id, botId, await invoke('approve_bot_app', { input }));
    } catch (err) {
      setError(failure(err, fallback));
      if (rereadsAppView(errorMessage(err, ''))) void qc.invalidateQueries({ queryKey: botAppKey(group.id, botId) });
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, send };
}

function ApprovedApp({ group, userId, view }: { group: Group; userId: string; view: AppView }) {
  const { t, i18n } = useTranslation('channels');
  const approved = view.approved!;
  const members = useGroupMembers(group.id, userId).data ?? [];
  const aliases = useGroupAliases(group.id, userId).data ?? {};
  const approver = members.find((m) => m.user_id === approved.approverUserId);
  const approverName = approver ? memberName(approver, aliases[approver.user_id]) : aliases[approved.approverUserId]?.display_name || approved.approverUserId;
  const ceiling = useMemo(() => approvedCeiling(approved, view.channels), [approved, view.channels]);
  const [narrowing, setNarrowing] = useState<Narrowing>(() => narrowingTo(ceiling, approved.grants));
  const [autoUpdate, setAutoUpdate] = useState(approved.autoUpdate);
  const approval = useApproval(group, view.botUserId, t('bots.bot.saveFailed'));
  const grants = narrowGrants(ceiling, narrowing);
  const changed = !grantsEqual(grants, approved.grants) || autoUpdate !== approved.autoUpdate;
  const running = view.running;
  return (
    <div data-testid="approved-app">
      <h2>{t('bots.bot.app')}</h2>
      <p>{t('bots.bot.runs', { app: approved.manifest.name })}</p>
      <AppSummary manifest={approved.manifest} appHash={approved.appHash} developerKey={approved.developerKey} development={approved.development} autoUpdate={approved.autoUpdate} source={approved.source}>
        <p className="muted" data-testid="approved-by">
          {t('bots.bot.approvedBy', { name: approverName, date: formatMediumDate(i18n.language, new Date(approved.issuedAt * 1000)) })}
          {' · '}
          {t('bots.bot.approval', { seq: approved.seq })}
        </p>
      </AppSummary>
      {running?.autoUpdated && (
        <p className="muted">
          {t('bots.bot.runningVersion', { version: running.version })} <code>{running.appHash}</code>
        </p>
      )}
      {view.pending ? (
        <div className="bot-section" data-testid="approved-access">
          <h3>{t('bots.bot.access')}</h3>
          <AccessEditor manifest={approved.manifest} ceiling={normalGrants(approved.grants)} narrowing={NO_NARROWING} />
        </div>
      ) : (
        <div className="bot-section">
          <h3>{t('bots.bot.access')}</h3>
          <p className="muted">{t('bots.bot.accessIntro')}</p>
          <AccessEditor manifest={approved.manifest} ceiling={ceiling} narrowing={narrowing} onChange={setNarrowing} />
          {!approved.development && <Switch name="autoUpdate" label={t('bots.bot.autoApprove')} description={t('bots.bot.autoApproveHint')} checked={autoUpdate} onChange={setAutoUpdate} />}
          <FormError message={approval.error} />
          <div className="group-actions">
            <Button
              variant="primary"
              disabled={!changed}
              loading={approval.busy}
              loadingText={t('bots.bot.saving')}
              onClick={() => void approval.send(approvedAppInput(group.id, view.botUserId, approved, grants, autoUpdate))}
            >
              {t('bots.bot.save')}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}

function PendingApproval({ group, view }: { group: Group; view: AppView }) {
  const { t } = useTranslation('channels');
  const pending = view.pending!;
  const approved = view.approved;
  const update = !!approved;
  const [allowed, setAllowed] = useState<ReadonlySet<string>>(new Set());
  const [narrowing, setNarrowing] = useState<Narrowing>(NO_NARROWING);
  const key = developerKeyOf(pending, approved);
  const [testBuilds, setTestBuilds] = useState(() => developmentByDefault(pending, approved));
  const [autoUpdate, setAutoUpdate] = useState(approved?.autoUpdate ?? false);
  const approval = useApproval(group, view.botUserId, t('bots.bot.approveFailed'));
  const ceiling = pendingCeiling(pending, allowed, view.channels);
  const changes = orderedChanges(pending.changes);
  const ready = neededChangesAllowed(pending.changes, allowed);
  const allow = (c: Change, on: boolean) => {
    const next = new Set(allowed);
    if (on) next.add(changeKey(c));
    else next.delete(changeKey(c));
    setAllowed(next);
  };
  const app = pending.manifest.name;
  return (
    <div data-testid="pending-app">
      <h2>{update ? t('bots.bot.updateTitle', { app, version: pending.manifest.version }) : t('bots.bot.firstTitle', { app })}</h2>
      <p>{update ? t('bots.bot.updateIntro', { app }) : t('bots.bot.firstIntro')}</p>
      <TrustNote />
      <AppSummary manifest={pending.manifest} appHash={pending.appHash} developerKey={key} development={testBuilds && key !== null} autoUpdate={false} source={pending.source} />
      {update && (
        <div className="bot-section" data-testid="what-changed">
          <h3>{t('bots.bot.whatChanged')}</h3>
          {changes.length === 0 ? (
            <p>{t('bots.bot.nothingNew')}</p>
          ) : (
            <ul className="bot-changes">
              {changes.map((c) => (
                <li key={changeKey(c)} data-change={changeKey(c)}>
                  <ChangeLine change={c} />
                  {c.widening && (
                    <>
                      <span className="group-chip">{t('bots.bot.newAccess')}</span>
                      {isNeededChange(c) && <span className="group-chip">{t('bots.bot.needed')}</span>}
                      <label className="group-switch group-switch-inline">
                        <input type="checkbox" role="switch" name={`allow-${changeKey(c)}`} checked={allowed.has(changeKey(c))} onChange={(e) => allow(c, e.target.checked)} />
                        <span>{t('bots.bot.allow')}</span>
                      </label>
                    </>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
      <AccessEditor manifest={pending.manifest} ceiling={ceiling} narrowing={narrowing} onChange={setNarrowing} />
      {key && <Switch name="testBuilds" label={t('bots.bot.testBuilds')} description={t('bots.bot.testBuildsHint', { key: shortKey(key) })} checked={testBuilds} onChange={setTestBuilds} />}
      {!(testBuilds && key) && <Switch name="autoUpdate" label={t('bots.bot.autoApprove')} description={t('bots.bot.autoApproveHint')} checked={autoUpdate} onChange={setAutoUpdate} />}
      {!ready && <p className="muted">{t('bots.bot.allowNeeded')}</p>}
      <FormError message={approval.error} />
      <div className="group-actions">
        <Button
          variant="primary"
          disabled={!ready}
          loading={approval.busy}
          loadingText={t('bots.bot.approving')}
          onClick={() => void approval.send(pendingAppInput(group.id, view.botUserId, pending, approved, narrowGrants(ceiling, narrowing), testBuilds, autoUpdate))}
        >
          {update ? t('bots.bot.approveUpdate') : t('bots.bot.approve')}
        </Button>
      </div>
    </div>
  );
}

function HostsSection({ group, botId, hosts }: { group: Group; botId: string; hosts: BotHost[] }) {
  const { t, i18n } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const [asking, setAsking] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const when = (v: string | number, withTime: boolean) => {
    const d = new Date(typeof v === 'number' ? v * 1000 : v);
    if (Number.isNaN(d.getTime())) return '';
    return withTime ? formatMediumDateTime(i18n.language, d) : formatMediumDate(i18n.language, d);
  };
  const revoke = async (deviceId: string) => {
    setBusy(true);
    setError(null);
    try {
      await invoke('revoke_bot_host', { botUserId: botId, deviceId });
      setAsking(null);
      rereadBots(qc, group.id);
    } catch (e) {
      console.error('[bots] revoke_bot_host failed', e);
      setError(t('bots.bot.revokeFailed'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="bot-section" data-testid="bot-hosts">
      <h2>{t('bots.bot.hosts')}</h2>
      <p className="muted">{t('bots.bot.hostsIntro')}</p>
      {hosts.length === 0 ? (
        <p>{t('bots.bot.noHosts')}</p>
      ) : (
        <ul className="bot-rows">
          {hosts.map((h) => {
            const name = hostName(h.name) ?? t('bots.bot.unnamedHost');
            const platform = platformLabel(h.platform);
            const seen = h.lastSeenAt ? t('bots.bot.lastSeen', { time: when(h.lastSeenAt, true) }) : t('bots.bot.notSeen');
            return (
              <li key={h.deviceId} className="bot-host" data-host={h.deviceId}>
                <bdi className="group-member-name">{name}</bdi>
                <span className="muted">{platform ? t('bots.bot.platformSeen', { platform, seen }) : seen}</span>
                <span className="muted">{t('bots.bot.added', { date: when(h.createdAt, false) })}</span>
                {asking === h.deviceId ? (
                  <div className="bot-revoke" data-testid="revoke-confirm">
                    <p>
                      <Trans t={t} i18nKey="bots.bot.revokeQuestion" values={{ host: name }} components={{ name: <strong /> }} />
                    </p>
                    <p className="muted">{hosts.length === 1 ? t('bots.bot.revokeOnly') : t('bots.bot.revokeOther')}</p>
                    <FormError message={error} />
                    <div className="group-actions">
                      <Button variant="danger" size="sm" loading={busy} loadingText={t('bots.bot.revoking')} onClick={() => void revoke(h.deviceId)}>
                        {t('bots.bot.revokeConfirm')}
                      </Button>
                      <Button variant="ghost" size="sm" disabled={busy} onClick={() => setAsking(null)}>
                        {t('form.cancel')}
                      </Button>
                    </div>
                  </div>
                ) : (
                  <Button size="sm" onClick={() => { setAsking(h.deviceId); setError(null); }}>
                    {t('bots.bot.revoke')}
                  </Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <p className="muted">{t('bots.bot.lostHosts')}</p>
      <div className="group-actions">
        <Button onClick={() => void navigate({ to: `/groups/${group.id}/bots/${botId}/add-host` })}>{t('bots.bot.addHost')}</Button>
      </div>
    </section>
  );
}

// --- "/groups/$groupId/bots/$botId/add-host" ---------------------------------------------------------

export const AddHostPage = observer(function AddHostPage({ title }: { title: string }) {
  return <AdminOnly title={title}>{(group) => <AddHost group={group} />}</AdminOnly>;
});

function AddHost({ group }: { group: Group }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { botId = '' } = useRouteParams();
  const bot = useBot(botId);
  // The command names the approved App, so it waits for the App view rather than showing the
  // generic one first.
  const view = useBotApp(group.id, botId);
  const name = bot.data?.displayName || botId;
  const back = () => void navigate({ to: `/groups/${group.id}/bots/${botId}` });
  return (
    <PageFrame title={t('bots.addHost.title', { bot: name })}>
      <div className="bot-page" data-testid="add-host">
        <h2>{t('bots.addHost.heading')}</h2>
        <p>{t('bots.addHost.intro', { bot: name })}</p>
        <PairingForm
          command={view.isPending ? undefined : addHostCommand(botId, view.data?.approved?.manifest.name ?? null)}
          submit={t('bots.addHost.submit')}
          busyText={t('bots.addHost.adding')}
          fallback={t('bots.addHost.failed')}
          onCancel={back}
          onSubmit={async (code) => {
            await invoke('add_bot_host', { botUserId: botId, code });
            rereadBots(qc, group.id);
            back();
          }}
        />
      </div>
    </PageFrame>
  );
}

// --- "/groups/$groupId/bots/$botId/delete" -------------------------------------------------------------

export const DeleteBotPage = observer(function DeleteBotPage({ title }: { title: string }) {
  return <AdminOnly title={title}>{(group) => <DeleteBot group={group} />}</AdminOnly>;
});

function DeleteBot({ group }: { group: Group }) {
  const { t } = useTranslation('channels');
  const navigate = useNavigate();
  const qc = useQueryClient();
  const { botId = '' } = useRouteParams();
  const bot = useBot(botId);
  return (
    <ConfirmPage
      title={t('bots.delete.title')}
      questionKey="bots.delete.question"
      values={{ name: bot.data?.displayName || botId }}
      consequence={t('bots.delete.consequence')}
      confirm={t('bots.delete.confirm')}
      busyText={t('bots.delete.busy')}
      fallback={t('bots.delete.failed')}
      onCancel={() => void navigate({ to: `/groups/${group.id}/bots/${botId}` })}
      onConfirm={async () => {
        await invoke('delete_bot', { botUserId: botId });
        rereadBots(qc, group.id, botId);
        void navigate({ to: `/groups/${group.id}/bots`, replace: true });
      }}
    />
  );
}
