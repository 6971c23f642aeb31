import { makeAutoObservable } from 'mobx';

// Edits and deletions the user has asked for but the engine has not yet confirmed. The log shows
// them on top of the stored rows so the change is visible at once; the composer removes an entry
// when the command answers (success or failure).
export class PendingChanges {
  pendingEdits = new Map<string, { content: string }>();
  pendingDeletions = new Set<string>();

  constructor() {
    makeAutoObservable(this);
  }

  setEdit(messageId: string, content: string) {
    this.pendingEdits.set(messageId, { content });
  }

  clearEdit(messageId: string) {
    this.pendingEdits.delete(messageId);
  }

  addDeletion(messageId: string) {
    this.pendingDeletions.add(messageId);
  }

  clearDeletion(messageId: string) {
    this.pendingDeletions.delete(messageId);
  }
}

export const pendingChanges = new PendingChanges();
