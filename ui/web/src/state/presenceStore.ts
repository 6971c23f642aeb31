import { makeAutoObservable } from 'mobx';

export type PresenceStatus = 'online' | 'away' | 'offline';

/** Who is present in which room, and whether they are active there. */
export class PresenceStore {
  byUser = new Map<string, Map<string, boolean>>();
  selfUserId: string | null = null;

  constructor() {
    makeAutoObservable(this);
  }

  setSelf(id: string | null) {
    this.selfUserId = id;
  }

  setPresent(userId: string, roomId: string, present: boolean, active = true) {
    const rooms = this.byUser.get(userId) ?? new Map<string, boolean>();
    if (present) rooms.set(roomId, active);
    else rooms.delete(roomId);
    if (rooms.size === 0) this.byUser.delete(userId);
    else this.byUser.set(userId, rooms);
  }

  resetRoom(roomId: string) {
    for (const userId of [...this.byUser.keys()]) this.setPresent(userId, roomId, false);
  }

  status(userId: string | null | undefined): PresenceStatus {
    if (!userId) return 'offline';
    if (userId === this.selfUserId) return 'online';
    const rooms = this.byUser.get(userId);
    if (!rooms || rooms.size === 0) return 'offline';
    return [...rooms.values()].some(Boolean) ? 'online' : 'away';
  }

  isPresent(userId: string | null | undefined) {
    return this.status(userId) !== 'offline';
  }
}

export const presenceStore = new PresenceStore();
