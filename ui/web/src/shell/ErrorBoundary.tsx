import { Component, type ReactNode } from 'react';
import { withTranslation, type WithTranslation } from 'react-i18next';

import { DotBackdrop } from '../backdrop/DotBackdrop';
import { relaunch } from '../bridge/bridge';

class Boundary extends Component<WithTranslation & { children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('ErrorBoundary caught a render error:', error);
  }

  render() {
    const { t } = this.props;
    if (!this.state.failed) return this.props.children;
    return (
      <div className="gate-screen error-screen">
        <DotBackdrop algorithm="gameOfLife" speed={0.6} />
        <div className="gate-card" role="alert">
          <div className="tag danger">{t('errorBoundary.tag')}</div>
          <h1>{t('errorBoundary.title')}</h1>
          <p>{t('errorBoundary.body')}</p>
          <p>{t('errorBoundary.hint')}</p>
          <button
            type="button"
            className="btn btn-primary btn-md"
            onClick={() =>
              relaunch().catch((e) => {
                console.error('Could not relaunch:', e);
                window.location.reload();
              })
            }
          >
            {t('errorBoundary.restart')}
          </button>
        </div>
      </div>
    );
  }
}

export const ErrorBoundary = withTranslation()(Boundary);
