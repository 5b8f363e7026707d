import { RefreshCw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { flagUrl } from '../lib/flags';
import { manualRefreshGapMs, useNodes } from '../stores/nodes';
import { nodeChoiceLocked, useOrg } from '../stores/org';
import { nodeNeedsRefresh, useVpnStatus } from '../stores/vpn';

export function NodeSelector() {
  const { t, i18n } = useTranslation();
  const { nodes, selectedId, loading, error, usingFallback, cacheFetchedAt, lastManualRefreshAt } = useNodes();
  const status = useVpnStatus((s) => s.status);
  const locked = useOrg(nodeChoiceLocked);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1_000);
    return () => clearInterval(timer);
  }, []);
  const throttled = lastManualRefreshAt !== null && now - lastManualRefreshAt < manualRefreshGapMs;
  const selected = nodes.find((n) => n.id === selectedId);
  const disabled = loading || status !== 'idle' || locked;
  const flag = selected ? flagUrl(selected.countryCode) : null;
  return (
    <section className="card stack" data-testid="node-selector">
      <div className="row">
        {flag && <img className="flag" src={flag} alt="" />}
        <select
          aria-label={t('select_location_placeholder')}
          value={selected ? selected.id : ''}
          disabled={disabled}
          onChange={(e) => useNodes.getState().selectNode(e.target.value)}
        >
          <option value="" disabled>
            {loading ? t('loading_servers') : t('select_location_placeholder')}
          </option>
          {nodes.map((n) => (
            <option key={n.id} value={n.id}>
              {`${n.name} — ${n.currentLoad}%`}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="icon-btn"
          aria-label={t('nodes_refresh')}
          disabled={loading || throttled}
          onClick={() => void useNodes.getState().refreshNodes()}
        >
          <RefreshCw size={16} className={loading ? 'spin' : undefined} />
        </button>
      </div>
      {error === 'server_list_unavailable' && <p className="error-text">{t('nodes_load_failed')}</p>}
      {error === 'server_list_access_denied' && <p className="error-text">{t('nodes_access_denied')}</p>}
      {usingFallback && cacheFetchedAt !== null && (
        <p className="muted" data-testid="cached-note">
          {t('nodes_using_cached_list', { date: new Date(cacheFetchedAt).toLocaleString(i18n.language) })}
        </p>
      )}
      {usingFallback && nodeNeedsRefresh(selected) && <p className="muted">{t('nodes_refresh_for_connection')}</p>}
    </section>
  );
}
