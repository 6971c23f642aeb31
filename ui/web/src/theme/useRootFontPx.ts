import { useSyncExternalStore } from 'react';

import { onFontSizeChange, rootFontSizePx } from './theme';

/** The root font size in pixels; the component renders again when the font size changes. */
export function useRootFontPx(): number {
  return useSyncExternalStore(onFontSizeChange, rootFontSizePx);
}
