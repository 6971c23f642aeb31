// The one shared request to jump to a message: any page sets it before navigating to the
// conversation, and the conversation view consumes it once the message is in view.
import { makeAutoObservable } from 'mobx';

export class JumpRequest {
  conversationId: string | null = null;
  messageId: string | null = null;

  constructor() {
    makeAutoObservable(this);
  }

  request(conversationId: string, messageId: string) {
    this.conversationId = conversationId;
    this.messageId = messageId;
  }

  /** The message to jump to in this conversation, if one is asked for. */
  pendingFor(conversationId: string): string | null {
    return this.conversationId === conversationId ? this.messageId : null;
  }

  consume() {
    this.conversationId = null;
    this.messageId = null;
  }
}

export const jumpRequest = new JumpRequest();
