// The emulator's colours from the page's palette, with fall-backs for a page that has none.
export interface TerminalColours {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
}

export function terminalColours(read: (variable: string) => string): TerminalColours {
  const pick = (variable: string, fallback: string) => read(variable).trim() || fallback;
  return {
    background: pick('--c-bg', '#000000'),
    foreground: pick('--c-text', '#d3d3d3'),
    cursor: pick('--c-accent', '#00ff00'),
    cursorAccent: pick('--c-bg', '#000000'),
    selectionBackground: pick('--c-accent-muted', '#0000ff'),
  };
}
