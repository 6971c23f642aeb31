// The group import page ("/groups/import"): pick another app's export, read its whole plan,
// choose the group it goes into and the options, import, read the result, then replay the
// channels' message history batch by batch. Everything taken from the export is drawn as text.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useNavigate } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

import { dialogOpen, invoke, writeClipboardText } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { binarySize } from '../../components/ExportButton';
import { PageFrame } from '../../components/PageFrame';
import { firstPageKey, threadSummariesKey } from '../../conversation/cache';
import { loadStandardEmoji } from '../../conversation/composer/emojiData';
import { errorMessage } from '../../errors/describeError';
import { FormError, MessagePage, Switch } from '../../groups/FormParts';
import { formatList, formatMediumDate } from '../../i18n/format';
import { currentLanguage } from '../../i18n/i18n';
import { appStore } from '../../state/appStore';
import {
  pickWaysOf,
  SOURCES,
  applyOptions,
  archivedCount,
  channelBlocks,
  channelHistory,
  emptyReplay,
  existingItems,
  hasCategories,
  historyImported,
  historyChannels,
  historyOverview,
  initialTarget,
  invitesByEmail,
  offersArchived,
  offersEmailInvites,
  inviteCounts,
  isExistingTarget,
  missingFiles,
  nothingToDo,
  percentHandled,
  pickOptions,
  previewSequence,
  replayChannels,
  replayFinished,
  standardEmojiMap,
  type ApplyResult,
  type HistoryBatch,
  type HistorySummary,
  type ImportPlan,
  type ImportSource,
  type PickWay,
  type PlannedChannel,
  type PlanNote,
  type PlanSource,
  type Preview,
  type ReplayState,
} from './importModel';
import { CreatedLinkBox } from './InvitePages';
import { IMPORT_SOURCE_TITLES } from '../../generated/importSources';

type T = (key: string, values?: Record<string, unknown>) => string;

const SOURCE_NAMES: Readonly<Record<PlanSource, string>> = IMPORT_SOURCE_TITLES;

const mediumDate = (ms: number) => formatMediumDate(currentLanguage(), new Date(ms));

/** "{{count}} messages, {{from}} to {{to}} · {{count}} files, {{size}}". */
function historyLine(t: T, h: HistorySummary): string {
  const messages =
    h.first_ms !== null && h.last_ms !== null
      ? t('history.messagesBetween', { count: h.messages, from: mediumDate(h.first_ms), to: mediumDate(h.last_ms) })
      : t('history.messages', { count: h.messages });
  return h.media.files > 0 ? `${messages} · ${t('history.files', { count: h.media.files, size: binarySize(h.media.bytes) })}` : messages;
}

/**
 * Each count as a phrase of its own ("1 channel", "5 каналов"): a sentence holding several
 * numbers cannot give each its plural form, so the sentence takes the phrases whole.
 */
function countPhrases<K extends 'categories' | 'channels' | 'emoji' | 'people'>(t: T, counts: Record<K, number>): Record<K, string> {
  return Object.fromEntries(Object.entries<number>(counts).map(([what, count]) => [what, t(`counts.${what}`, { count })])) as Record<K, string>;
}

/** A plan note; the people an invitation cannot reach are counted in a phrase of their own. */
function noteText(t: T, n: PlanNote): string {
  return t(`notes.${n.kind}`, {
    ...n,
    count: Number(n.count ?? n.messages ?? n.with_email ?? n.discarded ?? 0),
    size: binarySize(Number(n.bytes ?? 0)),
    ...(n.without_email !== undefined && { without_email: t('notes.joinByLink', { count: Number(n.without_email) }) }),
  });
}

// The readers' warnings are their own texts, shown as they come; the one about an export's times
// read as this computer's local time is shown in the reader's language.
const LOCAL_TIMES_WARNING =
  "This export's times carry no time zone (an older Telegram Desktop wrote them); they were read as this computer's local time.";

function warningText(t: T, warning: string): string {
  return warning === LOCAL_TIMES_WARNING ? t('warnings.localTimes') : warning;
}

function Section({ title, children, id }: { title: string; children: ReactNode; id: string }) {
  return (
    <section className="import-section" data-section={id}>
      <h2 className="import-heading">{title}</h2>
      {children}
    </section>
  );
}

/** The page's state: the source, the export's preview and target, the options, and the import's outcome. */
function useImportState() {
  const [source, setSource] = useState<ImportSource>('slack');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [target, setTarget] = useState<string>('new');
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const [inviteSwitch, setInviteSwitch] = useState(true);
  const [applying, setApplying] = useState(false);
  const [applyError, setApplyError] = useState<string | null>(null);
  const [result, setResult] = useState<ApplyResult | null>(null);
  const [copy, setCopy] = useState<'idle' | 'copied' | 'failed'>('idle');
  const sequence = useRef(previewSequence()).current;
  return { source, setSource, preview, setPreview, target, setTarget, reading, setReading, readError, setReadError, inviteSwitch, setInviteSwitch, applying, setApplying, applyError, setApplyError, result, setResult, copy, setCopy, sequence };
}

type ImportState = ReturnType<typeof useImportState>;

/** The page's steps: choosing a source, picking the export, reading its preview, applying the import. */
function importActions(state: ImportState, userId: string, t: T, qc: QueryClient) {
  const { source, setSource, preview, setPreview, target, setTarget, setReading, setReadError, inviteSwitch, setApplying, setApplyError, setResult, setCopy, sequence } = state;
  const runPreview = async (path: string, nextTarget: string | null, includeArchived: boolean) => {
    const n = sequence.next();
    setReading(true);
    setReadError(null);
    try {
      const answer = await invoke<Preview>('import_preview', { source, path, userId, target: nextTarget, includeArchived });
      if (!sequence.isLatest(n)) return;
      setPreview(answer);
      setTarget(initialTarget(answer));
      setCopy('idle');
    } catch (e) {
      if (!sequence.isLatest(n)) return;
      setReadError(t('page.readFailed', { message: errorMessage(e, t('page.readFailedFallback')) }));
    } finally {
      if (sequence.isLatest(n)) setReading(false);
    }
  };
  const chooseSource = (next: ImportSource) => {
    if (next === source) return;
    sequence.discard();
    setSource(next);
    setPreview(null);
    setResult(null);
    setReadError(null);
    setApplyError(null);
    setReading(false);
  };
  const pick = async (way: PickWay) => {
    let picked: string | string[] | null;
    try {
      picked = await dialogOpen(pickOptions(source, way, t(`sources.${source}.dialogTitle`), t(`sources.${source}.filter`)));
    } catch (e) {
      console.warn('[App] pick_open_paths failed', e);
      return;
    }
    if (typeof picked !== 'string') return;
    setResult(null);
    setApplyError(null);
    await runPreview(picked, null, false);
  };
  const chooseTarget = (next: string) => {
    if (!preview || next === target) return;
    setTarget(next);
    void runPreview(preview.path, next, preview.include_archived);
  };
  const toggleArchived = (on: boolean) => {
    if (!preview) return;
    void runPreview(preview.path, target, on);
  };
  const apply = async () => {
    if (!preview) return;
    setApplying(true);
    setApplyError(null);
    try {
      const answer = await invoke<ApplyResult>('import_apply', { source, path: preview.path, userId, target, options: applyOptions(source, preview, inviteSwitch) });
      setResult(answer);
      void qc.invalidateQueries({ queryKey: ['groups'] });
      void qc.invalidateQueries({ queryKey: ['emoji'] });
    } catch (e) {
      setApplyError(t('page.applyFailed', { message: errorMessage(e, t('page.applyFailedFallback')) }));
    } finally {
      setApplying(false);
    }
  };
  const copySheet = () => {
    if (!preview) return;
    writeClipboardText(preview.invite_sheet).then(
      (ok) => setCopy(ok === false ? 'failed' : 'copied'),
      () => setCopy('failed'),
    );
  };
  return { runPreview, chooseSource, pick, chooseTarget, toggleArchived, apply, copySheet };
}

interface PlanChoicesInput {
  t: T;
  state: ImportState;
  actions: ReturnType<typeof importActions>;
  preview: Preview;
  plan: ImportPlan;
  source: ImportSource;
  existing: boolean;
  byEmail: boolean;
}

/** Before the import: its summary, the target, the options, the button and the plan. */
function planChoices({ t, state, actions, preview, plan, source, existing, byEmail }: PlanChoicesInput) {
  const { target, reading, applying, inviteSwitch, setInviteSwitch, applyError, copy } = state;
  const { chooseTarget, toggleArchived, apply, copySheet } = actions;
  return (
    <>
      <p data-testid="import-summary">
        <strong>
          {t(hasCategories(plan.source) ? 'plan.summaryWithCategories' : 'plan.summary', {
            name: plan.group.name,
            ...countPhrases(t, { categories: plan.totals.categories, channels: plan.totals.channels, emoji: plan.totals.emoji, people: plan.totals.people }),
          })}
        </strong>
      </p>
      {preview.candidates.length > 0 && (
        <div role="radiogroup" aria-label={t('target.label')} className="history-sources" data-testid="import-target">
          <span className="form-label">{t('target.label')}</span>
          {preview.candidates.map((c) => (
            <label key={c.group_id} className="history-source">
              <input type="radio" name="import-target" checked={target === c.group_id} disabled={reading || applying} onChange={() => chooseTarget(c.group_id)} />
              <span>
                <strong>{t('target.existing', { name: c.name })}</strong>
                <span className="muted"> {t('target.existingDetail')}</span>
              </span>
            </label>
          ))}
          <label className="history-source">
            <input type="radio" name="import-target" checked={target === 'new'} disabled={reading || applying} onChange={() => chooseTarget('new')} />
            <span>
              <strong>{t('target.new', { name: plan.group.name })}</strong>
              <span className="muted"> {t('target.newDetail')}</span>
            </span>
          </label>
        </div>
      )}
      {offersArchived(source, plan) && (
        <div className="import-option" data-testid="import-archived">
          <span className="form-label">{t('options.archived')}</span>
          <Switch
            name="include-archived"
            label={t('options.includeArchived')}
            description={preview.include_archived ? t('options.archivedIncluded') : t('options.archivedLeftOut', { count: archivedCount(plan) })}
            checked={preview.include_archived}
            disabled={reading || applying}
            onChange={toggleArchived}
          />
        </div>
      )}
      {offersEmailInvites(source, plan) && (
        <div className="import-option" data-testid="import-invites">
          <span className="form-label">{t('options.invites')}</span>
          <Switch name="invite-by-email" label={t('options.inviteByEmail')} description={t('options.inviteByEmailDetail')} checked={inviteSwitch} disabled={applying} onChange={setInviteSwitch} />
        </div>
      )}
      {nothingToDo(preview, byEmail) && <p className="accent" data-testid="import-nothing">{t('page.nothingToDo')}</p>}
      <Button variant="primary" loading={applying} loadingText={t('page.importing')} disabled={reading} onClick={() => void apply()}>
        {existing ? t('page.addMissing') : t('page.import')}
      </Button>
      <FormError message={applyError} />
      <PlanView plan={plan} t={t} copy={copy} onCopy={copySheet} />
    </>
  );
}

export default observer(function ImportPage() {
  const { t } = useTranslation('import');
  const qc = useQueryClient();
  const navigate = useNavigate();
  const userId = appStore.currentUser?.id;
  const state = useImportState();
  const { source, preview, target, reading, readError, inviteSwitch, applying, result } = state;

  if (!userId) return <MessagePage title={t('page.title')} message={t('page.signIn')} />;

  const actions = importActions(state, userId, t, qc);
  const { chooseSource, pick } = actions;

  const plan = preview?.plan;
  const ways = pickWaysOf(source);
  const existing = isExistingTarget(target);
  const byEmail = plan ? invitesByEmail(source, inviteSwitch, plan) : false;

  return (
    <PageFrame title={t('page.title')}>
      <div className="form-page import-page" data-testid="import-page">
        <div role="radiogroup" aria-label={t('page.importFrom')} className="import-sources">
          <span className="form-label">{t('page.importFrom')}</span>
          <div className="choice-buttons">
            {SOURCES.map((s) => (
              <button key={s} type="button" role="radio" aria-checked={s === source} className={`btn btn-sm ${s === source ? 'btn-primary' : 'btn-secondary'}`} onClick={() => chooseSource(s)}>
                {t(`sources.${s}.name`)}
              </button>
            ))}
          </div>
        </div>
        <p>{t(`sources.${source}.lead`)}</p>
        <p className="form-hint">{t(`sources.${source}.instructions`)}</p>
        <div className="choice-buttons">
          {ways.map((way, i) => (
            <Button key={way} variant={i === 0 && !preview ? 'primary' : 'secondary'} disabled={applying} onClick={() => void pick(way)}>
              {t(`sources.${source}.pick.${way}`)}
            </Button>
          ))}
        </div>
        {reading && <p className="muted" role="status">{t('page.reading')}</p>}
        <FormError message={readError} />
        {preview && plan && (
          <>
            <p className="import-path">
              {t('page.export')}
              <code>{preview.path}</code>
            </p>
            {result ? (
              <ResultView result={result} plan={plan} path={preview.path} source={source} t={t} onOpen={() => {
                appStore.selectGroup(result.group_id);
                void navigate({ to: '/groups/$groupId', params: { groupId: result.group_id } });
              }} />
            ) : (
              planChoices({ t, state, actions, preview, plan, source, existing, byEmail })
            )}
          </>
        )}
      </div>
    </PageFrame>
  );
});

// ---- the plan ------------------------------------------------------------------------------

function PlanView({ plan, t, copy, onCopy }: { plan: ImportPlan; t: T; copy: 'idle' | 'copied' | 'failed'; onCopy: () => void }) {
  const sourceName = SOURCE_NAMES[plan.source];
  const withHistory = historyImported(plan.source);
  const permissionList = (list: string[]) => formatList(currentLanguage(), list.map((p) => t(`permissions.${p}`, { defaultValue: p })));
  const rules = (allow: string[], deny: string[]) =>
    [allow.length ? t('channels.allowed', { list: permissionList(allow) }) : '', deny.length ? t('channels.denied', { list: permissionList(deny) }) : ''].filter(Boolean).join('; ');
  const channelRow = (c: PlannedChannel) => (
    <li key={c.source_id} className="import-channel" data-channel={c.source_id}>
      <div>
        <strong>{c.kind === 'voice' ? t('channels.voiceName', { name: c.name }) : `#${c.name}`}</strong>
        {c.exists && <span className="muted"> · {t('plan.alreadyThere')}</span>}
      </div>
      {c.description && <div className="muted">{c.description}</div>}
      {withHistory && <div className="muted" data-testid="channel-history">{historyLine(t, channelHistory(c))}</div>}
      {c.notes.map((n, i) => (
        <div key={i} className="form-hint">
          {n.kind === 'renamed' ? t('channels.notes.renamed', { from: n.from }) : t(`channels.notes.${n.kind}`)}
        </div>
      ))}
      {c.private && <div className="form-hint">{t('channels.private', { source: sourceName })}</div>}
      {c.overwrites.map((o, i) => (
        <div key={`o${i}`} className="form-hint">
          {t(o.member ? 'channels.memberOverwrite' : 'channels.overwrite', { target: o.target, rules: rules(o.allow, o.deny) })}
        </div>
      ))}
    </li>
  );
  return (
    <div className="import-plan" data-testid="import-plan">
      <Section id="channels" title={t('channels.title')}>
        {plan.totals.overwrites > 0 && <p className="form-hint">{t('channels.permissionsDropped', { source: sourceName })}</p>}
        {channelBlocks(plan).map((b) => (
          <div key={b.category?.source_id ?? '-'} className="import-block">
            <h3 className="import-subheading">
              {b.category ? b.category.name : t('channels.noCategory')}
              {b.category?.exists && <span className="muted"> · {t('plan.alreadyThere')}</span>}
            </h3>
            {b.channels.length === 0 ? <p className="muted">{t('channels.emptyCategory')}</p> : <ul className="import-list">{b.channels.map(channelRow)}</ul>}
          </div>
        ))}
      </Section>
      {plan.skipped_channels.length > 0 && (
        <Section id="skipped" title={t('skipped.title')}>
          <ul className="import-list">
            {plan.skipped_channels.map((s, i) => (
              <li key={i}>
                <strong>{s.name}</strong> <span className="muted">{t(`skipped.${s.reason.kind}`, { type: s.reason.source_type ?? '' })}</span>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {plan.emoji.length > 0 && (
        <Section id="emoji" title={t('emoji.title')}>
          <ul className="import-list">
            {plan.emoji.map((e) => (
              <li key={e.source_id}>
                <bdi>{e.source_name}</bdi> <span className="mirror-rtl" aria-hidden>→</span> {e.shortcode ? <code>{`:${e.shortcode}:`}</code> : <span className="muted">{t('emoji.skipped')}</span>}
                {e.exists && <span className="muted"> · {t('plan.alreadyThere')}</span>}
                {(e.note || e.alias_of) && (
                  <div className="form-hint">
                    {e.note ? t(`emoji.notes.${e.note.kind}`, { taken: e.note.collided_with ?? '' }) : t('emoji.notes.alias', { name: e.alias_of })}
                  </div>
                )}
              </li>
            ))}
          </ul>
        </Section>
      )}
      {plan.roles.length > 0 && (
        <Section id="roles" title={t('roles.title')}>
          <p className="form-hint">{plan.permissions_known ? t('roles.lead') : t('roles.unknown')}</p>
          <ul className="import-list">
            {plan.roles.map((r) => (
              <li key={r.source_id}>
                <strong>{r.name}</strong> <span className="muted">{t('roles.people', { count: r.holders })}</span> · {t(`roles.maps.${r.maps_to}`)}
              </li>
            ))}
          </ul>
        </Section>
      )}
      {plan.user_groups.length > 0 && (
        <Section id="user-groups" title={t('userGroups.title')}>
          <p className="form-hint">{t('userGroups.lead')}</p>
          <ul className="import-list">
            {plan.user_groups.map((g) => (
              <li key={g.source_id}>
                <strong>{`@${g.handle}`}</strong> {g.name} <span className="muted">{formatList(currentLanguage(), g.members)}</span>
              </li>
            ))}
          </ul>
        </Section>
      )}
      {plan.people.length > 0 && (
        <Section id="people" title={t('people.title')}>
          <p className="form-hint">{t(`people.lead.${plan.source}`)}</p>
          <ul className="import-list" data-testid="import-people">
            {plan.people.map((p) => (
              <li key={p.source_id}>
                <strong>{p.display_name || p.username}</strong>
                {p.username && p.display_name && p.username !== p.display_name && <span className="muted"> ({p.username})</span>}
                {p.admin && !p.is_bot && <span className="accent"> · {t('people.makeAdmin')}</span>}
                <div className="form-hint">{p.is_bot ? t('people.bot') : p.email ? t('people.byEmail') : t('people.noEmail')}</div>
              </li>
            ))}
          </ul>
          <div>
            <Button size="sm" onClick={onCopy}>
              {copy === 'copied' ? t('people.copied') : copy === 'failed' ? t('people.copyFailed') : t('people.copySheet')}
            </Button>
          </div>
        </Section>
      )}
      {plan.notes.length > 0 && (
        <Section id="notes" title={t('notes.title')}>
          <ul className="import-list">
            {plan.notes.map((n, i) => (
              <li key={i}>{noteText(t, n)}</li>
            ))}
          </ul>
        </Section>
      )}
      {plan.warnings.length > 0 && (
        <Section id="warnings" title={t('warnings.title')}>
          <ul className="import-list">
            {plan.warnings.map((w, i) => (
              <li key={i}>{warningText(t, w)}</li>
            ))}
          </ul>
        </Section>
      )}
    </div>
  );
}

// ---- the result and the history ------------------------------------------------------------

function ResultView({ result, plan, path, source, t, onOpen }: { result: ApplyResult; plan: ImportPlan; path: string; source: ImportSource; t: T; onOpen: () => void }) {
  const invites = inviteCounts(result);
  const left = existingItems(result);
  const counts = countPhrases(t, { categories: result.categories_created, channels: result.channels_created, emoji: result.emoji_uploaded });
  return (
    <div className="import-result" data-testid="import-result">
      <h2 className="import-heading">{t('result.importedInto', { name: result.group_name })}</h2>
      <p>{t(hasCategories(plan.source) ? 'result.addedWithCategories' : 'result.added', counts)}</p>
      {left > 0 && <p className="muted">{t('result.existing', { count: left })}</p>}
      {(invites.invited || invites.already_invited || invites.already_member || invites.no_account.length) > 0 && (
        <Section id="invites" title={t('result.invites')}>
          {invites.invited > 0 && <p>{t('result.invited', { count: invites.invited })}</p>}
          {invites.already_invited > 0 && <p>{t('result.alreadyInvited', { count: invites.already_invited })}</p>}
          {invites.already_member > 0 && <p>{t('result.alreadyMember', { count: invites.already_member })}</p>}
          {invites.no_account.length > 0 && (
            <p>{t('result.noAccount', { count: invites.no_account.length, names: formatList(currentLanguage(), invites.no_account) })}</p>
          )}
        </Section>
      )}
      {result.failures.length > 0 && (
        <div className="import-failures" data-testid="import-failures">
          <p className="danger">{t('result.failures')}</p>
          <ul className="import-list">
            {result.failures.map((f, i) => (
              <li key={i}>{t('result.failure', { name: f.name, error: f.error })}</li>
            ))}
          </ul>
        </div>
      )}
      {result.invite_link ? (
        <CreatedLinkBox link={result.invite_link} />
      ) : (
        result.invite_link_existing && <p className="muted">{t('result.linkExists')}</p>
      )}
      <Button variant="primary" onClick={onOpen}>
        {t('result.openGroup')}
      </Button>
      {historyChannels(plan).length > 0 && <HistoryView result={result} plan={plan} path={path} source={source} t={t} />}
    </div>
  );
}

function HistoryView({ result, plan, path, source, t }: { result: ApplyResult; plan: ImportPlan; path: string; source: ImportSource; t: T }) {
  const qc = useQueryClient();
  const userId = appStore.currentUser?.id ?? '';
  const [replay, setReplay] = useState<ReplayState>(emptyReplay);
  const [running, setRunning] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [ended, setEnded] = useState(false);
  const stop = useRef(false);
  const emoji = useRef<Record<string, string> | null>(null);
  const channels = historyChannels(plan);
  const ids = channels.map((c) => c.channel.source_id);
  const overview = historyOverview(plan);
  const h = overview.history;
  const finished = replayFinished(replay, ids);

  const run = async () => {
    stop.current = false;
    setStopping(false);
    setRunning(true);
    setEnded(false);
    if (!emoji.current) {
      try {
        emoji.current = standardEmojiMap(await loadStandardEmoji(currentLanguage()));
      } catch (e) {
        console.warn('[App] standard emoji failed to load', e);
        emoji.current = {};
      }
    }
    const standardEmoji = emoji.current;
    await replayChannels(
      channels.map((c) => ({ sourceId: c.channel.source_id, name: c.channel.name, total: c.history.messages })),
      replay,
      {
        batch: (channel) =>
          invoke<HistoryBatch>('import_channel_history', { source, path, userId, groupId: result.group_id, channel, limit: 25, standardEmoji }).then((batch) => {
            if (batch.done && batch.channel_id) {
              void qc.invalidateQueries({ queryKey: firstPageKey({ kind: 'channel', channelId: batch.channel_id }) });
              void qc.invalidateQueries({ queryKey: threadSummariesKey(batch.channel_id) });
            }
            return batch;
          }),
        stopRequested: () => stop.current,
        update: setReplay,
        describe: (e) => errorMessage(e, t('history.batchFailed')),
      },
    );
    setRunning(false);
    setStopping(false);
    setEnded(true);
  };
  const missing = missingFiles(replay);
  return (
    <Section id="history" title={t('history.title')}>
      <div data-testid="import-history">
        <p>
          {h.first_ms !== null && h.last_ms !== null
            ? t('history.overview', { count: h.messages, channels: t('history.channelCount', { count: overview.channels }), from: mediumDate(h.first_ms), to: mediumDate(h.last_ms) })
            : t('history.overviewUndated', { count: h.messages, channels: t('history.channelCount', { count: overview.channels }) })}
        </p>
        <p className="form-hint">{h.media.files > 0 ? t('history.storage', { count: h.media.files, size: binarySize(h.media.bytes) }) : t('history.noFiles')}</p>
        {overview.missingFiles > 0 && <p className="form-hint">{t('history.notInExport', { count: overview.missingFiles })}</p>}
        <p className="form-hint">{t('history.authors', { source: SOURCE_NAMES[source] })}</p>
        <p className="form-hint">{t('history.visibility')}</p>
        <p className="form-hint">
          {t('history.coverage', { count: overview.channels, private: t('history.privateAmong', { count: overview.privateChannels }) })}
          {source === 'slack' ? ` ${t('history.coverageSlack')}` : ''}
        </p>
        <ul className="import-list">
          {channels.map(({ channel, history }) => {
            const state = replay.channels[channel.source_id];
            return (
              <li key={channel.source_id} className="import-channel" data-history-channel={channel.source_id}>
                <strong>{`#${channel.name}`}</strong> <span className="muted">{historyLine(t, history)}</span>
                {state?.state === 'done' ? (
                  <div className="accent">{t('history.channelDone')}</div>
                ) : state?.state === 'stopped' ? (
                  <div className="danger">{t('history.channelStopped', { message: state.error })}</div>
                ) : state ? (
                  <div className="history-progress">
                    <progress max={100} value={percentHandled(state.handled, state.total)} aria-label={t('history.progressLabel', { name: channel.name })} />
                    <span className="muted">{t('history.progress', { handled: state.handled, total: state.total })}</span>
                  </div>
                ) : null}
              </li>
            );
          })}
        </ul>
        {running && <p className="muted" role="status">{t('history.running')}</p>}
        <div className="choice-buttons">
          {running ? (
            <Button
              loading={stopping}
              loadingText={t('history.stopping')}
              onClick={() => {
                stop.current = true;
                setStopping(true);
              }}
            >
              {t('history.stop')}
            </Button>
          ) : (
            !finished && (
              <Button variant="primary" onClick={() => void run()}>
                {ended ? t('history.continue') : t('history.start')}
              </Button>
            )
          )}
        </div>
        {ended && !running && (
          <p data-testid="import-history-end" className={finished ? 'accent' : ''}>
            {finished ? t('history.done', { count: replay.posted }) : t('history.stopped')}
          </p>
        )}
        {replay.pinFailures > 0 && <p className="form-hint">{t('history.pinFailures', { count: replay.pinFailures })}</p>}
        {(missing.files.length > 0 || missing.unlisted > 0) && (
          <div data-testid="import-missing-files">
            <h3 className="import-subheading">{t('history.missingTitle')}</h3>
            <p className="form-hint">{t('history.missingLead')}</p>
            <ul className="import-list">
              {missing.files.map((f, i) => (
                <li key={`${f.message_id}-${i}`}>
                  {f.name} <span className="muted">{`#${f.channel}`}</span>
                  {f.size_bytes !== null && f.size_bytes !== undefined && <span className="muted"> · {binarySize(f.size_bytes)}</span>}
                  <span className="muted"> · {t(`history.missingReason.${f.reason}`)}</span>
                </li>
              ))}
              {missing.unlisted > 0 && <li className="muted">{t('history.andMore', { count: missing.unlisted })}</li>}
            </ul>
          </div>
        )}
      </div>
    </Section>
  );
}
