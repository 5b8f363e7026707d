import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { control, launch, node, open, shot, signedIn } from './harness';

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

const profile = (policy: Record<string, unknown> = {}, branding: Record<string, unknown> = {}) => ({
  organization: { id: 'org-1', name: 'Acme Corp', slug: 'acme' },
  role: 'member',
  policy: {
    tunnel_mode: 'split',
    always_on: false,
    allow_user_disconnect: true,
    kill_switch: true,
    captive_portal_grace_secs: 0,
    dns_servers: ['10.0.0.53'],
    block_dns_over_https: false,
    allow_node_choice: true,
    ...policy,
  },
  branding: { product_name: 'Acme Secure', logo_url: null, radius: 'md', density: 'comfortable', force_color_scheme: null, tokens: { light: [], dark: [], state: [] }, ...branding },
  resources: [
    { id: 'r1', name: 'net', kind: 'cidr', value: '10.0.0.0/8' },
    { id: 'r2', name: 'host', kind: 'host', value: '10.1.2.3' },
    { id: 'r3', name: 'host again', kind: 'host', value: '10.1.2.3' },
    { id: 'r4', name: 'intranet', kind: 'domain', value: 'intranet.example' },
  ],
});
const corporate = { 'quvo-account-mode': 'corporate', 'quvo-account-mode-selected': 'true' };

describe('organisation', () => {
  it('an enrolment link opens the dialog with a filtered code and enrols in personal mode', async () => {
    const u = await signedIn();
    await control('set', {
      orgLookup: { acme: { name: 'Acme Corp', slug: 'acme' } },
      enrollCodes: { AB12CDEF: profile() },
      nodes: { default: [node('n1')], personal: [node('n2')] },
    });
    const o = await open(browser, { storage: u.storage, bridge: { deepLinks: ['quillvane://enroll?org=acme&code=ab-12cd'] } });
    const dialog = o.page.getByTestId('enroll-dialog');
    await dialog.getByText('Joining Acme Corp').waitFor();
    const field = dialog.getByPlaceholder('XXXXXXXX');
    expect(await field.inputValue()).toBe('AB12CD');
    const submit = dialog.getByRole('button', { name: 'Join' });
    expect(await submit.isDisabled()).toBe(true);
    await field.pressSequentially('e!f-gh');
    expect(await field.inputValue()).toBe('AB12CDEF');
    await shot(o.page, 'enroll-dialog');
    await submit.click();
    await dialog.waitFor({ state: 'detached' });
    await o.page.getByTestId('mode-switch').waitFor();
    expect(await o.page.evaluate(() => localStorage.getItem('quvo-account-mode'))).toBe('personal');
    // Enrolled: the list now comes from the personal scope.
    await expect.poll(async () => (await control('log')).log.some((e: { path: string }) => e.path === '/nodes?scope=personal')).toBe(true);
    await o.close();
  });

  it('corporate mode sends the tunnel mode, routed list, domains and the forced kill switch', async () => {
    const u = await signedIn();
    await control('set', { orgProfile: profile(), nodes: { org: [node('n1')] } });
    const o = await open(browser, {
      storage: { ...u.storage, ...corporate },
      settings: { excludedDomains: ['own.example'] },
      bridge: { latencies: { '192.0.2.1:443': 10 } },
    });
    await o.page.getByTestId('header-title').getByText('Acme Secure').waitFor();
    await o.page.getByTestId('orb').click();
    await expect.poll(async () => (await o.calls()).find((c) => c.cmd === 'plugin:vpn|start_vpn')).toBeTruthy();
    const start = (await o.calls()).find((c) => c.cmd === 'plugin:vpn|start_vpn')!;
    expect(start.args.config).toMatchObject({
      killswitchEnabled: true,
      tunnelMode: 'split',
      routedCidrs: ['10.0.0.0/8', '10.1.2.3/32'],
      excludedDomains: ['own.example', 'intranet.example'],
    });
    await o.close();
  });

  it('always-on with grace 0 connects by itself and then locks the orb', async () => {
    const u = await signedIn();
    await control('set', { orgProfile: profile({ always_on: true, allow_user_disconnect: false }), nodes: { org: [node('n1')] } });
    const o = await open(browser, { storage: { ...u.storage, ...corporate }, bridge: { latencies: { '192.0.2.1:443': 10 } } });
    await expect.poll(async () => (await o.calls()).filter((c) => c.cmd === 'plugin:vpn|start_vpn').length).toBe(1);
    await o.emit('status-change', { status: 'connected' });
    await o.page.getByText("Your organisation's policy does not allow disconnecting on your own").waitFor();
    await o.page.getByTestId('orb').click({ force: true });
    await o.page.waitForTimeout(300);
    expect((await o.calls()).some((c) => c.cmd === 'plugin:vpn|stop_vpn')).toBe(false);
    await o.close();
  });

  it('a hostile branding token changes only its own variable; a forced dark scheme hides the toggle', async () => {
    const u = await signedIn();
    await control('set', {
      orgProfile: profile({}, {
        force_color_scheme: 'dark',
        tokens: {
          light: [
            { name: '--primary', value: 'red;} body{display:none' },
            { name: '--card', value: 'rgb(1, 2, 3)' },
            { name: '--x;} body{display:none', value: 'red' },
            { name: '--muted', value: '</style><style>body{display:none}</style>' },
          ],
          dark: [{ name: '--card', value: 'rgb(4, 5, 6)' }],
          state: [],
        },
      }),
      nodes: { org: [node('n1')] },
    });
    const o = await open(browser, { storage: { ...u.storage, ...corporate, theme: 'light' } });
    await o.page.getByTestId('header-title').getByText('Acme Secure').waitFor();
    const look = await o.page.evaluate(() => ({
      display: getComputedStyle(document.body).display,
      dark: document.documentElement.classList.contains('dark'),
      card: getComputedStyle(document.documentElement).getPropertyValue('--card').trim(),
      styles: document.querySelectorAll('style').length,
    }));
    expect(look.display).toBe('block');
    expect(look.dark).toBe(true);
    expect(look.card).toBe('rgb(4, 5, 6)');
    expect(await o.page.getByTestId('theme-toggle').count()).toBe(0);
    expect(o.console.some((l) => l.includes('Organisation theme: ignored style variable'))).toBe(true);
    await shot(o.page, 'org-branded');
    await o.close();
  });

  it('switching to personal while the corporate list loads keeps only the personal list', async () => {
    const u = await signedIn();
    await control('set', {
      orgProfile: profile(),
      nodes: { org: [node('n1', { name: 'Corp node' })], personal: [node('n2', { name: 'Own node' })] },
      nodesDelayMs: { org: 3000 },
    });
    const o = await open(browser, { storage: { ...u.storage, ...corporate } });
    await expect.poll(async () => (await control('log')).log.some((e: { path: string }) => e.path === '/nodes?scope=org')).toBe(true);
    await o.page.getByRole('button', { name: 'Personal' }).click();
    await o.page.locator('option', { hasText: 'Own node' }).waitFor({ state: 'attached' });
    await o.page.waitForTimeout(3500);
    expect(await o.page.locator('option').allTextContents()).toEqual(['Select a VPN location', 'Own node — 20%']);
    // The list loaded at sign-in before the profile is known may be cached
    // under the default scope; the corporate answer must never be.
    const cacheKeys = await o.page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('quvo_nodes_cache')));
    expect(cacheKeys).toContain(`quvo_nodes_cache:v2:personal:${u.id}:none`);
    expect(cacheKeys.filter((k) => k.includes(':org:'))).toEqual([]);
    await o.close();
  });
});
