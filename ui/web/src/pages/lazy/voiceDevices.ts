// The voice settings' device choices: the listed devices split by kind, the choices kept in
// local storage, and how a stored choice is resolved against the list.
import { readLocal, writeLocal } from '../../state/storage';

export interface AudioDevice {
  id: string;
  name: string;
  kind: 'input' | 'output';
}

export interface DeviceChoice {
  input: string;
  output: string;
}

export const VOICE_DEVICES_KEY = 'venlox:voice-devices';
const BACKENDS = ['pulseaudio', 'alsa', 'coreaudio', 'wasapi', 'jack', 'pipewire'];

export function readDeviceChoice(): DeviceChoice {
  try {
    const stored = JSON.parse(readLocal(VOICE_DEVICES_KEY) ?? '{}') as Partial<DeviceChoice>;
    return {
      input: typeof stored.input === 'string' && stored.input ? stored.input : 'default',
      output: typeof stored.output === 'string' && stored.output ? stored.output : 'default',
    };
  } catch {
    return { input: 'default', output: 'default' };
  }
}

export function writeDeviceChoice(choice: DeviceChoice): void {
  writeLocal(VOICE_DEVICES_KEY, JSON.stringify(choice));
}

/** "default", an empty list and a back-end id stay as they are; a name becomes its device's id, else "default". */
export function resolveStoredDevice(stored: string, devices: AudioDevice[]): string {
  if (stored === 'default' || devices.length === 0) return stored;
  if (BACKENDS.some((b) => stored.startsWith(`${b}:`))) return stored;
  return devices.find((d) => d.name === stored)?.id ?? 'default';
}

/** What a selector shows: the stored id when a listed device has it, else "default". */
export function shownDevice(stored: string, devices: AudioDevice[]): string {
  return devices.some((d) => d.id === stored) ? stored : 'default';
}

/**
 * What each device is called in the lists: its name, and where two devices of one kind share a
 * name (two "Monitor of Null Output"), the name with the device's own id after it, so the two
 * can be told apart.
 */
export function deviceLabels(devices: AudioDevice[]): Map<string, string> {
  const uses = new Map<string, number>();
  for (const d of devices) uses.set(`${d.kind}\n${d.name}`, (uses.get(`${d.kind}\n${d.name}`) ?? 0) + 1);
  const labels = new Map<string, string>();
  for (const d of devices) {
    const shared = (uses.get(`${d.kind}\n${d.name}`) ?? 0) > 1;
    const backend = BACKENDS.find((b) => d.id.startsWith(`${b}:`));
    const own = backend ? d.id.slice(backend.length + 1) : d.id;
    labels.set(d.id, shared ? `${d.name} (${own})` : d.name);
  }
  return labels;
}
