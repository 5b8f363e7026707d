import { describe, expect, it } from 'vitest';
import type { NodeEntry } from './nodes';
import type { OrgProfile } from './org';
import { defaultSettings } from './settings';
import { buildTunnelRequest, formatBytes, routedCidrs } from './vpn';

describe('traffic format', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1500, '1.5 KB'],
    [999999, '1000 KB'],
    [1_000_000, '1 MB'],
    [2.5e12, '2.5 TB'],
    [5e15, '5000 TB'],
  ])('%d bytes shows %s', (v, text) => {
    expect(formatBytes(v)).toBe(text);
  });
});

const res = (kind: string, value: string) => ({ id: value, name: value, kind, value, ports: null, protocol: null, description: null });

describe('routed list', () => {
  it('takes cidr as is, host as /32, skips others and repeats', () => {
    expect(
      routedCidrs([
        res('cidr', '10.0.0.0/8'),
        res('host', '10.1.2.3'),
        res('host', '10.1.2.3'),
        res('domain', 'intranet.example'),
        res('cidr', '10.1.2.3/32'),
      ]),
    ).toEqual(['10.0.0.0/8', '10.1.2.3/32']);
    expect(routedCidrs([res('domain', 'a.example')])).toEqual([]);
  });
});

const node = (extra: Partial<NodeEntry> = {}): NodeEntry => ({
  id: 'n1',
  name: 'n1',
  countryCode: 'DE',
  ipAddress: '192.0.2.1',
  port: 443,
  sni: 'n1.example',
  status: 'online',
  currentLoad: 5,
  tunnelAddress: '10.8.0.2',
  tunnelPrefix: 24,
  tunnelDns: '10.8.0.1',
  tunnelMtu: 1380,
  quvoSecret: null,
  quvoPublicKey: null,
  ...extra,
});

const profile = (policy: Partial<OrgProfile['policy']>): OrgProfile => ({
  orgId: 'o1',
  orgName: 'Org',
  orgSlug: 'org',
  role: 'member',
  policy: {
    tunnelMode: 'split',
    alwaysOn: false,
    allowUserDisconnect: true,
    killSwitch: true,
    captivePortalGraceSecs: 0,
    dnsServers: [],
    blockDnsOverHttps: false,
    allowNodeChoice: true,
    ...policy,
  },
  branding: {
    productName: null,
    logoUrl: null,
    radius: null,
    density: null,
    forceColorScheme: null,
    tokens: { light: [], dark: [], state: [] },
    brandHex: null,
  },
  resources: [res('cidr', '10.0.0.0/8'), res('host', '10.1.2.3'), res('host', '10.1.2.3'), res('domain', 'intranet.example')],
});

describe('connection request', () => {
  it('leaves out what is absent: no secret, no key, no token', () => {
    const r = buildTunnelRequest(node(), defaultSettings, { profile: null, mode: 'personal' }, null);
    expect(Object.keys(r.config)).toEqual([
      'address', 'prefix', 'dns', 'mtu', 'killswitchEnabled', 'excludedApps', 'strongPrivacy',
      'cipherPreference', 'clientProfile', 'meshRoutePreference', 'tunnelLegs', 'tcpFlowIdleTimeoutSecs',
      'excludedDomains',
    ]);
  });

  it('sends strong privacy off on the direct route even when stored on', () => {
    const r = buildTunnelRequest(node(), { ...defaultSettings, strongPrivacy: true }, { profile: null, mode: 'personal' }, 't');
    expect(r.config.strongPrivacy).toBe(false);
    const r2 = buildTunnelRequest(
      node(),
      { ...defaultSettings, strongPrivacy: true, meshRoutePreference: 'server' },
      { profile: null, mode: 'personal' },
      't',
    );
    expect(r2.config.strongPrivacy).toBe(true);
  });

  it('applies the organisation only in corporate mode', () => {
    const settings = { ...defaultSettings, excludedDomains: ['own.example'] };
    const corp = buildTunnelRequest(node(), settings, { profile: profile({}), mode: 'corporate' }, null);
    expect(corp.config).toMatchObject({
      tunnelMode: 'split',
      routedCidrs: ['10.0.0.0/8', '10.1.2.3/32'],
      excludedDomains: ['own.example', 'intranet.example'],
      killswitchEnabled: true,
    });
    const personal = buildTunnelRequest(node(), settings, { profile: profile({}), mode: 'personal' }, null);
    expect(personal.config).not.toHaveProperty('tunnelMode');
    expect(personal.config).not.toHaveProperty('routedCidrs');
    expect(personal.config.excludedDomains).toEqual(['own.example']);
    expect(personal.config.killswitchEnabled).toBe(false);
  });
});
