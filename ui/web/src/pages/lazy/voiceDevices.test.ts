import { describe, expect, it } from 'vitest';

import { deviceLabels, type AudioDevice } from './voiceDevices';

describe('deviceLabels', () => {
  it('tells apart two devices of one kind that share a name, and leaves unique names alone', () => {
    const devices: AudioDevice[] = [
      { id: 'pulseaudio:null.monitor', name: 'Monitor of Null Output', kind: 'input' },
      { id: 'pulseaudio:null2.monitor', name: 'Monitor of Null Output', kind: 'input' },
      { id: 'pulseaudio:usb-mic', name: 'USB microphone', kind: 'input' },
      // The same name as an input: a speaker is listed in another list, so it stays plain.
      { id: 'pulseaudio:null', name: 'Monitor of Null Output', kind: 'output' },
      { id: 'hw:1,0', name: 'Card', kind: 'output' },
      { id: 'hw:2,0', name: 'Card', kind: 'output' },
    ];
    const labels = deviceLabels(devices);
    expect(labels.get('pulseaudio:null.monitor')).toBe('Monitor of Null Output (null.monitor)');
    expect(labels.get('pulseaudio:null2.monitor')).toBe('Monitor of Null Output (null2.monitor)');
    expect(labels.get('pulseaudio:usb-mic')).toBe('USB microphone');
    expect(labels.get('pulseaudio:null')).toBe('Monitor of Null Output');
    expect(labels.get('hw:1,0')).toBe('Card (hw:1,0)');
    expect(labels.get('hw:2,0')).toBe('Card (hw:2,0)');
  });
});
