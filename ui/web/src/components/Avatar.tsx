// The picture of a person: the avatar image from the public file store, else a letter,
// else a person icon; with a user, a presence dot at the lower corner.
import { useQuery } from '@tanstack/react-query';
import { observer } from 'mobx-react-lite';
import { useTranslation } from 'react-i18next';

import { invoke } from '../bridge/bridge';
import { currentLanguage } from '../i18n/i18n';
import { presenceStore, type PresenceStatus } from '../state/presenceStore';
import { avatarLetter, avatarMime, presenceDotSize } from './avatarImage';
import { Icon } from './Icon';

// One object address per key; a newer picture of the same key releases the older one.
const objectUrls = new Map<string, string>();

async function avatarSource(key: string): Promise<string | null> {
  const url = await invoke<string | null>('get_public_file_url', { key });
  if (url) return url;
  const raw = await invoke<Uint8Array | number[] | null>('download_file', { key });
  if (!raw) return null;
  const bytes = raw instanceof Uint8Array ? raw : new Uint8Array(raw);
  if (bytes.length === 0) return null;
  const objectUrl = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: avatarMime(key, bytes) }));
  const previous = objectUrls.get(key);
  if (previous) URL.revokeObjectURL(previous);
  objectUrls.set(key, objectUrl);
  return objectUrl;
}

export function useAvatarSource(key: string | null | undefined) {
  return useQuery({
    queryKey: ['avatar-blob', key],
    enabled: !!key,
    staleTime: 30 * 60_000,
    gcTime: 60 * 60_000,
    retry: 1,
    queryFn: () => avatarSource(key!),
  });
}

export interface AvatarProps {
  avatarKey?: string | null;
  size: number;
  label?: string;
  variant?: 'list' | 'profile';
  letter?: string | null;
  userId?: string | null;
  /** The status shown instead of the user's room presence (a bot its host reports running). */
  status?: PresenceStatus;
}

function AvatarView({ avatarKey, size, label, variant = 'list', letter, userId, status: given }: AvatarProps) {
  const { t } = useTranslation();
  const source = useAvatarSource(avatarKey).data ?? null;
  const shownLetter = avatarLetter(letter, currentLanguage());
  const status = given ?? (userId !== undefined && userId !== null ? presenceStore.status(userId) : null);
  const dot = presenceDotSize(size);
  return (
    <span
      className={`avatar avatar-${variant}`}
      role="img"
      aria-label={label ?? t('avatar.label')}
      style={{ width: size, height: size }}
    >
      {source ? (
        <img src={source} alt="" draggable={false} />
      ) : shownLetter ? (
        <span className="avatar-initial" style={{ fontSize: size * 0.42 }}>
          {shownLetter}
        </span>
      ) : (
        <Icon name="user" size={Math.round(size * 0.6)} />
      )}
      {status && (
        <span
          className={`avatar-presence presence-${status}`}
          style={{ width: dot, height: dot }}
          role="status"
          aria-label={t('avatar.presence', { status: t(`presence.${status}`) })}
        />
      )}
    </span>
  );
}

export const Avatar = observer(AvatarView);

/** A person in a list: the avatar, or in the terminal skin a bare presence dot in its place. */
function ListAvatarView({ terminal, ...avatar }: AvatarProps & { terminal: boolean }) {
  const { t } = useTranslation();
  if (!terminal) return <Avatar {...avatar} />;
  const status = avatar.status ?? presenceStore.status(avatar.userId);
  return <span className={`presence-dot presence-${status}`} role="status" aria-label={t('avatar.presence', { status: t(`presence.${status}`) })} />;
}

export const ListAvatar = observer(ListAvatarView);
