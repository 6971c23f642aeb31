// Browser checks of the message-history copy on the scripted bridge: the copy page (the device
// picker, waiting for approval, copying with its progress bar, done, and done with
// conversations left over), the approval page (with and without the PIN, declined, and a request
// that is gone), the offer after enrolment and the Security section. Each is drawn in English
// and Arabic, in the modern and the terminal skin.
import { join } from 'node:path';

import { textsFor } from './catalogText.mjs';
import { SKINS } from './skins.mjs';

const LOCALES = [['en-US', 'en'], ['ar-EG', 'ar']];
const PENDING = { __pending: true };
const copy = (over) => ({
  transfer_id: 'T1', role: 'receiver', peer_device_id: 'D-desk', peer_device_name: 'Desk', via: 'sibling', state: 'transferring',
  chunks_done: 0, rows_done: 0, rows_skipped: 0, deferred_conversations: 0, estimated_total: null, error: null,
  updated_at: '2026-12-28T20:00:00Z', ...over,
});
const SOURCES = [
  { device_id: 'D-desk', device_name: 'Desk', online: true, last_active_at: null, supports_transfer: true, approved_this_device: false },
  { device_id: 'D-phone', device_name: 'Phone', online: false, last_active_at: '2026-12-27T18:30:00Z', supports_transfer: null, approved_this_device: false },
  { device_id: 'D-old', device_name: 'Old tablet', online: false, last_active_at: null, supports_transfer: false, approved_this_device: false },
];
const REQUEST = {
  transfer_id: 'T7', requester_device_id: 'D-laptop', requester_device_name: 'Laptop', requester_added_at: '2026-12-28T19:45:00Z', via: 'sibling', pin_required: false,
};

// The copy page in each of its states: what the program answers, whether the user asks Desk for
// its history on the page, and the title the card then reads (its catalog key and values).
const ASKED = (run) => ({ list_history_transfers: [], list_history_transfer_sources: SOURCES, request_history_transfer: copy({ state: 'awaiting_approval' }), run_history_transfer: run });
const COPY_STATES = [
  ['picker', { list_history_transfers: [], list_history_transfer_sources: SOURCES }, false, 'history-ask', ['historyTransfer.copyFromAnother']],
  ['waiting', ASKED(PENDING), true, 'history-status', ['historyTransfer.approveOn', { device: 'Desk' }]],
  ['copying', { list_history_transfers: [copy({ rows_done: 184, chunks_done: 4, estimated_total: 460 })], run_history_transfer: PENDING }, false, 'history-status', ['historyTransfer.copyingFrom', { device: 'Desk' }]],
  ['done', ASKED(copy({ state: 'completed', rows_done: 460, chunks_done: 12 })), true, 'history-status', ['historyTransfer.copied', { count: 460 }]],
  ['deferred', ASKED(copy({ state: 'completed', rows_done: 455, chunks_done: 12, deferred_conversations: 2 })), true, 'history-status', ['historyTransfer.copied', { count: 455 }]],
];

export async function historyChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const openAt = async (path, overrides, locale, skin) => {
    const opened = await openPage({ locale, overrides: { get_preferences: SKINS[skin], list_pending_history_transfer_requests: [], ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate((to) => window.__venloxDebug.navigate(to), path);
    return opened;
  };

  for (const [locale, short] of LOCALES)
    for (const skin of Object.keys(SKINS)) {
      const tag = `${short}-${skin}`;
      const catalogT = textsFor(locale);
      // Every text of these pages is in the settings catalog.
      const t = (key, values) => catalogT(`settings:${key}`, values);

      await check(`history copy page, every state (${tag})`, async () => {
        for (const [state, overrides, asks, testId, [titleKey, titleValues]] of COPY_STATES) {
          const { page, context, problems } = await openAt('/security/copy-history', overrides, locale, skin);
          if (asks) {
            await page.getByRole('radio', { name: /Desk/ }).waitFor();
            await page.getByRole('button', { name: t('historyTransfer.copyHistory') }).click();
          }
          const card = page.getByTestId(testId);
          await card.getByText(t(titleKey, titleValues)).waitFor();
          if (state === 'copying') {
            const bar = card.getByRole('progressbar', { name: t('historyTransfer.progress') });
            expectEqual(await bar.getAttribute('value'), '40', 'progress');
            await card.getByText(`${t('historyTransfer.countCopied', { count: 184 })} · ${t('historyTransfer.batches', { count: 4 })}`).waitFor();
          }
          if (state === 'deferred') {
            await card.getByText(t('historyTransfer.deferred', { count: 2 })).waitFor();
            await card.getByRole('button', { name: t('historyTransfer.tryAgain') }).waitFor();
          }
          if (state === 'picker') {
            expectEqual(await page.getByRole('radio').count(), 3, 'devices offered');
            expectEqual(await page.getByRole('radio').nth(2).isDisabled(), true, 'the old device');
          }
          if (asks)
            expectEqual(JSON.stringify(await callsOf(page, 'request_history_transfer')), JSON.stringify([{ sourceDeviceId: 'D-desk', via: 'sibling' }]), 'request');
          if (state === 'done' || state === 'deferred')
            expectEqual((await callsOf(page, 'run_history_transfer')).length, 1, 'calls of a copy that ended');
          await page.screenshot({ path: join(shots, `history-copy-${state}-${tag}.png`) });
          if (problems.length) throw new Error(problems.join('\n'));
          await context.close();
        }
      });

      await check(`history approval page, card, PIN, declined and gone (${tag})`, async () => {
        // A new request opens its page by itself.
        const plain = await openPage({
          locale,
          overrides: { get_preferences: SKINS[skin], list_pending_history_transfer_requests: [REQUEST], list_history_transfers: [], decline_history_transfer: null },
        });
        await plain.page.getByTestId('main-layout').waitFor();
        await plain.page.getByTestId('history-approval-page').waitFor();
        const card = plain.page.getByTestId('history-approval');
        await card.getByText(t('historyTransfer.wantsToCopy', { device: 'Laptop' })).waitFor();
        expectEqual(await card.locator('input').count(), 0, 'PIN boxes of a request without a PIN');
        await plain.page.screenshot({ path: join(shots, `history-approval-${tag}.png`) });
        await card.getByRole('button', { name: t('historyTransfer.decline') }).click();
        await plain.page.getByText(t('historyTransfer.youDeclined')).waitFor();
        expectEqual(JSON.stringify(await callsOf(plain.page, 'decline_history_transfer')), JSON.stringify([{ transferId: 'T7' }]), 'decline');
        await plain.page.screenshot({ path: join(shots, `history-approval-declined-${tag}.png`) });
        await plain.context.close();

        const pin = await openAt('/security/history-transfer/T7', { list_pending_history_transfer_requests: [{ ...REQUEST, pin_required: true }], list_history_transfers: [] }, locale, skin);
        await pin.page.getByText(t('historyTransfer.enterPin')).waitFor();
        expectEqual(await pin.page.getByTestId('history-approval').locator('input').count(), 4, 'PIN boxes');
        expectEqual(await pin.page.getByRole('button', { name: t('historyTransfer.approve') }).isDisabled(), true, 'Approve before the PIN');
        await pin.page.screenshot({ path: join(shots, `history-approval-pin-${tag}.png`) });
        await pin.context.close();

        const gone = await openAt('/security/history-transfer/T9', { list_history_transfers: [] }, locale, skin);
        await gone.page.getByText(t('historyTransfer.noLongerOpen')).waitFor();
        await gone.page.screenshot({ path: join(shots, `history-approval-gone-${tag}.png`) });
        await gone.page.getByRole('button', { name: t('historyTransfer.backToSecurity') }).click();
        await gone.page.getByTestId('security-page').waitFor();
        await gone.context.close();
      });

      await check(`history section of the Security page (${tag})`, async () => {
        const sending = copy({ transfer_id: 'T3', role: 'source', peer_device_name: 'Laptop', rows_done: 120, chunks_done: 3, estimated_total: 460 });
        const { page, context, problems } = await openAt('/security', { list_history_transfers: [copy({ rows_done: 40, chunks_done: 1 }), sending], run_history_transfer: PENDING }, locale, skin);
        const section = page.locator('[data-section="history"]');
        await section.getByText(t('historyTransfer.copyingFromShort', { device: 'Desk' })).waitFor();
        await section.getByText(t('historyTransfer.sendingToShort', { device: 'Laptop' })).waitFor();
        await section.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(shots, `history-security-${tag}.png`) });
        await section.getByTestId('history-transfer-row').nth(1).getByRole('button', { name: t('historyTransfer.view') }).click();
        await page.getByTestId('history-approval-page').waitFor();
        await page.getByText(t('historyTransfer.sendingTo', { device: 'Laptop' })).waitFor();
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });

      await check(`history offer after enrolment (${tag})`, async () => {
        const { page, context, problems } = await openPage({
          locale,
          overrides: {
            get_session: null,
            list_known_accounts: { accounts: [] },
            get_preferences: SKINS[skin],
            finalize_device_enrollment: null,
            list_history_transfer_sources: [{ ...SOURCES[0], approved_this_device: true }, SOURCES[2]],
            request_history_transfer: copy({ state: 'awaiting_approval', via: 'link' }),
            run_history_transfer: PENDING,
          },
        });
        await page.waitForFunction(() => window.__venloxDebug?.phase() === 'email-auth');
        await page.evaluate(() => window.__venloxDebug.gate.signedIn({ id: 'u-new', email: 'new@example.org', username: 'newbie', enrollment_required: true }));
        await page.waitForFunction(() => window.__venloxDebug.phase() === 'enrollment-required');
        await page.evaluate(() => window.__venloxDebug.gate.enrolled(true));
        await page.waitForFunction(() => window.__venloxDebug.phase() === 'pin-create');
        await page.evaluate(() => window.__venloxDebug.gate.pinCreated());
        const offer = page.getByTestId('history-offer');
        await offer.getByText(t('historyTransfer.offerTitle', { device: 'Desk' })).waitFor();
        await page.screenshot({ path: join(shots, `history-offer-${tag}.png`) });
        await offer.getByRole('button', { name: t('historyTransfer.copyHistory') }).click();
        await offer.getByText(t('historyTransfer.approveOn', { device: 'Desk' })).waitFor();
        expectEqual(JSON.stringify(await callsOf(page, 'request_history_transfer')), JSON.stringify([{ sourceDeviceId: 'D-desk', via: 'link' }]), 'request');
        await page.screenshot({ path: join(shots, `history-offer-asked-${tag}.png`) });
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });
    }
}
