import { useTranslation } from 'react-i18next';
import { type AccountMode, useOrg } from '../stores/org';
import { useUsage } from '../stores/usage';
import { useVpnStatus } from '../stores/vpn';

export function ModeSwitch() {
  const { t } = useTranslation();
  const profile = useOrg((s) => s.profile);
  const mode = useOrg((s) => s.mode);
  const status = useVpnStatus((s) => s.status);
  if (!profile) return null;
  const busy = status !== 'idle';
  const choose = (m: AccountMode) => {
    if (m === mode) return;
    useOrg.getState().setMode(m);
    void useUsage.getState().refresh();
  };
  return (
    <section className="card stack" data-testid="mode-switch">
      <span className="muted">{t('mode_switch_title')}</span>
      <div className="toggle-group">
        <button type="button" aria-pressed={mode === 'corporate'} disabled={busy} onClick={() => choose('corporate')}>
          {t('mode_corporate')}
        </button>
        <button type="button" aria-pressed={mode === 'personal'} disabled={busy} onClick={() => choose('personal')}>
          {t('mode_personal')}
        </button>
      </div>
      {busy && <span className="muted">{t('mode_switch_disconnect_first')}</span>}
    </section>
  );
}
