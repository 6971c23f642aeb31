// The building blocks the settings pages share: a titled section and a labelled switch.
import type { ReactNode } from 'react';

export function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="settings-section" data-section={id}>
      <h2>{title}</h2>
      {children}
    </section>
  );
}

export function Toggle({
  label,
  hint,
  checked,
  onChange,
  testId,
  disabled,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange(v: boolean): void;
  testId?: string;
  disabled?: boolean;
}) {
  return (
    <label className="toggle-row" data-testid={testId}>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
      {hint && <span className="muted">{hint}</span>}
    </label>
  );
}
