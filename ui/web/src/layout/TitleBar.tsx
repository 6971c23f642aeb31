import { useTranslation } from 'react-i18next';

import { getCurrentWindow } from '../bridge/bridge';
import { Icon } from '../components/Icon';

const logFailure = (what: string) => (e: unknown) => console.warn(`[window] ${what} failed`, e);

/** The interface's own title bar: a drag region with the product mark and window buttons. */
export function TitleBar() {
  const { t } = useTranslation();
  const win = getCurrentWindow();
  const mac = document.documentElement.dataset.platform === 'macos';
  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
    if (e.detail === 2) win.toggleMaximize().catch(logFailure('toggle maximize'));
    else win.startDragging().catch(logFailure('drag'));
  };
  return (
    <div className={`title-bar${mac ? ' is-mac' : ''}`} onPointerDown={onPointerDown} data-testid="title-bar">
      <div className="title-bar-brand">
        {!mac && <img className="title-bar-mark" src="/favicon.svg" alt="" draggable={false} />}
        <span>Venlox</span>
      </div>
      {!mac && (
        <div className="title-bar-buttons">
          <button type="button" aria-label={t('window.minimize')} onClick={() => win.minimize().catch(logFailure('minimize'))}>
            <Icon name="minus" size={14} />
          </button>
          <button type="button" aria-label={t('window.maximize')} onClick={() => win.toggleMaximize().catch(logFailure('maximize'))}>
            <Icon name="square" size={12} />
          </button>
          <button type="button" className="title-bar-close" aria-label={t('window.close')} onClick={() => win.close().catch(logFailure('close'))}>
            <Icon name="x" size={14} />
          </button>
        </div>
      )}
    </div>
  );
}

const EDGES = ['North', 'South', 'East', 'West', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast'] as const;

/** Invisible strips on the frameless window's edges that start a resize (Linux only). */
export function ResizeEdges() {
  if (document.documentElement.dataset.platform !== 'linux' || !document.documentElement.dataset.shell) return null;
  const win = getCurrentWindow();
  return (
    <>
      {EDGES.map((edge) => (
        <div
          key={edge}
          className={`resize-edge resize-${edge.toLowerCase()}`}
          onPointerDown={(e) => e.button === 0 && win.startResizeDragging(edge).catch(logFailure('resize'))}
        />
      ))}
    </>
  );
}
