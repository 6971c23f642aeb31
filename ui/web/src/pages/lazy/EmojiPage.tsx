// A group's custom emoji ("/groups/$groupId/emoji"): adding one from a dropped or picked
// picture with its shortcode and a sample, the group's list with sizes, and removal by the
// group's administrators.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useParams } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';

import { dialogOpen, invoke, readFile, stat } from '../../bridge/bridge';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { type CustomEmoji, usableEmojiKey } from '../../conversation/customEmoji';
import { CustomEmojiImage } from '../../conversation/CustomEmojiImage';
import { errorMessage } from '../../errors/describeError';
import { Field, FormError, MessagePage } from '../../groups/FormParts';
import {
  EMOJI_EXTENSIONS,
  MAX_EMOJI_SOURCE_BYTES,
  baseName,
  emojiSize,
  hasEmojiExtension,
  shortcodeFromFileName,
  shortcodeProblem,
  storedBytes,
} from '../../groups/emojiModel';
import { isGroupAdmin } from '../../groups/model';
import { useGroup } from '../../groups/queries';
import { formatList } from '../../i18n/format';
import { currentLanguage } from '../../i18n/i18n';
import { appStore } from '../../state/appStore';
import { dropTargets } from '../../state/dropTargets';

export const groupEmojiKey = (groupId: string) => ['emoji', 'group', groupId];

interface ChosenFile {
  path: string;
  size: number | null;
  preview: string | null;
}

/** The picture chosen (picked or dropped) with its size and preview, and the shortcode it suggests. */
function useChosenPicture() {
  const { t } = useTranslation('emoji');
  const [chosen, setChosen] = useState<ChosenFile | null>(null);
  const [shortcode, setShortcode] = useState('');
  const [typed, setTyped] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const choose = async (path: string) => {
    setError(null);
    const name = baseName(path);
    if (!hasEmojiExtension(path)) return setError(t('page.notPicture', { name }));
    let size: number | null = null;
    try {
      size = (await stat(path)).size;
    } catch {
      size = null;
    }
    if (size !== null && size > MAX_EMOJI_SOURCE_BYTES) return setError(t('page.tooLarge', { size: emojiSize(MAX_EMOJI_SOURCE_BYTES) }));
    let preview: string | null = null;
    try {
      const bytes = await readFile(path);
      if (typeof URL.createObjectURL === 'function') preview = URL.createObjectURL(new Blob([bytes as BlobPart]));
    } catch {
      preview = null;
    }
    setChosen((old) => {
      if (old?.preview) URL.revokeObjectURL(old.preview);
      return { path, size, preview };
    });
    if (!typed) setShortcode(shortcodeFromFileName(path));
  };
  const browse = async () => {
    const picked = await dialogOpen({ title: t('page.dialogTitle'), multiple: false, filters: [{ name: t('page.dialogFilter'), extensions: [...EMOJI_EXTENSIONS] }] });
    if (typeof picked === 'string') await choose(picked);
  };
  // Dropped files arrive as paths the shell admitted; only the first counts.
  useEffect(() => {
    const lower = dropTargets.raise('inline');
    const dropped = (e: Event) => {
      const path = (e as CustomEvent<{ paths?: string[] }>).detail?.paths?.[0];
      if (path) void choose(path);
    };
    const dragState = (e: Event) => setDragging(!!(e as CustomEvent<{ dragging?: boolean }>).detail?.dragging);
    window.addEventListener('venlox:pathdrop', dropped);
    window.addEventListener('venlox:pathdragstate', dragState);
    return () => {
      lower();
      window.removeEventListener('venlox:pathdrop', dropped);
      window.removeEventListener('venlox:pathdragstate', dragState);
    };
  });
  // The last preview's address is released when the page closes.
  const shownPreview = useRef<string | null>(null);
  shownPreview.current = chosen?.preview ?? null;
  useEffect(
    () => () => {
      if (shownPreview.current) URL.revokeObjectURL(shownPreview.current);
    },
    [],
  );
  return { chosen, setChosen, shortcode, setShortcode, setTyped, dragging, error, setError, browse };
}

interface EmojiListInput {
  t: TFunction<'emoji'>;
  loading: boolean;
  emoji: CustomEmoji[];
  admin: boolean;
  remove: (shortcode: string) => Promise<void>;
  removeError: string | null;
}

/** The group's emoji with their sizes, each with its remove button for an administrator. */
function emojiListSection({ t, loading, emoji, admin, remove, removeError }: EmojiListInput) {
  return loading ? (
    <p className="muted">{t('page.loading')}</p>
  ) : emoji.length === 0 ? (
    <p className="muted">{t('page.empty')}</p>
  ) : (
    <>
      {!admin && <p className="muted">{t('page.adminsOnly')}</p>}
      <ul className="emoji-list" data-testid="emoji-list">
        {emoji.map((e) => (
          <li key={e.shortcode} className="emoji-row">
            <CustomEmojiImage shortcode={e.shortcode} hash={e.content_hash} className="custom-emoji emoji-row-image" />
            <code>{`:${e.shortcode}:`}</code>
            <span className="muted">{e.animated ? t('page.animatedSize', { size: emojiSize(e.size_bytes) }) : emojiSize(e.size_bytes)}</span>
            {admin && (
              <Button size="sm" variant="secondary" onClick={() => void remove(e.shortcode)}>
                {t('page.remove', { shortcode: e.shortcode })}
              </Button>
            )}
          </li>
        ))}
      </ul>
      <FormError message={removeError} />
    </>
  );
}

export const GroupEmojiPage = observer(function GroupEmojiPage() {
  const { t } = useTranslation('emoji');
  const qc = useQueryClient();
  const { groupId = '' } = useParams({ strict: false }) as { groupId?: string };
  const userId = appStore.currentUser?.id;
  const { group } = useGroup(userId, groupId);
  const list = useQuery({
    queryKey: groupEmojiKey(groupId),
    enabled: !!userId && !!groupId,
    staleTime: 60_000,
    queryFn: () => invoke<CustomEmoji[]>('list_group_emoji', { groupId, requesterId: userId! }),
  });
  const picture = useChosenPicture();
  const { chosen, setChosen, shortcode, setShortcode, setTyped, dragging, error, setError, browse } = picture;
  const [busy, setBusy] = useState(false);
  const [removeError, setRemoveError] = useState<string | null>(null);

  if (!userId) return <MessagePage title={t('page.title')} message={t('page.signIn')} />;
  const emoji = list.data ?? [];
  const admin = isGroupAdmin(group);
  const problem = shortcodeProblem(shortcode, !!chosen, emoji.map((e) => e.shortcode));
  const problemText =
    problem === 'empty' ? t('page.nameIt') : problem === 'rule' ? t('page.rule') : problem === 'taken' ? t('page.taken', { shortcode }) : null;
  const formats = formatList(currentLanguage(), [...EMOJI_EXTENSIONS]);

  const reread = () => {
    void qc.invalidateQueries({ queryKey: groupEmojiKey(groupId) });
    void qc.invalidateQueries({ queryKey: usableEmojiKey(userId) });
  };
  const add = async () => {
    if (!chosen || problem) return;
    setBusy(true);
    setError(null);
    try {
      await invoke('upload_group_emoji', { groupId, shortcode, path: chosen.path });
      if (chosen.preview) URL.revokeObjectURL(chosen.preview);
      setChosen(null);
      setShortcode('');
      setTyped(false);
      reread();
    } catch (e) {
      setError(errorMessage(e, t('page.addFailed')));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (code: string) => {
    setRemoveError(null);
    try {
      await invoke('remove_group_emoji', { groupId, shortcode: code });
      reread();
    } catch (e) {
      setRemoveError(errorMessage(e, t('page.removeFailed')));
    }
  };

  return (
    <PageFrame title={t('page.title')}>
      <div className="form-page emoji-page">
        <button type="button" className={`emoji-drop-zone${dragging ? ' is-dragging' : ''}`} onClick={() => void browse()} data-testid="emoji-drop-zone">
          {chosen ? (
            <>
              {chosen.preview && <img className="emoji-drop-preview" src={chosen.preview} alt="" />}
              <strong>{baseName(chosen.path)}</strong>
              <span className="form-hint">{chosen.size !== null ? t('page.sourceSize', { size: emojiSize(chosen.size) }) : t('page.sourceSizeUnknown')}</span>
              <span className="form-hint">{t('page.replace')}</span>
            </>
          ) : (
            <>
              <strong>{dragging ? t('page.dropNow') : t('page.dropZone')}</strong>
              <span className="form-hint">{t('page.formats', { formats })}</span>
            </>
          )}
        </button>
        <Field
          name="shortcode"
          label={t('page.shortcode')}
          placeholder={t('page.shortcodePlaceholder')}
          description={t('page.shortcodeHint')}
          value={shortcode}
          onChange={(v) => {
            setShortcode(v.toLowerCase());
            setTyped(v !== '');
          }}
        />
        {problemText && <p className="danger">{problemText}</p>}
        <p className="emoji-sample" data-testid="emoji-sample">
          {chosen?.preview && shortcode ? (
            <>
              <img className="custom-emoji" src={chosen.preview} alt="" /> <code>{`:${shortcode}:`}</code>
            </>
          ) : (
            <span className="muted">{t('page.samplePlaceholder')}</span>
          )}
        </p>
        <Button variant="primary" disabled={!chosen || !!problem} loading={busy} loadingText={t('page.adding')} onClick={() => void add()}>
          {t('page.add')}
        </Button>
        <FormError message={error} />
        <p className="form-hint">{t('page.about')}</p>
        <p className="muted">{t('page.total', { count: emoji.length, size: emojiSize(storedBytes(emoji)) })}</p>
        {emojiListSection({ t, loading: list.isLoading, emoji, admin, remove, removeError })}
      </div>
    </PageFrame>
  );
});

export default GroupEmojiPage;
