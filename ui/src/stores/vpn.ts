import { create } from 'zustand';
import { invoke, listen, plugin } from '../bridge';
import { setSessionLostHandler } from '../api/auth';
import { getFreshStoredToken } from '../api/token';
import { useAuth } from './auth';
import { type NodeEntry, useNodes } from './nodes';
import { corporate, type OrgResource, policyKillSwitch, useOrg } from './org';
import { type SettingsValues, useSettings } from './settings';

export type VpnStatus = 'idle' | 'connecting' | 'connected';
const statuses: readonly string[] = ['idle', 'connecting', 'connected'];

interface VpnStatusState {
  status: VpnStatus;
  unlisten: (() => void) | null;
  setStatus(s: VpnStatus): void;
  init(): Promise<void>;
}

export const useVpnStatus = create<VpnStatusState>()((set, get) => ({
  status: 'idle',
  unlisten: null,
  setStatus: (status) => set({ status }),
  async init() {
    if (get().unlisten) return;
    let eventArrived = false;
    try {
      const unlisten = listen('status-change', (p) => {
        const s = (p as { status?: unknown } | null)?.status;
        if (typeof s === 'string' && statuses.includes(s)) {
          eventArrived = true;
          set({ status: s as VpnStatus });
        }
      });
      set({ unlisten });
    } catch (e) {
      console.error('Init error:', e);
      return;
    }
    let answered: VpnStatus = 'idle';
    try {
      const r = await invoke<{ status?: unknown }>(plugin('vpn', 'check_actual_vpn_status'));
      if (typeof r?.status === 'string' && statuses.includes(r.status)) answered = r.status as VpnStatus;
    } catch {
      /* counts as idle */
    }
    // A fresh event always wins over the slower query.
    if (!eventArrived) set({ status: answered });
  },
}));

interface TrafficState {
  rx: number;
  tx: number;
  unlisten: (() => void) | null;
  init(): void;
}

export const useTraffic = create<TrafficState>()((set, get) => ({
  rx: 0,
  tx: 0,
  unlisten: null,
  init() {
    if (get().unlisten) return;
    try {
      const unlisten = listen('traffic-stats', (p) => {
        const o = (p ?? {}) as { rxBytes?: unknown; txBytes?: unknown };
        set({ rx: Number(o.rxBytes) || 0, tx: Number(o.txBytes) || 0 });
      });
      set({ unlisten });
    } catch (e) {
      console.error('Traffic stats init error:', e);
    }
  },
}));

export function formatBytes(v: number): string {
  if (!(v > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (i < units.length - 1 && v >= 1000 ** (i + 1)) i++;
  const n = Math.round((v / 1000 ** i) * 10) / 10;
  return `${String(n)} ${units[i]}`;
}

export function routedCidrs(resources: OrgResource[]): string[] {
  const out: string[] = [];
  for (const r of resources) {
    const entry = r.kind === 'cidr' ? r.value : r.kind === 'host' ? `${r.value}/32` : null;
    if (entry !== null && !out.includes(entry)) out.push(entry);
  }
  return out;
}

export interface TunnelRequest {
  config: Record<string, unknown>;
  ip: string;
  port: number;
  sni: string;
}

export function buildTunnelRequest(
  node: NodeEntry,
  settings: SettingsValues,
  org: Parameters<typeof corporate>[0],
  token: string | null,
): TunnelRequest {
  const corp = corporate(org);
  const config: Record<string, unknown> = {
    address: node.tunnelAddress,
    prefix: node.tunnelPrefix,
    dns: node.tunnelDns,
    mtu: node.tunnelMtu,
    killswitchEnabled: settings.killSwitch || policyKillSwitch(org),
    excludedApps: [...settings.excludedApps],
    strongPrivacy: settings.meshRoutePreference === 'direct' ? false : settings.strongPrivacy,
    cipherPreference: settings.cipherPreference,
    clientProfile: settings.clientProfile,
    meshRoutePreference: settings.meshRoutePreference,
    tunnelLegs: settings.tunnelLegs,
    tcpFlowIdleTimeoutSecs: settings.tcpFlowIdleTimeoutSecs,
  };
  if (token) config.authToken = token;
  if (node.quvoSecret) config.nodeSecret = node.quvoSecret;
  if (node.quvoPublicKey) config.nodePublicKey = node.quvoPublicKey;
  if (corp) {
    if (corp.policy.tunnelMode !== null) config.tunnelMode = corp.policy.tunnelMode;
    config.routedCidrs = routedCidrs(corp.resources);
  }
  config.excludedDomains = [
    ...settings.excludedDomains,
    ...(corp ? corp.resources.filter((r) => r.kind === 'domain').map((r) => r.value) : []),
  ];
  return { config, ip: node.ipAddress, port: node.port, sni: node.sni };
}

export function nodeNeedsRefresh(n: NodeEntry | undefined): boolean {
  return !!n && n.quvoPublicKey !== null && n.quvoPublicKey !== '' && !n.quvoSecret;
}

export function selectedOrFirst(): NodeEntry | undefined {
  const { nodes, selectedId } = useNodes.getState();
  return nodes.find((n) => n.id === selectedId) ?? nodes[0];
}

export function canConnectNow(): boolean {
  const { nodes, loading } = useNodes.getState();
  return useAuth.getState().isLoggedIn && nodes.length > 0 && !loading && !nodeNeedsRefresh(selectedOrFirst());
}

export async function toggleVpn(): Promise<void> {
  if (!canConnectNow()) return;
  const { status, setStatus } = useVpnStatus.getState();
  const org = useOrg.getState();
  const locked = (() => {
    const p = corporate(org)?.policy;
    return !!p && p.alwaysOn && !p.allowUserDisconnect;
  })();
  if (status !== 'idle' && locked) return;
  try {
    if (status === 'idle') {
      setStatus('connecting');
      const node = useNodes.getState().getSelectedNode();
      const req = buildTunnelRequest(node, useSettings.getState(), org, getFreshStoredToken());
      await invoke(plugin('vpn', 'start_vpn'), { config: req.config, ip: req.ip, port: req.port, sni: req.sni });
    } else {
      await invoke(plugin('vpn', 'stop_vpn'));
    }
  } catch (e) {
    console.error('VPN Toggle Error:', e);
    useVpnStatus.getState().setStatus('idle');
  }
}

export function registerSessionLostHandler(): void {
  setSessionLostHandler(({ refusedSeed }) => {
    if (!useAuth.getState().isLoggedIn) return;
    useAuth.getState().sessionLost(refusedSeed);
    useVpnStatus.getState().setStatus('idle');
    invoke(plugin('vpn', 'stop_vpn')).catch(() => undefined);
  });
}
