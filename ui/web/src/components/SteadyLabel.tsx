// A control's label that changes (Copy, then Copied) without the control changing its size:
// every form is laid out in one cell and only the current one is shown, so nothing beside or
// after the control moves under the pointer.
export function SteadyLabel({ labels, shown }: { labels: readonly string[]; shown: number }) {
  return (
    <span className="steady-label">
      {labels.map((label, i) => (
        <span key={i} className={i === shown ? undefined : 'steady-label-other'} aria-hidden={i === shown ? undefined : true}>
          {label}
        </span>
      ))}
    </span>
  );
}
