import { expect, it } from 'vitest';

import { Channel } from './channel';

it('delivers messages in index order whatever order they arrive in', () => {
  const seen: unknown[] = [];
  const channel = new Channel<string>((m) => seen.push(m));
  channel.receive({ index: 0, message: 'a' });
  channel.receive({ index: 2, message: 'c' });
  expect(seen).toEqual(['a']);
  channel.receive({ index: 1, message: 'b' });
  channel.receive({ index: 3, end: true });
  expect(seen).toEqual(['a', 'b', 'c']);
  expect(JSON.stringify({ onEvent: channel })).toMatch(/^\{"onEvent":"__CHANNEL__:bridge-channel-\d+-\d+"\}$/);
});
