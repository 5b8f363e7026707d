import { Power } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { useAuth } from '../stores/auth';
import { useNodes } from '../stores/nodes';
import { connectionLocked, useOrg } from '../stores/org';
import { nodeNeedsRefresh, toggleVpn, useVpnStatus } from '../stores/vpn';

export function useCanConnect(): boolean {
  const loggedIn = useAuth((s) => s.isLoggedIn);
  const nodes = useNodes((s) => s.nodes);
  const selectedId = useNodes((s) => s.selectedId);
  const loading = useNodes((s) => s.loading);
  const selected = nodes.find((n) => n.id === selectedId) ?? nodes[0];
  return loggedIn && nodes.length > 0 && !loading && !nodeNeedsRefresh(selected);
}

function useHintKey(): string | null {
  const loggedIn = useAuth((s) => s.isLoggedIn);
  const { nodes, selectedId, loading, error } = useNodes();
  const selected = nodes.find((n) => n.id === selectedId) ?? nodes[0];
  if (!loggedIn) return 'connect_hint_login';
  if (error === 'server_list_access_denied') return 'connect_hint_session_expired';
  if (error === 'server_list_unavailable' || (nodes.length === 0 && !loading)) return 'connect_hint_nodes_unavailable';
  if (loading) return 'connect_hint_checking';
  if (nodeNeedsRefresh(selected)) return 'connect_hint_node_refresh';
  return null;
}

export function VpnControl() {
  const { t } = useTranslation();
  const status = useVpnStatus((s) => s.status);
  const canConnect = useCanConnect();
  const hint = useHintKey();
  const locked = useOrg(connectionLocked);
  const alwaysOn = useOrg((s) => (s.profile && s.mode === 'corporate' ? s.profile.policy : null));

  // Always-on: arm the grace timer while idle and connectable; any change of
  // its inputs disarms it and evaluates again.
  useEffect(() => {
    if (!alwaysOn?.alwaysOn || !canConnect || status !== 'idle') return;
    const timer = setTimeout(() => {
      if (useVpnStatus.getState().status === 'idle') void toggleVpn();
    }, alwaysOn.captivePortalGraceSecs * 1000);
    return () => clearTimeout(timer);
  }, [alwaysOn, canConnect, status]);

  const word = status === 'connected' ? t('connected') : status === 'connecting' ? t('connecting') : t('disconnected');
  const orbClass = ['orb', status === 'connecting' ? 'connecting' : '', status !== 'idle' && locked ? 'locked' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <section className="orb-wrap" data-testid="vpn-control">
      {canConnect ? (
        <button type="button" className={orbClass} aria-label={t('connect_orb_label')} data-testid="orb" onClick={() => void toggleVpn()}>
          {status !== 'idle' && (
            <svg className="arcs" viewBox="0 0 194 194" aria-hidden="true">
              <circle cx="97" cy="97" r="94" strokeDasharray="200 100" />
              <circle cx="97" cy="97" r="80" strokeDasharray="120 140" />
            </svg>
          )}
          <Power size={56} />
        </button>
      ) : (
        <div className="orb disabled" data-testid="orb-disabled" aria-disabled="true">
          <Power size={56} />
        </div>
      )}
      <div className="muted">{t('status_label')}</div>
      <div className={`status-word ${status}`} data-testid="status-word">
        {word}
      </div>
      {status !== 'idle' && locked && <div className="hint">{t('org_leave_blocked')}</div>}
      {!canConnect && hint && (
        <div className="hint" data-testid="connect-hint">
          {t(hint)}
        </div>
      )}
    </section>
  );
}
