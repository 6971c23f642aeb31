// The signed-in user's own profile: the photo, the display name and handle, and the e-mail
// address, moved with codes mailed to the new and the current address. A handle that breaks
// the service's rule is refused here before anything is sent; a picture is checked by its
// size before it is read and by its pixel count before it is drawn.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from '@tanstack/react-router';
import { observer } from 'mobx-react-lite';
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { Trans } from '../../i18n/Trans';
import { useFlash } from '../../auth/useFlash';
import { invoke, readFile, stat } from '../../bridge/bridge';
import { Avatar } from '../../components/Avatar';
import { Button } from '../../components/Button';
import { PageFrame } from '../../components/PageFrame';
import { dmConversationsKey } from '../../dms/queries';
import { errorMessage } from '../../errors/describeError';
import { currentLanguage } from '../../i18n/i18n';
import { useGroupsWithChannels, useOwnProfile } from '../../queries';
import { appStore } from '../../state/appStore';
import {
  isValidHandle,
  pictureSizeProblem,
  pictureTypeFromName,
  preparePicture,
  uploadAvatar,
  type PictureCanvas,
  type PictureProblem,
  type PreparedPicture,
} from '../profilePicture';

type Step = 'show' | 'request' | 'verify';

export function EmailSection({ userId, email, onChanged }: { userId: string; email: string; onChanged(email: string): void }) {
  const { t } = useTranslation('settings');
  const [step, setStep] = useState<Step>('show');
  const [newEmail, setNewEmail] = useState('');
  const [code, setCode] = useState('');
  const [currentCode, setCurrentCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const reset = () => {
    setStep('show');
    setNewEmail('');
    setCode('');
    setCurrentCode('');
    setError(null);
  };
  const send = async (e: FormEvent) => {
    e.preventDefault();
    const address = newEmail.trim();
    if (address === '') return setError(t('profile.email.enterAddress'));
    setBusy(true);
    setError(null);
    try {
      await invoke('request_email_change_otp', { userId, newEmail: address, lang: currentLanguage() });
      setStep('verify');
    } catch (err) {
      setError(errorMessage(err, t('profile.email.failed')));
    } finally {
      setBusy(false);
    }
  };
  const verify = async (e: FormEvent) => {
    e.preventDefault();
    if (code.trim() === '') return setError(t('profile.email.enterCode'));
    if (currentCode.trim() === '') return setError(t('profile.email.enterCurrentCode'));
    setBusy(true);
    setError(null);
    const address = newEmail.trim();
    try {
      await invoke('verify_email_change', {
        userId,
        newEmail: address,
        code: code.trim(),
        currentCode: currentCode.trim(),
        lang: currentLanguage(),
      });
      onChanged(address);
      reset();
    } catch (err) {
      setError(errorMessage(err, t('profile.email.failed')));
    } finally {
      setBusy(false);
    }
  };

  const errorLine = error !== null && <p className="error" data-testid="email-error">{error}</p>;
  if (step === 'show')
    return (
      <div className="group-field" data-testid="email-section">
        <input value={email} disabled aria-label={t('profile.email.heading')} />
        <Button variant="secondary" onClick={() => setStep('request')}>
          {t('profile.email.change')}
        </Button>
      </div>
    );
  if (step === 'request')
    return (
      <form className="group-field" data-testid="email-section" onSubmit={(e) => void send(e)}>
        <label>
          {t('profile.email.newEmail')}
          <input type="email" value={newEmail} autoFocus onChange={(e) => setNewEmail(e.target.value)} disabled={busy} />
        </label>
        {errorLine}
        <div className="row">
          <Button type="submit" variant="primary" loading={busy} loadingText={t('profile.email.sending')}>
            {t('profile.email.send')}
          </Button>
          <Button type="button" variant="ghost" disabled={busy} onClick={reset}>
            {t('profile.email.cancel')}
          </Button>
        </div>
      </form>
    );
  return (
    <form className="group-field" data-testid="email-section" onSubmit={(e) => void verify(e)}>
      <p>
        <Trans t={t} i18nKey="profile.email.sentNew" values={{ email: newEmail.trim() }} components={{ addr: <strong /> }} />
      </p>
      <input placeholder="000000" aria-label={t('profile.email.newCode')} value={code} onChange={(e) => setCode(e.target.value)} disabled={busy} />
      <p>
        <Trans t={t} i18nKey="profile.email.sentCurrent" values={{ email }} components={{ addr: <strong /> }} />
      </p>
      <input
        placeholder="000000"
        aria-label={t('profile.email.currentCode')}
        value={currentCode}
        onChange={(e) => setCurrentCode(e.target.value)}
        disabled={busy}
      />
      {errorLine}
      <div className="row">
        <Button type="submit" variant="primary" loading={busy} loadingText={t('profile.email.verifying')}>
          {t('profile.email.verify')}
        </Button>
        <Button
          type="button"
          variant="ghost"
          disabled={busy}
          onClick={() => {
            setStep('request');
            setCode('');
            setCurrentCode('');
            setError(null);
          }}
        >
          {t('profile.email.back')}
        </Button>
        <Button type="button" variant="ghost" disabled={busy} onClick={reset}>
          {t('profile.email.cancel')}
        </Button>
      </div>
    </form>
  );
}

const FLASH_MS = 3000;

// A confirmation line shown for a while after each save.
function useFlashText(): [string | null, (text: string) => void] {
  const [text, setText] = useState<string | null>(null);
  const [on, flash] = useFlash(FLASH_MS);
  return [
    on ? text : null,
    (next: string) => {
      setText(next);
      flash();
    },
  ];
}

export interface IdentityValues {
  username: string;
  preferredName: string | null;
}

export function IdentitySection({ userId, current }: { userId: string; current: IdentityValues }) {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const [name, setName] = useState(current.preferredName ?? '');
  const [handle, setHandle] = useState(current.username);
  const [busy, setBusy] = useState(false);
  const [handleError, setHandleError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saved, flashSaved] = useFlashText();
  const save = async (e: FormEvent) => {
    e.preventDefault();
    const username = handle.trim();
    // An old handle that predates the rule can still be kept; only a new one must follow it.
    if (username !== current.username && !isValidHandle(username)) return setHandleError(t('profile.identity.handleRule'));
    setHandleError(null);
    setError(null);
    setBusy(true);
    try {
      const preferredName = name.trim() === '' ? null : name.trim();
      await invoke('update_user_profile', { userId, username, preferredName, phone: null, avatarUrl: null });
      appStore.setUsername(username);
      flashSaved(t('profile.identity.saved'));
      for (const queryKey of [['user', 'profile'], ['messages'], dmConversationsKey(userId), ['groups']]) void qc.invalidateQueries({ queryKey });
    } catch (err) {
      setError(errorMessage(err, t('profile.identity.failed')));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="group-field" data-testid="identity-section" onSubmit={(e) => void save(e)}>
      <label>
        {t('profile.identity.displayName')}
        <input value={name} placeholder={t('profile.identity.displayNamePlaceholder')} onChange={(e) => setName(e.target.value)} disabled={busy} />
      </label>
      <label>
        {t('profile.identity.handle')}
        <input value={handle} onChange={(e) => setHandle(e.target.value)} disabled={busy} aria-invalid={handleError !== null} />
      </label>
      <p className="muted">{t('profile.identity.handleHint')}</p>
      {handleError && <p className="error" data-testid="handle-error">{handleError}</p>}
      {error && <p className="error" data-testid="identity-error">{error}</p>}
      {saved && <p className="muted" data-testid="identity-saved">{saved}</p>}
      <Button type="submit" variant="primary" loading={busy} loadingText={t('profile.identity.saving')}>
        {t('profile.identity.save')}
      </Button>
    </form>
  );
}

const problemKey: Record<PictureProblem, string> = {
  tooLarge: 'profile.photo.tooLarge',
  tooManyPixels: 'profile.photo.tooManyPixels',
  notPicture: 'profile.photo.notPicture',
  unreadable: 'profile.photo.unreadable',
};

export function PhotoSection({ userId, avatarKey, canvas }: { userId: string; avatarKey: string | null; canvas?: PictureCanvas }) {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const chooser = useRef<HTMLInputElement>(null);
  const [chosen, setChosen] = useState<PreparedPicture | null>(null);
  const [preview, setPreview] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, flashDone] = useFlashText();
  useEffect(() => {
    if (!chosen || typeof URL.createObjectURL !== 'function') return setPreview(null);
    const url = URL.createObjectURL(new Blob([chosen.bytes as BlobPart], { type: chosen.type }));
    setPreview(url);
    return () => URL.revokeObjectURL(url);
  }, [chosen]);

  const take = async (file: (Blob & { name: string }) | null) => {
    setError(null);
    if (!file) return setChosen(null);
    const prepared = await preparePicture(file, canvas);
    if (typeof prepared === 'string') {
      setChosen(null);
      return setError(t(problemKey[prepared]));
    }
    setChosen(prepared);
  };
  // A file dropped on the window: its size is asked before a byte of it is read.
  useEffect(() => {
    const dropped = async (event: Event) => {
      const path = (event as CustomEvent<{ paths?: string[] }>).detail?.paths?.[0];
      const type = path ? pictureTypeFromName(path) : null;
      if (!path || !type) return;
      try {
        const info = await stat(path);
        const tooBig = pictureSizeProblem(info.size);
        if (tooBig) return setError(t(problemKey[tooBig]));
        const bytes = await readFile(path);
        const name = path.split(/[\\/]/).pop() ?? path;
        await take(Object.assign(new Blob([bytes as BlobPart], { type }), { name }));
      } catch (err) {
        setError(errorMessage(err, t('profile.photo.unreadable')));
      }
    };
    window.addEventListener('venlox:pathdrop', dropped);
    return () => window.removeEventListener('venlox:pathdrop', dropped);
  });

  const saveAvatar = async (avatarUrl: string, okText: string) => {
    await invoke('update_user_profile', { userId, username: null, preferredName: null, phone: null, avatarUrl });
    appStore.setUserAvatarUrl(avatarUrl === '' ? null : avatarUrl);
    flashDone(okText);
    void qc.invalidateQueries({ queryKey: ['user', 'profile'] });
    void qc.invalidateQueries({ queryKey: dmConversationsKey(userId) });
  };
  const upload = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      await saveAvatar(await uploadAvatar(userId, chosen), t('profile.photo.updated'));
      setChosen(null);
    } catch (err) {
      setError(errorMessage(err, t('profile.photo.uploadFailed')));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      await saveAvatar('', t('profile.photo.removed'));
    } catch (err) {
      setError(errorMessage(err, t('profile.photo.removeFailed')));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="group-field" data-testid="photo-section">
      <button type="button" className="avatar-choice" onClick={() => chooser.current?.click()} aria-label={t('profile.photo.choose')}>
        {preview ? <img src={preview} alt="" width={56} height={56} /> : <Avatar avatarKey={avatarKey} size={56} variant="profile" />}
      </button>
      <input
        ref={chooser}
        type="file"
        accept="image/*"
        hidden
        aria-label={t('profile.photo.select')}
        onChange={(e) => void take(e.target.files?.[0] ?? null)}
      />
      <Button type="button" variant="secondary" onClick={() => chooser.current?.click()} disabled={busy}>
        {t('profile.photo.choose')}
      </Button>
      <p className="muted">{t('profile.photo.hint')}</p>
      {chosen ? (
        <Button type="button" variant="primary" loading={busy} loadingText={t('profile.photo.uploading')} onClick={() => void upload()}>
          {t('profile.photo.upload')}
        </Button>
      ) : avatarKey ? (
        <Button type="button" variant="danger" disabled={busy} onClick={() => void remove()}>
          {t('profile.photo.remove')}
        </Button>
      ) : null}
      {error && <p className="error" data-testid="photo-error">{error}</p>}
      {done && <p className="muted" data-testid="photo-done">{done}</p>}
    </div>
  );
}

interface AliasRow {
  group_id: string;
  display_name?: string | null;
  avatar_url?: string | null;
}

export const GroupAliasesSection = observer(function GroupAliasesSection({ userId, mainName }: { userId: string; mainName: string }) {
  const { t } = useTranslation('settings');
  const qc = useQueryClient();
  const groups = useGroupsWithChannels(userId).data ?? [];
  const aliases = useQuery({
    queryKey: ['groups', 'aliases', 'mine', userId],
    staleTime: 30_000,
    queryFn: async () => {
      const list = await invoke<AliasRow[]>('list_my_aliases', { userId });
      return Array.isArray(list) ? list : [];
    },
  });
  const [resetting, setResetting] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reset = async (groupId: string) => {
    setResetting(groupId);
    setError(null);
    try {
      await invoke('reset_group_alias', { groupId, userId, requesterId: userId });
      void qc.invalidateQueries({ queryKey: ['groups', 'aliases'] });
    } catch {
      setError(t('alias.failed'));
    } finally {
      setResetting(null);
    }
  };
  return (
    <div data-testid="group-aliases">
      <p className="muted">{t('profile.aliases.intro')}</p>
      {groups.length === 0 && <p className="muted">{t('profile.aliases.none')}</p>}
      {groups.map((group) => {
        const alias = aliases.data?.find((a) => a.group_id === group.id);
        return (
          <div key={group.id} className="row" data-testid="alias-row">
            <Avatar avatarKey={alias?.avatar_url ?? appStore.userAvatarUrl} size={32} letter={group.name} />
            <span>{group.name}</span>
            <span className="muted">{alias ? (alias.display_name ?? mainName) : t('profile.aliases.main')}</span>
            {alias && (
              <Button type="button" variant="ghost" size="xs" loading={resetting === group.id} loadingText={t('alias.resetting')} onClick={() => void reset(group.id)}>
                {t('profile.aliases.useMain')}
              </Button>
            )}
            <Link to="/user/aliases/$groupId" params={{ groupId: group.id }} className="btn btn-secondary btn-xs">
              {t('profile.aliases.edit')}
            </Link>
          </div>
        );
      })}
      {error && <p className="error">{error}</p>}
    </div>
  );
});

function OwnProfilePage({ title }: { title: string }) {
  const { t } = useTranslation('settings');
  const user = appStore.currentUser;
  const profile = useOwnProfile(user?.id);
  if (!user)
    return (
      <PageFrame title={title}>
        <p className="muted">{t('profile.signIn')}</p>
      </PageFrame>
    );
  return (
    <PageFrame title={title}>
      <div className="settings-page" data-testid="own-profile-page">
        <section className="settings-section" data-section="photo">
          <h2>{t('profile.photo.heading')}</h2>
          <PhotoSection userId={user.id} avatarKey={profile.data?.avatar_url ?? appStore.userAvatarUrl ?? null} />
        </section>
        <section className="settings-section" data-section="identity">
          <h2>{t('profile.identity.heading')}</h2>
          {profile.isPending ? (
            <p className="muted">{t('loading', { ns: 'common' })}</p>
          ) : (
            <IdentitySection
              userId={user.id}
              current={{ username: profile.data?.username ?? user.username, preferredName: profile.data?.preferred_name ?? null }}
            />
          )}
        </section>
        <section className="settings-section" data-section="email">
          <h2>{t('profile.email.heading')}</h2>
          <EmailSection userId={user.id} email={user.email} onChanged={(email) => appStore.setCurrentUser({ ...user, email })} />
        </section>
        <section className="settings-section" data-section="aliases">
          <h2>{t('profile.aliases.heading')}</h2>
          <GroupAliasesSection userId={user.id} mainName={profile.data?.preferred_name || user.username} />
        </section>
      </div>
    </PageFrame>
  );
}

export default observer(OwnProfilePage);
