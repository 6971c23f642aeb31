// @vitest-environment node
import { describe, expect, it } from 'vitest';

import { describeEvent, eventTime, filterKinds, type SecurityEvent } from './securityEvents';

const event = (kind: string, device_id: string | null, metadata: string | null = null): SecurityEvent => ({
  id: 'e1',
  kind,
  device_id,
  metadata,
  created_at: '2026-12-15T12:00:00.000Z',
});

describe('the security log as shown', () => {
  it('asks for the kinds of each filter, and for every kind under "all"', () => {
    expect(filterKinds('all')).toBeNull();
    expect(filterKinds('account')).toEqual(['email_changed']);
    expect(filterKinds('devices')).toContain('device_enrolled');
    expect(filterKinds('identity')).toContain('recovery_blob_fetched');
  });

  it('describes each kind by its device and metadata', () => {
    const k = 'securityEvents.kinds';
    const cases: Array<[SecurityEvent, ReturnType<typeof describeEvent>['detail']]> = [
      [event('device_enrolled', 'dev-0123456789', 'via=approval,approver=d1'), { key: `${k}.device_enrolled.detail`, values: { device: 'dev-01…6789' } }],
      [event('device_rejected', null), { key: `${k}.device_rejected.detailNoDevice` }],
      [event('device_revoked', 'd9', 'name=Laptop'), { key: `${k}.device_revoked.detailNamed`, values: { device: 'd9', name: 'Laptop' } }],
      [event('identity_rotated', null, 'credential=session'), { key: `${k}.identity_rotated.detailSession` }],
      [event('email_changed', null, '{"from":"a@x","to":"b@x"}'), { key: `${k}.email_changed.detailMoved`, values: { from: 'a@x', to: 'b@x' } }],
      [event('email_changed', null, 'not json'), { key: `${k}.email_changed.detail` }],
      [event('brand_new_kind', 'd1', 'free text'), { raw: 'free text' }],
      [event('brand_new_kind', 'd1'), null],
    ];
    for (const [e, detail] of cases) expect(describeEvent(e).detail).toEqual(detail);
    expect(describeEvent(event('brand_new_kind', null)).heading).toEqual({ raw: 'brand_new_kind' });
  });

  it('shows a time that does not read as it is', () => {
    expect(eventTime('yesterday-ish')).toBe('yesterday-ish');
    expect(eventTime('2026-12-15T12:00:00.000Z')).not.toBe('2026-12-15T12:00:00.000Z');
  });
});
