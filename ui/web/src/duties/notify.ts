// Deciding what an event deserves: a sound, a desktop notification, the status-bar alert or
// the device-approval overlay, by the table of kinds, with cooldowns per room and muted
// channels. The clock and the outlets are injectable so the timing rules can be tested.
import { invoke, isPermissionGranted, requestPermission, sendNotification } from '../bridge/bridge';
import { readLocal } from '../state/storage';
import { appStore, type StatusBarAlert } from '../state/appStore';

export type Sound = 'ping' | 'join' | 'leave' | 'mute' | 'unmute' | 'deafen' | 'undeafen';

interface KindRule {
  sound: Sound | null;
  desktop: boolean;
  alert: boolean;
  overlay: boolean;
  cooldownMs: number | null;
  silencedByMute: boolean;
  cooldownGroup: string | null;
  ringtoneSetting: boolean;
}

const rule = (sound: Sound | null, more: Partial<Omit<KindRule, 'sound'>> = {}): KindRule => ({
  sound,
  desktop: false,
  alert: false,
  overlay: false,
  cooldownMs: null,
  silencedByMute: false,
  cooldownGroup: null,
  ringtoneSetting: false,
  ...more,
});

const COOLDOWN_MS = 2500;

export const NOTIFY_KINDS = {
  direct_message: rule('ping', { desktop: true, alert: true, cooldownMs: COOLDOWN_MS }),
  channel_message: rule('ping', { desktop: true, cooldownMs: COOLDOWN_MS, silencedByMute: true, cooldownGroup: 'channel' }),
  voice_other_join: rule('join'),
  voice_other_leave: rule('leave'),
  voice_self_join: rule('join'),
  voice_self_leave: rule('leave'),
  voice_self_mute: rule('mute'),
  voice_self_unmute: rule('unmute'),
  voice_self_deafen: rule('deafen'),
  voice_self_undeafen: rule('undeafen'),
  dm_request: rule('ping', { desktop: true, alert: true }),
  group_invite: rule('ping', { desktop: true, alert: true }),
  enrollment: rule('ping', { desktop: true, overlay: true }),
  incoming_call: rule(null, { desktop: true, ringtoneSetting: true }),
  all_mention: rule('ping', { desktop: true, cooldownMs: COOLDOWN_MS, silencedByMute: true, cooldownGroup: 'channel' }),
  user_mention: rule('ping', { desktop: true, alert: true, cooldownMs: COOLDOWN_MS, cooldownGroup: 'channel' }),
} satisfies Record<string, KindRule>;

export type NotifyKind = keyof typeof NOTIFY_KINDS;

export interface NotifyDetails {
  roomId?: string | null;
  title?: string | null;
  body?: string | null;
  senderUsername?: string | null;
  enrollment?: { requestId: string; newDeviceId: string } | null;
}

export interface NotifySettings {
  allowSound: boolean;
  allowDesktop: boolean;
  permissionGranted: boolean;
  allowRingtone: boolean;
}

export interface NotifyOutlets {
  playSound(sound: Sound): Promise<unknown>;
  showNotification(n: { title: string; body: string }): Promise<unknown>;
  setAlert(alert: StatusBarAlert): void;
  openApproval(enrollment: { requestId: string; newDeviceId: string }): void;
}

const READABLE_ALERTS: ReadonlySet<string> = new Set(['direct_message', 'user_mention']);

export class Notifier {
  settings: NotifySettings = { allowSound: true, allowDesktop: false, permissionGranted: false, allowRingtone: true };
  mutedRooms: ReadonlySet<string> = new Set();
  readonly #lastAt = new Map<string, number>();

  constructor(
    private readonly outlets: NotifyOutlets,
    private readonly now: () => number = Date.now,
  ) {}

  setSettings(settings: NotifySettings) {
    this.settings = settings;
  }

  /** The ringtone choice applies at once, without waiting for the next preferences change. */
  setRingtone(allow: boolean) {
    this.settings = { ...this.settings, allowRingtone: allow };
  }

  setMutedRooms(rooms: Iterable<string>) {
    this.mutedRooms = new Set(rooms);
  }

  /** Raises an event of a kind; kinds not in the table do nothing. */
  notify(kind: string, details: NotifyDetails = {}): void {
    if (!Object.hasOwn(NOTIFY_KINDS, kind)) return;
    const r: KindRule = NOTIFY_KINDS[kind as NotifyKind];
    const room = details.roomId || null;
    // Messages and mentions of one room share a clock; other rooms and kinds keep their own.
    const key = `${r.cooldownGroup ?? kind}:${room ?? '_global'}`;
    const at = this.now();
    const last = this.#lastAt.get(key);
    const cooling = r.cooldownMs !== null && last !== undefined && at - last < r.cooldownMs;
    const ringtoneAllowed = !r.ringtoneSetting || this.settings.allowRingtone;
    const muted = r.silencedByMute && room !== null && this.mutedRooms.has(room);
    const quiet = cooling || muted || !ringtoneAllowed;
    let produced = false;

    if (r.sound && this.settings.allowSound && !quiet) {
      produced = true;
      this.outlets.playSound(r.sound).catch(() => {});
    }
    if (r.desktop && this.settings.allowDesktop && this.settings.permissionGranted && !quiet) {
      produced = true;
      const sender = details.senderUsername;
      const title = details.title || 'New message';
      const body = details.body || (sender ? `${sender}: New message` : '');
      this.outlets.showNotification({ title, body }).catch(() => {});
    }
    // The alert is set even while cooling or muted: it is what is left to see later.
    if (r.alert && room && details.senderUsername)
      this.outlets.setAlert({ senderUsername: details.senderUsername, roomId: room, readable: READABLE_ALERTS.has(kind) });
    if (r.overlay && details.enrollment) this.outlets.openApproval(details.enrollment);
    if (r.cooldownMs !== null && produced) this.#lastAt.set(key, at);
  }
}

export const notifier = new Notifier({
  playSound: (sound) => invoke('play_sfx', { sound }),
  showNotification: (n) => sendNotification(n),
  setAlert: (alert) => appStore.setStatusBarAlert(alert),
  openApproval: (e) => appStore.setPendingEnrollmentApproval(e),
});

export const notifyEvent = (kind: string, details?: NotifyDetails) => notifier.notify(kind, details);

/** The notice of another device asking to join the account, whichever way it was learnt of. */
export const enrollmentNotice = (enrollment: { requestId: string; newDeviceId: string }): NotifyDetails => ({
  title: 'New device sign-in',
  body: 'A new device is requesting access to your account',
  enrollment,
});

/** The call-ringtone choice of this device: "0" means no; anything else, or nothing, yes. */
export const ringtoneAllowed = (userId: string | null) => readLocal(ringtoneKey(userId)) !== '0';

/** Where this device keeps its call-ringtone choice for a user. */
export const ringtoneKey = (userId: string | null) => `venlox-call-ringtone:${userId ?? 'anon'}`;

/**
 * Replaces the settings from the preferences: asks whether notifications are permitted and,
 * when not but the user allows them, asks for permission (granted only on "granted").
 */
export async function syncNotifySettings(
  target: Notifier,
  userId: string | null,
  prefs: { allow_sound_effects?: boolean | null; allow_desktop_notifications?: boolean | null } | null | undefined,
): Promise<void> {
  const allowSound = prefs?.allow_sound_effects ?? true;
  const allowDesktop = prefs?.allow_desktop_notifications ?? false;
  const allowRingtone = ringtoneAllowed(userId);
  let permissionGranted = false;
  try {
    permissionGranted = (await isPermissionGranted()) === true;
    if (!permissionGranted && allowDesktop) permissionGranted = (await requestPermission()) === 'granted';
  } catch (e) {
    console.warn('[realtime] notification permission sync failed:', e);
    permissionGranted = false;
  }
  target.setSettings({ allowSound, allowDesktop, permissionGranted, allowRingtone });
}
