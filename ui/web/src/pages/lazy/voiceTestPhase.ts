// The device tests' phase as the settings page follows it from its commands and the test
// events, and the meter's level.
export type TestPhase = 'idle' | 'mic_listening' | 'recording' | 'playing';

export type VoiceTestEvent =
  | { type: 'frame'; peak: number; rms: number }
  | { type: 'recording_started' }
  | { type: 'recording_finished' }
  | { type: 'playback_started' }
  | { type: 'playback_finished' };

export interface TestView {
  phase: TestPhase;
  level: number;
}

/** The meter draws the larger of peak and rms, at most 1. */
export const meterLevel = (peak: number, rms: number) => Math.min(1, Math.max(peak, rms, 0));

export function onTestEvent(view: TestView, event: VoiceTestEvent): TestView {
  switch (event.type) {
    case 'frame':
      // A frame still on its way when the test was stopped must not light the idle meter again.
      return view.phase === 'mic_listening' || view.phase === 'recording' ? { ...view, level: meterLevel(event.peak, event.rms) } : view;
    case 'recording_started':
      return { ...view, phase: 'recording' };
    case 'playback_started':
      return { phase: 'playing', level: 0 };
    case 'playback_finished':
      return { phase: 'idle', level: 0 };
    default:
      return view;
  }
}
