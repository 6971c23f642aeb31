// Whether the window is in front of the user: focused and visible.
import { useEffect, useState } from 'react';

const isActive = () => typeof document !== 'undefined' && document.visibilityState === 'visible' && document.hasFocus();

export function useWindowActive(): boolean {
  const [active, setActive] = useState(isActive);
  useEffect(() => {
    const update = () => setActive(isActive());
    window.addEventListener('focus', update);
    window.addEventListener('blur', update);
    document.addEventListener('visibilitychange', update);
    return () => {
      window.removeEventListener('focus', update);
      window.removeEventListener('blur', update);
      document.removeEventListener('visibilitychange', update);
    };
  }, []);
  return active;
}
