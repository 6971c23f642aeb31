// @vitest-environment node
import i18next from 'i18next';
import { describe, expect, it } from 'vitest';

import { english } from '../i18n/catalogs/en';
import { strictHoldText, type OverlayStatus } from './overlayStatus';

const base: OverlayStatus = { mode: 'strict', relays: 'configured', circuit: null, reason: null, circuits_opened: 0, went_direct: 0, went_direct_reason: null };
const reason = 'overlay: relay 127.0.0.1:33307 dial timed out';

describe('strictHoldText', () => {
  const i18n = i18next.createInstance();
  void i18n.init({ lng: 'en', resources: { en: english }, interpolation: { escapeValue: false } });
  const t = i18n.getFixedT('en', 'settings');

  it.each<[string, Partial<OverlayStatus>, string | null]>([
    ['strict with its relays unreached', { circuit: 'down', reason }, `No relay is reachable, so nothing is sent; messages wait until one is (${reason}).`],
    ['strict with no directory', { relays: 'none', reason: 'no relay directory is configured' }, 'No relay directory is configured, so no relay can be used: in Strict mode nothing is sent.'],
    ['strict through the relays', { circuit: 'up', circuits_opened: 1 }, null],
    ['strict before any circuit', {}, null],
    ['prefer that went direct', { mode: 'prefer', circuit: 'down', reason }, null],
    ['off', { mode: 'off', relays: 'none' }, null],
  ])('%s', (_name, status, expected) => {
    expect(strictHoldText({ ...base, ...status }, t)).toBe(expected);
  });

  it('says nothing before the status is known', () => {
    expect(strictHoldText(undefined, t)).toBeNull();
  });
});
