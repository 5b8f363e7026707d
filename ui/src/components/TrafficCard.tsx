import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useUsage } from '../stores/usage';
import { formatBytes, useTraffic, useVpnStatus } from '../stores/vpn';

export function TrafficCard() {
  const { t } = useTranslation();
  const rx = useTraffic((s) => s.rx);
  const tx = useTraffic((s) => s.tx);
  const status = useVpnStatus((s) => s.status);
  const used = useUsage((s) => s.usedBytes);
  const limit = useUsage((s) => s.limitBytes);

  useEffect(() => {
    if (status !== 'connected') return;
    useUsage.getState().startPeriodic();
    return () => useUsage.getState().stopPeriodic();
  }, [status]);

  const ratio = used !== null && limit ? Math.min(1, used / limit) : 0;
  return (
    <section className="card stack" data-testid="traffic-card">
      <div className="traffic">
        <div>
          <div className="muted">{t('rx')}</div>
          <div className="value" data-testid="rx">
            <bdi>{formatBytes(rx)}</bdi>
          </div>
        </div>
        <div>
          <div className="muted">{t('tx')}</div>
          <div className="value" data-testid="tx">
            <bdi>{formatBytes(tx)}</bdi>
          </div>
        </div>
      </div>
      {used !== null && (
        <div className="stack" data-testid="usage">
          <div className="row between">
            <span className="muted">{t('usage_label')}</span>
            <span>
              <bdi>{formatBytes(used)}</bdi> / <bdi>{limit ? formatBytes(limit) : t('usage_unlimited')}</bdi>
            </span>
          </div>
          {limit ? (
            <div className="bar">
              <div className={ratio >= 0.9 ? 'warn' : undefined} style={{ width: `${ratio * 100}%` }} />
            </div>
          ) : null}
        </div>
      )}
    </section>
  );
}
