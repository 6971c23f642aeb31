// The account's security log as the interface shows it: the filters and the kinds each one
// asks for, and the heading and detail of an event by its kind.
import { shortDeviceId } from '../unlock/enrollmentCode';
import { currentLanguage } from '../i18n/i18n';

export interface SecurityEvent {
  id: string;
  kind: string;
  device_id: string | null;
  created_at: string;
  metadata: string | null;
}
export interface SecurityEventCursor {
  created_at: string;
  id: string;
}
export interface SecurityEventsPage {
  events: SecurityEvent[];
  next_cursor: SecurityEventCursor | null;
}

export type EventFilter = 'all' | 'devices' | 'identity' | 'account';
export const EVENT_FILTERS: EventFilter[] = ['all', 'devices', 'identity', 'account'];
export const EVENT_PAGE_SIZE = 25;

const KINDS: Record<EventFilter, string[]> = {
  all: [],
  devices: ['device_enrolled', 'device_rejected', 'device_revoked', 'history_transfer_approved', 'history_transfer_completed'],
  identity: ['identity_reset', 'identity_rotated', 'secret_key_rotated', 'recovery_blob_fetched'],
  account: ['email_changed'],
};

/** The kinds a filter sends; null for every kind. */
export function filterKinds(filter: EventFilter): string[] | null {
  return KINDS[filter].length > 0 ? KINDS[filter] : null;
}

/** A catalog key of the "settings" namespace with its values, or a text to show as it is. */
export type EventText = { key: string; values?: Record<string, string> } | { raw: string };

function emailChange(metadata: string | null): { from: string; to: string } | null {
  if (!metadata) return null;
  try {
    const parsed = JSON.parse(metadata);
    return parsed && typeof parsed.from === 'string' && typeof parsed.to === 'string' ? { from: parsed.from, to: parsed.to } : null;
  } catch {
    return null;
  }
}

const KNOWN = new Set(Object.values(KINDS).flat());

/** The heading and the detail of one event. */
export function describeEvent(event: SecurityEvent): { heading: EventText; detail: EventText | null } {
  const base = `securityEvents.kinds.${event.kind}`;
  if (!KNOWN.has(event.kind)) return { heading: { raw: event.kind }, detail: event.metadata ? { raw: event.metadata } : null };
  const device = event.device_id ? shortDeviceId(event.device_id) : null;
  const withDevice = (values: Record<string, string> = {}): EventText =>
    device ? { key: `${base}.detail`, values: { device, ...values } } : { key: `${base}.detailNoDevice` };
  const heading = { key: `${base}.heading` };
  switch (event.kind) {
    case 'device_revoked': {
      const name = event.metadata?.startsWith('name=') ? event.metadata.slice(5) : null;
      return { heading, detail: device && name ? { key: `${base}.detailNamed`, values: { device, name } } : withDevice() };
    }
    case 'identity_rotated':
      return { heading, detail: { key: event.metadata?.includes('credential=session') ? `${base}.detailSession` : `${base}.detail` } };
    case 'email_changed': {
      const change = emailChange(event.metadata);
      return { heading, detail: change ? { key: `${base}.detailMoved`, values: change } : { key: `${base}.detail` } };
    }
    case 'identity_reset':
    case 'secret_key_rotated':
    case 'recovery_blob_fetched':
      return { heading, detail: { key: `${base}.detail` } };
    default:
      return { heading, detail: withDevice() };
  }
}

/** The local date and time of a creation time; the text itself when it does not read. */
export function eventTime(createdAt: string): string {
  const at = Date.parse(createdAt);
  return Number.isNaN(at) ? createdAt : new Date(at).toLocaleString(currentLanguage());
}
