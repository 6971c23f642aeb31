// The pure rules of the invite, invite-link and join-request pages: the invite token form,
// what of a pasted address is previewed, a link's status and limits, and the provisional
// group an accepted invite shows until the listing is read again.
import { slugify, type Group } from '../groups/model';

const TOKEN = /^[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{43}$/;

export const isInviteToken = (text: string) => TOKEN.test(text);

/**
 * The token to preview from what was typed or pasted: the part after the last "/", cut at
 * the first "?" or "#"; null unless that has the token's form.
 */
export function previewToken(typed: string): string | null {
  const trimmed = typed.trim();
  const last = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  const cut = last.search(/[?#]/);
  const candidate = cut >= 0 ? last.slice(0, cut) : last;
  return isInviteToken(candidate) ? candidate : null;
}

export interface PendingInvite {
  id: string;
  group_id: string;
  group_name?: string | null;
  inviter_id?: string | null;
  inviter_username?: string | null;
  created_at?: string | null;
}

/** What an accepted invite shows in the group lists until they are read again. */
export function provisionalGroup(invite: PendingInvite): Group {
  const name = invite.group_name ?? '';
  return {
    id: invite.group_id,
    name,
    description: '',
    slug: slugify(name),
    created_by: '',
    created_at: 0,
    channels: [],
    categories: [],
    current_user_role: 'member',
  };
}

export interface InviteLink {
  id: string;
  created_at: string;
  creator_username?: string | null;
  expires_at?: string | null;
  max_uses?: number | null;
  uses: number;
  revoked_at?: string | null;
  is_live: boolean;
}

export interface CreatedLink {
  id: string;
  token: string;
  url: string;
  expires_at?: string | null;
  max_uses?: number | null;
}

export type LinkStatus = 'revoked' | 'active' | 'expired';

export const linkStatus = (link: Pick<InviteLink, 'revoked_at' | 'is_live'>): LinkStatus =>
  link.revoked_at ? 'revoked' : link.is_live ? 'active' : 'expired';

export const EXPIRY_CHOICES: Array<number | null> = [24, 168, 720, null];
export const DEFAULT_EXPIRY = 168;
export const USE_CHOICES: Array<number | null> = [1, 10, null];
export const DEFAULT_USES: number | null = null;

/** The label of an expiry choice: whole days from 48 hours up, hours below, "Never" for none. */
export function expiryLabel(hours: number | null): { key: string; count?: number } {
  if (hours === null) return { key: 'links.never' };
  return hours % 24 === 0 && hours >= 48 ? { key: 'links.days', count: hours / 24 } : { key: 'links.hours', count: hours };
}

export const REPORT_REASONS = ['spam', 'harassment', 'illegal', 'other'] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];
