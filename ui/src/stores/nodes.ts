import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { authorised } from '../api/auth';
import { ApiStatusError } from '../api/errors';
import { userIdFromToken } from '../api/token';
import { invoke } from '../bridge';
import { keys, storage } from '../lib/storage';
import { useOrg } from './org';

export interface NodeEntry {
  id: string;
  name: string;
  countryCode: string;
  ipAddress: string;
  port: number;
  sni: string;
  status: string;
  currentLoad: number;
  tunnelAddress: string;
  tunnelPrefix: number;
  tunnelDns: string;
  tunnelMtu: number;
  quvoSecret: string | null;
  quvoPublicKey: string | null;
}

export const cacheVersion = 2;
export const cacheMaxAgeMs = 604_800_000;
export const fastPathMaxAgeMs = 86_400_000;
export const manualRefreshGapMs = 30_000;

export type NodeScope = 'org' | 'personal' | null;
export type NodeError = 'server_list_unavailable' | 'server_list_access_denied';

interface CacheRecord {
  version: number;
  nodes: NodeEntry[];
  fetchedAt: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));
const nullableText = (v: unknown) => (typeof v === 'string' ? v : null);

export function mapNode(raw: Record<string, unknown>): NodeEntry {
  return {
    id: text(raw.id),
    name: text(raw.name),
    countryCode: text(raw.country_code),
    ipAddress: text(raw.ip_address),
    port: Number(raw.port),
    sni: text(raw.sni_domain),
    status: text(raw.status),
    currentLoad: Number(raw.current_load),
    tunnelAddress: text(raw.tunnel_address),
    tunnelPrefix: Number(raw.tunnel_prefix),
    tunnelDns: text(raw.tunnel_dns),
    tunnelMtu: Number(raw.tunnel_mtu),
    quvoSecret: nullableText(raw.quvo_secret),
    quvoPublicKey: nullableText(raw.quvo_static_public),
  };
}

export function cacheKey(scope: NodeScope, userId: string | null, orgId: string | null): string | null {
  if (!userId) return null;
  const orgPart = scope === 'org' ? orgId || 'unknown-org' : 'none';
  return `quvo_nodes_cache:v${cacheVersion}:${scope ?? 'default'}:${encodeURIComponent(userId)}:${encodeURIComponent(orgPart)}`;
}

function validEntry(n: unknown): n is NodeEntry {
  if (!n || typeof n !== 'object') return false;
  const e = n as Record<string, unknown>;
  const texts = ['id', 'name', 'countryCode', 'ipAddress', 'sni', 'status', 'tunnelAddress', 'tunnelDns'];
  if (!texts.every((k) => typeof e[k] === 'string')) return false;
  const port = e.port;
  if (!Number.isInteger(port) || (port as number) < 1 || (port as number) > 65535) return false;
  if (typeof e.currentLoad !== 'number' || !Number.isFinite(e.currentLoad)) return false;
  if (!Number.isInteger(e.tunnelPrefix) || !Number.isInteger(e.tunnelMtu)) return false;
  if (e.quvoSecret !== null) return false;
  return e.quvoPublicKey === null || typeof e.quvoPublicKey === 'string';
}

export function readCache(key: string | null, now = Date.now()): CacheRecord | null {
  if (!key) return null;
  const raw = storage.get(key);
  if (!raw) return null;
  try {
    const r = JSON.parse(raw);
    if (!r || r.version !== cacheVersion || !Array.isArray(r.nodes) || !r.nodes.every(validEntry)) return null;
    if (typeof r.fetchedAt !== 'number' || !Number.isFinite(r.fetchedAt)) return null;
    if (r.fetchedAt > now || now - r.fetchedAt > cacheMaxAgeMs) return null;
    return { version: r.version, nodes: r.nodes, fetchedAt: r.fetchedAt };
  } catch {
    return null;
  }
}

function writeCache(key: string | null, nodes: NodeEntry[], now: number): void {
  if (!key) return;
  const record: CacheRecord = { version: cacheVersion, nodes: nodes.map((n) => ({ ...n, quvoSecret: null })), fetchedAt: now };
  try {
    window.localStorage.setItem(key, JSON.stringify(record));
  } catch (e) {
    console.error('Could not persist the server list cache:', e);
  }
}

export function deleteObsoleteNodeCaches(): void {
  for (const k of ['quvo_nodes_cache', 'quvo_nodes_cache:org', 'quvo_nodes_cache:personal']) storage.remove(k);
}

export function currentScope(): { scope: NodeScope; orgId: string | null } {
  const { profile, mode } = useOrg.getState();
  if (!profile) return { scope: null, orgId: null };
  return { scope: mode === 'corporate' ? 'org' : 'personal', orgId: profile.orgId };
}

async function requestNodes(scope: NodeScope): Promise<NodeEntry[]> {
  const res = await authorised(scope ? `/nodes?scope=${scope}` : '/nodes');
  if (res.status !== 200) throw new ApiStatusError(res.status, `GET /nodes failed: ${res.status}`);
  const body = await res.json().catch(() => null);
  const list = Array.isArray(body) ? body : Array.isArray(body?.nodes) ? body.nodes : [];
  return list.filter((n: unknown) => n && typeof n === 'object').map(mapNode);
}

export async function measureLatency(n: NodeEntry): Promise<number> {
  const ms = await invoke<number>('measure_node_latency', { ip: n.ipAddress, port: n.port });
  return typeof ms === 'number' && Number.isFinite(ms) ? ms : Infinity;
}

// Every node probed at once; ties and all-failed go to the earlier node.
export async function chooseFastest(nodes: NodeEntry[], probe = measureLatency): Promise<NodeEntry | null> {
  if (nodes.length === 0) return null;
  const results = await Promise.all(nodes.map((n) => probe(n).catch(() => Infinity)));
  let best = 0;
  for (let i = 1; i < results.length; i++) if (results[i] < results[best]) best = i;
  if (Number.isFinite(results[best])) return nodes[best];
  let low = 0;
  for (let i = 1; i < nodes.length; i++) if (nodes[i].currentLoad < nodes[low].currentLoad) low = i;
  return nodes[low];
}

interface NodeState {
  nodes: NodeEntry[];
  selectedId: string | null;
  loading: boolean;
  error: NodeError | null;
  usingFallback: boolean;
  cacheFetchedAt: number | null;
  lastManualRefreshAt: number | null;
  loadNodes(force?: boolean): Promise<void>;
  refreshNodes(): Promise<void>;
  selectNode(id: string): void;
  getSelectedNode(): NodeEntry;
}

let generation = 0;

export const useNodes = create<NodeState>()(
  persist(
    (set, get) => ({
      nodes: [],
      selectedId: null,
      loading: false,
      error: null,
      usingFallback: false,
      cacheFetchedAt: null,
      lastManualRefreshAt: null,

      async loadNodes(force = false) {
        const { scope, orgId } = currentScope();
        const key = cacheKey(scope, userIdFromToken(storage.get(keys.token)), orgId);
        const gen = ++generation;
        const stale = () => {
          if (gen !== generation) return true;
          const now = currentScope();
          if (now.scope !== scope) return true;
          // A load begun without a token obtains one on the way; that alone
          // does not make it stale.
          return key !== null && cacheKey(now.scope, userIdFromToken(storage.get(keys.token)), now.orgId) !== key;
        };
        const cached = readCache(key);
        const cachedNodes = cached?.nodes ?? [];
        const selectedId = cachedNodes.some((n) => n.id === get().selectedId) ? get().selectedId : null;
        set({
          nodes: cachedNodes,
          selectedId,
          loading: true,
          error: null,
          usingFallback: false,
          cacheFetchedAt: cached?.fetchedAt ?? null,
        });
        const fast =
          !force &&
          cached !== null &&
          cachedNodes.length > 0 &&
          Date.now() - cached.fetchedAt < fastPathMaxAgeMs &&
          cachedNodes.every((n) => n.quvoPublicKey === null);
        if (fast) {
          set({ loading: false });
        } else {
          try {
            const fetched = (await requestNodes(scope)).filter((n) => n.sni !== '');
            if (stale()) return;
            const now = Date.now();
            writeCache(key, fetched, now);
            if (fetched.length > 0) set({ nodes: fetched, usingFallback: false, cacheFetchedAt: now, loading: false });
            else set({ nodes: [], error: 'server_list_unavailable', cacheFetchedAt: now, loading: false });
          } catch (e) {
            if (stale()) return;
            console.error('Failed to load nodes:', e);
            if (e instanceof ApiStatusError && (e.status === 401 || e.status === 403)) {
              set({
                nodes: [],
                selectedId: null,
                usingFallback: false,
                cacheFetchedAt: null,
                error: 'server_list_access_denied',
                loading: false,
              });
            } else if (cachedNodes.length > 0) {
              set({ nodes: cachedNodes, usingFallback: true, cacheFetchedAt: cached!.fetchedAt, loading: false });
            } else {
              set({ nodes: [], usingFallback: false, cacheFetchedAt: null, error: 'server_list_unavailable', loading: false });
            }
          }
        }
        const s = get();
        if (s.selectedId && s.nodes.some((n) => n.id === s.selectedId)) return;
        const chosen = await chooseFastest(s.nodes);
        if (!stale() && chosen) set({ selectedId: chosen.id });
      },

      async refreshNodes() {
        const s = get();
        if (s.loading) return;
        if (s.lastManualRefreshAt !== null && Date.now() - s.lastManualRefreshAt < manualRefreshGapMs) return;
        set({ lastManualRefreshAt: Date.now() });
        await get().loadNodes(true);
      },

      selectNode(id) {
        set({ selectedId: id });
      },

      getSelectedNode() {
        const { nodes, selectedId } = get();
        const n = nodes.find((x) => x.id === selectedId) ?? nodes[0];
        if (!n) throw new Error('getSelectedNode called with an empty node list: VpnControl.canConnect must be checked first');
        return n;
      },
    }),
    {
      name: keys.nodes,
      version: 0,
      storage: createJSONStorage(() => window.localStorage),
      partialize: (s) => ({ selectedId: s.selectedId }) as unknown as NodeState,
    },
  ),
);
