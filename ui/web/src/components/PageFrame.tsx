import { useEffect, useRef, type ReactNode } from 'react';

import { typingElsewhere } from './typingElsewhere';

const FOCUSABLE =
  'input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The frame around every page: a header bar with the title, a body and an optional footer row of buttons. */
export function PageFrame({
  title,
  children,
  scroll = true,
  footer,
}: {
  title: string;
  children: ReactNode;
  scroll?: boolean;
  footer?: ReactNode;
}) {
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const timer = setTimeout(() => {
      const el = body.current;
      // Opened within these 50 ms, a dialog (the quick switcher, say) keeps the focus.
      if (!el || el.contains(document.activeElement) || typingElsewhere()) return;
      el.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    }, 50);
    return () => clearTimeout(timer);
  }, []);
  return (
    <section className="page-frame">
      <header className="page-header">
        <h1 className="page-title">{title}</h1>
      </header>
      <div ref={body} className={scroll ? 'page-body page-body-scroll' : 'page-body'}>
        {children}
      </div>
      {footer && <footer className="page-footer">{footer}</footer>}
    </section>
  );
}
