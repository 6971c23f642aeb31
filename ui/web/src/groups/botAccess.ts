// The rules of the bot pages: what an App may be granted (its ceiling), what the admin took
// away from it, how two grants compare, the approval the page sends, the pairing code field,
// the refusal texts and the small labels of hosts. No React and no commands here.

export const MAX_BOTS = 25;
export const PAIRING_CODE_LENGTH = 8;

export interface ChannelRef {
  id: string;
  name: string;
}

export interface Grants {
  channels: ChannelRef[];
  history: number;
  events: string[];
  actions: string[];
  egress: string[];
}

export interface AppCommandSpec {
  name: string;
  description: string;
  arg_hint?: string;
  request?: boolean;
}

export interface Manifest {
  name: string;
  version: string;
  description: string;
  read: { channels: string[]; history: number; events: string[] };
  triggers: string[];
  actions: string[];
  egress: string[];
  state: { quota: number };
  commands?: AppCommandSpec[];
}

export interface Change {
  field: string;
  kind: string;
  value: string;
  previous?: string;
  widening: boolean;
  every_secs?: number;
  previous_every_secs?: number;
}

export interface ApprovedApp {
  manifest: Manifest;
  appHash: string | null;
  manifestHash: string;
  developerKey: string | null;
  development: boolean;
  autoUpdate: boolean;
  grants: Grants;
  source: string | null;
  issuedAt: number;
  seq: number;
  approverUserId: string;
}

export interface PendingApp {
  manifest: Manifest;
  appHash: string;
  manifestHash: string;
  developerKey: string | null;
  source: string | null;
  suggestedGrants: Grants;
  changes: Change[];
}

export interface AppView {
  groupId: string;
  botUserId: string;
  channels: ChannelRef[];
  approved: ApprovedApp | null;
  pending: PendingApp | null;
  latestSeq: number;
  running: { autoUpdated: boolean; version: string; appHash: string } | null;
  approvalRefusal: { code: string; detail: string } | null;
  report: { state: string; reason: string; detail: string } | null;
}

/** What the admin takes away from a ceiling; a history of null keeps the ceiling's. */
export interface Narrowing {
  droppedChannels: ReadonlySet<string>;
  droppedEgress: ReadonlySet<string>;
  history: string | number | null;
}

export const NO_NARROWING: Narrowing = { droppedChannels: new Set(), droppedEgress: new Set(), history: null };

// --- reading the program's answers -------------------------------------------------------------

// Each reader gives the empty value of its kind for anything else, so a field the program
// leaves out reads as absent rather than failing the page.
export const text = (v: unknown) => (typeof v === 'string' ? v : '');
export const textOrNull = (v: unknown) => (typeof v === 'string' ? v : null);
export const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
export const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
export const record = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
export const records = (v: unknown) => (Array.isArray(v) ? v.map(record) : []);

export const toChannels = (v: unknown): ChannelRef[] => records(v).map((c) => ({ id: text(c.id), name: text(c.name) }));

export function toGrants(v: unknown): Grants {
  const g = record(v);
  return { channels: toChannels(g.channels), history: count(g.history), events: texts(g.events), actions: texts(g.actions), egress: texts(g.egress) };
}

export function toManifest(v: unknown): Manifest {
  const m = record(v);
  const read = record(m.read);
  return {
    name: text(m.name),
    version: text(m.version),
    description: text(m.description),
    read: { channels: texts(read.channels), history: count(read.history), events: Array.isArray(read.events) ? texts(read.events) : ['created'] },
    triggers: texts(m.triggers),
    actions: texts(m.actions),
    egress: texts(m.egress),
    state: { quota: count(record(m.state).quota) },
    commands: records(m.commands).map((c) => ({ name: text(c.name), description: text(c.description), arg_hint: textOrNull(c.arg_hint) ?? undefined, request: c.request === true })),
  };
}

function toChange(v: unknown): Change {
  const c = record(v);
  const out: Change = { field: text(c.field), kind: text(c.kind), value: String(c.value ?? ''), widening: c.widening === true };
  if (c.previous !== undefined && c.previous !== null) out.previous = String(c.previous);
  if (typeof c.every_secs === 'number') out.every_secs = c.every_secs;
  if (typeof c.previous_every_secs === 'number') out.previous_every_secs = c.previous_every_secs;
  return out;
}

/** An App waiting for approval: the pending part of an App view, or the App a pairing code names. */
export function toPendingApp(v: unknown): PendingApp {
  const pending = record(v);
  return {
    manifest: toManifest(pending.manifest),
    appHash: text(pending.appHash),
    manifestHash: text(pending.manifestHash),
    developerKey: textOrNull(pending.developerKey),
    source: textOrNull(pending.source),
    suggestedGrants: toGrants(pending.suggestedGrants),
    changes: records(pending.changes).map(toChange),
  };
}

/** What a pairing code's preview shows: the App it runs and the group's channels. */
export interface PairingPreview {
  code: string;
  app: PendingApp;
  channels: ChannelRef[];
}

export function toPairingPreview(code: string, v: unknown): PairingPreview {
  const preview = record(v);
  return { code, app: toPendingApp(preview.app), channels: toChannels(preview.channels) };
}

export function toAppView(v: unknown): AppView {
  const view = record(v);
  const approved = view.approved ? record(view.approved) : null;
  const running = view.running ? record(view.running) : null;
  const refusal = view.approvalRefusal ? record(view.approvalRefusal) : null;
  const report = view.report ? record(view.report) : null;
  return {
    groupId: text(view.groupId),
    botUserId: text(view.botUserId),
    channels: toChannels(view.channels),
    approved: approved && {
      manifest: toManifest(approved.manifest),
      appHash: textOrNull(approved.appHash),
      manifestHash: text(approved.manifestHash),
      developerKey: textOrNull(approved.developerKey),
      development: approved.development === true,
      autoUpdate: approved.autoUpdate === true,
      grants: toGrants(approved.grants),
      source: textOrNull(approved.source),
      issuedAt: count(approved.issuedAt),
      seq: count(approved.seq),
      approverUserId: text(approved.approverUserId),
    },
    pending: view.pending ? toPendingApp(view.pending) : null,
    latestSeq: count(view.latestSeq),
    running: running && { autoUpdated: running.autoUpdated === true, version: text(running.version), appHash: text(running.appHash) },
    approvalRefusal: refusal && { code: text(refusal.code), detail: text(refusal.detail) },
    report: report && { state: text(report.state), reason: text(report.reason), detail: text(report.detail) },
  };
}

// --- the pairing code ----------------------------------------------------------------------------

const CODE_ALPHABET = /[0-9A-HJKMNP-TV-Z]/;

/** Upper-cased, only 0-9 and A-Z without I, L, O and U, at most 8 characters. */
export function pairingCodeInput(typed: string): string {
  return [...typed.toUpperCase()].filter((c) => CODE_ALPHABET.test(c)).join('').slice(0, PAIRING_CODE_LENGTH);
}

// --- grants ----------------------------------------------------------------------------------------

/** A channel name as the pages compare it: one leading "#" dropped, lower-cased. */
export const channelKey = (name: string) => name.replace(/^#/, '').toLowerCase();

const sortedSet = (list: readonly string[]) => [...new Set(list)].sort();

/** Channels once each by id and name, sorted by id then name; events, actions and egress sorted once each. */
export function normalGrants(g: Grants): Grants {
  const seen = new Map<string, ChannelRef>();
  for (const c of g.channels) {
    const channel = { id: c.id, name: channelKey(c.name) };
    seen.set(`${channel.id}\u0000${channel.name}`, channel);
  }
  const channels = [...seen.values()].sort((a, b) => (a.id !== b.id ? (a.id < b.id ? -1 : 1) : a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return { channels, history: g.history, events: sortedSet(g.events), actions: sortedSet(g.actions), egress: sortedSet(g.egress) };
}

export function grantsEqual(a: Grants, b: Grants): boolean {
  return JSON.stringify(normalGrants(a)) === JSON.stringify(normalGrants(b));
}

/** Whether the manifest reads a channel of this name ("*" reads any). */
export function manifestReads(manifest: Manifest, channelName: string): boolean {
  const key = channelKey(channelName);
  return manifest.read.channels.some((p) => p === '*' || channelKey(p) === key);
}

/** The grants cut to what the manifest asks for. */
export function intersectWithManifest(g: Grants, manifest: Manifest): Grants {
  return {
    channels: g.channels.filter((c) => manifestReads(manifest, c.name)),
    history: Math.min(g.history, manifest.read.history),
    events: g.events.filter((e) => manifest.read.events.includes(e)),
    actions: g.actions.filter((a) => manifest.actions.includes(a)),
    egress: g.egress.filter((e) => manifest.egress.includes(e)),
  };
}

export const changeKey = (c: Change) => `${c.field}:${c.kind}:${c.value}`;

// Changes of these fields widen no grant: the admin approves them by allowing them.
const NEEDED_FIELDS = new Set(['trigger', 'state_quota', 'command', 'schedule']);

/** A widening change the update cannot be approved without allowing. */
export const isNeededChange = (c: Change) => c.widening && NEEDED_FIELDS.has(c.field);

/** Widening changes first; each group keeps the program's order. */
export const orderedChanges = (changes: readonly Change[]) => [...changes.filter((c) => c.widening), ...changes.filter((c) => !c.widening)];

/** Whether every needed change has been allowed. */
export const neededChangesAllowed = (changes: readonly Change[], allowed: ReadonlySet<string>) => changes.filter(isNeededChange).every((c) => allowed.has(changeKey(c)));

/** The suggested grants and every allowed widening change, within the pending manifest. */
export function pendingCeiling(pending: PendingApp, allowed: ReadonlySet<string>, groupChannels: readonly ChannelRef[]): Grants {
  const g: Grants = { ...pending.suggestedGrants, channels: [...pending.suggestedGrants.channels], events: [...pending.suggestedGrants.events], actions: [...pending.suggestedGrants.actions], egress: [...pending.suggestedGrants.egress] };
  for (const c of pending.changes) {
    if (!c.widening || !allowed.has(changeKey(c))) continue;
    if (c.field === 'channel') g.channels.push(...groupChannels.filter((ch) => c.value === '*' || channelKey(ch.name) === channelKey(c.value)));
    else if (c.field === 'history') g.history = Math.max(g.history, Number(c.value) || 0);
    else if (c.field === 'event') g.events.push(c.value);
    else if (c.field === 'action') g.actions.push(c.value);
    else if (c.field === 'egress') g.egress.push(c.value);
  }
  return normalGrants(intersectWithManifest(g, pending.manifest));
}

/** Everything the approved manifest asks for in this group, plus the channels already granted. */
export function approvedCeiling(approved: ApprovedApp, groupChannels: readonly ChannelRef[]): Grants {
  const m = approved.manifest;
  return normalGrants({
    channels: [...groupChannels.filter((c) => manifestReads(m, c.name)), ...approved.grants.channels],
    history: m.read.history,
    events: m.read.events,
    actions: m.actions,
    egress: m.egress,
  });
}

/** The history the admin typed, if it reads as a whole number of days. */
function typedHistory(v: string | number | null): number | null {
  if (v === null) return null;
  if (typeof v === 'number') return Number.isFinite(v) ? Math.trunc(v) : null;
  if (!/^\s*-?\d+\s*$/.test(v)) return null;
  return Number.parseInt(v, 10);
}

/** The ceiling without the dropped channels and egress, its history clamped to 0..ceiling. */
export function narrowGrants(ceiling: Grants, n: Narrowing): Grants {
  const typed = typedHistory(n.history);
  return normalGrants({
    channels: ceiling.channels.filter((c) => !n.droppedChannels.has(c.id)),
    history: typed === null ? ceiling.history : Math.min(Math.max(typed, 0), ceiling.history),
    events: ceiling.events,
    actions: ceiling.actions,
    egress: ceiling.egress.filter((e) => !n.droppedEgress.has(e)),
  });
}

/** The narrowing that leads from a ceiling to grants already held (the editor's start). */
export function narrowingTo(ceiling: Grants, held: Grants): Narrowing {
  const channels = new Set(held.channels.map((c) => c.id));
  return {
    droppedChannels: new Set(ceiling.channels.filter((c) => !channels.has(c.id)).map((c) => c.id)),
    droppedEgress: new Set(ceiling.egress.filter((e) => !held.egress.includes(e))),
    history: held.history,
  };
}

// --- the approval ------------------------------------------------------------------------------------

export interface ApprovalInput {
  groupId: string;
  botUserId: string;
  grants: Grants;
  development: boolean;
  appHash: string | null;
  developerKey: string | null;
  manifestHash: string;
  autoUpdate: boolean;
}

// A development approval names the developer's key instead of a build and never approves
// the next build by itself.
function approvalOf(groupId: string, botUserId: string, grants: Grants, build: { development: boolean; appHash: string | null; developerKey: string | null; manifestHash: string }, autoUpdate: boolean): ApprovalInput {
  const dev = build.development;
  return {
    groupId,
    botUserId,
    grants: normalGrants(grants),
    development: dev,
    appHash: dev ? null : build.appHash,
    developerKey: dev ? build.developerKey : null,
    manifestHash: build.manifestHash,
    autoUpdate: dev ? false : autoUpdate,
  };
}

/** Saving the access of the App already approved. */
export const approvedAppInput = (groupId: string, botUserId: string, approved: ApprovedApp, grants: Grants, autoUpdate: boolean) =>
  approvalOf(groupId, botUserId, grants, approved, autoUpdate);

/** The developer key the test-build switch is about: the pending App's, else the approved one's. */
export const developerKeyOf = (pending: PendingApp, approved: ApprovedApp | null) => pending.developerKey ?? approved?.developerKey ?? null;

/** Whether the test-build switch starts on. */
export const developmentByDefault = (pending: PendingApp, approved: ApprovedApp | null) => !!pending.developerKey || !!approved?.development;

/** Approving the pending App (a first approval or an update). */
export function pendingAppInput(groupId: string, botUserId: string, pending: PendingApp, approved: ApprovedApp | null, grants: Grants, testBuilds: boolean, autoUpdate: boolean): ApprovalInput {
  const key = developerKeyOf(pending, approved);
  const build = { development: testBuilds && key !== null, appHash: pending.appHash, developerKey: key, manifestHash: pending.manifestHash };
  return approvalOf(groupId, botUserId, grants, build, autoUpdate);
}

// --- texts ---------------------------------------------------------------------------------------

// Refusals by the prefix of the program's message; "app_not_available" may stand anywhere in it.
const ERROR_PREFIXES = [
  ['pairing_code_mismatch', 'codeMismatch'],
  ['bot_cap_reached', 'capReached'],
  ['pairing_request_expired', 'requestExpired'],
  ['pairing_needs_app', 'needsApp'],
  ['bot_app_not_approved', 'appNotApproved'],
  ['app_approval_stale', 'approvalStale'],
  ['app_approval_changed', 'approvalChanged'],
] as const;

/** The catalog key (under "bots.errors") of a refusal, or null for the error's own message. */
export function botErrorKey(message: string): string | null {
  for (const [prefix, key] of ERROR_PREFIXES) if (message.startsWith(prefix)) return key;
  if (message.includes('app_not_available')) return 'appBlocked';
  return null;
}

/** An approval refused because the App view moved on: the page reads it again. */
export const rereadsAppView = (message: string) => message.startsWith('app_approval_stale') || message.startsWith('app_approval_changed');

export const REFUSAL_CODES = [
  'not_approved', 'hash_mismatch', 'developer_key_mismatch', 'build_widens', 'malformed', 'wrong_kind', 'wrong_installation',
  'approver_not_in_group', 'uncertified_approver', 'bad_signature', 'transparency_alarm', 'not_admin', 'manifest_mismatch',
  'widened_grants', 'rolled_back', 'bad_build_signature', 'artifact_unavailable', 'artifact_rolled_back',
] as const;

/** Whether the bot page shows "This bot is not running". */
export const notRunning = (view: AppView) => !!view.approvalRefusal || (!!view.report && view.report.state !== 'running');

/** The refusal the status box explains: its code (with a catalog text) or its detail. */
export function refusalReason(view: AppView): { code: string } | { detail: string } | null {
  const code = view.approvalRefusal?.code ?? view.report?.reason ?? '';
  if ((REFUSAL_CODES as readonly string[]).includes(code)) return { code };
  const detail = view.approvalRefusal?.detail || view.report?.detail || '';
  return detail ? { detail } : null;
}

export const PLATFORMS: Record<string, string> = {
  linux: 'Linux', macos: 'macOS', windows: 'Windows', freebsd: 'FreeBSD', openbsd: 'OpenBSD', netbsd: 'NetBSD', android: 'Android', ios: 'iOS',
};

export const platformLabel = (p: string | null | undefined) => (p && Object.hasOwn(PLATFORMS, p) ? PLATFORMS[p] : null);

/** A host's own name, or null when it has none worth showing ("host" or blank). */
export const hostName = (name: string | null | undefined) => (!name || name.trim() === '' || name.trim() === 'host' ? null : name.trim());

/** The command that starts a further host of this bot. */
export const addHostCommand = (botId: string, approvedAppName: string | null) =>
  approvedAppName ? `./${approvedAppName} add-host --bot ${botId}` : `venlox-bot add-host --bot ${botId} --artifact <App>`;

export const shortKey = (key: string) => key.slice(0, 16);

/** The part of a manifest the summary links to: only https addresses. */
export const sourceLink = (source: string | null | undefined) => (source && source.startsWith('https://') ? source : null);

export type IntervalUnit = 'days' | 'hours' | 'minutes' | 'seconds';

/** A schedule's interval in the largest unit that divides it whole. */
export function intervalParts(secs: number): { unit: IntervalUnit; count: number } {
  for (const [unit, size] of [['days', 86_400], ['hours', 3_600], ['minutes', 60]] as const) if (secs >= size && secs % size === 0) return { unit, count: secs / size };
  return { unit: 'seconds', count: secs };
}
