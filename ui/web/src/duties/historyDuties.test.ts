// @vitest-environment node
import { describe, expect, it } from 'vitest';

import type { PendingHistoryRequest } from '../history/requests';
import { nextApprovalPage, type HandledRequests } from './historyDuties';

const request = (transfer_id: string): PendingHistoryRequest => ({ transfer_id, requester_device_id: 'D2', via: 'sibling', pin_required: true });

describe('opening the approval page of a new history request', () => {
  it('opens each request once, one per change of the list, and never over the link page', () => {
    const handled: HandledRequests = { userId: null, ids: new Set() };
    const steps: Array<[string, PendingHistoryRequest[], string, string | null]> = [
      // user, pending list, page, page opened
      ['alice', [], '/security', null],
      ['alice', [request('T1')], '/security/link-device', null],
      ['alice', [request('T1')], '/groups', '/security/history-transfer/T1'],
      ['alice', [request('T1')], '/security', null],
      ['alice', [request('T1'), request('T2'), request('T3')], '/security', '/security/history-transfer/T2'],
      ['alice', [request('T1'), request('T2'), request('T3')], '/security', '/security/history-transfer/T3'],
      ['alice', [request('T1'), request('T2'), request('T3')], '/security', null],
      // Another user signed in on this window has seen none of them.
      ['bob', [request('T1')], '/security', '/security/history-transfer/T1'],
      ['bob', [request('T1')], '/security', null],
    ];
    for (const [user, pending, page, opened] of steps) expect(nextApprovalPage(handled, user, pending, page)).toBe(opened);
  });
});
