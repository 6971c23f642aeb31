// Unsent text per draft key ("channel:<id>", "conv:<id>", "thread:<id>"), kept in memory for
// the signed-in user only: a different user finds no drafts. An empty text deletes the draft.
export class DraftStore {
  private owner: string | null = null;
  private texts = new Map<string, string>();

  private own(userId: string | null | undefined) {
    const who = userId ?? null;
    if (who !== this.owner) {
      this.texts.clear();
      this.owner = who;
    }
  }

  get(userId: string | null | undefined, key: string): string {
    this.own(userId);
    return this.texts.get(key) ?? '';
  }

  set(userId: string | null | undefined, key: string, text: string): void {
    this.own(userId);
    if (text) this.texts.set(key, text);
    else this.texts.delete(key);
  }
}

export const drafts = new DraftStore();
