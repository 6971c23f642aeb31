// @vitest-environment node
import { expect, it } from 'vitest';

import { terminalColours } from './terminalTheme';

it('takes the page palette and falls back per colour', () => {
  const palette: Record<string, string> = { '--c-bg': ' #101010 ', '--c-accent': '#c9d65a' };
  expect(terminalColours((name) => palette[name] ?? '')).toEqual({
    background: '#101010',
    foreground: '#d3d3d3',
    cursor: '#c9d65a',
    cursorAccent: '#101010',
    selectionBackground: '#0000ff',
  });
  expect(terminalColours(() => '')).toEqual({
    background: '#000000',
    foreground: '#d3d3d3',
    cursor: '#00ff00',
    cursorAccent: '#000000',
    selectionBackground: '#0000ff',
  });
});
