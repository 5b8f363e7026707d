import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { resetReachability, useReachability } from '../api/reachability';
import { DevicesDialog } from '../components/DevicesDialog';
import { chosenLanguage, languages } from '../i18n';
import { dnsManaged, policyKillSwitch, useOrg } from '../stores/org';
import {
  cipherPreferences,
  clientProfiles,
  idleTimeouts,
  meshRoutes,
  parseDomainList,
  useSettings,
} from '../stores/settings';

const cipherLabels: Record<string, string> = {
  'aes-128-gcm': 'AES-128-GCM',
  'aes-256-gcm': 'AES-256-GCM',
  'chacha20-poly1305': 'ChaCha20-Poly1305',
  'aegis-128l': 'AEGIS-128L',
  'aegis-256x4': 'AEGIS-256X4',
};

function Switch({ label, desc, checked, disabled, onChange, testId }: {
  label: string;
  desc?: string;
  checked: boolean;
  disabled?: boolean;
  onChange(v: boolean): void;
  testId?: string;
}) {
  return (
    <label className="switch-row">
      <span className="stack" style={{ gap: 2 }}>
        <strong>{label}</strong>
        {desc && <span className="muted">{desc}</span>}
      </span>
      <input type="checkbox" data-testid={testId} checked={checked} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

function OrgCard() {
  const { t } = useTranslation();
  const { profile, mode, leaving } = useOrg();
  if (!profile) return null;
  const blocked = profile.policy.alwaysOn && !profile.policy.allowUserDisconnect;
  return (
    <section className="card stack" data-testid="org-card">
      <span className="accent">{t('org_managed_badge')}</span>
      <strong>{profile.branding.productName || profile.orgName}</strong>
      <span className="muted">{t(`org_role_${['owner', 'admin'].includes(profile.role) ? profile.role : 'member'}`)}</span>
      <span className="muted">
        {mode === 'corporate' ? t('org_managed_scope', { count: profile.resources.length }) : t('org_mode_personal_note')}
      </span>
      <button type="button" className="btn ghost" disabled={leaving || blocked} onClick={() => void useOrg.getState().leave()}>
        {t('org_leave')}
      </button>
      {blocked && <span className="muted">{t('org_leave_blocked')}</span>}
    </section>
  );
}

const noServers: string[] = [];

function ExcludedDomains() {
  const { t } = useTranslation();
  const list = useSettings((s) => s.excludedDomains);
  const managed = useOrg(dnsManaged);
  const servers = useOrg((s) => s.profile?.policy.dnsServers ?? noServers);
  const [text, setText] = useState(list.join(', '));
  useEffect(() => {
    if (JSON.stringify(parseDomainList(text)) !== JSON.stringify(list)) setText(list.join(', '));
    // Only a change from elsewhere rewrites the text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list]);
  return (
    <label className="field">
      {t('excluded_domains')}
      <textarea
        value={text}
        disabled={managed}
        placeholder={t('excluded_domains_placeholder')}
        onChange={(e) => {
          setText(e.target.value);
          useSettings.getState().setExcludedDomains(parseDomainList(e.target.value));
        }}
      />
      {managed && <span className="muted">{t('org_managed_dns_hint', { servers: servers.length ? servers.join(', ') : '—' })}</span>}
    </label>
  );
}

export function SettingsScreen() {
  const { t, i18n } = useTranslation();
  const s = useSettings();
  const phase = useReachability((r) => r.phase);
  const orgKill = useOrg(policyKillSwitch);
  const [devices, setDevices] = useState(false);
  const direct = s.meshRoutePreference === 'direct';
  return (
    <>
      <OrgCard />
      <section className="card stack" data-testid="settings-network">
        <h2>{t('section_network')}</h2>
        <label className="field">
          {t('backend_source')}
          <span className="muted">{t('backend_source_desc')}</span>
          <select
            value={s.backendSourceMode}
            onChange={(e) => {
              s.setBackendSourceMode(e.target.value as 'automatic' | 'mirror-only');
              resetReachability();
            }}
          >
            <option value="automatic">{t('backend_source_auto')}</option>
            <option value="mirror-only">{t('backend_source_mirror_only')}</option>
          </select>
          <span className="muted" data-testid="backend-state">
            {t(`backend_state_${phase}`)}
          </span>
        </label>
        <Switch
          label={t('kill_switch')}
          desc={orgKill ? t('org_managed_locked_hint') : t('kill_switch_desc')}
          checked={orgKill || s.killSwitch}
          disabled={orgKill}
          onChange={s.setKillSwitch}
          testId="kill-switch"
        />
        <Switch
          label={t('strong_privacy')}
          desc={direct ? t('strong_privacy_direct_disabled') : t('strong_privacy_desc')}
          checked={s.strongPrivacy}
          disabled={direct}
          onChange={s.setStrongPrivacy}
          testId="strong-privacy"
        />
        <label className="field">
          {t('client_profile')}
          <span className="muted">{t('client_profile_desc')}</span>
          <select value={s.clientProfile} onChange={(e) => s.setClientProfile(e.target.value)}>
            {clientProfiles.map((p) => (
              <option key={p} value={p}>
                {t(`client_profile_${p}`)}
              </option>
            ))}
          </select>
          <span className="muted">{t(`client_profile_${s.clientProfile}_desc`)}</span>
        </label>
        <label className="field">
          {t('cipher_preference')}
          <span className="muted">{t('cipher_preference_desc')}</span>
          <select value={s.cipherPreference} onChange={(e) => s.setCipherPreference(e.target.value)}>
            {cipherPreferences.map((c) => (
              <option key={c} value={c}>
                {c === 'auto' ? t('cipher_auto') : cipherLabels[c]}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          {t('mesh_route_preference')}
          <span className="muted">{t('mesh_route_preference_desc')}</span>
          <select value={s.meshRoutePreference} data-testid="route-mode" onChange={(e) => s.setMeshRoutePreference(e.target.value)}>
            {meshRoutes.map((r) => (
              <option key={r} value={r}>
                {r === 'server'
                  ? t('mesh_route_server')
                  : r === 'direct'
                    ? t('mesh_route_direct')
                    : r === 'two-hop'
                      ? t('mesh_route_two_hop')
                      : t('mesh_route_x_hop', { count: Number(r.slice('x-hop-'.length)) })}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          {t('tunnel_legs')}
          <span className="muted">{t('tunnel_legs_desc', { max: 10 })}</span>
          <select value={s.tunnelLegs} onChange={(e) => s.setTunnelLegs(Number(e.target.value))}>
            {Array.from({ length: 10 }, (_, i) => i + 1).map((n) => (
              <option key={n} value={n}>
                {n === 4 ? t('tunnel_legs_default', { count: 4 }) : n}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          {t('tcp_flow_idle_timeout')}
          <span className="muted">{t('tcp_flow_idle_timeout_desc')}</span>
          <select value={s.tcpFlowIdleTimeoutSecs} onChange={(e) => s.setTcpFlowIdleTimeoutSecs(Number(e.target.value))}>
            {idleTimeouts.map((v) => (
              <option key={v} value={v}>
                {v === 0 ? t('tcp_flow_idle_timeout_none') : t('tcp_flow_idle_timeout_value', { seconds: v })}
              </option>
            ))}
          </select>
        </label>
        <ExcludedDomains />
      </section>
      <section className="card stack">
        <h2>{t('section_account')}</h2>
        <button type="button" className="btn secondary" onClick={() => setDevices(true)}>
          {t('sessions_menu')}
        </button>
      </section>
      <section className="card stack">
        <h2>{t('section_interface')}</h2>
        <Switch
          label={t('reduce_motion')}
          desc={t('reduce_motion_desc')}
          checked={s.reduceMotion}
          onChange={s.setReduceMotion}
          testId="reduce-motion"
        />
        <label className="field">
          {t('language_toggle')}
          <select data-testid="language" value={chosenLanguage(i18n.language)} onChange={(e) => void i18n.changeLanguage(e.target.value)}>
            {languages.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
      </section>
      {devices && <DevicesDialog onClose={() => setDevices(false)} />}
    </>
  );
}
