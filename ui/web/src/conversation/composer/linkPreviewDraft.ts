// The link-preview draft of the text being written: the first https address outside code is
// the candidate; after 600 ms of quiet (or at once after a paste) the program fetches its
// preview, which the composer shows under the text and sends with the message while the text
// still holds the address. Every draft that is dropped lets its staged picture go.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';

import { discardStagedAttachment, invoke } from '../../bridge/bridge';
import { splitRuns } from '../links';
import { parseMessageFormat, type FormatNode } from '../markup';

export interface DraftPreviewImage {
  stagedId: string;
  width: number;
  height: number;
  dataUrl: string;
}

export interface FetchedPreview {
  url: string;
  title: string;
  description: string | null;
  image: DraftPreviewImage | null;
}

export type PreviewDraftState = { kind: 'none' } | { kind: 'loading'; url: string } | { kind: 'ready'; url: string; draft: FetchedPreview };

export const PREVIEW_QUIET_MS = 600;

function firstInNodes(nodes: FormatNode[]): string | null {
  for (const n of nodes) {
    if (n.type === 'code' || n.type === 'inlineCode') continue;
    if ('children' in n) {
      const found = firstInNodes(n.children);
      if (found) return found;
      continue;
    }
    for (const run of splitRuns(n.text, new Set())) {
      if (run.kind === 'link' && run.text.toLowerCase().startsWith('https://')) return run.text;
    }
  }
  return null;
}

/** The first address of the text, outside code, that starts with "https://", as written. */
export function previewCandidate(text: string): string | null {
  return firstInNodes(parseMessageFormat(text));
}

/** The program's answer as a draft, or null when it gives none (no title, malformed). */
export function readFetchedPreview(value: unknown): FetchedPreview | null {
  if (typeof value !== 'object' || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.url !== 'string' || typeof v.title !== 'string' || v.title === '') return null;
  const raw = v.image as Record<string, unknown> | null | undefined;
  const image =
    raw && typeof raw.stagedId === 'string' && typeof raw.width === 'number' && typeof raw.height === 'number' && typeof raw.dataUrl === 'string'
      ? { stagedId: raw.stagedId, width: raw.width, height: raw.height, dataUrl: raw.dataUrl }
      : null;
  return { url: v.url, title: v.title, description: typeof v.description === 'string' && v.description !== '' ? v.description : null, image };
}

export function hostOfAddress(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

const letGo = (draft: FetchedPreview | null | undefined) => {
  if (draft?.image) void discardStagedAttachment(draft.image.stagedId).catch(() => undefined);
};

/** The account's switch, read at most every five minutes; a failed read counts as on. */
export function useLinkPreviewsEnabled(active: boolean): boolean {
  const read = useQuery({
    queryKey: ['link_previews_enabled'],
    staleTime: 5 * 60_000,
    enabled: active,
    queryFn: () => invoke<unknown>('get_link_previews_enabled').then((v) => v !== false, () => true),
  });
  return active && read.data !== false;
}

export interface LinkPreviewDraft {
  state: PreviewDraftState;
  /** "Remove link preview": drops it and leaves that address alone until the composer resets. */
  remove(): void;
  /** On send: the ready draft if the text still holds its address; the draft state resets. */
  take(text: string): FetchedPreview | null;
  /** Drops the draft and forgets the removed addresses (the composer was cleared or left). */
  reset(): void;
}

export function useLinkPreviewDraft(text: string, enabled: boolean): LinkPreviewDraft {
  const [state, setState] = useState<PreviewDraftState>({ kind: 'none' });
  const current = useRef<PreviewDraftState>(state);
  const settled = useRef<string | null>(null);
  const removed = useRef(new Set<string>());
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastLength = useRef(text.length);

  const show = useCallback((next: PreviewDraftState) => {
    current.current = next;
    setState(next);
  }, []);
  const drop = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    generation.current++;
    const was = current.current;
    if (was.kind === 'ready') letGo(was.draft);
    settled.current = null;
    show({ kind: 'none' });
  }, [show]);

  useEffect(() => {
    const pasted = text.length > lastLength.current + 1;
    lastLength.current = text.length;
    const found = enabled ? previewCandidate(text) : null;
    const candidate = found && !removed.current.has(found) ? found : null;
    if (candidate === settled.current) return;
    drop();
    if (!candidate) return;
    settled.current = candidate;
    const mine = generation.current;
    show({ kind: 'loading', url: candidate });
    const run = () => {
      timer.current = null;
      invoke<unknown>('fetch_link_preview', { url: candidate }).then(
        (answer) => {
          const draft = readFetchedPreview(answer);
          if (mine !== generation.current) return letGo(draft);
          show(draft ? { kind: 'ready', url: candidate, draft } : { kind: 'none' });
        },
        () => {
          if (mine === generation.current) show({ kind: 'none' });
        },
      );
    };
    if (pasted) run();
    else timer.current = setTimeout(run, PREVIEW_QUIET_MS);
  }, [text, enabled, drop, show]);

  // Leaving the composer lets the staged picture go.
  useEffect(() => drop, [drop]);

  const remove = useCallback(() => {
    if (settled.current) removed.current.add(settled.current);
    drop();
  }, [drop]);
  const take = useCallback(
    (sending: string) => {
      const was = current.current;
      const draft = was.kind === 'ready' && sending.includes(was.url) ? was.draft : null;
      if (draft) {
        // The send takes the staged picture; the draft must not let it go.
        current.current = { kind: 'none' };
      }
      drop();
      removed.current.clear();
      return draft;
    },
    [drop],
  );
  const reset = useCallback(() => {
    drop();
    removed.current.clear();
  }, [drop]);
  return { state, remove, take, reset };
}
