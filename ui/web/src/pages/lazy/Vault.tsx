// "/vault": the user's private notebook, shown like a chat with oneself. Notes, links and
// files are sealed on this device and saved to the service; the list is what the last sync
// left plus what still waits in the send queue. A send that fails gives the draft back unless
// the entry did reach the vault (checked by id).
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { invoke } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { PageFrame } from '../../components/PageFrame';
import { MessageText, type MentionContext } from '../../conversation/MessageText';
import { AttachmentTray, useComposerAttachments } from '../../conversation/composer/AttachmentTray';
import { isLocalAddress, MAX_ATTACHMENTS, sentAttachments, type ComposerAttachment } from '../../conversation/composer/attachments';
import { drafts } from '../../conversation/composer/drafts';
import type { Attachment } from '../../conversation/message';
import { FileRow, MediaTile, MediaViewer, isVisualMedia } from '../../conversation/media/AttachmentViews';
import { formatDayLabel, formatTime } from '../../i18n/format';
import { useEscapeFirst } from '../../layout/shortcuts';
import { appStore } from '../../state/appStore';
import {
  editedContent,
  filterVault,
  isEdited,
  isStored,
  saveFailureKind,
  startsDay,
  toVaultItem,
  vaultMedia,
  type VaultEntry,
  type VaultItem,
} from '../../vault/model';
import '../../vault/vault.css';

const VAULT_KEY = ['vault'] as const;
const DRAFT_KEY = 'vault';
const NO_MENTIONS: MentionContext = { mentionable: new Set(), highlighted: new Set(), bots: new Set() };

function useVault(userId: string | undefined) {
  return useQuery({
    queryKey: VAULT_KEY,
    enabled: !!userId,
    staleTime: 30_000,
    queryFn: async () => (await invoke<VaultEntry[] | null>('get_vault_messages', { userId: userId! })) ?? [],
  });
}

type Bar = { kind: 'edit'; item: VaultItem } | { kind: 'delete'; item: VaultItem } | null;

function EntryRow({ item, userId, onBar, onView }: { item: VaultItem; userId: string; onBar: (bar: Bar) => void; onView: (items: Attachment[], at: number) => void }) {
  const { t, i18n } = useTranslation('vault');
  const qc = useQueryClient();
  const { entry } = item;
  const stale = () => void qc.invalidateQueries({ queryKey: VAULT_KEY });
  const run = (call: () => Promise<unknown>) => void call().then(stale, (e) => console.error('[vault] change failed:', e));
  const visual = item.attachments.filter(isVisualMedia);
  const others = item.attachments.filter((a) => !isVisualMedia(a));
  const time = Number.isFinite(item.time) ? formatTime(i18n.language, new Date(item.time)) : '';
  return (
    <li className="vault-entry" data-testid="vault-entry" data-entry-id={entry.id}>
      <div className="vault-entry-meta">
        <time className="muted" dateTime={entry.created_at}>
          {time}
        </time>
        {entry.pinned && <span className="badge vault-pinned">{t('entry.pinned')}</span>}
        {isEdited(entry) && <span className="muted">{t('entry.edited')}</span>}
        {entry.send_state === 'pending' && <span className="muted">{t('entry.saving')}</span>}
        {(entry.send_state === 'failed' || entry.send_state === 'rejected') && (
          <span className="vault-unsaved danger">
            {t('entry.notSaved')}
            {entry.send_state === 'failed' && (
              <button type="button" className="btn btn-xs btn-secondary" onClick={() => run(() => invoke('retry_vault_message', { id: entry.id, userId }))}>
                {t('entry.retry')}
              </button>
            )}
            <button type="button" className="btn btn-xs btn-secondary" onClick={() => run(() => invoke('discard_unsent_vault_message', { id: entry.id }))}>
              {t('entry.discard')}
            </button>
          </span>
        )}
      </div>
      {item.text && (
        <div className="vault-entry-text" dir="auto">
          <MessageText text={item.text} ctx={NO_MENTIONS} />
        </div>
      )}
      {visual.length > 0 && (
        <div className="vault-entry-media">
          {visual.map((a, i) => (
            <MediaTile key={a.id} a={a} onOpen={() => onView(visual, i)} />
          ))}
        </div>
      )}
      {others.map((a) => (
        <FileRow key={a.id} a={a} />
      ))}
      {isStored(entry) && (
        <div className="vault-entry-actions" role="toolbar">
          <button
            type="button"
            className="icon-button"
            aria-label={entry.pinned ? t('actions.unpin') : t('actions.pin')}
            title={entry.pinned ? t('actions.unpin') : t('actions.pin')}
            onClick={() => run(() => invoke('set_vault_message_pinned', { id: entry.id, pinned: !entry.pinned, userId }))}
          >
            <Icon name="pin" size={14} />
          </button>
          <button type="button" className="icon-button" aria-label={t('actions.edit')} title={t('actions.edit')} onClick={() => onBar({ kind: 'edit', item })}>
            <span aria-hidden>✎</span>
          </button>
          <button type="button" className="icon-button" aria-label={t('actions.delete')} title={t('actions.delete')} onClick={() => onBar({ kind: 'delete', item })}>
            <span aria-hidden>🗑</span>
          </button>
        </div>
      )}
    </li>
  );
}

function EditBar({ item, userId, onClose }: { item: VaultItem; userId: string; onClose: () => void }) {
  const { t } = useTranslation('vault');
  const qc = useQueryClient();
  const [text, setText] = useState(item.text);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    const content = editedContent(item.entry.content, text);
    if (content === null || busy) return;
    setBusy(true);
    try {
      await invoke('edit_vault_message', { id: item.entry.id, newContent: content, userId });
      void qc.invalidateQueries({ queryKey: VAULT_KEY });
      onClose();
    } catch (e) {
      console.error('[vault] edit failed:', e);
      setBusy(false);
    }
  };
  return (
    <div className="vault-bar" data-testid="vault-edit-bar">
      <div className="vault-bar-head">
        <strong>{t('edit.title')}</strong>
        <button type="button" className="icon-button" aria-label={t('edit.cancel')} title={t('edit.cancel')} onClick={onClose}>
          <Icon name="x" size={14} />
        </button>
      </div>
      <textarea
        className="composer-input"
        autoFocus
        dir="auto"
        value={text}
        disabled={busy}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onClose();
          } else if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            void save();
          }
        }}
      />
      <p className="muted vault-bar-hint">{t('edit.hint')}</p>
    </div>
  );
}

function DeleteBar({ item, userId, onClose }: { item: VaultItem; userId: string; onClose: () => void }) {
  const { t } = useTranslation('vault');
  const qc = useQueryClient();
  const [busy, setBusy] = useState(false);
  useEscapeFirst(onClose);
  const remove = async () => {
    setBusy(true);
    try {
      await invoke('delete_vault_message', { id: item.entry.id, userId });
      void qc.invalidateQueries({ queryKey: VAULT_KEY });
      onClose();
    } catch (e) {
      console.error('[vault] delete failed:', e);
      setBusy(false);
    }
  };
  return (
    <div className="vault-bar" data-testid="vault-delete-bar" role="alertdialog" aria-label={t('delete.title')}>
      <strong>{t('delete.title')}</strong>
      <p>{t('delete.question')}</p>
      <div className="vault-bar-buttons">
        <Button variant="secondary" onClick={onClose} disabled={busy}>
          {t('delete.cancel')}
        </Button>
        <Button variant="danger" onClick={() => void remove()} disabled={busy}>
          {busy ? t('delete.deleting') : t('delete.confirm')}
        </Button>
      </div>
    </div>
  );
}

function VaultComposer({ userId }: { userId: string }) {
  const { t } = useTranslation('vault');
  const qc = useQueryClient();
  const files = useComposerAttachments();
  const [text, setTextState] = useState(() => drafts.get(userId, DRAFT_KEY));
  const typedNow = useRef(text);
  typedNow.current = text;
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const setText = (next: string) => {
    setTextState(next);
    drafts.set(userId, DRAFT_KEY, next);
  };
  const sendable = !saving && (text.trim() !== '' || files.list.length > 0) && files.list.every((a) => !a.loading);

  const send = async () => {
    if (!sendable) return;
    const taken = files.takeAll();
    const draft = text;
    setText('');
    setSaving(true);
    setFailure(null);
    let id: string | undefined;
    try {
      id = await invoke<string>('new_message_id', {});
      await invoke('send_vault_message', { userId, content: draft.trim(), messageId: id, attachments: sentAttachments(taken.files) });
    } catch (error) {
      // The entry may have reached the vault although the call failed: then nothing is given back.
      const listed = id ? await invoke<VaultEntry[] | null>('get_vault_messages', { userId }).catch(() => null) : null;
      if (!listed?.some((e) => e.id === id)) {
        for (const a of taken.files as ComposerAttachment[]) if (a.source?.kind === 'staged') void invoke('discard_staged_attachment', { stagedId: a.source.id }).catch(() => undefined);
        taken.putBack(taken.files.filter((a) => a.source?.kind !== 'staged'));
        // Given back only into a field still empty: what was typed since the send stays.
        if (typedNow.current === '') setText(draft);
        setFailure(t(`composer.failed.${saveFailureKind(error)}`));
      }
    } finally {
      setSaving(false);
      void qc.invalidateQueries({ queryKey: VAULT_KEY });
    }
  };

  return (
    <div
      className="composer vault-composer"
      data-testid="vault-composer"
      onDragOver={(e) => e.dataTransfer?.types.includes('Files') && e.preventDefault()}
      onDrop={(e) => {
        const dropped = Array.from(e.dataTransfer?.files ?? []);
        if (dropped.length === 0) return;
        e.preventDefault();
        void files.addFiles(dropped);
      }}
    >
      {failure && (
        <p className="composer-notice danger" role="alert">
          {failure}{' '}
          <button type="button" className="btn btn-xs btn-secondary" onClick={() => void send()}>
            {t('composer.tryAgain')}
          </button>
        </p>
      )}
      {saving && <p className="muted vault-saving">{t('entry.saving')}</p>}
      <AttachmentTray list={files.list} refused={files.refused} onRemove={files.remove} onSensitive={files.setSensitive} />
      <div className="composer-row">
        <button type="button" className="icon-button" aria-label={t('composer.addFiles')} title={t('composer.addFiles')} disabled={files.list.length >= MAX_ATTACHMENTS} onClick={() => void files.pick()}>
          <Icon name="plus" size={16} />
        </button>
        <div className="composer-input-wrap">
          <textarea
            className="composer-input"
            data-testid="vault-composer-input"
            rows={1}
            dir="auto"
            aria-label={t('composer.placeholder')}
            placeholder={t('composer.placeholder')}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onPaste={(e) => {
              const pasted = Array.from(e.clipboardData.files ?? []);
              const text = e.clipboardData.getData('text');
              if (pasted.length > 0) {
                e.preventDefault();
                void files.addFiles(pasted);
              } else if (isLocalAddress(text)) {
                // A picture copied in the window: the picture, never its local address.
                e.preventDefault();
                void files.askClipboard();
              } else if (!text) void files.askClipboard();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
        </div>
        <button type="button" className="btn btn-primary btn-sm composer-send" disabled={!sendable} onClick={() => void send()}>
          {t('composer.send')}
        </button>
      </div>
    </div>
  );
}

function DayDivider({ time }: { time: number }) {
  const { t, i18n } = useTranslation('chat');
  return (
    <li className="day-divider" role="separator">
      <span>{formatDayLabel(i18n.language, new Date(time), new Date(), { today: t('day.today'), yesterday: t('day.yesterday') })}</span>
    </li>
  );
}

function ChatView({ items, userId, onView }: { items: VaultItem[]; userId: string; onView: (items: Attachment[], at: number) => void }) {
  const { t } = useTranslation('vault');
  const [query, setQuery] = useState('');
  const [bar, setBar] = useState<Bar>(null);
  const shown = useMemo(() => filterVault(items, query), [items, query]);
  const end = useRef<HTMLDivElement>(null);
  // A block body: the engine's scrollIntoView may answer a promise, which React would take
  // for the effect's clean-up and call when the page closes.
  useEffect(() => {
    end.current?.scrollIntoView({ block: 'end' });
  }, [shown.length]);
  return (
    <div className="vault-chat">
      <div className="vault-search">
        <input type="search" className="input" placeholder={t('search.placeholder')} aria-label={t('search.placeholder')} value={query} onChange={(e) => setQuery(e.target.value)} />
        {query && (
          <button type="button" className="icon-button" aria-label={t('search.clear')} title={t('search.clear')} onClick={() => setQuery('')}>
            <Icon name="x" size={14} />
          </button>
        )}
      </div>
      <div className="vault-log">
        {shown.length === 0 && items.length >= 0 && <p className="muted vault-empty">{query.trim() ? t('empty.search') : t('empty.vault')}</p>}
        <ul className="vault-entries">
          {shown.map((item, i) => (
            <FragmentWithDivider key={`${item.entry.id}${item.entry.send_state ?? ''}`} divider={startsDay(shown, i) ? item.time : null}>
              <EntryRow item={item} userId={userId} onBar={setBar} onView={onView} />
            </FragmentWithDivider>
          ))}
        </ul>
        <div ref={end} />
      </div>
      {bar?.kind === 'edit' ? (
        <EditBar key={bar.item.entry.id} item={bar.item} userId={userId} onClose={() => setBar(null)} />
      ) : bar?.kind === 'delete' ? (
        <DeleteBar item={bar.item} userId={userId} onClose={() => setBar(null)} />
      ) : (
        <VaultComposer userId={userId} />
      )}
    </div>
  );
}

function FragmentWithDivider({ divider, children }: { divider: number | null; children: React.ReactNode }) {
  return (
    <>
      {divider !== null && Number.isFinite(divider) && <DayDivider time={divider} />}
      {children}
    </>
  );
}

function MediaView({ items, onView }: { items: VaultItem[]; onView: (items: Attachment[], at: number) => void }) {
  const { t } = useTranslation('vault');
  const { visual, files } = useMemo(() => vaultMedia(items), [items]);
  if (visual.length === 0 && files.length === 0) return <p className="muted vault-empty">{t('media.empty')}</p>;
  return (
    <div className="vault-media">
      {visual.length > 0 && (
        <div className="vault-media-grid" data-testid="vault-media-grid">
          {visual.map((a, i) => (
            <MediaTile key={a.id} a={a} onOpen={() => onView(visual, i)} />
          ))}
        </div>
      )}
      {files.length > 0 && (
        <section>
          <h2 className="vault-media-files">{t('media.files')}</h2>
          {files.map((a) => (
            <FileRow key={a.id} a={a} />
          ))}
        </section>
      )}
    </div>
  );
}

export default observer(function Vault({ title }: { title: string }) {
  const { t } = useTranslation('vault');
  const userId = appStore.currentUser?.id;
  const vault = useVault(userId);
  const [view, setView] = useState<'chat' | 'media'>('chat');
  const [viewer, setViewer] = useState<{ items: Attachment[]; at: number } | null>(null);
  const items = useMemo(() => (vault.data ?? []).map(toVaultItem), [vault.data]);
  const onView = (list: Attachment[], at: number) => setViewer({ items: list, at });
  return (
    <PageFrame title={title} scroll={false}>
      <div className="vault-page" data-testid="vault-page">
        <div className="vault-tabs" role="tablist" aria-label={t('views.label')}>
          {(['chat', 'media'] as const).map((v) => (
            <button key={v} type="button" role="tab" aria-selected={view === v} className={view === v ? 'vault-tab is-active' : 'vault-tab'} onClick={() => setView(v)}>
              {t(`views.${v}`)}
            </button>
          ))}
        </div>
        {!userId ? null : view === 'chat' ? <ChatView items={vault.isLoading ? [] : items} userId={userId} onView={onView} /> : <MediaView items={items} onView={onView} />}
        {viewer && <MediaViewer items={viewer.items} start={viewer.at} onClose={() => setViewer(null)} />}
      </div>
    </PageFrame>
  );
});
