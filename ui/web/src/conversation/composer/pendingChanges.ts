import { makeAutoObservable } from 'mobx';

// Edits, deletions and discards the user has asked for but the engine has not yet confirmed. The
// log shows them on top of the stored rows so the change is visible at once; the composer removes
// an entry when the command answers (success or failure). A discarded unsent row stays hidden
// until the re-read after its discard has landed: a re-read already on its way may answer with
// the row as the outbox held it before the discard.
export class PendingChanges {
  pendingEdits = new Map<string, { content: string }>();
  pendingDeletions = new Set<string>();
  /** Ids of discarded unsent rows: the row's own and its outbox id. */
  pendingDiscards = new Set<string>();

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

  addDiscard(ids: readonly string[]) {
    for (const id of ids) this.pendingDiscards.add(id);
  }

  clearDiscard(ids: readonly string[]) {
    for (const id of ids) this.pendingDiscards.delete(id);
  }
}

export const pendingChanges = new PendingChanges();
