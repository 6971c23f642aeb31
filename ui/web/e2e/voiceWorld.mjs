// The answers of a voice channel that joins, with two devices of each kind: the checks that need
// a running call (the voice bar or panel on every page) start from it.
export const IN_VOICE = {
  join_voice_channel: null,
  leave_voice_channel: null,
  subscribe_voice_events: null,
  get_last_join_timings: {},
  get_voice_gate_state: { mode: 'voice_activity', self_muted: false, deafened: false, ptt_held: false },
  list_audio_devices: [
    { id: 'alsa_input.usb', name: 'USB microphone', kind: 'input' },
    { id: 'alsa_input.desk', name: 'Desk microphone', kind: 'input' },
    { id: 'alsa_output.phones', name: 'Headphones', kind: 'output' },
    { id: 'alsa_output.hdmi', name: 'HDMI output', kind: 'output' },
  ],
};

/** Joins the Standup voice channel of the scripted world through its page. */
export async function joinStandup(page) {
  await page.evaluate(() => window.__venloxDebug.navigate('/groups/g-eng/voice/c-standup'));
  await page.getByRole('button', { name: 'Join Voice' }).click();
  await page.locator('[data-testid="voice-bar"], [data-testid="voice-panel"]').first().waitFor();
}
