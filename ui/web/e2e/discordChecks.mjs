// Browser checks of the Discord pages on the scripted bridge: the group menu's entries, each
// bridge step as the status chooses it, the preview still waiting for Discord, the line a member
// gets instead of the setup, and the claims page naming who holds a Discord account.
import { join } from 'node:path';

const BOT = { userId: 'b-1', channels: [{ id: 'c-general', name: 'general' }, { id: 'c-release', name: 'release-train' }] };
const URL_1 = 'https://discord.com/oauth2/authorize?client_id=1&state=b-1.L1';
const session = (state, over = {}) => ({
  state, channelId: 'c-general', commandMessageId: 'm-1', authorizeUrl: state === 'waiting_for_bot' ? null : URL_1,
  linkId: state === 'waiting_for_bot' ? null : 'L1', guildName: null, ...over,
});
const PREVIEW = {
  status: 'ready',
  guild: { id: '4200', name: 'Crew HQ' },
  channels: [
    { discordChannelId: '4211', name: 'general', category: null, selected: true, venloxChannelId: 'c-general', privateOnDiscord: false },
    { discordChannelId: '4212', name: 'news', category: 'Info', selected: true, venloxChannelId: null, privateOnDiscord: false },
  ],
  backfill: { mode: 'none', sinceMs: null },
};

export async function discordChecks({ check, openPage, callsOf, expectEqual, shots }) {
  const open = async (path, overrides = {}, search) => {
    const opened = await openPage({ overrides: { discord_bridge_available: true, 'plugin:opener|open': null, ...overrides } });
    await opened.page.getByTestId('main-layout').waitFor();
    await opened.page.evaluate(([p, s]) => window.__venloxDebug.navigate(p, s), [path, search]);
    return opened;
  };

  await check('discord: the group menu offers the claims and, to an admin, the bridge', async () => {
    const { page, context } = await open('/groups/g-eng');
    await page.getByRole('menuitem', { name: 'Your Discord messages' }).waitFor();
    await page.getByRole('menuitem', { name: 'Bring in a Discord server' }).click();
    await page.getByTestId('discord-bridge').waitFor();
    await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-garden'));
    await page.getByRole('menuitem', { name: 'Your Discord messages' }).waitFor();
    expectEqual(await page.getByRole('menuitem', { name: 'Bring in a Discord server' }).count(), 0, "a member's bridge entries");
    expectEqual((await callsOf(page, 'discord_bridge_available')).length, 1, 'availability checks');
    await context.close();
  });

  const steps = [
    ['no bot', { bot: null, session: null }, 'noBot', 'Add the Discord bridge App as a bot first, then come back here.'],
    ['no session', { bot: BOT, session: null }, 'start', 'Add the bridge to your Discord server'],
    ['waiting', { bot: BOT, session: session('waiting_for_bot') }, 'waiting', 'The bridge bot answers in #general the next time it runs'],
    ['ready', { bot: BOT, session: session('ready_to_authorize') }, 'authorize', 'Add the bot on Discord'],
    ['configured', { bot: BOT, session: session('configured', { guildName: 'Crew HQ' }) }, 'configured', 'Forwarding Crew HQ'],
    ['an unknown state', { bot: BOT, session: session('moved_to_mars') }, 'start', 'Add the bridge to your Discord server'],
  ];
  for (const [name, status, step, line] of steps) {
    await check(`discord: the bridge page with ${name} shows its step`, async () => {
      const { page, context } = await open('/groups/g-eng/discord', { discord_bridge_status: status, discord_bridge_preview: PREVIEW });
      const shown = page.locator(`[data-testid="discord-bridge"][data-step="${step}"]`);
      await shown.getByText(line, { exact: false }).first().waitFor();
      expectEqual(await page.getByRole('button', { name: 'Start over' }).count(), step === 'start' || step === 'noBot' ? 0 : 1, 'start over buttons');
      if (step === 'configured') await shown.getByText('History: only new messages').waitFor();
      await page.screenshot({ path: join(shots, `discord-step-${name.replace(/ /g, '-')}.png`) });
      await context.close();
    });
  }

  await check('discord: a preview Discord has not finished asks to check again', async () => {
    const { page, context } = await open('/groups/g-eng/discord', {
      discord_bridge_status: { bot: BOT, session: session('ready_to_authorize', { linkId: 'L-pending' }) },
      discord_bridge_preview: { sequence: [{ status: 'pending', guild: null, channels: [], backfill: null }, PREVIEW] },
    });
    await page.getByRole('button', { name: "I've added it" }).click();
    await page.getByText('Waiting for Discord…').waitFor();
    await page.getByText("Finish adding the bot on Discord's page, then check again.").waitFor();
    await page.getByRole('button', { name: 'Open Discord again' }).waitFor();
    await page.screenshot({ path: join(shots, 'discord-preview-pending.png') });
    await page.getByRole('button', { name: 'Check again' }).click();
    await page.getByTestId('discord-preview').getByText('Crew HQ').waitFor();
    await page.getByTestId('discord-preview').getByText('New channel').waitFor();
    await page.screenshot({ path: join(shots, 'discord-preview.png') });
    await context.close();
  });

  await check('discord: a member is told only admins bring a server in', async () => {
    const { page, context } = await open('/groups/g-garden/discord', { discord_bridge_status: { bot: BOT, session: null } });
    await page.getByText("Only this group's admins can bring in a Discord server.").waitFor();
    expectEqual((await callsOf(page, 'discord_bridge_status')).length, 0, 'status reads for a member');
    await context.close();
  });

  await check('discord: the claims page names who holds the account asked about', async () => {
    const claims = [
      { claimId: 'k1', userId: 'u-ada', discordUserId: '5151', accepted: true },
      { claimId: 'k2', userId: 'u-self', discordUserId: '4242', accepted: true },
    ];
    const { page, context } = await open('/groups/g-eng/discord-claims', { discord_claims: claims }, { channel: 'c-release', author: '5151' });
    await page.getByText('This Discord account is already claimed by Ada Lovelace. An admin can revoke that claim.').waitFor();
    await page.getByText('Robin (you)').waitFor();
    await page.getByRole('button', { name: 'Unclaim' }).waitFor();
    await page.getByRole('button', { name: 'Revoke' }).waitFor();
    await page.screenshot({ path: join(shots, 'discord-claims.png') });
    await context.close();
  });
}
