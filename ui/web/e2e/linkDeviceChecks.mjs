// Browser checks of the sign-in codes on the scripted bridge: the link-device page with its
// QR and text tabs, the linked state with and without a history request of the new device,
// and the offer code of the sign-in screen. The QR symbols are read back from screenshots
// with a general-purpose QR reader, so what is checked is what a camera would see; each
// screen is drawn in English and Arabic, in the modern and the terminal skin.
import { join } from 'node:path';

import jsQR from 'jsqr';

import { patternsFor, textsFor } from './catalogText.mjs';
import { answered, settled } from './settle.mjs';
import { SKINS } from './skins.mjs';

const LINK_CODE = 'venlox-link:v1:01J0LINK0000000000000000AB:q8Zx3-Jk_0aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456';
const OFFER_CODE = 'venlox-link:v2:01J0OFFER00000000000000000-PQ1-0123456789ABCDEFGHJKMNPQ:Zy9-xW8_vU7tS6rQ5pO4nM3lK2jI1hG0fE9dC8bA7zY';
// Ten minutes from when each page opens.
const handle = () => ({ link_id: '01J0LINK0000000000000000AB', qr_payload: LINK_CODE, expires_at: Math.floor(Date.now() / 1000) + 600 });
const READY = { state: 'ready_to_approve', device_name: 'Robin phone', new_device_id: '01J0PHONE00000000000000000', request_id: 'R1' };
const REQUEST = {
  transfer_id: 'T1',
  requester_device_id: READY.new_device_id,
  requester_device_name: null,
  requester_added_at: '2026-12-18T07:00:00Z',
  via: 'link',
  pin_required: false,
};
const NOT_BUILT = (cmd) => ({ fail: `${cmd}: not available in this build yet` });
const PENDING = { __pending: true };
const LOCALES = [['en-US', 'en'], ['ar-EG', 'ar']];
// A signed-out window draws in the look the last signed-in user left behind.
const bootLook = (skin) => {
  const prefs = JSON.parse(SKINS[skin]);
  return JSON.stringify({ accent: prefs.accent_color, background: prefs.background_color ?? '0a0907', skin: prefs.skin });
};

export async function linkDeviceChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const openLinkPage = async (overrides, locale = 'en-US', skin = 'modern') => {
    const opened = await openPage({
      locale,
      overrides: { create_device_link: handle(), cancel_device_link: null, get_preferences: SKINS[skin], ...overrides },
    });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate(() => window.__venloxDebug.navigate('/security/link-device'));
    await opened.page.getByTestId('link-pin').waitFor();
    await opened.page.keyboard.type('1234');
    return opened;
  };

  await check('the Security page leads to linking a device and shows the media permissions', async () => {
    const { page, context, problems } = await openPage({
      overrides: { create_device_link: handle(), cancel_device_link: null, get_media_permission_status: { camera: 'granted', microphone: 'denied' } },
    });
    await page.getByTestId('main-layout').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/security'));
    await page.getByTestId('security-page').waitFor();
    expectEqual(await page.locator('[data-section="linkDevice"] button').count(), 1, 'the link-device button');
    const media = page.locator('[data-section="media"]');
    await media.getByTestId('permission-camera').getByText('Granted').waitFor();
    await media.getByTestId('permission-microphone').getByText('Denied').waitFor();
    await page.locator('[data-section="media"]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'security-media-permissions.png') });
    await page.locator('[data-section="linkDevice"]').getByRole('button', { name: 'Link a new device' }).click();
    await page.getByTestId('link-pin').waitFor();
    if (problems.length) throw new Error(problems.join('\n'));
    await context.close();
  });

  /** The QR symbol inside `locator` as a reader sees it on the screen. */
  const readQr = async (page, locator) => {
    const png = await locator.screenshot();
    const pixels = await page.evaluate(async (b64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${b64}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const g = canvas.getContext('2d');
      g.drawImage(image, 0, 0);
      const { data, width, height } = g.getImageData(0, 0, canvas.width, canvas.height);
      return { data: Array.from(data), width, height };
    }, png.toString('base64'));
    // Read as drawn, never inverted: a camera app expects dark modules on light.
    const read = jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height, { inversionAttempts: 'dontInvert' });
    return { text: read?.data ?? null, width: pixels.width, height: pixels.height };
  };

  /** The drawn colours and size of a QR symbol. */
  const coloursOf = (locator) =>
    locator.evaluate((svg) => {
      const box = svg.getBoundingClientRect();
      return {
        ground: getComputedStyle(svg.querySelector('rect')).fill,
        modules: getComputedStyle(svg.querySelector('path')).fill,
        size: [Math.round(box.width), Math.round(box.height)],
      };
    });

  // Whatever the skin, black modules on a white ground, quiet zone included.
  const expectCameraColours = async (locator) => {
    const c = await coloursOf(locator);
    expectEqual(c.ground, 'rgb(255, 255, 255)', 'QR ground is white');
    expectEqual(c.modules, 'rgb(0, 0, 0)', 'QR modules are black');
    expectEqual(JSON.stringify(c.size), '[208,208]', 'QR size');
  };

  for (const [locale, lang] of LOCALES)
    for (const skin of Object.keys(SKINS)) {
      await check(`${lang} ${skin}: the link-device page shows its code as a QR symbol and as text that copies itself`, async () => {
        const [t, pattern] = [textsFor(locale), patternsFor(locale)];
        const { page, context, problems } = await openLinkPage({ await_device_link: PENDING, write_clipboard_text: null }, locale, skin);
        const codePage = page.getByTestId('link-code');
        await codePage.waitFor();
        expectEqual(LINK_CODE.length, 85, 'link code length');
        expectEqual(await page.getByRole('tab', { name: t('settings:linkDevice.qrTab') }).getAttribute('aria-selected'), 'true', 'QR tab chosen first');
        await codePage.getByText(t('settings:linkDevice.qrLine')).waitFor();
        const qr = page.getByTestId('link-qr');
        await expectCameraColours(qr);
        const read = await readQr(page, qr);
        expectEqual(read.text, LINK_CODE, 'the QR symbol reads as the link code');
        await codePage.getByText(pattern('settings:linkDevice.expiresIn', { time: /10:00|9:[0-5]\d/ })).waitFor();
        await page.screenshot({ path: join(shots, `link-device-qr-${lang}-${skin}.png`) });

        await page.getByRole('tab', { name: t('settings:linkDevice.codeTab'), exact: true }).click();
        await codePage.getByText(t('settings:linkDevice.codeLine')).waitFor();
        expectEqual(await qr.count(), 0, 'QR hidden on the code tab');
        const text = page.getByTestId('link-code-text');
        expectEqual(await text.innerText(), LINK_CODE, 'text code');
        await codePage.getByText(t('settings:linkDevice.clickToCopy')).waitFor();
        await text.click();
        await codePage.getByText(t('settings:linkDevice.copied'), { exact: true }).waitFor();
        expectEqual(JSON.stringify(await callsOf(page, 'write_clipboard_text')), JSON.stringify([{ text: LINK_CODE }]), 'clipboard');
        await codePage.getByText(pattern('settings:linkDevice.expiresIn', { time: /\d+:\d\d/ })).waitFor();
        await page.screenshot({ path: join(shots, `link-device-text-${lang}-${skin}.png`) });

        await page.getByRole('tab', { name: t('settings:linkDevice.qrTab') }).click();
        expectEqual((await readQr(page, page.getByTestId('link-qr'))).text, LINK_CODE, 'QR again after switching back');
        await page.getByRole('button', { name: t('settings:linkDevice.cancel') }).click();
        await page.getByTestId('security-page').waitFor();
        expectEqual(JSON.stringify(await callsOf(page, 'cancel_device_link')), JSON.stringify([{ linkId: handle().link_id }]), 'cancel');
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });
    }

  const approveLink = async (page, t) => {
    await page.getByTestId('link-ready').getByText(t('settings:linkDevice.wantsToSignIn', { name: 'Robin phone' })).waitFor();
    await page.getByRole('button', { name: t('settings:linkDevice.approve') }).click();
    await page.getByTestId('link-linked').getByRole('heading', { name: t('settings:linkDevice.linked', { name: 'Robin phone' }) }).waitFor();
  };

  for (const [locale, lang] of LOCALES)
    for (const skin of Object.keys(SKINS)) {
      await check(`${lang} ${skin}: once linked, nothing more shows while the program cannot list history requests`, async () => {
        const t = textsFor(locale);
        const { page, context, problems } = await openLinkPage(
          {
            await_device_link: { sequence: [{ state: 'claimed', device_name: 'Robin phone' }, READY] },
            approve_device_link: null,
            list_pending_history_transfer_requests: NOT_BUILT('list_pending_history_transfer_requests'),
          },
          locale,
          skin,
        );
        await approveLink(page, t);
        // The refusal has come back and the page has drawn what it makes of it.
        await answered(page, 'list_pending_history_transfer_requests');
        await settled(page);
        expectEqual(await page.getByTestId('history-approval').count(), 0, 'approval card');
        // Neither the command's own failure nor the page's "not available" text.
        for (const text of ['not available', "isn't available"])
          expectEqual(await page.getByTestId('link-linked').getByText(text, { exact: false }).count(), 0, `no "${text}" shown`);
        await page.screenshot({ path: join(shots, `link-device-linked-${lang}-${skin}.png`) });
        await page.getByRole('button', { name: t('settings:linkDevice.done') }).click();
        await page.getByTestId('security-page').waitFor();
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });

      await check(`${lang} ${skin}: once linked, the new device's history request arrives and is answered`, async () => {
        const t = textsFor(locale);
        const { page, context, problems } = await openLinkPage(
          {
            await_device_link: READY,
            approve_device_link: null,
            list_pending_history_transfer_requests: { sequence: [[], [{ ...REQUEST, transfer_id: 'T0', requester_device_id: '01J0OTHER' }, REQUEST]] },
            approve_history_transfer: NOT_BUILT('approve_history_transfer'),
            decline_history_transfer: null,
          },
          locale,
          skin,
        );
        await approveLink(page, t);
        await page.waitForFunction(() => window.__VENLOX_TRANSPORT__.calls.some((c) => c.cmd === 'list_pending_history_transfer_requests'));
        expectEqual(await page.getByTestId('history-approval').count(), 0, 'no card before the request');
        // The new device files its request; the realtime notice makes the page read again.
        await page.waitForFunction(() => window.__venloxRealtime({ type: 'history_transfer', transfer_id: 'T1', event: 'requested' }));
        const card = page.getByTestId('history-approval');
        await card.getByRole('heading', { name: t('settings:historyTransfer.wantsToCopy', { device: 'Robin phone' }) }).waitFor();
        await card.getByText(t('settings:historyTransfer.readsAll')).waitFor();
        await page.screenshot({ path: join(shots, `link-device-history-request-${lang}-${skin}.png`) });
        await card.getByRole('button', { name: t('settings:historyTransfer.approve') }).click();
        await card.getByText('approve_history_transfer: not available in this build yet', { exact: false }).waitFor();
        await card.getByText(t('settings:historyTransfer.enterPin')).waitFor();
        expectEqual(await card.getByRole('button', { name: t('settings:historyTransfer.approve') }).isDisabled(), true, 'Approve waits for the PIN');
        await page.screenshot({ path: join(shots, `link-device-history-pin-${lang}-${skin}.png`) });
        await card.getByRole('button', { name: t('settings:historyTransfer.decline') }).click();
        await page.getByTestId('history-declined').getByText(t('settings:historyTransfer.youDeclined')).waitFor();
        expectEqual(JSON.stringify(await callsOf(page, 'approve_history_transfer')), JSON.stringify([{ transferId: 'T1', pin: null }]), 'approve');
        expectEqual(JSON.stringify(await callsOf(page, 'decline_history_transfer')), JSON.stringify([{ transferId: 'T1' }]), 'decline');
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });
    }

  for (const [locale, lang] of LOCALES)
    for (const skin of Object.keys(SKINS)) {
      await check(`${lang} ${skin}: signing in with another device shows the offer code as a QR symbol with its text`, async () => {
        const t = textsFor(locale);
        const { page, context, problems } = await openPage({
          locale,
          storage: { 'venlox:boot-look': bootLook(skin) },
          overrides: {
            get_session: null,
            list_known_accounts: { accounts: [] },
            get_preferences: SKINS[skin],
            create_device_offer: { link_id: '01J0OFFER00000000000000000-PQ1-0123456789ABCDEFGHJKMNPQ', qr_payload: OFFER_CODE, expires_at: 4102444800 },
            await_device_offer: PENDING,
            cancel_device_offer: null,
          },
        });
        await page.getByRole('button', { name: t('auth:email.useAnotherDevice') }).click();
        expectEqual(await page.evaluate(() => document.documentElement.dataset.skin), skin, 'skin');
        const qr = page.getByTestId('offer-qr');
        await qr.waitFor();
        expectEqual(OFFER_CODE.length, 114, 'offer code length');
        expectEqual(await qr.getAttribute('aria-label'), t('auth:linkSignIn.qrTitle'), 'title');
        await expectCameraColours(qr);
        expectEqual((await readQr(page, qr)).text, OFFER_CODE, 'the QR symbol reads as the offer code');
        expectEqual(await page.getByTestId('offer-code').innerText(), OFFER_CODE, 'text under the QR');
        await page.getByTestId('offer-status').getByText(t('auth:linkSignIn.waiting')).waitFor();
        await page.screenshot({ path: join(shots, `offer-code-${lang}-${skin}.png`) });
        if (problems.length) throw new Error(problems.join('\n'));
        await context.close();
      });
    }
}
