// A link that opens its address in the system browser rather than in the window.
import type { ReactNode } from 'react';

import { shellOpen } from '../bridge/bridge';

export function ExternalLink({ href, children }: { href: string; children?: ReactNode }) {
  return (
    <a
      href={href}
      className="accent"
      onClick={(e) => {
        e.preventDefault();
        shellOpen(href).catch((err) => console.warn('[link] could not open', href, err));
      }}
    >
      {children}
    </a>
  );
}
