// The bars that stand above or in place of the composer: the reply target, the edit of an own
// message, and the question before a message is deleted.
import { useQueryClient } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { TaggedText } from '../../dms/parts';
import { appStore } from '../../state/appStore';
import { nameColour } from '../../theme/theme';
import type { Message } from '../message';
import { authorName, type PersonInfo } from '../rowModel';
import type { ConversationTarget } from '../target';
import { authorKey } from '../timeline';
import { confirmDelete, saveEdit } from './actions';
import { composerState } from './composerState';
import { replySnippet } from './rules';

const NOBODY: ReadonlyMap<string, PersonInfo> = new Map();

/** The message replied to; its author is named and coloured as its row in the log shows it. */
export function ReplyBar({ message, people = NOBODY, onJump }: { message: Message; people?: ReadonlyMap<string, PersonInfo>; onJump?: (messageId: string) => void }) {
  const { t } = useTranslation('chat');
  const snippet = replySnippet(message);
  const name = authorName(message, people, null);
  return (
    <div className="composer-bar reply-bar" data-testid="reply-bar">
      <div className="composer-bar-text">
        <span className="reply-bar-heading">
          <TaggedText i18nKey="composer.replyingTo" ns="chat" tag="name" name={name} wrap={(s) => <bdi className="reply-bar-name" style={{ color: nameColour(authorKey(message)) }}>{s}</bdi>} />
        </span>
        <button type="button" className="link-button reply-bar-snippet" onClick={() => onJump?.(message.id)}>
          <bdi>{snippet.kind === 'undecryptable' ? t('composer.couldntDecrypt') : snippet.text}</bdi>
        </button>
      </div>
      <button type="button" className="icon-button" aria-label={t('composer.dismissReply')} title={t('composer.dismissReply')} onClick={() => composerState.clearReply()}>
        <Icon name="x" size={14} />
      </button>
    </div>
  );
}

export const EditBar = observer(function EditBar({ target }: { target: ConversationTarget }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const message = composerState.editing!;
  const [text, setText] = useState(composerState.editText);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, [message.id]);
  const save = () => {
    const user = appStore.currentUser;
    if (!user || !text.trim()) return;
    void saveEdit(qc, target, { id: user.id, username: appStore.username ?? user.username }, message, text);
  };
  return (
    <div className="composer-bar edit-bar" data-testid="edit-bar">
      <div className="composer-bar-top">
        <strong className="composer-bar-heading">{t('composer.editing')}</strong>
        <button type="button" className="icon-button" aria-label={t('composer.cancelEdit')} title={t('composer.cancelEdit')} onClick={() => composerState.closeEdit()}>
          <Icon name="x" size={14} />
        </button>
      </div>
      <textarea
        ref={field}
        className="composer-input edit-input"
        rows={2}
        dir="auto"
        aria-label={t('composer.editing')}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing) return;
          if (e.key === 'Enter' && !e.shiftKey) {
            e.preventDefault();
            save();
          }
        }}
      />
      <p className="composer-hint muted">{t('composer.editHint')}</p>
    </div>
  );
});

export const DeleteBar = observer(function DeleteBar({ target, viewerIsAdmin }: { target: ConversationTarget; viewerIsAdmin: boolean }) {
  const { t } = useTranslation('chat');
  const qc = useQueryClient();
  const message = composerState.deleting!;
  const own = message.sender_id === appStore.currentUser?.id;
  const asAdmin = !own && viewerIsAdmin;
  const confirm = () => {
    const user = appStore.currentUser;
    if (!user) return;
    void confirmDelete(qc, target, { id: user.id, username: user.username }, message);
  };
  return (
    <div className="composer-bar delete-bar" role="alertdialog" data-testid="delete-bar">
      <strong className="composer-bar-heading danger">{asAdmin ? t('composer.deleteAdminTitle') : t('composer.deleteOwnTitle')}</strong>
      <p>{asAdmin ? t('composer.deleteAdminBody') : t('composer.deleteOwnBody')}</p>
      <div className="group-actions">
        <Button variant="ghost" disabled={composerState.deleteBusy} onClick={() => composerState.closeDelete()}>
          {t('composer.cancelDelete')}
        </Button>
        <Button variant="danger" loading={composerState.deleteBusy} loadingText={t('composer.deleting')} onClick={confirm} autoFocus>
          {asAdmin ? t('composer.deleteAdminConfirm') : t('composer.deleteOwnConfirm')}
        </Button>
      </div>
    </div>
  );
});
