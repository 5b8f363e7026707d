import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useOrg } from '../stores/org';

export function normaliseEnrollCode(text: string | null): string {
  return (text ?? '').replace(/[^A-Za-z0-9]/g, '').toUpperCase().slice(0, 8);
}

export function OrgEnrollDialog() {
  const { t } = useTranslation();
  const pending = useOrg((s) => s.pending);
  const enrolling = useOrg((s) => s.enrolling);
  const error = useOrg((s) => s.error);
  const [code, setCode] = useState('');

  useEffect(() => {
    setCode(normaliseEnrollCode(pending?.code ?? null));
  }, [pending?.slug, pending?.code]);

  if (!pending) return null;
  return (
    <div className="modal-back" style={{ zIndex: 200 }} data-testid="enroll-dialog">
      <div className="modal" role="dialog" aria-modal="true" aria-labelledby="enroll-title">
        <h2 id="enroll-title">{t('org_enroll_connecting_to', { name: pending.orgName })}</h2>
        <p className="muted">{t('org_enroll_explainer')}</p>
        <label className="field">
          {t('org_enroll_code_label')}
          <input
            type="text"
            autoFocus
            placeholder="XXXXXXXX"
            value={code}
            onChange={(e) => setCode(normaliseEnrollCode(e.target.value))}
          />
        </label>
        {error && <p className="error-text">{error === 'network_unavailable' ? t('login_network_unavailable') : error}</p>}
        <p className="muted">{t('org_enroll_disclosure')}</p>
        <div className="row">
          <button type="button" className="btn ghost" onClick={() => useOrg.getState().dismissPending()}>
            {t('org_enroll_cancel')}
          </button>
          <button
            type="button"
            className="btn"
            style={{ flex: 1 }}
            disabled={code.length !== 8 || enrolling}
            onClick={() => void useOrg.getState().enroll(code)}
          >
            {t('org_enroll_submit')}
          </button>
        </div>
      </div>
    </div>
  );
}
