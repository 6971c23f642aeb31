import { makeAutoObservable } from 'mobx';

import { appStore } from '../../state/appStore';
import type { Message } from '../message';
import { escapeTarget, type EscapeTarget } from './rules';

/**
 * What the open conversation's composer is doing besides writing: replying to a message,
 * editing one, or asking before deleting one. It belongs to the conversation view and resets
 * whenever another conversation opens. The reply's id is mirrored into `appStore`, which the
 * log reads to mark the replied row.
 */
export class ComposerState {
  conversationKey: string | null = null;
  replyTo: Message | null = null;
  editing: Message | null = null;
  /** The text the edit bar opens with (the message's text, or the text of a failed edit). */
  editText = '';
  /** Counts edits begun, so a failed edit reopens its bar only if no other edit began since. */
  editGeneration = 0;
  deleting: Message | null = null;
  deleteBusy = false;
  deleteFailed = false;
  /** Bumped to ask the composer to take the focus. */
  focusRequests = 0;

  constructor() {
    makeAutoObservable(this);
  }

  /** A conversation opens: everything from the previous one is dropped. */
  enter(key: string) {
    if (key === this.conversationKey) return;
    this.conversationKey = key;
    this.clearReply();
    this.editing = null;
    this.editText = '';
    this.deleting = null;
    this.deleteBusy = false;
    this.deleteFailed = false;
  }

  startReply(message: Message) {
    this.replyTo = message;
    appStore.replyToMessageId = message.id;
    this.focusRequests += 1;
  }

  clearReply() {
    this.replyTo = null;
    appStore.replyToMessageId = null;
  }

  startEdit(message: Message, text = message.content_decrypted ?? '') {
    this.deleting = null;
    this.editing = message;
    this.editText = text;
    this.editGeneration += 1;
  }

  closeEdit() {
    this.editing = null;
    this.editText = '';
  }

  startDelete(message: Message) {
    this.editing = null;
    this.deleting = message;
    this.deleteBusy = false;
  }

  closeDelete() {
    this.deleting = null;
    this.deleteBusy = false;
  }

  setDeleteBusy(busy: boolean) {
    this.deleteBusy = busy;
  }

  setDeleteFailed(failed: boolean) {
    this.deleteFailed = failed;
  }

  requestFocus() {
    this.focusRequests += 1;
  }

  /** Closes the first open thing Escape reaches; the channel delete bar closes itself. */
  escape(): EscapeTarget {
    const target = escapeTarget({
      editing: !!this.editing,
      deletingMessage: !!this.deleting && !this.deleteBusy,
      deletingChannel: !!appStore.pendingDeleteChannelId,
      replying: !!this.replyTo,
    });
    if (target === 'edit') this.closeEdit();
    else if (target === 'delete-message') this.closeDelete();
    else if (target === 'reply') this.clearReply();
    return target;
  }
}

export const composerState = new ComposerState();
