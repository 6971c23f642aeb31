// The card every full-window gate screen sits in, optionally over a backdrop.
import type { ReactNode } from 'react';

export function GateScreen({
  title,
  body,
  children,
  backdrop,
  className,
  testId = 'gate-screen',
}: {
  title?: ReactNode;
  body?: ReactNode;
  children?: ReactNode;
  backdrop?: ReactNode;
  className?: string;
  testId?: string;
}) {
  return (
    <div className="gate-screen" data-testid={testId}>
      {backdrop}
      <div className={`gate-card${className ? ` ${className}` : ''}`}>
        {title && <h1>{title}</h1>}
        {body && <p>{body}</p>}
        {children}
      </div>
    </div>
  );
}
