import { create } from 'zustand';
import { authorised } from '../api/auth';
import { readJson } from '../api/client';
import { isNetworkUnavailable, NotEnrolledError } from '../api/errors';
import { keys, storage } from '../lib/storage';

export interface OrgPolicy {
  tunnelMode: string | null;
  alwaysOn: boolean;
  allowUserDisconnect: boolean;
  killSwitch: boolean;
  captivePortalGraceSecs: number;
  dnsServers: string[];
  blockDnsOverHttps: boolean;
  allowNodeChoice: boolean;
}
export type TokenPair = { name: string; value: string };
export interface OrgBranding {
  productName: string | null;
  logoUrl: string | null;
  radius: string | null;
  density: string | null;
  forceColorScheme: string | null;
  tokens: { light: TokenPair[]; dark: TokenPair[]; state: TokenPair[] };
  brandHex: string | null;
}
export interface OrgResource {
  id: string;
  name: string;
  kind: string;
  value: string;
  ports: unknown;
  protocol: unknown;
  description: unknown;
}
export interface OrgProfile {
  orgId: string | null;
  orgName: string;
  orgSlug: string;
  role: string;
  policy: OrgPolicy;
  branding: OrgBranding;
  resources: OrgResource[];
}
export type AccountMode = 'corporate' | 'personal';

const obj = (v: unknown): Record<string, unknown> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown): string | null => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : null);

function tokenList(v: unknown): TokenPair[] {
  if (Array.isArray(v)) {
    return v.flatMap((e) => {
      if (Array.isArray(e) && e.length >= 2) return [{ name: String(e[0]), value: String(e[1]) }];
      const o = obj(e);
      if (typeof o.name === 'string' && o.value !== undefined) return [{ name: o.name, value: String(o.value) }];
      return [];
    });
  }
  // Also accept a name→value object.
  return Object.entries(obj(v)).map(([name, value]) => ({ name, value: String(value) }));
}

export function mapProfile(raw: unknown): OrgProfile {
  const p = obj(raw);
  const org = obj(p.organization);
  const pol = obj(p.policy);
  const br = obj(p.branding);
  const tokens = obj(br.tokens);
  const grace = Number(pol.captive_portal_grace_secs);
  return {
    orgId: str(org.id),
    orgName: str(org.name) ?? '',
    orgSlug: str(org.slug) ?? '',
    role: str(p.role) ?? 'member',
    policy: {
      tunnelMode: str(pol.tunnel_mode),
      alwaysOn: pol.always_on === true,
      allowUserDisconnect: pol.allow_user_disconnect !== false,
      killSwitch: pol.kill_switch === true,
      captivePortalGraceSecs: Number.isFinite(grace) && grace >= 0 ? grace : 0,
      dnsServers: Array.isArray(pol.dns_servers) ? pol.dns_servers.map(String) : [],
      blockDnsOverHttps: pol.block_dns_over_https === true,
      allowNodeChoice: pol.allow_node_choice !== false,
    },
    branding: {
      productName: str(br.product_name),
      logoUrl: str(br.logo_url),
      radius: str(br.radius),
      density: str(br.density),
      forceColorScheme: str(br.force_color_scheme),
      tokens: { light: tokenList(tokens.light), dark: tokenList(tokens.dark), state: tokenList(tokens.state) },
      brandHex: str(tokens.brand_hex),
    },
    resources: Array.isArray(p.resources)
      ? p.resources.map((r) => {
          const o = obj(r);
          return {
            id: str(o.id) ?? '',
            name: str(o.name) ?? '',
            kind: str(o.kind) ?? '',
            value: str(o.value) ?? '',
            ports: o.ports,
            protocol: o.protocol,
            description: o.description,
          };
        })
      : [],
  };
}

// ---- Organisation theme ----

const radii: Record<string, string> = { none: '0rem', sm: '0.375rem', md: '0.5rem', lg: '0.625rem', xl: '1rem' };
const densities: Record<string, string> = { comfortable: '1', compact: '0.85' };
const tokenName = /^--[A-Za-z0-9-]+$/;
const themeId = 'quvo-org-theme';

export function radiusValue(r: string | null): string {
  return (r && radii[r]) || radii.lg;
}
export function densityValue(d: string | null): string {
  return (d && densities[d]) || densities.comfortable;
}

// Builds the style element through the CSSOM: each variable is set with
// setProperty, so a hostile value cannot close its rule or the element.
export function applyOrgTheme(b: OrgBranding): void {
  removeOrgTheme();
  const el = document.createElement('style');
  el.id = themeId;
  document.head.append(el);
  const sheet = el.sheet;
  if (!sheet) return;
  sheet.insertRule(':root {}', 0);
  sheet.insertRule('html { font-size: calc(100% * var(--quvo-density, 1)); }', 1);
  sheet.insertRule('.dark {}', 2);
  const root = (sheet.cssRules[0] as CSSStyleRule).style;
  const dark = (sheet.cssRules[2] as CSSStyleRule).style;
  const put = (style: CSSStyleDeclaration, list: TokenPair[]) => {
    for (const t of list) {
      if (!tokenName.test(t.name)) {
        console.warn('Organisation theme: ignored style variable', JSON.stringify(t.name));
        continue;
      }
      style.setProperty(t.name, t.value);
    }
  };
  put(root, b.tokens.light);
  put(root, b.tokens.state);
  root.setProperty('--radius', radiusValue(b.radius));
  root.setProperty('--quvo-density', densityValue(b.density));
  put(dark, b.tokens.dark);
}

export function removeOrgTheme(): void {
  document.getElementById(themeId)?.remove();
}

// ---- API ----

async function getProfile(): Promise<OrgProfile> {
  // 404 is the API's answer "no organisation", not a base to fall back from.
  const res = await authorised('/org/profile', {}, { answers: [404] });
  if (res.status === 404) throw new NotEnrolledError();
  if (!res.ok) throw new Error(`GET /org/profile failed: ${res.status}`);
  return mapProfile((await readJson(res)).profile);
}

async function lookup(slug: string): Promise<{ name: string }> {
  const res = await authorised(`/org/lookup?org=${encodeURIComponent(slug)}`, {}, { answers: [404] });
  if (res.status === 404) throw new NotEnrolledError();
  if (!res.ok) throw new Error(`GET /org/lookup failed: ${res.status}`);
  const a = await readJson(res);
  return { name: typeof a.name === 'string' && a.name ? a.name : slug };
}

async function errorText(res: Response, fallback: string): Promise<string> {
  const a = await readJson(res);
  if (typeof a.error === 'string' && a.error) return a.error;
  if (typeof a.message === 'string' && a.message) return a.message;
  return fallback;
}

function initialMode(): AccountMode {
  try {
    if (window.localStorage.getItem(keys.accountModeSelected) === 'true')
      return window.localStorage.getItem(keys.accountMode) === 'corporate' ? 'corporate' : 'personal';
  } catch {
    /* personal */
  }
  return 'personal';
}

interface OrgState {
  profile: OrgProfile | null;
  loading: boolean;
  enrolling: boolean;
  leaving: boolean;
  error: string | null;
  pending: { slug: string; orgName: string; code: string | null } | null;
  mode: AccountMode;
  init(): Promise<void>;
  setMode(mode: AccountMode): void;
  openEnrollLink(slug: string, code: string | null): Promise<void>;
  dismissPending(): void;
  enroll(code: string): Promise<void>;
  leave(): Promise<void>;
}

function themeFor(profile: OrgProfile | null, mode: AccountMode): void {
  if (profile && mode === 'corporate') applyOrgTheme(profile.branding);
  else removeOrgTheme();
}

export const useOrg = create<OrgState>()((set, get) => ({
  profile: null,
  loading: true,
  enrolling: false,
  leaving: false,
  error: null,
  pending: null,
  mode: initialMode(),

  async init() {
    set({ loading: true });
    try {
      const profile = await getProfile();
      themeFor(profile, get().mode);
      set({ profile, loading: false, error: null });
    } catch (e) {
      if (e instanceof NotEnrolledError) {
        removeOrgTheme();
        set({ profile: null, loading: false, error: null });
      } else if (isNetworkUnavailable(e)) {
        set({ loading: false });
      } else {
        set({ loading: false, error: e instanceof Error ? e.message : String(e) });
      }
    }
  },

  setMode(mode) {
    const { profile } = get();
    if (!profile) return;
    storage.set(keys.accountMode, mode);
    storage.set(keys.accountModeSelected, 'true');
    themeFor(profile, mode);
    set({ mode });
  },

  async openEnrollLink(slug, code) {
    if (get().profile?.orgSlug === slug) return;
    let orgName = slug;
    try {
      orgName = (await lookup(slug)).name;
    } catch {
      /* named by the slug */
    }
    set({ pending: { slug, orgName, code }, error: null });
  },

  dismissPending() {
    set({ pending: null, error: null });
  },

  async enroll(code) {
    set({ enrolling: true, error: null });
    try {
      const res = await authorised('/org/enroll', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code }),
      });
      if (!res.ok) throw new Error(await errorText(res, `POST /org/enroll failed: ${res.status}`));
      const profile = mapProfile((await readJson(res)).profile);
      storage.set(keys.accountMode, 'personal');
      storage.remove(keys.accountModeSelected);
      removeOrgTheme();
      set({ profile, mode: 'personal', enrolling: false, pending: null });
    } catch (e) {
      set({ enrolling: false, error: isNetworkUnavailable(e) ? 'network_unavailable' : e instanceof Error ? e.message : String(e) });
    }
  },

  async leave() {
    set({ leaving: true });
    try {
      const res = await authorised('/org/leave', { method: 'POST' });
      if (!res.ok) throw new Error(await errorText(res, `POST /org/leave failed: ${res.status}`));
      removeOrgTheme();
      set({ profile: null, leaving: false });
    } catch (e) {
      set({ leaving: false, error: e instanceof Error ? e.message : String(e) });
    }
  },
}));

// Policy questions; all false outside corporate mode.
export function corporate(s: { profile: OrgProfile | null; mode: AccountMode }): OrgProfile | null {
  return s.profile && s.mode === 'corporate' ? s.profile : null;
}
export const policyKillSwitch = (s: Parameters<typeof corporate>[0]) => corporate(s)?.policy.killSwitch === true;
export const connectionLocked = (s: Parameters<typeof corporate>[0]) => {
  const p = corporate(s)?.policy;
  return !!p && p.alwaysOn && !p.allowUserDisconnect;
};
export const nodeChoiceLocked = (s: Parameters<typeof corporate>[0]) => {
  const p = corporate(s)?.policy;
  return !!p && !p.allowNodeChoice;
};
export const dnsManaged = (s: Parameters<typeof corporate>[0]) => {
  const p = corporate(s)?.policy;
  return !!p && (p.dnsServers.length > 0 || p.blockDnsOverHttps);
};
