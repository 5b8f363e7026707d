import { Loader2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router-dom';
import { openAccountPage } from '../api/account';

export function ProfileScreen() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [waiting, setWaiting] = useState(false);
  return (
    <section className="card stack" data-testid="profile-screen">
      <h1 style={{ margin: 0 }}>{t('profile_page_title')}</h1>
      <p className="muted">{t('profile_open_full_account_hint')}</p>
      <button
        type="button"
        className="btn block"
        disabled={waiting}
        onClick={() => {
          setWaiting(true);
          openAccountPage().finally(() => setWaiting(false));
        }}
      >
        {waiting && <Loader2 size={14} className="spin" />} {t('profile_open_full_account')}
      </button>
      <button type="button" className="btn ghost block" onClick={() => navigate('/settings')}>
        {t('profile_back_to_settings')}
      </button>
    </section>
  );
}
