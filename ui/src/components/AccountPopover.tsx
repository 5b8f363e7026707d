import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuth } from '../stores/auth';
import { useUsage } from '../stores/usage';
import { SeedView } from './SeedView';

export function AccountPopover() {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [confirmReplace, setConfirmReplace] = useState(false);
  const auth = useAuth();
  const hasTelegram = useUsage((s) => s.hasTelegram);

  const toggle = () => {
    const next = !open;
    setOpen(next);
    if (next) {
      void useUsage.getState().refresh();
      void auth.loadSeed();
    }
  };
  const statusLine = hasTelegram
    ? auth.seed
      ? t('account_logged_in_telegram_with_seed')
      : t('account_logged_in_telegram')
    : t('account_logged_in_seed');
  const errorKey: Record<string, string> = {
    attach_failed: 'login_seed_attach_error',
    replace_failed: 'login_seed_replace_error',
    network_unavailable: 'login_network_unavailable',
  };
  return (
    <div style={{ position: 'relative', alignSelf: 'flex-end' }}>
      <button type="button" className="btn secondary" onClick={toggle} aria-expanded={open}>
        {t('account_button')}
      </button>
      {open && (
        <div className="card popover stack" role="dialog" aria-label={t('account_title')} data-testid="account-popover">
          <h3>{t('account_title')}</h3>
          <p className="muted">{statusLine}</p>
          {auth.seed ? (
            <>
              <span className="muted">{t('login_seed_current_label')}</span>
              <SeedView seed={auth.seed} />
            </>
          ) : auth.seedAlreadyExists ? (
            <>
              <p className="muted">{t('login_seed_already_exists')}</p>
              {confirmReplace ? (
                <div className="stack">
                  <p>{t('login_seed_replace_confirm')}</p>
                  <div className="row">
                    <button
                      type="button"
                      className="btn danger"
                      disabled={auth.seedLoading}
                      onClick={() => {
                        setConfirmReplace(false);
                        void auth.replaceSeed();
                      }}
                    >
                      {t('login_seed_replace_confirm_yes')}
                    </button>
                    <button type="button" className="btn ghost" onClick={() => setConfirmReplace(false)}>
                      {t('login_seed_replace_confirm_no')}
                    </button>
                  </div>
                </div>
              ) : (
                <button type="button" className="btn secondary" onClick={() => setConfirmReplace(true)}>
                  {t('login_seed_replace')}
                </button>
              )}
            </>
          ) : (
            <button type="button" className="btn secondary" disabled={auth.seedLoading} onClick={() => void auth.attachSeed()}>
              {t('login_seed_attach')}
            </button>
          )}
          {auth.seedError && errorKey[auth.seedError] && <p className="error-text">{t(errorKey[auth.seedError])}</p>}
          <button type="button" className="btn ghost" onClick={() => auth.logout()}>
            {t('account_logout')}
          </button>
        </div>
      )}
    </div>
  );
}
