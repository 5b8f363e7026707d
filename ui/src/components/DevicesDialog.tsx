import { X } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { type DeviceSession, listSessions, revokeSession } from '../api/auth';

export function DevicesDialog({ onClose }: { onClose(): void }) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<'loading' | 'error' | 'ready'>('loading');
  const [list, setList] = useState<DeviceSession[]>([]);
  const load = useCallback(() => {
    setState('loading');
    listSessions()
      .then((l) => {
        setList(l);
        setState('ready');
      })
      .catch(() => setState('error'));
  }, []);
  useEffect(load, [load]);
  const when = (s: string) => {
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? s : d.toLocaleString(i18n.language);
  };
  return (
    <div className="modal-back">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="devices-title">
        <button type="button" className="icon-btn close" aria-label={t('dialog_close')} onClick={onClose}>
          <X size={16} />
        </button>
        <h2 id="devices-title">{t('sessions_title')}</h2>
        {state === 'loading' && <p className="muted">{t('sessions_loading')}</p>}
        {state === 'error' && (
          <div className="stack">
            <p className="error-text">{t('sessions_load_error')}</p>
            <button type="button" className="btn secondary" onClick={load}>
              {t('update_retry')}
            </button>
          </div>
        )}
        {state === 'ready' && list.length === 0 && <p className="muted">{t('sessions_empty')}</p>}
        {state === 'ready' &&
          list.map((s) => (
            <div key={s.id} className="row between card">
              <div className="stack" style={{ gap: 2 }}>
                <strong>
                  {s.deviceLabel} {s.isCurrent && <span className="accent">· {t('sessions_current_badge')}</span>}
                </strong>
                <span className="muted">{when(s.lastActiveAt)}</span>
              </div>
              {!s.isCurrent && (
                <button
                  type="button"
                  className="btn ghost"
                  onClick={() =>
                    revokeSession(s.id)
                      .then(() => setList((l) => l.filter((x) => x.id !== s.id)))
                      .catch(() => undefined)
                  }
                >
                  {t('sessions_revoke')}
                </button>
              )}
            </div>
          ))}
      </div>
    </div>
  );
}
