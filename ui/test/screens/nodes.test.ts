import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, node, open, signedIn } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});
beforeEach(async () => {
  await control('reset');
});

const day = 86_400_000;
// A cached entry as the page writes it: secrets are never stored.
const cached = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `Cached ${id}`,
  countryCode: 'NL',
  ipAddress: '192.0.2.50',
  port: 443,
  sni: 'c.quillvane.example',
  status: 'online',
  currentLoad: 12,
  tunnelAddress: '10.8.0.2',
  tunnelPrefix: 24,
  tunnelDns: '10.8.0.1',
  tunnelMtu: 1380,
  quvoSecret: null,
  quvoPublicKey: null,
  ...extra,
});
const cacheEntry = (userId: string, nodes: unknown[], fetchedAt: number) => ({
  [`quvo_nodes_cache:v2:default:${userId}:none`]: JSON.stringify({ version: 2, nodes, fetchedAt }),
});

describe('node list', () => {
  it('offline with a cached list shows it with its date; a node with a key but no secret blocks the orb', async () => {
    const u = await signedIn();
    await control('fault', { base: '*', route: 'GET /nodes', fault: { kind: 'reset' } });
    const fetchedAt = Date.now() - 2 * day;
    const o = await open(browser, {
      storage: { ...u.storage, ...cacheEntry(u.id, [cached('c1', { quvoPublicKey: 'pk1' })], fetchedAt) },
      bridge: { latencies: { '192.0.2.50:443': 30 } },
    });
    await o.page.getByTestId('cached-note').waitFor();
    expect(await o.page.getByTestId('cached-note').textContent()).toContain(new Date(fetchedAt).toLocaleString('en-US'));
    await o.page.getByText('Connect to the internet and refresh the list before connecting to this server.').waitFor();
    await o.page.getByTestId('orb-disabled').waitFor();
    expect(await o.page.getByTestId('connect-hint').textContent()).toBe(
      'Connection details for this server are missing. Restore internet access and refresh the server list.',
    );
    await o.close();
  });

  it('a list cached 7 days and 1 ms ago is ignored, also as a fallback', async () => {
    const u = await signedIn();
    await control('fault', { base: '*', route: 'GET /nodes', fault: { kind: 'reset' } });
    const o = await open(browser, {
      storage: { ...u.storage, ...cacheEntry(u.id, [cached('c1')], Date.now() - 7 * day - 1) },
    });
    await o.page.getByText('No usable server list is available.', { exact: false }).waitFor();
    expect(await o.page.getByTestId('cached-note').count()).toBe(0);
    await o.close();
  });

  it('a fresh cache without keys is used at once with no request', async () => {
    const u = await signedIn();
    const o = await open(browser, {
      storage: { ...u.storage, ...cacheEntry(u.id, [cached('c1')], Date.now() - 60_000) },
      bridge: { latencies: { '192.0.2.50:443': 30 } },
    });
    await o.page.getByTestId('orb').waitFor();
    expect((await control('log')).log.some((e: { path: string }) => e.path.startsWith('/nodes'))).toBe(false);
    await o.close();
  });

  it('401 clears the list and asks to sign in again', async () => {
    const u = await signedIn();
    await control('fault', { base: '*', route: 'GET /nodes', fault: { kind: 'status', status: 401 } });
    const o = await open(browser, { storage: { ...u.storage, ...cacheEntry(u.id, [cached('c1')], Date.now() - 2 * day) } });
    await o.page
      .getByText('Your session expired or you no longer have access to the server list. Please sign in again.')
      .waitFor();
    expect(await o.page.getByTestId('connect-hint').textContent()).toBe(
      'The session could not be verified. Sign in again and retry.',
    );
    await o.close();
  });

  it('all probes failing picks the lowest load, ties to the earlier node', async () => {
    const u = await signedIn();
    await control('set', {
      nodes: { default: [node('n1', { current_load: 30 }), node('n2', { current_load: 10 }), node('n3', { current_load: 10 }), node('n4', { sni_domain: null })] },
    });
    const o = await open(browser, { storage: u.storage });
    await o.page.waitForFunction(() => JSON.parse(localStorage.getItem('quillvane-nodes') ?? '{}').state?.selectedId === 'n2');
    // The node without a server name is dropped.
    expect(await o.page.locator('option').allTextContents()).toEqual(['Select a VPN location', 'Node n1 — 30%', 'Node n2 — 10%', 'Node n3 — 10%']);
    await o.close();
  });
});
