import { Component, type ErrorInfo, type ReactNode } from 'react';
import i18n from '../i18n';

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('[ErrorBoundary]', error, info.componentStack);
  }

  render() {
    if (!this.state.error) return this.props.children;
    const t = i18n.t.bind(i18n);
    return (
      <div role="alert" style={{ padding: 24, color: '#f4f4f8', fontFamily: 'system-ui' }}>
        <h1>{t('error_boundary_title')}</h1>
        <p>{t('error_boundary_desc')}</p>
        <button
          type="button"
          className="btn"
          onClick={() => {
            this.setState({ error: null });
            window.location.reload();
          }}
        >
          {t('error_boundary_reload')}
        </button>
      </div>
    );
  }
}
